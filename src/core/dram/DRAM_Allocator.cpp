/*
 * Serves each allocation with one page, taken from the free set if it has any and otherwise from
 * the next page number. Freeing reverses this: a page below the top joins the set, while the top
 * page lowers m_next_page past the free pages under it, so the highest page in range is always an
 * allocated one. The lookups answer from these two members alone, after dividing the address by
 * the page size.
 */
#include "core/dram/DRAM_Allocator.hpp"

#include <algorithm>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {

        // Called from the member initializer because m_page_size is const; a zero would otherwise
        // reach the divisions in the methods below.
        std::uint64_t checkedPageSize(std::uint64_t page_size)
        {
            if (page_size == 0) {
                THROWF(InternalException) << "DRAM_Allocator: invalid page size (" << page_size << ")";
            }
            return page_size;
        }

    }

    DRAM_Allocator::DRAM_Allocator(std::uint64_t page_size) : m_page_size(checkedPageSize(page_size)) {}

    DRAM_Allocator::DRAM_Allocator(const std::unordered_set<std::uint64_t> &allocs, std::uint64_t page_size)
        : DRAM_Allocator(page_size)
    {
        update(allocs);
    }

    std::optional<Allocator::Address> DRAM_Allocator::tryAlloc(std::uint64_t size, std::uint32_t, bool, std::uint8_t,
                                                               std::uint8_t)
    {
        // A size of 0 passes and still takes a full page.
        if (size > m_page_size) {
            return std::nullopt;
        }
        if (!m_free_pages.empty()) {
            // The set is unordered, so which of several free pages is reused is unspecified.
            const std::uint64_t page = *m_free_pages.begin();
            m_free_pages.erase(m_free_pages.begin());
            return Address(page * m_page_size);
        }
        return Address(m_next_page++ * m_page_size);
    }

    void DRAM_Allocator::free(Address address)
    {
        const std::uint64_t page = address / m_page_size;
        if (page == 0 || page >= m_next_page) {
            THROWF(InternalException) << "DRAM_Allocator: invalid free address (" << address << ")";
        }
        // Tested before the double free check, so an address inside an already free page also
        // returns quietly.
        if (address % m_page_size != 0) {
            return;
        }
        if (m_free_pages.count(page)) {
            THROWF(InternalException) << "DRAM_Allocator: double free (" << address << ")";
        }
        if (page + 1 != m_next_page) {
            m_free_pages.insert(page);
            return;
        }
        // The top page goes: free pages right below it go with it.
        m_next_page = page;
        // The loop stops at the first allocated page: with pages 1 to 4 handed out and 2 and 3
        // free, freeing page 4 takes m_next_page from 5 to 2.
        while (m_next_page > 1 && m_free_pages.erase(m_next_page - 1)) {
            --m_next_page;
        }
    }

    std::uint64_t DRAM_Allocator::getAllocSize(Address address) const
    {
        // Plain arithmetic that does not ask whether the page is allocated.
        return m_page_size - address % m_page_size;
    }

    bool DRAM_Allocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        const std::uint64_t page = address / m_page_size;
        // Only a page's first address counts here, whereas findAllocation accepts an address
        // anywhere in the page.
        if (page == 0 || page >= m_next_page || address % m_page_size != 0 || m_free_pages.count(page)) {
            return false;
        }
        if (size_of_result) {
            *size_of_result = m_page_size;
        }
        return true;
    }

    Allocator::AllocationInfo DRAM_Allocator::findAllocation(Address address) const
    {
        const std::uint64_t page = address / m_page_size;
        if (page == 0 || page >= m_next_page || m_free_pages.count(page)) {
            throwNow(THROWF(BadAddressException) << "Invalid address: " << address);
        }
        return {Address(page * m_page_size), m_page_size};
    }

    // Allocations and frees take effect at once, so there is nothing to commit and detach undoes
    // nothing.
    void DRAM_Allocator::commit() {}

    void DRAM_Allocator::detach() {}

    Allocator::Address DRAM_Allocator::firstAlloc() const
    {
        return Address(m_page_size);
    }

    void DRAM_Allocator::update(const std::unordered_set<std::uint64_t> &allocs)
    {
        if (allocs.empty()) {
            return;
        }
        // Pages handed out without a free page in between would be handed out again.
        if (!m_free_pages.empty() || m_next_page != 1) {
            THROWF(InternalException) << "DRAM_Allocator: update called on non-empty allocator";
        }
        std::uint64_t next_page = 1;
        for (std::uint64_t address : allocs) {
            if (address % m_page_size != 0) {
                THROWF(InternalException) << "DRAM_Allocator: invalid alloc address (" << address << ")";
            }
            next_page = std::max(next_page, address / m_page_size + 1);
        }
        // Built aside: nothing changes unless every address was valid.
        std::unordered_set<std::uint64_t> free_pages;
        // For addresses 4096 and 12288 with pages of 4096 bytes, next_page is 4 and page 2 becomes
        // free.
        for (std::uint64_t page = 1; page < next_page; ++page) {
            if (!allocs.count(page * m_page_size)) {
                free_pages.insert(page);
            }
        }
        m_free_pages = std::move(free_pages);
        m_next_page = next_page;
    }

}
