#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/collections/b_index/o_sv_container.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/config.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/tag_create.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    // An item standing for a key in searches: the key itself, or an item built from it
    // (a key_value from a bare key, a signed hash taken as its unsigned pattern).
    template <typename T, typename KeyT> T itemOfKey(const KeyT &key)
    {
        if constexpr (std::is_same_v<T, KeyT>) {
            return key;
        } else {
            return T(key);
        }
    }

    // The handle of one sorted-vector record: the record's persistent pointer and an
    // item-drop hook (possibly empty) called with each item that leaves through an
    // erase or destroy. The handle owns no record: destroying it releases only the
    // hook and the mapping. Growth and compaction move the items into a new record
    // and free the old one without the hook; the handle then names the new record and
    // the caller stores its address wherever the old one was kept (other handles on
    // the old record are stale).
    //
    // The first mapping of a record checks its header: a size above the capacity, or
    // slots running past the allocation, raise the decode error before any item is
    // read or written.
    template <typename T, typename AddrT = AddressType<std::uint64_t>, typename Comp = std::less<T>>
    class v_sorted_vector : public v_object<o_sv_container<T, Comp>>
    {
        using super_t = v_object<o_sv_container<T, Comp>>;

    public:
        using record_t = o_sv_container<T, Comp>;
        using hook_t = typename record_t::hook_t;
        using callback_t = typename record_t::callback_t;
        using Address = vtypeless::Address;

        // A null handle.
        v_sorted_vector() = default;

        // A new empty record of `capacity` slots.
        explicit v_sorted_vector(Memspace &memspace, std::uint32_t capacity = 8, sv_state state = sv_state::plain,
                                 hook_t hook = {})
            : v_sorted_vector(tag_create(), memspace, nullptr, 0, capacity, state, std::move(hook))
        {
        }

        // A new record holding the items of [begin, end) in the order given (sorted by
        // the caller). Capacity: the given one (its low 32 bits) doubled until the
        // items fit, else 1 for up to one item, else the smallest power of two that
        // holds them.
        v_sorted_vector(Memspace &memspace, const T *begin, const T *end, std::optional<std::uint64_t> capacity = {},
                        sv_state state = sv_state::plain, hook_t hook = {})
            : v_sorted_vector(tag_create(), memspace, reinterpret_cast<const std::byte *>(begin),
                              std::uint64_t(end - begin), rangeCapacity(std::uint64_t(end - begin), capacity), state,
                              std::move(hook))
        {
        }

        // Opens the record; nothing is read until first use.
        explicit v_sorted_vector(mptr ptr, hook_t hook = {}) : super_t(ptr), m_hook(std::move(hook)) {}
        explicit v_sorted_vector(std::pair<Memspace *, AddrT> at)
            : v_sorted_vector(mptr(*at.first, static_cast<std::uint64_t>(at.second)))
        {
        }

        // A second handle on the same record, sharing its mapping, with a copy of the hook.
        v_sorted_vector(const v_sorted_vector &) = default;
        v_sorted_vector(v_sorted_vector &&) noexcept = default;
        v_sorted_vector &operator=(const v_sorted_vector &) = default;
        // Takes over the record, mapping and hook; the previous hook is dropped.
        v_sorted_vector &operator=(v_sorted_vector &&) noexcept = default;

        const hook_t &getHook() const { return m_hook; }
        void setHook(hook_t hook) { m_hook = std::move(hook); }

        // The record, mapped for reading (checked on its first mapping).
        const record_t &record() const
        {
            if (this->getFlags() & vtypeless::RESOURCE_READ) {
                return *this->getData();
            }
            checkAllocation();
            const record_t &r = *this->getData();
            checkHeader(r);
            return r;
        }

        // The record, mapped for writing (checked when newly mapped). The writable
        // record may lie elsewhere than the read mapping: positions go by index.
        record_t &modifyRecord()
        {
            if (this->getFlags() & vtypeless::RESOURCE_WRITE) {
                return this->modify();
            }
            checkAllocation();
            record_t &r = this->modify();
            checkHeader(r);
            return r;
        }

        std::uint32_t size() const { return record().size(); }
        std::uint32_t capacity() const { return record().capacity(); }
        bool empty() const { return record().empty(); }
        sv_state state() const { return record().state(); }
        T at(std::uint64_t i) const { return record().at(i); }

        // The index of an item equivalent to the key, or size().
        std::uint64_t find(const T &key) const { return record().find(key); }

        // The capacity that growth to hold n items reaches: the current one (at
        // least 1) doubled in 64 bits until it holds n, limited to u32 and then to
        // the maximum. Throws "Sorted vector capacity out of range: " n when n itself
        // exceeds u32.
        static std::uint64_t grownCapacity(std::uint64_t capacity, std::uint64_t n,
                                           std::optional<std::uint32_t> maximum = {})
        {
            if (n > UINT32_MAX) {
                throwSortedVectorCapacity(n);
            }
            std::uint64_t c = std::max<std::uint64_t>(capacity, 1);
            while (c < n) {
                c *= 2;
            }
            c = std::min<std::uint64_t>(c, UINT32_MAX);
            if (maximum) {
                c = std::min<std::uint64_t>(c, *maximum);
            }
            return c;
        }

        // Makes room for n items; true when the record moved. With a maximum below n
        // the capacity stays below n; growth never shrinks a record.
        bool growVector(std::uint64_t n, std::optional<std::uint32_t> maximum = {})
        {
            const std::uint32_t capacity = record().capacity();
            if (capacity >= n) {
                return false;
            }
            const std::uint64_t c = grownCapacity(capacity, n, maximum);
            if (c <= capacity) {
                return false;
            }
            reallocate(static_cast<std::uint32_t>(c));
            return true;
        }

        // Shrinks the capacity to the smallest power of two that holds the items
        // when that is at least 8 and below the capacity; true when the record moved.
        bool compact()
        {
            const record_t &r = record();
            if (r.size() <= 1) {
                return false;
            }
            std::uint64_t c = 2;
            while (c < r.size()) {
                c *= 2;
            }
            if (c <= 4 || c >= r.capacity()) {
                return false;
            }
            reallocate(static_cast<std::uint32_t>(c));
            return true;
        }

        // Calls the hook with every item in order, then frees the record and leaves a
        // null handle. With an empty hook nothing is read. A throwing hook leaves the
        // record allocated.
        void destroy()
        {
            if (m_hook) {
                const record_t &r = record();
                for (std::uint64_t i = 0; i < r.size(); ++i) {
                    m_hook(r.at(i));
                }
            }
            Memspace &memspace = this->getMemspace();
            const Address address = this->getAddress();
            this->m_mem_lock.release();
            this->m_address = 0;
            this->clearState();
            memspace.free(address);
        }

        // Erases the item equivalent to the key (after the hook saw it); false when
        // there is none. A compact record is compacted, and `moved` set (never cleared)
        // when that moved it.
        template <typename KeyT> bool erase(const KeyT &key, bool &moved)
        {
            const std::uint64_t i = find(itemOfKey<T>(key));
            if (i == size()) {
                return false;
            }
            record_t &r = modifyRecord();
            if (m_hook) {
                m_hook(r.at(i));
            }
            r.eraseAt(i);
            if (r.state() == sv_state::compact && compact()) {
                moved = true;
            }
            return true;
        }

        // Grows the record to hold size + count (up to the maximum), then merges the
        // count items that `input` yields in descending order; true when the record
        // moved. When the maximum leaves too little room nothing changes and the
        // capacity error is raised.
        template <typename It>
        bool bulkInsertReverseSorted(It input, std::uint64_t count, std::optional<std::uint32_t> maximum = {})
        {
            const record_t &r = record();
            const std::uint64_t needed = std::uint64_t(r.size()) + count;
            if (needed > r.capacity()) {
                const std::uint64_t c = grownCapacity(r.capacity(), needed, maximum);
                if (c < needed) {
                    throwSortedVectorFull(needed, std::max<std::uint64_t>(c, r.capacity()));
                }
            }
            const bool moved = growVector(needed, maximum);
            modifyRecord().bulkInsertReverseSorted(input, count);
            return moved;
        }

        // Erases the stored items equivalent to an ascending run of keys (the hook,
        // then the callback, for each); a compact record is compacted afterwards and
        // `moved` set when that moved it. The record is taken for writing even when
        // nothing matches.
        template <typename It> std::uint64_t bulkEraseSorted(It begin, It end, bool &moved, callback_t *callback)
        {
            record_t &r = modifyRecord();
            const std::uint64_t erased = r.bulkEraseSorted(begin, end, m_hook, callback);
            if (r.state() == sv_state::compact && compact()) {
                moved = true;
            }
            return erased;
        }

        // A new record of `capacity` slots holding `count` stored items copied from
        // `items` (bytes of a record, at any alignment). REQUIRES: count <= capacity.
        v_sorted_vector(tag_create, Memspace &memspace, const std::byte *items, std::uint64_t count,
                        std::uint32_t capacity, sv_state state, hook_t hook)
            : m_hook(std::move(hook))
        {
            if (count > capacity) {
                throwSortedVectorFull(count, capacity);
            }
            const std::uint64_t size = record_t::measure(capacity);
            this->initNew(memspace, size);
            this->m_cached_size = static_cast<std::uint32_t>(size);
            auto *r = new (this->m_mem_lock.getBuffer()) record_t(capacity, state);
            if (count != 0) {
                r->append(items, count);
            }
        }

    private:
        hook_t m_hook;

        static std::uint32_t rangeCapacity(std::uint64_t count, std::optional<std::uint64_t> capacity)
        {
            std::uint64_t c;
            if (capacity) {
                c = static_cast<std::uint32_t>(*capacity);
            } else {
                c = 1;
                while (c < count) {
                    c *= 2;
                }
            }
            if (c < count) {
                c = grownCapacity(c, count);
            }
            if (c > UINT32_MAX) {
                throwSortedVectorCapacity(count);
            }
            return static_cast<std::uint32_t>(c);
        }

        // Moves the items into a new record of capacity c (same state, a copy of the
        // hook) and frees the old record without the hook.
        void reallocate(std::uint32_t c)
        {
            const record_t &r = record();
            v_sorted_vector moved(tag_create(), this->getMemspace(), r.items(), r.size(), c, r.state(), m_hook);
            Memspace &memspace = this->getMemspace();
            const Address old = this->getAddress();
            this->m_mem_lock.release();
            *this = std::move(moved);
            memspace.free(old);
        }

        void checkAllocation() const
        {
            if (this->fetchSize() < record_t::HEADER) {
                Settings::decodeError();
            }
        }

        void checkHeader(const record_t &r) const
        {
            if (r.m_size > r.m_capacity || record_t::measure(r.m_capacity) > this->fetchSize()) {
                Settings::decodeError();
            }
        }
    };

}
