/*
 * Hands out addresses with no rounding and no reuse, and logs every request and free, so that
 * tests can see exactly what code under test allocates. Both kinds of allocation go through place,
 * which also produces the failures a test asks for. ExactSpace joins the allocator to a prefix
 * that asks it, on each mapping, whether the range lies inside a live record, and counts those
 * that do not. The allocator's public methods take its mutex; place relies on its caller holding
 * it.
 */
#include "support/ExactAllocator.hpp"

#include <cstring>

#include "core/exception/ThrowIt.hpp"

namespace tvx::test
{

    // Starting at the second page keeps address 0 from ever being handed out.
    ExactAllocator::ExactAllocator(std::uint64_t page_size) : m_page_size(page_size), m_next(page_size) {}

    std::optional<Allocator::Address> ExactAllocator::place(std::uint64_t size, const Request &request)
    {
        m_requests.push_back(request);
        // Passes are used up before failures: after failAfter(2, 1) two requests succeed, the
        // third returns nothing and the fourth succeeds. The failed request stays in the log with
        // address 0.
        if (m_passes > 0) {
            --m_passes;
        } else if (m_failures > 0) {
            --m_failures;
            return std::nullopt;
        }
        const std::uint64_t offset = m_next % m_page_size;
        // A record that does not fit in the rest of its page moves to the next one. With pages of
        // 4096 and m_next at 8000, 192 bytes remain: a size of 192 stays at 8000, while 300 goes
        // to 8192. A record larger than a page starts at a page boundary and runs on into the
        // following pages.
        if (size > m_page_size - offset && offset != 0) {
            m_next += m_page_size - offset;
        }
        const std::uint64_t address = m_next;
        // An empty record still uses up one byte, so that no two records share an address.
        m_next += size == 0 ? 1 : size;
        m_live[address] = size;
        m_requests.back().m_address = address;
        return Address(address);
    }

    std::optional<Allocator::Address> ExactAllocator::tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool,
                                                               std::uint8_t realm_id, std::uint8_t locality)
    {
        std::lock_guard guard(m_mutex);
        return place(size, {size, slot_num, realm_id, locality, false, 0});
    }

    std::optional<std::uint64_t> ExactAllocator::tryAllocUnique(std::uint64_t size, std::uint32_t slot_num, bool,
                                                                std::uint8_t realm_id, std::uint8_t locality)
    {
        std::lock_guard guard(m_mutex);
        auto address = place(size, {size, slot_num, realm_id, locality, true, 0});
        if (!address) {
            return std::nullopt;
        }
        // The instance ID is taken only after the allocation succeeded, so failed requests skip
        // none. The mask makes it wrap to 0 after its largest value.
        const std::uint16_t instance_id = m_next_instance;
        m_next_instance = static_cast<std::uint16_t>((m_next_instance + 1) & UniqueAddress::INSTANCE_ID_MASK);
        return UniqueAddress(*address, instance_id).getValue();
    }

    void ExactAllocator::free(Address address)
    {
        std::lock_guard guard(m_mutex);
        // A second free of an address finds no live entry and is reported like one never
        // allocated. Freed space is not given out again, so a stale address never matches a newer
        // record.
        if (m_live.erase(address) == 0) {
            THROWF(InternalException) << "ExactAllocator: free of an unallocated address";
        }
        m_freed.push_back(address);
    }

    std::uint64_t ExactAllocator::getAllocSize(Address address) const
    {
        std::lock_guard guard(m_mutex);
        auto it = m_live.find(address);
        return it == m_live.end() ? 0 : it->second;
    }

    bool ExactAllocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        std::lock_guard guard(m_mutex);
        auto it = m_live.find(address);
        if (it == m_live.end()) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = it->second;
        }
        return true;
    }

    bool ExactAllocator::covers(std::uint64_t address, std::uint64_t size) const
    {
        std::lock_guard guard(m_mutex);
        // upper_bound gives the first record starting after the address, so only the one before it
        // can contain the range. For a record of 100 bytes at 4096, (4100, 96) ends at 4196 and is
        // covered, while (4100, 97) is not. A range across two adjacent records is not covered
        // either.
        auto it = m_live.upper_bound(address);
        if (it == m_live.begin()) {
            return false;
        }
        --it;
        return address + size <= it->first + it->second;
    }

    std::size_t ExactAllocator::liveCount() const
    {
        std::lock_guard guard(m_mutex);
        return m_live.size();
    }

    std::vector<ExactAllocator::Request> ExactAllocator::requests() const
    {
        std::lock_guard guard(m_mutex);
        return m_requests;
    }

    std::vector<std::uint64_t> ExactAllocator::freed() const
    {
        std::lock_guard guard(m_mutex);
        return m_freed;
    }

    // Only the logs are emptied; live records, the next address and pending failures stay.
    void ExactAllocator::clearLog()
    {
        std::lock_guard guard(m_mutex);
        m_requests.clear();
        m_freed.clear();
    }

    void ExactAllocator::failAfter(int passes, int failures)
    {
        std::lock_guard guard(m_mutex);
        m_passes = passes;
        m_failures = failures;
    }

    MemLock CheckedDRAMPrefix::mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access)
    {
        ++m_mappings;
        // A stray range is counted and still mapped, so the code under test runs on and the test
        // checks the counter afterwards.
        if (!m_allocator.covers(address, size)) {
            ++m_stray_mappings;
        }
        return DRAM_Prefix::mapRange(address, size, access);
    }

    // The prefix checks against the same allocator that the memspace allocates from, so the
    // allocator has to exist first.
    ExactSpace::ExactSpace(std::uint64_t page_size)
        : m_allocator(std::make_shared<ExactAllocator>(page_size))
        , m_prefix(std::make_shared<CheckedDRAMPrefix>(page_size, *m_allocator))
        , m_memspace(m_prefix, m_allocator)
    {
    }

    std::vector<std::uint8_t> ExactSpace::bytesAt(std::uint64_t address, std::size_t size)
    {
        std::vector<std::uint8_t> result(size);
        const std::uint64_t page = m_prefix->getPageSize();
        for (std::size_t i = 0; i < size; ++i) {
            // The page is looked up for each byte, so a range may cross pages. Going through
            // update rather than mapRange leaves the mapping counters alone.
            const auto *at = static_cast<const std::uint8_t *>(m_prefix->update((address + i) / page, false));
            result[i] = at[(address + i) % page];
        }
        return result;
    }

    void ExactSpace::poke(std::uint64_t address, const std::vector<std::uint8_t> &bytes)
    {
        const std::uint64_t page = m_prefix->getPageSize();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            auto *at = static_cast<std::uint8_t *>(m_prefix->update((address + i) / page, true));
            at[(address + i) % page] = bytes[i];
        }
    }

    std::uint64_t ExactSpace::u64At(std::uint64_t address)
    {
        const auto bytes = bytesAt(address, 8);
        std::uint64_t value;
        // Copied rather than cast, since the address need not be aligned; the value is in the
        // machine's byte order.
        std::memcpy(&value, bytes.data(), 8);
        return value;
    }

}
