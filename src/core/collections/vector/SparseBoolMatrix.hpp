#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tvx
{

    // An in-memory matrix of bits at (row, column): column 0 is one dense bit per
    // row; columns 1 and up are kept per row in a bit list made on the row's first
    // use of such a column. Lists are searched linearly while there are fewer
    // than the threshold, and kept sorted by row (binary search) from then on.
    // With a row-list size every list has exactly that many bits and a column
    // beyond it is refused; without one, lists grow as needed. No locks.
    class SparseBoolMatrix
    {
    public:
        using Position = std::pair<unsigned int, unsigned int>;

        // The secondary bits of one row: bit j - 1 is column j.
        class Column
        {
        public:
            Column(std::optional<unsigned int> size, std::uint32_t row);

            // False beyond the list's length.
            bool get(std::uint32_t bit) const;
            // InternalException "SparseBoolMatrix: column out of range", changing
            // nothing, for a bit beyond a fixed-size list.
            void set(std::uint32_t bit, bool value);

            std::uint32_t getRow() const { return m_row; }
            std::size_t size() const { return m_bits.size(); }

        private:
            bool m_growable;
            std::uint32_t m_row;
            std::vector<bool> m_bits;
        };

        SparseBoolMatrix(std::optional<unsigned int> row_list_size, std::uint32_t sort_threshold);

        bool get(Position position) const;
        // Creates the row's list for a column >= 1 even when the value is false.
        // InternalException "SparseBoolMatrix: column out of range", changing
        // nothing, for a column beyond a fixed row-list size.
        void set(Position position, bool value);
        // Every bit reads false afterwards; lists are searched linearly again.
        void clear();

        // The row's list, null when it has none.
        const Column *findColumn(std::uint32_t row) const;
        // The row's list, made when missing. A call that makes one invalidates
        // references from earlier calls.
        Column &getColumn(std::uint32_t row);

        // The rows of the lists in their stored order.
        std::vector<std::uint32_t> getListRows() const;

    private:
        std::optional<unsigned int> m_row_list_size;
        std::uint32_t m_sort_threshold;
        std::vector<bool> m_column0;
        std::vector<Column> m_columns;

        bool isSorted() const { return m_columns.size() >= m_sort_threshold; }
    };

}
