/*
 * Serves reads of a prefix as it stood at one state number. mapRange turns an address range into
 * page numbers and picks one of three paths: a single page, two pages joined across a boundary, or
 * a wide range that starts on a page boundary. The page and wide paths try the view's own cache
 * first, then look in the head's cache for exactly the stored version needed, and create a lock in
 * the view's cache last. Boundary ranges and partial last pages are built on mapPage. Writes,
 * commits and further snapshots are refused by throwing.
 */
#include "core/memory/PrefixViewImpl.hpp"


#include "core/exception/ThrowIt.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/utils.hpp"
#include "core/storage/BaseStorage.hpp"

namespace tvx
{

    namespace
    {

        const FlagSet<AccessOptions> READ = AccessOptions::read;

        // Being noreturn, it lets the refusing methods below end without a return value.
        [[noreturn]] void refuse(const char *text)
        {
            throwNow(THROWF(InternalException) << text);
        }

        [[noreturn]] void unalignedWideRange(std::uint64_t address)
        {
            throwNow(THROWF(InternalException) << "Unaligned wide range at address " << address);
        }

    }

    // The members are initialised in the order they are declared, and later ones read earlier
    // ones: m_cache dereferences m_storage_ptr, and m_page_shift is computed from m_page_size.
    // Destruction runs the other way, so the cache goes while the storage and the head are still
    // held.
    PrefixViewImpl::PrefixViewImpl(std::string name, std::shared_ptr<BaseStorage> storage,
                                   const PrefixCache &head_cache, std::uint32_t state_num,
                                   std::shared_ptr<const Prefix> head)
        : Prefix(std::move(name))
        , m_head(std::move(head))
        , m_storage(std::move(storage))
        , m_storage_ptr(m_storage.get())
        , m_head_cache(head_cache)
        , m_cache(*m_storage_ptr, head_cache.getCacheRecycler())
        , m_state_num(state_num)
        , m_page_size(head_cache.getPageSize())
        , m_page_shift(getPageShift(m_page_size, true))
    {
    }

    PrefixViewImpl::~PrefixViewImpl() = default;

    std::uint64_t PrefixViewImpl::getPageSize() const
    {
        return m_cache.getPageSize();
    }

    std::uint64_t PrefixViewImpl::getPageCountBound() const
    {
        return m_storage_ptr->getPageCountBound();
    }

    std::uint32_t PrefixViewImpl::commit(ProcessTimer *)
    {
        refuse("PrefixViewImpl::commit: cannot commit snapshot");
    }

    std::uint64_t PrefixViewImpl::getLastUpdated() const
    {
        refuse("PrefixViewImpl::getLastUpdated: cannot get last updated timestamp from snapshot");
    }

    std::shared_ptr<Prefix> PrefixViewImpl::getSnapshot(std::optional<std::uint32_t>) const
    {
        refuse("PrefixViewImpl::getSnapshot: cannot create snapshot from snapshot");
    }

    MemLock PrefixViewImpl::mapRange(std::uint64_t address, std::uint64_t size, FlagSet<AccessOptions> access)
    {
        if (access[AccessOptions::write] || access[AccessOptions::create]) {
            refuse("PrefixViewImpl::mapRange: cannot write to snapshot");
        }
        const std::uint64_t first_page = address >> m_page_shift;
        // Last page touched, inclusive. With 4096-byte pages, address 20475 and size 10 give
        // first_page 4 and last_page 20484 >> 12 = 5, which is a boundary range.
        const std::uint64_t last_page = (address + size - 1) >> m_page_shift;
        const bool aligned = (address & (m_page_size - 1)) == 0;
        std::shared_ptr<ResourceLock> lock;
        if (first_page == last_page) {
            lock = mapPage(first_page);
        } else if (!aligned && last_page == first_page + 1) {
            lock = mapBoundaryRange(first_page, address, size);
        } else {
            // Only an aligned start may span further. Address 4097 with size 12288 covers pages 1
            // to 4, so it is neither a single page nor a neighbouring pair and throws.
            if (!aligned) {
                unalignedWideRange(address);
            }
            lock = mapWideRange(first_page, last_page + 1, address, size);
        }
        // The lock may start before the requested address: for address 4100 in a lock at 4096 the
        // pointer is moved on by 4. It is computed before the lock is moved into the MemLock.
        std::byte *buffer = lock->getBuffer() + (address - lock->getAddress());
        return MemLock(buffer, std::move(lock));
    }

    std::shared_ptr<DP_Lock> PrefixViewImpl::mapPage(std::uint64_t page_num)
    {
        std::uint32_t found = 0;
        if (auto lock = m_cache.findPage(page_num, m_state_num, READ, found)) {
            return lock;
        }
        std::uint32_t version = 0;
        // Without a stored version the view's own state number is used, so a read of a page that
        // was never stored is reported for that state.
        if (!m_storage_ptr->tryFindMutation(page_num, m_state_num, version)) {
            version = m_state_num;
        }
        std::uint32_t head_found = 0;
        auto head_lock = m_head_cache.findPage(page_num, version, READ, head_found);
        // The head's cache may answer with another version than the one asked for, so a lock is
        // shared only when head_found matches exactly. If version is 3 and the head holds 4, the
        // page is created from storage instead.
        if (head_lock && head_found == version) {
            // The head must copy it from now on rather than change it in place.
            head_lock->freeze();
            m_cache.insert(head_lock, version);
            return head_lock;
        }
        return m_cache.createPage(page_num, version, 0, READ, nullptr);
    }

    std::shared_ptr<WideLock> PrefixViewImpl::mapWideRange(std::uint64_t first_page, std::uint64_t end_page,
                                                           std::uint64_t address, std::uint64_t size)
    {
        // A partial range ends inside its last page. Address 8192 with size 6144 covers pages 2
        // and 3 (end_page 4) and leaves 2048 residual bytes in page 3.
        const bool partial = (size & (m_page_size - 1)) != 0;
        std::uint32_t found = 0;
        auto [known, lock] = m_cache.findRange(first_page, end_page, address, size, m_state_num, READ, found, nullptr);
        if (lock) {
            return lock;
        }
        // The range is known but no lock came back: the lookup is repeated with the last page
        // mapped at the view's state, so that the residual part can be supplied.
        if (known) {
            auto res = mapPage(end_page - 1);
            lock = m_cache.findRange(first_page, end_page, address, size, m_state_num, READ, found, res).second;
            if (lock) {
                return lock;
            }
        }
        // Only whole pages are examined: for size 6144 the shift gives one page, so the residual
        // page has no say in the version that keys the range.
        std::uint32_t version =
            tryFindUniqueMutation(*m_storage_ptr, first_page, first_page + (size >> m_page_shift), m_state_num);
        if (version == 0) {
            version = m_state_num;
        }
        // The head's copy of a residual part may be newer than the version of the
        // whole pages that keys it: only whole-page ranges are shared.
        if (!partial) {
            std::uint32_t head_found = 0;
            auto head_lock =
                m_head_cache.findRange(first_page, end_page, address, size, version, READ, head_found, nullptr).second;
            if (head_lock && head_found == version) {
                head_lock->freeze();
                m_cache.insertWide(head_lock, version);
                return head_lock;
            }
        }
        // The residual page goes through mapPage and so gets its own version, which may differ
        // from that of the whole pages.
        auto res = partial ? mapPage(end_page - 1) : nullptr;
        return m_cache.createRange(first_page, size, version, 0, READ, std::move(res), nullptr);
    }

    std::shared_ptr<BoundaryLock> PrefixViewImpl::mapBoundaryRange(std::uint64_t first_page, std::uint64_t address,
                                                                   std::uint64_t size)
    {
        std::uint32_t found = 0;
        std::shared_ptr<DP_Lock> lhs;
        std::shared_ptr<DP_Lock> rhs;
        // The first pass has no page locks and can only find a finished boundary lock. After a
        // miss both pages are mapped at the view's state and the lookup is repeated with them,
        // until it returns a lock.
        for (;;) {
            if (auto lock = m_cache.findBoundaryRange(first_page, address, size, m_state_num, READ, found, lhs, rhs)) {
                return lock;
            }
            lhs = mapPage(first_page);
            rhs = mapPage(first_page + 1);
        }
    }

}
