/*
 * Packs Python tuples, sets and dicts into heap buffers with the object model's own packers, and
 * turns packed bytes back into Python objects for comparison. Packing measures the value first and
 * then constructs the packer in place. Decoding is mutually recursive: decodePackedPayload
 * rebuilds a container and hands its elements to decodePackedItem, which makes scalars itself and
 * sends nested containers back.
 */
#include "support/PackedValues.hpp"

#include <cstring>
#include <iomanip>
#include <sstream>

#include "object_model/dict/o_py_dict.hpp"
#include "object_model/set/o_py_set.hpp"
#include "object_model/tuple/o_py_tuple.hpp"

namespace tvx::test
{

    using namespace object_model;

    namespace
    {
        template <typename Packer> PackedBytes pack(PyObject *value)
        {
            PackedBytes packed;
            packed.m_size = Packer::measure(value);
            // A measured size of zero still allocates one byte, and the trailing parentheses zero
            // the buffer, so bytes the constructor leaves alone read as 0.
            packed.m_data.reset(new std::byte[packed.m_size ? packed.m_size : 1]());
            // The second argument is the end of the measured bytes: for a size of 40 it is the
            // start plus 40. The constructor must therefore write the same layout that measure
            // counted for this value.
            new (packed.m_data.get()) Packer(value, packed.m_data.get() + packed.m_size);
            return packed;
        }

        std::uint32_t u32At(const std::byte *at)
        {
            std::uint32_t value;
            // Copying instead of casting the pointer keeps the read valid at unaligned addresses.
            std::memcpy(&value, at, sizeof(value));
            return value;
        }
    }

    PackedBytes packTuple(PyObject *value) { return pack<o_py_tuple>(value); }
    PackedBytes packSet(PyObject *value) { return pack<o_py_set>(value); }
    PackedBytes packDict(PyObject *value) { return pack<o_py_dict>(value); }

    std::string hexText(const std::byte *begin, const std::byte *end)
    {
        std::ostringstream out;
        for (const std::byte *at = begin; at != end; ++at) {
            if (at != begin) {
                out << ' ';
            }
            // setw holds for one output only, so it is set again for each byte; 0x0A gives "0A".
            out << std::uppercase << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(*at);
        }
        return out.str();
    }

    PyObject *decodePackedPayload(std::uint8_t kind, const std::byte *payload)
    {
        switch (static_cast<StorageClass>(kind)) {
            case StorageClass::EMBEDDED_TUPLE: {
                const auto &tuple = o_py_tuple::__const_ref(payload).tuple();
                PyObject *result = PyTuple_New(tuple.size());
                Py_ssize_t i = 0;
                for (const o_tuple_item &item : tuple) {
                    // PyTuple_SET_ITEM takes over the item's reference, so nothing is released
                    // here, unlike in the set and dict cases.
                    PyTuple_SET_ITEM(result, i++, decodePackedItem(item));
                }
                return result;
            }
            case StorageClass::EMBEDDED_SET: {
                PyObject *result = PyFrozenSet_New(nullptr);
                for (const o_tuple_item &item : o_py_set::__const_ref(payload).set()) {
                    PyObject *member = decodePackedItem(item);
                    // A frozenset may be filled this way only while it is new and referenced from
                    // here alone. The set takes its own reference, hence the release after it.
                    PySet_Add(result, member);
                    Py_DECREF(member);
                }
                return result;
            }
            case StorageClass::EMBEDDED_DICT: {
                PyObject *result = PyDict_New();
                for (const o_dict_pair &pair : o_py_dict::__const_ref(payload).dict()) {
                    PyObject *key = decodePackedItem(pair.key());
                    PyObject *value = decodePackedItem(pair.value());
                    // The dict adds its own references to both. A later pair with an equal key
                    // replaces the earlier value.
                    PyDict_SetItem(result, key, value);
                    Py_DECREF(key);
                    Py_DECREF(value);
                }
                return result;
            }
            default: return nullptr;
        }
    }

    PyObject *decodePackedItem(const o_tuple_item &item)
    {
        switch (item.itemKind()) {
            case StorageClass::NONE: Py_RETURN_NONE;
            case StorageClass::BOOLEAN: return PyBool_FromLong(item.boolPayload());
            case StorageClass::PACKED_INT32: return PyLong_FromUnsignedLong(item.packedIntPayload());
            case StorageClass::INT64: return PyLong_FromLongLong(item.intPayload());
            case StorageClass::FP_NUMERIC64: return PyFloat_FromDouble(item.doublePayload());
            case StorageClass::EMBEDDED_STRING: {
                const auto text = item.stringPayload();
                return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
            }
            case StorageClass::EMBEDDED_BYTES: {
                const auto &data = item.bytesPayload();
                return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data.getBuffer()),
                                                 static_cast<Py_ssize_t>(data.size()));
            }
            case StorageClass::EMBEDDED_OBJECT: {
                const std::byte *payload = item.payload();
                // The payload is a four-byte length followed by the record: a length of 10 yields
                // the ten bytes after it.
                return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(payload + 4),
                                                 static_cast<Py_ssize_t>(u32At(payload)));
            }
            default: return decodePackedPayload(item.kindByte(), item.payload() + 4);
        }
    }

}
