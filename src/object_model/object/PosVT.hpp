#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/serialization/Base.hpp"
#include "core/serialization/micro_array.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/Value.hpp"

#pragma pack(push, 1)

namespace tvx::object_model
{

    // The positional value table of a memo record: u16 version, packed count n,
    // packed first slot index a, n storage-class bytes, n u64 value words, for the
    // dense run of slots a .. a + n - 1. An empty slot holds UNDEFINED and 0. The
    // table keeps its size for the life of the record; slots change in place.
    class PosVT : public o_base<PosVT, 0, true>
    {
    public:
        using array_t = o_micro_array<StorageClass, true>;
        using values_t = o_unbound_array<Value>;

        // The slots of a table before it is written (defined below, outside the
        // packed layouts: it holds vectors).
        struct Data;
        // The header read once (defined below).
        struct View;

        // REQUIRES: both vectors of data have the same length.
        PosVT(const Data &data, std::uint32_t first_index);

        PosVT(const PosVT &) = delete;
        PosVT &operator=(const PosVT &) = delete;

        static std::size_t measure(const Data &data, std::uint32_t first_index);

        // n
        std::size_t size() const { return arrayPart().size(); }
        // a, the slot index of the first entry.
        std::uint32_t offset() const { return arrayPart().second(); }

        // Whether a <= index < a + n; pos: index - a.
        bool find(std::uint32_t index, std::uint32_t &pos) const;
        // The same with the slot's storage class and value (UNDEFINED or DELETED
        // included).
        bool find(std::uint32_t index, std::pair<StorageClass, Value> &result) const;

        // REQUIRES: pos < size().
        void set(std::uint32_t pos, StorageClass storage_class, Value value);

        // The storage classes of the n slots.
        const StorageClass *types() const { return arrayPart().items(); }
        StorageClass *types() { return arrayPart().items(); }
        // The n value words; unaligned, so read and written through copies.
        const values_t &values() const;
        values_t &values();

        // Same size and same bytes.
        bool operator==(const PosVT &other) const;

        // The table's size: the version test, then (bounded) each packed integer
        // and the whole table inside the buffer, else the buffer's callback.
        static std::size_t safeSizeOf(const std::byte *at);
        static std::size_t safeSizeOf(const_bounded_buf_t buf);
        // The same answer, and the same failures, as safeSizeOf(bytes()).
        std::size_t sizeOf() const;

    private:
        template <typename Buf> static std::size_t sizeOfTable(Buf buf);

        const array_t &arrayPart() const { return getDynFirst(Foundation::Type<array_t>()); }
        array_t &arrayPart() { return getDynFirst(Foundation::Type<array_t>()); }
    };

}

#pragma pack(pop)

namespace tvx::object_model
{

    // Two vectors of equal length: slot i of the table is (m_types[i], m_values[i]).
    struct PosVT::Data
    {
        std::vector<StorageClass> m_types;
        std::vector<Value> m_values;

        Data() = default;
        // n empty slots (UNDEFINED, 0).
        explicit Data(std::size_t n);

        void clear();
        bool empty() const { return m_types.empty(); }
        std::size_t size() const { return m_types.size(); }
    };

}

namespace tvx::object_model
{

    // A table's count, first slot index and the addresses of its two arrays,
    // decoded once: every accessor of PosVT decodes the packed integers again,
    // which a find would do several times over. Valid while the table is mapped.
    struct PosVT::View
    {
        using count_t = o_packed_int<std::uint32_t>;

        std::uint32_t m_size;
        std::uint32_t m_first;
        const StorageClass *m_types;
        // n unaligned words.
        const std::byte *m_values;

        explicit View(const PosVT &table)
        {
            // Past the version word: the packed count, then the packed first index.
            const std::byte *at = table.bytes() + sizeof(PosVT);
            m_size = count_t::readChecked(at);
            m_first = count_t::readChecked(at);
            m_types = reinterpret_cast<const StorageClass *>(at);
            m_values = at + m_size;
        }

        bool find(std::uint32_t index, std::uint32_t &pos) const
        {
            if (index < m_first || index - m_first >= m_size) {
                return false;
            }
            pos = index - m_first;
            return true;
        }

        bool find(std::uint32_t index, std::pair<StorageClass, Value> &result) const
        {
            std::uint32_t pos;
            if (!find(index, pos)) {
                return false;
            }
            result = {m_types[pos], value(pos)};
            return true;
        }

        // REQUIRES: pos < m_size.
        Value value(std::uint32_t pos) const
        {
            Value word;
            std::memcpy(&word, m_values + std::size_t(pos) * sizeof(Value), sizeof(Value));
            return word;
        }

        // The first byte after the table.
        const std::byte *end() const { return m_values + std::size_t(m_size) * sizeof(Value); }
    };

}

static_assert(sizeof(tvx::object_model::PosVT) == 2);
static_assert(alignof(tvx::object_model::PosVT::Data) == alignof(std::vector<tvx::object_model::Value>));
