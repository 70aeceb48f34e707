/*
 * Yields the values of a range-tree index in key order, with the values of the null block before
 * or after the others, optionally limited by a query and with equal keys ordered by an inner sort.
 * loadRange fills a heap from one range at a time, tryNextSorted draws single items from the
 * pushback slot, the heap or the null block, and fetchNext turns them into output values. The
 * constructor fetches the first value ahead, so next hands out a ready value and then prepares
 * another. The stored query is not advanced here: each use begins a fresh iterator from it.
 */
#include "core/collections/range_tree/RT_SortIterator.hpp"

#include <algorithm>
#include <ostream>

#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_MemoryIndex.hpp"
#include "core/utils/sha256.hpp"

namespace tvx
{

    namespace
    {
        // These leaves let a range's block, the null block or a buffer in memory join with a query
        // like any other index iterator.
        template <typename K, typename V>
        using BlockLeaf = FT_IndexIterator<typename RangeTreeBlock<K, V>::base_t, V, std::uint64_t>;
        template <typename V> using NullLeaf = FT_IndexIterator<typename RT_NullBlock<V>::base_t, V, std::uint64_t>;
        template <typename V> using MemoryLeaf = FT_IndexIterator<FT_MemoryIndex<V>, V, std::uint64_t>;
        template <typename V> using AndBuilder = FT_ANDIteratorFactory<V, false, V>;
    }

    template <typename K, typename V>
    RT_SortIterator<K, V>::RT_SortIterator(const v_object<o_index> &index, std::uint64_t uid, TreeHandle tree,
                                           bool has_query, std::unique_ptr<QueryT> query, bool ascending,
                                           bool null_first, std::unique_ptr<SortedT> inner_sort)
        : SortedT(uid)
        , m_index(index)
        , m_tree(std::move(tree))
        , m_query(std::move(query))
        , m_ascending(ascending)
        , m_null_first(null_first)
        , m_has_query(has_query)
        , m_inner_sort(std::move(inner_sort))
    {
        // A result made before its index's tree was freed reads nothing of it.
        if (m_tree && m_tree->isDestroyed()) {
            m_tree = {};
        }
        if (m_tree) {
            // Descending starts at the last range, which an empty tree does not have.
            m_cursor.emplace(m_tree->beginRange(true));
            if (!ascending && !m_cursor->isEnd()) {
                m_cursor.reset();
                m_cursor.emplace(m_tree->beginRange(false));
            }
        }
        // Needs the tree and the query settled, and must come before the steps below, which may
        // activate its result.
        m_pending_null = beginNullBlockQuery();
        // A query without results ends the sort at once. The flag is needed because a null m_query
        // alone could also mean that there is no restriction.
        if (m_has_query && (!m_query || m_query->isEnd())) {
            m_end = true;
        }
        // Without ranges the null items are all that can be left, whichever side they belong on.
        if (cursorAtEnd()) {
            m_active_null = std::move(m_pending_null);
        }
        // Has to be last: it already draws on the cursor, the null iterators and the end flag.
        fetchNext();
    }

    template <typename K, typename V> RT_SortIterator<K, V>::~RT_SortIterator()
    {
        // The group iterator reads the group buffer.
        m_group.reset();
    }

    // Joins the query, if there is one, with the null block. The result is a null pointer when
    // there is no tree, no null block or no match, so callers can test the pointer alone, and a
    // result they do get holds at least one item.
    template <typename K, typename V> std::unique_ptr<FT_Iterator<V>> RT_SortIterator<K, V>::beginNullBlockQuery() const
    {
        if ((m_has_query && !m_query) || !m_tree) {
            return {};
        }
        auto null_block = m_tree->getNullBlock();
        if (!null_block) {
            return {};
        }
        AndBuilder<V> builder;
        if (m_has_query) {
            builder.add(m_query->beginTyped(-1));
        }
        using NullIndex = typename RT_NullBlock<V>::base_t;
        builder.add(std::make_unique<NullLeaf<V>>(NullIndex(*null_block), -1, std::nullopt, std::vector<std::uint64_t> {}));
        auto result = builder.release(-1, false);
        if (!result || result->isEnd()) {
            return {};
        }
        return result;
    }

    // Called only with an empty heap, so the heap holds one range at a time. That is enough for a
    // full order because the cursor visits the ranges in key order; within a range the join does
    // not deliver by key, hence the heap.
    template <typename K, typename V> void RT_SortIterator<K, V>::loadRange()
    {
        // The query's items of this range's block, through the block leaf found in the join.
        AndBuilder<V> builder;
        if (m_has_query) {
            builder.add(m_query->beginTyped(-1));
        }
        using BlockIndex = typename RangeTreeBlock<K, V>::base_t;
        auto leaf = std::make_unique<BlockLeaf<K, V>>(BlockIndex(**m_cursor), -1, std::nullopt,
                                                      std::vector<std::uint64_t> {});
        // The leaf is about to be moved into the builder; its id is the way to find it again
        // inside the join.
        const std::uint64_t leaf_uid = leaf->getUID();
        builder.add(std::move(leaf));
        auto join = builder.release(-1, false);
        if (join) {
            if (auto *found = dynamic_cast<BlockLeaf<K, V> *>(join->find(leaf_uid))) {
                while (!join->isEnd()) {
                    // The join works on values, so the key comes from the leaf, which stands on
                    // the same item. It has to be read before next moves them on.
                    const auto &item = **found->getIterator();
                    m_heap.push_back(HeapItem {item.key(), item.value()});
                    join->next(nullptr);
                }
            }
        }
        if (m_ascending) {
            std::make_heap(m_heap.begin(), m_heap.end(), MinCompT());
        } else {
            std::make_heap(m_heap.begin(), m_heap.end(), MaxCompT());
        }
        // Also done when the join matched nothing; otherwise tryNextSorted would load the same
        // range again without end.
        m_cursor->next();
    }

    // Gives one item of the stream, or false when it is used up. For a null item from the null
    // block just the value is set, so the caller must check is_null before it uses the key.
    template <typename K, typename V> bool RT_SortIterator<K, V>::tryNextSorted(HeapItem &item, bool &is_null)
    {
        // The indices flip between two slots, and equal indices mean that nothing is waiting. A
        // pushed-back item was drawn earlier, so it goes out first.
        if (m_push_read != m_push_write) {
            const PushbackItem &pushed = m_pushback[m_push_read];
            item = HeapItem {pushed.m_key, pushed.m_value};
            is_null = pushed.m_null;
            m_push_read ^= 1;
            return true;
        }
        is_null = false;
        // Takes effect on the first call, while the heap is still empty, which puts the nulls
        // ahead of the first range.
        if (m_pending_null && nullsFirst()) {
            m_active_null = std::move(m_pending_null);
        }
        // A range in which the query matches nothing leaves the heap empty, and the loop goes on
        // to the next one.
        while (m_heap.empty()) {
            if (m_active_null) {
                m_active_null->next(&item.m_value);
                if (m_active_null->isEnd()) {
                    // Dropped as soon as it ends, so an active iterator has an item to give
                    // whenever it is set.
                    m_active_null.reset();
                }
                is_null = true;
                return true;
            }
            if (cursorAtEnd()) {
                // The ranges are used up. In nulls-first order the nulls are already out;
                // otherwise they get their turn now, once.
                if (nullsFirst() || !m_pending_null) {
                    return false;
                }
                m_active_null = std::move(m_pending_null);
                continue;
            }
            loadRange();
        }
        if (m_ascending) {
            std::pop_heap(m_heap.begin(), m_heap.end(), MinCompT());
        } else {
            std::pop_heap(m_heap.begin(), m_heap.end(), MaxCompT());
        }
        // pop_heap has moved the top item to the back, where it can be removed.
        item = m_heap.back();
        m_heap.pop_back();
        return true;
    }

    // next frees a slot before fetchNext fills one, so an unread value is not overwritten. When
    // the stream has ended nothing is written and the write index stays where it is.
    template <typename K, typename V> void RT_SortIterator<K, V>::output(V value)
    {
        m_out[m_out_write] = value;
        m_out_write ^= 1;
    }

    // There is room for one waiting item: a second would make the indices equal again and both
    // would be lost. fetchNext keeps to this by drawing any waiting item before it pushes another.
    template <typename K, typename V> void RT_SortIterator<K, V>::pushBack(const HeapItem &item, bool is_null)
    {
        m_pushback[m_push_write] = PushbackItem {item.m_key, item.m_value, is_null};
        m_push_write ^= 1;
    }

    // The iterator goes first because it reads the buffer through raw pointers.
    template <typename K, typename V> void RT_SortIterator<K, V>::dropGroup()
    {
        m_group.reset();
        m_group_buffer.clear();
    }

    // Puts at most one value into the output slots. Take the items (5,10), (5,12), (7,3) with an
    // inner sort: 10 and 12 share key 5 and form a group, and (7,3) is pushed back. This call and
    // the next output 10 and 12 in the inner sort's order; the one after draws (7,3) from the
    // pushback, finds nothing behind it and outputs 3.
    template <typename K, typename V> void RT_SortIterator<K, V>::fetchNext()
    {
        if (m_end) {
            return;
        }
        HeapItem a {};
        bool a_null = false;
        if (!m_inner_sort) {
            if (tryNextSorted(a, a_null)) {
                output(a.m_value);
            }
            return;
        }
        // An open group is emptied before the stream is touched again.
        while (!m_group) {
            if (!tryNextSorted(a, a_null)) {
                return;
            }
            if (a_null) {
                // Every null item of the query is in this group: the stream drops the rest.
                m_active_null.reset();
                m_pending_null.reset();
                // Begun anew rather than continued, because the item just drawn has left the old
                // iterator but belongs in the group too.
                auto nulls = beginNullBlockQuery();
                if (!nulls) {
                    continue;
                }
                m_group = m_inner_sort->beginSorted(std::move(nulls));
                if (m_group->isEnd()) {
                    m_group.reset();
                    continue;
                }
                m_in_nulls_group = true;
                break;
            }
            HeapItem b {};
            bool b_null = false;
            if (!tryNextSorted(b, b_null)) {
                output(a.m_value);
                return;
            }
            // The null flag is tested first, since a null item has no key of its own to compare.
            if (b_null || b.m_key != a.m_key) {
                // A lone item: the inner sort is not asked.
                pushBack(b, b_null);
                output(a.m_value);
                return;
            }
            m_group_buffer.push_back(a.m_value);
            m_group_buffer.push_back(b.m_value);
            m_group_key = a.m_key;
            for (;;) {
                if (!tryNextSorted(b, b_null)) {
                    break;
                }
                if (b_null || b.m_key != a.m_key) {
                    pushBack(b, b_null);
                    break;
                }
                m_group_buffer.push_back(b.m_value);
            }
            // The memory leaf walks the buffer as an index of values, so it needs them in value
            // order and not in the order they left the heap.
            std::sort(m_group_buffer.begin(), m_group_buffer.end());
            auto group_query = std::make_unique<MemoryLeaf<V>>(
                FT_MemoryIndex<V>(m_group_buffer.data(), m_group_buffer.data() + m_group_buffer.size()), -1,
                std::nullopt, std::vector<std::uint64_t> {});
            m_group = m_inner_sort->beginSorted(std::move(group_query));
            m_in_nulls_group = false;
            // If the inner sort yields none of these values, the loop goes on to the next key.
            if (m_group->isEnd()) {
                dropGroup();
            }
        }
        V value;
        m_group->next(&value);
        output(value);
        // Closed together with its last value, so the next call returns to the stream.
        if (m_group->isEnd()) {
            dropGroup();
        }
    }

    // Hands out the value fetched earlier, then fetches another. A null out skips the value but
    // still advances.
    template <typename K, typename V> void RT_SortIterator<K, V>::next(void *out)
    {
        if (out) {
            *static_cast<V *>(out) = m_out[m_out_read];
        }
        m_out_read ^= 1;
        fetchNext();
    }

    template <typename K, typename V> std::ostream &RT_SortIterator<K, V>::dump(std::ostream &os) const
    {
        return os << "RT_SortIterator";
    }

    // Returns null both for no query and for one without results; m_has_query tells the two apart.
    template <typename K, typename V> std::unique_ptr<FT_Iterator<V>> RT_SortIterator<K, V>::beginFTQuery() const
    {
        if (!m_query) {
            return {};
        }
        return m_query->beginTyped(-1);
    }

    // Starts over under a new id and without the inner sort. The has-query flag is passed on, so
    // an empty query does not turn into an unrestricted sort.
    template <typename K, typename V> std::unique_ptr<FT_IteratorBase> RT_SortIterator<K, V>::begin() const
    {
        std::unique_ptr<QueryT> query = m_has_query ? beginFTQuery() : nullptr;
        return std::make_unique<RT_SortIterator>(m_index, FT_IteratorBase::nextUID(), m_tree, m_has_query,
                                                 std::move(query), m_ascending, m_null_first);
    }

    // Starts over under the same id, with the inner sort restarted too. A query passed in replaces
    // the sort's own and is not joined with it; fetchNext depends on this to run the inner sort
    // over the values of one group.
    template <typename K, typename V>
    std::unique_ptr<SortedIterator<V>> RT_SortIterator<K, V>::beginSorted(std::unique_ptr<QueryT> query) const
    {
        std::unique_ptr<SortedT> inner = m_inner_sort ? m_inner_sort->beginSorted() : nullptr;
        if (query) {
            return std::make_unique<RT_SortIterator>(m_index, this->getUID(), m_tree, true, query->beginTyped(-1),
                                                     m_ascending, m_null_first, std::move(inner));
        }
        return std::make_unique<RT_SortIterator>(m_index, this->getUID(), m_tree, m_has_query, beginFTQuery(),
                                                 m_ascending, m_null_first, std::move(inner));
    }

    // Looks at this sort and its query; the inner sort is not searched.
    template <typename K, typename V> FT_IteratorBase *RT_SortIterator<K, V>::find(std::uint64_t uid)
    {
        if (uid == this->getUID()) {
            return this;
        }
        return m_query ? m_query->find(uid) : nullptr;
    }

    template <typename K, typename V> void RT_SortIterator<K, V>::getSignature(std::vector<std::byte> &signature) const
    {
        if (m_has_query && m_query) {
            m_query->getSignature(signature);
            return;
        }
        // Direction, null order and inner sort are left out, so unrestricted sorts of one index
        // share a signature whatever their order.
        serial::Buffer bytes;
        serial::write(bytes, std::uint64_t(serial::typeId<K>()));
        serial::write(bytes, std::uint64_t(serial::typeId<V>()));
        serial::write(bytes, std::uint64_t(m_index.getMemspace().getUUID()));
        serial::write(bytes, std::uint64_t(m_index.getAddress()));
        serial::sha256(bytes, signature);
    }

    template <typename K, typename V> double RT_SortIterator<K, V>::compareToImpl(const FT_IteratorBase &other) const
    {
        if (other.typeId() != typeId()) {
            return 1.0;
        }
        const auto &that = static_cast<const RT_SortIterator &>(other);
        if (!m_query) {
            return 0.0;
        }
        if (!that.m_query) {
            return 1.0;
        }
        return m_query->compareTo(*that.m_query);
    }

    // The three flag bytes have a fixed order that the reader depends on. With an inner sort its
    // whole form comes next and the function returns, so the has-query byte and the query appear
    // once, in the innermost form.
    template <typename K, typename V> void RT_SortIterator<K, V>::serializeImpl(serial::Buffer &out) const
    {
        serial::write(out, std::uint64_t(serial::typeId<K>()));
        serial::write(out, std::uint64_t(serial::typeId<V>()));
        serial::write(out, std::uint64_t(m_index.getMemspace().getUUID()));
        serial::write(out, std::uint64_t(m_index.getAddress()));
        serial::write(out, std::uint8_t(m_ascending ? 1 : 0));
        serial::write(out, std::uint8_t(m_null_first ? 1 : 0));
        serial::write(out, std::uint8_t(m_inner_sort ? 1 : 0));
        if (m_inner_sort) {
            m_inner_sort->serialize(out);
            return;
        }
        serial::write(out, std::uint8_t(m_has_query ? 1 : 0));
        if (!m_has_query) {
            return;
        }
        if (m_query) {
            m_query->serialize(out);
        } else {
            // A query that read back as nothing stays an empty one: written as no keys,
            // not as "no query", which would widen the result to the whole index.
            FT_FixedKeyIterator<V>(static_cast<const V *>(nullptr), static_cast<const V *>(nullptr), -1).serialize(out);
        }
    }

    template class RT_SortIterator<long, UniqueAddress>;
    template class RT_SortIterator<unsigned long, UniqueAddress>;

}
