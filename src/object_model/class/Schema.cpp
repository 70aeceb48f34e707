/*
 * Gathers type counts per field cell in memory and merges them into the stored matrix in batches.
 * A count reaches the Builder, is dropped when it matches the cell's cached primary type, and
 * otherwise lands in the secondary deltas or, for other types, in a hash map. Schema::flush
 * settles the held run and asks for the total; the Builder then sorts its deltas and hands each
 * cell's group to Schema::update. The getters flush first, so reading can write. Cached types hold
 * good only until cells are written, hence the clearing after a batch.
 */
#include "object_model/class/Schema.hpp"

#include <algorithm>
#include <utility>

#include "core/exception/ThrowIt.hpp"

namespace tvx::object_model
{

    namespace
    {
        constexpr SchemaTypeId UNDEFINED_TYPE = 0;
        constexpr SchemaTypeId NONE_TYPE = 1;
    }

    // A field without a cell caches 0 for both types. Schema::add and remove leave out type 0, so
    // what they count for such a field ends in m_other_deltas, and the batch creates the cell.
    SchemaTypeId Schema::Builder::TypeCache::load(Position position)
    {
        SchemaTypeId type = 0;
        if (const auto cell = m_matrix.tryGet(position)) {
            type = m_primary ? cell->m_primary_type : cell->m_secondary.m_type;
        }
        m_types.set(position, type);
        return type;
    }

    Schema::Builder::Builder(Schema &schema)
        : m_schema(schema)
        , m_primary_types(schema.m_matrix, true)
        , m_secondary_types(schema.m_matrix, false)
    {
    }

    void Schema::Builder::collectOther(Position position, SchemaTypeId type, int delta)
    {
        if (type == m_secondary_types.get(position)) {
            const int *current = m_secondary_deltas.tryGet(position);
            const int old_delta = current ? *current : 0;
            const int new_delta = old_delta + delta;
            if (current) {
                m_secondary_deltas.modifyItem(position) = new_delta;
            } else {
                m_secondary_deltas.set(position, new_delta);
            }
            // Comparisons count as 0 or 1, so the counters move only on a crossing: 0 to 1 adds 1
            // - 0, 1 to 2 adds nothing, 1 to 0 adds 0 - 1.
            m_nonzero_secondary += (old_delta == 0) - (new_delta == 0);
            m_negative_secondary += (new_delta < 0) - (old_delta < 0);
            // A delta back at 0 stays listed while another is not 0, and its cell then still goes
            // through the batch; once all are 0 the list is dropped.
            if (m_nonzero_secondary == 0) {
                m_secondary_deltas.clear();
            }
            return;
        }
        const auto key = std::make_pair(position, type);
        const auto [it, added] = m_other_deltas.try_emplace(key, delta);
        // try_emplace leaves an existing entry alone, so the delta is added here. Erasing at 0
        // lets hasChanges() go by emptiness: a type added and removed again leaves nothing
        // pending.
        if (!added && (it->second += delta) == 0) {
            m_other_deltas.erase(it);
        }
    }

    bool Schema::Builder::isRun(const Count *begin, const Count *end) const
    {
        // settle() leaves the old list in m_run, so the repeat count tells whether a run is held.
        // The four-iterator std::equal also compares lengths; the same values in another order
        // make a new run.
        return m_run_repeats != 0 && std::equal(begin, end, m_run.begin(), m_run.end());
    }

    void Schema::Builder::collectInstance(const Count *begin, const Count *end)
    {
        if (isRun(begin, end)) {
            ++m_run_repeats;
            return;
        }
        settle();
        m_run.assign(begin, end);
        m_run_repeats = 1;
    }

    void Schema::Builder::settle()
    {
        const int repeats = std::exchange(m_run_repeats, 0);
        // With no delta below 0 none passes 0 on the way up, and one step per cell
        // ends where the steps one by one would (the secondary deltas are cleared
        // when all reach 0, so a delta passing 0 makes the order matter).
        const int steps = m_negative_secondary == 0 ? std::min(repeats, 1) : repeats;
        // Three repeats: without a delta below 0, one pass adding 3; with one, three passes adding
        // 1. No repeats give no pass.
        const int delta = m_negative_secondary == 0 ? repeats : 1;
        for (int n = 0; n < steps; ++n) {
            for (const Count &count : m_run) {
                collectAt(count.m_position, count.m_type, delta);
            }
        }
    }

    void Schema::Builder::flush(std::uint32_t total)
    {
        std::vector<Triple> triples;
        for (auto it = m_secondary_deltas.begin(); it != m_secondary_deltas.end(); ++it) {
            const Position position = it.getPosition();
            triples.push_back({position, m_secondary_types.get(position), *it});
        }
        for (const auto &[key, delta] : m_other_deltas) {
            triples.push_back({key.first, key.second, delta});
        }
        // Position order makes each cell's triples adjacent for the grouping below; the largest
        // delta comes first because update() takes it as a new cell's primary type.
        std::sort(triples.begin(), triples.end(), [](const Triple &a, const Triple &b) {
            if (a.m_position != b.m_position) {
                return a.m_position < b.m_position;
            }
            return a.m_delta > b.m_delta;
        });
        for (std::size_t first = 0; first < triples.size();) {
            std::size_t last = first + 1;
            while (last < triples.size() && triples[last].m_position == triples[first].m_position) {
                ++last;
            }
            m_schema.update(triples[first].m_position, triples.data() + first, triples.data() + last, total);
            first = last;
        }
        m_secondary_deltas.clear();
        m_nonzero_secondary = 0;
        m_negative_secondary = 0;
        m_other_deltas.clear();
        m_primary_types.clear();
        m_secondary_types.clear();
    }

    Schema::TotalFunc Schema::orUnset(TotalFunc total)
    {
        if (total) {
            return total;
        }
        return []() -> std::uint32_t {
            throwNow(THROWF(InputException) << "Total count function is not set!");
        };
    }

    Schema::Schema(Memspace &memspace, TotalFunc total)
        : m_memspace(memspace)
        , m_matrix(memspace)
        , m_total(orUnset(std::move(total)))
    {
    }

    // m_last_total is not stored and starts at 0, so after reopening, a read-write flush with
    // nothing collected and a total other than 0 looks at every cell.
    Schema::Schema(mptr ptr, TotalFunc total)
        : m_memspace(ptr.m_memspace)
        , m_matrix(ptr)
        , m_total(orUnset(std::move(total)))
    {
    }

    void Schema::postInit(TotalFunc total) { m_total = orUnset(std::move(total)); }

    void Schema::makeBuilder() { m_builder = std::make_unique<Builder>(*this); }

    void Schema::flush()
    {
        if (m_builder) {
            // hasChanges() does not see a run still held, so settling comes first.
            m_builder->settle();
        }
        if (m_builder && m_builder->hasChanges()) {
            const std::uint32_t total = m_total();
            m_last_total = total;
            m_builder->flush(total);
        } else if (m_memspace.getAccessType() == AccessType::READ_WRITE) {
            // A rebalance writes cells, so it is left to read-write access; in other modes, with
            // nothing collected, the total is not asked for and the getters work without a total
            // function.
            const std::uint32_t total = m_total();
            if (total != m_last_total) {
                update(total);
            }
        }
        m_builder.reset();
    }

    void Schema::commit()
    {
        flush();
        m_matrix.commit();
    }

    void Schema::detach() { m_matrix.detach(); }

    std::pair<SchemaTypeId, SchemaTypeId> Schema::getType(FieldID field_id)
    {
        flush();
        return m_matrix.get(positionOf(field_id)).getType();
    }

    SchemaTypeId Schema::getPrimaryType(FieldID field_id)
    {
        flush();
        const auto cell = m_matrix.tryGet(positionOf(field_id));
        if (!cell) {
            return UNDEFINED_TYPE;
        }
        const auto [primary, secondary] = cell->getType();
        if ((primary == UNDEFINED_TYPE || primary == NONE_TYPE) && !cell->m_secondary.isEmpty()) {
            return secondary;
        }
        return primary;
    }

    std::vector<SchemaTypeId> Schema::getAllTypes(FieldID field_id)
    {
        flush();
        return m_matrix.get(positionOf(field_id)).getAllTypes(m_memspace);
    }

    void Schema::update(std::uint32_t total)
    {
        // Positions are gathered first so that the matrix is not written while it is iterated.
        std::vector<Position> swaps;
        for (auto it = m_matrix.begin(); it != m_matrix.end(); ++it) {
            if ((*it).isPrimarySwapRequired(total)) {
                swaps.push_back(it.getPosition());
            }
        }
        for (const Position &position : swaps) {
            o_schema cell = m_matrix.get(position);
            TypeVector others;
            cell.update(m_memspace, others, total);
            m_matrix.set(position, cell);
        }
        m_last_total = total;
    }

    void Schema::update(Position position, const Triple *begin, const Triple *end, std::uint32_t total)
    {
        const auto existing = m_matrix.tryGet(position);
        if (!existing) {
            o_schema cell;
            // Deltas int 5, str 3, bool 1 store int without its count, str with 3, and an others'
            // total of 1. The class total is not consulted for a new cell.
            cell.m_primary_type = begin->m_type;
            if (end - begin > 1) {
                cell.m_secondary = o_type_item(begin[1].m_type, static_cast<std::uint32_t>(begin[1].m_delta));
            }
            if (end - begin > 2) {
                std::vector<o_type_item> items;
                for (const Triple *t = begin + 2; t != end; ++t) {
                    items.emplace_back(t->m_type, static_cast<std::uint32_t>(t->m_delta));
                    cell.m_others_total += static_cast<std::uint32_t>(t->m_delta);
                }
                std::sort(items.begin(), items.end());
                const TypeVector others(m_memspace, items.data(), items.data() + items.size(), 8);
                cell.m_others_addr = others.getAddress();
            }
            m_matrix.set(position, cell);
            return;
        }
        o_schema cell = *existing;
        const Triple *t = begin;
        // The first triple has the largest delta, so it takes the free place. Its type may still
        // have an item in the others list from earlier.
        if (cell.m_secondary.isEmpty()) {
            cell.m_secondary = o_type_item(t->m_type, static_cast<std::uint32_t>(t->m_delta));
            ++t;
        }
        TypeVector others;
        std::vector<o_type_item> staged;
        for (; t != end; ++t) {
            if (t->m_type == cell.m_secondary.m_type) {
                // Unsigned wrap-around subtracts: a count of 5 with delta -3, cast to 4294967293,
                // gives 2.
                cell.m_secondary.m_count += static_cast<std::uint32_t>(t->m_delta);
                if (cell.m_secondary.m_count == 0) {
                    cell.m_secondary = o_type_item();
                }
                continue;
            }
            cell.initTypeVector(m_memspace, others);
            const std::uint64_t i = others.find(o_type_item(t->m_type, 0));
            const std::uint32_t stored = i == others.size() ? 0 : others.at(i).m_count;
            // Staged items carry the new count, not the delta: 2 stored and 3 more are staged as
            // 5.
            staged.emplace_back(t->m_type, stored + static_cast<std::uint32_t>(t->m_delta));
            cell.m_others_total += static_cast<std::uint32_t>(t->m_delta);
        }
        if (!staged.empty()) {
            others.growVector(std::uint64_t(others.size()) + staged.size());
            others.modifyRecord().bulkInsertUnique(staged.begin(), staged.end(), staged.size(), nullptr);
            cell.m_others_addr = others.getAddress();
        }
        cell.update(m_memspace, others, total);
        // Address 0 means that the list was not opened; storing it would cut the cell off from its
        // items.
        if (others.getAddress() != 0) {
            cell.m_others_addr = others.getAddress();
        }
        m_matrix.set(position, cell);
    }

}
