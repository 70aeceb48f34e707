/*
 * Gives Python a set type and an iterator type over stored WeakSet objects, nearly all through the
 * shared hashed-collection templates. A new set, from weak_set() or copy(), follows one path: an
 * empty wrapper is allocated, a FixtureLock is taken, bindNew builds the WeakSet inside the
 * wrapper, members go in, and publish hands out the finished object. Until publish, the local
 * smart pointer is the wrapper's owner here, so an early return or an exception drops the
 * half-made set. Sets that are already stored come in through unloadWeakSet instead.
 */
#include "bindings/python/collections/PyWeakSet.hpp"

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/collections/PyHashedCollection.hpp"
#include "bindings/python/collections/PySetCalls.hpp"
#include "core/exception/ThrowIt.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python
{

    using object_model::WeakSet;
    using object_model::WeakSetIterator;
    using namespace collection_calls;
    using namespace hashed_collection;

    namespace
    {
        PyObject *PyAPI_WeakSetObject_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
        {
            return hashed_collection::add<WeakSet>(self, args, nargs, hashed_collection::asIs);
        }

        // The copy keeps the source's access options.
        PyObject *tryWeakSetObject_copyInternal(PyObject *self)
        {
            const WeakSet &source = collectionOf<WeakSet>(self);
            swine_ptr<Fixture> fixture = source.getFixture();
            FixtureLock lock(fixture);
            ObjectSharedPtr wrapper = hashed_collection::newWrapper(WeakSetObjectType);
            // The new WeakSet lives inside the wrapper, so this reference is good only while the
            // wrapper is alive. That is why the wrapper is moved into publish last, after the
            // members are in.
            WeakSet &copy = bindNew<WeakSet>(wrapper.get(), lock, fixture, source.getAccessMode());
            copy.insert(source);
            // insert is given only the source and not the lock, so the change is reported to the
            // fixture here by hand.
            lock->onUpdated();
            return publish(fixture, copy.getAddress(), std::move(wrapper));
        }

        PyObject *PyAPI_WeakSetObject_copy(PyObject *self, PyObject *)
        {
            return reading([self]() { return tryWeakSetObject_copyInternal(self); });
        }

        PyObject *PyAPI_WeakSetObject_str(PyObject *self)
        {
            return reading([self]() { return membersText(self, "weak_set({", "})"); });
        }

        // The flag in each row must match the function's real signature, as the cast in fastMethod
        // hides a mismatch from the compiler: METH_FASTCALL passes an argument array and a count,
        // METH_NOARGS a single unused argument. The null row ends the table.
        PyMethodDef WeakSetObject_methods[] = {
            {"add", fastMethod(PyAPI_WeakSetObject_add), METH_FASTCALL, "Add an item to the weak set."},
            {"remove", fastMethod(hashed_collection::remove<WeakSet>), METH_FASTCALL,
             "Remove an item from the weak set; raises KeyError if not present."},
            {"discard", fastMethod(discard<WeakSet>), METH_FASTCALL, "Discard an item from the weak set."},
            {"clear", fastMethod(clear<WeakSet>), METH_FASTCALL, "Clear all items from the weak set."},
            {"copy", PyAPI_WeakSetObject_copy, METH_NOARGS, "Returns copy of weak set."},
            {nullptr, nullptr, 0, nullptr},
        };

        // Filled by a lambda at load so that the slots can be set by name. len() and the in
        // operator are served; the other slots stay null, so a weak set cannot be indexed.
        PySequenceMethods WeakSetObject_as_sequence = [] {
            PySequenceMethods sequence = {};
            sequence.sq_length = length<WeakSet>;
            sequence.sq_contains = contains<WeakSet>;
            return sequence;
        }();

        const DetachFunctionRegistrar g_weak_set_detach(bindings::TypeId::TVX_WEAK_SET, detach<WeakSet>);
    }

    // The iterator type enters as a template argument, that is by address, so it may be defined
    // further down and filled later.
    PyTypeObject WeakSetObjectType =
        typeOf<WeakSet>("WeakSet", "tarvex weak-set collection object",
                        {.repr = PyAPI_WeakSetObject_str,
                         .sequence = &WeakSetObject_as_sequence,
                         .iter = iter<WeakSet, WeakSetIteratorObjectType>,
                         .methods = WeakSetObject_methods});

    PyTypeObject WeakSetIteratorObjectType =
        makeIteratorType<WeakSetIterator>("tarvex.WeakSetObjectIterator", "tarvex weak-set object iterator");

    bool WeakSetObject_Check(PyObject *obj) { return isOf(obj, WeakSetObjectType); }

    WeakSetObject *WeakSetDefaultObject_new() { return emptyWrapper<WeakSet>(WeakSetObjectType); }

    PyObject *tryMake_TVXWeakSet(swine_ptr<Fixture> &fixture, PyObject *const *args, std::size_t n,
                                 FlagSet<AccessOptions> access_mode)
    {
        PyToolkit::ObjectSharedPtr wrapper(reinterpret_cast<PyObject *>(WeakSetDefaultObject_new()));
        if (!wrapper) {
            PyErr_SetString(PyExc_RuntimeError, "Failed to create new weak set");
            return nullptr;
        }
        FixtureLock lock(fixture);
        WeakSet &set = bindNew<WeakSet>(wrapper.get(), lock, fixture, access_mode);
        // Without arguments the set is published empty. Iterating args[0] may raise a Python
        // error, and then the wrapper goes out of scope unpublished.
        if (n >= 1) {
            ObjectSharedPtr iterator(PyObject_GetIter(args[0]));
            if (!iterator) {
                return nullptr;
            }
            appendEach(set, lock, iterator.get(), hashed_collection::asIs);
        }
        return publish(fixture, set.getAddress(), std::move(wrapper));
    }

    PyObject *PyAPI_makeWeakSet(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        // The Python call brings arguments only; makeInCurrent supplies the fixture and the access
        // options that tryMake_TVXWeakSet also needs.
        return makeInCurrent(tryMake_TVXWeakSet, args, nargs);
    }

    object_model::WeakSet &PyTypeManager::extractMutableWeakSet(PyObject *obj) const
    {
        // The type test has to come first, because modifiedIn treats the object as a weak set
        // wrapper.
        if (!WeakSetObject_Check(obj)) {
            throwNow(THROWF(InputException) << "Expected a weak set object");
        }
        return modifiedIn<WeakSet>(obj);
    }

    PyToolkit::ObjectSharedPtr PyToolkit::unloadWeakSet(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                        std::uint16_t, FlagSet<AccessOptions> access_mode)
    {
        // The unnamed 16-bit argument plays no part: the fixture and the address are enough to
        // find the set.
        return hashed_collection::unload<WeakSet>(WeakSetObjectType, fixture, address, access_mode);
    }

}
