/*
 * Builds, measures and reads meta-log records: a fixed part, then a list with one item per stream.
 * Building measures first, grows the buffer, then constructs in place; reading checks the chunk's
 * bounds before overlaying the record on it.
 */
#include "core/storage/o_meta_log.hpp"

#include "core/memory/config.hpp"

namespace tvx
{

    o_meta_log::o_meta_log(std::uint32_t state_num, const std::vector<o_meta_item> &items)
        : m_state_num(state_num)
    {
        arrangeMembers()(Foundation::Type<list_t>(), items);
    }

    // The state number has a fixed size and is ignored; two items give 6 + 8 + 2 x 16 = 46 bytes.
    std::size_t o_meta_log::measure(std::uint32_t, const std::vector<o_meta_item> &items)
    {
        return meter()(Foundation::Type<list_t>(), items);
    }

    o_meta_log &o_meta_log::buildIn(std::vector<std::byte> &buffer, std::uint32_t state_num,
                                    const std::vector<o_meta_item> &items)
    {
        const std::size_t size = measure(state_num, items);
        if (buffer.size() < size) {
            buffer.resize(size);
        }
        // The reference points into the buffer, so a later reallocation of the vector invalidates
        // it.
        return *new (buffer.data()) o_meta_log(state_num, items);
    }

    const o_meta_log &o_meta_log::fromChunk(const std::byte *chunk, std::size_t size)
    {
        safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, chunk, chunk + size));
        return __const_ref(chunk);
    }

    // Has no bound to check against, so the bytes must already hold a complete record.
    std::size_t o_meta_log::safeSizeOf(const std::byte *at)
    {
        return sizer(at)(Foundation::Type<list_t>());
    }

    std::size_t o_meta_log::safeSizeOf(const_bounded_buf_t buf)
    {
        // The sizer refuses a newer version before the list is measured.
        const std::size_t fixed = sizer(buf);
        return fixed + list_t::safeSizeOfExact(buf.after(fixed));
    }

}
