#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include "core/collections/b_index/ConverterIteratorAdapter.hpp"
#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/full_text/FT_IteratorFactory.hpp"
#include "core/collections/full_text/InvertedIndex.hpp"

namespace tvx
{

    // InternalException "Tag value without a value or a slot".
    [[noreturn]] void throwTagValueWithoutSlot();

    namespace ft_detail
    {
        inline std::uint64_t bitsOf(std::uint64_t value) { return value; }
        inline std::uint64_t bitsOf(TagAddress key) { return std::uint64_t(key); }
        inline std::uint64_t bitsOf(const UniqueAddress &value) { return value.getValue(); }
        inline std::uint64_t bitsOf(const num_pack<std::uint64_t, 2> &key) { return key[0] ^ key[1]; }
        template <typename T> std::uint64_t bitsOf(const T *slot) { return reinterpret_cast<std::uintptr_t>(slot); }
        // For tables that index by the low bits: addresses and aligned pointers
        // keep theirs at zero.
        inline std::size_t mixBits(std::uint64_t bits)
        {
            bits *= 0x9E3779B97F4A7C15ull;
            return static_cast<std::size_t>(bits ^ (bits >> 32));
        }
    }

    // The inverted index as the tag index uses it: leaves over one key's posting list
    // and batches of tag changes applied in one flush.
    template <typename IK, typename K, typename Addr = AddressType<std::uint64_t>>
    class FT_BaseIndex : public InvertedIndex<IK, K, Addr>
    {
    public:
        using super_t = InvertedIndex<IK, K, Addr>;
        using list_t = typename super_t::list_t;
        using iterator_t = FT_IndexIterator<list_t, K, IK>;
        using factory_t = FT_IteratorFactory<K, K>;
        using value_arg_t = std::pair<K, const K *>;
        using value_callback_t = std::function<void(K)>;
        using key_callback_t = std::function<void(IK)>;

        FT_BaseIndex(Memspace &memspace, VObjectCache &cache) : super_t(memspace, cache) {}
        FT_BaseIndex(mptr ptr, VObjectCache &cache)
            : super_t(ptr, cache, &addressOfMBIndex<K, Addr>, &indexFromAddress<K, Addr>)
        {
        }
        FT_BaseIndex(FT_BaseIndex &&other) : super_t(std::move(other)) {}
        virtual ~FT_BaseIndex() = default;

        std::unique_ptr<iterator_t> makeIterator(IK key, int direction) const
        {
            return makeIterator(key, direction, std::vector<IK> {key});
        }

        // A leaf over the key's list, keeping `index_keys` for its record; null when
        // the key has no entry.
        std::unique_ptr<iterator_t> makeIterator(IK key, int direction, std::vector<IK> &&index_keys) const
        {
            auto list = this->tryGetExistingInvertedList(key);
            if (!list) {
                return {};
            }
            return std::make_unique<iterator_t>(std::shared_ptr<const list_t>(std::move(list)), direction, key,
                                                std::move(index_keys), refetch(key));
        }

        bool addIterator(factory_t &factory, IK key) const { return addIterator(factory, key, std::vector<IK> {key}); }

        // Adds a leaf of direction -1; false, factory untouched, when the key has no entry.
        bool addIterator(factory_t &factory, IK key, std::vector<IK> &&index_keys) const
        {
            auto leaf = makeIterator(key, -1, std::move(index_keys));
            if (!leaf) {
                return false;
            }
            factory.add(std::unique_ptr<FT_Iterator<K, K>>(std::move(leaf)));
            return true;
        }

        class TagValueList;

        // Pending pairs of one side of a batch. A value not known yet is given as a
        // slot that the caller fills later; reverted values are disregarded.
        // Known pairs first lie in a plain vector, in the order they came, while
        // their values never descend (new objects named as they are made): a pair
        // is then found by a binary search on its value, and draining hands the
        // vector over whole. The first pair that would break that order (or a long
        // run of one value, or a removal inside the vector) moves them all into a
        // hash set, kept until the buffer is drained or cleared. Whether a value
        // has a pending pair (`holds`) is answered without walking the pairs.
        class TagValueBuffer
        {
        public:
            template <typename V> struct ValueHash
            {
                std::size_t operator()(const std::pair<IK, V> &pair) const
                {
                    return ft_detail::mixBits(ft_detail::bitsOf(pair.first) ^ ft_detail::bitsOf(pair.second));
                }
            };
            struct RevertedHash
            {
                std::size_t operator()(const K &value) const { return ft_detail::mixBits(ft_detail::bitsOf(value)); }
            };

            void append(IK key, value_arg_t value)
            {
                if (is_valid(value.first)) {
                    appendKnown({key, value.first});
                } else if (value.second) {
                    if (m_value_refs.emplace(key, value.second).second) {
                        ++m_slot_counts[value.second];
                    }
                } else {
                    throwTagValueWithoutSlot();
                }
            }

            bool remove(IK key, value_arg_t value)
            {
                if (is_valid(value.first)) {
                    return removeKnown({key, value.first});
                }
                if (!value.second) {
                    throwTagValueWithoutSlot();
                }
                if (m_value_refs.erase({key, value.second}) == 0) {
                    return false;
                }
                uncount(m_slot_counts, value.second);
                return true;
            }

            // Whether a pair under any key names the value, or (with a slot) the
            // slot itself or the value the slot holds; reverted values count as
            // absent.
            bool holds(value_arg_t value) const
            {
                if (value.second) {
                    const K held = *value.second;
                    if (m_slot_counts.count(value.second) != 0 && !(is_valid(held) && m_reverted.count(held))) {
                        return true;
                    }
                    if (!is_valid(value.first)) {
                        value.first = held;
                    }
                }
                return is_valid(value.first) && !m_reverted.count(value.first) && holdsKnown(value.first);
            }

            void revert(K value) { m_reverted.insert(value); }
            void revert(value_arg_t value)
            {
                if (is_valid(value.first)) {
                    m_reverted.insert(value.first);
                } else if (value.second && is_valid(*value.second)) {
                    m_reverted.insert(*value.second);
                }
            }

            bool empty() const
            {
                if (m_ordered) {
                    for (const auto &pair : m_known) {
                        if (!m_reverted.count(pair.second)) {
                            return false;
                        }
                    }
                } else {
                    for (const auto &pair : m_values) {
                        if (!m_reverted.count(pair.second)) {
                            return false;
                        }
                    }
                }
                for (const auto &pair : m_value_refs) {
                    if (!is_valid(*pair.second) || !m_reverted.count(*pair.second)) {
                        return false;
                    }
                }
                return true;
            }

            bool assureEmpty()
            {
                if (!empty()) {
                    return false;
                }
                clear();
                return true;
            }

            void clear()
            {
                clearKnown();
                clearSet(m_value_refs);
                clearSet(m_slot_counts);
                clearSet(m_reverted);
            }

        private:
            friend class TagValueList;
            using pair_t = std::pair<IK, K>;
            // How far back a run of one value is searched for the same pair before
            // the pairs go into the hash set.
            static constexpr std::size_t RUN_SEARCH = 16;

            // The known pairs: m_known while m_ordered (no pair twice, values
            // ascending, equal values in runs), m_values otherwise.
            std::vector<pair_t> m_known;
            tsl::robin_set<pair_t, ValueHash<K>> m_values;
            // The pairs of m_values by value, and of m_value_refs by slot.
            tsl::robin_map<K, std::uint32_t, RevertedHash> m_value_counts;
            bool m_ordered = true;
            tsl::robin_set<std::pair<IK, const K *>, ValueHash<const K *>> m_value_refs;
            struct SlotHash
            {
                std::size_t operator()(const K *slot) const { return ft_detail::mixBits(ft_detail::bitsOf(slot)); }
            };
            tsl::robin_map<const K *, std::uint32_t, SlotHash> m_slot_counts;
            tsl::robin_set<K, RevertedHash> m_reverted;

            static std::uint64_t valueBits(const pair_t &pair) { return ft_detail::bitsOf(pair.second); }

            template <typename Map, typename T> static void uncount(Map &counts, const T &what)
            {
                auto it = counts.find(what);
                if (--it.value() == 0) {
                    counts.erase(it);
                }
            }

            bool holdsKnown(const K &value) const
            {
                if (!m_ordered) {
                    return m_value_counts.count(value) != 0;
                }
                const std::uint64_t bits = ft_detail::bitsOf(value);
                auto it = std::lower_bound(m_known.begin(), m_known.end(), bits,
                                           [](const pair_t &each, std::uint64_t v) { return valueBits(each) < v; });
                return it != m_known.end() && valueBits(*it) == bits;
            }

            void insertHashed(const pair_t &pair)
            {
                if (m_values.insert(pair).second) {
                    ++m_value_counts[pair.second];
                }
            }

            void appendKnown(const pair_t &pair)
            {
                if (m_ordered) {
                    if (m_known.empty() || valueBits(pair) > valueBits(m_known.back())) {
                        m_known.push_back(pair);
                        return;
                    }
                    if (valueBits(pair) == valueBits(m_known.back())) {
                        // The run of this value, newest first.
                        const std::size_t size = m_known.size();
                        std::size_t i = 0;
                        for (; i < size && i < RUN_SEARCH; ++i) {
                            const pair_t &each = m_known[size - 1 - i];
                            if (valueBits(each) != valueBits(pair)) {
                                break;
                            }
                            if (each == pair) {
                                return;
                            }
                        }
                        if (i < RUN_SEARCH) {
                            m_known.push_back(pair);
                            return;
                        }
                    }
                    toHashed();
                }
                insertHashed(pair);
            }

            bool removeKnown(const pair_t &pair)
            {
                if (!m_ordered) {
                    if (m_values.erase(pair) == 0) {
                        return false;
                    }
                    uncount(m_value_counts, pair.second);
                    return true;
                }
                if (m_known.empty()) {
                    return false;
                }
                if (m_known.back() == pair) {
                    m_known.pop_back();
                    return true;
                }
                const std::uint64_t bits = valueBits(pair);
                auto it = std::lower_bound(m_known.begin(), m_known.end(), bits,
                                           [](const pair_t &each, std::uint64_t v) { return valueBits(each) < v; });
                for (; it != m_known.end() && valueBits(*it) == bits; ++it) {
                    if (*it == pair) {
                        // Taking it out of the vector would move all behind it.
                        toHashed();
                        return removeKnown(pair);
                    }
                }
                return false;
            }

            void toHashed()
            {
                m_values.reserve(m_known.size() + 1);
                for (const auto &each : m_known) {
                    insertHashed(each);
                }
                std::vector<pair_t>().swap(m_known);
                m_ordered = false;
            }

            void clearKnown()
            {
                m_known.clear();
                clearSet(m_values);
                clearSet(m_value_counts);
                m_ordered = true;
            }

            // Clearing walks every bucket: a table once grown and emptied since
            // would be walked at every flush.
            template <typename Set> static void clearSet(Set &set)
            {
                if (!set.empty()) {
                    set.clear();
                }
            }
        };

        // The applicable pairs drained out of a buffer; pairs whose slot is still
        // empty stay behind for a later drain.
        class TagValueList
        {
        public:
            explicit TagValueList(TagValueBuffer &&buffer)
            {
                if (buffer.m_ordered && buffer.m_reverted.empty()) {
                    m_items = std::move(buffer.m_known);
                    buffer.m_known = {};
                } else {
                    m_items.reserve((buffer.m_ordered ? buffer.m_known.size() : buffer.m_values.size()) +
                                    buffer.m_value_refs.size());
                    const auto take = [&](const auto &pair) {
                        if (!buffer.m_reverted.count(pair.second)) {
                            m_items.push_back(pair);
                        }
                    };
                    if (buffer.m_ordered) {
                        std::for_each(buffer.m_known.begin(), buffer.m_known.end(), take);
                    } else {
                        std::for_each(buffer.m_values.begin(), buffer.m_values.end(), take);
                    }
                }
                for (const auto &pair : buffer.m_value_refs) {
                    const K value = *pair.second;
                    if (is_valid(value) && !buffer.m_reverted.count(value)) {
                        m_items.emplace_back(pair.first, value);
                    }
                }
                buffer.clearKnown();
                TagValueBuffer::clearSet(buffer.m_reverted);
                if (!buffer.m_value_refs.empty()) {
                    // Rebuilt rather than erased in a walk: an erase moves entries.
                    decltype(buffer.m_value_refs) waiting;
                    buffer.m_slot_counts.clear();
                    for (const auto &pair : buffer.m_value_refs) {
                        if (!is_valid(*pair.second)) {
                            waiting.insert(pair);
                            ++buffer.m_slot_counts[pair.second];
                        }
                    }
                    buffer.m_value_refs.swap(waiting);
                }
            }

            std::vector<std::pair<IK, K>> m_items;
        };

        struct FlushResult
        {
            std::uint32_t m_balance = 0;
            std::uint32_t m_inserted = 0;
            std::uint32_t m_removed = 0;
        };

        // Tag changes kept in memory until flush. Of an addition and a removal of
        // one pair the later wins: the earlier one is taken back and the later one
        // stays, since whether the pair is stored decides what the first one did
        // (an addition of a stored pair, or a removal of an absent one, did
        // nothing). Every pending change of a value can be reverted.
        class BatchOperation
        {
        public:
            explicit BatchOperation(FT_BaseIndex &index) : m_index(index) {}
            virtual ~BatchOperation() = default;

            void addTag(value_arg_t value, IK key)
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                _addTag(value, key);
            }

            void removeTag(value_arg_t value, IK key)
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                _removeTag(value, key);
            }

            // REQUIRES: m_mutex held.
            void _addTag(value_arg_t value, IK key)
            {
                m_remove_buffer.remove(key, value);
                m_add_buffer.append(key, value);
            }

            // A slot still empty names what has no value yet, so nothing stored: its
            // removal only takes back a pending addition.
            void _removeTag(value_arg_t value, IK key)
            {
                m_add_buffer.remove(key, value);
                if (is_valid(value.first) || !value.second || is_valid(*value.second)) {
                    m_remove_buffer.append(key, value);
                }
            }

            // Whether an addition that the next flush would apply names the value
            // (or its slot, or the value its slot holds).
            bool hasAddition(value_arg_t value) const
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                return m_add_buffer.holds(value);
            }

            void revert(K value)
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                m_add_buffer.revert(value);
                m_remove_buffer.revert(value);
            }

            // The same for the additions of the value alone: its removals stay.
            void revertAdditions(K value)
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                m_add_buffer.revert(value);
            }

            bool empty() const
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                return m_add_buffer.empty() && m_remove_buffer.empty();
            }

            bool assureEmpty()
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                return m_add_buffer.assureEmpty() && m_remove_buffer.assureEmpty();
            }

            void clear()
            {
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                m_add_buffer.clear();
                m_remove_buffer.clear();
            }

            // Additions, then removals; callbacks may be null.
            FlushResult flush(const value_callback_t *value_added, const value_callback_t *value_removed,
                              const key_callback_t *key_added, const key_callback_t *key_removed)
            {
                progressive_mutex::scoped_lock index_lock(m_index.m_batch_mutex);
                index_lock.uniqueLock();
                std::lock_guard<std::recursive_mutex> lock(m_mutex);
                FlushResult result;
                {
                    TagValueList list(std::move(m_add_buffer));
                    addPhase(list.m_items, value_added, key_added, key_removed, result);
                }
                {
                    TagValueList list(std::move(m_remove_buffer));
                    removePhase(list.m_items, value_removed, key_removed, result);
                }
                return result;
            }

        private:
            using item_t = std::pair<IK, K>;
            using items_t = std::vector<item_t>;
            using items_it = typename items_t::const_iterator;

            struct GetPairSecond
            {
                K operator()(const item_t &pair) const { return pair.second; }
            };
            struct GetIteratorPairFirst
            {
                IK operator()(const items_it &it) const { return it->first; }
            };
            using values_it = ConverterIteratorAdapter<items_it, GetPairSecond>;

            mutable std::recursive_mutex m_mutex;
            FT_BaseIndex &m_index;
            TagValueBuffer m_add_buffer;
            TagValueBuffer m_remove_buffer;

            // Keys up to which sortByFewKeys splits the items instead of sorting them.
            static constexpr std::size_t FEW_KEYS = 8;

            // Objects tagged as they are made name a few keys in turn, each key's
            // values ascending: split by key (keys ascending, each key's items in
            // their order) and sorted only where a key's values are not, they come
            // out as a sort would put them, in a pass or two instead of n log n
            // comparisons. False, the items untouched, with more than FEW_KEYS keys.
            static bool sortByFewKeys(items_t &items)
            {
                IK keys[FEW_KEYS];
                std::size_t counts[FEW_KEYS] = {};
                std::size_t key_count = 0;
                std::size_t last = 0;
                const auto same = [](const IK &a, const IK &b) { return !(a < b) && !(b < a); };
                const auto keyOf = [&](const IK &key) {
                    if (key_count != 0 && same(key, keys[last])) {
                        return true;
                    }
                    for (std::size_t k = 0; k < key_count; ++k) {
                        if (same(key, keys[k])) {
                            last = k;
                            return true;
                        }
                    }
                    if (key_count == FEW_KEYS) {
                        return false;
                    }
                    keys[key_count] = key;
                    last = key_count++;
                    return true;
                };
                for (const item_t &item : items) {
                    if (!keyOf(item.first)) {
                        return false;
                    }
                    ++counts[last];
                }
                std::size_t order[FEW_KEYS];
                for (std::size_t k = 0; k < key_count; ++k) {
                    order[k] = k;
                }
                std::sort(order, order + key_count, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
                std::size_t begins[FEW_KEYS];
                std::size_t at = 0;
                for (std::size_t i = 0; i < key_count; ++i) {
                    begins[order[i]] = at;
                    at += counts[order[i]];
                }
                std::size_t next[FEW_KEYS];
                std::copy(begins, begins + key_count, next);
                items_t split(items.size());
                for (const item_t &item : items) {
                    keyOf(item.first);
                    split[next[last]++] = item;
                }
                for (std::size_t k = 0; k < key_count; ++k) {
                    const auto first = split.begin() + static_cast<std::ptrdiff_t>(begins[k]);
                    const auto end = first + static_cast<std::ptrdiff_t>(counts[k]);
                    if (!std::is_sorted(first, end)) {
                        std::sort(first, end);
                    }
                }
                items.swap(split);
                return true;
            }

            static std::vector<items_it> groupsOf(items_t &items)
            {
                // New objects of one class come sorted already.
                if (!std::is_sorted(items.begin(), items.end()) && !sortByFewKeys(items)) {
                    std::sort(items.begin(), items.end());
                }
                items.erase(std::unique(items.begin(), items.end()), items.end());
                std::vector<items_it> starts;
                for (auto it = items.cbegin(); it != items.cend(); ++it) {
                    if (starts.empty() || starts.back()->first != it->first) {
                        starts.push_back(it);
                    }
                }
                return starts;
            }

            // The reference noted before a change; a changed one is written back and the
            // old address, when it kept the cache, leaves it.
            struct Noted
            {
                Addr m_reference;
                std::uint64_t m_address;
                bindex::type m_form;
            };

            Noted note(const list_t &list) const
            {
                return {m_index.addressOf(list), bindex::storageAddress(list.getAddress()), list.getIndexType()};
            }

            void forget(const Noted &noted) const
            {
                if (posting_list::isCached(noted.m_form)) {
                    m_index.getCache().erase(noted.m_address);
                }
            }

            void addPhase(items_t &items, const value_callback_t *value_added, const key_callback_t *key_added,
                          const key_callback_t *key_removed, FlushResult &result)
            {
                if (items.empty()) {
                    return;
                }
                std::vector<items_it> starts = groupsOf(items);
                refuseFormBits(items, starts);
                // Keys whose key-added call returned: the ones to report again should a
                // failure take their new entries out.
                std::vector<IK> reported;
                reported.reserve(starts.size());
                key_callback_t noting;
                if (key_added && *key_added) {
                    noting = [key_added, &reported](IK key) {
                        (*key_added)(key);
                        reported.push_back(key);
                    };
                }
                try {
                    insertGroups(items, starts, noting ? &noting : nullptr, value_added, result);
                } catch (...) {
                    // Keys entered by this phase that never received a value would keep
                    // the null reference for good: no later flush erases them.
                    dropNullEntries(starts, reported, key_removed);
                    throw;
                }
            }

            // A list left with a value that reaches into the form bits has no reference,
            // and one that shrinks to it would leave its entry on the freed record: such
            // a value is refused before anything changes. A group's last value is its
            // greatest.
            static void refuseFormBits(const items_t &items, const std::vector<items_it> &starts)
            {
                for (std::size_t g = 0; g < starts.size(); ++g) {
                    const items_it last = std::prev(g + 1 < starts.size() ? starts[g + 1] : items.cend());
                    const std::uint64_t bits = ft_detail::bitsOf(last->second);
                    if ((bits & ~posting_list::ADDRESS_MASK) != 0) {
                        throwInvalidPostingListAddress(bits);
                    }
                }
            }

            void dropNullEntries(const std::vector<items_it> &starts, const std::vector<IK> &reported,
                                 const key_callback_t *key_removed)
            {
                std::vector<IK> dropped;
                std::vector<IK> sorted_reported = reported;
                std::sort(sorted_reported.begin(), sorted_reported.end());
                for (const items_it &start : starts) {
                    auto entry = m_index.find(start->first);
                    if (!entry.isEnd() && static_cast<std::uint64_t>((*entry).m_value) == 0) {
                        m_index.erase(entry);
                        dropped.push_back(start->first);
                    }
                }
                if (!key_removed || !*key_removed) {
                    return;
                }
                for (const IK &key : dropped) {
                    if (std::binary_search(sorted_reported.begin(), sorted_reported.end(), key)) {
                        (*key_removed)(key);
                    }
                }
            }

            void insertGroups(const items_t &items, const std::vector<items_it> &starts, const key_callback_t *key_added,
                              const value_callback_t *value_added, FlushResult &result)
            {
                using keys_it = ConverterIteratorAdapter<typename std::vector<items_it>::const_iterator,
                                                         GetIteratorPairFirst>;
                auto positions = m_index.bulkGetInvertedLists(keys_it(starts.cbegin()), keys_it(starts.cend()), key_added);
                for (std::size_t g = 0; g < starts.size(); ++g) {
                    const items_it begin = starts[g];
                    const items_it end = g + 1 < starts.size() ? starts[g + 1] : items.cend();
                    auto &position = positions[g];
                    auto list = m_index.getInvertedList(position);
                    const Noted noted = note(*list);
                    const auto write_back = [&] {
                        const Addr reference = m_index.addressOf(*list);
                        if (static_cast<std::uint64_t>(reference) != static_cast<std::uint64_t>(noted.m_reference)) {
                            position.overwrite(typename super_t::entry_t(begin->first, reference));
                            forget(noted);
                        }
                    };
                    std::pair<std::uint32_t, std::uint32_t> counts;
                    try {
                        counts = list->bulkInsertUnique(values_it(begin), values_it(end),
                                                        const_cast<value_callback_t *>(value_added));
                    } catch (...) {
                        // A callback may fail after the list moved to a new record: the
                        // entry must follow it, or it names freed storage.
                        write_back();
                        throw;
                    }
                    write_back();
                    const auto [given, inserted] = counts;
                    result.m_balance += given;
                    result.m_inserted += inserted;
                }
            }

            void removePhase(items_t &items, const value_callback_t *value_removed, const key_callback_t *key_removed,
                             FlushResult &result)
            {
                if (items.empty()) {
                    return;
                }
                std::vector<items_it> starts = groupsOf(items);
                for (std::size_t g = 0; g < starts.size(); ++g) {
                    const items_it begin = starts[g];
                    const items_it end = g + 1 < starts.size() ? starts[g + 1] : items.cend();
                    const IK key = begin->first;
                    auto position = m_index.find(key);
                    if (position.isEnd()) {
                        continue;
                    }
                    auto list = m_index.getInvertedList(position);
                    const Noted noted = note(*list);
                    const std::uint64_t removed =
                        list->bulkErase(values_it(begin), values_it(end), const_cast<value_callback_t *>(value_removed));
                    const Addr reference = m_index.addressOf(*list);
                    if (static_cast<std::uint64_t>(reference) != static_cast<std::uint64_t>(noted.m_reference)) {
                        auto entry = m_index.find(key);
                        if (list->getIndexType() == bindex::empty) {
                            m_index.erase(entry);
                            if (key_removed && *key_removed) {
                                (*key_removed)(key);
                            }
                        } else {
                            entry.overwrite(typename super_t::entry_t(key, reference));
                        }
                        forget(noted);
                    }
                    result.m_balance -= static_cast<std::uint32_t>(removed);
                    result.m_removed += static_cast<std::uint32_t>(removed);
                }
            }
        };

        // A shared handle on one batch; copies share it.
        class BatchOperationBuilder
        {
        public:
            BatchOperationBuilder() = default;
            explicit BatchOperationBuilder(std::shared_ptr<BatchOperation> batch) : m_batch_operation(std::move(batch)) {}
            virtual ~BatchOperationBuilder() = default;
            BatchOperationBuilder(const BatchOperationBuilder &) = default;
            BatchOperationBuilder &operator=(const BatchOperationBuilder &) = default;

            BatchOperation *operator->() const { return m_batch_operation.get(); }
            explicit operator bool() const { return m_batch_operation != nullptr; }
            bool operator!() const { return m_batch_operation == nullptr; }
            bool empty() const { return !m_batch_operation || m_batch_operation->empty(); }
            bool assureEmpty() { return !m_batch_operation || m_batch_operation->assureEmpty(); }
            void clear()
            {
                if (m_batch_operation) {
                    m_batch_operation->clear();
                }
            }
            void reset()
            {
                clear();
                m_batch_operation.reset();
            }

        private:
            std::shared_ptr<BatchOperation> m_batch_operation;
        };

        std::shared_ptr<BatchOperation> getBatchOperation() const
        {
            return std::make_shared<BatchOperation>(const_cast<FT_BaseIndex &>(*this));
        }

        BatchOperationBuilder beginBatchUpdate() const { return BatchOperationBuilder(getBatchOperation()); }

    protected:
        mutable progressive_mutex m_batch_mutex;

    private:
        // Looks the key up again: a list that changed form or moved is found under its
        // current reference; null once the key lost its entry.
        std::function<std::shared_ptr<const list_t>()> refetch(IK key) const
        {
            const FT_BaseIndex *index = this;
            return [index, key]() -> std::shared_ptr<const list_t> { return index->tryGetExistingInvertedList(key); };
        }
    };

    extern template class FT_BaseIndex<TagAddress, UniqueAddress>;
    extern template class FT_BaseIndex<num_pack<std::uint64_t, 2>, UniqueAddress>;

}
