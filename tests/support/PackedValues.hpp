#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tvx::object_model
{
    class o_tuple_item;
}

namespace tvx::test
{

    // Exactly the bytes a packer measured, on the heap (the sanitizer sees a byte
    // past them), written by its constructor.
    struct PackedBytes
    {
        std::unique_ptr<std::byte[]> m_data;
        std::size_t m_size = 0;

        const std::byte *begin() const { return m_data.get(); }
        const std::byte *end() const { return m_data.get() + m_size; }
        std::vector<std::byte> bytes() const { return {begin(), end()}; }
    };

    PackedBytes packTuple(PyObject *value);
    PackedBytes packSet(PyObject *value);
    PackedBytes packDict(PyObject *value);

    // "01 0A FF" style.
    std::string hexText(const std::byte *begin, const std::byte *end);
    inline std::string hexText(const PackedBytes &packed) { return hexText(packed.begin(), packed.end()); }

    // A new reference to the Python value of a packed item: tuples for packed
    // tuples, frozensets for sets, dicts; memo payloads as the bytes object of
    // their record. REQUIRES: the interpreter lock.
    PyObject *decodePackedItem(const object_model::o_tuple_item &item);
    // The same for a whole payload of the kind (249, 250 or 251).
    PyObject *decodePackedPayload(std::uint8_t kind, const std::byte *payload);

}
