#include "core/dram/DRAM_Prefix.hpp"

#include <cstring>
#include <stdexcept>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {

        std::uint64_t checkedPageSize(std::uint64_t page_size)
        {
            // Every address is divided by it.
            if (page_size == 0) {
                THROWF(InternalException) << "DRAM_Prefix: invalid page size (" << page_size << ")";
            }
            return page_size;
        }

    }

    DRAM_Prefix::MemoryPage::MemoryPage(StorageContext context, std::uint64_t address, std::uint64_t page_size)
        : m_lock(std::make_shared<DP_Lock>(context, address, page_size, FlagSet<AccessOptions>(), 0, 0, nullptr))
        , m_buffer(m_lock->getBuffer())
    {
    }

    DRAM_Prefix::MemoryPage::MemoryPage(MemoryPage &&other) noexcept
        : m_lock(std::move(other.m_lock))
        , m_buffer(other.m_buffer)
    {
        other.m_buffer = nullptr;
    }

    DRAM_Prefix::MemoryPage &DRAM_Prefix::MemoryPage::operator=(MemoryPage &&other) noexcept
    {
        if (this != &other) {
            m_lock = std::move(other.m_lock);
            m_buffer = other.m_buffer;
            other.m_lock.reset();
            other.m_buffer = nullptr;
        }
        return *this;
    }

    bool DRAM_Prefix::MemoryPage::resetDirtyFlag()
    {
        return m_lock->resetDirtyFlag();
    }

    DRAM_Prefix::DRAM_Prefix(std::uint64_t page_size)
        : Prefix("/sys/DRAM")
        , m_page_size(checkedPageSize(page_size))
        , m_storage(page_size)
        , m_dirty_cache(page_size)
        , m_context {m_dirty_cache, m_storage}
    {
    }

    DRAM_Prefix::~DRAM_Prefix()
    {
        close(nullptr);
    }

    DRAM_Prefix::MemoryPage &DRAM_Prefix::getPage(std::uint64_t page_num)
    {
        auto it = m_pages.find(page_num);
        if (it == m_pages.end()) {
            it = m_pages.emplace(page_num, MemoryPage(m_context, page_num * m_page_size, m_page_size)).first;
        }
        return it->second;
    }

    MemLock DRAM_Prefix::mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access)
    {
        const std::uint64_t page_num = address / m_page_size;
        const std::uint64_t offset = address % m_page_size;
        // Compared as remaining room: offset + size could wrap.
        if (size > m_page_size - offset) {
            THROWF(InternalException) << "DRAM_Prefix: invalid range requested (@" << address << ", size = " << size
                                      << ")";
        }
        MemoryPage &page = getPage(page_num);
        if (access[AccessOptions::write]) {
            page.m_lock->setDirty();
        }
        return MemLock(page.m_buffer + offset, page.m_lock);
    }

    std::uint32_t DRAM_Prefix::getStateNum(bool) const
    {
        return 0;
    }

    std::uint32_t DRAM_Prefix::commit(ProcessTimer *)
    {
        return getStateNum(false);
    }

    void DRAM_Prefix::close(ProcessTimer *)
    {
        for (auto &[page_num, page] : m_pages) {
            page.resetDirtyFlag();
        }
        m_pages.clear();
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
        MemoryPage &page = getPage(page_num);
        if (mark_dirty) {
            page.m_lock->setDirty();
        }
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
        for (const auto &[page_num, page] : other.m_pages) {
            std::memcpy(update(page_num, false), page.m_buffer, m_page_size);
        }
        for (auto it = m_pages.begin(); it != m_pages.end();) {
            if (other.m_pages.count(it->first)) {
                ++it;
                continue;
            }
            // A dropped page must not be handed out by a later flushDirty.
            it->second.resetDirtyFlag();
            it = m_pages.erase(it);
        }
        return *this;
    }

    std::uint64_t DRAM_Prefix::size() const
    {
        return m_page_size * m_pages.size();
    }

}
