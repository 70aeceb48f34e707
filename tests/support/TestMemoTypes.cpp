/*
 * Builds Python heap types for tests, covering mutable, immutable, embedded and singleton memo
 * classes, some with a C++ object part in their instances. makeTestMemoType picks the slots, the
 * constructors bind a new instance to its class record or to a function that finds it later, and
 * the attribute handlers pass names on to the object part. Assignments are collected until
 * storeTestMemo writes the object; after that a mutable object takes them directly and an
 * immutable one refuses them. The addresses of the handlers also serve as marks that tell the
 * types apart.
 */
#include "support/TestMemoTypes.hpp"

#include <Python.h>

#include <structmember.h>

#include <memory>

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/runSafe.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::test
{

    using object_model::Class;
    using object_model::ClassFactory;
    using object_model::Object;
    using object_model::ObjectImmutableImpl;
    using python::MemoImmutableObject;
    using python::MemoObject;
    using python::PyToolkit;

    namespace
    {
        // The type is read before tp_free, since `self` is gone afterwards. An instance of a heap
        // type holds a reference to its type, and a deallocator of such a type has to drop it
        // last.
        void freeInstance(PyObject *self)
        {
            PyTypeObject *type = Py_TYPE(self);
            type->tp_free(self);
            Py_DECREF(type);
        }

        // Declared ahead because memoDealloc compares a type's slot with its address.
        PyObject *memoGetAttr(PyObject *self, PyObject *name);

        // Three distinct deallocators: the kinds are told apart by their addresses.
        // Mutable types made on a base of the test's own hold no object part.
        void memoDealloc(PyObject *self)
        {
            // The attribute handler shows whether the instance has an object part: types made from
            // the plain slots lack memoGetAttr, and reading m_dict on them would go past their
            // memory. When PyToolkit is not valid, only the instance itself is released.
            if (Py_TYPE(self)->tp_getattro == memoGetAttr && PyToolkit::isValid()) {
                auto lock = PyToolkit::lockPyApi();
                auto *memo = MemoObject::of(self);
                // The dictionary and the object part go under the API lock and before the memory
                // that holds them. The lock ends with this block, ahead of freeInstance.
                Py_CLEAR(memo->m_dict);
                memo->destroyExt();
            }
            freeInstance(self);
        }
        PyObject *immutableGetAttr(PyObject *self, PyObject *name);

        // Takes the same steps as memoDealloc, but over the MemoImmutableObject layout, and
        // therefore looks for the immutable handler as its mark.
        void immutableMemoDealloc(PyObject *self)
        {
            if (Py_TYPE(self)->tp_getattro == immutableGetAttr && PyToolkit::isValid()) {
                auto lock = PyToolkit::lockPyApi();
                auto *memo = MemoImmutableObject::of(self);
                Py_CLEAR(memo->m_dict);
                memo->destroyExt();
            }
            freeInstance(self);
        }
        // The shadow types made for test memo types take this handler too; the
        // test's own view types are plain objects.
        void embeddedMemoDealloc(PyObject *self)
        {
            if (Py_TYPE(self)->tp_getattro != PyObject_GenericGetAttr) {
                // This handler takes over the whole deallocation, so freeInstance must not run
                // after it.
                python::PyAPI_EmbeddedMemo_del(self);
                return;
            }
            freeInstance(self);
        }

        PyObject *memoNew(PyTypeObject *type, PyObject *, PyObject *);
        PyObject *immutableNew(PyTypeObject *type, PyObject *, PyObject *);

        // Singleton types are told by this constructor; the finding of an existing
        // singleton is the module's, here every call makes a new instance.
        PyObject *singletonNew(PyTypeObject *type, PyObject *args, PyObject *kwargs)
        {
            // One constructor serves all the layouts, so the attribute handler decides which
            // allocation fits. A bare tp_alloc on a type with an object part would leave that part
            // without its makeNew call.
            if (type->tp_getattro == memoGetAttr) {
                return memoNew(type, args, kwargs);
            }
            if (type->tp_getattro == immutableGetAttr) {
                return immutableNew(type, args, kwargs);
            }
            return type->tp_alloc(type, 0);
        }

        // Finds the type's class record in the given prefix or creates it there, holding the
        // fixture lock because creation changes the prefix.
        std::shared_ptr<Class> classIn(swine_ptr<Fixture> &fixture, PyTypeObject *type)
        {
            FixtureLock lock(fixture);
            return fixture->m_resource_manager.select<ClassFactory>().getOrCreateType(type);
        }

        // Allocates a mutable instance and starts its object part. With a class the instance is
        // bound to that class's prefix at once; without one it gets a function that finds the
        // class in whichever prefix is passed to it later. Returns a new reference, or null with
        // the allocation's error pending.
        PyObject *allocWith(PyTypeObject *type, const std::shared_ptr<Class> &type_class)
        {
            PyObject *obj = type->tp_alloc(type, 0);
            if (!obj) {
                return nullptr;
            }
            auto *memo = MemoObject::of(obj);
            if (type_class) {
                memo->makeNew(type_class);
            } else {
                // The captured type pointer is borrowed. It stays valid while the instance lives,
                // because the instance holds a reference to its type.
                memo->makeNew(Object::ClassFactoryFunc([type](swine_ptr<Fixture> &fixture) {
                    return fixture->m_resource_manager.select<ClassFactory>().getOrCreateType(type);
                }));
            }
            return obj;
        }

        // The class in the current prefix when there is one, else null (found
        // in the prefix chosen later).
        std::shared_ptr<Class> currentClass(PyTypeObject *type)
        {
            auto &holder = PyToolkit::m_py_workspace;
            if (holder.hasWorkspace()) {
                // A missing current prefix and a failed class lookup both end in null rather than
                // in a Python error, and the instance is then made with the deferred lookup.
                try {
                    auto fixture = holder.getWorkspace().getCurrentFixture();
                    return classIn(fixture, type);
                } catch (const std::exception &) {
                }
            }
            return {};
        }

        // Immutable counterpart of allocWith, with the same choice between a known class and a
        // deferred lookup. It also tells the object part which Python instance it belongs to.
        PyObject *allocImmutableWith(PyTypeObject *type, const std::shared_ptr<Class> &type_class)
        {
            PyObject *obj = type->tp_alloc(type, 0);
            if (!obj) {
                return nullptr;
            }
            auto *memo = MemoImmutableObject::of(obj);
            ObjectImmutableImpl &object =
                type_class ? memo->makeNew(type_class)
                           : memo->makeNew(ObjectImmutableImpl::ClassFactoryFunc([type](swine_ptr<Fixture> &fixture) {
                                 return fixture->m_resource_manager.select<ClassFactory>().getOrCreateType(type);
                             }));
            object.setLangObject(obj);
            return obj;
        }

        PyObject *immutableNew(PyTypeObject *type, PyObject *, PyObject *)
        {
            // The interpreter calls this slot as a C function, which no C++ exception may cross,
            // so the work runs inside runSafe. The constructor arguments are ignored.
            return python::runSafe([type]() -> PyObject * {
                auto lock = PyToolkit::lockPyApi();
                return allocImmutableWith(type, currentClass(type));
            });
        }

        // Asks the object part first and falls back to the generic lookup, so a member hides a
        // type attribute of the same name.
        PyObject *immutableGetAttr(PyObject *self, PyObject *name)
        {
            const char *text = PyUnicode_AsUTF8(name);
            if (!text) {
                return nullptr;
            }
            // Names with a leading underscore skip the object part: `__class__` goes straight to
            // the generic lookup, while `count` is tried as a member first.
            if (text[0] != '_') {
                PyObject *found = python::runSafe([&]() -> PyObject * {
                    auto lock = PyToolkit::lockPyApi();
                    const ObjectImmutableImpl &object = MemoImmutableObject::of(self)->ext();
                    // A dead object gives null with no error set, which the code below treats like
                    // a member that was not found.
                    if (object.isDead()) {
                        return nullptr;
                    }
                    auto value = object.tryGet(text, nullptr);
                    // steal hands the reference over to the caller, so the handle does not release
                    // it on leaving the scope.
                    return value ? value.steal() : nullptr;
                });
                // Null has two meanings here: with an error pending the lookup failed and must
                // end, without one the name was not found and the generic lookup goes on.
                if (found || PyErr_Occurred()) {
                    return found;
                }
            }
            return PyObject_GenericGetAttr(self, name);
        }

        int immutableSetAttr(PyObject *self, PyObject *name, PyObject *value)
        {
            const char *text = PyUnicode_AsUTF8(name);
            if (!text) {
                return -1;
            }
            PyObject *done = python::runSafe([&]() -> PyObject * {
                auto lock = PyToolkit::lockPyApi();
                ObjectImmutableImpl &object = MemoImmutableObject::of(self)->modifyExt();
                // isNull holds until the object is stored. From then on both assignment and
                // deletion fail with AttributeError, whatever the name.
                if (!object.isNull()) {
                    PyErr_SetString(PyExc_AttributeError, "immutable memo object");
                    return nullptr;
                }
                object.setPreInit(text, value);
                // None only signals success, since the lambda has to return an object pointer; the
                // reference is dropped below and the slot returns 0.
                Py_RETURN_NONE;
            });
            if (!done) {
                return -1;
            }
            Py_DECREF(done);
            return 0;
        }

        // Binds the new instance to its class in the current prefix where that can be found, and
        // otherwise leaves type_class null so that allocWith installs the deferred lookup. The
        // constructor arguments are not read.
        PyObject *memoNew(PyTypeObject *type, PyObject *, PyObject *)
        {
            return python::runSafe([type]() -> PyObject * {
                auto lock = PyToolkit::lockPyApi();
                std::shared_ptr<Class> type_class;
                auto &holder = PyToolkit::m_py_workspace;
                if (holder.hasWorkspace()) {
                    try {
                        auto fixture = holder.getWorkspace().getCurrentFixture();
                        type_class = classIn(fixture, type);
                    } catch (const std::exception &) {
                        // No current prefix: the class is found once one is chosen.
                    }
                }
                return allocWith(type, type_class);
            });
        }

        // Works like immutableGetAttr, but on the mutable object part: public names try the
        // members first, then the type and the instance dictionary.
        PyObject *memoGetAttr(PyObject *self, PyObject *name)
        {
            const char *text = PyUnicode_AsUTF8(name);
            if (!text) {
                return nullptr;
            }
            if (text[0] != '_') {
                PyObject *found = python::runSafe([&]() -> PyObject * {
                    auto lock = PyToolkit::lockPyApi();
                    const Object &object = MemoObject::of(self)->ext();
                    if (object.isDead()) {
                        return nullptr;
                    }
                    auto value = object.tryGet(text);
                    return value ? value.steal() : nullptr;
                });
                // A pending error must not reach the generic lookup, which could succeed and
                // return a value with the error still set.
                if (found || PyErr_Occurred()) {
                    return found;
                }
            }
            return PyObject_GenericGetAttr(self, name);
        }

        // Object::set and remove once they exist; a null value removes.
        template <typename O> PyObject *setAfterInit(O &object, FixtureLock &lock, const char *name, PyObject *value)
        {
            // The check depends on O, so this must stay a template: only then is the branch not
            // taken left uninstantiated, and the code compiles whether or not O has these methods.
            if constexpr (requires {
                              object.set(lock, name, value);
                              object.remove(lock, name);
                          }) {
                // Python calls the setattr slot with a null value for `del obj.name`.
                if (value) {
                    object.set(lock, name, value);
                } else {
                    object.remove(lock, name);
                }
                Py_RETURN_NONE;
            } else {
                PyErr_SetString(PyExc_NotImplementedError, "assignments after materialisation need Object::set");
                return nullptr;
            }
        }

        // Before the object is stored, values are only collected by setPreInit and no fixture lock
        // is taken. Afterwards the change goes to the stored object under the lock of its own
        // fixture. Returns 0, or -1 with the error pending.
        int memoSetAttr(PyObject *self, PyObject *name, PyObject *value)
        {
            const char *text = PyUnicode_AsUTF8(name);
            if (!text) {
                return -1;
            }
            PyObject *done = python::runSafe([&]() -> PyObject * {
                auto lock = PyToolkit::lockPyApi();
                Object &object = MemoObject::of(self)->modifyExt();
                if (object.isNull()) {
                    object.setPreInit(text, value);
                    Py_RETURN_NONE;
                }
                // Held through setAfterInit, which passes it on to set or remove.
                FixtureLock fixture_lock(object.getFixture());
                return setAfterInit(object, fixture_lock, text, value);
            });
            if (!done) {
                return -1;
            }
            Py_DECREF(done);
            return 0;
        }

        // Gives the deallocator whose address marks the kind. EMBEDDED leaves the switch and
        // reaches the last return, so the function returns a value on every path.
        destructor deallocOf(TestMemoKind kind)
        {
            switch (kind) {
                case TestMemoKind::MUTABLE:
                    return memoDealloc;
                case TestMemoKind::IMMUTABLE:
                    return immutableMemoDealloc;
                case TestMemoKind::EMBEDDED:
                    break;
            }
            return embeddedMemoDealloc;
        }
    }

    // Registers the very functions that makeTestMemoType puts into its slots. The two places must
    // name the same functions, or a comparison of addresses would not recognise the test types.
    void installTestMemoHandlers()
    {
        python::setMemoHandlers({memoDealloc, immutableMemoDealloc, embeddedMemoDealloc, singletonNew});
    }

    // Makes a heap type from one of three slot tables and returns a new reference, or null with
    // the error pending. The handlers are installed on each call, so a test needs no separate step
    // before making types.
    PyTypeObject *makeTestMemoType(const char *name, TestMemoKind kind, bool singleton, PyObject *base)
    {
        installTestMemoHandlers();
        // A mutable type that is given a base uses the plain slots instead.
        const bool object_part = kind == TestMemoKind::MUTABLE && !base;
        // On a base whose instances have the immutable layout (a class derived
        // from an immutable test type), the instances hold an object part too.
        const bool immutable_part =
            kind == TestMemoKind::IMMUTABLE &&
            (!base || (PyType_Check(base) &&
                       reinterpret_cast<PyTypeObject *>(base)->tp_basicsize ==
                           static_cast<Py_ssize_t>(sizeof(MemoImmutableObject))));
        // PyType_FromSpec reads this special member to learn where an instance keeps its
        // dictionary pointer, which lets the generic attribute functions use m_dict.
        PyMemberDef members[] = {
            {"__dictoffset__", T_PYSSIZET, MemoObject::dictOffset(), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        PyType_Slot memo_slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(deallocOf(kind))},
            {Py_tp_new, reinterpret_cast<void *>(singleton ? singletonNew : memoNew)},
            {Py_tp_getattro, reinterpret_cast<void *>(memoGetAttr)},
            {Py_tp_setattro, reinterpret_cast<void *>(memoSetAttr)},
            {Py_tp_members, members},
            {0, nullptr},
        };
        PyMemberDef immutable_members[] = {
            {"__dictoffset__", T_PYSSIZET, MemoImmutableObject::dictOffset(), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr},
        };
        PyType_Slot immutable_slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(deallocOf(kind))},
            {Py_tp_new, reinterpret_cast<void *>(singleton ? singletonNew : immutableNew)},
            {Py_tp_getattro, reinterpret_cast<void *>(immutableGetAttr)},
            {Py_tp_setattro, reinterpret_cast<void *>(immutableSetAttr)},
            {Py_tp_members, immutable_members},
            {0, nullptr},
        };
        // Sets no attribute handlers, so a type without a base keeps PyObject_GenericGetAttr; the
        // deallocators take that as the sign that there is no object part.
        PyType_Slot plain_slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void *>(deallocOf(kind))},
            {Py_tp_new, reinterpret_cast<void *>(singleton ? singletonNew : PyType_GenericNew)},
            {0, nullptr},
        };
        PyType_Spec type_spec = {name, 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                                 object_part ? memo_slots : (immutable_part ? immutable_slots : plain_slots)};
        // A basicsize left at 0 is inherited from the base. An immutable type on an immutable base
        // thus keeps sizeof(MemoImmutableObject), while a type without a base has to state the
        // size of its own layout.
        if (object_part) {
            type_spec.basicsize = sizeof(MemoObject);
        } else if (immutable_part && !base) {
            type_spec.basicsize = sizeof(MemoImmutableObject);
        } else if (!base) {
            type_spec.basicsize = sizeof(PyObject);
        }
        if (!base) {
            return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&type_spec));
        }
        return reinterpret_cast<PyTypeObject *>(PyType_FromSpecWithBases(&type_spec, base));
    }

    // Makes an instance in the given prefix, whichever one is current. It calls neither the type's
    // constructor nor __init__, and takes no API lock and no runSafe, so a C++ exception reaches
    // the calling test.
    PyObject *newTestMemo(PyTypeObject *type, swine_ptr<Fixture> &fixture)
    {
        return allocWith(type, classIn(fixture, type));
    }

    // Does the same for an immutable type; `type` must have the MemoImmutableObject layout, as
    // allocImmutableWith assumes it.
    PyObject *newTestImmutable(PyTypeObject *type, swine_ptr<Fixture> &fixture)
    {
        return allocImmutableWith(type, classIn(fixture, type));
    }

    // Writes a new instance to its prefix and registers it in the language cache. A second call
    // finds the object no longer null and does nothing.
    void storeTestMemo(PyObject *obj)
    {
        // The immutable layout is tried first, because the code after this block takes `obj` as a
        // MemoObject without checking.
        if (auto *immutable = python::tryExtractMemoImmutableObject(obj)) {
            if (!immutable->isNull()) {
                return;
            }
            auto fixture = immutable->getFixture();
            FixtureLock lock(fixture);
            immutable->setLangObject(obj);
            // postInit has to come before the cache entry, which is filed under the address of the
            // stored object.
            immutable->postInit(lock);
            fixture->onUpdated();
            fixture->getLangCache().add(immutable->getAddress(), obj);
            return;
        }
        Object &object = MemoObject::of(obj)->modifyExt();
        if (!object.isNull()) {
            return;
        }
        auto fixture = object.getFixture();
        // The lock covers the write, the update notice and the cache entry together, up to the end
        // of the function.
        FixtureLock lock(fixture);
        object.postInit(lock);
        fixture->onUpdated();
        fixture->getLangCache().add(object.getAddress(), obj);
    }

}
