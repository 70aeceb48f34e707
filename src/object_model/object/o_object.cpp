#include "object_model/object/o_object.hpp"

namespace tvx::object_model
{

    using Foundation::Type;

    o_object::o_object(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t> refs,
                       std::uint8_t type_tag_count, const PosVT::Data &pos_values, std::uint32_t first_index,
                       const XValue *index_begin, const XValue *index_end)
        : m_base(refs)
        , m_type_tag_count(type_tag_count)
    {
        arrangeMembers()(Type<PosVT>(), pos_values, first_index)(Type<class_ref_t>(), class_ref)
            .last(Type<IndexVT>(), index_begin, index_end);
    }

    std::size_t o_object::measure(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t>, std::uint8_t,
                                  const PosVT::Data &pos_values, std::uint32_t first_index,
                                  const XValue *index_begin, const XValue *index_end)
    {
        return meter()(Type<PosVT>(), pos_values, first_index)(Type<class_ref_t>(), class_ref)(
            Type<IndexVT>(), index_begin, index_end);
    }

    bool o_object::hasRefs() const
    {
        const auto [tags, objects] = m_base.getRefs();
        return tags > m_type_tag_count || objects != 0;
    }

    namespace
    {
        // A packed form of at most 4 bytes (28 bits); false for a longer one.
        bool readShortPacked(const std::byte *&at, std::uint32_t &value)
        {
            value = 0;
            for (int i = 0; i < 4; ++i) {
                const auto byte = static_cast<unsigned>(*at++);
                value = (value << 7) | (byte & 0x7F);
                if (!(byte & 0x80)) {
                    return true;
                }
            }
            return false;
        }
    }

    std::uint32_t o_object::getClassRef() const
    {
        // Every wrapper made from a record asks for its class: the PosVT's own
        // sizing walk is only needed for the forms this one does not read.
        const std::byte *at = bytes() + sizeof(o_object);
        if (at[0] == std::byte(0) && at[1] == std::byte(0)) {
            at += 2;
            std::uint32_t count = 0;
            std::uint32_t first = 0;
            std::uint32_t class_ref = 0;
            if (readShortPacked(at, count) && readShortPacked(at, first)) {
                at += std::size_t(count) * (sizeof(StorageClass) + sizeof(Value));
                if (readShortPacked(at, class_ref)) {
                    return class_ref;
                }
            }
        }
        return classRef().value();
    }

    template <typename Buf> std::size_t o_object::sizeOfRecord(Buf buf)
    {
        // The version word belongs to the header, so the header is measured first.
        o_object_base::safeSizeOf(buf);
        return sizer(buf)(Type<PosVT>())(Type<class_ref_t>())(Type<IndexVT>());
    }

    std::size_t o_object::safeSizeOf(const std::byte *at) { return sizeOfRecord(at); }

    std::size_t o_object::quickSizeOf(const std::byte *at, std::size_t size)
    {
        std::size_t pos = 0;
        auto skip = [&](std::uint64_t n) {
            if (n > size - pos) {
                return false;
            }
            pos += n;
            return true;
        };
        auto version = [&] {
            return size - pos >= 2 && at[pos] == std::byte(0) && at[pos + 1] == std::byte(0) && skip(2);
        };
        // Forms of up to 4 bytes hold at most 28 bits: never "bad data".
        auto packed = [&](std::uint64_t &value) {
            value = 0;
            for (int i = 0; i < 4 && pos < size; ++i) {
                const auto byte = static_cast<unsigned>(at[pos++]);
                value = (value << 7) | (byte & 0x7F);
                if (!(byte & 0x80)) {
                    return true;
                }
            }
            return false;
        };
        std::uint64_t count = 0;
        std::uint64_t first = 0;
        std::uint64_t class_ref = 0;
        std::uint64_t index_count = 0;
        // Header (its version at byte 0); PosVT: version, count, first index,
        // classes, words; the class reference; IndexVT: version, count, entries.
        const bool known = version() && skip(sizeof(o_object) - 2) && version() && packed(count) && packed(first) &&
                           skip(count * (sizeof(StorageClass) + sizeof(Value))) && packed(class_ref) && version() &&
                           packed(index_count) && skip(index_count * sizeof(XValue));
        return known ? pos : 0;
    }

    std::size_t o_object::safeSizeOf(const_bounded_buf_t buf)
    {
        // Nearly every stored record takes the short walk; what it is not sure of
        // gets the full measure, which raises what it finds.
        if (const std::size_t size = quickSizeOf(buf.get(), buf.size())) {
            return size;
        }
        return sizeOfRecord(buf);
    }

}
