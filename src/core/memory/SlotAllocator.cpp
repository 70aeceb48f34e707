/*
 * Routes allocator calls either to one general allocator or to a slab allocator picked by slot
 * number. Allocation, range queries and the slot forms of findAllocation branch on the number: 0
 * means the general allocator, anything else is looked up in m_slots through getSlot, which throws
 * when the entry is missing. Calls that carry just an address are forwarded to the general
 * allocator without reading m_slots. Slots have to be filled with setSlot before they are used,
 * while commit and detach walk whatever has been set so far.
 */
#include "core/memory/SlotAllocator.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/memory/SlabAllocator.hpp"

namespace tvx
{

    // m_general is read from m_general_ptr, not from the parameter, which is empty after the move.
    // This relies on m_general_ptr being declared before m_general in the class, since members are
    // initialised in declaration order.
    SlotAllocator::SlotAllocator(std::shared_ptr<Allocator> general)
        : m_general_ptr(std::move(general))
        , m_general(m_general_ptr.get())
    {
    }

    void SlotAllocator::setSlot(std::uint32_t slot_num, std::shared_ptr<SlabAllocator> allocator)
    {
        if (slot_num == 0) {
            throwNow(THROWF(InternalException) << "slot 0 is reserved for the general allocator");
        }
        // Growing leaves null entries in the gap: setting slot 3 first gives size 4 with entries 0
        // to 2 null. Entry 0 stays null for good, because slot 0 is refused above.
        if (slot_num >= m_slots.size()) {
            m_slots.resize(slot_num + 1);
        }
        m_slots[slot_num] = std::move(allocator);
    }

    SlabAllocator &SlotAllocator::getSlot(std::uint32_t slot_num) const
    {
        // The bounds test must come before the indexing. The null test catches gaps left by
        // setSlot, and a slot that was given a null pointer.
        if (slot_num == 0 || slot_num >= m_slots.size() || !m_slots[slot_num]) {
            throwNow(THROWF(InternalException) << "slot " << slot_num << " not found");
        }
        // The reference is to the slab allocator itself, not to the vector entry, so growing
        // m_slots does not invalidate it. It carries no ownership: replacing the slot drops the
        // share held here.
        return *m_slots[slot_num];
    }

    Allocator &SlotAllocator::select(std::uint32_t slot_num) const
    {
        if (slot_num == 0) {
            return *m_general;
        }
        return getSlot(slot_num);
    }

    std::optional<SlotAllocator::Address> SlotAllocator::tryAlloc(std::uint64_t size, std::uint32_t slot_num,
                                                                  bool aligned, std::uint8_t realm_id,
                                                                  std::uint8_t locality)
    {
        // Slot 0 (nearly every request) without a frame: both ways are tail calls.
        if (slot_num == 0) {
            return m_general->tryAlloc(size, 0, aligned, realm_id, locality);
        }
        return tryAllocInSlot(size, slot_num, aligned, realm_id, locality);
    }

    std::optional<SlotAllocator::Address> SlotAllocator::tryAllocInSlot(std::uint64_t size, std::uint32_t slot_num,
                                                                        bool aligned, std::uint8_t realm_id,
                                                                        std::uint8_t locality)
    {
        // A request for slot 3 reaches m_slots[3] with slot number 0.
        return getSlot(slot_num).tryAlloc(size, 0, aligned, realm_id, locality);
    }

    std::optional<std::uint64_t> SlotAllocator::tryAllocUnique(std::uint64_t size, std::uint32_t slot_num,
                                                               bool aligned, std::uint8_t realm_id,
                                                               std::uint8_t locality)
    {
        if (slot_num == 0) {
            return m_general->tryAllocUnique(size, 0, aligned, realm_id, locality);
        }
        return tryAllocUniqueInSlot(size, slot_num, aligned, realm_id, locality);
    }

    std::optional<std::uint64_t> SlotAllocator::tryAllocUniqueInSlot(std::uint64_t size, std::uint32_t slot_num,
                                                                     bool aligned, std::uint8_t realm_id,
                                                                     std::uint8_t locality)
    {
        return getSlot(slot_num).tryAllocUnique(size, 0, aligned, realm_id, locality);
    }

    void SlotAllocator::free(Address address)
    {
        m_general->free(address);
    }

    std::uint64_t SlotAllocator::getAllocSize(Address address) const
    {
        return m_general->getAllocSize(address);
    }

    std::uint64_t SlotAllocator::getAllocSize(Address address, std::uint8_t realm_id) const
    {
        return m_general->getAllocSize(address, realm_id);
    }

    bool SlotAllocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        // The result pointer is handed on unchecked, so a null one is for the general allocator to
        // deal with.
        return m_general->isAllocated(address, size_of_result);
    }

    bool SlotAllocator::isAllocated(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result) const
    {
        return m_general->isAllocated(address, realm_id, size_of_result);
    }

    Allocator::AllocationInfo SlotAllocator::findAllocation(Address address) const
    {
        return m_general->findAllocation(address);
    }

    Allocator::AllocationInfo SlotAllocator::findAllocation(Address address, std::uint8_t realm_id) const
    {
        return m_general->findAllocation(address, realm_id);
    }

    Allocator::AllocationInfo SlotAllocator::findAllocation(Address address, std::uint32_t slot_num) const
    {
        if (slot_num == 0) {
            return findAllocation(address);
        }
        return getSlot(slot_num).findAllocation(address);
    }

    Allocator::AllocationInfo SlotAllocator::findAllocation(Address address, std::uint32_t slot_num,
                                                            std::uint8_t realm_id) const
    {
        if (slot_num == 0) {
            // realm_id must stay a std::uint8_t here to pick the realm overload. Widened to 32
            // bits, realm 5 would be looked up as slot 5.
            return findAllocation(address, realm_id);
        }
        return getSlot(slot_num).findAllocation(address, realm_id);
    }

    bool SlotAllocator::inRange(Address address) const
    {
        return m_general->inRange(address);
    }

    std::pair<Allocator::Address, std::optional<Allocator::Address>>
    SlotAllocator::getRange(std::uint32_t slot_num) const
    {
        if (slot_num == 0) {
            return m_general->getRange(0);
        }
        return getSlot(slot_num).getRange(0);
    }

    void SlotAllocator::commit()
    {
        m_general->commit();
        for (const auto &slot : m_slots) {
            // Unset slots are null and skipped, entry 0 among them. An exception from one
            // allocator leaves the later slots uncommitted.
            if (slot) {
                slot->commit();
            }
        }
    }

    // Ownership is unchanged: the general allocator and the slots stay referenced after this call.
    void SlotAllocator::detach()
    {
        m_general->detach();
        for (const auto &slot : m_slots) {
            if (slot) {
                slot->detach();
            }
        }
    }

}
