#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/collections/SGB_Tree/SGB_Tree.hpp"
#include "core/collections/SGB_Tree/sgb_kept_order.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/AccessOptions.hpp"

namespace tvx
{

    // The node header of a lookup node: the block header, the number of lookups
    // since the last append, and the flags.
    template <typename BlockHeader> struct [[gnu::packed]] o_lookup_header
    {
        static constexpr std::uint16_t SORTED = 0x0001;
        static constexpr std::uint16_t BACKWARDS = 0x0002;

        BlockHeader m_block_header{};
        std::uint16_t m_lookup_count = 0;
        std::uint16_t m_flags = SORTED;
    };

    // A node whose items are kept either as a min-heap or sorted, laid out from
    // the first slot upwards or from the last slot downwards. Items are addressed
    // by logical index 0..n-1; index 0 is always a least item.
    template <typename CompressedItem, typename SizeT, typename PtrT, typename CompT, typename EqualT,
              typename BlockHeader, int D = 2>
    struct [[gnu::packed]] o_sgb_lookup_tree_node
        : public o_sgb_tree_node<CompressedItem, SizeT, PtrT, CompT, EqualT, o_lookup_header<BlockHeader>, D>
    {
        using super_t = o_sgb_tree_node<CompressedItem, SizeT, PtrT, CompT, EqualT, o_lookup_header<BlockHeader>, D>;
        using HeapCompT = typename super_t::HeapCompT;
        using header_t = o_lookup_header<BlockHeader>;
        using super_t::ITEM_SIZE;
        static_assert(super_t::ITEMS_OFFSET == 36);

        explicit o_sgb_lookup_tree_node(std::uint64_t node_size) : super_t(node_size) {}

        header_t &lookupHeader() { return *this->header(); }
        const header_t &lookupHeader() const { return *this->header(); }
        BlockHeader &blockHeader() { return lookupHeader().m_block_header; }
        const BlockHeader &blockHeader() const { return lookupHeader().m_block_header; }
        bool isSorted() const { return lookupHeader().m_flags & header_t::SORTED; }
        bool isBackwards() const { return lookupHeader().m_flags & header_t::BACKWARDS; }
        std::size_t slots() const { return this->capacity(); }

        CompressedItem *slot(std::size_t i) { return this->begin() + i; }
        const CompressedItem *slot(std::size_t i) const { return this->begin() + i; }
        CompressedItem *at(std::size_t i) { return isBackwards() ? slot(slots() - 1 - i) : slot(i); }
        const CompressedItem *at(std::size_t i) const { return isBackwards() ? slot(slots() - 1 - i) : slot(i); }
        // Just past the last logical index, in the node's direction.
        const CompressedItem *cend() const
        {
            return isBackwards() ? slot(0) + (std::ptrdiff_t(slots()) - 1 - std::ptrdiff_t(this->m_count))
                                 : slot(this->m_count);
        }

        // Appends into the next logical slot and sifts up; the node becomes unsorted.
        // Returns the logical index the item came to rest at. REQUIRES: a free slot.
        std::size_t append(const HeapCompT &comp, const CompressedItem &item)
        {
            const std::size_t n = this->m_count;
            std::memcpy(static_cast<void *>(at(n)), &item, ITEM_SIZE);
            this->m_count = static_cast<SizeT>(n + 1);
            std::size_t rested = 0;
            if (isBackwards()) {
                CompressedItem *base = slot(slots() - 1);
                rested = static_cast<std::size_t>(
                    base - dheap::push<D, CompressedItem *, HeapCompT, ReverseOperators<CompressedItem *>>(
                               base, base - (n + 1), comp));
            } else {
                rested = static_cast<std::size_t>(dheap::push<D>(slot(0), slot(n + 1), comp) - slot(0));
            }
            lookupHeader().m_flags &= ~header_t::SORTED;
            lookupHeader().m_lookup_count = 0;
            return rested;
        }

        // Sorts an unsorted node into the other end of its slots (in place when
        // full), which flips its layout.
        void flipSort(const HeapCompT &comp)
        {
            if (isSorted()) {
                return;
            }
            const std::size_t n = this->m_count;
            if (n >= 2) {
                const std::size_t c = slots();
                if (isBackwards()) {
                    using Ops = ReverseOperators<CompressedItem *>;
                    CompressedItem *base = slot(c - 1);
                    CompressedItem *end = base - n;
                    // Ascending into slot 0 upwards: out lies one position past slot 0.
                    CompressedItem *out = n == c ? end : Ops::at(base, std::int32_t(c));
                    dheap::sort<D, CompressedItem *, HeapCompT, Ops>(base, end, out, comp);
                } else {
                    CompressedItem *end = slot(n);
                    CompressedItem *out = n == c ? end : slot(0) + c;
                    dheap::sort<D>(slot(0), end, out, comp);
                }
                lookupHeader().m_flags ^= header_t::BACKWARDS;
            }
            lookupHeader().m_flags |= header_t::SORTED;
        }

        // A greatest item.
        const CompressedItem *find_max(const HeapCompT &comp) const
        {
            const std::size_t n = this->m_count;
            if (isSorted() || n <= 2) {
                return at(n - 1);
            }
            const CompressedItem *best = at(n - 1);
            for (std::size_t i = n - 1; i-- > n - (n + 1) / 2;) {
                if (comp(*best, *at(i))) {
                    best = at(i);
                }
            }
            return best;
        }

        // A greatest item not greater than the key, or null. The key is a compressed
        // item or another key the comparison orders items by.
        template <typename KeyT> const CompressedItem *lower_equal_bound(const KeyT &key, const HeapCompT &comp) const
        {
            const std::size_t n = this->m_count;
            if (!isSorted()) {
                const CompressedItem *result = nullptr;
                for (std::size_t i = 0; i < n; ++i) {
                    if (!comp(key, *at(i)) && (result == nullptr || comp(*result, *at(i)))) {
                        result = at(i);
                    }
                }
                return result;
            }
            if (n == 0) {
                return nullptr;
            }
            std::size_t first = 0;
            std::size_t end = n;
            while (end - first > 1) {
                const std::size_t m = first + (end - first) / 2;
                if (comp(key, *at(m))) {
                    end = m;
                } else if (comp(*at(m), key)) {
                    first = m;
                } else {
                    return at(m);
                }
            }
            return comp(key, *at(first)) ? nullptr : at(first);
        }

        // A least item not less than the key, or null.
        const CompressedItem *upper_equal_bound(const CompressedItem &key, const HeapCompT &comp) const
        {
            const std::size_t n = this->m_count;
            if (!isSorted()) {
                const CompressedItem *result = nullptr;
                for (std::size_t i = 0; i < n; ++i) {
                    if (!comp(*at(i), key) && (result == nullptr || comp(*at(i), *result))) {
                        result = at(i);
                    }
                }
                return result;
            }
            if (n == 0) {
                return nullptr;
            }
            std::size_t first = 0;
            std::size_t end = n;
            while (end - first > 1) {
                const std::size_t m = first + (end - first) / 2;
                if (comp(key, *at(m))) {
                    end = m;
                } else if (comp(*at(m), key)) {
                    first = m;
                } else {
                    return at(m);
                }
            }
            if (!comp(*at(first), key)) {
                return at(first);
            }
            return first + 1 < n ? at(first + 1) : nullptr;
        }

        // Items in ascending order: walked in place when sorted, else through a heap copy.
        class const_sorting_iterator
        {
        public:
            const_sorting_iterator() = default;
            explicit const_sorting_iterator(const o_sgb_lookup_tree_node &node, const HeapCompT &comp)
                : m_comp(comp)
                , m_sorted(node.isSorted())
            {
                if (m_sorted) {
                    m_node = &node;
                    m_end = node.m_count;
                    return;
                }
                for (std::size_t i = 0; i < node.m_count; ++i) {
                    m_heap.push_back(*node.at(i));
                }
            }

            bool is_end() const { return m_sorted ? m_pos >= m_end : m_heap.empty(); }
            const CompressedItem &operator*() const { return m_sorted ? *m_node->at(m_pos) : m_heap.front(); }

            const_sorting_iterator &operator++()
            {
                if (m_sorted) {
                    ++m_pos;
                    return *this;
                }
                std::swap(m_heap.front(), m_heap.back());
                m_heap.pop_back();
                dheap::fixheap_down<D>(m_heap.data(), m_heap.data(), m_heap.data() + m_heap.size(), m_comp);
                return *this;
            }

        private:
            HeapCompT m_comp{};
            bool m_sorted = true;
            const o_sgb_lookup_tree_node *m_node = nullptr;
            std::size_t m_pos = 0;
            std::size_t m_end = 0;
            std::vector<CompressedItem> m_heap;
        };
    };

    // A lookup node built from its first item: block header set from it.
    template <typename CompressedItem, typename Item, typename SizeT, typename PtrT, typename CompT, typename EqualT,
              typename BlockHeader, int D = 2>
    struct [[gnu::packed]] o_sgb_compressed_lookup_tree_node
        : public o_sgb_lookup_tree_node<CompressedItem, SizeT, PtrT, CompT, EqualT, BlockHeader, D>
    {
        using super_t = o_sgb_lookup_tree_node<CompressedItem, SizeT, PtrT, CompT, EqualT, BlockHeader, D>;
        using HeapCompT = typename super_t::HeapCompT;

        o_sgb_compressed_lookup_tree_node(std::uint64_t node_size, const Item &item, const HeapCompT &)
            : super_t(node_size)
        {
            const CompressedItem first = this->blockHeader().compressFirst(item);
            std::memcpy(static_cast<void *>(this->slot(0)), &first, sizeof(CompressedItem));
            this->m_count = 1;
        }

        Item keyItem() const { return this->blockHeader().uncompress(*this->at(0)); }

        // Copies logical indices [first, last) of the source, recompressed against
        // this node. REQUIRES: room for them.
        void append_sorted(const o_sgb_compressed_lookup_tree_node &source, std::size_t first, std::size_t last,
                           const HeapCompT &comp)
        {
            if (first >= last) {
                return;
            }
            auto recompress = [&](std::size_t i) {
                return this->blockHeader().compress(source.blockHeader().uncompress(*source.at(i)));
            };
            const std::size_t n = this->m_count;
            if (this->isSorted() && (n == 0 || !comp(recompress(first), *this->at(n - 1)))) {
                for (std::size_t i = first; i < last; ++i) {
                    const CompressedItem item = recompress(i);
                    std::memcpy(static_cast<void *>(this->at(this->m_count)), &item, sizeof(CompressedItem));
                    ++this->m_count;
                }
                return;
            }
            for (std::size_t i = first; i < last; ++i) {
                this->append(comp, recompress(i));
            }
        }
    };

    template <typename Item, typename CompressedItem, typename BlockHeader, typename ItemCompT,
              typename CompressedItemCompT, typename ItemEqualT, typename CompressedItemEqualT, typename TreeHeader,
              typename SizeT, typename PtrT>
    struct sgb_compressed_lookup_types
    {
        using ItemT = Item;
        using StoredItemT = CompressedItem;
        using ItemEqualT_ = ItemEqualT;
        using NodeT = o_sgb_compressed_lookup_tree_node<CompressedItem, Item, SizeT, PtrT, CompressedItemCompT,
                                                        CompressedItemEqualT, BlockHeader, 2>;
        using HeadT = o_sgb_tree_head<SizeT, PtrT, TreeHeader>;
        using HeapCompT = typename NodeT::HeapCompT;
        using TreeHeaderT = TreeHeader;
        struct comp_tag;
        using NodeHandle = SGB_IntrusiveNode<NodeT, Item, ItemCompT, comp_tag, TreeHeader>;
        using comp_t = sgb_node_comp<NodeHandle, ItemCompT>;
    };

    // An SGB tree of compressed items, sorted lazily on repeated lookups. Items
    // are never removed. On a read-write tree the const lookups write to the node
    // they search (its lookup counter, and its sort): they need the same exclusion
    // as insert. A read-only tree's lookups only read the nodes; they search an
    // unsorted node through its items' order, kept in this process (see NodeOrder).
    // A read/write tree keeps the orders of the unsorted nodes it searches through
    // its own appends (SGB_KeptOrders) and the node its last walk ended at
    // (WalkCursor); neither changes an answer or a byte. REQUIRES: no other
    // read/write handle of the same tree inserts meanwhile: the cursor would
    // not see the nodes it adds.
    template <typename Item, typename CompressedItem, typename BlockHeader, typename ItemCompT,
              typename CompressedItemCompT, typename ItemEqualT, typename CompressedItemEqualT, typename TreeHeader,
              typename SizeT = std::uint16_t, typename PtrT = AddressType<std::uint64_t>>
    class SGB_CompressedLookupTree
        : public SGB_TreeBase<sgb_compressed_lookup_types<Item, CompressedItem, BlockHeader, ItemCompT,
                                                          CompressedItemCompT, ItemEqualT, CompressedItemEqualT,
                                                          TreeHeader, SizeT, PtrT>>
    {
        using super_t = SGB_TreeBase<sgb_compressed_lookup_types<Item, CompressedItem, BlockHeader, ItemCompT,
                                                                 CompressedItemCompT, ItemEqualT,
                                                                 CompressedItemEqualT, TreeHeader, SizeT, PtrT>>;

    public:
        using typename super_t::Address;
        using typename super_t::comp_t;
        using typename super_t::ConstItemIterator;
        using typename super_t::HeapCompT;
        using typename super_t::node_ptr;
        using typename super_t::NodeT;

        // A new, empty tree; the tree header is built from the arguments.
        template <typename... Args>
        SGB_CompressedLookupTree(Memspace &memspace, std::uint64_t node_size, std::uint32_t sort_threshold,
                                 AccessType access_type, Args &&...args)
            : super_t(memspace, node_size, comp_t{}, HeapCompT{}, std::forward<Args>(args)...)
            , m_sort_threshold(sort_threshold)
            , m_access_type(access_type)
        {
        }

        // Opens the tree whose head is at `address`.
        SGB_CompressedLookupTree(Memspace &memspace, Address address, std::uint64_t node_size,
                                 std::uint32_t sort_threshold, AccessType access_type)
            : super_t(memspace, address, node_size, comp_t{}, HeapCompT{})
            , m_sort_threshold(sort_threshold)
            , m_access_type(access_type)
        {
        }

        // Drop the head's mapping, so that the next access maps it again and sees
        // what the memory space then holds.
        // Node mappings kept by an owner that asked for them (cacheNodes) go too.
        void commit() const
        {
            this->dropNodeCache();
            m_cursor = WalkCursor();
            this->m_head.commit();
        }
        void detach() const
        {
            this->dropNodeCache();
            m_cursor = WalkCursor();
            this->m_head.detach();
            dropNodeOrders();
            m_kept_orders.clear();
        }

        const TreeHeader &treeHeader() const { return *this->headData()->treeHeader(); }
        TreeHeader &modifyTreeHeader() { return *this->headForWrite().treeHeader(); }

        // Stores the item. An item its compressed form cannot hold is refused
        // before anything changes.
        void insert(const Item &item)
        {
            BlockHeader probe{};
            probe.compressFirst(item);
            if (this->empty()) {
                m_cursor = WalkCursor();
                this->emplace_to_empty(item);
                return;
            }
            node_ptr node = nodeNotAbove(item);
            insertBelow(node, item);
        }

        // The insert step from a given node; depth counts the splits made so far.
        void insert_into(node_ptr &node, int depth, const Item &item)
        {
            const std::size_t n = node->m_count;
            const bool fits = node->blockHeader().canFit(item);
            if (node->isFull() || (n > 2 && depth <= 1 && !fits)) {
                dropKeptOrder(node);
                NodeT &full = node.modify();
                full.flipSort(this->m_heap_comp);
                const std::size_t m = n / 2;
                const Item middle = full.blockHeader().uncompress(*full.at(m));
                m_cursor = WalkCursor();
                node_ptr other = this->insertNode(middle, &node);
                NodeT &target = other.modify();
                NodeT &source = node.modify();
                target.append_sorted(source, m + 1, n, this->m_heap_comp);
                source.m_count = static_cast<SizeT>(m);
                if (!ItemCompT()(item, target.keyItem())) {
                    insert_into(other, depth + 1, item);
                    return;
                }
            }
            if (node->blockHeader().canFit(item)) {
                NodeT &target = node.modify();
                const CompressedItem compressed = target.blockHeader().compress(item);
                const auto pending = m_kept_orders.beforeAppend(target, node.getAddress(), orderSlotKey(node),
                                                                mappingEpoch(), compressed, this->m_heap_comp);
                m_kept_orders.afterAppend(pending, target, target.append(this->m_heap_comp, compressed));
                return;
            }
            m_cursor = WalkCursor();
            this->insertNode(item, nullptr);
        }

        // The greatest item not greater than the key. On a read-write tree the
        // lookup may rewrite and sort the node it searches, though it is const.
        template <typename KeyT> std::optional<Item> lower_equal_bound(const KeyT &key) const
        {
            KeptLookup kept;
            return lower_equal_bound(key, kept);
        }

        // A lookup kept for its repeats: the node searched (the header when none
        // was), the slot of the item found (-1: none) and whether the node was
        // sorted when it was searched.
        struct KeptLookup
        {
            node_ptr m_node;
            std::ptrdiff_t m_slot = -1;
            bool m_sorted = false;
        };

        // As lower_equal_bound, keeping the lookup for countRepeat and repeatLowerEqual.
        template <typename KeyT> std::optional<Item> lower_equal_bound(const KeyT &key, KeptLookup &kept) const
        {
            node_ptr &node = kept.m_node;
            node = lastNodeNotAboveKept(key);
            kept.m_slot = -1;
            if (this->isHeader(node)) {
                return std::nullopt;
            }
            if (node->m_count == 0) {
                THROWF(InternalException) << "Corrupted SGB_CompressedLookupTree node found at " << node.getAddress();
            }
            const CompressedItem *found = searchLowerEqual(node, key);
            kept.m_sorted = node->isSorted();
            if (found == nullptr) {
                return std::nullopt;
            }
            kept.m_slot = found - node->slot(0);
            return node->blockHeader().uncompress(*found);
        }

        // As lower_equal_bound; the stored item and its node (end position when none).
        // May rewrite and sort the node on a read-write tree.
        template <typename KeyT> const CompressedItem *lower_equal_bound(const KeyT &key, node_ptr &node_out) const
        {
            node_ptr node = nodeNotAbove(key);
            if (this->isHeader(node)) {
                node_out = node;
                return nullptr;
            }
            const CompressedItem *found = searchLowerEqual(node, key);
            node_out = node;
            return found;
        }

        // The stored item and its node, both null when none is; may rewrite and
        // sort the node on a read-write tree.
        template <typename KeyT> ConstItemIterator findLower(const KeyT &key) const
        {
            node_ptr node;
            const CompressedItem *found = lower_equal_bound(key, node);
            if (found == nullptr) {
                return {};
            }
            return {found, node};
        }

        // The least item not less than the key. On a read-write tree the lookup
        // may rewrite and sort the node it searches, though it is const.
        template <typename KeyT> std::optional<Item> upper_equal_bound(const KeyT &key) const
        {
            if (this->empty()) {
                return std::nullopt;
            }
            node_ptr node = nodeNotAbove(key);
            return upperEqualFrom(node, key);
        }

        // upper_equal_bound of the key in a tree with nodes, from the node a lookup
        // of the same key (lower_equal_bound with a node, or findLower) gave: it
        // counts and may sort the node as the walk it saves would. REQUIRES: the
        // tree unchanged since that lookup but for lookups.
        template <typename KeyT> std::optional<Item> upperEqualFrom(node_ptr &node, const KeyT &key) const
        {
            if (this->isHeader(node)) {
                node_ptr first = this->firstNode();
                return first->blockHeader().uncompress(*first->at(0));
            }
            countLookup(node);
            if (node->blockHeader().canFit(key)) {
                const CompressedItem *found = upperEqualIn(node, node->blockHeader().compress(key));
                if (found != nullptr) {
                    return node->blockHeader().uncompress(*found);
                }
            }
            if (node.getAddress() == this->headData()->m_rightmost) {
                return std::nullopt;
            }
            node_ptr next = this->nextNode(node);
            return next->blockHeader().uncompress(*next->at(0));
        }

        // What a repeat of the kept lookup does to its node: a repeat finds the
        // same node and item, so only the count (and the sort it may bring) is
        // left to do. REQUIRES: the tree unchanged since but for lookups.
        void countRepeat(KeptLookup &kept) const
        {
            if (!kept.m_node.isNull() && !this->isHeader(kept.m_node)) {
                countLookup(kept.m_node);
            }
        }

        // The lower_equal_bound(key, node_out) of the key the kept lookup was made
        // with, repeated on its node: counted again, and the item is the one kept
        // unless a sort has moved it since (it is then searched for again); the
        // node is kept.m_node. REQUIRES: a kept lookup (not empty) of that key, or
        // of a key with the same node and item, the tree unchanged since but for
        // lookups.
        template <typename KeyT> const CompressedItem *repeatLowerEqual(KeptLookup &kept, const KeyT &key) const
        {
            node_ptr &node = kept.m_node;
            if (this->isHeader(node)) {
                return nullptr;
            }
            // Only a sort moves the items of a node that nothing but lookups touched.
            const bool unmoved = node->isSorted() == kept.m_sorted;
            countLookup(node);
            if (unmoved && node->isSorted() == kept.m_sorted) {
                return kept.m_slot < 0 ? nullptr : node->slot(static_cast<std::size_t>(kept.m_slot));
            }
            return searchIn(node, key);
        }

        // Whether the node's key is not above the key. A lookup of k2 that found
        // node N finds N for any k1 <= k2 whose answer this is: no node after N
        // has a key at or below k2.
        template <typename KeyT> bool keyNotAbove(const node_ptr &node, const KeyT &key) const
        {
            return !this->m_comp(key, node);
        }

        // lower_equal_bound(key, node_out) from the node the walk would reach:
        // counted and searched there. REQUIRES: node is that node, not the header.
        template <typename KeyT> const CompressedItem *lowerEqualFrom(node_ptr &node, const KeyT &key) const
        {
            return searchLowerEqual(node, key);
        }

        // insert, the node that a lookup of the item's key found given: the walk
        // to it is left out. REQUIRES: node from such a lookup (kept.m_node), the
        // tree unchanged since but for lookups; it is used up.
        void insertFrom(node_ptr &node, const Item &item)
        {
            BlockHeader probe{};
            probe.compressFirst(item);
            if (this->empty()) {
                m_cursor = WalkCursor();
                this->emplace_to_empty(item);
                return;
            }
            insertBelow(node, item);
        }

        // Every item in ascending order, uncompressed.
        class uncompressed_const_iterator
        {
        public:
            explicit uncompressed_const_iterator(const SGB_CompressedLookupTree &tree)
                : m_tree(&tree)
                , m_node(tree.empty() ? tree.header() : tree.firstNode())
                , m_walk(tree.walkBound())
            {
                load();
            }

            bool is_end() const { return m_tree->isHeader(m_node); }
            Item operator*() const { return m_node->blockHeader().uncompress(*m_items); }

            uncompressed_const_iterator &operator++()
            {
                ++m_items;
                if (m_items.is_end()) {
                    // Nodes linked into a cycle: the decode error past the node count.
                    m_node = m_tree->nextNodeOfWalk(m_node, m_walk);
                    load();
                }
                return *this;
            }

        private:
            const SGB_CompressedLookupTree *m_tree;
            node_ptr m_node;
            intrusive::detail::walk_bound m_walk;
            typename NodeT::const_sorting_iterator m_items;

            void load()
            {
                if (!is_end()) {
                    m_items = typename NodeT::const_sorting_iterator(*m_node, m_tree->m_heap_comp);
                }
            }
        };

        std::unique_ptr<uncompressed_const_iterator> makeIterator() const
        {
            return std::make_unique<uncompressed_const_iterator>(*this);
        }

        // For tests: the node the walk cursor holds (0: none), and the kept orders.
        Address cursorNode() const { return m_cursor.m_address; }
        const SGB_KeptOrders<SizeT, 2> &keptOrders() const { return m_kept_orders; }

    private:
        std::uint32_t m_sort_threshold;
        AccessType m_access_type;

        // A read-only tree never sorts a node (its bytes are the file's, and other
        // threads read them at once): the logical indices of an unsorted node's
        // items in ascending order stand in for the sort. An order holds while
        // the memory space's mapping epoch stands (loading new bytes under a node,
        // as a refresh does, moves it) and until detach; the node's count is
        // checked too. Equal items keep their logical order, so a search returns
        // the item the scan of the node would.
        struct NodeOrder
        {
            std::uint64_t m_address = 0;
            std::uint64_t m_epoch = 0;
            SizeT m_count = 0;
            std::shared_ptr<const std::vector<SizeT>> m_order;
        };
        // Nodes with fewer items are scanned: building an order costs more.
        static constexpr std::size_t MIN_ORDERED = 32;
        static constexpr std::size_t ORDER_SLOTS = 8;
        mutable std::mutex m_orders_mutex;
        mutable std::array<NodeOrder, ORDER_SLOTS> m_orders;

        void dropNodeOrders() const
        {
            std::lock_guard<std::mutex> guard(m_orders_mutex);
            m_orders.fill(NodeOrder());
        }

        // The order of an unsorted node of a read-only tree, or null where the
        // node itself is searched.
        std::shared_ptr<const std::vector<SizeT>> orderOf(const node_ptr &node) const
        {
            const std::size_t n = node->m_count;
            if (m_access_type == AccessType::READ_WRITE || node->isSorted() || n < MIN_ORDERED) {
                return nullptr;
            }
            const std::uint64_t address = node.getAddress();
            const std::uint64_t epoch = this->getMemspace().getPrefix().getMappingEpoch();
            std::lock_guard<std::mutex> guard(m_orders_mutex);
            NodeOrder &slot = m_orders[(address / this->getNodeSize()) % ORDER_SLOTS];
            if (slot.m_order && slot.m_address == address && slot.m_epoch == epoch && slot.m_count == n) {
                return slot.m_order;
            }
            auto order = std::make_shared<std::vector<SizeT>>(n);
            for (std::size_t i = 0; i < n; ++i) {
                (*order)[i] = static_cast<SizeT>(i);
            }
            const NodeT &items = *node;
            std::stable_sort(order->begin(), order->end(), [&](SizeT a, SizeT b) {
                return this->m_heap_comp(*items.at(a), *items.at(b));
            });
            slot = NodeOrder {address, epoch, static_cast<SizeT>(n), order};
            return slot.m_order;
        }

        // A read/write tree's last walk: the node it ended at and the key of the
        // node after it (looked up when first needed; none: the last node). A
        // walk to a key from that node's key up to below the next one ends there
        // too, so it is not made: lookups of ascending keys (a commit's pages)
        // descend the tree once per node. Nodes are ordered by key and a node's
        // key only falls when an item below every key goes into the first node,
        // which is no node's next; so the cursor holds until a node is added, the
        // tree is committed or detached, or the mapping epoch moves (other bytes
        // under the nodes). The node is mapped again at each use.
        struct WalkCursor
        {
            Address m_address = {};
            std::uint64_t m_epoch = 0;
            bool m_next_known = false;
            std::optional<Item> m_next_key;
        };
        mutable WalkCursor m_cursor;

        // lastNodeNotAbove, through the cursor on a read/write tree.
        template <typename KeyT> node_ptr lastNodeNotAboveKept(const KeyT &key) const
        {
            if (m_access_type != AccessType::READ_WRITE) {
                return this->lastNodeNotAbove(key);
            }
            if (m_cursor.m_address != 0 && m_cursor.m_epoch == mappingEpoch()) {
                node_ptr node = this->nodeAt(m_cursor.m_address);
                if (!this->m_comp(key, node)) {
                    if (!m_cursor.m_next_known) {
                        m_cursor.m_next_key.reset();
                        if (node.getAddress() != this->headData()->m_rightmost) {
                            m_cursor.m_next_key = this->nextNode(node)->keyItem();
                        }
                        m_cursor.m_next_known = true;
                    }
                    if (!m_cursor.m_next_key || this->m_comp(key, *m_cursor.m_next_key)) {
                        return node;
                    }
                }
            }
            node_ptr node = this->lastNodeNotAbove(key);
            m_cursor = WalkCursor();
            if (!this->isHeader(node)) {
                m_cursor.m_address = node.getAddress();
                m_cursor.m_epoch = mappingEpoch();
            }
            return node;
        }

        // lowerEqualNode through the cursor.
        template <typename KeyT> node_ptr nodeNotAbove(const KeyT &key) const
        {
            return this->withItems(lastNodeNotAboveKept(key));
        }

        // Read/write trees: the orders of unsorted nodes, carried through appends.
        mutable SGB_KeptOrders<SizeT, 2> m_kept_orders;

        std::uint64_t mappingEpoch() const { return this->getMemspace().getPrefix().getMappingEpoch(); }
        std::uint64_t orderSlotKey(const node_ptr &node) const { return node.getAddress() / this->getNodeSize(); }
        void dropKeptOrder(const node_ptr &node) const { m_kept_orders.drop(node.getAddress(), orderSlotKey(node)); }

        // The order to search the node through (null: search the node itself);
        // a read-only tree's is held in `shared`.
        const std::vector<SizeT> *searchOrder(const node_ptr &node,
                                              std::shared_ptr<const std::vector<SizeT>> &shared) const
        {
            if (m_access_type != AccessType::READ_WRITE) {
                shared = orderOf(node);
                return shared.get();
            }
            if (node->isSorted() || node->m_count < m_kept_orders.MIN_ORDERED) {
                return nullptr;
            }
            return m_kept_orders.find(*node, node.getAddress(), orderSlotKey(node), mappingEpoch(),
                                      this->m_heap_comp);
        }

        // The node's lower_equal_bound, through its order where it has one.
        template <typename KeyT> const CompressedItem *lowerEqualIn(const node_ptr &node, const KeyT &key) const
        {
            std::shared_ptr<const std::vector<SizeT>> shared;
            const std::vector<SizeT> *order = searchOrder(node, shared);
            if (!order) {
                return node->lower_equal_bound(key, this->m_heap_comp);
            }
            const NodeT &items = *node;
            const auto &comp = this->m_heap_comp;
            // Past the last item not greater than the key.
            auto end = std::upper_bound(order->begin(), order->end(), key,
                                        [&](const KeyT &k, SizeT i) { return comp(k, *items.at(i)); });
            if (end == order->begin()) {
                return nullptr;
            }
            // The first of equal greatest items, as the scan keeps.
            auto at = end - 1;
            while (at != order->begin() && !comp(*items.at(*(at - 1)), *items.at(*at))) {
                --at;
            }
            return items.at(*at);
        }

        // The node's upper_equal_bound, through its order where it has one.
        template <typename KeyT> const CompressedItem *upperEqualIn(const node_ptr &node, const KeyT &key) const
        {
            std::shared_ptr<const std::vector<SizeT>> shared;
            const std::vector<SizeT> *order = searchOrder(node, shared);
            if (!order) {
                return node->upper_equal_bound(key, this->m_heap_comp);
            }
            const NodeT &items = *node;
            const auto &comp = this->m_heap_comp;
            auto at = std::lower_bound(order->begin(), order->end(), key,
                                       [&](SizeT i, const KeyT &k) { return comp(*items.at(i), k); });
            return at == order->end() ? nullptr : items.at(*at);
        }

        // On a read/write tree an unsorted node counts the lookup and is sorted by
        // the one that reaches the threshold.
        void countLookup(node_ptr &node) const
        {
            if (m_access_type != AccessType::READ_WRITE || node->isSorted()) {
                return;
            }
            NodeT &writable = node.modify();
            ++writable.lookupHeader().m_lookup_count;
            if (writable.lookupHeader().m_lookup_count >= m_sort_threshold) {
                dropKeptOrder(node);
                writable.flipSort(this->m_heap_comp);
            }
        }

        // insert from the last node whose key is not above the item's (the header: none).
        void insertBelow(node_ptr &node, const Item &item)
        {
            if (this->isHeader(node)) {
                node = this->firstNode();
            }
            insert_into(node, 0, item);
            ++this->headForWrite().m_item_count;
        }

        template <typename KeyT> const CompressedItem *searchLowerEqual(node_ptr &node, const KeyT &key) const
        {
            countLookup(node);
            return searchIn(node, key);
        }

        template <typename KeyT> const CompressedItem *searchIn(const node_ptr &node, const KeyT &key) const
        {
            if (node->blockHeader().canFit(key)) {
                return lowerEqualIn(node, node->blockHeader().compress(key));
            }
            return node->find_max(this->m_heap_comp);
        }
    };

}
