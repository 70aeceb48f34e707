#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/collections/b_index/key_value.hpp"
#include "core/collections/b_index/mb_index.hpp"
#include "core/collections/b_index/num_pack.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/memory/Address.hpp"
#include "core/threading/progressive_mutex.hpp"
#include "core/vspace/VObjectCache.hpp"
#include "core/vspace/mptr.hpp"

namespace tvx
{

    // A unique address that has been assigned (non-zero).
    inline bool is_valid(const UniqueAddress &address) { return address.getValue() != 0; }
    inline bool is_valid(std::uint64_t value) { return value != 0; }

    // InternalException "Invalid posting list address: " + address.
    [[noreturn]] void throwInvalidPostingListAddress(std::uint64_t address);

    namespace posting_list
    {
        inline constexpr unsigned FORM_SHIFT = 60;
        inline constexpr std::uint64_t ADDRESS_MASK = (1ull << FORM_SHIFT) - 1;

        inline std::uint64_t addressOf(std::uint64_t reference) { return reference & ADDRESS_MASK; }
        inline bindex::type formOf(std::uint64_t reference) { return bindex::type(reference >> FORM_SHIFT); }
        // Forms 0 and 1 have no storage: their address value is 0 or the item itself, so
        // it may equal the address of any cached object and never keys the cache.
        inline bool isCached(bindex::type form) { return form >= bindex::array_2 && form <= bindex::bindex; }
    }

    // The posting list's reference: address | form << 60. An address that reaches into
    // the form bits would read back as another form, so it is refused.
    template <typename K, typename Addr> Addr addressOfMBIndex(const MorphingBIndex<K, Addr> &index)
    {
        const std::uint64_t address = bindex::storageAddress(index.getAddress());
        if ((address & ~posting_list::ADDRESS_MASK) != 0) {
            throwInvalidPostingListAddress(address);
        }
        return Addr(address | (std::uint64_t(index.getIndexType()) << posting_list::FORM_SHIFT));
    }

    // The list behind a reference; lists with storage are shared through the cache.
    template <typename K, typename Addr>
    std::shared_ptr<MorphingBIndex<K, Addr>> indexFromAddress(VObjectCache &cache, Addr reference)
    {
        using list_t = MorphingBIndex<K, Addr>;
        const std::uint64_t address = posting_list::addressOf(reference);
        const bindex::type form = posting_list::formOf(reference);
        if (!posting_list::isCached(form)) {
            return std::make_shared<list_t>(cache.getMemspace(), bindex::addressValue<Addr>(address), form);
        }
        return cache.findOrPull<list_t>(address, false, cache.getMemspace(), bindex::addressValue<Addr>(address),
                                        form);
    }

    // The persistent map from an index key to its posting list: a b-index of
    // (key, packed reference) entries, one per key. Lists are opened through the
    // fixture's object cache and shared by their holders; the index owns none.
    template <typename IK, typename K, typename Addr = AddressType<std::uint64_t>>
    class InvertedIndex : public v_bindex<key_value<IK, Addr>, Addr>
    {
    public:
        using entry_t = key_value<IK, Addr>;
        using bindex_t = v_bindex<entry_t, Addr>;
        using iterator = typename bindex_t::iterator;
        using list_t = MorphingBIndex<K, Addr>;
        using address_of_t = Addr (*)(const list_t &);
        using index_from_address_t = std::shared_ptr<list_t> (*)(VObjectCache &, Addr);
        using key_callback_t = std::function<void(IK)>;

        // A new, empty index in the memory space.
        InvertedIndex(Memspace &memspace, VObjectCache &cache)
            : bindex_t(memspace)
            , m_cache(cache)
        {
        }

        InvertedIndex(mptr ptr, VObjectCache &cache, address_of_t address_of, index_from_address_t index_from_address)
            : bindex_t(ptr)
            , m_cache(cache)
            , m_address_of(address_of)
            , m_index_from_address(index_from_address)
        {
        }

        InvertedIndex(InvertedIndex &&other)
            : bindex_t(static_cast<const bindex_t &>(other))
            , m_cache(other.m_cache)
            , m_address_of(other.m_address_of)
            , m_index_from_address(other.m_index_from_address)
        {
        }

        VObjectCache &getCache() const { return m_cache; }
        Addr addressOf(const list_t &list) const { return m_address_of(list); }

        // The key's list, null when the key has no entry. Shared lock to find the key,
        // unique to open the list.
        std::shared_ptr<list_t> tryGetExistingInvertedList(IK key) const
        {
            progressive_mutex::scoped_lock lock(m_mutex);
            for (;;) {
                // The second pass turns the held read lock into a unique one.
                lock.lock();
                auto it = this->find(key);
                if (it.isEnd()) {
                    return {};
                }
                if (lock.upgradeToUniqueLock()) {
                    return m_index_from_address(m_cache, (*it).m_value);
                }
            }
        }

        // The list of the entry at `it`, created (empty) when the entry holds none.
        std::shared_ptr<list_t> getInvertedList(iterator &it)
        {
            const entry_t entry = *it;
            if (static_cast<std::uint64_t>(entry.m_value) != 0) {
                return m_index_from_address(m_cache, entry.m_value);
            }
            // An empty list has no storage and so stays out of the cache.
            auto list = std::make_shared<list_t>(this->getMemspace(), bindex::empty, 48);
            it.overwrite(entry_t(entry.m_key, m_address_of(*list)));
            return list;
        }

        // Positions of the entries of an ascending run of keys (repeats allowed), one
        // per key in input order; missing keys are inserted with the null reference
        // and reported once each.
        template <typename It>
        std::vector<iterator> bulkGetInvertedLists(It begin, It end, const key_callback_t *key_added)
        {
            std::vector<iterator> result;
            result.reserve(static_cast<std::size_t>(end - begin));
            if (begin == end) {
                return result;
            }
            std::vector<entry_t> entries;
            entries.reserve(result.capacity());
            for (It it = begin; it != end; ++it) {
                entries.emplace_back(IK(*it), Addr(0));
            }
            std::function<void(entry_t)> on_item;
            if (key_added && *key_added) {
                on_item = [key_added](entry_t entry) { (*key_added)(entry.m_key); };
            }
            this->bulkInsert(entries.begin(), entries.end(), true, false, on_item ? &on_item : nullptr);
            // Forward through the blocks: a key inside the current block is found
            // there, only a key beyond it goes to the tree.
            const auto &tree = this->getTree();
            for (const entry_t &entry : entries) {
                const IK key = entry.m_key;
                if (!result.empty()) {
                    iterator &last = result.back();
                    const auto &record = last.getBlock().record();
                    const std::uint32_t size = record.size();
                    if (!(IK(record.at(size - 1).m_key) < key)) {
                        std::uint32_t i = last.getIndex();
                        while (i < size && IK(record.at(i).m_key) < key) {
                            ++i;
                        }
                        result.emplace_back(this->getMemspace(), last.getNode(), tree.begin(), tree.end(),
                                            last.getBlock(), i);
                        continue;
                    }
                }
                result.push_back(this->find(key));
            }
            return result;
        }

    protected:
        mutable progressive_mutex m_mutex;
        VObjectCache &m_cache;
        address_of_t m_address_of = &addressOfMBIndex<K, Addr>;
        index_from_address_t m_index_from_address = &indexFromAddress<K, Addr>;
    };

}
