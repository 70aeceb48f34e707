#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/memory/ResourceLock.hpp"

namespace tvx
{


    // What a mapping hands out: a pointer into a page lock's buffer and a shared
    // reference that keeps the lock alive while the mapping is held.
    class MemLock
    {
    public:
        MemLock() = default;
        MemLock(void *buffer, std::shared_ptr<ResourceLock> lock) : m_buffer(buffer), m_lock(std::move(lock)) {}
        MemLock(const MemLock &) = default;
        MemLock &operator=(const MemLock &) = default;
        // The source is left empty. Inline: every step of a tree walk moves one.
        MemLock(MemLock &&other) noexcept : m_buffer(other.m_buffer), m_lock(std::move(other.m_lock))
        {
            other.m_buffer = nullptr;
        }
        MemLock &operator=(MemLock &&other) noexcept
        {
            if (this != &other) {
                m_buffer = other.m_buffer;
                m_lock = std::move(other.m_lock);
                other.m_buffer = nullptr;
                other.m_lock.reset();
            }
            return *this;
        }

        // Marks the whole lock dirty and returns the buffer for writing.
        // REQUIRES: not empty.
        void *modify();
        // Marks [p, p + size) of the buffer as written; a zero size changes nothing.
        // REQUIRES: not empty, p inside the lock's buffer.
        void modify(void *p, std::uint64_t size);
        // A mapping `offset` bytes further into the same lock.
        MemLock getSubrange(std::uint64_t offset) const;
        std::shared_ptr<ResourceLock> lock() const { return m_lock; }
        long use_count() const { return m_lock.use_count(); }
        // The lock's bytes have moved to another lock (or were rolled back): map the
        // range again to read or write. Inline: every read through a mapped handle asks.
        bool isRetired() const { return m_lock && m_lock->isRetired(); }
        void release();
        // Drops the lock's pending changes, then releases.
        void discard();

        void *getBuffer() const { return m_buffer; }
        explicit operator bool() const { return m_lock != nullptr; }

        bool operator==(const MemLock &other) const
        {
            return m_buffer == other.m_buffer && m_lock == other.m_lock;
        }
        bool operator!=(const MemLock &other) const { return !(*this == other); }

    private:
        void *m_buffer = nullptr;
        std::shared_ptr<ResourceLock> m_lock;
    };

}
