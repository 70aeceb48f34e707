/*
 * Builds the Python extension module tarvex in one phase: its function table, a submodule holding
 * the native types, a few exception classes and a hook that closes the workspace at exit. The
 * interpreter enters through PyInit_tarvex, which hands over to init(). That makes both modules
 * and runs the setup steps in order; a step that fails throws, and init() drops both modules and
 * leaves a Python exception set. The module's address is recorded after the last step, and the
 * free hook closes the workspace for that recorded module alone.
 */
#include "bindings/python/module/PyModule.hpp"

#include <exception>
#include <string>

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyObjectTagManager.hpp"
#include "bindings/python/PyRestrictedMethod.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "bindings/python/collections/PyIndex.hpp"
#include "bindings/python/iter/PyJoinIterable.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/iter/PyObjectIterator.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "bindings/python/collections/PyWeakSet.hpp"
#include "bindings/python/embedded/PyEmbeddedCollections.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "bindings/python/module/Memo.hpp"
#include "bindings/python/module/MemoObject.hpp"
#include "bindings/python/collections/PyByteArray.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "bindings/python/module/PyAPI.hpp"
#include "bindings/python/module/PyEnumAPI.hpp"
#include "bindings/python/module/PyAtomic.hpp"
#include "bindings/python/module/PyEnumAPI.hpp"
#include "bindings/python/module/PySnapshot.hpp"
#include "bindings/python/module/PyWait.hpp"
#include "bindings/python/module/PyQuery.hpp"
#include "bindings/python/module/PyPrefixScope.hpp"
#include "bindings/python/module/PyTagsAPI.hpp"
#include "bindings/python/module/PyObjectInfo.hpp"
#include "bindings/python/module/PyLoad.hpp"
#include "bindings/python/module/PyCopy.hpp"
#include "bindings/python/module/PyStats.hpp"
#include "bindings/python/types/PyClass.hpp"
#include "bindings/python/types/PyClassFieldDef.hpp"
#include "bindings/python/types/PyClassFields.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "bindings/python/types/PyObjectId.hpp"
#include "bindings/python/types/PyTag.hpp"
#include "bindings/python/types/PyTagSet.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"

namespace tvx::python
{

    namespace
    {
        // The overload is picked by the handler's own signature, but nothing ties it to the flag
        // written beside it in the table. The interpreter calls through the flag, so a handler
        // whose signature changes needs its flag changed in the same edit; a wrong pair compiles
        // and then reads its arguments wrongly. The step through void * keeps compilers from
        // warning about a cast between unlike function types.
        PyCFunction fn(PyCFunctionWithKeywords f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(f)); }
        // For handlers that take a C array of arguments and its length, which go with
        // METH_FASTCALL alone. There is no overload for fast calls with keywords, so the entry for
        // tags spells out its cast in the table.
        PyCFunction fn(_PyCFunctionFast f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(f)); }
        // Already the table's type, so no cast: for METH_VARARGS handlers, whose second argument
        // is the tuple, and METH_NOARGS handlers, whose second argument is null. An overloaded
        // handler must be narrowed by a static_cast first, as get_slab_metrics is, or the choice
        // of fn is ambiguous.
        PyCFunction fn(PyCFunction f) { return f; }

        // Positional arguments arrive as a tuple and keywords as a dict; the dict pointer is null
        // when the caller passed no keywords, so a handler must accept that.
        constexpr int VK = METH_VARARGS | METH_KEYWORDS;

        // Ordered as the module's function table; a function not built is absent.
        PyMethodDef tarvex_methods[] = {
            {"_init", fn(PyAPI_init), VK, "Initialize tarvex workspace at a specific root path"},
            {"open", fn(PyAPI_open), VK, "Open or create a prefix for read or read/write"},
            {"set_restricted", fn(PyAPI_setRestricted), VK, "Increase restricted memo access level"},
            {"close", fn(PyAPI_close), METH_VARARGS, nullptr},
            {"drop", fn(PyAPI_drop), METH_VARARGS, "Drop prefix (if exists)"},
            {"commit", fn(PyAPI_commit), METH_VARARGS, "Commit data to disk / persistent storage"},
            {"fetch", fn(PyAPI_fetch), VK,
             "Retrieve tarvex object instance by its UUID or type (in case of a singleton)"},
            {"exists", fn(PyAPI_exists), VK,
             "Check if a specific UUID points to a valid tarvex object instance or if singleton of a given type "
             "exists"},
            {"delete", fn(PyAPI_del), METH_VARARGS, "Delete tarvex object and the corresponding Python instance"},
            {"get_type_info", fn(PyAPI_getTypeInfo), METH_VARARGS, "Get tarvex type information"},
            {"uuid", fn(PyAPI_getUUID), METH_FASTCALL, "Get unique object ID"},
            {"clear_cache", fn(PyAPI_clearCache), METH_NOARGS, "Clear tarvex cache"},
            {"list", fn(PyAPI_makeList), METH_FASTCALL, "Create a new tarvex list instance"},
            {"index", fn(PyAPI_makeIndex), METH_FASTCALL, "Create a new tarvex index instance"},
            {"tuple", fn(PyAPI_makeTuple), METH_FASTCALL, "Create a new tarvex tuple instance"},
            {"set", fn(PyAPI_makeSet), METH_FASTCALL, "Create a new tarvex set instance"},
            {"weak_set", fn(PyAPI_makeWeakSet), METH_FASTCALL, "Create a new tarvex weak set instance"},
            {"dict", fn(PyAPI_makeDict), VK, "Create a new tarvex dict instance"},
            {"bytearray", fn(PyAPI_makeByteArray), METH_FASTCALL, "Create a new tarvex bytearray instance"},
            {"tags", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(makeObjectTagManager)),
             METH_FASTCALL | METH_KEYWORDS, nullptr},
            {"find", fn(PyAPI_find), VK, "Find memo instances by tags with optional filtering"},
            {"join", fn(PyAPI_join), VK, "Join memo collections by common tags with optional filtering"},
            {"refresh", fn(refresh), METH_VARARGS, nullptr},
            {"get_state_num", fn(PyAPI_getStateNum), VK, nullptr},
            {"get_prefix_stats", fn(getPrefixStats), VK, "Retrieve prefix specific statistics"},
            {"get_type_stats", fn(getTypeStats), VK, "Retrieve memo type statistics"},
            {"snapshot", fn(PyAPI_getSnapshot), VK, "Get snapshot of tarvex state"},
            {"get_snapshot_of", fn(PyAPI_getSnapshotOf), METH_FASTCALL,
             "Get snapshot associated with a specific object"},
            {"begin_atomic", fn(PyAPI_beginAtomic), METH_FASTCALL, "Opens a new atomic operation's context"},
            {"begin_locked", fn(PyAPI_beginLocked), METH_FASTCALL, "Enter a new locked section"},
            {"describe", fn(PyAPI_describeObject), METH_VARARGS, "Get tarvex object's description"},
            {"rename_field", fn(PyAPI_renameField), VK, "Rename a field of a memo class"},
            {"is_singleton", fn(PyAPI_isSingleton), METH_VARARGS, "Check if a specific instance is a tarvex singleton"},
            {"getrefcount", fn(PyAPI_getRefCount), METH_VARARGS, "Get tarvex ref counts"},
            {"no", fn(negTagSet), METH_FASTCALL, "Tag negation function"},
            {"build_flags", fn(PyAPI_getBuildFlags), METH_NOARGS, "Retrieve tarvex library build flags"},
            {"serialize", fn(PyAPI_serialize), METH_FASTCALL, "Serialize tarvex serializable instance"},
            {"deserialize", fn(PyAPI_deserialize), METH_FASTCALL, "Deserialize tarvex serializable instance"},
            {"is_enum_value", fn(PyAPI_isEnumValue), METH_FASTCALL, "Check if parameter represents a tarvex enum value"},
            {"split_by", fn(PyAPI_splitBy), VK, "Split query iterator by a given criteria"},
            {"filter", fn(PyAPI_filter), VK, "Filter with a Python callable"},
            {"set_prefix", fn(PyAPI_setPrefix), VK,
             "Allows dynamically specifying object's prefix during initialization"},
            {"get_slab_metrics", fn(static_cast<PyCFunction>(getSlabMetrics)), METH_NOARGS,
             "Retrieve slab metrics of the current prefix"},
            {"set_cache_size", fn(setCacheSize), METH_VARARGS, "Update tarvex cache size with immediate effect"},
            {"get_cache_stats", fn(getCacheStats), METH_NOARGS, "Retrieve tarvex cache statistics"},
            {"get_lang_cache_stats", fn(getLangCacheStats), METH_NOARGS, "Retrieve tarvex language cache statistics"},
            {"get_storage_stats", fn(getStorageStats), VK,
             "Retrieve tarvex storage utilization statistics for a specific prefix"},
            {"get_attributes", fn(PyAPI_getAttributes), METH_VARARGS, "Get attributes of a memo type"},
            {"getattr_as", fn(PyAPI_getAttrAs), METH_FASTCALL,
             "Get memo member cast to a user defined type - e.g. MemoBase"},
            {"get_address", fn(PyAPI_getAddress), METH_FASTCALL, "Get tarvex object's address"},
            {"get_type", fn(PyAPI_getType), METH_FASTCALL, "For a given tarvex instance, get associated Python type"},
            {"load", fn(PyAPI_load), VK,
             "Load the entire instance graph from tarvex to memory and return as the closest native Python type"},
            {"load_all", fn(PyAPI_loadAll), VK,
             "Load the entire instance graph to memory without calling an overloaded __load__ method of the top "
             "level object"},
            {"hash", fn(PyAPI_hash), METH_FASTCALL, "Returns hash of python or tvx object"},
            {"as_tag", fn(PyAPI_as_tag), METH_FASTCALL, "Returns tag of a @tvx.memo object"},
            {"materialized", fn(PyAPI_materialized), METH_FASTCALL,
             "Returns a materialized version of a @tvx.memo object"},
            {"is_memo", fn(PyAPI_isMemo), METH_FASTCALL, "Checks if passed object is memo type"},
            {"is_enum", fn(PyAPI_isEnum), METH_FASTCALL, "Checks if passed object is a tvx enum value"},
            {"wait", fn(PyAPI_wait), VK, "Wait for desired prefix state number"},
            {"find_singleton", fn(PyAPI_findSingleton), VK,
             "Try retrieving an existing singleton, possibly from a given prefix"},
            {"weak_proxy", fn(PyAPI_weakProxy), METH_FASTCALL, "Construct weak proxy from a tvx object"},
            {"expired", fn(PyAPI_expired), METH_FASTCALL, "Check if the weak reference has expired"},
            {"get_config", fn(PyAPI_getConfig), METH_NOARGS, "Get tarvex configuration, as passed to 'init' function"},
            {"assign", fn(PyAPI_assign), VK, "Assign multiple attributes in a single operation (non-atomic)"},
            {"touch", fn(PyAPI_touch), METH_FASTCALL,
             "Mark object to appear as modified in the current transaction (without actually modifying it)"},
            {"get_schema", fn(PyAPI_getSchema), METH_FASTCALL, "Get deduced schema of a memo object"},
            {"copy_prefix", fn(PyAPI_copyPrefix), VK, "Copy entire prefix contents to make a backup or clone"},
            {"_wrap_memo_type", fn(PyAPI_wrapPyClass), VK, "Wraps a memo type for use with tarvex"},
            {"_get_prefixes", fn(PyAPI_getPrefixes), METH_NOARGS,
             "Get the list of prefixes accessible from the current context"},
            {"_get_mutable_prefixes", fn(PyAPI_getMutablePrefixes), METH_NOARGS,
             "Get the list of prefixes opened with write access"},
            {"_get_memo_class", fn(PyAPI_getMemoClass), METH_FASTCALL,
             "Get memo meta-class information for a given instance"},
            {"_get_memo_classes", fn(PyAPI_getMemoClasses), VK, "Get the list of memo classes from a specific prefix"},
            {"_get_prefix_of", fn(PyAPI_getPrefixOf), METH_VARARGS,
             "Get prefix name of a specific tarvex object instance"},
            {"_get_current_prefix", fn(PyAPI_getCurrentPrefix), METH_VARARGS,
             "Get current prefix name & UUID as tuple"},
            {"_make_enum", fn(PyAPI_makeEnum), VK, "Define new or retrieve existing Enum type"},
            {"_compare", fn(PyAPI_compare), VK,
             "Binary-compare (shallow) 2 tarvex objects with optional tags' assignments check"},
            {"_async_wait", fn(PyAPI_async_wait), VK, "Get notified about state number being reached"},
            {"_select_mod_candidates", fn(PyAPI_selectModCandidates), VK,
             "Filter to return only objects which could potentially be modified within a specific scope"},
            {"_split_by_snapshots", fn(PyAPI_splitBySnapshots), METH_FASTCALL,
             "Splits a given query to produce results from the 2 given snapshots (as a tuple)"},
            {nullptr, nullptr, 0, nullptr},
        };

        // Ordered as the module's type list; a type not built is absent.
        PyTypeObject *const g_types[] = {
            &ObjectIdType, &PyRestrictedMethodType, &ListObjectType, &ListIteratorObjectType, &IndexObjectType,
            &SetObjectType, &SetIteratorObjectType, &WeakSetObjectType, &WeakSetIteratorObjectType, &TupleObjectType,
            &TupleIteratorObjectType, &DictObjectType, &DictIteratorObjectType, &PyObjectTagManagerType,
            &EmbeddedObjectType, &EmbeddedTupleType, &EmbeddedSetType, &EmbeddedSetIteratorType, &EmbeddedDictType,
            &EmbeddedDictIteratorType,
            &PySnapshotObjectType, &PyObjectIterableType, &PyObjectIteratorType, &PyJoinIterableType,
            &PyJoinIteratorType, &ByteArrayObjectType, &PyEnumType, &PyEnumValueType, &PyEnumValueReprType,
            &PyClassFieldsType, &PyFieldDefType, &ClassObjectType, &TagSetType, &PyAtomicType, &PyTagType,
            &PyLockedType, &PyWeakProxyType,
        };

        // The module whose init succeeded. A module whose init failed made no
        // workspace; the collector may free it at any time, after a retried import
        // has opened one, and its free must leave that workspace alone.
        void *g_ready_module = nullptr;

        // The interpreter runs this as the module object is deallocated. It is a second way to the
        // closing of the workspace, next to the close function that registerExitClose leaves with
        // atexit.
        void tarvex_module_free(void *module)
        {
            // Say a first import fails as module A and a retry succeeds as module B. While A alone
            // exists the recorded pointer is null, so freeing A returns here; freed later, A
            // differs from B and returns here too. Freeing B goes on to close.
            if (module != g_ready_module) {
                return;
            }
            // Forgotten before the close, as the address is about to become free memory: a later
            // module allocated at the same place must not be taken for this one.
            g_ready_module = nullptr;
            closeAtExit();
        }

        // The size of -1 says the module keeps its state in process globals, such as the recorded
        // module and the static types, and so does not support being set up separately for several
        // interpreters. The fields are positional: the three nulls after the table are the slots,
        // traverse and clear hooks, and the free hook has to stay last.
        PyModuleDef tarvex_module = {
            PyModuleDef_HEAD_INIT, "tarvex", nullptr, -1, tarvex_methods, nullptr, nullptr, nullptr,
            tarvex_module_free,
        };

        // Has no functions and no free hook, so releasing it never touches the workspace. It is
        // reached as the attribute types of the main module; nothing here enters it in
        // sys.modules.
        PyModuleDef tarvex_types_module = {
            PyModuleDef_HEAD_INIT, "tarvex.types", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
        };

        // Thrown by the setup steps and turned into a RuntimeError by init(). Whoever throws it
        // has cleared the Python error first, so the message is all that is left of the cause. It
        // does not derive from std::exception and needs its own handler.
        struct InitFailure
        {
            // Names the step that failed, for example "Initialization of error BadPrefixError
            // failed"; it becomes the text of the RuntimeError as it stands.
            std::string m_message;
        };

        // Readies each native type and publishes it in the submodule. The attribute is the whole
        // tp_name, dot included, so a type named tarvex.Class is reached with
        // getattr(tarvex.types, 'tarvex.Class') and not by plain attribute syntax.
        void addTypes(PyObject *types)
        {
            // The first failure ends the loop, leaving the earlier types ready and published in a
            // submodule that init() then drops. A retried import walks the list again, which works
            // because PyType_Ready returns at once for a type that is ready.
            for (PyTypeObject *type : g_types) {
                if (PyType_Ready(type) < 0) {
                    // Has to come before PyErr_Clear: an interrupt must leave as the user's own
                    // exception, and clearing first would swallow it. Any other error is dropped
                    // in favour of the message below.
                    PyErrorPending::raiseIfInterrupt();
                    PyErr_Clear();
                    throw InitFailure {std::string("Initialization of type ") + type->tp_name + " failed"};
                }
                // This reference is the one the submodule takes over on success. On failure it
                // stays here, hence the decrement in the branch below; the type is a static
                // object, so reading its name after that is still valid.
                Py_INCREF(type);
                if (PyModule_AddObject(types, type->tp_name, reinterpret_cast<PyObject *>(type)) < 0) {
                    Py_DECREF(type);
                    PyErrorPending::raiseIfInterrupt();
                    PyErr_Clear();
                    throw InitFailure {std::string("Initialization of type ") + type->tp_name + " failed"};
                }
            }
        }

        // Makes the exception classes reachable from scripts, so that code can write except
        // tarvex.ClassNotFoundError. The classes come from the type manager; this adds names for
        // them and creates none.
        void addErrors(PyObject *module)
        {
            auto &types = PyToolkit::getTypeManager();
            // The first of each pair is the attribute name on the module, and also the name used
            // in the failure message.
            const std::pair<const char *, PyObject *> errors[] = {
                {"BadPrefixError", types.getBadPrefixError()},
                {"ClassNotFoundError", types.getClassNotFoundError()},
                {"ReferenceError", types.getReferenceError()},
            };
            for (const auto &[name, error] : errors) {
                // Gives the module a reference of its own to take over, so that the type manager's
                // is not spent when the module is released.
                Py_INCREF(error);
                if (PyModule_AddObject(module, name, error) < 0) {
                    Py_DECREF(error);
                    // As in addTypes, the interrupt is looked for while the error is still
                    // pending, and only then is the error cleared.
                    PyErrorPending::raiseIfInterrupt();
                    PyErr_Clear();
                    throw InitFailure {std::string("Initialization of error ") + name + " failed"};
                }
            }
        }

        // Pickle finds a type by its module and name: "tarvex.ObjectId" must be
        // reachable as tarvex.ObjectId for a pickled id to load.
        void addPicklingName(PyObject *module)
        {
            // A second reference to a type the submodule already holds, one for each module that
            // names it. addTypes has run by now, so the type is ready when it gets this second
            // name.
            Py_INCREF(&ObjectIdType);
            if (PyModule_AddObject(module, "ObjectId", reinterpret_cast<PyObject *>(&ObjectIdType)) < 0) {
                Py_DECREF(&ObjectIdType);
                PyErrorPending::raiseIfInterrupt();
                PyErr_Clear();
                throw InitFailure {"Initialization of type tarvex.ObjectId failed"};
            }
        }

        // The memo types' kinds are told by these handlers, once per process.
        void recordMemoHandlers()
        {
            // Filled completely before the single setMemoHandlers call, so a set with some fields
            // missing is not passed on.
            MemoHandlers handlers;
            // One function template gives two functions, one for ordinary stored objects and one
            // for immutable ones. Their different addresses are what lets the two kinds be told
            // apart, so each must go in the field of its own kind.
            handlers.m_memo_dealloc = PyAPI_MemoObject_del<object_model::Object>;
            handlers.m_immutable_memo_dealloc = PyAPI_MemoObject_del<object_model::ObjectImmutableImpl>;
            handlers.m_embedded_memo_dealloc = PyAPI_EmbeddedMemo_del;
            handlers.m_singleton_new = PyAPI_MemoObject_new_singleton;
            setMemoHandlers(handlers);
        }

        // close() at interpreter exit, while Python still runs: what is not
        // committed by then is committed here.
        void registerExitClose(PyObject *module)
        {
            // Looked up on the finished module, so what gets registered is the same callable a
            // script reaches as tarvex.close.
            PyObject *close = PyObject_GetAttrString(module, "close");
            PyObject *atexit = PyImport_ImportModule("atexit");
            // The call is made only when both lookups gave an object; otherwise the result is null
            // and takes the same failure path as a failed call. atexit keeps its own reference to
            // close, so the local ones can all be released.
            PyObject *done = close && atexit ? PyObject_CallMethod(atexit, "register", "O", close) : nullptr;
            Py_XDECREF(done);
            Py_XDECREF(atexit);
            Py_XDECREF(close);
            // Only tests whether there was a result: the object behind the pointer has been
            // released above and must not be used.
            if (!done) {
                PyErrorPending::raiseIfInterrupt();
                PyErr_Clear();
                throw InitFailure {"Initialization of the exit handler failed"};
            }
        }

        // Drops the modules of a failed init; a pending error stands across their release.
        void release(PyObject *module, PyObject *types)
        {
            // Releasing modules can run deallocation code, which should not start with an error
            // pending and could replace it. The error is therefore set aside first and put back
            // last. With none pending, three nulls are fetched and restored, which leaves the
            // indicator clear.
            PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            // Gives up init()'s own reference; the one held by the module's types attribute goes
            // when the module does.
            Py_DECREF(types);
            Py_DECREF(module);
            PyErr_Restore(type, value, traceback);
        }

        // Returns a new reference to the complete module, or null with a Python error set, as the
        // import machinery requires. Runs under the interpreter lock, which the importer holds.
        PyObject *init()
        {
            PyObject *module = PyModule_Create2(&tarvex_module, 1013);
            if (!module) {
                return nullptr;
            }
            PyObject *types = PyModule_Create2(&tarvex_types_module, 1013);
            if (!types) {
                Py_DECREF(module);
                return nullptr;
            }
            // types has one reference from its creation and gets a second here. PyModule_AddObject
            // takes over one, and the other keeps the submodule usable here until the end,
            // whatever happens to the module.
            Py_INCREF(types);
            if (PyModule_AddObject(module, "types", types) < 0) {
                // The failed call took nothing over, so both references are still ours: the count
                // goes from 2 to 0 in two steps.
                Py_DECREF(types);
                Py_DECREF(types);
                Py_DECREF(module);
                return nullptr;
            }
            // The order matters at both ends. Types are readied first, as addPicklingName
            // publishes one of them again. The exit hook comes last: atexit then holds close, and
            // a module function holds its module, so a later step that failed would leave a
            // discarded module's close to run at exit.
            try {
                addTypes(types);
                addErrors(module);
                addPicklingName(module);
                recordMemoHandlers();
                resetMemberNameKeys();
                registerExitClose(module);
            } catch (const InitFailure &failure) {
                release(module, types);
                // Set after the release, when no cleanup code is left to run that could disturb
                // it.
                PyErr_SetString(PyExc_RuntimeError, failure.m_message.c_str());
                return nullptr;
            } catch (const PyErrorPending &) {
                // An interrupt: the import fails with it.
                release(module, types);
                // No new error is set: the interrupt that release() put back is what the import
                // raises.
                return nullptr;
            } catch (const std::exception &e) {
                release(module, types);
                // Stops C++ exceptions of the standard library, such as a failed allocation, from
                // unwinding into the interpreter, which is C code and cannot handle them.
                PyErr_SetString(PyExc_RuntimeError, e.what());
                return nullptr;
            }
            // The module's own reference remains, so the submodule now lives as long as the
            // module's types attribute does.
            Py_DECREF(types);
            // Recorded once nothing can fail any more. This is a bare address and not a counted
            // reference, so it does not keep the module alive and its free hook can still run.
            g_ready_module = module;
            return module;
        }
    }

}

// The importer finds an extension by the symbol PyInit_ followed by the module name, so the name
// must match the one in the module definition, and C linkage keeps it unmangled.
extern "C" PyObject *PyInit_tarvex() { return tvx::python::init(); }
