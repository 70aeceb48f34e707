#pragma once

#include <cstdint>
#include <memory>

#include "bindings/python/PyForward.hpp"
#include "object_model/class/MemberID.hpp"

namespace tvx::object_model
{

    // Plain values a mutable handle read from its record or was assigned before
    // the record was written, handed out again instead of decoding the member on
    // every read: exact ints, floats, strs and bytes, bools and None, which no
    // reader can change and which hold nothing of the record. They are kept for
    // one record address and one reads epoch of the fixture (refreshes, rollbacks,
    // detaches and cancelled sections move it on); the handle forgets a field's
    // value once it assigned or removed that field, and marks them all stale for
    // any other change. Each value is held by one reference. The first
    // few lie in the handle itself, their keys beside the address and epoch: a
    // kept read touches one or two cache lines of the handle, no allocation.
    // REQUIRES: the interpreter lock for find, remember and forget.
    class MemberReads
    {
    public:
        // Beyond this many fields a handle decodes the rest on every read.
        static constexpr std::size_t MAX_VALUES = 16;
        // The address of values kept before the record exists; never a record's.
        static constexpr std::uint64_t PENDING = ~std::uint64_t(0);

        MemberReads() = default;
        // Releases the values while the interpreter is valid (taking its lock
        // when this thread lacks it); abandons them when it is going away.
        // Inline: a wrapper let go keeps none most often.
        ~MemberReads()
        {
            if (!empty()) {
                releaseKept();
            }
        }

        MemberReads(const MemberReads &) = delete;
        MemberReads &operator=(const MemberReads &) = delete;

        bool empty() const noexcept { return m_count == 0; }
        // Whether values may be kept for the record at the address (of some epoch).
        bool keepsFor(std::uint64_t address) const noexcept { return address != 0 && address == m_address; }
        // Whether values kept now are those of the address and epoch.
        bool keepsFor(std::uint64_t address, std::uint64_t epoch) const noexcept
        {
            return keepsFor(address) && epoch == m_epoch;
        }
        // Whether one more value would still lie in the handle itself.
        bool hasRoomInPlace() const noexcept { return m_count < IN_PLACE; }

        // The value kept for the field, borrowed; null when none is kept for this
        // address and epoch.
        PyObject *find(std::uint32_t key, std::uint64_t address, std::uint64_t epoch) const
        {
            if (address == 0 || address != m_address || epoch != m_epoch) {
                return nullptr;
            }
            const std::size_t in_place = m_count < IN_PLACE ? m_count : IN_PLACE;
            for (std::size_t i = 0; i < in_place; ++i) {
                if (m_keys[i] == key) {
                    return m_values[i];
                }
            }
            return m_count > IN_PLACE ? findMore(key) : nullptr;
        }

        // Keeps a plain value in place of what was kept for the field; values of
        // another address or epoch are released first. False, changing nothing,
        // for a value that is not plain or the address 0.
        bool remember(std::uint32_t key, std::uint64_t address, std::uint64_t epoch, PyObject *value);
        // As remember, for a plain value of a field none is kept for while values
        // of the address and epoch are kept and there is room in place: no
        // search, no release. Keeps the reference handed in.
        // REQUIRES: those, isPlainValue(owned).
        void keepInPlace(std::uint32_t key, PyObject *owned) noexcept
        {
            m_keys[m_count] = key;
            m_values[m_count] = owned;
            ++m_count;
        }
        // remember for a plain value while nothing is kept: the first value of
        // the address and epoch. Keeps the reference handed in.
        // REQUIRES: empty(), address != 0, isPlainValue(owned).
        void keepFirst(std::uint32_t key, std::uint64_t address, std::uint64_t epoch, PyObject *owned) noexcept
        {
            m_address = address;
            m_epoch = epoch;
            m_keys[0] = key;
            m_values[0] = owned;
            m_count = 1;
        }
        // No value is handed out again until the next remember. Touches no
        // Python object, so it needs no interpreter lock.
        void markStale() noexcept { m_address = 0; }
        // Values kept as PENDING become those of the record at `address`.
        void adopt(std::uint64_t address, std::uint64_t epoch) noexcept
        {
            if (m_address == PENDING) {
                m_address = address;
                m_epoch = epoch;
            }
        }
        void forget()
        {
            m_address = 0;
            if (m_count != 0) {
                forgetKept();
            }
        }
        // The field's value only (of whatever address and epoch): the others stay
        // kept. A plain value runs no code when it goes.
        void forget(std::uint32_t key);

        static bool isPlainValue(PyObject *value);
        // A field is known by the first location of its member id: a class gives
        // each location (slot and column) to one name, of one fidelity.
        static std::uint32_t keyOf(const MemberID &member_id) { return member_id.first().first.getValue(); }

    private:
        static constexpr std::size_t IN_PLACE = 3;

        struct Entry
        {
            std::uint32_t m_key = 0;
            PyObject *m_value = nullptr;
        };

        std::uint64_t m_address = 0;
        std::uint64_t m_epoch = 0;
        std::uint32_t m_count = 0;
        std::uint32_t m_keys[IN_PLACE] = {};
        PyObject *m_values[IN_PLACE] = {};
        // The values past the first IN_PLACE, m_count - IN_PLACE of them; room for
        // all made once the first is kept. A pointer rather than a vector: 16 bytes
        // less in every handle, which takes the wrapper down a size class.
        std::unique_ptr<Entry[]> m_more;

        // The destructor's and forget's work when values are kept.
        void releaseKept();
        void forgetKept();
        // remember's road for any state: a new address or epoch, or values past
        // those in place.
        [[gnu::noinline]] bool rememberAny(std::uint32_t key, std::uint64_t address, std::uint64_t epoch,
                                           PyObject *value);
        PyObject **findValue(std::uint32_t key);
        // The entry at a position below m_count, in place or past it.
        std::uint32_t &keyAt(std::size_t at);
        PyObject *&valueAt(std::size_t at);
        PyObject *findMore(std::uint32_t key) const;
    };

}
