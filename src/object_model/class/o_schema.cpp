/*
 * Keeps the two most frequent types of a field inline in its cell and the rest in a separate list
 * ordered by type. The primary count is never stored but derived from the total, so each move
 * between places must keep the secondary count and the others' total exact. After counts change,
 * update restores the order of frequency, and the readers rely on it.
 */
#include "object_model/class/o_schema.hpp"

#include <algorithm>

namespace tvx::object_model
{

    namespace
    {
        std::uint32_t secondaryCount(const o_schema &cell)
        {
            return cell.m_secondary.isEmpty() ? 0 : cell.m_secondary.m_count;
        }

        // Insert-or-replace of one item by type; true when the list moved.
        bool putItem(TypeVector &others, const o_type_item &item)
        {
            // Room for one more item is made first, even when the insert turns out to replace an
            // item.
            const bool moved = others.growVector(std::uint64_t(others.size()) + 1);
            others.modifyRecord().bulkInsertUnique(&item, &item + 1, 1, nullptr);
            return moved;
        }
    }

    SchemaTypeId o_schema::getPrimaryType(std::uint32_t total) const
    {
        const std::uint32_t secondary = secondaryCount(*this);
        // With total 10, secondary 6 and others 1, the implied primary count is 3; as 3 is below
        // 6, the secondary type is returned.
        const std::uint32_t primary = total - secondary - m_others_total;
        return primary < secondary ? m_secondary.m_type : m_primary_type;
    }

    std::vector<SchemaTypeId> o_schema::getAllTypes(Memspace &memspace) const
    {
        if (m_primary_type == 0) {
            return {};
        }
        if (m_secondary.isEmpty()) {
            return {m_primary_type};
        }
        std::vector<SchemaTypeId> result {m_primary_type, m_secondary.m_type};
        if (m_others_addr == 0) {
            return result;
        }
        const TypeVector others(mptr(memspace, m_others_addr));
        // Sorting works on a copy, since the stored list must stay ordered by type. Items with
        // equal counts keep their list order.
        std::vector<o_type_item> items(others.record().begin(), others.record().end());
        std::stable_sort(items.begin(), items.end(),
                         [](const o_type_item &a, const o_type_item &b) { return a.m_count > b.m_count; });
        for (const o_type_item &item : items) {
            // A type emptied out of the secondary place can come back to it while
            // its zero-count item stays in the list: name it once.
            if (item.m_type != m_primary_type && item.m_type != m_secondary.m_type) {
                result.push_back(item.m_type);
            }
        }
        return result;
    }

    void o_schema::initTypeVector(Memspace &memspace, TypeVector &others)
    {
        // A handle that is already open is kept as it is.
        if (others.getAddress() != 0) {
            return;
        }
        if (m_others_addr == 0) {
            others = TypeVector(memspace, 8);
            m_others_addr = others.getAddress();
            return;
        }
        others = TypeVector(mptr(memspace, m_others_addr));
    }

    void o_schema::update(Memspace &memspace, TypeVector &others, std::uint32_t total)
    {
        std::uint32_t primary_count = total - secondaryCount(*this) - m_others_total;
        if (primary_count < secondaryCount(*this)) {
            const std::uint32_t old_secondary = secondaryCount(*this);
            const SchemaTypeId old_primary = m_primary_type;
            m_primary_type = m_secondary.m_type;
            // With total 10, secondary 6 and others 1, the old primary goes here with 3, and the
            // new primary's implied count becomes 10 - 3 - 1 = 6. An old primary with count 0 is
            // dropped.
            m_secondary = primary_count == 0 ? o_type_item() : o_type_item(old_primary, primary_count);
            primary_count = old_secondary;
        }
        // No single item can outnumber the secondary when all of them together do not, so the list
        // need not be opened.
        if (m_others_total <= secondaryCount(*this) || m_others_addr == 0) {
            return;
        }
        initTypeVector(memspace, others);
        o_type_item best, second;
        for (const o_type_item &item : others.record()) {
            // Strict comparisons from a start of 0 mean that zero-count items are never chosen.
            if (item.m_count > best.m_count) {
                second = best;
                best = item;
            } else if (item.m_count > second.m_count) {
                second = item;
            }
        }
        bool moved = false;
        // Takes an item out of the list into the secondary place.
        auto promote = [&](const o_type_item &item) {
            others.erase(item, moved);
            // The others' total follows each item leaving or entering the list; otherwise the
            // implied primary count would drift.
            m_others_total -= item.m_count;
            if (!m_secondary.isEmpty()) {
                moved |= putItem(others, m_secondary);
                m_others_total += m_secondary.m_count;
            }
            m_secondary = item;
        };
        // Primary 4, secondary 3 and others 5 and 1 give primary 5 and secondary 4, with 3 and 1
        // in the list.
        if (primary_count < best.m_count) {
            others.erase(best, moved);
            m_others_total -= best.m_count;
            if (primary_count != 0) {
                if (!m_secondary.isEmpty()) {
                    moved |= putItem(others, m_secondary);
                    m_others_total += m_secondary.m_count;
                }
                m_secondary = o_type_item(m_primary_type, primary_count);
            }
            m_primary_type = best.m_type;
            // The runner-up can still beat the demoted primary: from primary 2, secondary 1 and
            // others 5 and 4, the places end as 5 and 4.
            if (second.m_count > secondaryCount(*this)) {
                promote(second);
            }
        } else if (best.m_count > secondaryCount(*this)) {
            promote(best);
        }
        // Growth may have moved the list.
        m_others_addr = others.getAddress();
    }

}
