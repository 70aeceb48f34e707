/*
 * Keeps one count as its whole state: a record is handed out when its number is below the count,
 * so allocating raises the count and freeing the last record lowers it. Lookups round an address
 * down to the start of its record before asking for the number. Methods that use the count call
 * settle first, which applies a count left for later; setMaxAddress and reset set the count
 * themselves and drop that pending work.
 */
#include "core/memory/AlgoAllocator.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    AlgoAllocator::AlgoAllocator(AddressFn address_fn, IndexFn index_fn, std::uint64_t record_size)
        : m_address_fn(std::move(address_fn))
        , m_index_fn(std::move(index_fn))
        , m_record_size(record_size)
    {
    }

    void AlgoAllocator::invalidAddress(Address address)
    {
        throwNow(THROWF(BadAddressException) << "AlgoAllocator: invalid address " << address);
    }

    std::optional<AlgoAllocator::Address> AlgoAllocator::tryAlloc(std::uint64_t, std::uint32_t, bool, std::uint8_t,
                                                                  std::uint8_t)
    {
        settle();
        return m_address_fn(m_count++);
    }

    void AlgoAllocator::free(Address address)
    {
        settle();
        if (address % m_record_size != 0) {
            return;
        }
        const unsigned int i = m_index_fn(address);
        // An empty allocator is refused here too: with a count of 0 no number passes, so m_count -
        // 1 below cannot wrap.
        if (i >= m_count) {
            invalidAddress(address);
        }
        if (i == m_count - 1) {
            m_count = i;
        }
    }

    std::uint64_t AlgoAllocator::getAllocSize(Address address) const
    {
        settle();
        const std::uint64_t r = address % m_record_size;
        if (m_index_fn(address - r) >= m_count) {
            invalidAddress(address);
        }
        return m_record_size - r;
    }

    bool AlgoAllocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        settle();
        const std::uint64_t r = address % m_record_size;
        if (m_index_fn(address - r) >= m_count) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = m_record_size - r;
        }
        return true;
    }

    Allocator::AllocationInfo AlgoAllocator::findAllocation(Address address) const
    {
        settle();
        const Address start = address - address % m_record_size;
        if (m_index_fn(start) >= m_count) {
            throwNow(THROWF(BadAddressException) << "Invalid address: " << address);
        }
        return {start, m_record_size};
    }

    void AlgoAllocator::setMaxAddress(Address address)
    {
        std::lock_guard<std::recursive_mutex> guard(m_pending_mutex);
        m_max_address_fn = nullptr;
        m_pending.store(false, std::memory_order_release);
        // The + 1 turns a number into a count: with 4096-byte records, an address 100 bytes into
        // record 5 is rounded to its start and gives a count of 6.
        m_count = m_index_fn(address - address % m_record_size) + 1;
    }

    void AlgoAllocator::reset()
    {
        std::lock_guard<std::recursive_mutex> guard(m_pending_mutex);
        m_max_address_fn = nullptr;
        m_pending.store(false, std::memory_order_release);
        m_count = 0;
    }

    void AlgoAllocator::setMaxAddressLater(std::function<Address()> fn)
    {
        std::lock_guard<std::recursive_mutex> guard(m_pending_mutex);
        m_max_address_fn = std::move(fn);
        m_pending.store(true, std::memory_order_release);
    }

    std::uint32_t AlgoAllocator::getCount() const
    {
        settle();
        return m_count;
    }

    void AlgoAllocator::settleNow() const
    {
        std::lock_guard<std::recursive_mutex> guard(m_pending_mutex);
        // Another thread may have settled the count while this one waited for the lock. The
        // missing function covers a call that fn() itself makes back into this allocator: the
        // recursive mutex lets it in, and it goes on with the old count.
        if (!m_pending.load(std::memory_order_relaxed) || !m_max_address_fn) {
            return;
        }
        const std::function<Address()> fn = std::move(m_max_address_fn);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly for the
        // test above.
        m_max_address_fn = nullptr;
        const Address address = fn();
        if (address != 0) {
            m_count = m_index_fn(address - address % m_record_size) + 1;
        }
        // Cleared after the count is set, so that a thread whose settle reads false also sees the
        // new count.
        m_pending.store(false, std::memory_order_release);
    }

}
