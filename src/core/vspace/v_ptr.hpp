#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/memory/Allocator.hpp"
#include "core/memory/Memspace.hpp"
#include "core/vspace/vtypeless.hpp"

namespace tvx
{

    // A record type is of fixed size when its size is a constant of the type.
    template <typename T>
    concept FixedSizeRecord = requires { typename std::integral_constant<std::size_t, T::sizeOf()>; };

    template <typename T> constexpr std::size_t fixedSizeOf()
    {
        if constexpr (FixedSizeRecord<T>) {
            return T::sizeOf();
        } else {
            return 0;
        }
    }

    // A typed persistent pointer to an overlay record T, mapped lazily: the first
    // read maps the record for reading, the first modify remaps it for writing,
    // marks it dirty and lists the pointer as modified in its memory space.
    // SLOT is the allocator slot of new records (used by v_object), REALM the realm
    // whose allocation size is the record size when T is not of fixed size.
    // Callers test for null before reading, modifying or destroying.
    template <typename T, std::uint32_t SLOT = 0, std::uint8_t REALM = 0> class v_ptr : public vtypeless
    {
    public:
        using data_t = T;
        static constexpr std::uint32_t SLOT_NUM = SLOT;
        static constexpr std::uint8_t REALM_ID = REALM;

        using vtypeless::vtypeless;
        v_ptr() = default;

        // Maps the record for reading unless it already is mapped. A mapping whose
        // lock was retired (an atomic section ended or was cancelled, or a wider
        // lock took its pages) is mapped again: its bytes no longer follow the
        // record, and a read through it would miss later writes or show cancelled ones.
        void assureInitialized() const
        {
            if ((getFlags() & RESOURCE_READ) && !m_mem_lock.isRetired()) {
                return;
            }
            mapForRead();
        }

        // As assureInitialized, mapping exactly `size` bytes; the cached size is
        // neither read nor written.
        void assureInitialized(std::uint64_t size) const
        {
            if (isMappedLive()) {
                return;
            }
            ReadLatch::WriteOnlyLock guard(m_resource_flags);
            if (!guard.lockSet()) {
                return;
            }
            m_mem_lock = mapRange(size, AccessOptions::read);
            guard.commit_set();
        }

        // As assureInitialized, without the latch: for a pointer being made, which
        // no other thread can reach yet. REQUIRES: that, and nothing mapped.
        void assureInitializedUnshared() const
        {
            m_mem_lock = mapRange(fetchSize(), AccessOptions::read);
            m_resource_flags.store(RESOURCE_READ, std::memory_order_release);
        }

        // assureInitialized's mapping: out of line, so that the mapped case stays small.
        [[gnu::noinline]] void mapForRead() const
        {
            if (isMappedLive()) {
                return;
            }
            ReadLatch::WriteOnlyLock guard(m_resource_flags);
            if (!guard.lockSet()) {
                return;
            }
            m_mem_lock = mapRange(fetchSize(), AccessOptions::read);
            guard.commit_set();
        }

        const T *getData() const
        {
            assureInitialized();
            return static_cast<const T *>(m_mem_lock.getBuffer());
        }

        const T &operator*() const { return *getData(); }
        const T *operator->() const { return getData(); }

        // The writable record; maps it for writing unless it already is. A write
        // mapping whose lock was retired (the atomic section that made it ended)
        // is mapped again: its bytes now live in the lock of the enclosing state.
        T &modify()
        {
            if (getFlags() & RESOURCE_WRITE) {
                if (!m_mem_lock.isRetired()) {
                    return *static_cast<T *>(m_mem_lock.getBuffer());
                }
                detach();
            }
            WriteLatch::WriteOnlyLock guard(m_resource_flags);
            if (!guard.lockSet()) {
                return *static_cast<T *>(m_mem_lock.getBuffer());
            }
            m_mem_lock.release();
            try {
                m_mem_lock = mapRange(fetchSize(), AccessOptions::read | AccessOptions::write);
                m_mem_lock.modify();
                m_memspace->addModified(this);
            } catch (...) {
                // The old mapping is gone: the flag word must not claim one.
                m_mem_lock.release();
                guard.commit_reset();
                throw;
            }
            guard.commit_set();
            return *static_cast<T *>(m_mem_lock.getBuffer());
        }

        // Lets the record release what it owns elsewhere, frees its allocation and
        // leaves a null pointer that keeps its memory space and access options.
        void destroy()
        {
            getData()->destroy(*m_memspace);
            m_mem_lock.release();
            m_memspace->free(m_address);
            m_address = 0;
            clearState();
        }

        // Read-mapped through a lock that still holds the record; a retired
        // mapping is dropped here so that the caller maps again.
        bool isMappedLive() const
        {
            if (!(getFlags() & RESOURCE_READ)) {
                return false;
            }
            if (!m_mem_lock.isRetired()) {
                return true;
            }
            detach();
            return false;
        }

        // The record size: cached, the fixed size of T, or asked of the allocator once.
        std::uint32_t fetchSize() const
        {
            if (m_cached_size) {
                return *m_cached_size;
            }
            if constexpr (FixedSizeRecord<T>) {
                m_cached_size = static_cast<std::uint32_t>(T::sizeOf());
            } else {
                // A closed space has no allocator left to ask.
                if (m_memspace->isClosed()) {
                    throwInaccessible();
                }
                m_cached_size = static_cast<std::uint32_t>(m_memspace->getAllocator().getAllocSize(m_address, REALM));
            }
            return *m_cached_size;
        }
    };

}
