#include "core/vspace/vtypeless.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/Prefix.hpp"

namespace tvx
{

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

    // Copies the fields, then shares the source's mapping under its busy bit: the
    // source may be mapped by another thread meanwhile. A copy is never on the
    // modified list, so it starts at most read-mapped.
    vtypeless &vtypeless::operator=(const vtypeless &other)
    {
        if (this == &other) {
            return *this;
        }
        m_address = other.m_address;
        m_memspace = other.m_memspace;
        m_access_mode = other.m_access_mode;
        m_cached_size = other.m_cached_size;
        // A source seen neither mapped nor busy has no mapping to share: its
        // mapping is not read, so the copy needs no latch (tree walks copy many
        // handles before their first mapping).
        if (other.m_resource_flags.load(std::memory_order_acquire) == 0) {
            m_resource_flags.store(0, std::memory_order_release);
            m_mem_lock = MemLock();
            return *this;
        }
        ReadLatch::WriteOnlyLock guard(other.m_resource_flags);
        guard.lock();
        // Only this thread writes the target's word: a store, not a swap.
        m_resource_flags.store(other.m_resource_flags.load(std::memory_order_relaxed) & RESOURCE_READ,
                               std::memory_order_release);
        m_mem_lock = other.m_mem_lock;
        guard.unlock();
        return *this;
    }

    void vtypeless::reset()
    {
        m_mem_lock = MemLock();
        m_address = 0;
        m_memspace = nullptr;
        m_resource_flags.store(0, std::memory_order_release);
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
        // A handle may outlive its prefix's close (whoever held the fixture): the
        // prefix is gone, so there is nothing left to map. (The allocator is not
        // asked: it is built over a space that does not have it yet.)
        if (!m_memspace->getPrefixPtr()) {
            throwInaccessible();
        }
        return m_memspace->getPrefix().mapRange(m_address, size, m_access_mode | extra);
    }

    void vtypeless::throwInaccessible()
    {
        throwNow(THROWF(InternalException) << "Object instance inaccessible");
    }

    void vtypeless::clearState()
    {
        m_resource_flags.store(0, std::memory_order_release);
        m_cached_size.reset();
    }

}
