/*
 * Forwards writes and discards on a mapping to its shared page lock, which is told what became
 * dirty by address, not by pointer.
 */
#include "core/memory/MemLock.hpp"

#include <cstddef>

#include "core/memory/ResourceLock.hpp"

namespace tvx
{

    void *MemLock::modify()
    {
        m_lock->setDirty();
        return m_buffer;
    }

    void MemLock::modify(void *p, std::uint64_t size)
    {
        if (size == 0) {
            return;
        }
        const std::uint64_t begin = m_lock->getAddressOf(p);
        m_lock->setDirty(begin, begin + size);
    }

    MemLock MemLock::getSubrange(std::uint64_t offset) const
    {
        return MemLock(static_cast<std::byte *>(m_buffer) + offset, m_lock);
    }

    void MemLock::release()
    {
        m_lock.reset();
        m_buffer = nullptr;
    }

    void MemLock::discard()
    {
        // An empty mapping has no lock, so discarding one, or discarding twice, does nothing.
        if (m_lock) {
            m_lock->discard();
        }
        release();
    }

}
