#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/collections/sgtree/sgtree_types.hpp"
#include "core/collections/tree_algorithms/sgtree_algorithms.hpp"
#include "core/memory/Prefix.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    // The persistent scapegoat tree: a head record and one record per node in a
    // memory space, linked by addresses. Nodes carry no balance data; a subtree is
    // rebuilt when an insertion lands deeper than h(count), the whole tree when
    // removals bring the count below h(maximum count). Node records are never
    // freed here: unlink only unlinks. One thread at a time.
    template <typename NodeT, typename AlphaT = intrusive::detail::h_alpha_sqrt2_t>
    class v_sgtree : protected v_object<typename NodeT::head_t>
    {
        using super_t = v_object<typename NodeT::head_t>;

    public:
        using node_t = NodeT;
        using head_t = typename NodeT::head_t;
        using comp_t = typename NodeT::comp_t;
        using traits = base_traits_t<NodeT>;
        using algorithms = intrusive::sgtree_algorithms<traits>;
        using join_stack = typename algorithms::join_stack;
        using Address = vtypeless::Address;

        // One node handle; the end position holds the head handle. Steps are bounded
        // by the head's node count, read at each step (damaged links raise the
        // decode error instead of looping), and no higher than the prefix's pages
        // could hold.
        class iterator
        {
        public:
            iterator() = default;
            iterator(NodeT node, v_ptr<head_t> head) : m_node(std::move(node)), m_head(std::move(head)) {}

            const NodeT &operator*() const { return m_node; }
            const NodeT *operator->() const { return &m_node; }
            NodeT &node() { return m_node; }

            iterator &operator++()
            {
                m_node = algorithms::next_node(m_node, bound());
                return *this;
            }

            iterator &operator--()
            {
                m_node = algorithms::prev_node(m_node, bound());
                return *this;
            }

            bool operator==(const iterator &other) const { return m_node == other.m_node; }
            bool operator!=(const iterator &other) const { return !(m_node == other.m_node); }

            // Bounds a run of steps that changes nothing in the tree (one step is
            // bounded already; links damaged into a cycle make a run go round).
            intrusive::detail::walk_bound walkBound() const { return intrusive::detail::walk_bound(bound()); }

        private:
            NodeT m_node;
            v_ptr<head_t> m_head;

            std::uint64_t bound() const
            {
                return m_head.isNull() ? intrusive::detail::unbounded
                                       : plausibleCount(m_head.getMemspace(), m_head->m_count);
            }
        };

        using const_iterator = iterator;

        // A null handle: begin() == end(), empty() is true.
        v_sgtree() = default;

        // Creates an empty tree: the head zero-filled, leftmost and rightmost its own address.
        explicit v_sgtree(Memspace &memspace, comp_t comp = {}) : super_t(memspace), m_comp(comp)
        {
            auto &head = this->modify();
            head.m_ptrs.m_left = this->getAddress();
            head.m_ptrs.m_right = this->getAddress();
        }

        v_sgtree(tag_create, Memspace &memspace, comp_t comp = {}) : v_sgtree(memspace, comp) {}

        // Opens the tree at the head address; nothing is read yet.
        explicit v_sgtree(mptr ptr, comp_t comp = {}) : super_t(ptr), m_comp(comp) {}
        v_sgtree(Memspace &memspace, Address address, comp_t comp = {}) : v_sgtree(mptr(memspace, address), comp) {}

        v_sgtree(const v_sgtree &) = default;
        v_sgtree &operator=(const v_sgtree &) = default;

        // A new tree in `target` holding a copy of every node of `source`, each
        // node's block copied whole (b-index nodes). The source is walked in order
        // and not written; equal keys keep their order. On a failure everything
        // allocated for the copy is freed again.
        v_sgtree(Memspace &target, const v_sgtree &source) : v_sgtree(target, source.m_comp)
        {
            std::vector<Address> made;
            try {
                copyNodes(source, made);
            } catch (...) {
                for (auto it = made.rbegin(); it != made.rend(); ++it) {
                    target.free(*it);
                }
                this->m_mem_lock.release();
                target.free(this->getAddress());
                this->m_address = 0;
                this->clearState();
                throw;
            }
        }

        using super_t::commit;
        using super_t::detach;
        using super_t::isAttached;
        using super_t::getAddress;
        using super_t::getMemspace;

        std::uint32_t size() const { return (*this)->m_count; }
        std::uint32_t getMaxCount() const { return (*this)->m_max_count; }
        const comp_t &getComp() const { return m_comp; }

        iterator begin() const
        {
            if (this->isNull()) {
                return iterator();
            }
            return iterator(NodeT(this->getMemspace(), (*this)->m_ptrs.m_left), headPtr());
        }

        iterator end() const
        {
            if (this->isNull()) {
                return iterator();
            }
            return iterator(headNode(), headPtr());
        }

        bool empty() const { return begin() == end(); }

        // Links a new node after every node with an equal key. The first argument is
        // the key; all of them build the node record. The insertion point is found
        // before the record is allocated.
        template <typename KeyT, typename... Args> iterator insert_equal(KeyT &&key, Args &&...args)
        {
            NodeT head = headNode();
            typename algorithms::link_data data;
            std::uint64_t depth = 0;
            algorithms::link_equal_upper_bound(head, key, m_comp, data, &depth, bound());
            NodeT node(tag_create(), this->getMemspace(), std::forward<KeyT>(key), std::forward<Args>(args)...);
            algorithms::link(head, node, data.parent, data.as_left);
            const std::uint64_t c = (*this)->m_count;
            this->modify().m_count = static_cast<std::uint32_t>(c + 1);
            algorithms::rebalance_after_insertion(node, depth, c, AlphaT());
            raiseMaxCount();
            return iterator(std::move(node), headPtr());
        }

        // Where insert_unique_check found room for a new key.
        struct insert_commit
        {
            typename algorithms::insert_commit_data m_data;
            std::uint64_t m_depth = 0;
        };

        // Links a new node only when no node holds an equal key; otherwise returns
        // that node and false, allocating nothing.
        template <typename KeyT, typename ValueT>
        std::pair<iterator, bool> insert_unique(const KeyT &key, ValueT &&value)
        {
            insert_commit commit;
            auto found = insert_unique_check(key, commit);
            if (!found.second) {
                return found;
            }
            NodeT node(tag_create(), this->getMemspace(), key, std::forward<ValueT>(value));
            return {insert_unique_commit(std::move(node), commit), true};
        }

        // One descent: the node holding an equal key and false, or end() and true
        // with `commit` filled for insert_unique_commit. Reads only.
        template <typename KeyT>
        std::pair<iterator, bool> insert_unique_check(const KeyT &key, insert_commit &commit) const
        {
            auto [found, is_new] = algorithms::insert_unique_check(headNode(), key, m_comp, commit.m_data,
                                                                   &commit.m_depth, bound());
            if (!is_new) {
                return {iterator(std::move(found), headPtr()), false};
            }
            return {end(), true};
        }

        // Links a node record made after the check, counts it and rebalances; the
        // handle moves into the result. REQUIRES: `commit` from insert_unique_check
        // of the node's key, and no change to this tree in between.
        iterator insert_unique_commit(NodeT &&node, const insert_commit &commit)
        {
            NodeT head = headNode();
            const std::uint64_t c = (*this)->m_count;
            this->modify().m_count = static_cast<std::uint32_t>(c + 1);
            algorithms::link(head, node, commit.m_data.parent, commit.m_data.as_left);
            algorithms::rebalance_after_insertion(node, commit.m_depth, c + 1, AlphaT());
            raiseMaxCount();
            return iterator(std::move(node), headPtr());
        }

        // The first node whose key equals the key, or end().
        template <typename KeyT> iterator find(const KeyT &key) const
        {
            if (this->isNull()) {
                return iterator();
            }
            NodeT node = algorithms::lower_bound(headNode(), key, m_comp, bound());
            // The header is the end: same space, the head's address.
            if (node.getAddress() == this->getAddress() || m_comp(key, node)) {
                return end();
            }
            return iterator(std::move(node), headPtr());
        }

        // The first node whose key is not less than the key, or end().
        template <typename KeyT> iterator lower_bound(const KeyT &key) const
        {
            if (this->isNull()) {
                return iterator();
            }
            return iterator(algorithms::lower_bound(headNode(), key, m_comp, bound()), headPtr());
        }

        // The first node whose key is greater than the key, or end().
        template <typename KeyT> iterator upper_bound(const KeyT &key) const
        {
            if (this->isNull()) {
                return iterator();
            }
            NodeT y = headNode();
            intrusive::detail::walk_bound steps(bound());
            NodeT x = traits::get_parent_mapped(y);
            while (!x.isNull()) {
                steps.step();
                if (m_comp(key, x)) {
                    NodeT l = traits::get_left_mapped(x);
                    y = std::move(x);
                    x = std::move(l);
                } else {
                    x = traits::get_right_mapped(x);
                }
            }
            return iterator(std::move(y), headPtr());
        }

        // The greatest node whose key is not greater than the key, or end().
        template <typename KeyT> iterator lower_equal_bound(const KeyT &key) const
        {
            if (this->isNull()) {
                return iterator();
            }
            return iterator(algorithms::lower_equal_bound(headNode(), key, m_comp, bound()), headPtr());
        }

        // A node equal to the key, else the first node after it, or end().
        template <typename KeyT> iterator upper_equal_bound(const KeyT &key) const
        {
            if (this->isNull()) {
                return iterator();
            }
            return iterator(algorithms::upper_equal_bound(headNode(), key, m_comp, bound()), headPtr());
        }

        // Takes the node out of the tree; the caller frees or reuses its record. When
        // the count falls below h(maximum count) the whole tree is rebuilt and the
        // maximum becomes the count.
        void unlink(NodeT &node)
        {
            const std::uint64_t m = (*this)->m_max_count;
            const std::uint64_t c = std::uint64_t((*this)->m_count) - 1;
            this->modify().m_count = static_cast<std::uint32_t>(c);
            NodeT head = headNode();
            typename algorithms::data_for_rebalance info;
            algorithms::erase_impl(head, node, info, plausibleCount(this->getMemspace(), c + 1));
            if (c == 0) {
                return;
            }
            if (c < AlphaT()(m)) {
                algorithms::rebalance(head, plausibleCount(this->getMemspace(), c));
                this->modify().m_max_count = static_cast<std::uint32_t>(c);
            }
        }

        void unlink(iterator &it) { unlink(it.node()); }

        // The resumable seek: true when the stack's top is the first node at or
        // beyond the key in the direction (> 0 forward, else backward). A false
        // result leaves the stack empty, and the next join starts from the root.
        template <typename KeyT, typename CompT>
        bool join(join_stack &stack, const KeyT &key, CompT comp, int direction) const
        {
            if (this->isNull()) {
                return false;
            }
            if (direction > 0) {
                if (stack.empty()) {
                    algorithms::beginJoinForward(headNode(), stack, key, comp);
                }
                return algorithms::joinForward(stack, key, comp, bound());
            }
            if (stack.empty()) {
                NodeT head = headNode();
                NodeT root = traits::get_parent(head);
                if (!root.isNull()) {
                    stack.push_back(root);
                }
                NodeT rightmost = traits::get_right(head);
                if (!root.isNull() && !rightmost.isNull() && comp(rightmost, key)) {
                    stack.push_back(rightmost);
                }
            }
            return algorithms::joinBackward(stack, key, comp, bound());
        }

        // Frees the subtree of `node` after its children, each node with what its
        // payload owns (a b-index node's block, freed with no item-drop hook); a link
        // that is 0 or names the head counts as no child. Neither the head nor the
        // counts are touched. `node` is left null. More nodes than the head counts
        // (damaged links) raise the decode error before anything is freed past them.
        void destroyNode(NodeT &node, Address head) const
        {
            if (node.isNull()) {
                return;
            }
            Memspace &memspace = node.getMemspace();
            std::vector<std::pair<Address, bool>> stack {{node.getAddress(), false}};
            intrusive::detail::walk_bound steps(bound());
            while (!stack.empty()) {
                auto &[address, expanded] = stack.back();
                NodeT n(memspace, address);
                if (expanded) {
                    stack.pop_back();
                    n.destroy();
                    continue;
                }
                expanded = true;
                steps.step();
                const Address right = traits::get_right(n).getAddress();
                const Address left = traits::get_left(n).getAddress();
                if (right != 0 && right != head) {
                    stack.emplace_back(right, false);
                }
                if (left != 0 && left != head) {
                    stack.emplace_back(left, false);
                }
            }
            node = NodeT();
        }

        // Writes the empty state into the head once destroyNode freed every node:
        // root 0, leftmost and rightmost the head itself, node count 0. The maximum
        // node count keeps its value.
        void setEmpty()
        {
            auto &head = this->modify();
            head.m_ptrs.m_parent = 0;
            head.m_ptrs.m_left = this->getAddress();
            head.m_ptrs.m_right = this->getAddress();
            head.m_count = 0;
        }

        // The head as a node handle, the header of the tree algorithms.
        NodeT headNode() const { return NodeT(this->getMemspace(), this->getAddress()); }

    private:
        comp_t m_comp;

        // Orders two node handles by their keys, for linking copied nodes.
        struct node_comp
        {
            const comp_t &m_comp;

            bool operator()(const NodeT &a, const NodeT &b) const { return m_comp(a->get_key(), b); }
        };

        // Appends a copy of each source node, in order, as the new rightmost node;
        // every address allocated goes to `made` as soon as it exists.
        void copyNodes(const v_sgtree &source, std::vector<Address> &made)
        {
            Memspace &target = this->getMemspace();
            Memspace &from = source.getMemspace();
            NodeT head = headNode();
            for (auto it = source.begin(), end = source.end(); it != end; ++it) {
                const auto &data = (*it)->m_data;
                const Address block = data.copyBlock(from, target);
                if (block != 0) {
                    made.push_back(block);
                }
                NodeT node(tag_create(), target, data.get_key(), decltype(data.blockAddress())(block));
                made.push_back(node.getAddress());
                const std::uint64_t c = std::uint64_t((*this)->m_count) + 1;
                this->modify().m_count = static_cast<std::uint32_t>(c);
                std::uint64_t depth = 0;
                algorithms::insert_equal_upper_bound(head, node, node_comp {m_comp}, &depth, c);
                algorithms::rebalance_after_insertion(node, depth, c, AlphaT());
            }
            raiseMaxCount();
        }

        v_ptr<head_t> headPtr() const { return static_cast<const v_ptr<head_t> &>(*this); }

        std::uint64_t bound() const { return plausibleCount(this->getMemspace(), (*this)->m_count); }

        // A damaged head may count billions of nodes, which would let a walk round
        // a cycle of links go on for hours: no more nodes than the links of each
        // take room for in the prefix's pages.
        static std::uint64_t plausibleCount(Memspace &memspace, std::uint64_t count)
        {
            return memspace.getPrefix().plausibleRecordCount(count, sizeof(head_t::m_ptrs));
        }

        void raiseMaxCount()
        {
            if ((*this)->m_max_count < (*this)->m_count) {
                this->modify().m_max_count = (*this)->m_count;
            }
        }
    };

}
