#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/memory/Address.hpp"

namespace tvx
{

    // Hands out addresses inside one prefix. Destroyed through its own type: the
    // destructor is protected and not virtual, so an allocator cannot be deleted
    // through this interface (owners hold shared pointers made from the concrete
    // type). Derived classes that override one form of an overloaded operation
    // bring the others in with a using-declaration.
    class Allocator
    {
    public:
        using Address = AddressType<std::uint64_t>;

        // The allocation that contains an address.
        struct AllocationInfo
        {
            Address m_address;
            std::uint64_t m_size = 0;
        };

        // `size` new bytes, page-aligned when `aligned`; no value when the request
        // cannot be served. Allocators without slots or realms ignore them.
        virtual std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                                std::uint8_t realm_id, std::uint8_t locality) = 0;
        // As tryAlloc, the result being the address << 14 with a 14-bit instance
        // id in the low bits. The default refuses.
        virtual std::optional<std::uint64_t> tryAllocUnique(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                                            std::uint8_t realm_id, std::uint8_t locality);
        // Releases the allocation that starts at the address.
        virtual void free(Address address) = 0;
        // The size of the allocation that starts at the address.
        virtual std::uint64_t getAllocSize(Address address) const = 0;
        virtual std::uint64_t getAllocSize(Address address, std::uint8_t realm_id) const;
        // Does a live allocation start at the address? Its size goes to
        // *size_of_result when given.
        virtual bool isAllocated(Address address, std::uint64_t *size_of_result) const = 0;
        virtual bool isAllocated(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result) const;
        // The allocation containing an inner address. The default refuses.
        virtual AllocationInfo findAllocation(Address address) const;
        virtual AllocationInfo findAllocation(Address address, std::uint8_t realm_id) const;
        // Makes the bookkeeping part of the next prefix commit.
        virtual void commit() = 0;
        // Drops mapped bookkeeping so that the next use maps it again.
        virtual void detach() = 0;
        // Completes deferred work without committing (default: none).
        virtual void flush();
        virtual bool inRange(Address address) const;
        // The first address served for a slot and, when bounded, its end. The
        // default serves everything on slot 0 and refuses other slots.
        virtual std::pair<Address, std::optional<Address>> getRange(std::uint32_t slot_num) const;
        virtual void close();

        // tryAlloc, throwing when it gives no value. Inline: every new record and
        // member comes through here, and the throw stays out of line.
        Address alloc(std::uint64_t size, std::uint32_t slot_num = 0, bool aligned = false, std::uint8_t realm_id = 0,
                      std::uint8_t locality = 0)
        {
            const auto address = tryAlloc(size, slot_num, aligned, realm_id, locality);
            if (!address) {
                outOfMemory("alloc");
            }
            return *address;
        }
        // tryAllocUnique, throwing when it gives no value.
        std::uint64_t allocUnique(std::uint64_t size, std::uint32_t slot_num = 0, bool aligned = false,
                                  std::uint8_t realm_id = 0, std::uint8_t locality = 0)
        {
            const auto address = tryAllocUnique(size, slot_num, aligned, realm_id, locality);
            if (!address) {
                outOfMemory("allocUnique");
            }
            return *address;
        }

    protected:
        Allocator() = default;
        Allocator(const Allocator &) = default;
        Allocator &operator=(const Allocator &) = default;
        ~Allocator() = default;

        // The run-time type name of this allocator, for refusals.
        const char *typeName() const;

    private:
        // Throws InternalException "Allocator: out of memory", recorded as thrown
        // in `function` (the inline caller's name) of this allocator's source.
        [[noreturn]] static void outOfMemory(const char *function);
    };

}
