/*
 * Gives the interface its default behaviour, so that a concrete allocator has to supply only the
 * pure operations. The forms with a realm id drop it and call the plain virtual form, which
 * reaches the derived class's override. Optional features either refuse with an InternalException
 * or do nothing.
 */
#include "core/memory/Allocator.hpp"

#include <typeinfo>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    const char *Allocator::typeName() const
    {
        // The object is polymorphic, so typeid gives the concrete class and not Allocator. A
        // leading '*' is skipped to keep it out of messages.
        const char *name = typeid(*this).name();
        return *name == '*' ? name + 1 : name;
    }

    std::optional<std::uint64_t> Allocator::tryAllocUnique(std::uint64_t, std::uint32_t, bool, std::uint8_t,
                                                           std::uint8_t)
    {
        // Throws instead of returning no value, so allocUnique reports the lack of support and not
        // that memory has run out.
        throwNow(THROWF(InternalException) << "Allocator: unique allocation not supported by: " << typeName());
    }

    std::uint64_t Allocator::getAllocSize(Address address, std::uint8_t) const
    {
        return getAllocSize(address);
    }

    bool Allocator::isAllocated(Address address, std::uint8_t, std::uint64_t *size_of_result) const
    {
        return isAllocated(address, size_of_result);
    }

    Allocator::AllocationInfo Allocator::findAllocation(Address) const
    {
        throwNow(THROWF(InternalException) << "Allocator: allocation lookup by inner address not supported by: "
                                           << typeName());
    }

    Allocator::AllocationInfo Allocator::findAllocation(Address address, std::uint8_t) const
    {
        return findAllocation(address);
    }

    void Allocator::flush() {}

    bool Allocator::inRange(Address) const
    {
        return true;
    }

    std::pair<Allocator::Address, std::optional<Allocator::Address>> Allocator::getRange(std::uint32_t slot_num) const
    {
        if (slot_num != 0) {
            THROWF(InternalException) << "Invalid / unsupported slot number";
        }
        // No end means that the range is unbounded.
        return {Address(0), std::nullopt};
    }

    void Allocator::close() {}

    void Allocator::outOfMemory(const char *function)
    {
        throwNow(ThrowIt<InternalException>().fillBasicData(__FILE__, function, __LINE__)
                 << "Allocator: out of memory");
    }

}
