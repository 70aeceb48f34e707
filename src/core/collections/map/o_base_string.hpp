#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "core/collections/map/ansi_char_table.hpp"
#include "core/collections/map/str_ptr.hpp"
#include "core/memory/config.hpp"
#include "core/serialization/Base.hpp"
#include "core/serialization/packed_int.hpp"

#pragma pack(push, 1)

namespace tvx
{

    // A stored string: its length as a packed u32, then its bytes, no terminator.
    // The nullable form stores the length in the nullable packed form, so a null
    // string is the single byte 0x7F and an empty one the byte 0x00. The record has
    // no fixed part: the length begins at the record's first byte.
    // REQUIRES (building): the string is shorter than 2^32 bytes.
    template <typename StrT, bool NULLABLE = false>
    class o_base_string : public o_base<o_base_string<StrT, NULLABLE>, 0, false>
    {
        using super_t = o_base<o_base_string<StrT, NULLABLE>, 0, false>;

    public:
        using str_type = StrT;
        using traits_type = typename StrT::traits_type;
        using length_type = o_packed_int<std::uint32_t, NULLABLE>;

        // Up to the terminating zero byte; a null pointer is the empty string, or null
        // in the nullable form.
        explicit o_base_string(const char *str)
        {
            if (NULLABLE && !str) {
                build(nullLength(), nullptr, 0);
            } else {
                build(str, str ? std::strlen(str) : 0);
            }
        }

        o_base_string(const char *data, std::size_t size) { build(data, size); }

        // All the bytes, zero bytes included.
        explicit o_base_string(const std::string &str) { build(str.data(), str.size()); }
        explicit o_base_string(const StrT &str) { build(str.begin(), str.size()); }

        // A record copied by value would leave its bytes behind.
        o_base_string(const o_base_string &) = delete;
        o_base_string &operator=(const o_base_string &) = delete;

        static std::size_t measure(const char *str)
        {
            if (NULLABLE && !str) {
                return length_type::measure(nullLength());
            }
            return measure(str, str ? std::strlen(str) : 0);
        }

        static std::size_t measure(const char *, std::size_t size)
        {
            return super_t::meter()(Foundation::Type<length_type>(), lengthOf(size)) + size;
        }

        static std::size_t measure(const std::string &str) { return measure(str.data(), str.size()); }
        static std::size_t measure(const StrT &str) { return measure(str.begin(), str.size()); }

        const length_type &length() const { return this->getDynFirst(Foundation::Type<length_type>()); }

        bool isNull() const { return length().isNull(); }

        // The number of bytes; 0 for null.
        std::size_t size() const
        {
            if (isNull()) {
                return 0;
            }
            const std::byte *at = this->bytes();
            return length_type::read(at);
        }

        // The first byte of the string.
        const char *data() const { return reinterpret_cast<const char *>(this->bytes() + length().sizeOf()); }

        // A view of the stored bytes, read in place; null gives the empty view.
        StrT get() const
        {
            if (isNull()) {
                return StrT();
            }
            return StrT(data(), data() + size());
        }

        std::string toString() const { return get().toString(); }

        std::size_t sizeOf() const { return safeSizeOf(this->bytes()); }

        // Trusted bytes: the length field is checked (more than 5 bytes or more than
        // 32 bits raise InternalException "bad data"), the length is not.
        static std::size_t safeSizeOf(const std::byte *at)
        {
            const std::size_t field = length_type::safeSizeOf(at);
            if (NULLABLE && *at == length_type::nullByte) {
                return field;
            }
            return field + length_type::read(at);
        }

        // Bounded: the length field, then the whole string, must lie inside the
        // buffer before the length is used; otherwise the buffer's callback runs.
        static std::size_t safeSizeOf(const_bounded_buf_t buf)
        {
            const std::size_t field = length_type::safeSizeOf(buf);
            const std::byte *at = buf.get();
            if (NULLABLE && *at == length_type::nullByte) {
                return field;
            }
            const std::size_t size = field + length_type::read(at);
            buf.assertBound(size);
            return size;
        }

        // The string at the start of `buf`, measured within its bounds first.
        static StrT safeGet(const_bounded_buf_t buf)
        {
            safeSizeOf(buf);
            return super_t::__const_ref(buf.get()).get();
        }

        // The string stored at `at`, which may use at most `available` bytes (the rest
        // of its mapped record). A length that runs past them raises IOException
        // "Data decoding error: corrupt data detected" before any byte of the string
        // is read.
        static StrT safeGet(const std::byte *at, std::size_t available)
        {
            return safeGet(const_bounded_buf_t(Settings::m_decode_error, at, at + available));
        }

        // Key order, through the traits' order table, in either direction between
        // zero-terminated strings (null = empty), std::string (all bytes), views and
        // stored strings of either form (null = empty). Stored strings are read in
        // place; nothing is copied.
        struct comp_t
        {
            template <typename A, typename B> bool operator()(const A &a, const B &b) const
            {
                return view(a).compare(view(b)) < 0;
            }

            static StrT view(const char *str) { return StrT(str); }
            static StrT view(const std::string &str) { return StrT(str); }
            static StrT view(const StrT &str) { return str; }
            template <bool N> static StrT view(const o_base_string<StrT, N> &str) { return str.get(); }
        };

    private:
        static constexpr typename length_type::value_type lengthOf(std::size_t size)
        {
            return static_cast<std::uint32_t>(size);
        }

        static constexpr typename length_type::value_type nullLength()
        {
            if constexpr (NULLABLE) {
                return std::nullopt;
            } else {
                return 0;
            }
        }

        void build(const char *data, std::size_t size) { build(lengthOf(size), data, size); }

        void build(typename length_type::value_type length, const char *data, std::size_t size)
        {
            auto arranger = this->arrangeMembers()(Foundation::Type<length_type>(), length);
            if (size) {
                std::memcpy(arranger.at(), data, size);
            }
        }
    };

}

#pragma pack(pop)
