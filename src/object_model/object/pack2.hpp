#pragma once

#include <cstdint>

namespace tvx::object_model::pack2
{

    // The value word of a PACK_2 slot: 21 cells of 3 bits, column c in bits 3c to
    // 3c + 2. The low two bits of a cell are its code (0 None, 1 False, 2 True,
    // 3 deleted), the third says the cell holds a value. Bit 63 is never used.

    constexpr unsigned COLUMNS = 21;
    constexpr std::uint64_t PRESENT = 4;
    constexpr std::uint64_t CODE_NONE = 0;
    constexpr std::uint64_t CODE_FALSE = 1;
    constexpr std::uint64_t CODE_TRUE = 2;
    constexpr std::uint64_t CODE_DELETED = 3;

    // The bits of column's cell. REQUIRES: column < COLUMNS.
    constexpr std::uint64_t mask(unsigned column) { return std::uint64_t(7) << (3 * column); }

    // The cell holding code (its low two bits), in place.
    constexpr std::uint64_t cell(unsigned column, std::uint64_t code)
    {
        return ((code & 3) | PRESENT) << (3 * column);
    }

    constexpr bool isPresent(std::uint64_t word, unsigned column) { return (word >> (3 * column)) & PRESENT; }

    // The cell's code; meaningless unless isPresent.
    constexpr std::uint64_t code(std::uint64_t word, unsigned column) { return (word >> (3 * column)) & 3; }

    // The word with column's cell replaced by code.
    constexpr std::uint64_t set(std::uint64_t word, unsigned column, std::uint64_t code)
    {
        return (word & ~mask(column)) | cell(column, code);
    }

}
