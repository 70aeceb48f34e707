#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/collections/vector/o_limited_matrix.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    namespace limited_matrix_detail
    {
        // InternalException "Index (" row "," column ") not found".
        [[noreturn]] void throwNotFound(unsigned int row, unsigned int column);
        // InternalException "Index (" row "," column ") out of range".
        [[noreturn]] void throwOutOfRange(unsigned int row, unsigned int column);
        // std::runtime_error "o_optional_item: item not set".
        [[noreturn]] void throwNotSet();

        // The records a new matrix has made so far, freed when a later one cannot
        // be made (their handles are gone by then); disarmed once the matrix is
        // complete. Opening a matrix arms nothing.
        class CreationGuard
        {
        public:
            CreationGuard() = default;
            explicit CreationGuard(Memspace &memspace) : m_memspace(&memspace) {}
            CreationGuard(const CreationGuard &) = delete;
            CreationGuard &operator=(const CreationGuard &) = delete;

            ~CreationGuard()
            {
                if (!m_memspace) {
                    return;
                }
                while (m_count > 0) {
                    try {
                        m_memspace->free(m_made[--m_count]);
                    } catch (...) {
                        // Unwinding already: the first failure is the one reported.
                    }
                }
            }

            // Notes a made record and passes `next` on, for use in member initialisers.
            template <typename Next> Next &&made(std::uint64_t address, Next &&next)
            {
                if (m_memspace) {
                    m_made[m_count++] = address;
                }
                return std::forward<Next>(next);
            }

            void disarm() { m_memspace = nullptr; }

        private:
            Memspace *m_memspace = nullptr;
            std::uint64_t m_made[3] = {};
            unsigned m_count = 0;
        };
    }

    // A persistent sparse table of T at (row, column), columns 0 .. N-1. Column 0
    // is dense: one slot per row in the column-0 vector, which reaches every row
    // that holds anything. A row gets its N - 1 secondary slots, one run in the
    // secondary vector, on its first item outside column 0; the row index maps
    // such rows to the run's start. Nothing is ever removed. No lock of its own:
    // callers exclude concurrent writers.
    template <typename T, unsigned N, typename AddrT = AddressType<std::uint64_t>> class VLimitedMatrix
    {
        static_assert(N >= 2, "column 0 and at least one secondary column");
        static_assert(alignof(T) == 1, "items lie unaligned in blocks; modifyItem hands out a reference");

    public:
        using Position = std::pair<unsigned int, unsigned int>;
        using ItemT = o_optional_item<T>;
        using VectorT = v_bvector<ItemT, AddrT>;
        using IndexT = v_sorted_vector<o_dim2_index_item, AddrT>;
        using Address = AddrT;

        static constexpr std::uint32_t RUN = N - 1;

        // The set slots of one row's run, in column order.
        class column_iterator
        {
        public:
            column_iterator(const VectorT &secondary, std::uint32_t row, std::uint64_t base)
                : m_row(row)
                , m_column(1)
                , m_it(secondary.at(std::min(base, secondary.size())))
                , m_end(std::min(base + RUN, secondary.size()))
            {
                fix();
            }

            bool isEnd() const { return m_it.getIndex() >= m_end; }
            std::uint32_t getRow() const { return m_row; }
            std::uint32_t getColumn() const { return m_column; }
            T operator*() const { return (*m_it).get(); }

            column_iterator &operator++()
            {
                ++m_it;
                ++m_column;
                fix();
                return *this;
            }

        private:
            std::uint32_t m_row;
            std::uint32_t m_column;
            typename VectorT::const_iterator m_it;
            // The position past the run (or past the vector when the run is cut short).
            std::uint64_t m_end;

            void fix()
            {
                while (!isEnd() && !(*m_it).isSet()) {
                    ++m_it;
                    ++m_column;
                }
            }
        };

        // Every set slot: rows ascending, in each row column 0 first, then the
        // secondary columns ascending.
        class const_iterator
        {
        public:
            const_iterator(const VLimitedMatrix &matrix, bool at_end)
                : m_matrix(&matrix)
                , m_row(0)
                , m_column(0)
                , m_it(matrix.m_column0.at(at_end ? matrix.m_column0.size() : 0))
                , m_end(matrix.m_column0.at(matrix.m_column0.size()))
                , m_index(0)
                , m_index_end(matrix.index().size())
            {
                if (at_end) {
                    m_row = static_cast<std::uint32_t>(matrix.m_column0.size());
                    m_index = m_index_end;
                } else {
                    fix();
                }
            }

            bool operator==(const const_iterator &other) const
            {
                return m_it == other.m_it && (m_it == m_end || m_column == other.m_column);
            }
            bool operator!=(const const_iterator &other) const { return !(*this == other); }

            Position getPosition() const { return {m_row, m_column}; }
            T operator*() const { return m_column == 0 ? (*m_it).get() : **m_columns; }

            const_iterator &operator++()
            {
                if (m_column != 0) {
                    ++*m_columns;
                } else if (onIndexedRow()) {
                    startColumns();
                } else {
                    nextRow();
                }
                fix();
                return *this;
            }

        private:
            const VLimitedMatrix *m_matrix;
            std::uint32_t m_row;
            std::uint32_t m_column;
            typename VectorT::const_iterator m_it;
            typename VectorT::const_iterator m_end;
            // Positions in the row index, walked in step with the rows.
            std::uint64_t m_index;
            std::uint64_t m_index_end;
            std::optional<column_iterator> m_columns;

            bool onIndexedRow() const
            {
                return m_index != m_index_end && m_matrix->index().at(m_index).m_row == m_row;
            }

            void startColumns()
            {
                const o_dim2_index_item item = m_matrix->index().at(m_index);
                m_columns.emplace(m_matrix->m_secondary, m_row, std::uint64_t(item.m_base));
                m_column = m_columns->getColumn();
            }

            void nextRow()
            {
                ++m_it;
                ++m_row;
                m_column = 0;
                m_columns.reset();
            }

            // Moves to the next set slot from the current state. A row whose
            // run holds no set slot is passed over.
            void fix()
            {
                while (m_it != m_end) {
                    if (m_column != 0) {
                        if (!m_columns->isEnd()) {
                            m_column = m_columns->getColumn();
                            return;
                        }
                        ++m_index;
                        nextRow();
                        continue;
                    }
                    if ((*m_it).isSet()) {
                        return;
                    }
                    if (onIndexedRow()) {
                        startColumns();
                        continue;
                    }
                    nextRow();
                }
            }
        };

        // A new, empty matrix. When a record cannot be made, the ones made before
        // it are freed.
        explicit VLimitedMatrix(Memspace &memspace)
            : m_guard(memspace)
            , m_record(memspace)
            , m_column0(m_guard.made(m_record.getAddress(), memspace))
            , m_index(m_guard.made(m_column0.getAddress(), memspace), 8, sv_state::plain)
            , m_secondary(m_guard.made(m_index.getAddress(), memspace))
        {
            m_guard.disarm();
            o_limited_matrix &record = m_record.modify();
            record.m_column0_addr = m_column0.getAddress();
            record.m_index_addr = m_index.getAddress();
            record.m_secondary_addr = m_secondary.getAddress();
        }

        // The matrix stored at the address. BadAddressException "Invalid address
        // access" when its allocation cannot hold the record or a vector record.
        explicit VLimitedMatrix(mptr ptr)
            : m_record(tag_verified(), ptr)
            , m_column0(ptr.m_memspace, Address(m_record->m_column0_addr))
            , m_index(mptr(ptr.m_memspace, m_record->m_index_addr))
            , m_secondary(ptr.m_memspace, Address(m_record->m_secondary_addr))
        {
        }

        VLimitedMatrix(const VLimitedMatrix &) = delete;
        VLimitedMatrix &operator=(const VLimitedMatrix &) = delete;

        Address getAddress() const { return m_record.getAddress(); }
        // The number of set slots.
        std::uint64_t getItemCount() const { return m_record->m_item_count; }
        // The rows that column 0 reaches.
        std::uint64_t getRowCount() const { return m_column0.size(); }

        // Nothing for an unset slot, a row beyond column 0, or a column >= N.
        std::optional<T> tryGet(Position position) const
        {
            const auto [row, column] = position;
            if (row >= m_column0.size() || column >= N) {
                return std::nullopt;
            }
            if (column == 0) {
                return valueOf(m_column0.getItem(row));
            }
            const std::optional<o_dim2_index_item> index = findRow(row);
            if (!index) {
                return std::nullopt;
            }
            const std::uint64_t slot = index->m_base + column - 1;
            if (slot >= m_secondary.size()) {
                return std::nullopt;
            }
            return valueOf(m_secondary.getItem(slot));
        }

        // InternalException "Index (row,column) not found" for an unset slot.
        T get(Position position) const
        {
            if (auto item = tryGet(position)) {
                return *item;
            }
            limited_matrix_detail::throwNotFound(position.first, position.second);
        }

        // Stores a copy. InternalException "Index (row,column) out of range",
        // changing nothing, for a column >= N.
        void set(Position position, const T &item)
        {
            const auto [row, column] = position;
            if (column >= N) {
                limited_matrix_detail::throwOutOfRange(row, column);
            }
            ItemT stored {};
            stored.set(item);
            if (column == 0) {
                const bool was_set = row < m_column0.size() && m_column0.getItem(row).isSet();
                m_column0.setItem(row, stored);
                if (!was_set) {
                    addItem();
                }
                return;
            }
            if (row >= m_column0.size()) {
                m_column0.setItem(row, ItemT {});
            }
            std::uint64_t base;
            bool was_set = false;
            if (const std::optional<o_dim2_index_item> index = findRow(row)) {
                base = index->m_base;
                was_set = base + column - 1 < m_secondary.size() && m_secondary.getItem(base + column - 1).isSet();
            } else {
                // The run exists before the index names it: a failed growth
                // leaves no row pointing at slots another row may take.
                base = m_secondary.size();
                m_secondary.growBy(RUN);
                insertIndexItem(o_dim2_index_item(row, base));
            }
            m_secondary.setItem(base + column - 1, stored);
            if (!was_set) {
                addItem();
            }
        }

        // The item inside its slot, mapped for writing; valid until the next
        // access to the matrix. InternalException "Index (row,column) not found"
        // for a missing row or a column >= N; std::runtime_error
        // "o_optional_item: item not set" for an unset slot of an existing row.
        T &modifyItem(Position position)
        {
            const auto [row, column] = position;
            if (row >= m_column0.size() || column >= N) {
                limited_matrix_detail::throwNotFound(row, column);
            }
            if (column == 0) {
                return itemIn(m_column0, row);
            }
            const std::optional<o_dim2_index_item> index = findRow(row);
            if (!index) {
                limited_matrix_detail::throwNotFound(row, column);
            }
            const std::uint64_t slot = index->m_base + column - 1;
            if (slot >= m_secondary.size()) {
                limited_matrix_detail::throwNotSet();
            }
            return itemIn(m_secondary, slot);
        }

        // The first column of the row without an item; nothing for a row beyond
        // column 0 or a row whose N columns are all set.
        std::optional<unsigned int> findUnassignedKey(std::uint32_t row) const
        {
            if (row >= m_column0.size()) {
                return std::nullopt;
            }
            if (!m_column0.getItem(row).isSet()) {
                return 0;
            }
            const std::optional<o_dim2_index_item> index = findRow(row);
            if (!index) {
                return 1;
            }
            for (std::uint32_t column = 1; column < N; ++column) {
                const std::uint64_t slot = index->m_base + column - 1;
                if (slot >= m_secondary.size() || !m_secondary.getItem(slot).isSet()) {
                    return column;
                }
            }
            return std::nullopt;
        }

        column_iterator beginColumn(const o_dim2_index_item &index) const
        {
            return column_iterator(m_secondary, index.m_row, index.m_base);
        }

        const_iterator begin() const { return const_iterator(*this, false); }
        const_iterator end() const { return const_iterator(*this, true); }

        void commit() const
        {
            m_column0.commit();
            // A stale handle was detached and holds nothing to commit.
            if (!m_index_stale) {
                m_index.commit();
            }
            m_secondary.commit();
            m_record.commit();
        }

        // The next use reads everything afresh, the index's address too: growth
        // moves the index, and what the record names may have changed meanwhile
        // (a rolled-back atomic section, another writer's commit).
        void detach() const
        {
            m_column0.detach();
            m_index.detach();
            m_index_stale = true;
            m_secondary.detach();
            m_record.detach();
        }

    private:
        limited_matrix_detail::CreationGuard m_guard;
        v_object<o_limited_matrix> m_record;
        VectorT m_column0;
        // Opened again from the record's address at first use after a detach.
        mutable IndexT m_index;
        mutable bool m_index_stale = false;
        VectorT m_secondary;

        const IndexT &index() const
        {
            if (m_index_stale) {
                m_index = IndexT(mptr(m_record.getMemspace(), m_record->m_index_addr));
                m_index_stale = false;
            }
            return m_index;
        }

        IndexT &modifyIndex()
        {
            index();
            return m_index;
        }

        static std::optional<T> valueOf(const ItemT &item)
        {
            return item.isSet() ? std::optional<T>(item.get()) : std::nullopt;
        }

        static T &itemIn(VectorT &vector, std::uint64_t position)
        {
            auto *slot = reinterpret_cast<ItemT *>(vector.modifyItemBytes(position));
            if (!slot->isSet()) {
                limited_matrix_detail::throwNotSet();
            }
            return *reinterpret_cast<T *>(slot->m_item);
        }

        void addItem() { ++m_record.modify().m_item_count; }

        // The row's index item, if any. The search stops on an equal row and
        // ends linearly over the last two candidates.
        std::optional<o_dim2_index_item> findRow(std::uint32_t row) const
        {
            const IndexT &rows = index();
            const std::uint64_t i = rows.find(o_dim2_index_item(row, 0));
            if (i == rows.size()) {
                return std::nullopt;
            }
            return rows.at(i);
        }

        // Puts {row, base} at its sorted place; records the index's new address
        // when growth moved it.
        void insertIndexItem(const o_dim2_index_item &item)
        {
            IndexT &rows = modifyIndex();
            if (rows.growVector(std::uint64_t(rows.size()) + 1)) {
                m_record.modify().m_index_addr = rows.getAddress();
            }
            auto &record = rows.modifyRecord();
            record.insertAt(record.search(item), item);
        }
    };

}
