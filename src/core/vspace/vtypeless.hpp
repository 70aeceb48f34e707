#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/MemLock.hpp"
#include "core/threading/ROWO_Mutex.hpp"

namespace tvx
{

    class Memspace;
    class PointerList;
    struct PointerLink;

    // The untyped part of a persistent pointer: the record's address in a memory
    // space and the lazily made mapping of its bytes. Everything that does not
    // depend on the record type lives here; v_ptr adds mapping, modification and
    // destruction. No virtual functions: pointers are values copied freely.
    //
    // The flag word holds 0 (unmapped), 0x0001 (read-mapped) or 0x0003
    // (write-mapped), plus the busy bit 0x0010 while one operation maps, remaps or
    // unmaps the pointer. A thread that sees a mapping bit also sees the mapping.
    class vtypeless
    {
    public:
        using Address = AddressType<std::uint64_t>;

        static constexpr std::uint16_t RESOURCE_READ = 0x0001;
        static constexpr std::uint16_t RESOURCE_WRITE = 0x0002;
        static constexpr std::uint16_t RESOURCE_BUSY = 0x0010;
        static constexpr std::uint16_t RESOURCE_MAPPED = RESOURCE_READ | RESOURCE_WRITE;

        // The latches of the flag word: read-mapping, write-mapping and unmapping.
        // Only they write the word while another thread may use the pointer, so a
        // holder releases it by a store.
        using ReadLatch = ROWO_Mutex<std::uint16_t, RESOURCE_READ, RESOURCE_READ, RESOURCE_BUSY, true>;
        using WriteLatch = ROWO_Mutex<std::uint16_t, RESOURCE_WRITE, RESOURCE_MAPPED, RESOURCE_BUSY, true>;
        using DetachLatch = ROWO_Mutex<std::uint16_t, RESOURCE_MAPPED, RESOURCE_MAPPED, RESOURCE_BUSY, true>;

        // The null pointer: every field zero or empty.
        vtypeless() = default;
        // The record at the address; nothing is mapped and the address is not checked.
        vtypeless(Memspace &memspace, Address address, FlagSet<AccessOptions> access_mode = {})
            : m_address(address)
            , m_memspace(&memspace)
            , m_access_mode(access_mode)
        {
        }
        // Starts with the given mapping and flag word; the mapping gains a holder.
        vtypeless(Memspace &memspace, Address address, MemLock &&mem_lock, std::uint16_t flags,
                  FlagSet<AccessOptions> access_mode);
        vtypeless(const vtypeless &other);
        vtypeless(vtypeless &&other) noexcept { *this = std::move(other); }
        // Releases the mapping; the memory space's lists name it as null from now on.
        ~vtypeless()
        {
            if (m_link) {
                unlink();
            }
        }

        // Shares the source's mapping. The copy is at most read-mapped: it is not on
        // the modified list, so its first modify must map, mark dirty and register.
        // The lists' entries name objects: neither assignment moves them.
        vtypeless &operator=(const vtypeless &other);
        // Takes the source's mapping over (again at most read-mapped); the source keeps
        // its flag word, access options and cached size, loses its address and space.
        // REQUIRES: no other thread uses the source: an rvalue's busy bit is not
        // taken, since tree walks move a handle at every step.
        vtypeless &operator=(vtypeless &&other) noexcept
        {
            if (this != &other) {
                m_address = other.m_address;
                m_memspace = other.m_memspace;
                m_access_mode = other.m_access_mode;
                m_cached_size = other.m_cached_size;
                m_resource_flags.store(other.m_resource_flags.load(std::memory_order_relaxed) & RESOURCE_READ,
                                       std::memory_order_release);
                m_mem_lock = std::move(other.m_mem_lock);
                other.m_address = 0;
                other.m_memspace = nullptr;
            }
            return *this;
        }

        // A null pointer that keeps its access options; stays on the modified list.
        void reset();
        // Drops the mapping so that the next use maps again; address and cached size stay.
        void detach() const;
        void commit() const { detach(); }

        // Holders of the mapping's range lock; 0 when nothing is mapped.
        std::uint32_t use_count() const { return static_cast<std::uint32_t>(m_mem_lock.use_count()); }
        bool isAttached() const { return m_mem_lock.getBuffer() != nullptr; }

        Address getAddress() const { return m_address; }
        Memspace *getMemspacePtr() const { return m_memspace; }
        // REQUIRES: bound to a memory space.
        Memspace &getMemspace() const { return *m_memspace; }
        FlagSet<AccessOptions> getAccessMode() const { return m_access_mode; }
        std::uint16_t getFlags() const { return m_resource_flags.load(std::memory_order_acquire); }
        std::optional<std::uint32_t> getCachedSize() const { return m_cached_size; }
        const MemLock &getMemLock() const { return m_mem_lock; }

        bool isNull() const { return m_address == 0; }
        explicit operator bool() const { return m_address != 0; }

        // The same record: the same memory space object and the same address.
        bool operator==(const vtypeless &other) const
        {
            return m_memspace == other.m_memspace && m_address == other.m_address;
        }
        bool operator!=(const vtypeless &other) const { return !(*this == other); }

    protected:
        Address m_address = 0;
        Memspace *m_memspace = nullptr;
        mutable std::atomic<std::uint16_t> m_resource_flags = 0;
        FlagSet<AccessOptions> m_access_mode;
        mutable std::optional<std::uint32_t> m_cached_size;
        mutable MemLock m_mem_lock;

        // Maps [address, address + size) with the pointer's options plus `extra`.
        MemLock mapRange(std::uint64_t size, FlagSet<AccessOptions> extra) const;
        // Clears the flag word and the cached size, keeping address and space.
        void clearState();
        // InternalException "Object instance inaccessible": the prefix was closed.
        [[noreturn]] static void throwInaccessible();

    private:
        friend class PointerList;

        // Shared with the list entries that name this pointer; made when it is
        // first listed, kept until it dies (a pointer written again in a later
        // transaction takes no new one).
        PointerLink *m_link = nullptr;

        void unlink() noexcept;
    };

}
