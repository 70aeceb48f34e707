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
        arrangeMembers()(Type<PosVT>(), pos_values, first_index)(Type<class_ref_t>(), class_ref)(
            Type<IndexVT>(), index_begin, index_end);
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

    template <typename Buf> std::size_t o_object::sizeOfRecord(Buf buf)
    {
        // The version word belongs to the header, so the header is measured first.
        o_object_base::safeSizeOf(buf);
        return sizer(buf)(Type<PosVT>())(Type<class_ref_t>())(Type<IndexVT>());
    }

    std::size_t o_object::safeSizeOf(const std::byte *at) { return sizeOfRecord(at); }

    std::size_t o_object::safeSizeOf(const_bounded_buf_t buf) { return sizeOfRecord(buf); }

}
