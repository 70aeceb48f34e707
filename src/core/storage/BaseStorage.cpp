/*
 * Supplies the shared base of a page store: page operations composed from other virtual calls, the
 * refresh driver, and defaults for optional features. tryWriteDiffOf and readNewest keep no state
 * and reach the stored data through the derived class's tryWriteDiffs, findMutation and read. The
 * constructor fixes the access type, options and refreshable flag for the object's lifetime.
 */
#include "core/storage/BaseStorage.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/memory/diff_utils.hpp"

namespace tvx
{

    BaseStorage::BaseStorage(AccessType access_type, FlagSet<StorageOptions> options, bool refreshable)
        : m_access_type(access_type)
        , m_storage_options(options)
        , m_refreshable(refreshable)
    {
    }

    BaseStorage::~BaseStorage() = default;

    DiffWrite BaseStorage::tryWriteDiffOf(std::uint64_t address, std::uint32_t state_num, std::uint64_t size,
                                          void *buffer, const void *base, const DiffRange &ranges,
                                          std::uint32_t max_chain_len)
    {
        std::vector<std::uint16_t> diffs;
        const DiffRangeView view(ranges);
        const bool made = base ? getDiffs(base, buffer, size, diffs, 0, std::nullopt, view)
                               : getDiffs(buffer, size, diffs, 0, std::nullopt, view);
        // Must precede the empty test: a failed getDiffs that left the vector empty would
        // otherwise be reported as unchanged, and the caller would not store the page.
        if (!made) {
            return DiffWrite::declined;
        }
        if (diffs.empty()) {
            return DiffWrite::unchanged;
        }
        return tryWriteDiffs(address, state_num, size, buffer, diffs, max_chain_len) ? DiffWrite::written
                                                                                     : DiffWrite::declined;
    }

    std::uint32_t BaseStorage::readNewest(std::uint64_t address, std::uint32_t state_num, std::uint64_t size,
                                          void *buffer, FlagSet<AccessOptions> access) const
    {
        // findMutation takes a page number but read takes a byte address: with 4096-byte pages,
        // address 8192 is looked up as page 2. If the lookup throws, the buffer is untouched.
        const std::uint32_t version = findMutation(address / getPageSize(), state_num);
        read(address, version, size, buffer, access);
        return version;
    }

    AccessType BaseStorage::getAccessType() const
    {
        return m_access_type;
    }

    void BaseStorage::getStats(StatsCallback) const {}

    bool BaseStorage::beginRefresh()
    {
        return false;
    }

    std::uint64_t BaseStorage::completeRefresh(RefreshCallback)
    {
        return 0;
    }

    std::uint64_t BaseStorage::getLastUpdated() const
    {
        return 0;
    }

    std::uint64_t BaseStorage::getPageCountBound() const
    {
        // The largest 64-bit value, so taking the minimum with a real page count leaves that count
        // unchanged.
        return ~std::uint64_t(0);
    }

    void BaseStorage::beginCommit() {}

    void BaseStorage::endCommit() {}

    void BaseStorage::fetchDP_ChangeLogs(std::uint32_t, std::optional<std::uint32_t>, ChangeLogCallback) const
    {
        THROWF(InternalException) << "Operation not supported: fetchChangeLog";
    }

    BDevStorage &BaseStorage::asFile()
    {
        throwNow(THROWF(InternalException) << "Storage is not file-based");
    }

    std::uint64_t BaseStorage::refresh(RefreshCallback callback)
    {
        // The flag is tested first, so short-circuiting keeps beginRefresh from running on a
        // non-refreshable storage.
        if (!m_refreshable || !beginRefresh()) {
            return 0;
        }
        return completeRefresh(std::move(callback));
    }

}
