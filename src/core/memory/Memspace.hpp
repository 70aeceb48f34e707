#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/Allocator.hpp"
#include "core/memory/PointerList.hpp"

namespace tvx
{

    class BaseStorage;
    class Prefix;
    class ProcessTimer;

    // The untyped persistent pointer. The memory space keeps lists of them but
    // never dereferences one: it stores, truncates and hands back the pointers,
    // so the type stays incomplete here. What a pointer does to take part:
    //   - addModified(this) each time it maps its record for writing (and when a
    //     new object is created), so that the fixture can commit it;
    //   - addToFlushList(this) when it buffers changes to flush before a commit;
    //   - after cancelAtomic, the pointers returned are those written inside the
    //     cancelled section that still live, in write order, for the caller to detach.
    // A pointer may be listed more than once; the lists own none of them, but a
    // pointer that dies reads as null in them from then on (PointerList).
    class vtypeless;

    // Selects the constructor that borrows the allocator instead of sharing it.
    struct tag_from_reference
    {
    };

    // A prefix and the allocator of addresses inside it, with the bookkeeping of
    // a transaction: pointers written since the last commit, objects with changes
    // to flush, and one frame per open atomic section. Takes no lock of its own;
    // its owner serialises every call.
    //
    // Open while it has both a prefix and an allocator (!isClosed()). REQUIRES an
    // open space: every call that reaches the prefix, its storage or the
    // allocator (alloc to detach, commit, the atomic calls, close, getPrefix,
    // getStorage, getAllocator); nothing checks: on a closed space they reach null
    // or the storage of the released prefix.
    // A closed one (made empty, or after close()) still answers isClosed,
    // getUUID, getPageSize, getPageShift, ==, the list and frame accessors, and
    // may be copied, given a prefix and allocator by init (which keeps the
    // storage of construction: an empty space has none), or destroyed.
    class Memspace
    {
    public:
        using Address = Allocator::Address;

        // The list lengths when an atomic section began.
        struct AtomicFrame
        {
            std::uint64_t m_flush_size = 0;
            std::uint64_t m_modified_size = 0;
        };

        // An empty memory space: closed until init, nothing can be allocated or mapped.
        Memspace() = default;
        // REQUIRES (both): a prefix. Shares the allocator; an empty allocator leaves the space closed until init.
        Memspace(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator,
                 std::optional<std::uint64_t> uuid = std::nullopt);
        // Borrows the allocator, which must outlive the memory space.
        Memspace(tag_from_reference, std::shared_ptr<Prefix> prefix, Allocator &allocator,
                 std::optional<std::uint64_t> uuid = std::nullopt);
        Memspace(const Memspace &) = default;
        Memspace &operator=(const Memspace &) = default;
        // Releases the lists and the shared references; neither commits nor closes.
        virtual ~Memspace();

        // Second phase of building a derived space: the allocator that needed this
        // memory space takes over. The storage and page shift of construction stay.
        void init(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator);

        // Page-aligned exactly when size exceeds the page size. Throws
        // "Allocator: out of memory" when the allocator has no room.
        // Inline, as every new record and member asks one of these two.
        Address alloc(std::uint64_t size, std::uint32_t slot_num = 0, std::uint8_t realm_id = 0,
                      std::uint8_t locality = 0)
        {
            return m_allocator->alloc(size, slot_num, size > m_page_size, realm_id, locality);
        }
        std::uint64_t allocUnique(std::uint64_t size, std::uint32_t slot_num = 0, std::uint8_t realm_id = 0,
                                  std::uint8_t locality = 0)
        {
            return m_allocator->allocUnique(size, slot_num, size > m_page_size, realm_id, locality);
        }
        void free(Address address);
        bool isAddressValid(Address address, std::uint8_t realm_id = 0, std::uint64_t *size_of_result = nullptr) const;
        // The start of the allocation that contains an inner address.
        Address findAllocation(Address address, std::uint8_t realm_id = 0) const;

        std::uint32_t getStateNum() const;
        AccessType getAccessType() const;
        bool beginRefresh();
        std::uint64_t completeRefresh();
        std::uint64_t getPageSize() const { return m_page_size; }
        std::uint32_t getPageShift() const { return m_page_shift; }
        // Throws InternalException when the space was built without one.
        std::uint64_t getUUID() const;
        // Inline: every read of a stored member asks, through its handle's liveness.
        bool isClosed() const { return !m_allocator || !m_prefix; }
        void detach() const;

        // Empties both lists, commits the allocator and then the prefix; true when
        // the prefix's state number moved.
        bool commit(ProcessTimer *timer = nullptr);
        // Opens a section: a frame, the allocator's commit, the prefix's begin. When
        // either refuses, the frame is taken off again and the refusal goes on.
        void beginAtomic();
        // Keeps what the innermost section wrote; it now counts for the enclosing one.
        void endAtomic();
        // Cuts both lists back to the innermost frame's marks and returns the
        // pointers written inside it that still live, in write order.
        std::vector<vtypeless *> cancelAtomic();
        // Closes the allocator, then the prefix, and releases both.
        // REQUIRES: open; a second close() dereferences the released allocator.
        void close(ProcessTimer *timer = nullptr);

        void addModified(vtypeless *ptr) { m_modified.push_back(ptr); }
        void addToFlushList(vtypeless *ptr) { m_flush_list.push_back(ptr); }
        PointerList &getModified() { return m_modified; }
        const PointerList &getModified() const { return m_modified; }
        PointerList &getFlushList() { return m_flush_list; }
        const PointerList &getFlushList() const { return m_flush_list; }
        std::uint32_t getAtomicDepth() const { return m_atomic_depth; }
        const std::vector<AtomicFrame> &getAtomicFrames() const { return m_atomic_frames; }

        Prefix &getPrefix() const { return *m_prefix; }
        const std::shared_ptr<Prefix> &getPrefixPtr() const { return m_prefix; }
        BaseStorage &getStorage() const { return *m_storage; }
        Allocator &getAllocator() const { return *m_allocator; }
        // Empty when the allocator is borrowed.
        const std::shared_ptr<Allocator> &getAllocatorPtr() const { return m_allocator_ptr; }

        // The same prefix object.
        bool operator==(const Memspace &other) const { return m_prefix == other.m_prefix; }
        bool operator!=(const Memspace &other) const { return !(*this == other); }

    protected:
        std::shared_ptr<Prefix> m_prefix;
        BaseStorage *m_storage = nullptr;
        std::shared_ptr<Allocator> m_allocator_ptr;
        Allocator *m_allocator = nullptr;
        std::optional<std::uint64_t> m_uuid;
        std::uint32_t m_atomic_depth = 0;
        std::uint64_t m_page_size = 0;
        std::uint32_t m_page_shift = 0;
        PointerList m_flush_list;
        PointerList m_modified;
        std::vector<AtomicFrame> m_atomic_frames;

    private:
        void setUp();
        // Pops the innermost frame; throws when none is open.
        AtomicFrame popFrame();
    };

}
