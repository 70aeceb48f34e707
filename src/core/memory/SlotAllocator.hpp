#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/memory/Allocator.hpp"

namespace tvx
{

    class SlabAllocator;

    // The allocator in front of a general one (slot 0) that adds numbered slots,
    // each served by the allocator of one reserved slab. Only allocation looks at
    // the slot: everything that starts from an address goes to the general
    // allocator, which finds the slab from the address whatever slot allocated it.
    // Takes no lock: its owner serialises every call.
    class SlotAllocator : public Allocator
    {
    public:
        explicit SlotAllocator(std::shared_ptr<Allocator> general);

        // Throws InternalException "slot 0 is reserved for the general allocator"
        // for slot 0; replaces an earlier allocator of the slot.
        void setSlot(std::uint32_t slot_num, std::shared_ptr<SlabAllocator> allocator);
        // Throws InternalException "slot " n " not found" for slot 0 and for a slot never set.
        SlabAllocator &getSlot(std::uint32_t slot_num) const;
        // The general allocator for slot 0, else the slot's (getSlot).
        Allocator &select(std::uint32_t slot_num) const;

        // Slot 0 goes to the general allocator, slot n to its slab (a slot never
        // set fails as getSlot); the slot number is not passed down. A slab offers
        // no unique allocation.
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                        std::uint8_t realm_id, std::uint8_t locality) override;
        std::optional<std::uint64_t> tryAllocUnique(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                                    std::uint8_t realm_id, std::uint8_t locality) override;

        void free(Address address) override;
        std::uint64_t getAllocSize(Address address) const override;
        std::uint64_t getAllocSize(Address address, std::uint8_t realm_id) const override;
        bool isAllocated(Address address, std::uint64_t *size_of_result) const override;
        bool isAllocated(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result) const override;
        AllocationInfo findAllocation(Address address) const override;
        AllocationInfo findAllocation(Address address, std::uint8_t realm_id) const override;
        // Through the slot's allocator (slot 0: the general one). Pass the slot as a u32:
        // a plain integer is ambiguous beside the realm form.
        AllocationInfo findAllocation(Address address, std::uint32_t slot_num) const;
        AllocationInfo findAllocation(Address address, std::uint32_t slot_num, std::uint8_t realm_id) const;
        bool inRange(Address address) const override;
        // Slot 0: the general allocator's range; slot n: its slab's.
        std::pair<Address, std::optional<Address>> getRange(std::uint32_t slot_num) const override;

        // The general allocator first, then the slots in slot order.
        void commit() override;
        void detach() override;
        // flush and close do nothing: they are not passed on.

        Allocator &getGeneral() const { return *m_general; }

    private:
        std::shared_ptr<Allocator> m_general_ptr;
        Allocator *m_general;
        std::vector<std::shared_ptr<SlabAllocator>> m_slots;

        // The numbered-slot ways of tryAlloc and tryAllocUnique, out of line so
        // that slot 0 takes no frame.
        std::optional<Address> tryAllocInSlot(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                              std::uint8_t realm_id, std::uint8_t locality);
        std::optional<std::uint64_t> tryAllocUniqueInSlot(std::uint64_t size, std::uint32_t slot_num, bool aligned,
                                                          std::uint8_t realm_id, std::uint8_t locality);
    };

}
