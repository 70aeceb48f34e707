#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "core/serialization/bounded_buf.hpp"
#include "core/serialization/micro_array.hpp"
#include "object_model/object_header.hpp"
#include "object_model/value/o_typed_item.hpp"

namespace tvx
{
    class Memspace;
}

namespace tvx::object_model
{

#pragma pack(push, 1)

    // The record of a stored tuple (docs/records.md): u16 version 0, the object
    // header (counts 0 when written, the instance id in its last u16), then the
    // items as a micro array: the packed count n and n typed items of 9 bytes.
    // 12 + p(n) + 9n bytes; written with zero items, which setItem fills.
    class o_tvx_tuple
    {
    public:
        std::uint16_t m_version = 0;
        o_object_header m_header;

        using items_t = o_micro_array<o_typed_item>;

        explicit o_tvx_tuple(std::size_t n)
        {
            auto *items = new (itemsAt()) items_t(static_cast<std::uint32_t>(n));
            for (std::size_t i = 0; i < n; ++i) {
                items->items()[i] = o_typed_item();
            }
        }

        static std::size_t measure(std::size_t n) { return sizeof(o_tvx_tuple) + items_t::measure(n); }

        // The size of a written record, walked within the buffer: its bound error
        // when the count or the items run past it.
        static std::size_t safeSizeOf(const_bounded_buf_t buf)
        {
            buf += sizeof(o_tvx_tuple);
            return sizeof(o_tvx_tuple) + items_t::safeSizeOf(buf);
        }

        std::size_t sizeOf() const { return sizeof(o_tvx_tuple) + items().sizeOf(); }
        std::size_t size() const { return items().size(); }

        // The members are released by the tuple before the record goes.
        void destroy(Memspace &) const {}

        const items_t &items() const { return *reinterpret_cast<const items_t *>(itemsAt()); }
        items_t &items() { return *reinterpret_cast<items_t *>(itemsAt()); }

    private:
        std::byte *itemsAt() { return reinterpret_cast<std::byte *>(this) + sizeof(o_tvx_tuple); }
        const std::byte *itemsAt() const { return reinterpret_cast<const std::byte *>(this) + sizeof(o_tvx_tuple); }
    };

#pragma pack(pop)

    static_assert(sizeof(o_tvx_tuple) == 12);

}
