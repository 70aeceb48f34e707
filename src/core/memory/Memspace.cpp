#include "core/memory/Memspace.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/utils.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/vspace/vtypeless.hpp"

#include <algorithm>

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

    Memspace::Memspace(const Memspace &other)
        : m_prefix(other.m_prefix)
        , m_storage(other.m_storage)
        , m_allocator_ptr(other.m_allocator_ptr)
        , m_allocator(other.m_allocator)
        , m_uuid(other.m_uuid)
        , m_atomic_depth(other.m_atomic_depth)
        , m_page_size(other.m_page_size)
        , m_page_shift(other.m_page_shift)
        , m_flush_list(other.m_flush_list)
        , m_modified(other.m_modified)
        , m_atomic_frames(other.m_atomic_frames)
        , m_lists_owned(false)
    {
    }

    Memspace &Memspace::operator=(const Memspace &other)
    {
        if (this == &other) {
            return *this;
        }
        clearLists();
        m_prefix = other.m_prefix;
        m_storage = other.m_storage;
        m_allocator_ptr = other.m_allocator_ptr;
        m_allocator = other.m_allocator;
        m_uuid = other.m_uuid;
        m_atomic_depth = other.m_atomic_depth;
        m_page_size = other.m_page_size;
        m_page_shift = other.m_page_shift;
        m_flush_list = other.m_flush_list;
        m_modified = other.m_modified;
        m_atomic_frames = other.m_atomic_frames;
        m_lists_owned = false;
        return *this;
    }

    Memspace::~Memspace()
    {
        clearLists();
    }

    void Memspace::setUp()
    {
        m_page_size = m_prefix->getPageSize();
        m_page_shift = tvx::getPageShift(m_page_size, false);
    }

    void Memspace::init(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator)
    {
        m_prefix = std::move(prefix);
        m_allocator_ptr = std::move(allocator);
        m_allocator = m_allocator_ptr.get();
        m_page_size = m_prefix->getPageSize();
    }

    Memspace::Address Memspace::alloc(std::uint64_t size, std::uint32_t slot_num, std::uint8_t realm_id,
                                      std::uint8_t locality)
    {
        return m_allocator->alloc(size, slot_num, size > m_page_size, realm_id, locality);
    }

    std::uint64_t Memspace::allocUnique(std::uint64_t size, std::uint32_t slot_num, std::uint8_t realm_id,
                                        std::uint8_t locality)
    {
        return m_allocator->allocUnique(size, slot_num, size > m_page_size, realm_id, locality);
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
        if (m_uuid) {
            return *m_uuid;
        }
        throwNow(THROWF(InternalException) << "Memspace.UUID is not set");
    }

    bool Memspace::isClosed() const
    {
        return !m_allocator || !m_prefix;
    }

    void Memspace::detach() const
    {
        m_allocator->detach();
    }

    std::optional<std::size_t> Memspace::firstEntryOf(const vtypeless *ptr) const
    {
        if (!m_lists_owned) {
            return std::nullopt;
        }
        const std::uint32_t mark = ptr->m_list_mark;
        // A mark the lists were cut or cleared under names another entry or none.
        if (mark == 0 || mark > m_modified.size() || m_modified[mark - 1] != ptr) {
            return std::nullopt;
        }
        return mark - 1;
    }

    void Memspace::addModified(vtypeless *ptr)
    {
        // The mark keeps the first entry, so that forget scans only from there.
        if (m_lists_owned && !firstEntryOf(ptr) && m_modified.size() < UINT32_MAX) {
            ptr->m_list_mark = static_cast<std::uint32_t>(m_modified.size() + 1);
        }
        m_modified.push_back(ptr);
    }

    void Memspace::addToFlushList(vtypeless *ptr)
    {
        // Listed, but not in the modified list: forget scans the flush list only.
        if (m_lists_owned && ptr->m_list_mark == 0) {
            ptr->m_list_mark = UINT32_MAX;
        }
        m_flush_list.push_back(ptr);
    }

    void Memspace::cutLists(std::size_t modified_size, std::size_t flush_size)
    {
        if (!m_lists_owned) {
            m_modified.resize(std::min(modified_size, m_modified.size()));
            m_flush_list.resize(std::min(flush_size, m_flush_list.size()));
            return;
        }
        // Every entry is a live pointer: the dead ones were nulled. One whose first
        // entry goes keeps no entry before it in the modified list.
        const auto unmark = [](vtypeless *ptr, std::size_t cut, bool modified) {
            if (ptr && (!modified || ptr->m_list_mark == 0 || ptr->m_list_mark - 1 >= cut)) {
                ptr->m_list_mark = 0;
            }
        };
        for (std::size_t i = modified_size; i < m_modified.size(); ++i) {
            unmark(m_modified[i], modified_size, true);
        }
        if (flush_size < m_flush_list.size()) {
            for (std::size_t i = flush_size; i < m_flush_list.size(); ++i) {
                // Still in the modified list: it stays marked.
                vtypeless *ptr = m_flush_list[i];
                if (ptr && !firstEntryOf(ptr)) {
                    ptr->m_list_mark = 0;
                }
            }
        }
        if (modified_size < m_modified.size()) {
            m_modified.resize(modified_size);
        }
        if (flush_size < m_flush_list.size()) {
            m_flush_list.resize(flush_size);
        }
    }

    void Memspace::clearLists()
    {
        cutLists(0, 0);
    }

    void Memspace::clearFlushList()
    {
        cutLists(m_modified.size(), 0);
    }

    void Memspace::forget(const vtypeless *ptr)
    {
        if (const auto first = firstEntryOf(ptr)) {
            std::replace(m_modified.begin() + static_cast<std::ptrdiff_t>(*first), m_modified.end(),
                         const_cast<vtypeless *>(ptr), static_cast<vtypeless *>(nullptr));
        }
        std::replace(m_flush_list.begin(), m_flush_list.end(), const_cast<vtypeless *>(ptr),
                     static_cast<vtypeless *>(nullptr));
        ptr->m_list_mark = 0;
    }

    void Memspace::unlistLatest(const vtypeless *ptr)
    {
        const auto it = std::find(m_modified.rbegin(), m_modified.rend(), ptr);
        if (it == m_modified.rend()) {
            return;
        }
        // The last entry goes; one before others is nulled, so that the positions
        // of later entries stay.
        if (it == m_modified.rbegin()) {
            m_modified.pop_back();
        } else {
            *it = nullptr;
        }
        if (firstEntryOf(ptr) == std::nullopt) {
            ptr->m_list_mark = 0;
        }
    }

    void Memspace::relist(const vtypeless *from, vtypeless *to)
    {
        if (from == to) {
            return;
        }
        if (const auto first = firstEntryOf(from)) {
            std::replace(m_modified.begin() + static_cast<std::ptrdiff_t>(*first), m_modified.end(),
                         const_cast<vtypeless *>(from), to);
            if (!firstEntryOf(to) || to->m_list_mark - 1 > *first) {
                to->m_list_mark = static_cast<std::uint32_t>(*first + 1);
            }
        }
        std::replace(m_flush_list.begin(), m_flush_list.end(), const_cast<vtypeless *>(from), to);
        from->m_list_mark = 0;
    }

    bool Memspace::commit(ProcessTimer *timer)
    {
        clearLists();
        m_allocator->commit();
        const std::uint32_t state_num = m_prefix->getStateNum(false);
        return m_prefix->commit(timer) != state_num;
    }

    void Memspace::beginAtomic()
    {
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
        popFrame();
        m_allocator->detach();
        m_prefix->endAtomic();
    }

    std::vector<vtypeless *> Memspace::cancelAtomic()
    {
        const AtomicFrame frame = popFrame();
        // A list shorter than its mark (only a commit inside the section could do
        // that) has nothing of the section left to return or cut.
        std::vector<vtypeless *> written;
        if (m_modified.size() > frame.m_modified_size) {
            // Entries of pointers that died since are null: nothing to detach there.
            std::copy_if(m_modified.begin() + static_cast<std::ptrdiff_t>(frame.m_modified_size), m_modified.end(),
                         std::back_inserter(written), [](const vtypeless *ptr) { return ptr != nullptr; });
        }
        cutLists(std::min<std::size_t>(frame.m_modified_size, m_modified.size()),
                 std::min<std::size_t>(frame.m_flush_size, m_flush_list.size()));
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
        clearLists();
        m_allocator->close();
        m_allocator_ptr.reset();
        m_allocator = nullptr;
        m_prefix->close(close_timer ? &*close_timer : nullptr);
        m_prefix.reset();
    }

}
