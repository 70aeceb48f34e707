/*
 * Supplies the default behaviour of a prefix: a refresh finds nothing and yields 0, atomic calls
 * throw, and the page bound is unlimited. Overrides of the two refresh steps are driven in order
 * by refresh(), and boundRecordCount() turns the page bound into a cap on records.
 */
#include "core/memory/Prefix.hpp"

#include <algorithm>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    Prefix::Prefix(std::string name, bool refreshable) : m_name(std::move(name)), m_refreshable(refreshable) {}

    Prefix::~Prefix() = default;

    bool Prefix::beginRefresh()
    {
        return false;
    }

    std::uint64_t Prefix::completeRefresh()
    {
        return 0;
    }

    std::uint64_t Prefix::refresh()
    {
        // The second step runs only after beginRefresh() returned true; a non-refreshable prefix
        // starts neither.
        if (!m_refreshable || !beginRefresh()) {
            return 0;
        }
        return completeRefresh();
    }

    void Prefix::beginAtomic()
    {
        THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
    }

    void Prefix::endAtomic()
    {
        THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
    }

    void Prefix::cancelAtomic()
    {
        THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
    }

    void Prefix::cleanup() const {}

    void Prefix::getStats(StatsCallback) const {}

    std::uint64_t Prefix::getPageCountBound() const
    {
        return ~std::uint64_t(0);
    }

    // A zero record size counts as 1, so the division holds. With 4096-byte pages, 100-byte
    // records and 10 pages, the cap is (40 + 1) * 10 = 410.
    std::uint64_t Prefix::boundRecordCount(std::uint64_t count, std::uint64_t record_size) const
    {
        const std::uint64_t pages = getPageCountBound();
        // One more record per page for one that starts in the page before.
        const std::uint64_t per_page = getPageSize() / std::max<std::uint64_t>(record_size, 1) + 1;
        // Dividing first keeps the product below from overflowing; the default bound of all ones
        // always lands here, leaving the count uncapped.
        if (pages >= ~std::uint64_t(0) / per_page) {
            return count;
        }
        return std::min(count, pages * per_page);
    }

}
