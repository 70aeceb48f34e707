#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/collections/vector/LimitedMatrix.hpp"
#include "core/collections/vector/VLimitedMatrix.hpp"
#include "object_model/class/FieldID.hpp"
#include "object_model/class/o_schema.hpp"

namespace tvx::object_model
{

    // The deduced schema of one class: per field cell, the count of every type its
    // values have. Counts are collected in memory and written at flush. The most
    // frequent type of a field is never counted: its count is the class's instance
    // count less the others', so values of it cost nothing.
    class Schema
    {
    public:
        using TotalFunc = std::function<std::uint32_t()>;
        using Matrix = VLimitedMatrix<o_schema, 21>;
        using Position = Matrix::Position;

        struct Triple
        {
            Position m_position;
            SchemaTypeId m_type;
            int m_delta;
        };

        // One value of a new instance: its cell and type.
        struct Count
        {
            Position m_position;
            SchemaTypeId m_type;

            bool operator==(const Count &) const = default;
        };

        // The counts collected since the last flush.
        class Builder
        {
        public:
            explicit Builder(Schema &schema);

            // The primary type's values, the common case, stop at the first look-up.
            void collect(FieldID field_id, SchemaTypeId type, int delta)
            {
                if (m_run_repeats != 0) {
                    settle();
                }
                collectAt(positionOf(field_id), type, delta);
            }
            // One new instance's values, each counted up by one (types 0 and 31
            // left out by the caller). Instances alike in a row (one constructor
            // called over and over) are held as one list and a repeat count: the
            // cells are looked at once per run, when settled.
            void collectInstance(const Count *begin, const Count *end);
            // Collects the run held, to the same deltas one by one would leave.
            void settle();
            // Applies every delta cell by cell in position order, then empties itself.
            // REQUIRES: settled.
            void flush(std::uint32_t total);
            // REQUIRES: settled.
            bool hasChanges() const { return m_nonzero_secondary != 0 || !m_other_deltas.empty(); }

            // One of the two stored types of each cell, read once per builder.
            class TypeCache
            {
            public:
                TypeCache(const Matrix &matrix, bool primary) : m_matrix(matrix), m_primary(primary) {}
                SchemaTypeId get(Position position)
                {
                    const SchemaTypeId *cached = m_types.tryGet(position);
                    return cached ? *cached : load(position);
                }
                void clear() { m_types.clear(); }

            private:
                LimitedMatrix<SchemaTypeId> m_types;
                const Matrix &m_matrix;
                bool m_primary;

                SchemaTypeId load(Position position);
            };

        private:
            struct KeyHash
            {
                std::size_t operator()(const std::pair<Position, SchemaTypeId> &key) const
                {
                    const std::uint64_t k = (std::uint64_t(key.first.first) << 21) ^ (std::uint64_t(key.first.second) << 16) ^
                                            key.second;
                    return static_cast<std::size_t>(k * 0x9E3779B97F4A7C15ull);
                }
            };

            Schema &m_schema;
            LimitedMatrix<int> m_secondary_deltas;
            // How many of the secondary deltas are not 0, and how many below 0.
            std::uint64_t m_nonzero_secondary = 0;
            std::uint64_t m_negative_secondary = 0;
            // The instance counted m_run_repeats times and not collected yet.
            std::vector<Count> m_run;
            int m_run_repeats = 0;
            TypeCache m_primary_types;
            TypeCache m_secondary_types;
            std::unordered_map<std::pair<Position, SchemaTypeId>, int, KeyHash> m_other_deltas;

            void collectAt(Position position, SchemaTypeId type, int delta)
            {
                if (type != m_primary_types.get(position)) {
                    collectOther(position, type, delta);
                }
            }
            void collectOther(Position position, SchemaTypeId type, int delta);
            bool isRun(const Count *begin, const Count *end) const;
        };

        // A new empty cell matrix. An empty total function throws InputException
        // "Total count function is not set!" when asked.
        Schema(Memspace &memspace, TotalFunc total = {});
        // The cell matrix at the address.
        Schema(mptr ptr, TotalFunc total = {});

        void postInit(TotalFunc total);
        std::uint64_t getAddress() const { return m_matrix.getAddress(); }

        // One value of the type counted up or down; types 0 and 31 are ignored.
        void add(FieldID field_id, SchemaTypeId type) { collect(field_id, type, 1); }
        void remove(FieldID field_id, SchemaTypeId type) { collect(field_id, type, -1); }
        // One new instance's values, types 0 and 31 left out: as add() of each.
        void addInstance(const Count *begin, const Count *end)
        {
            if (begin != end) {
                getBuilder().collectInstance(begin, end);
            }
        }
        Builder &getBuilder()
        {
            if (!m_builder) {
                makeBuilder();
            }
            return *m_builder;
        }

        // Applies the collected counts, or rebalances every cell when the total
        // changed; then drops the builder. When the total cannot be had the
        // builder stays and nothing is written.
        void flush();
        void commit();
        // The matrix drops its cached blocks; collected counts stay pending.
        void detach();
        // Drops every count collected since the last flush.
        void rollback() { m_builder.reset(); }

        // Flush first. InternalException "Index (row,column) not found" for a
        // field without a cell.
        std::pair<SchemaTypeId, SchemaTypeId> getType(FieldID field_id);
        // Flush first; None or UNDEFINED give way to a present secondary type; 0
        // for a field without a cell.
        SchemaTypeId getPrimaryType(FieldID field_id);
        std::vector<SchemaTypeId> getAllTypes(FieldID field_id);

        // Rebalances every cell whose primary type no longer has the most values.
        void update(std::uint32_t total);
        // Applies one cell's batch (sorted: largest delta first), creating the cell
        // when it has none.
        void update(Position position, const Triple *begin, const Triple *end, std::uint32_t total);

        static Position positionOf(FieldID field_id) { return {field_id.getIndex(), field_id.getOffset()}; }

    private:
        Memspace &m_memspace;
        Matrix m_matrix;
        std::unique_ptr<Builder> m_builder;
        std::uint32_t m_last_total = 0;
        TotalFunc m_total;

        void collect(FieldID field_id, SchemaTypeId type, int delta)
        {
            // UNDEFINED and DELETED are never counted.
            if (type != 0 && type != 31) {
                getBuilder().collect(field_id, type, delta);
            }
        }
        void makeBuilder();
        static TotalFunc orUnset(TotalFunc total);
    };

}
