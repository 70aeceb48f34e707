#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "core/collections/SGB_Tree/sgb_const_iterator.hpp"
#include "core/collections/SGB_Tree/sgb_types.hpp"
#include "core/collections/SGB_Tree/sgb_unsorted_const_iterator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/config.hpp"
#include "core/vspace/v_ptr.hpp"

namespace tvx
{

    // The node layer shared by the SGB tree and the compressed lookup tree: the
    // head record, node creation (in the head or allocated), linking with the
    // scapegoat rule and unlinking. Every walk is bounded by the head's node count.
    //
    // Nodes are read from pages that may be damaged. The node handle refuses a
    // record whose size or count does not fit its mapping; a node that the tree
    // takes for its items (the node found for a key, the first, last, next or
    // previous node) must also hold one, or the decode error is raised.
    template <typename TypesT> class SGB_TreeBase
    {
    public:
        using ItemT = typename TypesT::ItemT;
        using StoredItemT = typename TypesT::StoredItemT;
        using NodeT = typename TypesT::NodeT;
        using HeadT = typename TypesT::HeadT;
        using HeapCompT = typename TypesT::HeapCompT;
        using comp_t = typename TypesT::comp_t;
        using node_ptr = typename TypesT::NodeHandle;
        using Address = typename node_ptr::Address;
        using traits = sgb_node_traits<node_ptr>;
        using algo = intrusive::sgtree_algorithms<traits>;
        using h_alpha = intrusive::detail::h_alpha_sqrt2_t;
        static constexpr std::uint64_t FIRST_NODE_OFFSET = HeadT::FIRST_NODE_OFFSET;

        // An item and the node that holds it; at the end when the item is null.
        template <typename P> struct ItemIteratorT
        {
            P m_item = nullptr;
            node_ptr m_node;

            bool isEnd() const { return m_item == nullptr; }
            explicit operator bool() const { return m_item != nullptr; }
            auto &operator*() const { return *m_item; }
            P operator->() const { return m_item; }
        };
        using ItemIterator = ItemIteratorT<StoredItemT *>;
        using ConstItemIterator = ItemIteratorT<const StoredItemT *>;

        // Creates a new, empty tree of node_size byte nodes; the tree header is
        // built from the arguments.
        template <typename... Args>
        SGB_TreeBase(Memspace &memspace, std::uint64_t node_size, const comp_t &comp, const HeapCompT &heap_comp,
                     Args &&...args)
            : m_node_size(node_size)
            , m_comp(comp)
            , m_heap_comp(heap_comp)
        {
            const Address address = memspace.alloc(node_size, 0, 0, 0);
            try {
                MemLock lock = memspace.getPrefix().mapRange(address, node_size, AccessOptions::write);
                lock.modify();
                m_head = head_ptr(memspace, address, std::move(lock), node_size);
                memspace.addModified(&m_head);
                new (m_head.getMemLock().getBuffer()) HeadT(address, node_size, std::forward<Args>(args)...);
            } catch (...) {
                m_head = head_ptr();
                memspace.free(address);
                throw;
            }
        }

        // Opens the tree whose head is at `address`.
        SGB_TreeBase(Memspace &memspace, Address address, std::uint64_t node_size, const comp_t &comp,
                     const HeapCompT &heap_comp)
            : m_head(memspace, address, node_size)
            , m_node_size(node_size)
            , m_comp(comp)
            , m_heap_comp(heap_comp)
        {
        }

        Address getAddress() const { return m_head.getAddress(); }
        Memspace &getMemspace() const { return m_head.getMemspace(); }
        std::uint64_t getNodeSize() const { return m_node_size; }
        const HeadT &head() const { return *headData(); }
        std::uint64_t size() const { return headData()->m_item_count; }
        bool empty() const { return headData()->m_root == 0; }
        std::uint64_t getNodeCount() const { return headData()->m_node_count; }
        const HeapCompT &getHeapComp() const { return m_heap_comp; }
        const comp_t &getComp() const { return m_comp; }

        // The head as the header node of the tree algorithms.
        node_ptr header() const
        {
            node_ptr node(getMemspace(), getAddress(), m_node_size, getAddress(), FIRST_NODE_OFFSET);
            node.setNodeCache(m_node_cache.get());
            return node;
        }

        // From now on node mappings are kept between operations (see SGB_NodeCache).
        // The owner must call dropNodeCache at every commit and detach: kept
        // mappings pin their page locks, and a commit must find them unheld.
        void cacheNodes()
        {
            if (!m_node_cache) {
                m_node_cache = std::make_shared<SGB_NodeCache>();
            }
        }
        void dropNodeCache() const
        {
            if (m_node_cache) {
                m_node_cache->clear();
            }
        }
        // Null unless cacheNodes was called.
        const SGB_NodeCache *getNodeCache() const { return m_node_cache.get(); }
        node_ptr nodeAt(Address address) const { return header().at(address); }
        // The header when the tree is empty; nextNode gives it after the last node.
        node_ptr firstNode() const { return edgeNode(headData()->m_leftmost); }
        node_ptr lastNode() const { return edgeNode(headData()->m_rightmost); }
        bool isHeader(const node_ptr &node) const { return node.getAddress() == getAddress(); }
        node_ptr nextNode(const node_ptr &node) const { return withItems(algo::next_node(node, bound())); }
        node_ptr prevNode(const node_ptr &node) const { return withItems(algo::prev_node(node, bound())); }
        // For a walk over the nodes one after the other: each step is bounded, but
        // links damaged into a cycle would lead the walk round for ever. The walk
        // counts its steps against the node count (walkBound) and raises the decode
        // error past it.
        intrusive::detail::walk_bound walkBound() const { return intrusive::detail::walk_bound(bound()); }
        node_ptr nextNodeOfWalk(const node_ptr &node, intrusive::detail::walk_bound &walk) const
        {
            walk.step();
            return nextNode(node);
        }

        // Builds the first node inside the head holding the item made from the
        // arguments; returns its slot and the node. REQUIRES: the tree is empty.
        template <typename... Args> ItemIterator emplace_to_empty(Args &&...args)
        {
            const ItemT item(std::forward<Args>(args)...);
            HeadT &head = m_head.modify();
            MemLock lock = m_head.getMemLock().getSubrange(FIRST_NODE_OFFSET);
            node_ptr node = linkNode(item, MappedNode{std::move(lock)}, nullptr);
            ++head.m_item_count;
            return {node.modify().begin(), node};
        }

        // Inserts one item made from the arguments.
        template <typename... Args> ItemIterator emplace(Args &&...args)
        {
            if (empty()) {
                return emplace_to_empty(std::forward<Args>(args)...);
            }
            const ItemT x(std::forward<Args>(args)...);
            node_ptr n = lowerEqualNode(x);
            if (isHeader(n)) {
                n = firstNode();
            }
            return emplaceIn(std::move(n), x);
        }

        // emplace of an item the caller knows no item of the tree to exceed (a
        // growing tree's next one): the last node, which the search would find, is
        // taken without the search when the item is not below its key.
        template <typename... Args> ItemIterator emplace_back(Args &&...args)
        {
            if (empty()) {
                return emplace_to_empty(std::forward<Args>(args)...);
            }
            const ItemT x(std::forward<Args>(args)...);
            node_ptr n = lastNode();
            if (m_comp(x, n)) {
                n = lowerEqualNode(x);
                if (isHeader(n)) {
                    n = firstNode();
                }
            }
            return emplaceIn(std::move(n), x);
        }

        // Removes one item equal to the key; the node it left, null when none was
        // removed or the node left the tree.
        template <typename K> std::pair<bool, node_ptr> erase_equal(const K &key)
        {
            node_ptr n = lowerEqualNode(key);
            if (isHeader(n)) {
                return {false, node_ptr()};
            }
            const ItemT *found = scanEqual(*n, key);
            if (found == nullptr) {
                return {false, node_ptr()};
            }
            const auto pos = found - n->begin();
            NodeT &node = n.modify();
            node.erase(node.begin() + pos, m_heap_comp);
            --headForWrite().m_item_count;
            if (node.m_count != 0) {
                return {true, n};
            }
            unlinkNode(n);
            return {true, node_ptr()};
        }

        // Removes the item an iterator points at, as erase_equal does.
        // REQUIRES: not at the end, and the tree unchanged since the lookup.
        void erase(const ConstItemIterator &it)
        {
            node_ptr n = it.m_node;
            const auto pos = it.m_item - n->begin();
            --headForWrite().m_item_count;
            if (n->m_count == 1) {
                unlinkNode(n);
                return;
            }
            NodeT &node = n.modify();
            node.erase(node.begin() + pos, m_heap_comp);
        }

        // Puts `item` in the place of the tree's only item, which the iterator
        // points at, when that lives in the node inside the head: the bytes an
        // erase of it and an insert of `item` would leave, without unlinking and
        // linking the node again. False, nothing changed, otherwise.
        bool replaceSole(ConstItemIterator &it, const ItemT &item)
        {
            if (it.isEnd() || size() != 1 || !it.m_node.isFirstNode()) {
                return false;
            }
            NodeT &node = it.m_node.modify();
            if (node.m_count != 1) {
                return false;
            }
            // As a node built for the item writes them.
            node.m_size = static_cast<decltype(node.m_size)>(it.m_node.fetchSize());
            std::memcpy(static_cast<void *>(node.begin()), &item, sizeof(ItemT));
            it.m_item = node.begin();
            return true;
        }

        template <typename K> ConstItemIterator find_equal(const K &key) const
        {
            node_ptr n = lowerEqualNode(key);
            if (isHeader(n)) {
                return {};
            }
            return {scanEqual(*n, key), n};
        }

        // The greatest item not greater than the key.
        template <typename K> ConstItemIterator lower_equal_bound(const K &key) const
        {
            node_ptr n = lowerEqualNode(key);
            if (isHeader(n)) {
                return {};
            }
            return {scanLowerEqual(*n, key), n};
        }

        // The least item not less than the key.
        template <typename K> ConstItemIterator upper_equal_bound(const K &key) const
        {
            if (empty()) {
                return {};
            }
            node_ptr n = withItems(algo::lower_bound(header(), key, m_comp, bound()));
            if (isHeader(n)) {
                node_ptr last = lastNode();
                return {scanUpperEqual(*last, key), last};
            }
            const ItemT &least = n->keyItem();
            if (!m_heap_comp(least, key) && !m_heap_comp(key, least)) {
                return {&least, n};
            }
            if (n.getAddress() == headData()->m_leftmost) {
                return {&n->keyItem(), n};
            }
            node_ptr p = prevNode(n);
            const ItemT *found = scanUpperEqual(*p, key);
            if (found != nullptr) {
                return {found, p};
            }
            return {&n->keyItem(), n};
        }

        using Window = std::array<ConstItemIterator, 3>;

        // Fills the window around the greatest item not greater than the key: the
        // item before it, it, and the least item greater than the key.
        template <typename K> bool lower_equal_window(const K &key, Window &window) const
        {
            node_ptr n = lowerEqualNode(key);
            if (isHeader(n)) {
                for (auto &entry : window) {
                    entry.m_item = nullptr;
                }
                return false;
            }
            const ItemT *c = nullptr;
            const ItemT *p = nullptr;
            const ItemT *a = nullptr;
            // The record once: n-> at every step would re-check the handle's mapping.
            const NodeT &node = *n;
            for (const ItemT *it = node.begin(); it != node.end(); ++it) {
                if (m_heap_comp(key, *it)) {
                    if (a == nullptr || m_heap_comp(*it, *a)) {
                        a = it;
                    }
                } else if (c != nullptr && !m_heap_comp(*c, *it)) {
                    if (p == nullptr || m_heap_comp(*p, *it)) {
                        p = it;
                    }
                } else {
                    p = c;
                    c = it;
                }
            }
            if (p != nullptr) {
                window[0] = {p, n};
            } else if (n.getAddress() != headData()->m_leftmost) {
                node_ptr prev = prevNode(n);
                window[0] = {prev->leafScan(m_heap_comp), prev};
            } else {
                window[0] = {};
            }
            if (a != nullptr) {
                window[2] = {a, n};
            } else if (n.getAddress() != headData()->m_rightmost) {
                node_ptr next = nextNode(n);
                window[2] = {&next->keyItem(), next};
            } else {
                window[2] = {};
            }
            window[1] = {c, std::move(n)};
            return true;
        }

        // Makes the middle item's node writable; entries in that node follow it.
        // REQUIRES: lower_equal_window returned true for the window.
        ItemT *modify(Window &window)
        {
            std::array<std::ptrdiff_t, 3> pos{-1, -1, -1};
            const node_ptr &middle = window[1].m_node;
            for (int i : {0, 2}) {
                if (window[i].m_item != nullptr && window[i].m_node == middle) {
                    pos[i] = window[i].m_item - middle->begin();
                }
            }
            pos[1] = window[1].m_item - middle->begin();
            NodeT &node = window[1].m_node.modify();
            window[1].m_item = node.begin() + pos[1];
            for (int i : {0, 2}) {
                if (pos[i] >= 0) {
                    window[i].m_node = window[1].m_node;
                    window[i].m_item = node.begin() + pos[i];
                }
            }
            return node.begin() + pos[1];
        }

        ConstItemIterator find_max() const
        {
            if (empty()) {
                return {};
            }
            node_ptr last = lastNode();
            return {last->leafScan(m_heap_comp), last};
        }

        // Items in ascending order, node after node.
        using const_iterator = sgb_const_iterator<SGB_TreeBase>;
        const_iterator cbegin() const { return const_iterator(*this, empty() ? header() : firstNode(), header()); }
        const_iterator cend() const { return const_iterator(*this, header(), header()); }

        // Items in storage order; nodes forwards or backwards.
        using unsorted_const_iterator = sgb_unsorted_const_iterator<node_ptr, StoredItemT>;

        unsorted_const_iterator rbegin_unsorted() const
        {
            typename unsorted_const_iterator::StepFn step = [this](node_ptr &n) {
                if (n.getAddress() == headData()->m_leftmost) {
                    return false;
                }
                n = prevNode(n);
                return true;
            };
            node_ptr n = header();
            if (!step(n)) {
                return {};
            }
            return unsorted_const_iterator(n, n->end() - 1, std::move(step), false);
        }

        unsorted_const_iterator upper_slice(const ConstItemIterator &it) const
        {
            if (it.isEnd()) {
                return {};
            }
            typename unsorted_const_iterator::StepFn step = [this](node_ptr &n) {
                n = nextNode(n);
                return !isHeader(n);
            };
            return unsorted_const_iterator(it.m_node, it.m_item, std::move(step), true);
        }

    protected:
        // The mapping of the room for the first node inside the head.
        struct MappedNode
        {
            MemLock m_lock;
        };

        // The head handle maps exactly the node size.
        class head_ptr : public v_ptr<HeadT>
        {
        public:
            head_ptr() = default;
            head_ptr(Memspace &memspace, Address address, std::uint64_t node_size)
                : v_ptr<HeadT>(memspace, address)
            {
                this->m_cached_size = static_cast<std::uint32_t>(node_size);
            }
            head_ptr(Memspace &memspace, Address address, MemLock &&lock, std::uint64_t node_size)
                : v_ptr<HeadT>(memspace, address, std::move(lock), vtypeless::RESOURCE_MAPPED, {})
            {
                this->m_cached_size = static_cast<std::uint32_t>(node_size);
            }
        };

        head_ptr m_head;
        // Shared by copies of the tree, which have the same nodes.
        std::shared_ptr<SGB_NodeCache> m_node_cache;
        std::uint64_t m_node_size;
        comp_t m_comp;
        HeapCompT m_heap_comp;

        const HeadT *headData() const { return m_head.getData(); }
        HeadT &headForWrite() { return m_head.modify(); }
        // Bounds walks on damaged links: the node count, but no more nodes than the
        // prefix's pages take (a damaged count may be huge).
        std::uint64_t bound() const { return plausibleCount(headData()->m_node_count); }
        std::uint64_t plausibleCount(std::uint64_t count) const
        {
            return getMemspace().getPrefix().plausibleRecordCount(count, m_node_size);
        }

        // A node taken for its items; the header passes. Raises the decode error
        // for a linked node without items, which only damage leaves.
        node_ptr withItems(node_ptr node) const
        {
            if (!isHeader(node) && node->m_count == 0) {
                Settings::decodeError();
            }
            return node;
        }

        // The first or last node. Of a tree with nodes, the header is no edge: only a
        // damaged link names it, and an insert would write its item over the head.
        node_ptr edgeNode(Address address) const
        {
            node_ptr node = nodeAt(address);
            if (isHeader(node) && !empty()) {
                Settings::decodeError();
            }
            return withItems(std::move(node));
        }

        // The last node whose key is not greater than the key, the header when
        // none is. Of several nodes with keys equal to it, the last: items greater
        // than the key may lie in that one, never in an earlier one.
        template <typename K> node_ptr lowerEqualNode(const K &key) const
        {
            return withItems(lastNodeNotAbove(key));
        }

        // As lowerEqualNode, but a node without items is handed back as it is.
        template <typename K> node_ptr lastNodeNotAbove(const K &key) const
        {
            node_ptr result = header();
            intrusive::detail::walk_bound walk(bound());
            for (node_ptr x = traits::get_parent(result); !algo::is_null(x);) {
                walk.step();
                if (m_comp(key, x)) {
                    x = traits::get_left(x);
                } else {
                    // Moved, not copied: a copy takes the handle's latch and a
                    // share of its mapping at every step to the right.
                    node_ptr right = traits::get_right(x);
                    result = std::move(x);
                    x = std::move(right);
                }
            }
            return result;
        }

        template <typename K> const ItemT *scanEqual(const NodeT &node, const K &key) const
        {
            const typename TypesT::ItemEqualT equal{};
            for (const ItemT *it = node.begin(); it != node.end(); ++it) {
                if (equal(*it, key)) {
                    return it;
                }
            }
            return nullptr;
        }

        template <typename K> const ItemT *scanLowerEqual(const NodeT &node, const K &key) const
        {
            const ItemT *best = nullptr;
            for (const ItemT *it = node.begin(); it != node.end(); ++it) {
                if (!m_heap_comp(key, *it) && (best == nullptr || m_heap_comp(*best, *it))) {
                    best = it;
                }
            }
            return best;
        }

        template <typename K> const ItemT *scanUpperEqual(const NodeT &node, const K &key) const
        {
            const ItemT *best = nullptr;
            for (const ItemT *it = node.begin(); it != node.end(); ++it) {
                if (!m_heap_comp(*it, key) && (best == nullptr || m_heap_comp(*it, *best))) {
                    best = it;
                }
            }
            return best;
        }

        // A new node holding `item`, placed after every node whose key is not
        // greater than the item's (after_node null), or directly after after_node.
        node_ptr insertNode(const ItemT &item, const node_ptr *after_node = nullptr)
        {
            const Address address = getMemspace().alloc(m_node_size, 0, 0, 0);
            try {
                MemLock lock = getMemspace().getPrefix().mapRange(address, m_node_size, AccessOptions::write);
                return linkNode(item, AllocatedNode{std::move(lock), address}, after_node);
            } catch (...) {
                getMemspace().free(address);
                throw;
            }
        }

        // Unlinks the node; frees it unless it lives inside the head. Rebuilds the
        // whole tree when it has shrunk below the height bound of its peak count.
        void unlinkNode(node_ptr &node)
        {
            HeadT &head = headForWrite();
            const std::uint64_t max = head.m_max_node_count;
            const std::uint64_t walk_bound = plausibleCount(head.m_node_count);
            const std::uint64_t c = head.m_node_count - 1;
            head.m_node_count = c;
            node_ptr hdr = header();
            typename algo::data_for_rebalance info;
            algo::erase_impl(hdr, node, info, walk_bound);
            if (c != 0 && c < h_alpha()(max)) {
                algo::rebalance(hdr, walk_bound);
                headForWrite().m_max_node_count = c;
            }
            const bool in_head = node.isFirstNode();
            const Address address = node.getAddress();
            node = node_ptr();
            if (m_node_cache) {
                m_node_cache->erase(address);
            }
            if (!in_head) {
                getMemspace().free(address);
            }
        }

    private:
        // Inserts x into n, the node the search for x gives (the first node when
        // it gives the header), splitting n when full.
        ItemIterator emplaceIn(node_ptr n, const ItemT &x)
        {
            ItemIterator result;
            if (!n->isFull()) {
                result = {n.modify().append(x, m_heap_comp), n};
            } else {
                const ItemT m = *n->leafScan(m_heap_comp);
                node_ptr s = insertNode(m, &n);
                NodeT &full = n.modify();
                full.erase(full.leafScan(m_heap_comp), m_heap_comp);
                NodeT &other = s.modify();
                full.rebalance(other, m_heap_comp);
                if (m_heap_comp(x, other.keyItem())) {
                    result = {full.append(x, m_heap_comp), n};
                } else {
                    result = {other.append(x, m_heap_comp), s};
                }
            }
            ++headForWrite().m_item_count;
            return result;
        }

        struct AllocatedNode
        {
            MemLock m_lock;
            Address m_address;
        };

        // Search first, then build the node in its mapping, link and count it.
        template <typename Where> node_ptr linkNode(const ItemT &item, Where &&where, const node_ptr *after)
        {
            node_ptr hdr = header();
            typename algo::link_data data;
            std::uint64_t depth = 0;
            if (after == nullptr || isHeader(*after)) {
                algo::link_equal_upper_bound(hdr, item, m_comp, data, &depth, bound());
            } else {
                placeAfter(*after, data, depth);
            }
            node_ptr node = makeHandle(std::forward<Where>(where));
            new (node.getMemLock().getBuffer()) NodeT(node.fetchSize(), item, m_heap_comp);
            algo::link(hdr, node, data.parent, data.as_left);
            HeadT &head = headForWrite();
            const std::uint64_t c = head.m_node_count;
            head.m_node_count = c + 1;
            algo::rebalance_after_insertion(node, depth, c, h_alpha());
            if (head.m_max_node_count < head.m_node_count) {
                head.m_max_node_count = head.m_node_count;
            }
            return node;
        }

        node_ptr makeHandle(MappedNode &&where)
        {
            where.m_lock.modify();
            node_ptr node(getMemspace(), getAddress() + FIRST_NODE_OFFSET, std::move(where.m_lock),
                          vtypeless::RESOURCE_MAPPED, m_node_size, getAddress(), FIRST_NODE_OFFSET);
            node.setNodeCache(m_node_cache.get());
            keepNew(node);
            getMemspace().addModified(&node);
            return node;
        }

        node_ptr makeHandle(AllocatedNode &&where)
        {
            where.m_lock.modify();
            node_ptr node(getMemspace(), where.m_address, std::move(where.m_lock), vtypeless::RESOURCE_MAPPED,
                          m_node_size, getAddress(), FIRST_NODE_OFFSET);
            // The page may have served another tree of the space before: its
            // entry, if any, gives way to the new node's mapping.
            node.setNodeCache(m_node_cache.get());
            keepNew(node);
            getMemspace().addModified(&node);
            return node;
        }

        // Leaves the write mapping of a node just made for the next handles, which
        // would otherwise map it again at once to link it and fill it.
        void keepNew(const node_ptr &node)
        {
            if (m_node_cache) {
                m_node_cache->put(getMemspace().getPrefix(), node.getAddress(), node.getMemLock(), true);
            }
        }

        // The link point of a node that directly follows `after` in order, and its depth.
        void placeAfter(const node_ptr &after, typename algo::link_data &data, std::uint64_t &depth) const
        {
            node_ptr right = traits::get_right(after);
            if (algo::is_null(right)) {
                data.parent = after;
                data.as_left = false;
            } else {
                data.parent = algo::minimum(right, bound());
                data.as_left = true;
            }
            // The new node's depth: the nodes from the link point up to the root.
            intrusive::detail::walk_bound walk(bound());
            depth = 0;
            for (node_ptr p = data.parent; !isHeader(p); p = traits::get_parent(p)) {
                walk.step();
                ++depth;
            }
        }
    };

}
