#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/range_tree/BlockItemT.hpp"
#include "core/collections/range_tree/RT_ItemT.hpp"
#include "core/collections/range_tree/RangeTreeBlock.hpp"
#include "core/collections/range_tree/o_range_tree.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    // The persistent body of a sorted index: (key, value) items in ranges, each range
    // a block of at most the root's maximum items, found through a range index keyed
    // by the ranges' starts; values whose key is null lie apart in the null block.
    // Every item of a range is at or above its start and below the next range's
    // start, in (key, value) order; no range is left empty by an erase. The root's
    // count is the number of items of all blocks plus the null values.
    //
    // The handle holds the root record and the range index; blocks are opened on
    // demand and dropped after use. Destroying it frees nothing. A cursor
    // (RangeIterator) holds positions in the range index: any change of the range
    // index leaves other cursors stale. A failure part-way through a bulk call keeps
    // what was done before it, with the root count following every block's change.
    // No locks: callers hold the fixture's write lock while they change it.
    template <typename K, typename V = UniqueAddress> class RangeTree
    {
    public:
        using ItemT = BlockItemT<K, V>;
        using RangeItemT = RT_ItemT<K, V>;
        using BlockT = RangeTreeBlock<K, V>;
        using NullBlockT = RT_NullBlock<V>;
        using RangeIndexT = v_bindex<RangeItemT>;
        using CallbackT = std::function<void(V)>;
        using BatchIt = typename std::vector<ItemT>::iterator;

        // Every tree the system makes takes this maximum.
        static constexpr std::uint32_t DEFAULT_MAX_ITEMS = 0x40000;

        // A cursor over the ranges: forward to the following range, or backward.
        // The current range's block is opened on the first dereference and dropped
        // when the cursor moves.
        class RangeIterator
        {
        public:
            using iterator_t = typename RangeIndexT::iterator;

            RangeIterator(RangeIndexT &range_index, iterator_t it, iterator_t begin, iterator_t end, bool first,
                          bool forward);

            // To the neighbour; at the end both starts are cleared.
            void next();
            // The current range's block. REQUIRES: not at the end. A block address of 0
            // raises "Use of the uninitialized v_object".
            BlockT &operator*();
            BlockT *operator->() { return &**this; }
            // Frees the current range's block and removes the range from the index; the
            // cursor must not be used afterwards.
            void erase();
            // Moves the items at or above the pivot (the middle of a (key, value) heap
            // made from the block) into a new block and returns it; the pivot goes to
            // `pivot` when given. REQUIRES: a block of at least 2 items.
            BlockT split(ItemT *pivot = nullptr);

            bool isEnd() const { return m_current.isEnd(); }
            bool isFirst() const { return m_first; }
            bool isForward() const { return m_forward; }
            // The neighbour is the end: the last range when going forward.
            bool isLast() const { return m_neighbour.isEnd(); }
            const std::optional<ItemT> &getStart() const { return m_start; }
            const std::optional<ItemT> &getNeighbourStart() const { return m_neighbour_start; }

        private:
            friend class RangeTree;

            RangeIndexT *m_range_index;
            iterator_t m_current;
            iterator_t m_neighbour;
            iterator_t m_begin;
            iterator_t m_end;
            std::optional<BlockT> m_block;
            std::optional<ItemT> m_start;
            std::optional<ItemT> m_neighbour_start;
            bool m_first;
            bool m_forward;

            void moveNeighbour();
            // The copy of the items of the split at or above the pivot, in a new block,
            // and the pivot; the current block is not changed.
            BlockT copyUpper(ItemT &pivot);
            // Erases the items at or above the pivot from the current block.
            void eraseUpper(const ItemT &pivot);
        };

        // Applies batched changes in one flush. The owner fills the sets; flush
        // applies and clears them. A set is cleared only once its step succeeded.
        class Builder
        {
        public:
            struct ItemHash
            {
                std::size_t operator()(const ItemT &item) const;
            };
            struct ValueHash
            {
                std::size_t operator()(const V &value) const;
            };

            std::unordered_set<ItemT, ItemHash> m_removed;
            std::unordered_set<ItemT, ItemHash> m_added;
            std::unordered_set<V, ValueHash> m_removed_null;
            std::unordered_set<V, ValueHash> m_added_null;

            // Removed items, removed null values, added items, added null values, in
            // that order: an item both removed and added is present afterwards.
            void flush(RangeTree &tree, CallbackT *insert_callback = nullptr, CallbackT *erase_callback = nullptr);
        };

        // A new, empty tree: root and range index, no range, no null block.
        // REQUIRES: max_items >= 2 (a split leaves both parts non-empty only then).
        RangeTree(Memspace &memspace, std::uint32_t max_items);
        explicit RangeTree(Memspace &memspace) : RangeTree(memspace, DEFAULT_MAX_ITEMS) {}
        // Opens the tree whose root is at the address; nothing is checked.
        explicit RangeTree(mptr ptr);
        // A copy of the whole tree in `destination`: root, range index, every block and
        // the null block. The source is not changed.
        RangeTree(Memspace &destination, const RangeTree &source);

        Memspace &getMemspace() const { return m_root.getMemspace(); }
        std::uint64_t getAddress() const { return m_root.getAddress(); }
        std::uint64_t size() const { return m_root->m_size; }
        std::uint32_t getMaxItems() const { return m_root->m_max_items; }
        const RangeIndexT &getRangeIndex() const { return m_index; }

        // The range that is to take `item`: the greatest start not above it, else the
        // last range; an empty index gets its first range at the item.
        RangeIterator getRange(const ItemT &item);
        // The range that may hold `item`: the greatest start not above it, else the
        // first range. REQUIRES: at least one range.
        RangeIterator getExistingRange(const ItemT &item);
        // A new range starting at `item` with an empty block.
        RangeIterator insertRange(const ItemT &item);
        // The range where the smallest items of `key` may lie: the greatest start not
        // above (key, 0), else the first range. The flag has no effect.
        RangeIterator lowerBound(K key, bool = true) const;
        // Ascending: at the first range, forward; descending: at the last, backward.
        // `first` is set in both.
        RangeIterator beginRange(bool ascending = true) const;

        // The null block, when the tree has one.
        std::unique_ptr<NullBlockT> getNullBlock() const;

        // Every value: the ranges' in range order, each block's in address order, then
        // the null values in address order.
        void forAll(const std::function<void(V)> &callback) const;

        // Frees every record of the tree: each range's block, the null block, the
        // range index and the root. Values are not released. The handle is spent:
        // iterators made from it afterwards (by holders of the same handle) see
        // no tree.
        void destroy();
        bool isDestroyed() const { return m_destroyed; }
        // Ends the mappings of the root and the range index (blocks hold none).
        void commit() const;
        // Another handle of this tree was destroyed: this one is spent too.
        void markDestroyed() { m_destroyed = true; }

        // Inserts the batch (reordered in place); items already present are skipped.
        // The callback sees the value of each item inserted.
        void bulkInsert(BatchIt first, BatchIt last, CallbackT *insert_callback = nullptr);
        // Erases the items of the batch that are present (the batch is reordered); an
        // emptied range is removed with its block.
        void bulkErase(BatchIt first, BatchIt last, CallbackT *erase_callback = nullptr);
        // Splits the cursor's full range in two and returns a forward cursor at the
        // range that was split.
        RangeIterator splitRange(RangeIterator &&cursor);

    private:
        v_object<o_range_tree> m_root;
        // Lookups do not change the index; its iterators are of the mutable kind.
        mutable RangeIndexT m_index;
        bool m_destroyed = false;

        RangeIterator cursorAt(typename RangeIndexT::iterator it, bool forward = true) const;
        RangeIterator findRange(const ItemT &start);
        void addSize(std::uint64_t n);
        void subSize(std::uint64_t n);
        // Whether a new range may open at `top` behind the full last range: `top`
        // lies above every item of its block or below every start.
        bool opensAtTop(RangeIterator &cursor, const ItemT &top);
        // Lowers the first range's start to `start`; returns the cursor found again.
        RangeIterator lowerStart(RangeIterator &&cursor, const ItemT &start);
    };

    extern template class RangeTree<long, UniqueAddress>;
    extern template class RangeTree<unsigned long, UniqueAddress>;

}
