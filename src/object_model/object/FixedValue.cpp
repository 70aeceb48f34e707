/*
 * Decodes one three-bit cell of a PACK_2 word: two low bits of code below a present bit.
 */
#include "object_model/object/FixedValue.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx::object_model
{

    std::optional<FixedValue> FixedValue::unpack2(std::uint32_t column) const
    {
        if (!isPack2()) {
            return *this;
        }
        // Column 20 uses bits 60 to 62; column 21 would need bit 65. For column 1, a word of 48
        // has bit 5 set and code 2, giving True.
        if (column > 20) {
            throwNow(THROWF(InternalException) << "2-bit embedded value offset exceeds uint64 storage");
        }
        if (((m_value >> (3 * column + 2)) & 1) == 0) {
            return std::nullopt;
        }
        switch ((m_value >> (3 * column)) & 3) {
            case 0: return FixedValue(StorageClass::NONE, 0);
            // The BOOLEAN row reads 2 as True and anything else as False.
            case 1: return FixedValue(StorageClass::BOOLEAN, 1);
            case 2: return FixedValue(StorageClass::BOOLEAN, 2);
            default: return std::nullopt;
        }
    }

}
