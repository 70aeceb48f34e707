#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "core/serialization/Base.hpp"
#include "core/serialization/list.hpp"

#pragma pack(push, 1)

namespace tvx
{

    // The full position of a tracked stream: its current block's address and its
    // stream position.
    class o_meta_item : public o_fixed<o_meta_item>
    {
    public:
        std::uint64_t m_address = 0;
        std::uint64_t m_stream_pos = 0;

        o_meta_item() = default;
        // (block address, stream position)
        explicit o_meta_item(std::pair<std::uint64_t, std::uint64_t> stream_pos)
            : m_address(stream_pos.first)
            , m_stream_pos(stream_pos.second)
        {
        }

        static constexpr std::size_t measure(std::pair<std::uint64_t, std::uint64_t> = {}) { return sizeof(o_meta_item); }
        static constexpr std::size_t measure(const o_meta_item &) { return sizeof(o_meta_item); }

        // (block address, stream position), as the stream takes it back.
        std::pair<std::uint64_t, std::uint64_t> value() const
        {
            // packed members: copy before a pair binds them
            const std::uint64_t address = m_address;
            const std::uint64_t stream_pos = m_stream_pos;
            return {address, stream_pos};
        }
    };

    static_assert(sizeof(o_meta_item) == 16);

    // A meta-log record: the stored version, the state number, then one item per
    // tracked stream. One record per chunk of the meta stream, exactly sizeOf() bytes.
    class o_meta_log : public o_base<o_meta_log, 0, true>
    {
    public:
        using list_t = o_list<o_meta_item, false>;

        std::uint32_t m_state_num;

        // REQUIRES: measure(state_num, items) bytes reserved.
        o_meta_log(std::uint32_t state_num, const std::vector<o_meta_item> &items);
        // A copy by value would hold the fixed part alone.
        o_meta_log(const o_meta_log &) = delete;
        o_meta_log &operator=(const o_meta_log &) = delete;

        static std::size_t measure(std::uint32_t state_num, const std::vector<o_meta_item> &items);

        // Builds the record at the start of `buffer`, grown (never shrunk) to hold it.
        static o_meta_log &buildIn(std::vector<std::byte> &buffer, std::uint32_t state_num,
                                   const std::vector<o_meta_item> &items);

        // The record in the first `size` bytes of a chunk read from a file. A record
        // that does not fit them, or whose list total is not 8 + 16 x count, raises the
        // decode error; a stored version above the implementation's, the version
        // precondition error.
        static const o_meta_log &fromChunk(const std::byte *chunk, std::size_t size);

        const list_t &getMetaItems() const { return getDynFirst(Foundation::Type<list_t>()); }

        // The record's bytes: sizeOf() of them.
        const std::byte *data() const { return bytes(); }

        std::size_t sizeOf() const { return safeSizeOf(bytes()); }
        static std::size_t safeSizeOf(const std::byte *at);
        // The bounded reading of fromChunk, with the buffer's own callback.
        static std::size_t safeSizeOf(const_bounded_buf_t buf);
    };

    static_assert(sizeof(o_meta_log) == 6);

}

#pragma pack(pop)
