/*
 * Exposes a TagDef to Python as an object with value equality and a matching hash. The factories
 * allocate the object first and then build the payload inside it with makeNew. Calling the type
 * from Python stops after the allocation, so code that reads a tag must expect a missing payload:
 * fieldsOf answers with zeros, while extractTag goes straight to ext(). Hash and comparison both
 * work on Fields, which keeps equal tags hashing alike.
 */
#include "bindings/python/types/PyTag.hpp"

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx::python
{

    using object_model::TagDef;

    namespace
    {
        PyTypeObject makeTagType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "tarvex.Tag";
            type.tp_basicsize = sizeof(PyTag);
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            // Set here explicitly, as PyTag_new calls it with no null test.
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            type.tp_new = PyTag_new;
            type.tp_dealloc = reinterpret_cast<destructor>(PyTag_del);
            type.tp_hash = reinterpret_cast<hashfunc>(PyAPI_PyTag_hash);
            type.tp_richcompare = PyAPI_PyTag_richcompare;
            return type;
        }

        // The fields a Tag compares and hashes by; zero for one without payload.
        struct Fields
        {
            std::uint64_t m_uuid = 0;
            std::uint64_t m_address = 0;
            bool m_type_as_tag = false;
            PyObject *m_object = nullptr;
        };

        Fields fieldsOf(PyObject *obj)
        {
            const auto *tag = reinterpret_cast<PyTag *>(obj);
            // A bare Tag() has no payload to read, so it gets the same zeros as makePyTag(0, 0,
            // nullptr) and equals it.
            if (!tag->hasExt()) {
                return {};
            }
            const TagDef &def = tag->ext();
            return {def.tryGetFixtureUUID(), def.getKnownAddress(), def.isTypeAsTag(), def.getLangObject()};
        }

        bool equal(const Fields &a, const Fields &b)
        {
            // The object counts for type tags alone: two ordinary tags with the same uuid and
            // address are equal even if one was made without its object. A type tag never equals
            // an ordinary one.
            if (a.m_type_as_tag != b.m_type_as_tag || (a.m_type_as_tag && a.m_object != b.m_object)) {
                return false;
            }
            return a.m_uuid == b.m_uuid && a.m_address == b.m_address;
        }

        Py_hash_t asPyHash(std::uint64_t hash)
        {
            const auto result = static_cast<Py_hash_t>(hash);
            // CPython reads -1 from a hash slot as an error, so a hash with all 64 bits set
            // becomes -2.
            return result == -1 ? -2 : result;
        }
    }

    PyTypeObject PyTagType = makeTagType();

    PyObject *PyTag_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

    PyTag *PyTagDefault_new() { return reinterpret_cast<PyTag *>(PyTag_new(&PyTagType, nullptr, nullptr)); }

    PyObject *makePyTag(std::uint64_t fixture_uuid, std::uint64_t address, PyObject *lang_object)
    {
        PyTag *tag = PyTagDefault_new();
        if (tag) {
            tag->makeNew(fixture_uuid, address, lang_object);
        }
        return reinterpret_cast<PyObject *>(tag);
    }

    PyObject *makePyTypeTag(PyObject *type)
    {
        PyTag *tag = PyTagDefault_new();
        if (tag) {
            tag->makeNew(type, true);
        }
        return reinterpret_cast<PyObject *>(tag);
    }

    bool PyTag_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyTagType; }

    void PyTag_del(PyTag *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        // The payload lies inside the memory that tp_free gives back, so it has to be destroyed
        // first.
        self->destroyExt();
        Py_TYPE(self)->tp_free(self);
    }

    Py_hash_t PyAPI_PyTag_hash(PyTag *self)
    {
        const Fields fields = fieldsOf(reinterpret_cast<PyObject *>(self));
        // A type tag hashes by its object's address alone. Its uuid and address are zero until it
        // is resolved, and the hash must not move at that point. Equal type tags share the object,
        // so they still hash alike.
        if (fields.m_type_as_tag) {
            return asPyHash(reinterpret_cast<std::uintptr_t>(fields.m_object));
        }
        // For uuid 0x11 and address 0x2000 this gives 0x2011.
        return asPyHash(fields.m_uuid ^ fields.m_address);
    }

    PyObject *PyAPI_PyTag_richcompare(PyObject *self, PyObject *other, int op)
    {
        return runSafe([&]() -> PyObject * {
            // NotImplemented lets Python try the other operand and then raise its own TypeError
            // for an operator such as <.
            if (op != Py_EQ && op != Py_NE) {
                Py_RETURN_NOTIMPLEMENTED;
            }
            auto lock = PyToolkit::lockPyApi();
            // The type test must come first, as fieldsOf casts its argument unchecked.
            const bool same = PyTag_Check(other) && equal(fieldsOf(self), fieldsOf(other));
            return PyBool_fromBool(op == Py_EQ ? same : !same);
        });
    }

    bool PyToolkit::isTag(PyObject *obj) { return PyTag_Check(obj); }

    const TagDef &PyTypeManager::extractTag(PyObject *obj) const
    {
        if (!PyTag_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected a Tag object");
        }
        // The reference points into obj, so it must not outlive that object. For a Tag without
        // payload ext() throws.
        return reinterpret_cast<const PyTag *>(obj)->ext();
    }

}
