#pragma once

#include <cstdint>
#include <optional>

#include "object_model/value/StorageClass.hpp"
#include "object_model/value/Value.hpp"

namespace tvx::object_model
{

    // A value read from the value tables of an embedded record.
    struct FixedValue
    {
        StorageClass m_storageClass = StorageClass::UNDEFINED;
        Value m_value = 0;

        FixedValue() = default;
        FixedValue(StorageClass storage_class, Value value) : m_storageClass(storage_class), m_value(value) {}

        bool isPack2() const { return m_storageClass == StorageClass::PACK_2; }

        // The cell of a PACK_2 word as the value it stands for: NONE, or BOOLEAN
        // with the word the member tables read (1 false, 2 true); nothing for a
        // cell without its present bit or a deleted one. Any other value is
        // returned unchanged. InternalException "2-bit embedded value offset
        // exceeds uint64 storage" for a column above 20.
        std::optional<FixedValue> unpack2(std::uint32_t column) const;
    };

}
