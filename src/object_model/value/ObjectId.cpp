/*
 * Converts object ids to bytes and base32 text, and back. Encoding goes from toUUIDString through
 * toBase32 to toBytes, which lays out the UUID and then two variable-length integers.
 * tryFromBase32 walks the same layout in reverse: some bad texts give an empty id, while a
 * malformed integer throws. fromBase32 builds on it and turns an empty result into an exception as
 * well.
 */
#include "object_model/value/ObjectId.hpp"

#include <cstring>
#include <optional>

#include "core/exception/ThrowIt.hpp"
#include "core/utils/base32.hpp"

namespace tvx::object_model
{

    namespace
    {
        // A text of this many characters or more is refused unread.
        constexpr std::size_t REFUSED_LENGTH = 37;

        // Each byte carries seven bits, most significant group first, and all but the last have
        // the high bit set. 300 becomes 0x82 0x2C, and 0 still takes one byte.
        std::size_t writePacked(unsigned char *out, std::uint64_t value)
        {
            std::size_t size = 1;
            for (std::uint64_t rest = value >> 7; rest != 0; rest >>= 7) {
                ++size;
            }
            std::size_t i = size - 1;
            out[i] = static_cast<unsigned char>(value & 0x7F);
            while (i > 0) {
                value >>= 7;
                out[--i] = static_cast<unsigned char>((value & 0x7F) | 0x80);
            }
            return size;
        }

        [[noreturn]] void throwInvalid() { throwNow(THROWF(InputException) << "Invalid UUID"); }

        // One packed 64-bit value inside [at, end): cut short, more than 10 groups,
        // or more than 64 bits is damaged user text, not data corruption.
        std::uint64_t readPacked(const unsigned char *&at, const unsigned char *end)
        {
            constexpr std::size_t max_groups = 10;
            const unsigned char *first = at;
            std::uint64_t value = 0;
            for (std::size_t n = 1;; ++n) {
                // The end is tested before the byte is read, so a value whose last available byte
                // still has its high bit set throws instead of reading past the buffer.
                if (at == end || n > max_groups) {
                    throwInvalid();
                }
                const unsigned byte = *at++;
                value = (value << 7) | (byte & 0x7F);
                if (!(byte & 0x80)) {
                    // A full-width form leaves room for a single bit in its first group.
                    if (n == max_groups && (*first & 0x7F) > 1) {
                        throwInvalid();
                    }
                    return value;
                }
            }
        }
    }

    std::size_t ObjectId::toBytes(unsigned char *out) const
    {
        for (int i = 0; i < 8; ++i) {
            out[i] = static_cast<unsigned char>(m_fixture_uuid >> (8 * i));
        }
        std::size_t size = 8;
        size += writePacked(out + size, m_address.getValue());
        size += writePacked(out + size, static_cast<std::uint8_t>(m_storage_class));
        return size;
    }

    std::size_t ObjectId::toBase32(char *out) const
    {
        unsigned char bytes[MAX_BYTES];
        // The inner call fills bytes before the encoder reads them.
        return base32_encode(bytes, toBytes(bytes), out);
    }

    std::string ObjectId::toUUIDString() const
    {
        char text[MAX_TEXT + 1];
        return std::string(text, toBase32(text));
    }

    ObjectId ObjectId::tryFromBase32(const char *text)
    {
        const std::size_t length = std::strlen(text);
        if (length >= REFUSED_LENGTH) {
            return {};
        }
        // At most 36 characters get this far, which is 22 whole bytes; the array holds 24.
        unsigned char bytes[REFUSED_LENGTH * 5 / 8 + 1];
        const std::size_t count = base32_decode(text, bytes);
        // Eight UUID bytes and at least one for each packed integer make 10 the minimum.
        if (count <= 9) {
            return {};
        }
        ObjectId result;
        for (int i = 0; i < 8; ++i) {
            result.m_fixture_uuid |= std::uint64_t(bytes[i]) << (8 * i);
        }
        const unsigned char *at = bytes + 8;
        const unsigned char *end = bytes + count;
        result.m_address = UniqueAddress(readPacked(at, end));
        const std::uint64_t storage_class = readPacked(at, end);
        // The storage class is one byte: a larger one names nothing.
        if (storage_class > 255 || end - at > 1) {
            return {};
        }
        result.m_storage_class = static_cast<StorageClass>(storage_class);
        return result;
    }

    ObjectId ObjectId::fromBase32(const char *text)
    {
        const ObjectId result = tryFromBase32(text);
        // A text that decodes in full to a zero UUID, address or storage class is also rejected
        // here. A malformed integer has already thrown inside tryFromBase32, with a message that
        // lacks the text.
        if (!result) {
            throwNow(THROWF(InputException) << "Invalid UUID: " << text);
        }
        return result;
    }

}
