/*
 * Keeps (key, value) items in blocks of limited size, with an ordered index that maps the start of
 * each range to its block, and null-key values in a separate block made on demand. A range runs
 * from its start up to the next range's start. Batches are turned into heaps and consumed from the
 * smallest item, while a cursor holds the current range, its neighbour's start and a cached block.
 * Full ranges are split or a new one is opened, and emptied ranges are removed. The root record
 * holds the index address, the null block address and the total size, which must follow each
 * change to a block. The builder applies its pending removals before its additions.
 */
#include "core/collections/range_tree/RangeTree.hpp"

#include <algorithm>

#include "core/collections/b_index/bindex_interface.hpp"
#include "core/memory/config.hpp"
#include "core/vspace/tvx_ptr.hpp"

namespace tvx
{

    namespace
    {
        template <typename V> std::uint64_t valueBits(const V &value) { return value.getValue(); }

        // Each step can be undone, since the multiplier is odd, so different inputs give different
        // results. Inputs below 2^33 pass the first shift unchanged; the multiplication spreads
        // them and the last shift brings high bits down to the low ones.
        std::uint64_t mix(std::uint64_t x)
        {
            x ^= x >> 33;
            x *= 0xff51afd7ed558ccdull;
            x ^= x >> 33;
            return x;
        }
    }

    // RangeIterator

    template <typename K, typename V>
    RangeTree<K, V>::RangeIterator::RangeIterator(RangeIndexT &range_index, iterator_t it, iterator_t begin,
                                                  iterator_t end, bool first, bool forward)
        : m_range_index(&range_index)
        , m_current(std::move(it))
        , m_neighbour(m_current)
        , m_begin(std::move(begin))
        , m_end(std::move(end))
        , m_first(first)
        , m_forward(forward)
    {
        // A cursor at the end keeps both starts unset. Otherwise the neighbour, which begins as a
        // copy of the current position, is moved one step in the direction of travel.
        if (!m_current.isEnd()) {
            m_start = (*m_current).start();
            moveNeighbour();
        }
        if (!m_neighbour.isEnd()) {
            m_neighbour_start = (*m_neighbour).start();
        }
    }

    // Going backward there is no position before the lowest range, so m_end stands for having no
    // neighbour, just as it does going forward.
    template <typename K, typename V> void RangeTree<K, V>::RangeIterator::moveNeighbour()
    {
        if (m_forward) {
            ++m_neighbour;
        } else if (m_neighbour == m_begin) {
            m_neighbour = m_end;
        } else {
            --m_neighbour;
        }
    }

    template <typename K, typename V> void RangeTree<K, V>::RangeIterator::next()
    {
        m_current = m_neighbour;
        // The cached block belongs to the range being left, so it is dropped before anything can
        // read it through the new position.
        m_block.reset();
        if (m_current.isEnd()) {
            m_start.reset();
            m_neighbour_start.reset();
            return;
        }
        // This is cleared even though the flag may have been set for a backward walk, where it
        // marks the highest range.
        m_first = false;
        m_start = (*m_current).start();
        moveNeighbour();
        if (m_neighbour.isEnd()) {
            m_neighbour_start.reset();
        } else {
            m_neighbour_start = (*m_neighbour).start();
        }
    }

    template <typename K, typename V> typename RangeTree<K, V>::BlockT &RangeTree<K, V>::RangeIterator::operator*()
    {
        // The block is opened on first access and kept until the cursor moves or resets it.
        // References returned from here end with that reset, so callers must dereference again
        // after replacing a cursor.
        if (!m_block) {
            const tvx_ptr<BlockT> ptr(AddressType<std::uint64_t>((*m_current).blockAddress()));
            m_block.emplace(ptr(m_range_index->getMemspace()));
        }
        return *m_block;
    }

    // Removes a whole range, storage first and then its index entry, because the block address
    // comes from that entry. The cursor must not be used afterwards.
    template <typename K, typename V> void RangeTree<K, V>::RangeIterator::erase()
    {
        (**this).destroy();
        m_block.reset();
        m_range_index->erase(m_current);
    }

    // Copies the upper part of the block into a new block without changing the old one, and
    // reports the smallest copied item as the pivot. The caller owns the new block and must either
    // index it or destroy it.
    template <typename K, typename V>
    typename RangeTree<K, V>::BlockT RangeTree<K, V>::RangeIterator::copyUpper(ItemT &pivot)
    {
        BlockT &block = **this;
        std::vector<ItemT> items;
        items.reserve(block.size());
        for (auto it = block.begin(); !it.isEnd(); ++it) {
            items.push_back(*it);
        }
        // Only a count that lies sends a block of fewer than 2 items here; splitting it
        // would have no pivot, and the walk would split it for ever.
        if (items.size() < 2) {
            Settings::decodeError();
        }
        // The bottom-up min-heap in (key, value) order; its middle slot is the pivot,
        // never the smallest item once there are 2.
        const std::size_t n = items.size();
        // Slots from n / 2 on have no children, so sifting starts at the last parent and goes down
        // to slot 0.
        for (std::size_t i = n / 2; i-- > 0;) {
            std::size_t at = i;
            for (;;) {
                const std::size_t l = 2 * at + 1;
                if (l >= n) {
                    break;
                }
                const std::size_t r = l + 1;
                // The smaller child is compared, or the left one when there is no right child.
                const std::size_t c = r < n && items[r] < items[l] ? r : l;
                if (!(items[c] < items[at])) {
                    break;
                }
                std::swap(items[c], items[at]);
                at = c;
            }
        }
        // The pivot is near the middle but not an exact median. Items 1, 2, 3, 4 in that order are
        // already a heap and give pivot 3, so two move; in the order 4, 3, 2, 1 the heap becomes
        // 1, 3, 2, 4 and gives pivot 2, so three move.
        pivot = items[n / 2];
        std::vector<ItemT> upper;
        for (const ItemT &item : items) {
            // The pivot itself goes up, so the new block is not empty, while the smallest item
            // stays behind.
            if (!(item < pivot)) {
                upper.push_back(item);
            }
        }
        // The heap orders parents against children only, so the copied items still need sorting.
        std::sort(upper.begin(), upper.end(), typename ItemT::CompT());
        BlockT fresh(m_range_index->getMemspace());
        try {
            fresh.bulkInsert(upper.begin(), upper.end(), false, false, nullptr);
        } catch (...) {
            // The new block is not in the index yet, so nothing else could free it.
            fresh.destroy();
            throw;
        }
        return fresh;
    }

    // Second half of a split: removes what copyUpper copied, using the same test against the
    // pivot, so an item ends up in exactly one of the two blocks.
    template <typename K, typename V> void RangeTree<K, V>::RangeIterator::eraseUpper(const ItemT &pivot)
    {
        BlockT &block = **this;
        typename BlockT::base_t &index = block;
        typename BlockT::base_t::template erase_iterator<ItemT> at(index);
        std::uint64_t erased = 0;
        while (!at.isEnd()) {
            erased += at.bulkErase([&](ItemT item) { return !(item < pivot); }, nullptr);
        }
        // The erase runs on the underlying index, so the block's own count is lowered here by the
        // number removed.
        block.subCount(erased);
        block.compactNodes();
    }

    // Splits the block alone. The new range is not entered in the tree's index; that is left to
    // the caller, who also owns the returned block. pivot_out may be null.
    template <typename K, typename V>
    typename RangeTree<K, V>::BlockT RangeTree<K, V>::RangeIterator::split(ItemT *pivot_out)
    {
        ItemT pivot;
        BlockT fresh = copyUpper(pivot);
        eraseUpper(pivot);
        if (pivot_out) {
            *pivot_out = pivot;
        }
        return fresh;
    }

    // RangeTree

    template <typename K, typename V>
    RangeTree<K, V>::RangeTree(Memspace &memspace, std::uint32_t max_items)
        : m_root(memspace, max_items, std::uint64_t(0))
        , m_index(memspace)
    {
        // The index address is known only once the index has been created, so the root is
        // completed afterwards.
        m_root.modify().m_range_index = m_index.getAddress();
    }

    // Opens an existing tree. The root has to be opened before the index, because the index
    // address is read from it.
    template <typename K, typename V>
    RangeTree<K, V>::RangeTree(mptr ptr)
        : m_root(ptr)
        , m_index(mptr(ptr.m_memspace, m_root->m_range_index))
    {
    }

    template <typename K, typename V>
    RangeTree<K, V>::RangeTree(Memspace &destination, const RangeTree &source)
        : m_root(destination, source.getMaxItems(), std::uint64_t(0), source.size())
        , m_index(destination, source.m_index)
    {
        Memspace &from = source.getMemspace();
        // The copied index still names the source's blocks. Each one is copied to the destination
        // and its entry rewritten in place, which is possible because the start, and so the order,
        // does not change.
        for (auto it = m_index.begin(); !it.isEnd(); ++it) {
            RangeItemT item = *it;
            const BlockT block = tvx_ptr<BlockT>(AddressType<std::uint64_t>(item.blockAddress()))(from);
            const BlockT copy(destination, block);
            item.m_block_address = copy.getAddress();
            it.overwrite(item);
        }
        m_root.modify().m_range_index = m_index.getAddress();
        if (const auto null_block = source.getNullBlock()) {
            const NullBlockT copy(destination, *null_block);
            m_root.modify().m_null_block = copy.getAddress();
        }
    }

    template <typename K, typename V>
    typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::cursorAt(typename RangeIndexT::iterator it,
                                                                      bool forward) const
    {
        auto begin = m_index.begin();
        // This must be worked out before the iterator is moved into the cursor.
        const bool first = !it.isEnd() && it == begin;
        return RangeIterator(m_index, std::move(it), std::move(begin), m_index.end(), first, forward);
    }

    // Finds the range where inserting the item should begin, creating the first range in an empty
    // tree.
    template <typename K, typename V>
    typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::getRange(const ItemT &item)
    {
        if (m_index.empty()) {
            return insertRange(item);
        }
        auto it = m_index.findLowerEqualBound(RangeItemT(item));
        // No start lies at or below the item. With starts 10 and 50 and item 5 this gives the
        // range at 50; bulkInsert takes nothing there, sees through opensAtTop that 5 lies below
        // 10, and opens a range at 5.
        if (it.isEnd()) {
            it = m_index.end();
            --it;
        }
        return cursorAt(std::move(it));
    }

    // Lookup for erasing: it creates nothing and falls back to the lowest range, so the item may
    // lie below the start of the range returned. The index must not be empty.
    template <typename K, typename V>
    typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::getExistingRange(const ItemT &item)
    {
        auto it = m_index.findLowerEqualBound(RangeItemT(item));
        if (it.isEnd()) {
            it = m_index.begin();
        }
        return cursorAt(std::move(it));
    }

    // Opens an empty range that starts at the item. The caller is expected to fill it, since an
    // empty range must not remain.
    template <typename K, typename V>
    typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::insertRange(const ItemT &item)
    {
        BlockT block(getMemspace());
        try {
            m_index.insert(RangeItemT(item, block.getAddress()));
        } catch (...) {
            // Without an index entry the block could not be reached again, so it is freed before
            // the exception goes on.
            block.destroy();
            throw;
        }
        return findRange(item);
    }

    // Needs the exact start of a range; any other item gives a cursor at the end.
    template <typename K, typename V>
    typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::findRange(const ItemT &start)
    {
        return cursorAt(m_index.find(RangeItemT(start)));
    }

    template <typename K, typename V>
    typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::lowerBound(K key, bool) const
    {
        // One key can span several ranges, so the search uses value 0. With starts (3, 7) and (5,
        // 20), key 5 leads to the range at (3, 7), which may still hold (5, 4).
        auto it = m_index.findLowerEqualBound(RangeItemT(key, V(0)));
        if (it.isEnd()) {
            it = m_index.begin();
        }
        return cursorAt(std::move(it));
    }

    template <typename K, typename V>
    typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::beginRange(bool ascending) const
    {
        if (ascending) {
            RangeIterator cursor = cursorAt(m_index.begin());
            // Here the flag means first in the walk; cursorAt sets it just for the lowest range,
            // which would be wrong for a backward walk.
            cursor.m_first = true;
            return cursor;
        }
        auto it = m_index.end();
        --it;
        RangeIterator cursor = cursorAt(std::move(it), false);
        cursor.m_first = true;
        return cursor;
    }

    template <typename K, typename V> std::unique_ptr<RT_NullBlock<V>> RangeTree<K, V>::getNullBlock() const
    {
        const std::uint64_t address = m_root->m_null_block;
        // Address 0 means that no null value has been stored yet. Otherwise the caller gets a new
        // handle to the block, and dropping that handle leaves the storage alone.
        if (address == 0) {
            return nullptr;
        }
        return std::make_unique<NullBlockT>(mptr(getMemspace(), address));
    }

    // Visits the keyed values range by range from the lowest start, then the null values.
    template <typename K, typename V> void RangeTree<K, V>::forAll(const std::function<void(V)> &callback) const
    {
        for (auto cursor = beginRange(true); !cursor.isEnd(); cursor.next()) {
            const BlockT &block = *cursor;
            for (auto it = block.begin(); !it.isEnd(); ++it) {
                callback((*it).value());
            }
        }
        if (const auto null_block = getNullBlock()) {
            for (auto it = null_block->begin(); !it.isEnd(); ++it) {
                callback(*it);
            }
        }
    }

    template <typename K, typename V> void RangeTree<K, V>::destroy()
    {
        Memspace &memspace = getMemspace();
        // The blocks go before the index, which holds their addresses, and the null block goes
        // while the root can still be read.
        for (auto it = m_index.begin(); !it.isEnd(); ++it) {
            BlockT block = tvx_ptr<BlockT>(AddressType<std::uint64_t>((*it).blockAddress()))(memspace);
            block.destroy();
        }
        if (auto null_block = getNullBlock()) {
            bindex::interface::destroyBindex(*null_block);
        }
        bindex::interface::destroyBindex(m_index);
        // The address is saved before the handle lets go of the root, since freeing needs it.
        const std::uint64_t root = m_root.getAddress();
        m_root.vtypeless::detach();
        memspace.free(root);
        m_destroyed = true;
    }

    template <typename K, typename V> void RangeTree<K, V>::commit() const
    {
        m_root.commit();
        m_index.commit();
    }

    template <typename K, typename V> void RangeTree<K, V>::addSize(std::uint64_t n)
    {
        // A zero change skips modify(), so a batch that changed nothing does not touch the root.
        if (n != 0) {
            m_root.modify().m_size += n;
        }
    }

    template <typename K, typename V> void RangeTree<K, V>::subSize(std::uint64_t n)
    {
        if (n != 0) {
            m_root.modify().m_size -= n;
        }
    }

    // Splits a full range and returns a cursor on its lower part. The tree size stays the same, as
    // items only move between blocks.
    template <typename K, typename V>
    typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::splitRange(RangeIterator &&cursor)
    {
        const ItemT start = *cursor.m_start;
        // The upper part is copied and its range made before the items leave the old
        // block, so a failure on the way loses none.
        ItemT pivot;
        BlockT fresh = cursor.copyUpper(pivot);
        // Above the smallest item, a sound block's pivot lies strictly inside its
        // range: one outside it, or on a start already there, comes of damaged blocks.
        const auto &limit = cursor.getNeighbourStart();
        // The upper limit is checked going forward only; a backward cursor's neighbour is the
        // range below.
        if (!(start < pivot) || (cursor.isForward() && limit && !(pivot < *limit)) ||
            !m_index.find(RangeItemT(pivot)).isEnd()) {
            fresh.destroy();
            Settings::decodeError();
        }
        try {
            m_index.insert(RangeItemT(pivot, fresh.getAddress()));
        } catch (...) {
            fresh.destroy();
            throw;
        }
        // The index has changed, so the cursor is looked up again. Its neighbour is now the new
        // range, which makes the pivot the limit for further inserts.
        RangeIterator split = findRange(start);
        split.eraseUpper(pivot);
        split.m_block.reset();
        return split;
    }

    // Decides whether an item should open a new range instead of splitting the last one. For a
    // block holding 10 to 40, item 50 opens a range, while 25 does not; an item below the lowest
    // start also does.
    template <typename K, typename V> bool RangeTree<K, V>::opensAtTop(RangeIterator &cursor, const ItemT &top)
    {
        if (top < (*m_index.begin()).start()) {
            return true;
        }
        const BlockT &block = *cursor;
        for (auto it = block.begin(); !it.isEnd(); ++it) {
            if (!(*it < top)) {
                return false;
            }
        }
        return true;
    }

    // Moves a range's start down to a smaller item. The index is ordered by start, so the entry is
    // taken out and inserted again with the same block address.
    template <typename K, typename V>
    typename RangeTree<K, V>::RangeIterator RangeTree<K, V>::lowerStart(RangeIterator &&cursor, const ItemT &start)
    {
        RangeItemT item = *cursor.m_current;
        cursor.m_block.reset();
        m_index.erase(cursor.m_current);
        item.m_key = start.key();
        item.m_value = start.value().getValue();
        m_index.insert(item);
        return findRange(start);
    }

    // Inserts the batch, reordering it in place. With a limit of 4, keys 1 to 10 put into an empty
    // tree become ranges 1 to 4, 5 to 8 and 9 to 10. A full range 1, 3, 5, 7 that receives 4 is
    // split at 5, and 4 joins 1 and 3.
    template <typename K, typename V>
    void RangeTree<K, V>::bulkInsert(BatchIt first, BatchIt last, CallbackT *insert_callback)
    {
        if (first == last) {
            return;
        }
        const std::uint32_t max = getMaxItems();
        // Below 2 a split cannot leave both parts non-empty and the walk would not end.
        if (max < 2) {
            Settings::decodeError();
        }
        const typename ItemT::HeapCompT heap_comp;
        // This ordering keeps the smallest remaining item at *first, which the comparisons with
        // range starts and limits below depend on.
        std::make_heap(first, last, heap_comp);
        auto pop = [&] {
            // The smallest item moves to the back and the batch shrinks past it.
            std::pop_heap(first, last, heap_comp);
            --last;
        };
        std::function<void(ItemT)> forward;
        if (insert_callback) {
            forward = [insert_callback](ItemT item) { (*insert_callback)(item.value()); };
        }
        while (first != last) {
            RangeIterator cursor = getRange(*first);
            for (;;) {
                BlockT &block = *cursor;
                const std::uint64_t count = block.size();
                if (count >= max) {
                    // A present item changes nothing: no split, no new range for it.
                    if (!block.find(*first).isEnd()) {
                        pop();
                        break;
                    }
                    if (cursor.isLast() && opensAtTop(cursor, *first)) {
                        cursor = insertRange(*first);
                    } else {
                        cursor = splitRange(std::move(cursor));
                    }
                    // The cursor now stands on another range or on a reduced one, so its block and
                    // count are read again.
                    continue;
                }
                // A copy, because the cursor may be replaced before the last use.
                const ItemT start = *cursor.getStart();
                std::vector<ItemT> taken;
                // The lowest range may also take items below its start; in another range they
                // would break the order between ranges.
                if (cursor.isFirst() || !(*first < start)) {
                    const auto &limit = cursor.getNeighbourStart();
                    while (first != last && taken.size() < max - count) {
                        // The neighbour's start belongs to the neighbour, so the limit is
                        // exclusive.
                        if (limit && !(*first < *limit)) {
                            break;
                        }
                        taken.push_back(*first);
                        pop();
                    }
                }
                if (!taken.empty()) {
                    if (cursor.isFirst() && taken.front() < start) {
                        cursor = lowerStart(std::move(cursor), taken.front());
                    }
                    // lowerStart may have replaced the cursor, which ends the earlier block
                    // reference.
                    BlockT &target = *cursor;
                    const std::uint64_t before = target.size();
                    try {
                        target.bulkInsert(taken.begin(), taken.end(), true, false, insert_callback ? &forward : nullptr);
                    } catch (...) {
                        // Items that went in before the failure stay in the block, so they are
                        // counted. The difference in size also leaves out items that were already
                        // present.
                        addSize(target.size() - before);
                        // A range opened for this batch must not stay empty.
                        if (target.empty()) {
                            cursor.erase();
                        }
                        throw;
                    }
                    addSize(target.size() - before);
                }
                if (!cursor.isLast() || first == last) {
                    // The remaining items, if there are any, belong to other ranges, and the outer
                    // loop looks up the right one.
                    break;
                }
                if (opensAtTop(cursor, *first)) {
                    cursor = insertRange(*first);
                } else if ((*cursor).size() < max) {
                    // Room is left when taken items were already present. With limit 4, block 1,
                    // 2, 9 and batch 2, 5, only 2 is taken and the size stays 3; the outer loop
                    // then finds the same range again for 5. A full block instead goes round the
                    // inner loop and is split.
                    break;
                }
            }
        }
    }

    // Erases the batch range by range, reordering it in place. The start of a range stays as it is
    // when its smallest item goes, so a start is a lower bound and not necessarily a stored item.
    template <typename K, typename V>
    void RangeTree<K, V>::bulkErase(BatchIt first, BatchIt last, CallbackT *erase_callback)
    {
        if (m_index.empty()) {
            return;
        }
        const typename ItemT::HeapCompT heap_comp;
        std::make_heap(first, last, heap_comp);
        std::function<void(ItemT)> forward;
        if (erase_callback) {
            forward = [erase_callback](ItemT item) { (*erase_callback)(item.value()); };
        }
        while (first != last) {
            RangeIterator cursor = getExistingRange(*first);
            const ItemT start = *cursor.getStart();
            const auto &limit = cursor.getNeighbourStart();
            std::vector<ItemT> candidates;
            // The last range has no limit and uses up the rest of the batch, so the lookup above
            // never meets an index emptied by this loop.
            while (first != last && (!limit || *first < *limit)) {
                // Only the lowest range can meet an item below its start, and no range could hold
                // such an item, so it is dropped.
                if (!(*first < start)) {
                    candidates.push_back(*first);
                }
                std::pop_heap(first, last, heap_comp);
                --last;
            }
            if (candidates.empty()) {
                continue;
            }
            BlockT &block = *cursor;
            const std::uint64_t before = block.size();
            try {
                block.bulkErase(candidates.begin(), candidates.end(), static_cast<const ItemT *>(nullptr),
                                erase_callback ? &forward : nullptr);
            } catch (...) {
                subSize(before - block.size());
                if (block.empty()) {
                    cursor.erase();
                }
                throw;
            }
            // The size is taken from the block before the range can be erased, because erasing it
            // ends the block reference.
            subSize(before - block.size());
            if (block.empty()) {
                cursor.erase();
            }
        }
    }

    // Builder

    template <typename K, typename V>
    std::size_t RangeTree<K, V>::Builder::ItemHash::operator()(const ItemT &item) const
    {
        // Unequal items may share a hash: key 1 with value 31 and key 2 with value 0 both give 62
        // before mixing. A negative key wraps to unsigned, which is well defined.
        return static_cast<std::size_t>(mix(static_cast<std::uint64_t>(item.key()) * 31 + valueBits(item.value())));
    }

    template <typename K, typename V> std::size_t RangeTree<K, V>::Builder::ValueHash::operator()(const V &value) const
    {
        return static_cast<std::size_t>(mix(valueBits(value)));
    }

    // Removals run first, so an item pending in both sets ends up present. A set is cleared only
    // after its step succeeds; when a step throws, that set and the later ones stay pending.
    template <typename K, typename V>
    void RangeTree<K, V>::Builder::flush(RangeTree &tree, CallbackT *insert_callback, CallbackT *erase_callback)
    {
        if (!m_removed.empty()) {
            // bulkErase reorders its input, so it works on a copy and the pending set stays intact
            // if it throws.
            std::vector<ItemT> batch(m_removed.begin(), m_removed.end());
            tree.bulkErase(batch.begin(), batch.end(), erase_callback);
            m_removed.clear();
        }
        if (!m_removed_null.empty()) {
            if (auto null_block = tree.getNullBlock()) {
                const std::uint64_t before = null_block->size();
                try {
                    null_block->bulkErase(m_removed_null.begin(), m_removed_null.end(), static_cast<const V *>(nullptr),
                                          erase_callback);
                } catch (...) {
                    tree.subSize(before - null_block->size());
                    throw;
                }
                tree.subSize(before - null_block->size());
            }
            // Without a null block there is nothing to remove, and the pending removals are
            // dropped just the same.
            m_removed_null.clear();
        }
        if (!m_added.empty()) {
            std::vector<ItemT> batch(m_added.begin(), m_added.end());
            tree.bulkInsert(batch.begin(), batch.end(), insert_callback);
            m_added.clear();
        }
        if (!m_added_null.empty()) {
            // The null block is created with the first null value. Its address must be in the root
            // before getNullBlock is called below, which would otherwise return null.
            if (tree.m_root->m_null_block == 0) {
                const NullBlockT created(tree.getMemspace());
                tree.m_root.modify().m_null_block = created.getAddress();
            }
            auto null_block = tree.getNullBlock();
            const std::uint64_t before = null_block->size();
            try {
                null_block->bulkInsert(m_added_null.begin(), m_added_null.end(), true, false, insert_callback);
            } catch (...) {
                tree.addSize(null_block->size() - before);
                throw;
            }
            // Null values count towards the tree's size just as keyed items do.
            tree.addSize(null_block->size() - before);
            m_added_null.clear();
        }
    }

    // The member definitions are in this source file, so other units can link against these two
    // key types only; a further one needs its own line here.
    template class RangeTree<long, UniqueAddress>;
    template class RangeTree<unsigned long, UniqueAddress>;

}
