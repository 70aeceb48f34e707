#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/memory/Address.hpp"
#include "object_model/value/StorageClass.hpp"

namespace tvx::object_model
{

    // One stored object anywhere: its prefix's UUID, its unique address there and
    // its storage class. Empty when any of the three is 0. The text form (what
    // users see and pass back) is base32 of the byte form: the UUID as 8 bytes
    // little-endian, the packed unique address, the packed storage class.
    struct ObjectId
    {
        // The longest byte form (8 + 10 + 2) and its text, without the NUL.
        static constexpr std::size_t MAX_BYTES = 20;
        static constexpr std::size_t MAX_TEXT = 32;

        std::uint64_t m_fixture_uuid = 0;
        UniqueAddress m_address;
        StorageClass m_storage_class = StorageClass::UNDEFINED;

        bool operator!() const
        {
            return m_fixture_uuid == 0 || m_address.isNull() || m_storage_class == StorageClass::UNDEFINED;
        }

        // UUID, then unique address, then storage class, all unsigned.
        auto operator<=>(const ObjectId &) const = default;

        // Writes the byte form; returns its length. REQUIRES: MAX_BYTES bytes at out.
        std::size_t toBytes(unsigned char *out) const;

        // Writes the text and a NUL; returns the number of characters.
        // REQUIRES: MAX_TEXT + 1 characters at out.
        std::size_t toBase32(char *out) const;
        std::string toUUIDString() const;

        // The id a text names, or an empty one: 37 characters or more, fewer than
        // 10 decoded bytes, a storage class above 255, or more than one byte after
        // it. InputException "Invalid UUID" for a packed integer that is cut short
        // or longer than its width allows.
        static ObjectId tryFromBase32(const char *text);
        // As above; InputException "Invalid UUID: " + text instead of an empty id.
        static ObjectId fromBase32(const char *text);
    };

}
