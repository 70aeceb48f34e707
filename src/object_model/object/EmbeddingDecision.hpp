#pragma once

#include <cstdint>
#include <optional>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/TypeId.hpp"
#include "object_model/value/StorageClass.hpp"

namespace tvx::object_model
{

    // What a candidate for inline storage costs either way: E the bytes inline
    // (one item or payload), S the bytes of the record it would need on its own
    // (texts and bytes; else 0), A the allocations embedding saves (saturating).
    struct EmbeddingMeasure
    {
        StorageClass m_storageClass;
        std::uint64_t m_embeddedSize;
        std::uint64_t m_separateSize;
        std::uint32_t m_allocationsAvoided;
    };

    // Absent for a value that is no candidate: a storage class the field map
    // cannot carry, a type id that does not match it, a memo instance that is
    // materialised or has no active immutable initializer. The packers' errors
    // pass through. REQUIRES: the interpreter lock and the API mutex.
    std::optional<EmbeddingMeasure> tryMeasureEmbeddingValue(bindings::TypeId type_id, StorageClass storage_class,
                                                             PyObject *value);

    // Embed when E + (E >> 12) * 2048 < S + 64 * A (never when A and S are 0).
    bool shouldEmbedValue(bindings::TypeId type_id, StorageClass storage_class, PyObject *value);

    // Adds with saturation at 0xFFFFFFFF.
    std::uint32_t addSaturating(std::uint32_t a, std::uint64_t b);

}
