/*
 * Builds and reads a length-prefixed byte block whose payload is no member: it lies directly
 * behind the 4-byte object. A caller first asks measure() for the size, reserves that many bytes
 * and then constructs in place; an o_binary declared as a plain local has no room behind it. The
 * constructors go through the one that checks and stores the length, so an oversized payload
 * throws before the payload is touched.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/serialization/Base.hpp"

namespace tvx::object_model
{
    class EmbeddedObjectOffsetCollector;
}

#pragma pack(push, 1)

namespace tvx
{

    // A byte block: u32 length, then the payload.
    class o_binary : public o_base<o_binary, 0, false>
    {
    public:
        using fill_func = void(void *, const void *, object_model::EmbeddedObjectOffsetCollector *);

        // The length field is 32 bits: a larger payload is refused (InternalException
        // "o_binary: payload too large: " and the size) before any byte is written.
        static constexpr std::size_t MAX_PAYLOAD = 0xFFFFFFFFu;

        // Sets the length only: the caller fills the payload.
        explicit o_binary(std::size_t size) : m_size(checkedLength(size)) {}

        o_binary(const std::byte *data, std::size_t size) : o_binary(size)
        {
            // With size 0 memcpy is skipped, so data may be null, as an empty vector's data() can
            // be.
            if (size) {
                std::memcpy(getBuffer(), data, size);
            }
        }

        explicit o_binary(const std::vector<std::byte> &data) : o_binary(data.data(), data.size()) {}

        // A default copy would take the 4 length bytes alone and leave the payload behind.
        o_binary(const o_binary &other) : o_binary(other.getBuffer(), other.size()) {}

        // Writes the payload through `fill` (the collector may be null).
        o_binary(std::size_t size, fill_func *fill, const void *source,
                 object_model::EmbeddedObjectOffsetCollector *collector = nullptr)
            : o_binary(size)
        {
            // fill is not told the size, so it must write no more than the size bytes reserved for
            // this source.
            fill(getBuffer(), source, collector);
        }

        // The sum is formed in size_t: 5 payload bytes give 9, and the addition does not wrap in
        // 32 bits.
        static std::size_t measure(std::size_t size) { return checkedLength(size) + sizeof(std::uint32_t); }
        static std::size_t measure(const std::byte *, std::size_t size) { return measure(size); }
        static std::size_t measure(const std::vector<std::byte> &data) { return measure(data.size()); }
        static std::size_t measure(const o_binary &other) { return measure(other.size()); }
        template <typename... Args> static std::size_t measure(std::size_t size, fill_func *, Args &&...)
        {
            return measure(size);
        }

        std::size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        std::byte *getBuffer() { return reinterpret_cast<std::byte *>(this) + sizeof(o_binary); }
        const std::byte *getBuffer() const { return reinterpret_cast<const std::byte *>(this) + sizeof(o_binary); }

        std::size_t sizeOf() const { return measure(m_size); }
        static std::size_t safeSizeOf(const std::byte *at) { return __const_ref(at).sizeOf(); }
        static std::size_t safeSizeOf(const_bounded_buf_t buf)
        {
            // The header must be inside before m_size can be read; the second check then covers
            // header and payload.
            buf.assertBound(sizeof(o_binary));
            const std::size_t size = __const_ref(buf.get()).sizeOf();
            buf.assertBound(size);
            return size;
        }

    private:
        std::uint32_t m_size;

        static std::uint32_t checkedLength(std::size_t size)
        {
            if (size > MAX_PAYLOAD) {
                throwPayloadTooLarge(size);
            }
            return static_cast<std::uint32_t>(size);
        }

        [[noreturn]] static void throwPayloadTooLarge(std::size_t size);
    };

    static_assert(sizeof(o_binary) == 4);

}

#pragma pack(pop)
