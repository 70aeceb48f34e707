/*
 * Writes, measures and bounds-checks a change-log record. Building and measuring take the same
 * branch on the change list's compression, so the measured size matches what the constructor then
 * writes. Reading checks the flag, then the list that the flag selects, and overlays the record on
 * the chunk without copying.
 */
#include "core/storage/o_change_log.hpp"

#include "core/memory/config.hpp"

namespace tvx
{

    template <typename H> void o_change_log<H>::arrangeLists(ChangeLogData &data)
    {
        data.storePendingRun();
        const bool compressed = data.isCompressed();
        auto arranger = this->arrangeMembers()(Foundation::Type<flag_t>(), compressed);
        if (compressed) {
            arranger(Foundation::Type<rle_list_t>(), data.runs());
        } else {
            arranger(Foundation::Type<list_t>(), data.values());
        }
    }

    template <typename H> std::size_t o_change_log<H>::measureLists(ChangeLogData &data)
    {
        data.storePendingRun();
        // Only the flag's one byte counts here, so a fixed true measures a plain record correctly
        // too.
        auto meter = Foundation::Meter(headerSize())(Foundation::Type<flag_t>(), true);
        if (data.isCompressed()) {
            return meter(Foundation::Type<rle_list_t>(), data.runs());
        }
        return meter(Foundation::Type<list_t>(), data.values());
    }

    template <typename H> std::size_t o_change_log<H>::safeSizeOf(const_bounded_buf_t buf)
    {
        // The flag byte must be known to lie inside the buffer before it is read.
        buf.assertBound(headerSize() + sizeof(flag_t));
        // Read as a byte: any other value would be an invalid bool.
        const auto flag = static_cast<unsigned>(buf.get()[headerSize()]);
        if (flag > 1) {
            buf.onOverrun();
        }
        const const_bounded_buf_t lists = buf.after(headerSize() + sizeof(flag_t));
        const std::size_t list_size = flag ? rle_list_t::safeSizeOf(lists) : list_t::safeSizeOfExact(lists);
        return headerSize() + sizeof(flag_t) + list_size;
    }

    template <typename H> const o_change_log<H> &o_change_log<H>::fromChunk(const std::byte *chunk, std::size_t size)
    {
        // The size is dropped; the call is made for the error it raises before the chunk is used
        // as a record.
        safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, chunk, chunk + size));
        return super_t::__const_ref(chunk);
    }

    template class o_change_log<o_dram_changelog_header>;
    template class o_change_log<o_dp_changelog_header>;
    template class o_change_log<o_fixed_null>;

}
