#include "core/vspace/vtypeless.hpp"

#include "core/memory/Memspace.hpp"
#include "core/memory/Prefix.hpp"

namespace tvx
{

    vtypeless::vtypeless(Memspace &memspace, Address address, FlagSet<AccessOptions> access_mode)
        : m_address(address)
        , m_memspace(&memspace)
        , m_access_mode(access_mode)
    {
    }

    vtypeless::vtypeless(Memspace &memspace, Address address, MemLock &&mem_lock, std::uint16_t flags,
                         FlagSet<AccessOptions> access_mode)
        : m_address(address)
        , m_memspace(&memspace)
        , m_resource_flags(flags)
        , m_access_mode(access_mode)
        , m_mem_lock(mem_lock)
    {
    }

    vtypeless::vtypeless(const vtypeless &other)
    {
        *this = other;
    }

    vtypeless::vtypeless(vtypeless &&other) noexcept
    {
        *this = std::move(other);
    }

    // Copies the fields, then takes the source's mapping under its busy bit. A copy is
    // never on the modified list, so it starts at most read-mapped.
    template <typename Source> void vtypeless::assignFrom(Source &&other)
    {
        m_address = other.m_address;
        m_memspace = other.m_memspace;
        m_access_mode = other.m_access_mode;
        m_cached_size = other.m_cached_size;
        ReadLatch::WriteOnlyLock guard(other.m_resource_flags);
        guard.lock();
        m_resource_flags.exchange(other.m_resource_flags.load() & RESOURCE_READ);
        m_mem_lock = std::forward<Source>(other).m_mem_lock;
        guard.unlock();
    }

    vtypeless &vtypeless::operator=(const vtypeless &other)
    {
        if (this != &other) {
            assignFrom(other);
        }
        return *this;
    }

    vtypeless &vtypeless::operator=(vtypeless &&other) noexcept
    {
        if (this != &other) {
            assignFrom(std::move(other));
            other.m_address = 0;
            other.m_memspace = nullptr;
        }
        return *this;
    }

    void vtypeless::reset()
    {
        m_mem_lock = MemLock();
        m_address = 0;
        m_memspace = nullptr;
        m_resource_flags.exchange(0);
        m_cached_size.reset();
    }

    void vtypeless::detach() const
    {
        DetachLatch::WriteOnlyLock guard(m_resource_flags);
        if (!guard.lockReset()) {
            return;
        }
        m_mem_lock = MemLock();
        guard.commit_reset();
    }

    MemLock vtypeless::mapRange(std::uint64_t size, FlagSet<AccessOptions> extra) const
    {
        return m_memspace->getPrefix().mapRange(m_address, size, m_access_mode | extra);
    }

    void vtypeless::clearState()
    {
        m_resource_flags.exchange(0);
        m_cached_size.reset();
    }

}
