#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include <unordered_map>

#include "core/exception/ThrowIt.hpp"
#include "core/serialization/bounded_buf.hpp"
#include "object_model/type_name.hpp"

namespace tvx::serial
{

    using Buffer = std::vector<std::byte>;
    using const_iterator = Buffer::const_iterator;

    // Which raw values of an enum a reader accepts. Every enum that is read from bytes
    // specialises this with `static bool isValid(std::underlying_type_t<E>)`.
    template <typename E> struct enum_traits;

    // Appends the in-memory (little-endian) bytes of a fixed-size value.
    template <typename T> void write(Buffer &out, const T &value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto *bytes = reinterpret_cast<const std::byte *>(&value);
        out.insert(out.end(), bytes, bytes + sizeof(T));
    }

    [[noreturn]] void throwNotEnoughBytes();
    // The callback of records popped off bytes: raises InputException "Buffer underflow".
    const std::function<void()> &bufferUnderflowCallback();
    [[noreturn]] void throwBadEnumValue(long long value);

    // Reads a fixed-size value and moves `at` past it; "Not enough bytes to read" and
    // `at` unmoved when fewer than sizeof(T) bytes are left. Bytes come from callers, so
    // a bool is any non-zero byte and an enum must be one of its values.
    template <typename T> void read(const_iterator &at, const_iterator end, T &value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (end - at < static_cast<std::ptrdiff_t>(sizeof(T))) {
            throwNotEnoughBytes();
        }
        if constexpr (std::is_same_v<T, bool>) {
            std::uint8_t raw;
            std::memcpy(&raw, &*at, 1);
            value = raw != 0;
        } else if constexpr (std::is_enum_v<T>) {
            std::underlying_type_t<T> raw;
            std::memcpy(&raw, &*at, sizeof(raw));
            if (!enum_traits<T>::isValid(raw)) {
                throwBadEnumValue(static_cast<long long>(raw));
            }
            value = static_cast<T>(raw);
        } else {
            std::memcpy(&value, &*at, sizeof(T));
        }
        at += sizeof(T);
    }

    // Reads a fixed-size value `offset` bytes ahead without moving `at`.
    template <typename T> T peek(const_iterator at, const_iterator end, std::size_t offset)
    {
        if (end - at < static_cast<std::ptrdiff_t>(offset)) {
            throwNotEnoughBytes();
        }
        at += static_cast<std::ptrdiff_t>(offset);
        T value;
        read(at, end, value);
        return value;
    }

    // Takes one variable-size record off the bytes: it is measured within [at, end)
    // first, so a truncated or damaged record raises "Buffer underflow" with `at` unmoved.
    template <typename T> const T &pop(const_iterator &at, const_iterator end)
    {
        const std::function<void()> &underflow = bufferUnderflowCallback();
        const std::byte *begin = at == end ? nullptr : &*at;
        const const_bounded_buf_t buf(underflow, begin, begin + (end - at));
        const std::size_t size = T::safeSizeOf(buf);
        const T &result = T::__const_ref(begin);
        at += static_cast<std::ptrdiff_t>(size);
        return result;
    }

    namespace detail
    {
        // The lookup and registration behind typeId<T>, over T's own map.
        std::size_t typeId(std::unordered_map<std::string, std::size_t> &ids, const std::string &name, std::size_t id);
    }

    // With id 0: the serial type id of T (a built-in one, or the one registered for T).
    // With another id: registers it for T. The ids are part of the serialised formats.
    template <typename T> std::size_t typeId(std::size_t id = 0)
    {
        static std::unordered_map<std::string, std::size_t> ids;
        return detail::typeId(ids, object_model::get_type_name<T>(), id);
    }

    // What leaves the store as bytes: queries, query results, enum values.
    class Serializable
    {
    public:
        virtual ~Serializable() = default;

        // Appends the serialised form to `out`.
        virtual void serialize(Buffer &out) const = 0;

        // Writes the 52-character base32 text of the SHA-256 of the serialised bytes and a
        // NUL. REQUIRES: out holds 53 bytes.
        void getUUID(char *out) const;
    };

    // Appends the 32-byte SHA-256 of the object's serialised bytes to `signature`.
    void getSignature(const Serializable &object, Buffer &signature);

}
