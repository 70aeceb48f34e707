/*
 * Narrows a query to objects on data pages written in a range of transactions. The change logs
 * yield page numbers, each page becomes its greatest unique address, a span iterator widens that
 * bound to the page again, and an AND join with the query keeps the items inside.
 */
#include "object_model/tags/SelectModCandidates.hpp"

#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_SpanIterator.hpp"
#include "core/memory/utils.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/storage/o_change_log.hpp"

namespace tvx::object_model
{

    std::uint64_t getDPBound(std::uint64_t page, std::uint32_t shift)
    {
        // With page 2 and shift 12 the last address is (3 << 12) - 1 = 12287; it is then moved
        // above the instance-id bits, which are all set.
        return ((((page + 1) << shift) - 1) << UniqueAddress::INSTANCE_ID_BITS) | UniqueAddress::INSTANCE_ID_MASK;
    }

    std::unique_ptr<FT_Iterator<UniqueAddress, UniqueAddress>>
    selectModCandidates(std::unique_ptr<FT_Iterator<UniqueAddress, UniqueAddress>> &&query, const BaseStorage &storage,
                        std::uint32_t from, std::uint32_t to)
    {
        const std::uint32_t shift = getPageShift(storage.getPageSize(), true);
        // The last state number has no end bound that fits 32 bits: unbounded.
        std::optional<std::uint32_t> end;
        // The end bound is exclusive, so `to` = 7 gives 8. At the maximum, adding one would wrap
        // to 0.
        if (to != std::numeric_limits<std::uint32_t>::max()) {
            end = to + 1;
        }
        // A set, because several transactions may have written the same page.
        std::unordered_set<std::uint64_t> pages;
        storage.fetchDP_ChangeLogs(from, end, [&](const o_change_log<o_dp_changelog_header> &log) {
            for (const std::uint64_t page : log) {
                pages.insert(page);
            }
        });
        std::vector<UniqueAddress> bounds;
        bounds.reserve(pages.size());
        for (const std::uint64_t page : pages) {
            bounds.emplace_back(getDPBound(page, shift));
        }
        auto fixed = std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(bounds.data(), bounds.data() + bounds.size(),
                                                                         -1);
        FT_ANDIteratorFactory<UniqueAddress, true, UniqueAddress> factory;
        factory.add(std::make_unique<FT_SpanIterator<UniqueAddress>>(std::move(fixed), shift, -1));
        factory.add(std::move(query));
        return factory.release(-1);
    }

}
