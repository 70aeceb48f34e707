/*
 * Tells which fixture a Python object lives in, and gives the text of its UUID as a Python string.
 * Both lookups turn the object's type id into an index and call the handler found there in a table
 * that is filled on first use. An empty entry means no fixture in the first case and an exception
 * in the second. Asking for a UUID can write: a memo object without a record is stored first,
 * under the lock of its fixture, because the id is built from its address.
 */
#include "bindings/python/PyFixtureLookup.hpp"

#include <Python.h>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/MemoRecordGone.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "bindings/python/collections/PyIndex.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/iter/PyObjectIterator.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/serialization/Serializable.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/value/Materialize.hpp"
#include "object_model/value/ObjectId.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python
{

    using bindings::TypeId;

    namespace
    {
        // The known kind's index in the tables; NULL_OBJECT lies outside them.
        std::size_t tableIndex(PyObject *obj)
        {
            const auto id = static_cast<std::size_t>(PyToolkit::getTypeManager().getTypeId(obj));
            // Keeps the index inside the tables: an id equal to the table size is refused, one
            // less is the last accepted.
            if (id >= bindings::TYPE_ID_TABLE_SIZE) {
                throwNow(THROWF(InputException) << "Type unsupported by tarvex: null");
            }
            return id;
        }

        PyObject *textOf(const object_model::ObjectId &id)
        {
            char text[object_model::ObjectId::MAX_TEXT + 1];
            // The string is built from the returned length, so it does not depend on a terminator
            // in the buffer.
            const std::size_t length = id.toBase32(text);
            return PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length));
        }

        // The id of a mutable memo instance, which is stored first when it has no
        // record yet (and then cached, as the initialiser would). One whose
        // constructor failed is never stored.
        PyObject *tryGetUUIDOfMemo(PyObject *obj)
        {
            expireIfGone<object_model::Object>(obj);
            auto &object = MemoObject::of(obj)->modifyExt();
            // A dead object is left out, so it stays null and ends in the exception below instead
            // of being stored.
            if (object.isNull() && !object.isDead()) {
                auto fixture = object.getFixture();
                // The lock is held over both steps, storing the object and adding it to the cache.
                // The local fixture pointer is declared before it and so outlives it.
                FixtureLock lock(fixture);
                object_model::materialize(lock, obj);
                // Must follow materialize, since the object has no address before it is stored.
                fixture->getLangCache().add(object.getAddress(), obj);
            }
            // Tested again because a dead object skips the block above and reaches this point
            // still null.
            if (object.isNull()) {
                throwNow(THROWF(InputException) << "Cannot get UUID of an uninitialized object");
            }
            // The fixture's UUID is part of the id, so equal addresses in two prefixes still give
            // different ids.
            return textOf({object.getFixture()->getUUID(), object.getUniqueAddress(),
                           object_model::StorageClass::OBJECT_REF});
        }

        swine_ptr<Fixture> getFixtureOfMemo(PyObject *obj)
        {
            const auto &object = MemoObject::of(obj)->ext();
            // Comes before the fixture is read, so an object refused here gets no answer at all.
            // The result may still be empty, as the fixture is only tried for.
            refuseTakenBack(object);
            return object.tryGetFixture();
        }

        // An embedded view lives in its root's prefix.
        swine_ptr<Fixture> getFixtureOfImmutable(PyObject *obj)
        {
            // Embedded views are tested first because they are read through functions of their
            // own, not through the MemoImmutableObject used below.
            if (PyEmbeddedMemo_Check(obj)) {
                return getEmbeddedMemoFixture(obj);
            }
            const auto &object = MemoImmutableObject::of(obj)->ext();
            refuseTakenBack(object);
            return object.tryGetFixture();
        }

        PyObject *tryGetUUIDOfImmutable(PyObject *obj)
        {
            // A view has its address from its embedding already, so nothing is stored for it here.
            if (PyEmbeddedMemo_Check(obj)) {
                return textOf({getEmbeddedMemoFixture(obj)->getUUID(), getEmbeddedMemoUniqueAddress(obj),
                               object_model::StorageClass::OBJECT_REF});
            }
            expireIfGone<object_model::ObjectImmutableImpl>(obj);
            // The same steps as for a mutable memo object: store it if it has no record and is not
            // dead, cache it by its new address, then build the id.
            auto &object = MemoImmutableObject::of(obj)->modifyExt();
            if (object.isNull() && !object.isDead()) {
                auto fixture = object.getFixture();
                FixtureLock lock(fixture);
                object_model::materialize(lock, obj);
                fixture->getLangCache().add(object.getAddress(), obj);
            }
            if (object.isNull()) {
                throwNow(THROWF(InputException) << "Cannot get UUID of an uninitialized object");
            }
            return textOf({object.getFixture()->getUUID(), object.getUniqueAddress(),
                           object_model::StorageClass::OBJECT_REF});
        }

        // Stands for the object its target was, in the prefix it was in.
        PyObject *tryGetUUIDOfExpiredRef(PyObject *obj)
        {
            // Both parts of the id are kept in the reference itself, so neither the target nor its
            // fixture has to be available.
            const auto *ref = reinterpret_cast<MemoExpiredRef *>(obj);
            const object_model::ObjectId id {ref->getFixtureUUID(), UniqueAddress(ref->getUniqueAddress()),
                                             object_model::StorageClass::OBJECT_REF};
            char text[object_model::ObjectId::MAX_TEXT + 1];
            const std::size_t length = id.toBase32(text);
            return PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length));
        }

        // "Object no longer available" once the value's prefix is closed, also
        // while something else keeps the closed fixture alive.
        swine_ptr<Fixture> getFixtureOfEnumValue(PyObject *obj)
        {
            // The value holds its fixture weakly. The pointer taken here keeps it alive through
            // the check and is then handed to the caller.
            auto fixture = reinterpret_cast<PyEnumValue *>(obj)->ext().m_fixture.lock();
            if (fixture->isClosed()) {
                throwNow(THROWF(InputException) << "Object no longer available");
            }
            return fixture;
        }

        // The prefix a stored list or tuple lives in.
        swine_ptr<Fixture> getFixtureOfList(PyObject *obj)
        {
            // The list extracted by the type manager knows its fixture; the handler for tuples
            // works the same way.
            return PyToolkit::getTypeManager().extractList(obj).getFixture();
        }

        swine_ptr<Fixture> getFixtureOfTuple(PyObject *obj)
        {
            return PyToolkit::getTypeManager().extractTuple(obj).getFixture();
        }

        swine_ptr<Fixture> getFixtureOfIterable(PyObject *obj)
        {
            return reinterpret_cast<PyObjectIterable *>(obj)->ext().getFixture();
        }

        swine_ptr<Fixture> getFixtureOfIterator(PyObject *obj)
        {
            return reinterpret_cast<PyObjectIterator *>(obj)->ext().getFixture();
        }

        // The text of the SHA-256 of the result's bytes: equal bytes, equal ids.
        PyObject *tryGetSerializableUUID(const serial::Serializable &serializable)
        {
            char text[53];
            // At five bits a character, the 256 bits of the hash take 51.2 characters, so 52 are
            // used; the buffer has one more.
            serializable.getUUID(text);
            return PyUnicode_FromStringAndSize(text, 52);
        }

        PyObject *tryGetUUIDOfIterable(PyObject *obj)
        {
            return tryGetSerializableUUID(reinterpret_cast<PyObjectIterable *>(obj)->ext());
        }

        std::vector<GetFixtureOfFunction> &get_fixture_of_functions()
        {
            static std::vector<GetFixtureOfFunction> table;
            // An empty table marks the first use. Filling gives it its full size, so this holds
            // only once.
            if (table.empty()) {
                registerGetFixtureOfFunctions(table);
            }
            return table;
        }

        std::vector<TryGetUUIDFunction> &try_get_uuid_functions()
        {
            static std::vector<TryGetUUIDFunction> table;
            if (table.empty()) {
                registerTryGetUUIDFunctions(table);
            }
            return table;
        }
    }

    void registerGetFixtureOfFunctions(std::vector<GetFixtureOfFunction> &table)
    {
        // Every other kind built so far belongs to no prefix: expired references,
        // weak proxies, classes, enum representations and plain values alike.
        table.assign(bindings::TYPE_ID_TABLE_SIZE, nullptr);
        // A handler casts the object to the layout of its kind without checking it, so each entry
        // must match the type id it is stored under.
        table[static_cast<std::size_t>(TypeId::MEMO_OBJECT)] = getFixtureOfMemo;
        table[static_cast<std::size_t>(TypeId::MEMO_IMMUTABLE_OBJECT)] = getFixtureOfImmutable;
        table[static_cast<std::size_t>(TypeId::TVX_ENUM_VALUE)] = getFixtureOfEnumValue;
        table[static_cast<std::size_t>(TypeId::TVX_DICT)] = getFixtureOfDict;
        table[static_cast<std::size_t>(TypeId::TVX_SET)] = getFixtureOfSet;
        table[static_cast<std::size_t>(TypeId::TVX_INDEX)] = getFixtureOfIndex;
        table[static_cast<std::size_t>(TypeId::TVX_LIST)] = getFixtureOfList;
        table[static_cast<std::size_t>(TypeId::TVX_TUPLE)] = getFixtureOfTuple;
        table[static_cast<std::size_t>(TypeId::OBJECT_ITERABLE)] = getFixtureOfIterable;
        table[static_cast<std::size_t>(TypeId::OBJECT_ITERATOR)] = getFixtureOfIterator;
    }

    void registerTryGetUUIDFunctions(std::vector<TryGetUUIDFunction> &table)
    {
        // Sizes the table for each index that tableIndex lets through and clears it, so a kind not
        // set below counts as unsupported. The set differs from the one for fixtures: a dict has a
        // fixture but no UUID here, while an expired reference has a UUID but no fixture.
        table.assign(bindings::TYPE_ID_TABLE_SIZE, nullptr);
        table[static_cast<std::size_t>(TypeId::MEMO_OBJECT)] = tryGetUUIDOfMemo;
        table[static_cast<std::size_t>(TypeId::MEMO_IMMUTABLE_OBJECT)] = tryGetUUIDOfImmutable;
        table[static_cast<std::size_t>(TypeId::MEMO_EXPIRED_REF)] = tryGetUUIDOfExpiredRef;
        table[static_cast<std::size_t>(TypeId::OBJECT_ITERABLE)] = tryGetUUIDOfIterable;
    }

    swine_ptr<Fixture> getFixtureOf(PyObject *obj)
    {
        const auto &table = get_fixture_of_functions();
        // tableIndex throws for an id outside the table before the element is read.
        if (const auto function = table[tableIndex(obj)]) {
            return function(obj);
        }
        // An empty pointer is a normal answer here, for example for a plain int, and callers must
        // test for it.
        return swine_ptr<Fixture>();
    }

    PyObject *tryGetUUID(PyObject *obj)
    {
        const auto &table = try_get_uuid_functions();
        if (const auto function = table[tableIndex(obj)]) {
            return function(obj);
        }
        // Unlike the fixture lookup, a kind without a handler is an error: for a plain int the
        // text ends in "int type".
        throwNow(THROWF(InputException) << "Unable to generate UUID for: " << Py_TYPE(obj)->tp_name << " type");
    }

    PyObject *tryGetSerializableUUID(const serial::Serializable &serializable)
    {
        char text[53];
        serializable.getUUID(text);
        // Returns a new reference that the caller owns, or null with the interpreter's error set
        // when the string cannot be made.
        return PyUnicode_FromStringAndSize(text, 52);
    }

}
