#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/serialization/Base.hpp"
#include "core/serialization/packed_int.hpp"
#include "object_model/object/IndexVT.hpp"
#include "object_model/object/KV_Address.hpp"
#include "object_model/object/PosVT.hpp"
#include "object_model/object/XValue.hpp"
#include "object_model/object/o_object_base.hpp"

#pragma pack(push, 1)

namespace tvx::object_model
{

    // The record of a mutable memo instance: the 12-byte o_object_base, the
    // KV_Address of its key-value index (byte 12), the index's form (byte 24),
    // the type-tag count (byte 25), then the PosVT, the packed class reference and
    // the IndexVT. Nothing points inside: every part is found by walking from
    // byte 26. Both tables keep the size they were written with.
    class o_object : public o_base<o_object, 0, false>
    {
    public:
        using class_ref_t = o_packed_int<std::uint32_t>;

        o_object_base m_base;
        KV_Address m_kv_address;
        // A bindex form code; meaningful only while m_kv_address is set.
        std::uint8_t m_kv_type = 0;
        // How many of the tag references are the instance's own type tags.
        std::uint8_t m_type_tag_count = 0;

        // Writes the record into measure(...) bytes: no key-value index, the
        // positional values from first_index, the indexed range (sorted by slot,
        // no slot twice). InternalException "packed_int overflow" when the counts
        // don't fit their 6 bytes.
        o_object(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t> refs, std::uint8_t type_tag_count,
                 const PosVT::Data &pos_values, std::uint32_t first_index, const XValue *index_begin,
                 const XValue *index_end);

        o_object(const o_object &) = delete;
        o_object &operator=(const o_object &) = delete;

        // Exactly what the constructor writes; the counts don't change it.
        static std::size_t measure(std::uint32_t class_ref, std::pair<std::uint32_t, std::uint32_t> refs,
                                   std::uint8_t type_tag_count, const PosVT::Data &pos_values,
                                   std::uint32_t first_index, const XValue *index_begin, const XValue *index_end);

        const o_object_base &base() const { return m_base; }
        o_object_base &base() { return m_base; }

        const PosVT &pos_vt() const { return getDynFirst(Foundation::Type<PosVT>()); }
        PosVT &pos_vt() { return getDynFirst(Foundation::Type<PosVT>()); }

        const class_ref_t &classRef() const { return getDynAfter(pos_vt(), Foundation::Type<class_ref_t>()); }
        // classRef().value(), read without measuring the PosVT when its version
        // is 0 and its packed counts and the reference take at most 4 bytes each.
        std::uint32_t getClassRef() const;

        const IndexVT &index_vt() const { return getDynAfter(classRef(), Foundation::Type<IndexVT>()); }
        IndexVT &index_vt() { return const_cast<IndexVT &>(static_cast<const o_object *>(this)->index_vt()); }

        const KV_Address &kvAddress() const { return m_kv_address; }
        std::uint8_t getKVType() const { return m_kv_type; }
        // The index's address (or its one item) and form, written together.
        void setKVAddress(const KV_Address &address, std::uint8_t kv_type)
        {
            m_kv_address = address;
            m_kv_type = kv_type;
        }

        std::uint8_t getTypeTagCount() const { return m_type_tag_count; }

        // Referenced by something but its own type tags: tags beyond the type-tag
        // count, or any object reference.
        bool hasRefs() const;
        // Any reference, type tags included.
        bool hasAnyRefs() const { return m_base.hasAnyRefs(); }

        // The record's size: the version test of the header and of each table;
        // through a bounded buffer (safe_buf_t included) every packed integer and
        // part is checked against its end first, else the buffer's callback runs.
        // The total is not compared with the buffer's size: the caller does that.
        static std::size_t safeSizeOf(const std::byte *at);
        static std::size_t safeSizeOf(const_bounded_buf_t buf);
        std::size_t sizeOf() const { return safeSizeOf(bytes()); }
        // The size of a record within `size` bytes whose every version is 0, every
        // packed count 1 to 4 bytes long and every part inside them: what
        // safeSizeOf answers for it. 0 for any other bytes (safeSizeOf decides).
        static std::size_t quickSizeOf(const std::byte *at, std::size_t size);

    private:
        template <typename Buf> static std::size_t sizeOfRecord(Buf buf);
    };

}

#pragma pack(pop)

static_assert(sizeof(tvx::object_model::o_object) == 26);
