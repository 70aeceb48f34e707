#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/serialization/Base.hpp"
#include "core/serialization/micro_array.hpp"
#include "object_model/object/XValue.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/Value.hpp"

#pragma pack(push, 1)

namespace tvx::object_model
{

    // The indexed value table of a memo record: u16 version, packed count n, n
    // 12-byte XValue entries in ascending slot order, no slot twice. The slots
    // are fixed when the record is written; values change in place.
    class IndexVT : public o_base<IndexVT, 0, true>
    {
    public:
        using array_t = o_micro_array<XValue, false>;

        // REQUIRES: [begin, end) sorted by slot, no slot twice.
        IndexVT(const XValue *begin, const XValue *end);

        IndexVT(const IndexVT &) = delete;
        IndexVT &operator=(const IndexVT &) = delete;

        static std::size_t measure(const XValue *begin, const XValue *end);

        std::size_t size() const { return arrayPart().size(); }
        const XValue *begin() const { return arrayPart().items(); }
        const XValue *end() const { return begin() + size(); }

        // Bisection by slot: whether an entry has the slot; pos: its position.
        bool find(std::uint32_t index, std::uint32_t &pos) const;
        // The same with the entry's storage class and value.
        bool find(std::uint32_t index, std::pair<StorageClass, Value> &result) const;

        // Overwrites the storage class and value of the entry at pos; its slot stays.
        // REQUIRES: pos < size().
        void set(std::uint32_t pos, StorageClass storage_class, Value value);

        // Same size and same bytes.
        bool operator==(const IndexVT &other) const;

        // The table's size: the version test, then (bounded) the packed count and
        // the whole table inside the buffer, else the buffer's callback.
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

static_assert(sizeof(tvx::object_model::IndexVT) == 2);
