/*
 * Builds the dicts of figures that the module reports on caches, prefixes, storage, slabs and memo
 * types. The module functions run a helper through underApiLock, which holds the API mutex and
 * turns exceptions into Python errors. A helper finds its fixture or cache, reads the numbers and
 * stores them with the put functions, which consume the value they are given and throw when the
 * interpreter reports an error. Nested dicts are completed first and then moved into the outer
 * one.
 */
#include "bindings/python/module/PyStats.hpp"

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/module/PyAPI.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/storage/BaseStorage.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    namespace
    {
        using ObjectPtr = PyToolkit::ObjectSharedPtr;

        Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        // The lock outlives the runSafe call, so the figures are read and the dict is built in one
        // hold of the mutex.
        template <typename F, typename... Args> PyObject *underApiLock(F &&body, Args &&...args)
        {
            auto lock = PyToolkit::lockPyApi();
            return runSafe(std::forward<F>(body), std::forward<Args>(args)...);
        }

        ObjectPtr newDict()
        {
            ObjectPtr dict(PyDict_New());
            if (!dict) {
                PyErrorPending::raise();
            }
            return dict;
        }

        // Takes the value's reference; a null value is the pending error of its maker.
        void put(PyObject *dict, const char *key, PyObject *value)
        {
            // Owned before the test, so that the value is released when the insertion fails. On
            // success the dict has a reference of its own and this one is dropped.
            ObjectPtr owned(value);
            if (!owned || PyDict_SetItemString(dict, key, owned.get()) < 0) {
                PyErrorPending::raise();
            }
        }

        void putU64(PyObject *dict, const char *key, std::uint64_t value)
        {
            put(dict, key, PyLong_FromUnsignedLongLong(value));
        }

        // PyBool_FromLong returns a new reference, which put consumes.
        void putBool(PyObject *dict, const char *key, bool value) { put(dict, key, PyBool_FromLong(value)); }

        void putText(PyObject *dict, const char *key, const std::optional<std::string> &text)
        {
            if (!text) {
                // put consumes a reference, and None has to be counted like any other value.
                Py_INCREF(Py_None);
                put(dict, key, Py_None);
                return;
            }
            // The explicit length keeps text with embedded zero bytes whole. The bytes are decoded
            // as UTF-8; if that fails the result is null, and put raises the decoder's error.
            put(dict, key, PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
        }

        // A dict of the name/value pairs a getStats callback reports, in its order.
        struct StatsSink
        {
            // Borrowed: the dict must outlive the sink, which in tryGetPrefixStats lasts only for
            // the getStats call.
            PyObject *m_dict;

            // A name reported twice keeps the last value, since the dict entry is overwritten.
            void operator()(const std::string &name, std::uint64_t value) const
            {
                putU64(m_dict, name.c_str(), value);
            }
        };

        PyObject *tryGetCacheStats()
        {
            Workspace &ws = workspace();
            CacheRecycler &recycler = ws.getCacheRecycler();
            std::uint64_t deferred = 0;
            // Adds up the counts of the fixtures visited: 3 in one and 5 in another give 8.
            // Returning true goes on to the next fixture.
            ws.forEachFixture([&](const Fixture &fixture) {
                deferred += fixture.getMetaAllocator().getDeferredFreeCount();
                return true;
            });
            const std::uint64_t lang_cache_size = ws.getLangCache()->size();
            ObjectPtr result = newDict();
            putU64(result.get(), "size", recycler.size());
            ObjectPtr lists = newDict();
            const std::vector<std::uint64_t> detailed = recycler.getDetailedSize();
            // One entry per element of the recycler's detailed sizes, keyed by its index: P0, P1
            // and so on.
            for (std::size_t i = 0; i < detailed.size(); ++i) {
                // Room for the letter, the 20 digits of the largest 64-bit index and the closing
                // zero, 22 characters in all.
                char key[24];
                std::snprintf(key, sizeof(key), "P%zu", i);
                putU64(lists.get(), key, detailed[i]);
            }
            put(result.get(), "P_size", lists.steal());
            putU64(result.get(), "capacity", recycler.getCapacity());
            putU64(result.get(), "deferred_free_count", deferred);
            putU64(result.get(), "lang_cache_size", lang_cache_size);
            return result.steal();
        }

        PyObject *tryGetLangCacheStats()
        {
            auto cache = workspace().getLangCache();
            ObjectPtr result = newDict();
            putU64(result.get(), "size", cache->size());
            putU64(result.get(), "capacity", cache->getCapacity());
            return result.steal();
        }

        PyObject *tryGetPrefixStats(PyObject *args, PyObject *kwargs)
        {
            auto fixture = getPrefixFromArgs(args, kwargs, "prefix");
            const Prefix &prefix = fixture->getPrefix();
            ObjectPtr result = newDict();
            putText(result.get(), "name", prefix.getName());
            // Reported as a signed 64-bit number, so a UUID with its top bit set shows as
            // negative: 2^64 - 1 becomes -1. get_type_stats reports the same UUID unsigned.
            put(result.get(), "uuid", PyLong_FromLongLong(static_cast<long long>(fixture->getUUID())));
            putU64(result.get(), "dp_size", prefix.getPageSize());
            putBool(result.get(), "restricted", fixture->isRestricted());
            ObjectPtr gc0 = newDict();
            // A fixture may have no collector; its size is then reported as 0, so the "gc0" entry
            // keeps its shape.
            const GC0 *collector = fixture->getGC0();
            putU64(gc0.get(), "size", collector ? collector->size() : 0);
            put(result.get(), "gc0", gc0.steal());
            ObjectPtr pool = newDict();
            putU64(pool.get(), "size", fixture->getLimitedStringPool().getMap().size());
            put(result.get(), "string_pool", pool.steal());
            ObjectPtr cache = newDict();
            // The names under "cache" are chosen by the prefix, not here.
            prefix.getStats(StatsSink {cache.get()});
            put(result.get(), "cache", cache.steal());
            return result.steal();
        }

        PyObject *tryGetStorageStats(PyObject *args, PyObject *kwargs)
        {
            auto fixture = getPrefixFromArgs(args, kwargs, "prefix");
            const Prefix &prefix = fixture->getPrefix();
            // Read once, so that the uncommitted size and the total below are based on the same
            // number.
            const std::uint64_t dirty = prefix.getDirtySize();
            ObjectPtr result = newDict();
            putU64(result.get(), "dp_size_uncommited", dirty);
            prefix.getStorage().getStats([&](const std::string &name, std::uint64_t value) {
                // The storage's total is raised by the dirty size: a stored 4096 with 1024 dirty
                // is reported as 5120. The other figures go out as the storage gives them.
                putU64(result.get(), name.c_str(), name == "dp_size_total" ? value + dirty : value);
            });
            return result.steal();
        }

        PyObject *tryGetSlabMetrics()
        {
            auto fixture = workspace().getCurrentFixture();
            ObjectPtr result = newDict();
            fixture->forAllSlabs([&](const SlabAllocator &slab, std::uint32_t slab_num) {
                // The dict is keyed by the slab number as an int, not as text, hence
                // PyDict_SetItem instead of put.
                ObjectPtr key(PyLong_FromUnsignedLong(slab_num));
                // This overload runs under its own runSafe and reports failure as null with the
                // error set. The test below turns that back into an exception, so that it unwinds
                // through forAllSlabs.
                ObjectPtr metrics(getSlabMetrics(slab));
                if (!key || !metrics || PyDict_SetItem(result.get(), key.get(), metrics.get()) < 0) {
                    PyErrorPending::raise();
                }
            });
            return result.steal();
        }

        [[noreturn]] void notAMemoType()
        {
            throwNow(THROWF(InputException) << "type must be a tarvex memo type");
        }

        // The class together with the fixture it was found in. Either may be null, so a caller has
        // to test both before using them.
        struct FoundClass
        {
            swine_ptr<Fixture> m_fixture;
            std::shared_ptr<object_model::Class> m_class;
        };

        // The fixture the type's stats are read from, as the arguments choose it.
        swine_ptr<Fixture> chooseFixture(PyTypeObject *type, const char *prefix)
        {
            // A prefix named by the caller wins and is opened read-only; otherwise the UUID in the
            // type's decoration decides.
            Workspace &ws = workspace();
            if (prefix) {
                return ws.getFixture(PrefixName(prefix), AccessType::READ_ONLY);
            }
            return ws.getFixture(MemoTypeDecoration::get(type).getFixtureUUID());
        }

        // Looks in the chosen fixture first and, only when the caller named no prefix, in the
        // other open ones. A class that is not found comes back as null and not as an exception.
        FoundClass findClass(PyTypeObject *type, const char *prefix)
        {
            auto fixture = chooseFixture(type, prefix);
            // Comes before the lookup, so that the class is searched for in the refreshed state of
            // the fixture.
            fixture->refreshIfUpdated();
            auto found = object_model::getClassFactory(*fixture).tryGetExistingType(type);
            // A named prefix is binding: a miss there is returned as it is, without a search
            // elsewhere.
            if (found || prefix) {
                return {fixture, found};
            }
            // A class of the type stored in another open prefix.
            const std::uint64_t tried = fixture->getUUID();
            FoundClass result;
            std::string name;
            workspace().forEachFixture([&](const Fixture &other) {
                // This fixture has already been searched above; true moves on to the next one.
                if (other.getUUID() == tried) {
                    return true;
                }
                result.m_class = object_model::getClassFactory(other).tryGetExistingType(type);
                if (result.m_class) {
                    // The walk only lends a const reference, so the name is kept and an owning
                    // pointer is looked up by it afterwards.
                    name = other.getPrefix().getName();
                }
                // False ends the walk at the first fixture that has the class, so a later match
                // cannot replace it.
                return !result.m_class;
            });
            if (result.m_class) {
                result.m_fixture = workspace().tryFindFixture(PrefixName(name));
            }
            return result;
        }

        PyObject *tryGetTypeStats(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"type", "prefix", nullptr};
            PyObject *type_arg = nullptr;
            const char *prefix = nullptr;
            // The parser's own error is kept and null returned; the name after the colon is what
            // its messages call the function.
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|s:get_type_stats", const_cast<char **>(keywords),
                                             &type_arg, &prefix)) {
                return nullptr;
            }
            // Tested before the cast, since the memo check below expects a type object.
            if (!PyType_Check(type_arg)) {
                notAMemoType();
            }
            auto *type = reinterpret_cast<PyTypeObject *>(type_arg);
            if (!PyAnyMemoType_Check(type)) {
                notAMemoType();
            }
            const FoundClass found = findClass(type, prefix);
            if (!found.m_class || !found.m_fixture) {
                throwNow(THROWF(InputException) << "Class not found: " << _PyType_Name(type));
            }
            const object_model::Class &cls = *found.m_class;
            // Copied out of the packed record before use.
            const std::pair<unsigned int, unsigned int> refs = cls->m_ref_counter.get();
            ObjectPtr result = newDict();
            putText(result.get(), "name", cls.getName());
            // A class without a module name gives None here, through the empty optional.
            putText(result.get(), "module", cls.tryGetModuleName());
            putText(result.get(), "type_id", cls.getTypeId());
            putText(result.get(), "prefix", found.m_fixture->getPrefix().getName());
            putU64(result.get(), "uuid", found.m_fixture->getUUID());
            putU64(result.get(), "address", cls.getAddress());
            putU64(result.get(), "class_ref", cls.getClassRef());
            putU64(result.get(), "fields", cls.getMembers().size());
            // One less than the object count, with 0 kept apart because the count is unsigned and
            // 0 - 1 would wrap to 4294967295. So 5 gives 4, while 1 and 0 both give 0. The raw
            // counts are reported under "ref_counts".
            putU64(result.get(), "instances", refs.second == 0 ? 0 : refs.second - 1);
            putBool(result.get(), "singleton", cls.isSingleton());
            putBool(result.get(), "no_default_tags", cls.isNoDefaultTags());
            putBool(result.get(), "access_control", cls.isAccessControl());
            ObjectPtr ref_counts = newDict();
            putU64(ref_counts.get(), "tags", refs.first);
            putU64(ref_counts.get(), "objects", refs.second);
            put(result.get(), "ref_counts", ref_counts.steal());
            return result.steal();
        }

        PyObject *tryGetBuildFlags()
        {
            // No build-time flag is reported yet: the stream stays empty.
            std::ostringstream flags;
            const std::string text = flags.str();
            return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        }
    }

    PyObject *getCacheStats(PyObject *, PyObject *) { return underApiLock(tryGetCacheStats); }

    PyObject *getLangCacheStats(PyObject *, PyObject *) { return underApiLock(tryGetLangCacheStats); }

    PyObject *getPrefixStats(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return underApiLock(tryGetPrefixStats, args, kwargs);
    }

    PyObject *getStorageStats(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return underApiLock(tryGetStorageStats, args, kwargs);
    }

    // The module function, over all slabs of the current fixture; the overload below describes a
    // single slab.
    PyObject *getSlabMetrics(PyObject *, PyObject *) { return underApiLock(tryGetSlabMetrics); }

    PyObject *getTypeStats(PyObject *, PyObject *args, PyObject *kwargs)
    {
        return underApiLock(tryGetTypeStats, args, kwargs);
    }

    PyObject *PyAPI_getBuildFlags(PyObject *, PyObject *) { return underApiLock(tryGetBuildFlags); }

    // Takes no API mutex itself; tryGetSlabMetrics calls it with the mutex already held. It
    // returns a new dict, or null with the error set, and does not throw the failures that runSafe
    // maps.
    PyObject *getSlabMetrics(const SlabAllocator &slab)
    {
        return runSafe([&slab]() -> PyObject * {
            ObjectPtr result = newDict();
            putU64(result.get(), "size", slab.getSlabSize());
            putU64(result.get(), "admin_space_size", slab.getAdminSpaceSize(true));
            putU64(result.get(), "remaining_capacity", slab.getRemainingCapacity());
            putU64(result.get(), "max_alloc_size", slab.getMaxAllocSize());
            return result.steal();
        });
    }

    // Adds `extra` once, and only if the first count is not zero: (3, 4) with 2 gives 9, but (0,
    // 4) with 2 stays 4.
    std::int64_t getTotal(std::pair<std::uint32_t, std::uint32_t> counts, int extra)
    {
        // The first count is widened before the addition, so the sum is done in 64 bits:
        // 4294967295 and 1 give 4294967296 instead of wrapping to 0.
        std::int64_t total = std::int64_t(counts.first) + counts.second;
        if (counts.first != 0) {
            total += extra;
        }
        return total;
    }

}
