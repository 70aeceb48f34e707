/*
 * Ties a prefix and an allocator into one transaction scope: many calls are passed straight on,
 * while commits, atomic sections and closing run on both in a fixed order, the allocator first.
 * Two pointer lists grow between commits, and a stack of frames remembers their lengths at the
 * start of each open section. Ending a section drops its frame and leaves the lists alone;
 * cancelling one cuts them back to it. The depth counter moves together with the stack.
 */
#include "core/memory/Memspace.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/utils.hpp"
#include "core/utils/ProcessTimer.hpp"

namespace tvx
{

    Memspace::Memspace(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator,
                       std::optional<std::uint64_t> uuid)
        : m_prefix(std::move(prefix))
        , m_storage(&m_prefix->getStorage())
        , m_allocator_ptr(std::move(allocator))
        , m_allocator(m_allocator_ptr.get())
        , m_uuid(uuid)
    {
        setUp();
    }

    Memspace::Memspace(tag_from_reference, std::shared_ptr<Prefix> prefix, Allocator &allocator,
                       std::optional<std::uint64_t> uuid)
        : m_prefix(std::move(prefix))
        , m_storage(&m_prefix->getStorage())
        , m_allocator(&allocator)
        , m_uuid(uuid)
    {
        setUp();
    }

    Memspace::~Memspace() = default;

    void Memspace::setUp()
    {
        m_page_size = m_prefix->getPageSize();
        m_page_shift = tvx::getPageShift(m_page_size, false);
    }

    void Memspace::init(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator)
    {
        m_prefix = std::move(prefix);
        m_allocator_ptr = std::move(allocator);
        // Calls go through the raw pointer, so it must follow the shared one whenever that is
        // replaced.
        m_allocator = m_allocator_ptr.get();
        m_page_size = m_prefix->getPageSize();
    }

    void Memspace::free(Address address)
    {
        m_allocator->free(address);
    }

    bool Memspace::isAddressValid(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result) const
    {
        return m_allocator->isAllocated(address, realm_id, size_of_result);
    }

    Memspace::Address Memspace::findAllocation(Address address, std::uint8_t realm_id) const
    {
        return m_allocator->findAllocation(address, realm_id).m_address;
    }

    std::uint32_t Memspace::getStateNum() const
    {
        return m_prefix->getStateNum(false);
    }

    AccessType Memspace::getAccessType() const
    {
        return m_prefix->getAccessType();
    }

    bool Memspace::beginRefresh()
    {
        return m_prefix->beginRefresh();
    }

    std::uint64_t Memspace::completeRefresh()
    {
        return m_prefix->completeRefresh();
    }

    std::uint64_t Memspace::getUUID() const
    {
        // Tests presence, not value, so a stored 0 is returned like any other.
        if (m_uuid) {
            return *m_uuid;
        }
        throwNow(THROWF(InternalException) << "Memspace.UUID is not set");
    }

    void Memspace::detach() const
    {
        m_allocator->detach();
    }

    bool Memspace::commit(ProcessTimer *timer)
    {
        m_flush_list.clear();
        m_modified.clear();
        m_allocator->commit();
        // Read before the prefix commits, since the result compares the two: 7 before and 8 after
        // gives true, 7 and 7 gives false.
        const std::uint32_t state_num = m_prefix->getStateNum(false);
        return m_prefix->commit(timer) != state_num;
    }

    void Memspace::beginAtomic()
    {
        // The marks are taken before anything else runs, so pointers listed from here on count as
        // the section's.
        m_atomic_frames.push_back({m_flush_list.size(), m_modified.size()});
        ++m_atomic_depth;
        try {
            m_allocator->commit();
            m_prefix->beginAtomic();
        } catch (...) {
            // The section never opened: no later end or cancel may take its frame.
            m_atomic_frames.pop_back();
            --m_atomic_depth;
            throw;
        }
    }

    Memspace::AtomicFrame Memspace::popFrame()
    {
        if (m_atomic_frames.empty()) {
            throwNow(THROWF(InternalException) << "Memspace: no atomic section is open");
        }
        const AtomicFrame frame = m_atomic_frames.back();
        m_atomic_frames.pop_back();
        --m_atomic_depth;
        return frame;
    }

    void Memspace::endAtomic()
    {
        // With an outer mark of 2, an inner mark of 5 and 9 entries, ending the inner section
        // leaves all 9, and cancelling the outer one then covers entries 2 to 8.
        popFrame();
        m_allocator->detach();
        m_prefix->endAtomic();
    }

    std::vector<vtypeless *> Memspace::cancelAtomic()
    {
        const AtomicFrame frame = popFrame();
        // A list shorter than its mark (only a commit inside the section could do
        // that) has nothing of the section left to return or cut.
        std::vector<vtypeless *> written = m_modified.live(frame.m_modified_size);
        // The cut must come after the copy above: with a mark of 3 and 5 entries, entries 3 and 4
        // are returned, then the list is cut to 3.
        m_modified.truncate(frame.m_modified_size);
        m_flush_list.truncate(frame.m_flush_size);
        m_allocator->detach();
        m_prefix->cancelAtomic();
        return written;
    }

    void Memspace::close(ProcessTimer *timer)
    {
        std::optional<ProcessTimer> close_timer;
        if (timer) {
            close_timer.emplace("Memspace::close", timer);
        }
        m_flush_list.clear();
        m_modified.clear();
        m_allocator->close();
        m_allocator_ptr.reset();
        // Resetting the shared pointer leaves this one untouched, and isClosed tests this one.
        m_allocator = nullptr;
        m_prefix->close(close_timer ? &*close_timer : nullptr);
        m_prefix.reset();
    }

}
