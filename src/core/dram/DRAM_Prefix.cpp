/*
 * Keeps whole pages in memory and finds them by page number. mapRange splits an address into page
 * number and offset, looks in m_buffers, and falls back to addPage, which puts a new page in the
 * dense vector or, when it lies too far out, in the hash map. m_pages and m_buffers have to stay
 * equal in length and agree slot by slot, and m_page_count covers both containers. Writers mark a
 * page's lock dirty; flushDirty(fn) later drains those pages from m_dirty_cache. Pages that are
 * thrown away have their dirty flag reset first, so that a later drain does not see them.
 */
#include "core/dram/DRAM_Prefix.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {

        // Returns its argument so that the check can sit in the constructor's initializer list,
        // ahead of the members that are built from the size.
        std::uint64_t checkedPageSize(std::uint64_t page_size)
        {
            // Every address is divided by it.
            if (page_size == 0) {
                THROWF(InternalException) << "DRAM_Prefix: invalid page size (" << page_size << ")";
            }
            return page_size;
        }

        // Cold and out of line, so that a mapping's fast path keeps a small frame.
        // The throw site (function, line) is the caller's.
        [[noreturn, gnu::cold, gnu::noinline]] void throwInvalidRange(const char *function, int line,
                                                                     std::uint64_t address, std::uint64_t size)
        {
            ThrowIt<InternalException>().fillBasicData(__FILE__, function, line)
                << "DRAM_Prefix: invalid range requested (@" << address << ", size = " << size << ")";
            // Reached only while another exception unwinds (ThrowIt then stays silent).
            std::abort();
        }

        // 4096 gives 12, 3000 gives 0. Zero tells mapRange to divide; a page size of 1 also ends
        // up there, and dividing by 1 is still correct.
        unsigned shiftOf(std::uint64_t page_size)
        {
            return page_size > 1 && std::has_single_bit(page_size) ? std::countr_zero(page_size) : 0;
        }

    }

    // m_buffer is read from m_lock, so m_lock has to stay declared before it.
    DRAM_Prefix::MemoryPage::MemoryPage(StorageContext context, std::uint64_t address, std::uint64_t page_size)
        : m_lock(std::make_shared<DP_Lock>(context, address, page_size, FlagSet<AccessOptions>(), 0, 0, nullptr))
        , m_buffer(m_lock->getBuffer())
    {
    }

    // Written by hand because a defaulted move would copy the raw pointer and leave the source
    // with a buffer but no lock.
    DRAM_Prefix::MemoryPage::MemoryPage(MemoryPage &&other) noexcept
        : m_lock(std::move(other.m_lock))
        , m_buffer(other.m_buffer)
    {
        other.m_buffer = nullptr;
    }

    DRAM_Prefix::MemoryPage &DRAM_Prefix::MemoryPage::operator=(MemoryPage &&other) noexcept
    {
        // Without this test a self-move would reset the lock just kept and lose the page.
        if (this != &other) {
            m_lock = std::move(other.m_lock);
            m_buffer = other.m_buffer;
            other.m_lock.reset();
            other.m_buffer = nullptr;
        }
        return *this;
    }

    // REQUIRES: a page with a lock; an empty slot would dereference null.
    bool DRAM_Prefix::MemoryPage::resetDirtyFlag()
    {
        return m_lock->resetDirtyFlag();
    }

    // Members are initialized in declaration order: m_page_size comes first, so a zero size throws
    // before the storage and the dirty cache exist, and both of those exist before m_context is
    // built from them.
    DRAM_Prefix::DRAM_Prefix(std::uint64_t page_size)
        : Prefix("/sys/DRAM")
        , m_page_size(checkedPageSize(page_size))
        , m_page_shift(shiftOf(page_size))
        , m_storage(page_size)
        , m_dirty_cache(page_size)
        , m_context {m_dirty_cache, m_storage}
    {
    }

    // Runs close while the dirty cache is still alive; a mapping held elsewhere can keep a page's
    // lock longer than this prefix.
    DRAM_Prefix::~DRAM_Prefix()
    {
        close(nullptr);
    }

    namespace
    {

        // Page numbers up to this many past the vector's end extend it; any
        // further is a far page.
        constexpr std::uint64_t DENSE_SLACK = 64;

    }

    // Vector pages come in ascending order, far pages in no particular order. fn must not add or
    // drop pages, since that would invalidate the iteration.
    template <typename Fn> void DRAM_Prefix::forEachPage(Fn &&fn) const
    {
        for (std::uint64_t page_num = 0; page_num < m_pages.size(); ++page_num) {
            if (m_pages[page_num].m_lock) {
                fn(page_num, m_pages[page_num]);
            }
        }
        for (const auto &[page_num, page] : m_far_pages) {
            fn(page_num, page);
        }
    }

    // An empty slot inside the vector settles the answer without a look at m_far_pages, because
    // addPage moves far pages in as soon as the vector covers their number.
    const DRAM_Prefix::MemoryPage *DRAM_Prefix::findPage(std::uint64_t page_num) const
    {
        if (page_num < m_pages.size()) {
            return m_pages[page_num].m_lock ? &m_pages[page_num] : nullptr;
        }
        auto it = m_far_pages.find(page_num);
        return it == m_far_pages.end() ? nullptr : &it->second;
    }

    // The reference returned may dangle after the next addPage, which can reallocate the vector.
    // The buffer address stays the same, as it belongs to the lock.
    DRAM_Prefix::MemoryPage &DRAM_Prefix::addPage(std::uint64_t page_num)
    {
        if (page_num >= m_pages.size()) {
            // With an empty vector the reach is 64: page 63 extends it, page 64 goes to the map.
            // With 64 slots the reach is 192.
            const std::uint64_t reach = 2 * m_pages.size() + DENSE_SLACK;
            if (page_num >= reach) {
                auto it = m_far_pages.find(page_num);
                if (it == m_far_pages.end()) {
                    it = m_far_pages.emplace(page_num, MemoryPage(m_context, page_num * m_page_size, m_page_size)).first;
                    ++m_page_count;
                }
                return it->second;
            }
            // Doubling keeps sequential creation cheap: with 11 slots, page 11 grows the vector to
            // 22, not 12.
            const std::uint64_t grown = std::max(page_num + 1, 2 * static_cast<std::uint64_t>(m_pages.size()));
            m_pages.resize(grown);
            m_buffers.resize(grown, nullptr);
            // Far pages the vector now reaches move into it.
            for (auto it = m_far_pages.begin(); it != m_far_pages.end();) {
                if (it->first < m_pages.size()) {
                    // Has to come before the move below, which nulls the source's m_buffer. The
                    // page is already counted, so m_page_count stays.
                    m_buffers[it->first] = it->second.m_buffer;
                    m_pages[it->first] = std::move(it->second);
                    it = m_far_pages.erase(it);
                } else {
                    ++it;
                }
            }
            // The requested page may itself have just moved in from the map. Making a new one
            // would discard its bytes and count it twice.
            if (m_pages[page_num].m_lock) {
                return m_pages[page_num];
            }
        }
        MemoryPage &page = m_pages[page_num];
        page = MemoryPage(m_context, page_num * m_page_size, m_page_size);
        m_buffers[page_num] = page.m_buffer;
        ++m_page_count;
        return page;
    }

    // REQUIRES: the page exists, since neither branch checks. The flag is reset before the lock is
    // let go because others may still share that lock.
    void DRAM_Prefix::dropPage(std::uint64_t page_num)
    {
        if (page_num < m_pages.size()) {
            m_pages[page_num].resetDirtyFlag();
            m_pages[page_num] = MemoryPage();
            m_buffers[page_num] = nullptr;
        } else {
            auto it = m_far_pages.find(page_num);
            it->second.resetDirtyFlag();
            m_far_pages.erase(it);
        }
        --m_page_count;
    }

    MemLock DRAM_Prefix::mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access)
    {
        const std::uint64_t page_num = m_page_shift ? address >> m_page_shift : address / m_page_size;
        const std::uint64_t offset = m_page_shift ? address & (m_page_size - 1) : address % m_page_size;
        // Compared as remaining room: offset + size could wrap.
        if (size > m_page_size - offset) [[unlikely]] {
            // Thrown before any lookup, so a refused range creates no page. For 4096-byte pages,
            // address 4088 leaves room for 8 bytes: size 8 passes, size 9 lands here.
            throwInvalidRange(__func__, __LINE__, address, size);
        }
        MemoryPage *page;
        std::byte *buffer;
        if (page_num < m_buffers.size() && (buffer = m_buffers[page_num]) != nullptr) [[likely]] {
            page = &m_pages[page_num];
        } else {
            page = &addPage(page_num);
            buffer = page->m_buffer;
        }
        // The caller reads the range next: let that miss overlap the lock's.
        __builtin_prefetch(buffer + offset);
        // Marked at mapping time, whether or not the caller then writes.
        if (access[AccessOptions::write]) {
            page->m_lock->setDirty();
        }
        // The mapping is given the page's lock along with the pointer, so its bytes survive a
        // later close or dropPage.
        return MemLock(buffer + offset, page->m_lock);
    }

    std::uint32_t DRAM_Prefix::getStateNum(bool) const
    {
        return 0;
    }

    // Writes nothing out: dirty pages stay dirty until flushDirty(fn) takes them.
    std::uint32_t DRAM_Prefix::commit(ProcessTimer *)
    {
        return getStateNum(false);
    }

    void DRAM_Prefix::close(ProcessTimer *)
    {
        forEachPage([](std::uint64_t, const MemoryPage &page) { page.m_lock->resetDirtyFlag(); });
        // Swapping with an empty vector frees the memory, where clear would keep the capacity. The
        // prefix stays usable and grows again from nothing.
        std::vector<MemoryPage>().swap(m_pages);
        std::vector<std::byte *>().swap(m_buffers);
        m_far_pages.clear();
        m_page_count = 0;
        // Every page is clean now: this hands nothing out and only lets the
        // cache's references go.
        m_dirty_cache.flushDirty([](std::uint64_t, const void *) {});
    }

    std::uint64_t DRAM_Prefix::getLastUpdated() const
    {
        return 0;
    }

    AccessType DRAM_Prefix::getAccessType() const
    {
        return AccessType::READ_WRITE;
    }

    BaseStorage &DRAM_Prefix::getStorage() const
    {
        return m_storage;
    }

    // The state number is ignored and the result is writable, so later changes show through a
    // snapshot.
    std::shared_ptr<Prefix> DRAM_Prefix::getSnapshot(std::optional<std::uint32_t>) const
    {
        return std::const_pointer_cast<Prefix>(shared_from_this());
    }

    std::uint64_t DRAM_Prefix::getDirtySize() const
    {
        throw std::runtime_error("DRAM_Prefix::getDirtySize operation not supported");
    }

    std::uint64_t DRAM_Prefix::flushDirty(std::uint64_t)
    {
        throw std::runtime_error("DRAM_Prefix::flushDirty operation not supported");
    }

    void DRAM_Prefix::flushDirty(std::function<void(std::uint64_t page_num, const void *data)> fn)
    {
        m_dirty_cache.flushDirty(std::move(fn));
    }

    void *DRAM_Prefix::update(std::uint64_t page_num, bool mark_dirty)
    {
        // The caller puts other bytes under mappings made before (a load or a
        // refresh): what was worked out from them is stale.
        newMappingEpoch();
        MemoryPage &page = getPage(page_num);
        if (mark_dirty) {
            page.m_lock->setDirty();
        }
        // A bare pointer that holds no lock: it is good while the page stays in this prefix or a
        // mapping keeps it.
        return page.m_buffer;
    }

    DRAM_Prefix &DRAM_Prefix::operator=(const DRAM_Prefix &other)
    {
        if (this == &other) {
            return *this;
        }
        if (other.m_page_size != m_page_size) {
            THROWF(InternalException) << "DRAM_Prefix: page size mismatch";
        }
        // Existing pages are overwritten in place, so mappings already made here see the new
        // bytes. A page that was dirty before stays dirty.
        other.forEachPage([this](std::uint64_t page_num, const MemoryPage &page) {
            std::memcpy(update(page_num, false), page.m_buffer, m_page_size);
        });
        // Collected first and dropped afterwards, because dropPage erases from the map that
        // forEachPage walks.
        std::vector<std::uint64_t> dropped;
        forEachPage([&](std::uint64_t page_num, const MemoryPage &) {
            if (!other.findPage(page_num)) {
                dropped.push_back(page_num);
            }
        });
        // A dropped page must not be handed out by a later flushDirty.
        for (std::uint64_t page_num : dropped) {
            dropPage(page_num);
        }
        return *this;
    }

    std::uint64_t DRAM_Prefix::size() const
    {
        return m_page_size * m_page_count;
    }

}
