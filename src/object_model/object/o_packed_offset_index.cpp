/*
 * Packs a list of 64-bit offsets into one contiguous record and reads it back in place, without
 * unpacking it first. Writing cuts the input into groups whose offsets share a byte width,
 * measures them, then encodes the total size and the groups one after another; measuring and
 * writing run the same scan, so both see the same groups. Reading steps from group to group by
 * each group's computed size, and lookups bisect inside the one group whose width fits. The
 * accessors follow the sizes stored in the bytes, so a record from outside has to pass the
 * safeSizeOf checks before they are used on it.
 */
#include "object_model/object/o_packed_offset_index.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"

namespace tvx::object_model
{

    namespace
    {
        using packed32 = o_packed_int<unsigned int>;
        using packed64 = o_packed_int<unsigned long>;

        // Each byte carries 7 bits, so nine bytes reach 63 bits and a full 64-bit offset needs a
        // tenth.
        constexpr std::size_t MAX_WIDTH = 10;

        // Bytes of the packed 64-bit form of an offset: 1 to 10.
        std::size_t widthOf(std::uint64_t offset) { return packed64::plainSize(offset); }

        // The largest offset a member of width w holds.
        std::uint64_t maxOfWidth(std::size_t w) { return w >= MAX_WIDTH ? ~0ull : (1ull << (7 * w)) - 1; }

        // Guards widths computed from input as well as widths read back from a stored group, since
        // member addresses are multiples of this value.
        std::size_t checkedPackedSize(std::size_t w)
        {
            if (w < 1 || w > MAX_WIDTH) {
                throwNow(THROWF(InternalException) << "Packed offset width is invalid");
            }
            return w;
        }

        std::uint32_t checkedUint32(std::uint64_t value, const char *label)
        {
            if (value > 0xFFFFFFFFull) {
                throwNow(THROWF(InternalException) << label << " exceeds uint32 range");
            }
            return static_cast<std::uint32_t>(value);
        }

        // The width of the group [first, last); every member must fit it.
        std::size_t packedSizeOfGroup(const std::uint64_t *first, const std::uint64_t *last)
        {
            // The pointer comparison also refuses an empty range, so reading *first below is
            // valid.
            if (!first || !last || !(first < last)) {
                throwNow(THROWF(InternalException) << "Offset index group data range is invalid");
            }
            // The first offset alone sets the width. A smaller offset later in the range is
            // accepted and padded to that width; a larger one passes only while it fits: after 300
            // (width 2), 16383 is accepted and 16384 throws.
            const std::size_t w = checkedPackedSize(widthOf(*first));
            for (const std::uint64_t *at = first; at != last; ++at) {
                if (*at > maxOfWidth(w)) {
                    throwNow(THROWF(InternalException) << "Offset index group data range is invalid");
                }
            }
            return w;
        }

        // The group starting at `position`: up to the first offset above its width's
        // largest value; `position` moves to the group's end.
        o_packed_offset_group_range scanInputGroup(const std::uint64_t *&position, const std::uint64_t *end)
        {
            // Needs position != end, because the first offset is read at once. With 5, 100, 300,
            // 20000 the groups are {5, 100} up to 127, {300} up to 16383, then {20000}. A group
            // ends only at an offset too large for its width, so the next group is always wider.
            const std::uint64_t *first = position;
            const std::uint64_t top = maxOfWidth(widthOf(*first));
            ++position;
            while (position != end && *position <= top) {
                ++position;
            }
            return {first, position};
        }

        std::uint64_t groupsByteSize(const std::vector<std::uint64_t> &offsets)
        {
            // An empty vector gives 0, as the loop never runs.
            std::uint64_t sum = 0;
            const std::uint64_t *position = offsets.data();
            const std::uint64_t *end = position + offsets.size();
            while (position != end) {
                sum += o_packed_offset_group::measure(scanInputGroup(position, end));
            }
            return sum;
        }

        std::uint64_t fixedPoint(std::uint64_t sum)
        {
            // The total counts its own length prefix, so a longer prefix can push the total up to
            // a size that needs a longer prefix still. For sum 127 the first guess is 127 + 1 =
            // 128; 128 takes two bytes, giving 129, which also takes two, so 129 is returned.
            // Starting from the low guess makes the result the smallest one that agrees with
            // itself. For sum 0 it is 1.
            std::uint64_t total = sum + packed64::plainSize(sum);
            for (;;) {
                const std::uint64_t next = sum + packed64::plainSize(total);
                if (next == total) {
                    return total;
                }
                total = next;
            }
        }

        // Member i of exactly w bytes; decoding stops at the w-th byte whatever it holds.
        std::uint64_t decodeMember(const std::byte *at, std::size_t w)
        {
            std::uint64_t result = 0;
            for (std::size_t j = 0; j < w; ++j) {
                const auto byte = static_cast<unsigned>(at[j]);
                result = (result << 7) | (byte & 0x7F);
                // In a well-formed member only the last byte has the high bit clear. 300 is stored
                // in two bytes as 0x82 0x2C and decodes as 2 * 128 + 44.
                if (!(byte & 0x80)) {
                    break;
                }
            }
            return result;
        }

        void encodeMember(std::byte *at, std::uint64_t offset, std::size_t w)
        {
            // Writes exactly w bytes, filling unused leading groups with 0x80, so 5 at width 2
            // becomes 0x80 0x05. Bits above 7 * w are dropped, which is why the caller checks the
            // range against the width beforehand.
            for (std::size_t j = 0; j < w; ++j) {
                const unsigned shift = static_cast<unsigned>(7 * (w - 1 - j));
                const auto group = static_cast<unsigned>((offset >> shift) & 0x7F);
                at[j] = static_cast<std::byte>(j + 1 < w ? group | 0x80 : group);
            }
        }

        // A packed 32-bit field at `pos` inside buf; its bytes past the buffer run
        // the buffer's callback, a form the writer never makes is corrupt data.
        std::uint32_t readCheckedPacked(const const_bounded_buf_t &buf, std::size_t &pos)
        {
            std::uint64_t value = 0;
            for (std::size_t n = 1;; ++n) {
                // Tested before the bounds check, so an overlong field counts as corrupt data and
                // not as an overrun.
                if (n > packed32::maxBytes) {
                    Settings::decodeError();
                }
                buf.assertBound(pos + n);
                const auto byte = static_cast<unsigned>(buf.get()[pos + n - 1]);
                // Collected in 64 bits so that bits beyond the 32nd survive for the range check
                // after the loop.
                value = (value << 7) | (byte & 0x7F);
                if (!(byte & 0x80)) {
                    // pos moves only once the final byte is found, and then points just past the
                    // field.
                    pos += n;
                    break;
                }
            }
            if (value > 0xFFFFFFFFull) {
                Settings::decodeError();
            }
            return static_cast<std::uint32_t>(value);
        }
    }

    // ---- o_packed_offset_group ----

    std::size_t o_packed_offset_group::measure(const std::uint64_t *first, const std::uint64_t *last)
    {
        const std::size_t w = packedSizeOfGroup(first, last);
        const std::uint32_t c = checkedUint32(static_cast<std::uint64_t>(last - first), "Offset index group count");
        return packed32::measure(static_cast<unsigned>(w)) + packed32::measure(c) + w * c;
    }

    o_packed_offset_group::o_packed_offset_group(const std::uint64_t *first, const std::uint64_t *last)
    {
        // Both values are computed and checked before the first byte is written, so a refused
        // range leaves the memory untouched.
        const std::size_t w = packedSizeOfGroup(first, last);
        const std::uint32_t c = checkedUint32(static_cast<std::uint64_t>(last - first), "Offset index group count");
        std::byte *at = bytes();
        new (at) packed32(static_cast<unsigned>(w));
        at += packed32::measure(static_cast<unsigned>(w));
        new (at) packed32(c);
        at += packed32::measure(c);
        for (const std::uint64_t *offset = first; offset != last; ++offset) {
            const std::size_t width = checkedPackedSize(w);
            encodeMember(at, *offset, width);
            at += width;
        }
    }

    o_packed_offset_group::o_packed_offset_group(o_packed_offset_group_range range)
        : o_packed_offset_group(range.first, range.last)
    {
    }

    const o_packed_int<unsigned int> &o_packed_offset_group::packedSizeMember() const
    {
        return packed32::__const_ref(bytes());
    }

    // The width is checked on every read, so a bad stored value throws before it is used to
    // compute an address.
    std::size_t o_packed_offset_group::elementSize() const { return checkedPackedSize(packedSizeMember().value()); }

    const o_packed_int<unsigned int> &o_packed_offset_group::countMember() const
    {
        // The count has no fixed position: it starts where the packed width ends.
        return packed32::__const_ref(bytes() + packed32::safeSizeOf(bytes()));
    }

    std::uint32_t o_packed_offset_group::size() const { return countMember().value(); }

    const std::byte *o_packed_offset_group::members() const
    {
        const std::byte *count = reinterpret_cast<const std::byte *>(&countMember());
        return count + packed32::safeSizeOf(count);
    }

    std::byte *o_packed_offset_group::members()
    {
        return const_cast<std::byte *>(static_cast<const o_packed_offset_group *>(this)->members());
    }

    std::size_t o_packed_offset_group::sizeOf() const
    {
        // Header length plus members; the next group in an index starts this many bytes after this
        // one.
        return static_cast<std::size_t>(members() - bytes()) + elementSize() * size();
    }

    std::uint64_t o_packed_offset_group::at(std::uint32_t i) const
    {
        if (i >= size()) {
            throwNow(THROWF(InternalException) << "Offset index group element is out of range");
        }
        // Equal member sizes allow direct addressing: with width 2, member 3 is at bytes 6 and 7
        // of the member area.
        const std::size_t w = elementSize();
        return decodeMember(members() + w * i, w);
    }

    std::uint64_t o_packed_offset_group::first() const
    {
        if (empty()) {
            throwNow(THROWF(InternalException) << "Offset index group is empty");
        }
        return at(0);
    }

    std::uint64_t o_packed_offset_group::last() const
    {
        // Must come before size() - 1, which would wrap to 4294967295 on an empty group.
        if (empty()) {
            throwNow(THROWF(InternalException) << "Offset index group is empty");
        }
        return at(size() - 1);
    }

    bool o_packed_offset_group::contains(std::uint64_t offset) const
    {
        const std::size_t w = elementSize();
        const std::uint32_t c = size();
        // In a group written from ascending offsets every member needs exactly the group's width,
        // so an offset of another width cannot be in it.
        if (w != widthOf(offset) || c == 0) {
            return false;
        }
        const std::byte *base = members();
        std::uint32_t lo = 0;
        std::uint32_t hi = c;
        // Finds the first member not below offset. Looking for 400 in {300, 400, 500}: mid 1 sets
        // hi to 1, mid 0 sets lo to 1, and member 1 matches.
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (decodeMember(base + w * mid, w) < offset) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        // lo equals c when every member is smaller; testing that first avoids decoding past the
        // last member.
        return lo < c && decodeMember(base + w * lo, w) == offset;
    }

    std::size_t o_packed_offset_group::safeSizeOf(const_bounded_buf_t buf, std::uint64_t offsetLimit)
    {
        std::size_t pos = 0;
        const std::uint32_t w = readCheckedPacked(buf, pos);
        // Reported through decodeError and not checkedPackedSize, because here the width comes
        // from the input bytes and a bad one means corrupt data.
        if (w < 1 || w > MAX_WIDTH) {
            Settings::decodeError();
        }
        const std::uint32_t c = readCheckedPacked(buf, pos);
        // Widened before multiplying: at most 10 times a 32-bit count, which cannot overflow 64
        // bits. Comparing with the bytes left after the header then avoids adding to pos.
        const std::uint64_t members = static_cast<std::uint64_t>(w) * c;
        if (members > buf.size() - pos) {
            buf.onOverrun();
        }
        const std::byte *at = buf.get() + pos;
        for (std::uint64_t i = 0; i < c; ++i, at += w) {
            // A clear high bit before the last byte would make decodeMember stop early and return
            // a value cut short. At width 1 there is nothing to test here.
            for (std::size_t j = 0; j + 1 < w; ++j) {
                if (!(static_cast<unsigned>(at[j]) & 0x80)) {
                    Settings::decodeError();
                }
            }
            // A ten-byte member holds 64 bits: one bit in its first group.
            if ((static_cast<unsigned>(at[w - 1]) & 0x80) || (w == MAX_WIDTH && (static_cast<unsigned>(at[0]) & 0x7E))) {
                Settings::decodeError();
            }
            // The default limit means no limit. Without the first test, it would refuse the
            // largest 64-bit offset.
            if (offsetLimit != ~0ull && decodeMember(at, w) >= offsetLimit) {
                Settings::decodeError();
            }
        }
        return pos + static_cast<std::size_t>(members);
    }

    // ---- o_packed_offset_index ----

    std::size_t o_packed_offset_index::measure(const std::vector<std::uint64_t> &offsets)
    {
        return checkedUint32(fixedPoint(groupsByteSize(offsets)), "Offset index size");
    }

    o_packed_offset_index::o_packed_offset_index(const std::vector<std::uint64_t> &offsets, std::size_t reserved)
    {
        // Measuring throws for a total beyond 32 bits, and the comparison with reserved follows,
        // both ahead of any write.
        const std::uint32_t total = static_cast<std::uint32_t>(measure(offsets));
        if (total > reserved) {
            throwNow(THROWF(InternalException) << "Packed value written differs from its measured size");
        }
        std::byte *at = bytes();
        // The measured total is stored, not reserved, so readers stop at the last group and never
        // enter the slack.
        new (at) packed32(total);
        at += packed32::measure(total);
        const std::uint64_t *position = offsets.data();
        const std::uint64_t *end = position + offsets.size();
        while (position != end) {
            auto *group = new (at) o_packed_offset_group(scanInputGroup(position, end));
            // The size is read back from the group just written, which places the next one
            // directly behind it.
            at += group->sizeOf();
        }
    }

    const std::byte *o_packed_offset_index::groupsBegin() const { return bytes() + packed32::safeSizeOf(bytes()); }

    std::size_t o_packed_offset_index::sizeOf() const { return packed32::__const_ref(bytes()).value(); }

    o_packed_offset_index::const_iterator o_packed_offset_index::begin() const
    {
        // With no groups, groupsBegin() equals groupsEnd(), so begin() and end() compare equal.
        return const_iterator(groupsBegin(), groupsEnd(), 0);
    }

    o_packed_offset_index::const_iterator o_packed_offset_index::end() const
    {
        return const_iterator(groupsEnd(), groupsEnd(), 0);
    }

    std::size_t o_packed_offset_index::size() const
    {
        std::size_t result = 0;
        // Adds up the stored counts, reading group headers only and decoding no offset.
        for (const std::byte *at = groupsBegin(); at < groupsEnd();) {
            const auto &group = *reinterpret_cast<const o_packed_offset_group *>(at);
            result += group.size();
            at += group.sizeOf();
        }
        return result;
    }

    bool o_packed_offset_index::contains(std::uint64_t offset) const
    {
        const std::size_t k = widthOf(offset);
        for (const std::byte *at = groupsBegin(); at < groupsEnd();) {
            const auto &group = *reinterpret_cast<const o_packed_offset_group *>(at);
            const std::size_t w = group.elementSize();
            // Widths rise from group to group, so once a wider group appears no later one can hold
            // the offset. With groups of width 1 and 3, looking for 300 (width 2) skips the first
            // and stops at the second.
            if (w > k) {
                return false;
            }
            if (w == k) {
                // A width occurs in one group at most, so this group's answer is final.
                return group.contains(offset);
            }
            at += group.sizeOf();
        }
        return false;
    }

    std::size_t o_packed_offset_index::safeSizeOf(const_bounded_buf_t buf, std::uint64_t offsetLimit)
    {
        std::size_t pos = 0;
        const std::uint32_t total = readCheckedPacked(buf, pos);
        // The total has to lie inside the buffer before it is used to form the end of the group
        // area.
        buf.assertBound(total);
        // The total includes its own prefix, so a value below the prefix length is impossible and
        // would put the end of the group area before its start.
        if (total < pos) {
            Settings::decodeError();
        }
        // The groups get a buffer of their own that ends at the total and reports overruns as
        // corrupt data. A group crossing that end is refused even if the outer buffer continues.
        const const_bounded_buf_t groups(Settings::m_decode_error, buf.get() + pos, buf.get() + total);
        for (std::size_t at = 0; at < groups.size();) {
            // Each accepted group takes at least its width and count bytes, so the loop always
            // advances.
            at += o_packed_offset_group::safeSizeOf(groups.after(at), offsetLimit);
        }
        return total;
    }

    // ---- iterator ----

    o_packed_offset_index::const_iterator::const_iterator(const std::byte *group, const std::byte *end,
                                                          std::uint32_t position)
        : m_group(group)
        , m_end(end)
        , m_position(position)
    {
        // Run at construction too, so that begin() lands on a real offset when the first groups
        // are empty.
        skipEmpty();
    }

    const o_packed_offset_group &o_packed_offset_index::const_iterator::group() const
    {
        return *reinterpret_cast<const o_packed_offset_group *>(m_group);
    }

    void o_packed_offset_index::const_iterator::skipEmpty()
    {
        // Afterwards the iterator is either at the end or on an existing member. The end test
        // comes first, because at m_end there is no group header to read.
        while (m_group < m_end && m_position >= group().size()) {
            m_group += group().sizeOf();
            m_position = 0;
        }
    }

    // The iterator must not be at the end: group() would then refer to bytes behind the index.
    std::uint64_t o_packed_offset_index::const_iterator::operator*() const { return group().at(m_position); }

    o_packed_offset_index::const_iterator &o_packed_offset_index::const_iterator::operator++()
    {
        ++m_position;
        skipEmpty();
        return *this;
    }

    o_packed_offset_index::const_iterator o_packed_offset_index::const_iterator::operator++(int)
    {
        const_iterator before = *this;
        ++*this;
        return before;
    }

    bool o_packed_offset_index::const_iterator::operator==(const const_iterator &other) const
    {
        if (m_group != other.m_group) {
            return false;
        }
        const bool atEnd = m_group >= m_end;
        const bool otherAtEnd = other.m_group >= other.m_end;
        // At the end the position carries no meaning, so two end iterators on the same address are
        // equal whatever their positions.
        return (atEnd && otherAtEnd) || m_position == other.m_position;
    }

}
