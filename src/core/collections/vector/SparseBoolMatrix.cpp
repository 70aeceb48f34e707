/*
 * Stores bits at (row, column) in two places: column 0 in one dense vector indexed by row, the
 * other columns in per-row lists where column j is bit j - 1. Reads go through findColumn and make
 * nothing, so a missing list or bit reads false. Writes go through getColumn, which finds or makes
 * the row's list. The number of lists alone decides whether both lookups scan or use binary
 * search.
 */
#include "core/collections/vector/SparseBoolMatrix.hpp"

#include <algorithm>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {
        [[noreturn]] void throwColumnOutOfRange()
        {
            throwNow(THROWF(InternalException) << "SparseBoolMatrix: column out of range");
        }

        // The first list whose row is not below `row`, in lists sorted by row.
        template <typename Lists> auto lowerBound(Lists &lists, std::uint32_t row)
        {
            // Lists is deduced as const for findColumn and non-const for getColumn, so one search
            // serves both.
            return std::lower_bound(lists.begin(), lists.end(), row,
                                    [](const auto &list, std::uint32_t key) { return list.getRow() < key; });
        }
    }

    // Without a size the list starts empty and may grow; with size 21 it holds 21 false bits from
    // the start and keeps that length.
    SparseBoolMatrix::Column::Column(std::optional<unsigned int> size, std::uint32_t row)
        : m_growable(!size)
        , m_row(row)
        , m_bits(size.value_or(0), false)
    {
    }

    bool SparseBoolMatrix::Column::get(std::uint32_t bit) const
    {
        // The length test comes first because indexing a vector<bool> is not checked.
        return bit < m_bits.size() && m_bits[bit];
    }

    void SparseBoolMatrix::Column::set(std::uint32_t bit, bool value)
    {
        if (bit >= m_bits.size()) {
            if (!m_growable) {
                throwColumnOutOfRange();
            }
            // Widened before adding one: for bit 4294967295 a 32-bit sum would wrap to 0 and the
            // write below would miss the vector.
            m_bits.resize(std::size_t(bit) + 1, false);
        }
        m_bits[bit] = value;
    }

    SparseBoolMatrix::SparseBoolMatrix(std::optional<unsigned int> row_list_size, std::uint32_t sort_threshold)
        : m_row_list_size(row_list_size)
        , m_sort_threshold(sort_threshold)
    {
    }

    bool SparseBoolMatrix::get(Position position) const
    {
        const auto [row, column] = position;
        if (column == 0) {
            return row < m_column0.size() && m_column0[row];
        }
        const Column *list = findColumn(row);
        return list && list->get(column - 1);
    }

    void SparseBoolMatrix::set(Position position, bool value)
    {
        const auto [row, column] = position;
        if (column == 0) {
            if (row >= m_column0.size()) {
                m_column0.resize(std::size_t(row) + 1, false);
            }
            m_column0[row] = value;
            return;
        }
        // Tested before getColumn so that a refused column leaves no new list behind. With size
        // 21, column 21 is the last one accepted (bit 20).
        if (m_row_list_size && column > *m_row_list_size) {
            throwColumnOutOfRange();
        }
        getColumn(row).set(column - 1, value);
    }

    void SparseBoolMatrix::clear()
    {
        m_column0.clear();
        m_columns.clear();
    }

    const SparseBoolMatrix::Column *SparseBoolMatrix::findColumn(std::uint32_t row) const
    {
        if (!isSorted()) {
            auto it = std::find_if(m_columns.begin(), m_columns.end(),
                                   [row](const Column &list) { return list.getRow() == row; });
            return it == m_columns.end() ? nullptr : &*it;
        }
        auto it = lowerBound(m_columns, row);
        // The search may stop at a later row: looking for 4 among 1, 2, 3, 5 lands on 5, hence the
        // comparison.
        return it != m_columns.end() && it->getRow() == row ? &*it : nullptr;
    }

    SparseBoolMatrix::Column &SparseBoolMatrix::getColumn(std::uint32_t row)
    {
        if (!isSorted()) {
            auto it = std::find_if(m_columns.begin(), m_columns.end(),
                                   [row](const Column &list) { return list.getRow() == row; });
            if (it != m_columns.end()) {
                return *it;
            }
            m_columns.emplace_back(m_row_list_size, row);
            // Asked again because the new list counts: with threshold 8, the eighth list ends the
            // unsorted phase and triggers the sort of the whole vector.
            if (!isSorted()) {
                return m_columns.back();
            }
            std::sort(m_columns.begin(), m_columns.end(),
                      [](const Column &a, const Column &b) { return a.getRow() < b.getRow(); });
        }
        // Also reached right after that sort, when the new list need not be the last one any more
        // and has to be searched for.
        auto it = lowerBound(m_columns, row);
        if (it != m_columns.end() && it->getRow() == row) {
            return *it;
        }
        // Inserting at the lower bound keeps the order that the binary search relies on.
        return *m_columns.emplace(it, m_row_list_size, row);
    }

    std::vector<std::uint32_t> SparseBoolMatrix::getListRows() const
    {
        std::vector<std::uint32_t> rows;
        for (const Column &list : m_columns) {
            rows.push_back(list.getRow());
        }
        return rows;
    }

}
