#pragma once

#include <cstdint>
#include <limits>

namespace tvx::object_model
{

    // The slice of a query result: positions start, start + step, ... below stop,
    // in the order of the walked query (a slice never reverses it).
    struct SliceDef
    {
        static constexpr std::uint64_t NO_STOP = std::numeric_limits<std::uint64_t>::max();

        std::uint64_t m_start = 0;
        std::uint64_t m_stop = NO_STOP;
        std::int32_t m_step = 1;

        bool isDefault() const { return m_start == 0 && m_stop == NO_STOP && m_step == 1; }
        // This slice when `other` is the default, `other` when this one is; slices are
        // never merged: InputException "Cannot slice an already sliced iterable
        // (Operation not supported)" when both are set.
        SliceDef combineWith(const SliceDef &other) const;

        bool operator==(const SliceDef &) const = default;
    };

}
