#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tvx
{

    // An in-memory sparse table addressed by (row, column): column 0 kept per row,
    // columns 1 and up in a per-row list made on the row's first such item and
    // exactly as long as the highest column set so far. No column limit, no locks.
    template <typename T> class LimitedMatrix
    {
    public:
        using Position = std::pair<unsigned int, unsigned int>;
        using Column = std::vector<std::optional<T>>;

        struct DataItem
        {
            std::optional<T> m_column0;
            // Entry j - 1 holds column j; null until the row's first secondary item.
            std::unique_ptr<Column> m_secondary;
        };

        class const_iterator
        {
        public:
            using RowIt = typename std::vector<DataItem>::const_iterator;
            using ColumnIt = typename Column::const_iterator;

            const_iterator(const LimitedMatrix &matrix, bool at_end)
                : m_matrix(&matrix)
                , m_first_row(matrix.m_rows.begin())
                , m_row(at_end ? matrix.m_rows.end() : matrix.m_rows.begin())
                , m_end_row(matrix.m_rows.end())
                , m_on_column0(!at_end)
            {
                getColumn();
                if (!at_end) {
                    fix();
                }
            }

            // Equal on the same row with the same flag and list position; every
            // iterator past the last row is the end.
            bool operator==(const const_iterator &other) const
            {
                if (m_row != other.m_row) {
                    return false;
                }
                return m_row == m_end_row || (m_on_column0 == other.m_on_column0 && m_position == other.m_position);
            }
            bool operator!=(const const_iterator &other) const { return !(*this == other); }

            const T &operator*() const { return m_on_column0 ? *m_row->m_column0 : **m_position; }

            Position getPosition() const
            {
                const auto row = static_cast<unsigned int>(m_row - m_first_row);
                if (m_on_column0) {
                    return {row, 0};
                }
                return {row, static_cast<unsigned int>(m_position - m_begin) + 1};
            }

            const_iterator &operator++()
            {
                if (m_on_column0) {
                    m_on_column0 = false;
                } else if (m_position == m_end) {
                    nextRow();
                } else {
                    m_position = nextSet(m_position + 1);
                }
                fix();
                return *this;
            }

        private:
            const LimitedMatrix *m_matrix;
            RowIt m_first_row;
            RowIt m_row;
            RowIt m_end_row;
            bool m_on_column0;
            ColumnIt m_begin;
            ColumnIt m_position;
            ColumnIt m_end;

            ColumnIt nextSet(ColumnIt from) const
            {
                while (from != m_end && !*from) {
                    ++from;
                }
                return from;
            }

            // The current row's list, at its first set entry; the empty list when
            // the row has none or the rows have ended.
            void getColumn()
            {
                const Column &column = (m_row != m_end_row && m_row->m_secondary) ? *m_row->m_secondary
                                                                                  : m_matrix->m_empty_column;
                m_begin = column.begin();
                m_end = column.end();
                m_position = nextSet(m_begin);
            }

            void nextRow()
            {
                ++m_row;
                m_on_column0 = true;
                getColumn();
            }

            // Moves to a set item from the current state.
            void fix()
            {
                if (m_row == m_end_row) {
                    return;
                }
                if (m_on_column0) {
                    if (m_row->m_column0) {
                        return;
                    }
                    m_on_column0 = false;
                }
                while (m_position == m_end) {
                    nextRow();
                    if (m_row == m_end_row || m_row->m_column0) {
                        return;
                    }
                    m_on_column0 = false;
                }
            }
        };

        LimitedMatrix() = default;
        LimitedMatrix(const LimitedMatrix &) = delete;
        LimitedMatrix &operator=(const LimitedMatrix &) = delete;

        void set(Position position, T value)
        {
            const auto [row, column] = position;
            if (row >= m_rows.size()) {
                m_rows.resize(std::size_t(row) + 1);
            }
            DataItem &item = m_rows[row];
            if (column == 0) {
                if (!item.m_column0) {
                    ++m_count;
                }
                item.m_column0 = std::move(value);
                return;
            }
            if (!item.m_secondary) {
                item.m_secondary = std::make_unique<Column>(column);
            } else if (item.m_secondary->size() < column) {
                item.m_secondary->resize(column);
            }
            std::optional<T> &entry = (*item.m_secondary)[column - 1];
            if (!entry) {
                ++m_count;
            }
            entry = std::move(value);
        }

        // Null when the position holds no item.
        const T *tryGet(Position position) const
        {
            const std::optional<T> *entry = find(position);
            return entry && *entry ? &**entry : nullptr;
        }

        // std::out_of_range "Item not found" when the position holds no item.
        T &modifyItem(Position position)
        {
            const std::optional<T> *entry = find(position);
            if (!entry || !*entry) {
                throw std::out_of_range("Item not found");
            }
            return const_cast<T &>(**entry);
        }

        std::uint64_t getItemCount() const { return m_count; }

        // Drops every row and item.
        void clear()
        {
            m_rows.clear();
            m_count = 0;
        }

        const_iterator begin() const { return const_iterator(*this, false); }
        const_iterator end() const { return const_iterator(*this, true); }

    private:
        std::uint64_t m_count = 0;
        std::vector<DataItem> m_rows;
        // Stands for the secondary columns of rows without any; never filled.
        const Column m_empty_column{};

        const std::optional<T> *find(Position position) const
        {
            const auto [row, column] = position;
            if (row >= m_rows.size()) {
                return nullptr;
            }
            const DataItem &item = m_rows[row];
            if (column == 0) {
                return &item.m_column0;
            }
            if (!item.m_secondary || column - 1 >= item.m_secondary->size()) {
                return nullptr;
            }
            return &(*item.m_secondary)[column - 1];
        }
    };

}
