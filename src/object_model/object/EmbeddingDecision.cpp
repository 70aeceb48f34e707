/*
 * Weighs storing a value inline in a record against storing it separately. shouldEmbedValue asks
 * tryMeasureEmbeddingValue for the inline size, the separate size and the allocations saved, then
 * compares the two costs. The storage class picks the measuring rule, and the type id must agree
 * with it or the value is no candidate. Savings come from a recursive walk:
 * nestedAllocationsAvoided adds a value's own allocations to those of its members, and the
 * container walks call back into it. Each container walk holds a PackingPathGuard, which stops a
 * value that contains itself.
 */
#include "object_model/object/EmbeddingDecision.hpp"

#include <Python.h>

#include <limits>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/serialization/binary.hpp"
#include "core/serialization/packed_int.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/dict/o_py_dict.hpp"
#include "object_model/object/EmbeddedConversion.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/object/o_embedded_object.hpp"
#include "object_model/set/o_py_set.hpp"
#include "object_model/tuple/o_py_tuple.hpp"
#include "object_model/tuple/o_tvx_tuple.hpp"

namespace tvx::object_model
{

    using bindings::TypeId;
    using python::PyToolkit;

    namespace
    {
        constexpr std::uint32_t maxCount = std::numeric_limits<std::uint32_t>::max();

        // Declared ahead because the container walks below and this function call each other.
        std::uint32_t nestedAllocationsAvoided(TypeId type_id, PyObject *value);

        // Sums the members only; the caller adds what the list, tuple or set itself takes.
        std::uint32_t iterableAllocationsAvoided(PyObject *value)
        {
            // The guard must exist before the first member is visited, since a list that holds
            // itself would otherwise recurse without end. It ends with the call, so the same list
            // standing twice side by side is accepted and counted twice.
            const PackingPathGuard guard(value);
            auto iterator = PyToolkit::getIterator(value);
            std::uint32_t total = 0;
            while (auto member = PyToolkit::next(iterator.get())) {
                total = addSaturating(
                    total, nestedAllocationsAvoided(PyToolkit::getTypeManager().getTypeId(member.get()), member.get()));
            }
            return total;
        }

        // Iterating a dict yields its keys, so each value is looked up by its key. Both sides
        // count: {'k': 'v'} gives 2 here, and the caller adds 1 for the dict itself.
        std::uint32_t dictAllocationsAvoided(PyObject *value)
        {
            const PackingPathGuard guard(value);
            auto iterator = PyToolkit::getIterator(value);
            auto &types = PyToolkit::getTypeManager();
            std::uint32_t total = 0;
            while (auto key = PyToolkit::next(iterator.get())) {
                auto item = PyToolkit::getMappingItem(value, key.get());
                total = addSaturating(total, nestedAllocationsAvoided(types.getTypeId(key.get()), key.get()));
                total = addSaturating(total, nestedAllocationsAvoided(types.getTypeId(item.get()), item.get()));
            }
            return total;
        }

        std::uint32_t initializerObjectAllocationsAvoided(ImmutableObjectInitializer &initializer)
        {
            // Keyed by the initializer, because this walk is handed no Python object for the
            // instance itself.
            const PackingPathGuard guard(&initializer);
            auto &types = PyToolkit::getTypeManager();
            std::uint32_t total = 0;
            for (const auto &entry : initializer.objects()) {
                // An entry that holds no Python object adds nothing and is skipped before its type
                // is asked for.
                if (entry.m_object) {
                    PyObject *object = entry.m_object.get();
                    total = addSaturating(total, nestedAllocationsAvoided(types.getTypeId(object), object));
                }
            }
            return total;
        }

        // One block per started 256 members; one for an empty list.
        std::uint64_t listBlocks(std::size_t length) { return length == 0 ? 1 : ((length - 1) >> 8) + 1; }

        // One page per started 4096 bytes of the stored tuple record.
        std::uint64_t tuplePages(std::size_t length)
        {
            // Adding 4095 before the shift rounds up: a record of 4096 bytes gives 8191 and one
            // page, one of 4097 gives 8192 and two.
            const std::uint64_t bytes = o_tvx_tuple::measure(length) + 4095;
            return bytes <= 8191 ? 1 : bytes >> 12;
        }

        // Counts the value's own allocations plus, for containers and unmaterialised memo
        // instances, those of everything below. ['a', 'b'] gives 2 for the texts and 1 for the
        // list's single block.
        std::uint32_t nestedAllocationsAvoided(TypeId type_id, PyObject *value)
        {
            switch (type_id) {
                case TypeId::STRING:
                case TypeId::BYTES:
                case TypeId::BYTEARRAY: return 1;
                case TypeId::LIST:
                    return addSaturating(iterableAllocationsAvoided(value), listBlocks(PyToolkit::length(value)));
                case TypeId::TUPLE:
                    return addSaturating(iterableAllocationsAvoided(value), tuplePages(PyToolkit::length(value)));
                case TypeId::DICT: return addSaturating(dictAllocationsAvoided(value), 1);
                case TypeId::SET: return addSaturating(iterableAllocationsAvoided(value), 1);
                case TypeId::MEMO_IMMUTABLE_OBJECT:
                    if (auto *initializer = tryGetImmutableInitializer(value)) {
                        return addSaturating(initializerObjectAllocationsAvoided(*initializer), 1);
                    }
                    // A nested instance without an active immutable initializer saves nothing, yet
                    // does not disqualify the container around it. At the top level the same
                    // instance is no candidate at all.
                    return 0;
                default: return 0;
            }
        }

        EmbeddingMeasure measured(StorageClass storage_class, std::uint64_t embedded, std::uint64_t separate,
                                  std::uint32_t avoided)
        {
            return EmbeddingMeasure {storage_class, embedded, separate, avoided};
        }
    }

    std::uint32_t addSaturating(std::uint32_t a, std::uint64_t b)
    {
        // The sum is formed in 64 bits but can still wrap for a huge b: a = 2 with b = 2^64 - 1
        // gives 1. That is why b is also tested on its own.
        const std::uint64_t sum = std::uint64_t(a) + b;
        return sum > maxCount || b > maxCount ? maxCount : static_cast<std::uint32_t>(sum);
    }

    std::optional<EmbeddingMeasure> tryMeasureEmbeddingValue(TypeId type_id, StorageClass storage_class,
                                                             PyObject *value)
    {
        if (!value) {
            return std::nullopt;
        }
        switch (storage_class) {
            case StorageClass::STRING_REF:
            case StorageClass::POOLED_STRING:
            case StorageClass::STR64: {
                if (type_id != TypeId::STRING) {
                    return std::nullopt;
                }
                const std::uint64_t length = utf8Of(value).size();
                const std::uint64_t packed = o_packed_int<std::uint32_t>::measure(static_cast<std::uint32_t>(length));
                // Inline text takes one byte more than its separate record, so the 64-byte credit
                // and the page surcharge decide. A three-letter ASCII text with a one-byte packed
                // length measures 5 against 4.
                return measured(storage_class, 1 + packed + length, packed + length, 1);
            }
            case StorageClass::OBJECT_REF: {
                if (type_id != TypeId::MEMO_IMMUTABLE_OBJECT || !PyToolkit::isMemoImmutableObject(value)) {
                    return std::nullopt;
                }
                ImmutableObjectInitializer *initializer = tryGetImmutableInitializer(value);
                if (!initializer) {
                    return std::nullopt;
                }
                const std::uint64_t size =
                    o_embedded_object::measure(initializer->getClassPtr()->getClassRef(), *initializer);
                // The separate size stays 0 for instances and containers, so only the allocations
                // saved speak for embedding them.
                return measured(storage_class, size, 0,
                                addSaturating(initializerObjectAllocationsAvoided(*initializer), 1));
            }
            case StorageClass::TVX_LIST:
            case StorageClass::TVX_TUPLE:
                if (type_id != TypeId::LIST && type_id != TypeId::TUPLE) {
                    return std::nullopt;
                }
                // Either type is accepted under either class and measured by the same packer. The
                // allocation count follows the type id, so a list kept as TVX_TUPLE still counts
                // list blocks.
                return measured(storage_class, o_py_tuple::measure(value), 0, nestedAllocationsAvoided(type_id, value));
            case StorageClass::TVX_DICT:
                if (type_id != TypeId::DICT) {
                    return std::nullopt;
                }
                return measured(storage_class, o_py_dict::measure(value), 0,
                                addSaturating(dictAllocationsAvoided(value), 1));
            case StorageClass::TVX_SET:
                if (type_id != TypeId::SET) {
                    return std::nullopt;
                }
                return measured(storage_class, o_py_set::measure(value), 0,
                                addSaturating(iterableAllocationsAvoided(value), 1));
            case StorageClass::TVX_BYTES:
            case StorageClass::BYTES_ARRAY: {
                if (type_id != TypeId::BYTES && type_id != TypeId::BYTEARRAY) {
                    return std::nullopt;
                }
                const std::uint64_t size = bytesOf(value).second;
                // Inline bytes carry a fixed overhead of 5 whatever their length.
                return measured(storage_class, 5 + size, o_binary::measure(size), 1);
            }
            default: return std::nullopt;
        }
    }

    bool shouldEmbedValue(TypeId type_id, StorageClass storage_class, PyObject *value)
    {
        const auto measure = tryMeasureEmbeddingValue(type_id, storage_class, value);
        if (!measure || (measure->m_allocationsAvoided == 0 && measure->m_separateSize == 0)) {
            return false;
        }
        // Each full 4096 inline bytes adds a surcharge of 2048: a size of 4095 costs 4095, while
        // 4096 costs 6144.
        const std::uint64_t inline_cost = measure->m_embeddedSize + (measure->m_embeddedSize >> 12) * 2048;
        // The comparison is strict, so a tie stays separate. With a separate size of 0 and one
        // allocation saved, the inline form must stay under 64 bytes.
        return inline_cost < measure->m_separateSize + 64 * std::uint64_t(measure->m_allocationsAvoided);
    }

}
