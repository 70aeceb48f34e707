#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/serialization/bounded_buf.hpp"
#include "core/serialization/packed_int.hpp"

namespace tvx::object_model
{

    // A run of input offsets [first, last).
    struct o_packed_offset_group_range
    {
        const std::uint64_t *first = nullptr;
        const std::uint64_t *last = nullptr;
    };

    // One group of an offset index (docs/records.md): packed width w (1 to 10),
    // packed count c, then c members of exactly w bytes each, an offset's base-128
    // groups most significant first with 0x80 on all but the last byte, so a group
    // is bisected without decoding its neighbours. The record begins at `this`.
    // Every failure is InternalException.
    class o_packed_offset_group
    {
    public:
        // The group of [first, last): its width is the first offset's; "Offset
        // index group data range is invalid" for an empty or unset range, or one
        // whose later offset needs more than that width (its bits would be lost).
        static std::size_t measure(const std::uint64_t *first, const std::uint64_t *last);
        static std::size_t measure(o_packed_offset_group_range range) { return measure(range.first, range.last); }

        // REQUIRES: measure(first, last) bytes reserved at `this`.
        o_packed_offset_group(const std::uint64_t *first, const std::uint64_t *last);
        explicit o_packed_offset_group(o_packed_offset_group_range range);

        o_packed_offset_group(const o_packed_offset_group &) = delete;
        o_packed_offset_group &operator=(const o_packed_offset_group &) = delete;

        const o_packed_int<unsigned int> &packedSizeMember() const;
        // The stored width; "Packed offset width is invalid" outside 1 to 10.
        std::size_t elementSize() const;
        const o_packed_int<unsigned int> &countMember() const;
        std::uint32_t size() const;
        bool empty() const { return size() == 0; }
        const std::byte *members() const;
        std::byte *members();
        std::size_t sizeOf() const;

        // "Offset index group element is out of range" for i not below size().
        std::uint64_t at(std::uint32_t i) const;
        // "Offset index group is empty" on a group of count 0.
        std::uint64_t first() const;
        std::uint64_t last() const;

        // Bisects the members, which must be ascending; false for another width.
        bool contains(std::uint64_t offset) const;

        // The size of the stored group at buf.get(), every byte of it checked:
        // the buffer's callback when the group runs past it, IOException "Data
        // decoding error: corrupt data detected" for a width, count or member the
        // writer could not have made, or a member not below offsetLimit.
        static std::size_t safeSizeOf(const_bounded_buf_t buf, std::uint64_t offsetLimit = ~0ull);

    private:
        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
        std::byte *bytes() { return reinterpret_cast<std::byte *>(this); }
    };

    // The sorted offsets of the instances embedded in an immutable record
    // (docs/records.md): packed total size T (these bytes included), then groups
    // of strictly increasing width up to the index's start plus T. Written once,
    // read in place. Every failure is InternalException.
    class o_packed_offset_index
    {
    public:
        // T of the index over these offsets: the smallest T = groups + p(T).
        static std::size_t measure(const std::vector<std::uint64_t> &offsets);

        // Writes the index into `reserved` bytes at `this`, in vector order; the
        // offsets must ascend for contains() to find them all. InternalException
        // "Packed value written differs from its measured size", nothing written,
        // when the index needs more than the reserved bytes; fewer leave slack.
        o_packed_offset_index(const std::vector<std::uint64_t> &offsets, std::size_t reserved);

        o_packed_offset_index(const o_packed_offset_index &) = delete;
        o_packed_offset_index &operator=(const o_packed_offset_index &) = delete;

        class const_iterator
        {
        public:
            using value_type = std::uint64_t;
            using difference_type = std::ptrdiff_t;

            const_iterator(const std::byte *group, const std::byte *end, std::uint32_t position);

            std::uint64_t operator*() const;
            const_iterator &operator++();
            const_iterator operator++(int);
            bool operator==(const const_iterator &other) const;
            bool operator!=(const const_iterator &other) const { return !(*this == other); }

        private:
            const std::byte *m_group;
            const std::byte *m_end;
            std::uint32_t m_position;

            const o_packed_offset_group &group() const;
            // Moves past groups of count 0 (position 0 of the next non-empty one).
            void skipEmpty();
        };

        const_iterator begin() const;
        const_iterator end() const;
        std::size_t size() const;
        bool contains(std::uint64_t offset) const;
        // T, read from the record.
        std::size_t sizeOf() const;

        // The size of the stored index at buf.get(), every group checked: the
        // buffer's callback when T runs past it; IOException "Data decoding error:
        // corrupt data detected" for a group that does not end at T or is
        // malformed or lists an offset not below offsetLimit (the record's size, so
        // that no listed offset leads outside it).
        static std::size_t safeSizeOf(const_bounded_buf_t buf, std::uint64_t offsetLimit = ~0ull);

    private:
        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
        std::byte *bytes() { return reinterpret_cast<std::byte *>(this); }
        const std::byte *groupsBegin() const;
        const std::byte *groupsEnd() const { return bytes() + sizeOf(); }
    };

}
