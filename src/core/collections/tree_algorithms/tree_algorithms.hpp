#pragma once

#include <cstdint>
#include <list>
#include <utility>

#include "core/memory/config.hpp"

namespace intrusive::detail
{

    // floor(log2 x) by a fixed shift search; 0 and 1 both give 0.
    inline std::uint64_t floor_log2(std::uint64_t x)
    {
        std::uint64_t log = 0;
        for (unsigned shift : {32u, 16u, 8u, 4u, 2u, 1u}) {
            if ((x >> shift) != 0) {
                x >>= shift;
                log += shift;
            }
        }
        return log;
    }

    // Passed as a node count when the caller does not know it: no walk is bounded.
    inline constexpr std::uint64_t unbounded = ~std::uint64_t(0);

    // Counts the steps of one walk over links read from stored pages. A damaged
    // file can link nodes into a cycle; no walk of a sound tree of n nodes takes
    // more than n + 1 steps (one spare for a count that lags the tree by one node),
    // so past that the links are corrupt and the decode error is raised.
    class walk_bound
    {
    public:
        explicit walk_bound(std::uint64_t node_count, std::uint64_t factor = 1)
            : m_left(bound(node_count, factor))
        {
        }

        void step()
        {
            if (m_left == 0) {
                corrupt();
                return;
            }
            if (m_left != unbounded) {
                --m_left;
            }
        }

        // Raises IOException "Data decoding error: corrupt data detected".
        [[noreturn]] static void corrupt() { tvx::Settings::decodeError(); }

    private:
        std::uint64_t m_left;

        static std::uint64_t bound(std::uint64_t node_count, std::uint64_t factor)
        {
            if (node_count >= unbounded / (factor + 1)) {
                return unbounded;
            }
            return (node_count + 1) * factor;
        }
    };

    // Binary search tree algorithms over nodes reached through handles.
    //
    // NodeTraits provides `node_ptr`, the node handle, and the static link accessors
    // get_parent, get_left, get_right (read a link into a new handle in the same
    // memory space; a default handle for a null node) and set_parent, set_left,
    // set_right (store the second handle's address into the first one's link).
    // A node_ptr is a default-constructible, copyable value with getAddress()
    // (0 is null) and getMemspacePtr(); two handles name the same node only when
    // both agree.
    //
    // The header is the tree's head record: its parent link names the root (0 when
    // empty), its left and right links the leftmost and rightmost nodes (its own
    // address when empty); the root's parent link names the header.
    //
    // Operations that walk take a trailing node_count: the tree's node count, which
    // bounds every descent and walk (links damaged into a cycle raise the decode
    // error instead of looping). It may lag the tree by one node; `unbounded`
    // turns the guard off.
    //
    // Nothing is validated beyond that guard; the caller holds the tree exclusively
    // for each call, and a rebuild passes through states that are not search trees.
    template <typename NodeTraits> class tree_algorithms
    {
    public:
        using node_traits = NodeTraits;
        using node_ptr = typename NodeTraits::node_ptr;

        // Filled by link_equal_upper_bound, handed to link.
        struct link_data
        {
            node_ptr parent;
            bool as_left = false;
        };

        // Filled by insert_unique_check when the key is new.
        struct insert_commit_data
        {
            bool as_left = false;
            node_ptr parent;
        };

        // What erase_impl reports. Members are released in reverse order:
        // spliced_node, moved_child_parent, moved_child.
        struct data_for_rebalance
        {
            node_ptr moved_child;
            node_ptr moved_child_parent;
            node_ptr spliced_node;
        };

        // Nodes met on earlier descents; the top is the back.
        using join_stack = std::list<node_ptr>;

        static bool is_null(const node_ptr &p) { return p.getAddress() == 0; }

        // The searches compare every node they step to at once. Traits that offer
        // get_parent_mapped, get_left_mapped and get_right_mapped hand it back
        // already mapped, which spares each step the handle's latch; the same
        // records are mapped in the same order.
        static node_ptr search_parent(const node_ptr &n)
        {
            if constexpr (requires { NodeTraits::get_parent_mapped(n); }) {
                return NodeTraits::get_parent_mapped(n);
            } else {
                return NodeTraits::get_parent(n);
            }
        }
        static node_ptr search_left(const node_ptr &n)
        {
            if constexpr (requires { NodeTraits::get_left_mapped(n); }) {
                return NodeTraits::get_left_mapped(n);
            } else {
                return NodeTraits::get_left(n);
            }
        }
        static node_ptr search_right(const node_ptr &n)
        {
            if constexpr (requires { NodeTraits::get_right_mapped(n); }) {
                return NodeTraits::get_right_mapped(n);
            } else {
                return NodeTraits::get_right(n);
            }
        }

        // Identity: the memory space first, then the address.
        static bool same_node(const node_ptr &a, const node_ptr &b)
        {
            return a.getMemspacePtr() == b.getMemspacePtr() && a.getAddress() == b.getAddress();
        }

        // True for a null handle, a header, or a record whose parent link is 0.
        static bool is_header(const node_ptr &p)
        {
            if (is_null(p)) {
                return true;
            }
            node_ptr pp = NodeTraits::get_parent(p);
            if (is_null(pp) || same_node(pp, p)) {
                return true;
            }
            if (!same_node(NodeTraits::get_parent(pp), p)) {
                return false;
            }
            // p is the header or the root: tell them apart by p's left link.
            node_ptr l = NodeTraits::get_left(p);
            if (is_null(l)) {
                return false;
            }
            return !same_node(NodeTraits::get_parent(l), p) || same_node(l, pp);
        }

        // The smallest node of x's subtree; x when null. REQUIRES: x is not a header.
        static node_ptr minimum(node_ptr x, std::uint64_t node_count = unbounded)
        {
            if (is_null(x)) {
                return x;
            }
            walk_bound bound(node_count);
            node_ptr l = NodeTraits::get_left(x);
            while (!is_null(l)) {
                bound.step();
                x = l;
                l = NodeTraits::get_left(x);
            }
            return x;
        }

        // The largest node of x's subtree; x when null. REQUIRES: x is not a header.
        static node_ptr maximum(node_ptr x, std::uint64_t node_count = unbounded)
        {
            if (is_null(x)) {
                return x;
            }
            walk_bound bound(node_count);
            node_ptr r = NodeTraits::get_right(x);
            while (!is_null(r)) {
                bound.step();
                x = r;
                r = NodeTraits::get_right(x);
            }
            return x;
        }

        // Hangs new_node under parent (the header for an empty tree) on the given
        // side and keeps the header's extremes. REQUIRES: parent and side come from
        // a search on the unchanged tree. The new node's left and right links are
        // always written; the header's extremes only when they change. The handles
        // are written through as they are, not copied: a copy would drop a write
        // mapping and map its record again.
        static void link(const node_ptr &header, const node_ptr &new_node, const node_ptr &parent, bool as_left)
        {
            node_ptr none;
            if (same_node(parent, header)) {
                NodeTraits::set_parent(parent, new_node);
                NodeTraits::set_right(parent, new_node);
                NodeTraits::set_left(parent, new_node);
            } else if (as_left) {
                NodeTraits::set_left(parent, new_node);
                if (same_node(NodeTraits::get_left(header), parent)) {
                    NodeTraits::set_left(header, new_node);
                }
            } else {
                NodeTraits::set_right(parent, new_node);
                if (same_node(NodeTraits::get_right(header), parent)) {
                    NodeTraits::set_right(header, new_node);
                }
            }
            NodeTraits::set_parent(new_node, parent);
            NodeTraits::set_right(new_node, none);
            NodeTraits::set_left(new_node, none);
        }

        // Finds where a node with `key` goes after every equal key, and its depth
        // (0 for the root of an empty tree). Writes nothing into the tree.
        template <typename KeyT, typename Comp>
        static void link_equal_upper_bound(node_ptr header, const KeyT &key, Comp comp, link_data &data,
                                           std::uint64_t *depth, std::uint64_t node_count = unbounded)
        {
            walk_bound bound(node_count);
            data.parent = header;
            std::uint64_t d = 0;
            node_ptr x = search_parent(header);
            while (!is_null(x)) {
                bound.step();
                ++d;
                node_ptr next = comp(key, x) ? search_left(x) : search_right(x);
                data.parent = std::move(x);
                x = std::move(next);
            }
            data.as_left = same_node(data.parent, header) ? true : comp(key, data.parent);
            if (depth) {
                *depth = d;
            }
        }

        // Links new_node after every node with an equal key and returns it.
        template <typename Comp>
        static node_ptr insert_equal_upper_bound(node_ptr header, node_ptr new_node, Comp comp,
                                                 std::uint64_t *depth, std::uint64_t node_count = unbounded)
        {
            walk_bound bound(node_count);
            node_ptr y = header;
            std::uint64_t d = 0;
            node_ptr x = NodeTraits::get_parent(header);
            while (!is_null(x)) {
                bound.step();
                y = x;
                ++d;
                x = comp(new_node, x) ? NodeTraits::get_left(x) : NodeTraits::get_right(x);
            }
            bool as_left = same_node(y, header) ? true : comp(new_node, y);
            link(header, new_node, y, as_left);
            if (depth) {
                *depth = d;
            }
            return new_node;
        }

        // Returns (node holding an equal key, false), or (null, true) with the commit
        // data filled. The depth is stored in both cases. Writes nothing into the tree.
        template <typename KeyT, typename Comp>
        static std::pair<node_ptr, bool> insert_unique_check(const node_ptr &header, const KeyT &key, Comp comp,
                                                             insert_commit_data &commit_data, std::uint64_t *depth,
                                                             std::uint64_t node_count = unbounded)
        {
            walk_bound bound(node_count);
            node_ptr y = header;
            node_ptr x = search_parent(header);
            node_ptr candidate;
            std::uint64_t d = 0;
            bool as_left = true;
            while (!is_null(x)) {
                bound.step();
                ++d;
                y = x;
                if (comp(key, x)) {
                    as_left = true;
                    x = search_left(x);
                } else {
                    as_left = false;
                    candidate = x;
                    x = search_right(x);
                }
            }
            if (depth) {
                *depth = d;
            }
            if (!is_null(candidate) && !comp(candidate, key)) {
                return {candidate, false};
            }
            commit_data.as_left = as_left;
            commit_data.parent = y;
            return {node_ptr(), true};
        }

        // The number of nodes of n's subtree (0 for null), by an in-order walk that
        // never steps above n. Reads only.
        static std::uint64_t count(const node_ptr &n, std::uint64_t node_count = unbounded)
        {
            if (is_null(n)) {
                return 0;
            }
            walk_bound counted(node_count);
            node_ptr p = minimum(n, node_count);
            std::uint64_t c = 0;
            for (;;) {
                counted.step();
                ++c;
                node_ptr r = NodeTraits::get_right(p);
                if (!is_null(r)) {
                    p = minimum(r, node_count);
                    continue;
                }
                walk_bound climb(node_count);
                for (;;) {
                    if (same_node(p, n)) {
                        return c;
                    }
                    climb.step();
                    node_ptr y = p;
                    p = NodeTraits::get_parent(p);
                    if (same_node(NodeTraits::get_left(p), y)) {
                        break;
                    }
                }
            }
        }

        // Turns root's subtree, by right rotations, into a vine: its nodes in order,
        // chained by right links, hanging where root hung. Stores the node count
        // through `count` (when not null and root is not null) and returns the vine
        // top (null for a null root). REQUIRES: root hangs under a node or the header.
        static node_ptr subtree_to_vine(const node_ptr &root, std::uint64_t *count,
                                        std::uint64_t node_count = unbounded)
        {
            if (is_null(root)) {
                return node_ptr();
            }
            node_ptr super = NodeTraits::get_parent(root);
            node_ptr saved_right = NodeTraits::get_right(super);
            const bool at_header = is_header(super);
            const bool on_right = same_node(NodeTraits::get_right(NodeTraits::get_parent(root)), root);
            if (is_null(super)) {
                walk_bound::corrupt();
            }
            // 2n - 1 steps at most: n down the vine, n - 1 rotations.
            walk_bound bound(node_count, 2);
            node_ptr x = root;
            node_ptr top = root;
            std::uint64_t c = 0;
            bool top_passed = false;
            while (!is_null(x)) {
                bound.step();
                node_ptr l = NodeTraits::get_left(x);
                if (is_null(l)) {
                    x = NodeTraits::get_right(x);
                    ++c;
                    top_passed = true;
                    continue;
                }
                node_ptr m = NodeTraits::get_right(l);
                node_ptr p = NodeTraits::get_parent(x);
                if (is_null(p)) {
                    walk_bound::corrupt();
                }
                NodeTraits::set_parent(l, p);
                NodeTraits::set_right(p, l);
                NodeTraits::set_parent(x, l);
                NodeTraits::set_right(l, x);
                NodeTraits::set_left(x, m);
                if (!is_null(m)) {
                    NodeTraits::set_parent(m, x);
                }
                if (!top_passed) {
                    top = l;
                }
                x = l;
            }
            // Rotations at the top borrowed the super root's right link.
            if (at_header) {
                NodeTraits::set_right(super, saved_right);
                NodeTraits::set_parent(super, top);
            } else if (on_right) {
                NodeTraits::set_right(super, top);
            } else {
                NodeTraits::set_right(super, saved_right);
                NodeTraits::set_left(super, top);
            }
            if (count) {
                *count = c;
            }
            return top;
        }

        // One pass of the fold: `count` left rotations down the right chain that
        // starts at top. Returns the node at the chain's top afterwards (null for a
        // null top). REQUIRES: the chain holds at least 2 * count nodes.
        static node_ptr compress_subtree(const node_ptr &top, std::uint64_t count)
        {
            if (is_null(top)) {
                return node_ptr();
            }
            node_ptr super = NodeTraits::get_parent(top);
            node_ptr saved_right = NodeTraits::get_right(super);
            const bool at_header = is_header(super);
            const bool on_right = same_node(NodeTraits::get_right(NodeTraits::get_parent(top)), top);
            if (is_null(super)) {
                walk_bound::corrupt();
            }
            // The pass runs down the super root's right link, whichever side it hangs on.
            NodeTraits::set_right(super, top);
            node_ptr cursor = super;
            node_ptr result = top;
            for (std::uint64_t i = 0; i < count; ++i) {
                node_ptr x = NodeTraits::get_right(cursor);
                node_ptr y = is_null(x) ? node_ptr() : NodeTraits::get_right(x);
                if (is_null(y)) {
                    walk_bound::corrupt();
                }
                if (i == 0) {
                    result = y;
                }
                node_ptr z = NodeTraits::get_left(y);
                NodeTraits::set_right(x, z);
                if (!is_null(z)) {
                    NodeTraits::set_parent(z, x);
                }
                NodeTraits::set_right(cursor, y);
                NodeTraits::set_parent(y, cursor);
                NodeTraits::set_left(y, x);
                NodeTraits::set_parent(x, y);
                cursor = y;
            }
            if (at_header) {
                NodeTraits::set_parent(super, result);
                NodeTraits::set_right(super, saved_right);
            } else if (on_right) {
                NodeTraits::set_right(super, result);
            } else {
                NodeTraits::set_left(super, result);
                NodeTraits::set_right(super, saved_right);
            }
            return result;
        }

        // Folds a vine of n nodes from its top into a subtree of minimal height in
        // the same place and returns the subtree's root.
        static node_ptr vine_to_subtree(const node_ptr &first, std::uint64_t n)
        {
            const std::uint64_t k = floor_log2(n + 1);
            const std::uint64_t full = std::uint64_t(1) << k;
            node_ptr root = compress_subtree(first, n + 1 - full);
            for (std::uint64_t m = full - 1; m > 1;) {
                m >>= 1;
                root = compress_subtree(root, m);
            }
            return root;
        }

        // Rebuilds the whole tree under the header into minimal height. The header's
        // extremes and count fields are not changed.
        static void rebalance(const node_ptr &header, std::uint64_t node_count = unbounded)
        {
            std::uint64_t n = 0;
            subtree_to_vine(NodeTraits::get_parent(header), &n, node_count);
            vine_to_subtree(NodeTraits::get_parent(header), n);
        }

        // Makes the one link that names `node` (its parent's child link, or the
        // header's root link) name `replacement` instead. Writes exactly one link.
        static void replace_own(node_ptr &node, node_ptr &replacement, node_ptr &header)
        {
            if (same_node(NodeTraits::get_parent(header), node)) {
                NodeTraits::set_parent(header, replacement);
                return;
            }
            node_ptr q = NodeTraits::get_parent(node);
            const bool was_left = same_node(NodeTraits::get_left(q), node);
            node_ptr owner = NodeTraits::get_parent(node);
            if (was_left) {
                NodeTraits::set_left(owner, replacement);
            } else {
                NodeTraits::set_right(owner, replacement);
            }
        }

        // Unlinks z, keeping the in-order sequence of the others and the header's
        // links. Stores only links that change; z's own record is never written.
        static void erase_impl(node_ptr &header, node_ptr &z, data_for_rebalance &info,
                               std::uint64_t node_count = unbounded)
        {
            node_ptr spliced = z;
            node_ptr z_left = NodeTraits::get_left(z);
            node_ptr z_right = NodeTraits::get_right(z);
            node_ptr child;
            if (is_null(z_left)) {
                child = z_right;
            } else if (is_null(z_right)) {
                child = z_left;
            } else {
                spliced = minimum(z_right, node_count);
                child = NodeTraits::get_right(spliced);
            }

            node_ptr child_parent;
            if (!same_node(spliced, z)) {
                // Two children: the successor takes z's place.
                {
                    node_ptr l = NodeTraits::get_left(z);
                    NodeTraits::set_parent(l, spliced);
                }
                {
                    node_ptr l = NodeTraits::get_left(z);
                    NodeTraits::set_left(spliced, l);
                }
                if (!same_node(NodeTraits::get_right(z), spliced)) {
                    child_parent = NodeTraits::get_parent(spliced);
                    if (!is_null(child)) {
                        NodeTraits::set_parent(child, child_parent);
                    }
                    NodeTraits::set_left(child_parent, child);
                    {
                        node_ptr r = NodeTraits::get_right(z);
                        NodeTraits::set_right(spliced, r);
                    }
                    {
                        node_ptr r = NodeTraits::get_right(z);
                        NodeTraits::set_parent(r, spliced);
                    }
                } else {
                    child_parent = spliced;
                }
                replace_own(z, spliced, header);
                node_ptr p = NodeTraits::get_parent(z);
                NodeTraits::set_parent(spliced, p);
            } else {
                child_parent = NodeTraits::get_parent(z);
                if (!is_null(child)) {
                    NodeTraits::set_parent(child, child_parent);
                }
                replace_own(z, child, header);
                if (same_node(NodeTraits::get_left(header), z)) {
                    node_ptr leftmost =
                        is_null(NodeTraits::get_right(z)) ? child_parent : minimum(child, node_count);
                    NodeTraits::set_left(header, leftmost);
                }
                if (same_node(NodeTraits::get_right(header), z)) {
                    node_ptr rightmost =
                        is_null(NodeTraits::get_left(z)) ? child_parent : maximum(child, node_count);
                    NodeTraits::set_right(header, rightmost);
                }
            }
            info.moved_child = std::move(child);
            info.moved_child_parent = std::move(child_parent);
            info.spliced_node = std::move(spliced);
        }

        // The first node whose key is not before `key`; the header when none is.
        template <typename KeyT, typename Comp>
        static node_ptr lower_bound(const node_ptr &header, const KeyT &key, Comp comp,
                                    std::uint64_t node_count = unbounded)
        {
            node_ptr y = header;
            if (is_null(header)) {
                return y;
            }
            walk_bound bound(node_count);
            node_ptr x = search_parent(header);
            // Handles move down the walk: a copy would share the mapping, only to drop it.
            while (!is_null(x)) {
                bound.step();
                if (comp(x, key)) {
                    x = search_right(x);
                } else {
                    node_ptr l = search_left(x);
                    y = std::move(x);
                    x = std::move(l);
                }
            }
            return y;
        }

        // A node equal to `key` (descending its chain of equal left children), else
        // the last node before the key; the header when every node is after it.
        template <typename KeyT, typename Comp>
        static node_ptr lower_equal_bound(const node_ptr &header, const KeyT &key, Comp comp,
                                          std::uint64_t node_count = unbounded)
        {
            node_ptr y = header;
            if (is_null(header)) {
                return y;
            }
            walk_bound bound(node_count);
            node_ptr x = search_parent(header);
            while (!is_null(x)) {
                bound.step();
                if (comp(x, key)) {
                    node_ptr r = search_right(x);
                    y = std::move(x);
                    x = std::move(r);
                } else if (comp(key, x)) {
                    x = search_left(x);
                } else {
                    y = search_left(x);
                    if (is_null(y) || comp(y, key) || comp(key, y)) {
                        return x;
                    }
                    x = y;
                }
            }
            return y;
        }

        // A node equal to `key` (descending its chain of equal right children), else
        // the first node after the key; the header when every node is before it.
        template <typename KeyT, typename Comp>
        static node_ptr upper_equal_bound(const node_ptr &header, const KeyT &key, Comp comp,
                                          std::uint64_t node_count = unbounded)
        {
            node_ptr y = header;
            if (is_null(header)) {
                return y;
            }
            walk_bound bound(node_count);
            node_ptr x = search_parent(header);
            while (!is_null(x)) {
                bound.step();
                if (comp(key, x)) {
                    node_ptr l = search_left(x);
                    y = std::move(x);
                    x = std::move(l);
                } else if (comp(x, key)) {
                    x = search_right(x);
                } else {
                    y = search_right(x);
                    if (is_null(y) || comp(y, key) || comp(key, y)) {
                        return x;
                    }
                    x = y;
                }
            }
            return y;
        }

        // The in-order successor of n; the header after the last node. The header
        // of an empty tree, which links to itself, steps to itself.
        static node_ptr next_node(const node_ptr &n, std::uint64_t node_count = unbounded)
        {
            node_ptr r = NodeTraits::get_right(n);
            if (!is_null(r)) {
                if (same_node(r, n)) {
                    return n;
                }
                return minimum(r, node_count);
            }
            walk_bound bound(node_count);
            node_ptr x = n;
            node_ptr y = NodeTraits::get_parent(x);
            while (same_node(x, NodeTraits::get_right(y))) {
                bound.step();
                x = y;
                y = NodeTraits::get_parent(y);
            }
            // The climb passed through the header when the root is the last node.
            if (same_node(NodeTraits::get_right(x), y)) {
                return x;
            }
            return y;
        }

        // The in-order predecessor of n; the last node for the header (the header
        // itself when the tree is empty).
        static node_ptr prev_node(const node_ptr &n, std::uint64_t node_count = unbounded)
        {
            if (is_header(n)) {
                node_ptr root = NodeTraits::get_parent(n);
                if (is_null(root)) {
                    return n;
                }
                return maximum(root, node_count);
            }
            node_ptr l = NodeTraits::get_left(n);
            if (!is_null(l)) {
                return maximum(l, node_count);
            }
            walk_bound bound(node_count);
            node_ptr x = n;
            node_ptr y = NodeTraits::get_parent(x);
            while (same_node(x, NodeTraits::get_left(y))) {
                bound.step();
                x = y;
                y = NodeTraits::get_parent(y);
            }
            return y;
        }

        // Starts an empty stack for forward seeks: the root, and above it the
        // leftmost node when the key sorts before it.
        template <typename KeyT, typename Comp>
        static void beginJoinForward(const node_ptr &header, join_stack &stack, const KeyT &key, Comp comp)
        {
            if (is_null(header)) {
                return;
            }
            node_ptr root = NodeTraits::get_parent(header);
            if (is_null(root)) {
                return;
            }
            stack.push_back(root);
            node_ptr leftmost = NodeTraits::get_left(header);
            if (comp(key, leftmost)) {
                stack.push_back(leftmost);
            }
        }

        // Starts an empty stack for backward seeks: the right spine, rightmost on top.
        static void beginJoinBackward(const node_ptr &header, join_stack &stack,
                                      std::uint64_t node_count = unbounded)
        {
            if (is_null(header)) {
                return;
            }
            walk_bound bound(node_count);
            node_ptr x = NodeTraits::get_parent(header);
            while (!is_null(x)) {
                bound.step();
                stack.push_back(x);
                x = NodeTraits::get_right(x);
            }
        }

        // Seeks forward (keys non-decreasing between seeks). True when a node not
        // before the key was reached (it is the top); false leaves the stack empty.
        // An empty stack gives false.
        template <typename KeyT, typename Comp>
        static bool joinForward(join_stack &stack, const KeyT &key, Comp comp, std::uint64_t node_count = unbounded)
        {
            if (stack.empty()) {
                return false;
            }
            node_ptr x = stack.back();
            while (!stack.empty() && comp(x, key)) {
                stack.pop_back();
                if (!stack.empty()) {
                    x = stack.back();
                }
            }
            walk_bound bound(node_count);
            while (!is_null(x)) {
                bound.step();
                if (comp(x, key)) {
                    x = NodeTraits::get_right(x);
                    continue;
                }
                stack.push_back(x);
                if (!comp(key, x)) {
                    return true;
                }
                x = NodeTraits::get_left(x);
            }
            return !stack.empty();
        }

        // Seeks backward (keys non-increasing between seeks). True when a node not
        // after the key was reached (it is the top); false leaves the stack empty.
        // An empty stack gives false.
        template <typename KeyT, typename Comp>
        static bool joinBackward(join_stack &stack, const KeyT &key, Comp comp, std::uint64_t node_count = unbounded)
        {
            if (stack.empty()) {
                return false;
            }
            node_ptr x = stack.back();
            while (!stack.empty() && comp(key, x)) {
                stack.pop_back();
                if (!stack.empty()) {
                    x = stack.back();
                }
            }
            walk_bound bound(node_count);
            while (!is_null(x)) {
                bound.step();
                if (comp(key, x)) {
                    x = NodeTraits::get_left(x);
                    continue;
                }
                stack.push_back(x);
                if (!comp(x, key)) {
                    return true;
                }
                x = NodeTraits::get_right(x);
            }
            return !stack.empty();
        }

        // Drops the nodes after the key, then descends to the first node not before
        // it (stopping at an equal one), which ends on top. An empty stack is left as is.
        template <typename KeyT, typename Comp>
        static void joinBound(join_stack &stack, const KeyT &key, Comp comp, std::uint64_t node_count = unbounded)
        {
            if (stack.empty()) {
                return;
            }
            node_ptr x = stack.back();
            while (!stack.empty() && comp(key, x)) {
                stack.pop_back();
                if (!stack.empty()) {
                    x = stack.back();
                }
            }
            walk_bound bound(node_count);
            while (!is_null(x)) {
                bound.step();
                if (comp(key, x)) {
                    stack.push_back(x);
                    x = NodeTraits::get_left(x);
                } else if (comp(x, key)) {
                    x = NodeTraits::get_right(x);
                } else {
                    stack.push_back(x);
                    return;
                }
            }
        }
    };

}
