#pragma once

#include <cstddef>
#include <cstdint>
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
        std::size_t sizeOf() const { return safeSizeOf(bytes()); }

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

static_assert(sizeof(tvx::object_model::PosVT) == 2);
static_assert(alignof(tvx::object_model::PosVT::Data) == alignof(std::vector<tvx::object_model::Value>));
