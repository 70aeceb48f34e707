#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "core/collections/b_index/mb_address.hpp"
#include "core/collections/b_index/packed_item.hpp"
#include "core/memory/config.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

#pragma pack(push, 1)

    // The record of the array forms of a morphing index: exactly N items in
    // non-decreasing order under Comp, N × sizeof(T) bytes, no header, no count. Once
    // written only an item's bytes that the order ignores ever change.
    template <typename T, int N, typename Comp = std::less<T>> struct o_sorted_sequence
    {
        std::byte m_items[N * sizeof(T)];

        static constexpr std::size_t sizeOf() { return N * sizeof(T); }
        static constexpr std::size_t measure() { return sizeOf(); }

        const std::byte *items() const { return m_items; }
        std::byte *items() { return m_items; }
        T at(std::uint64_t i) const { return loadItem<T>(m_items + i * sizeof(T)); }
        void set(std::uint64_t i, const T &item) { storeItem(m_items + i * sizeof(T), item); }
    };

#pragma pack(pop)

    // The handle of an array form (2, 3 or 4 items): a persistent pointer to its
    // record. Destroying the handle frees nothing; `destroy` frees the record.
    template <typename T, int N, typename AddrT = AddressType<std::uint64_t>, typename Comp = std::less<T>>
    class v_sorted_sequence : public v_object<o_sorted_sequence<T, N, Comp>>
    {
        using super_t = v_object<o_sorted_sequence<T, N, Comp>>;

    public:
        using record_t = o_sorted_sequence<T, N, Comp>;
        static constexpr int SIZE = N;

        // Opening: a handle on the record at the address value; nothing is mapped yet.
        explicit v_sorted_sequence(std::pair<Memspace *, AddrT> at)
            : super_t(mptr(*at.first, bindex::storageAddress(at.second)))
        {
        }

        // A new record of the N items from `begin` (`end` is not read), sorted.
        v_sorted_sequence(Memspace &memspace, const T *begin, const T *)
        {
            std::array<T, N> items;
            std::copy(begin, begin + N, items.begin());
            std::stable_sort(items.begin(), items.end(), Comp());
            this->initNew(memspace, record_t::sizeOf());
            auto *r = static_cast<record_t *>(this->m_mem_lock.getBuffer());
            std::memset(r->items(), 0, record_t::sizeOf());
            for (int i = 0; i < N; ++i) {
                r->set(i, items[i]);
            }
        }

        // The record, mapped for reading. Before its first mapping the allocation is
        // checked: one missing or too small for N items is corrupt data, raised
        // before anything is read.
        const record_t &record() const
        {
            if (!(this->getFlags() & vtypeless::RESOURCE_READ) &&
                this->getMemspace().getAllocator().getAllocSize(this->getAddress(), 0) < record_t::sizeOf()) {
                Settings::decodeError();
            }
            return **this;
        }
        const std::byte *items() const { return record().items(); }
        T at(std::uint64_t i) const { return record().at(i); }

        // The index of the stored item equivalent to the key, or N: the first item
        // not less than the key, found by a scan (at most 4 items).
        std::uint64_t find(const T &key) const
        {
            const Comp comp;
            const record_t &r = record();
            for (int i = 0; i < N; ++i) {
                const T item = r.at(i);
                if (!comp(item, key)) {
                    return comp(key, item) ? N : i;
                }
            }
            return N;
        }

        // Overwrites the stored item equivalent to `item` with all its bytes, after
        // copying the old one through `old` when given; false when there is none.
        bool updateExisting(const T &item, T *old)
        {
            const std::uint64_t i = find(item);
            if (i == N) {
                return false;
            }
            if (old) {
                *old = at(i);
            }
            this->modify().set(i, item);
            return true;
        }

        // Frees the record and leaves a null handle.
        void destroy()
        {
            Memspace &memspace = this->getMemspace();
            const auto address = this->getAddress();
            this->m_mem_lock.release();
            this->m_address = 0;
            this->clearState();
            memspace.free(address);
        }
    };

}
