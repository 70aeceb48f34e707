#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <tuple>
#include <utility>

#include "core/memory/Memspace.hpp"
#include "core/memory/Prefix.hpp"
#include "core/vspace/make_shared_void.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/safe_buf_t.hpp"
#include "core/vspace/v_ptr.hpp"

namespace tvx
{

    // Selects the opening constructor that verifies the stored record.
    struct tag_verified
    {
    };

    // The indices of the leading elements of a creation tuple.
    template <std::size_t... I> using int_seq = std::index_sequence<I...>;

    // A persistent pointer that can also create its record: allocate, map for
    // writing, list as modified, then build T in place. If mapping or building
    // fails, the allocation is freed and the pointer taken off the list again.
    template <typename T, std::uint32_t SLOT = 0, std::uint8_t REALM = 0> class v_object : public v_ptr<T, SLOT, REALM>
    {
        using super_t = v_ptr<T, SLOT, REALM>;

    public:
        v_object() = default;
        v_object(const v_object &) = default;
        v_object(v_object &&) noexcept = default;
        v_object &operator=(const v_object &) = default;
        v_object &operator=(v_object &&) noexcept = default;

        // Opens the record at the address; nothing is mapped yet.
        explicit v_object(mptr ptr) : super_t(ptr.m_memspace, ptr.m_address, ptr.m_access_mode) {}

        // A new record built from the arguments; no access options.
        template <typename... Args> explicit v_object(Memspace &memspace, Args &&...args)
        {
            create(memspace, T::measure(args...), {},
                   [&](void *at) { new (at) T(std::forward<Args>(args)...); });
        }

        // A new record built from the tuple's leading elements; its last element is
        // the access options of the new object (no_cache asks for locality 1).
        template <typename... Args, std::size_t... I>
        v_object(Memspace &memspace, std::tuple<Args...> &&args, int_seq<I...>)
        {
            static_assert(sizeof...(I) + 1 == sizeof...(Args), "the options follow the constructor arguments");
            const FlagSet<AccessOptions> access_mode = std::get<sizeof...(I)>(args);
            create(memspace, T::measure(std::get<I>(args)...), access_mode,
                   [&](void *at) { new (at) T(std::get<I>(std::move(args))...); });
        }

        // Opens the record and verifies it within the mapped bytes: `size` is the
        // allocation size, 0 to ask the allocator. It is cached either way: a
        // mapping after a commit or detach asks no allocator again. Throws
        // BadAddressException "Invalid address access" when the record does not
        // fit, or the version refusal.
        v_object(tag_verified, mptr ptr, std::size_t size = 0, FlagSet<AccessOptions> access_mode = {})
            : super_t(ptr.m_memspace, ptr.m_address, access_mode | ptr.m_access_mode)
        {
            if (size == 0) {
                size = ptr.m_memspace.getAllocator().getAllocSize(ptr.m_address, REALM);
            }
            this->m_cached_size = static_cast<std::uint32_t>(size);
            this->assureInitialized(size);
            auto *begin = static_cast<std::byte *>(this->m_mem_lock.getBuffer());
            const safe_buf_t buf(begin, begin + size);
            if (T::safeSizeOf(buf) > size) {
                safe_buf_t::m_bad_address();
            }
        }

        // The same over the caller's read mapping of [address, address + size),
        // made with these access options: the record is not mapped again.
        // REQUIRES: size is the allocation size; the mapping is live.
        v_object(tag_verified, Memspace &memspace, vtypeless::Address address, MemLock &&mapping, std::size_t size,
                 FlagSet<AccessOptions> access_mode)
            : super_t(memspace, address, std::move(mapping), vtypeless::RESOURCE_READ, access_mode)
        {
            this->m_cached_size = static_cast<std::uint32_t>(size);
            auto *begin = static_cast<std::byte *>(this->m_mem_lock.getBuffer());
            const safe_buf_t buf(begin, begin + size);
            if (T::safeSizeOf(buf) > size) {
                safe_buf_t::m_bad_address();
            }
        }

        // Allocates and maps a record of a size measured by the caller, who builds
        // it through the pointer. REQUIRES: the pointer is empty.
        void initNew(Memspace &memspace, std::size_t size, FlagSet<AccessOptions> access_mode = {})
        {
            create(memspace, size, access_mode, [](void *) {});
        }

    private:
        template <typename Build>
        void create(Memspace &memspace, std::size_t size, FlagSet<AccessOptions> access_mode, Build &&build)
        {
            this->m_memspace = &memspace;
            const std::uint8_t locality = access_mode[AccessOptions::no_cache] ? 1 : 0;
            const auto address = memspace.alloc(size, SLOT, REALM, locality);
            bool listed = false;
            try {
                this->m_address = address;
                this->m_mem_lock = memspace.getPrefix().mapRange(address, size, access_mode | AccessOptions::write);
                this->m_mem_lock.modify();
                this->m_resource_flags.exchange(vtypeless::RESOURCE_MAPPED);
                this->m_access_mode = access_mode;
                memspace.addModified(this);
                listed = true;
                build(this->m_mem_lock.getBuffer());
            } catch (...) {
                if (listed) {
                    unlist(memspace);
                }
                this->m_mem_lock.release();
                this->m_address = 0;
                this->clearState();
                memspace.free(address);
                throw;
            }
        }

        // Takes this pointer's latest entry off the list; the constructor of T may
        // have listed nested objects after it.
        void unlist(Memspace &memspace) { memspace.getModified().eraseLatest(this); }
    };

}
