/*
 * Gives tests stored sets and dicts in a real workspace, and ways to compare them with native
 * Python objects, measure what they leave allocated and read them back in another process. Each
 * test opens prefix "a" after the interpreter and type manager are ready, and lets go in the
 * reverse order. For a reopening check, checkReopened hands its arguments to a child process
 * through environment variables and a file; the child runs readReopened, which turns the stored
 * collection native with nativeOf, compares it and looks up its keys. The answer comes back as a
 * "verdict " line in the child's output.
 */
#include "support/CollectionWorkspace.hpp"

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/dict/DictIterator.hpp"
#include "object_model/set/SetIterator.hpp"
#include "support/StoredCollections.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx::test
{

    CollectionWorkspace::CollectionWorkspace(const std::string &root)
        : m_workspace(std::make_shared<Workspace>(root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                  object_model::initializer()))
    {
    }

    CollectionWorkspace::~CollectionWorkspace() { m_workspace->close(false, nullptr); }

    swine_ptr<Fixture> CollectionWorkspace::open(const std::string &name, AccessType access_type)
    {
        return m_workspace->getFixtureEx(PrefixName(name), access_type, {}, {}, {}, false);
    }

    void CollectionPrefixTest::SetUp()
    {
        LockedPythonTest::SetUp();
        python::PyToolkit::getTypeManager();
        m_ws = std::make_unique<CollectionWorkspace>(m_dir.path().string());
        m_fixture = m_ws->open("a");
    }

    void CollectionPrefixTest::TearDown()
    {
        // The fixture goes before the workspace, whose destructor closes everything. The base
        // class comes last because closing still needs the interpreter lock.
        m_fixture.reset();
        m_ws.reset();
        LockedPythonTest::TearDown();
    }

    // Works by recursion: members, keys and values are converted before they go into the native
    // container, so a stored dict {1: stored set {2}} gives {1: {2}}. Each branch returns a
    // reference that the caller must release.
    PyObject *nativeOf(PyObject *obj)
    {
        if (python::SetObject_Check(obj)) {
            PyObject *result = PySet_New(nullptr);
            auto iterator = reinterpret_cast<python::SetObject *>(obj)->modifyExt().getIterator(obj);
            while (!iterator->is_end()) {
                auto item = iterator->next();
                PyObject *native = nativeOf(item.get());
                PySet_Add(result, native);
                // PySet_Add takes a reference of its own, so the one nativeOf returned is dropped
                // here; the dict branch does the same for its keys and values.
                Py_DECREF(native);
            }
            return result;
        }
        if (python::DictObject_Check(obj)) {
            PyObject *result = PyDict_New();
            auto &dict = reinterpret_cast<python::DictObject *>(obj)->modifyExt();
            auto iterator = std::make_shared<object_model::DictIterator>(dict.begin(), dict, obj,
                                                                         object_model::IteratorType::ITEMS);
            while (!iterator->is_end()) {
                auto [key, value] = iterator->nextItem();
                PyObject *native_key = nativeOf(key.get());
                PyObject *native_value = nativeOf(value.get());
                PyDict_SetItem(result, native_key, native_value);
                Py_DECREF(native_key);
                Py_DECREF(native_value);
            }
            return result;
        }
        return toNative(obj);
    }

    std::uint64_t freeRoom(Fixture &fixture)
    {
        // The cache is cleared first, so that the collections this releases have their frees
        // queued before the flush below.
        fixture.getLangCache().clear(true, false);
        MetaAllocator &meta = fixture.getMetaAllocator();
        // The one-byte probe only finds out which slab new records currently go to. It is freed
        // before the flush, so it does not count against the room reported.
        const auto probe = fixture.alloc(1);
        fixture.free(probe);
        meta.flush();
        return meta.getRemainingCapacity(meta.getSlabId(probe));
    }

}

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "support/ChildProcess.hpp"
#include "support/StoredCollections.hpp"
#include "support/PyEval.hpp"
#include "support/ModelMemos.hpp"

namespace tvx::test
{

    namespace
    {
        std::string reprOf(PyObject *obj)
        {
            // The UTF-8 buffer belongs to the text object; the returned string is copied from it
            // before that reference is dropped.
            PyRef text(PyObject_Repr(obj));
            return text ? PyUnicode_AsUTF8(text) : "<repr failed>";
        }
    }

    std::string checkReopened(CollectionKind kind, const std::string &root, std::uint64_t address, bool forced_hash,
                              const std::string &expected_repr)
    {
        const std::string expected_file = root + "/expected.repr";
        // The temporary stream is closed at the end of this statement, so the whole text is in the
        // file before the child starts.
        std::ofstream(expected_file) << expected_repr;
        // The variables must be set before the child is created, since it inherits the environment
        // as it is then. The last argument, 1, replaces any value already there.
        setenv("TVX_COLL_ROOT", root.c_str(), 1);
        setenv("TVX_COLL_KIND", kind == CollectionKind::SET ? "set" : "dict", 1);
        setenv("TVX_COLL_ADDRESS", std::to_string(address).c_str(), 1);
        setenv("TVX_COLL_FORCED", forced_hash ? "1" : "0", 1);
        setenv("TVX_COLL_EXPECTED", expected_file.c_str(), 1);
        std::string verdict;
        {
            // The child takes the interpreter lock of its own process only.
            ChildProcess child({"/proc/self/exe", "--gtest_filter=CollectionChild.DISABLED_ReadsReopened",
                                "--gtest_also_run_disabled_tests"});
            // Lines without the prefix, such as the test runner's own, are passed over, and an
            // empty line ends the reading. substr(8) cuts off "verdict ", so "verdict same" gives
            // "same"; a later verdict line would replace an earlier one.
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                if (line.rfind("verdict ", 0) == 0) {
                    verdict = line.substr(8);
                }
            }
            child.closeInput();
            // A non-zero status spoils even a good verdict: "same" becomes "same (exit 1)", which
            // no longer equals "same". A child that failed before printing one leaves just the
            // exit part.
            if (const int status = child.wait(); status != 0) {
                verdict += " (exit " + std::to_string(status) + ")";
            }
        }
        // Unset again so that processes started later do not inherit this check's arguments.
        for (const char *name : {"TVX_COLL_ROOT", "TVX_COLL_KIND", "TVX_COLL_ADDRESS", "TVX_COLL_FORCED",
                                 "TVX_COLL_EXPECTED"}) {
            unsetenv(name);
        }
        return verdict;
    }

    // REQUIRES: all five variables set by checkReopened, as their values are used without a null
    // check. The verdict keeps the first difference found: contents are compared first, then the
    // keys one by one.
    std::string readReopened()
    {
        const char *root = std::getenv("TVX_COLL_ROOT");
        const std::string kind = std::getenv("TVX_COLL_KIND");
        const auto address = std::stoull(std::getenv("TVX_COLL_ADDRESS"));
        const bool forced = std::string(std::getenv("TVX_COLL_FORCED")) == "1";
        std::ifstream in(std::getenv("TVX_COLL_EXPECTED"));
        std::stringstream text;
        text << in.rdbuf();
        std::string verdict = "same";
        {
            const ModelMemoType memo_type;
            CollectionWorkspace ws(root);
            swine_ptr<Fixture> fixture = ws.open("a", AccessType::READ_ONLY);
            const ModelMemoReader reader(fixture);
            PyRef expected(pyEval(text.str()));
            auto stored = kind == "set" ? python::PyToolkit::unloadSet(fixture, address, 0, {})
                                        : python::PyToolkit::unloadDict(fixture, address, 0, {});
            PyRef native(nativeOf(stored.get()));
            // Anything but 1 counts as a difference: 0 means unequal and -1 that the comparison
            // itself raised.
            if (PyObject_RichCompareBool(native, expected, Py_EQ) != 1) {
                verdict = "differs: " + reprOf(native);
            }
            // Listing a dict gives its keys and listing a set its members, so one loop serves both
            // kinds.
            PyRef keys(PySequence_List(expected));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()) && verdict == "same"; ++i) {
                PyObject *key = PyList_GET_ITEM(keys.get(), i);
                // With a forced hash every key shares the value 7, so the hash alone cannot tell
                // keys apart and the lookup depends on the key passed with it.
                const std::int64_t hash = forced ? 7 : python::getPyHash(fixture, key);
                const bool found = kind == "set"
                                       ? reinterpret_cast<python::SetObject *>(stored.get())->ext().hasItem(hash, key)
                                       : reinterpret_cast<python::DictObject *>(stored.get())->ext().hasItem(hash, key);
                if (!found) {
                    verdict = "not found: " + reprOf(key);
                }
            }
            // The stored object goes first, then the fixture, both before ws closes the workspace
            // at the end of this block.
            stored.reset();
            fixture.reset();
        }
        return verdict;
    }

}
