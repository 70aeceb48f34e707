/*
 * Serves address requests from a counter that moves up and is not wound back by a free, while a
 * map of live allocations answers the size queries. Requests are recorded apart from the log of
 * calls; a log passed in belongs to the caller and must outlive the spy.
 */
#include "support/SpyAllocator.hpp"

namespace tvx::test
{

    // Starting m_next at one unit keeps address 0 from being the first one given out.
    SpyAllocator::SpyAllocator(std::uint64_t unit, std::vector<std::string> *log)
        : m_unit(unit)
        , m_next(unit)
        , m_log(log ? log : &m_own_log)
    {
    }

    std::optional<Allocator::Address> SpyAllocator::tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                                             std::uint8_t realm_id, std::uint8_t locality)
    {
        // Recorded ahead of the exhausted check, so refused requests show up in m_requests too.
        m_requests.push_back({size, slot_num, aligned, realm_id, locality});
        if (m_exhausted) {
            return std::nullopt;
        }
        const std::uint64_t address = m_next;
        // Rounds up to whole units. A size of 0 still takes one, or the next request would get the
        // same address. With a unit of 4096, a size of 4097 takes two units and moves m_next by
        // 8192.
        const std::uint64_t units = size == 0 ? 1 : (size + m_unit - 1) / m_unit;
        m_next += units * m_unit;
        m_allocations[address] = size;
        return Address(address);
    }

    void SpyAllocator::free(Address address)
    {
        m_log->push_back("allocator.free");
        m_allocations.erase(address);
    }

    std::uint64_t SpyAllocator::getAllocSize(Address address) const
    {
        auto it = m_allocations.find(address);
        return it == m_allocations.end() ? 0 : it->second;
    }

    bool SpyAllocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        auto it = m_allocations.find(address);
        if (it == m_allocations.end()) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = it->second;
        }
        return true;
    }

    void SpyAllocator::commit()
    {
        m_log->push_back("allocator.commit");
    }

    void SpyAllocator::detach()
    {
        m_log->push_back("allocator.detach");
    }

    void SpyAllocator::close()
    {
        m_log->push_back("allocator.close");
    }

}
