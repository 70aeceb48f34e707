/*
 * Tests tags() and as_tag() in two ways. The immutable-object case runs in a child process: a
 * first script defines a plain class, C++ code makes a memo type of it and binds that in __main__,
 * a second script uses it, and C++ then checks that a tag update is pending. The outcome comes
 * back as the exit code. The expired-reference case calls PyAPI_as_tag directly and inspects the
 * tag it returns.
 */
#include "bindings/python/module/PyTagsAPI.hpp"

#include <gtest/gtest.h>

#include <Python.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/Memo.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "bindings/python/types/PyTag.hpp"
#include "support/EmbeddedPython.hpp"
#include "support/PyEval.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{
    namespace
    {
        // The immutable kind is reachable only through a type made here (the module
        // wraps the mutable kind). Each case runs in a fresh process: importing the
        // module records its memo handlers, which the rest of the suite must not meet.
        class PyTagsImmutableTest : public ::testing::Test
        {
        protected:
            // In this style gtest starts the test binary again for the child and runs this test up
            // to the EXPECT_EXIT statement, instead of going on from a fork of the running
            // process.
            void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
        };

        bool run(const std::string &code)
        {
            test::startEmbeddedPython();
            return test::runPython(("import tarvex\n" + code).c_str());
        }

        // Returns a new reference that the caller must drop, or null with the Python error set.
        // The module reference from PyImport_AddModule is borrowed, so it is not released.
        PyObject *mainAttr(const char *name) { return PyObject_GetAttrString(PyImport_AddModule("__main__"), name); }

        bool makeFrozenType()
        {
            PyGILState_STATE gil = PyGILState_Ensure();
            PyObject *base = mainAttr("_Frozen");
            PyTypeObject *type = base ? PyMemoType_FromSpec<object_model::ObjectImmutableImpl>(
                                            reinterpret_cast<PyTypeObject *>(base),
                                            PyTypeManager::getPooledString("__main__.Frozen"), false)
                                      : nullptr;
            bool ok = type != nullptr;
            if (ok) {
                PyToolkit::getTypeManager().addMemoType(
                    type, nullptr,
                    MemoTypeDecoration(PyImport_AddModule("__main__"), nullptr, nullptr, nullptr, {"a"}, {}, nullptr,
                                       {}));
                // The attribute holds its own reference, so the type outlives the Py_DECREF below
                // and the next script finds it as Frozen.
                ok = PyObject_SetAttrString(PyImport_AddModule("__main__"), "Frozen",
                                            reinterpret_cast<PyObject *>(type)) == 0;
                Py_DECREF(type);
            }
            Py_XDECREF(base);
            PyErr_Print();
            PyGILState_Release(gil);
            return ok;
        }

        bool hasPendingTags(const char *name)
        {
            PyGILState_STATE gil = PyGILState_Ensure();
            PyObject *obj = mainAttr(name);
            bool pending = false;
            if (obj) {
                // No check is made here that obj is of the immutable kind, so name must be bound
                // to such an instance. The reference comes out of obj, so obj is released only
                // after its last use.
                const auto &object = MemoImmutableObject::of(obj)->ext();
                auto fixture = object.getFixture();
                pending = fixture->m_resource_manager.select<object_model::TagIndex>().isPendingUpdate(
                    object.getUniqueAddress());
                Py_DECREF(obj);
            }
            PyGILState_Release(gil);
            return pending;
        }

        TEST_F(PyTagsImmutableTest, AnUnstoredImmutableObjectIsStoredAndTagged)
        {
            // mkdtemp writes the unique name over the X's, so this has to be a writable array.
            char name[] = "/tmp/tvx-tags-XXXXXX";
            const std::string root = mkdtemp(name);
            // Each step runs only if those before it succeeded, and _Exit reports the result
            // without running static destructors. Frozen(1) has no record until tags() stores it,
            // which its str shows. Frozen(2) is not passed to tags(), so as_tag must fail on it.
            EXPECT_EXIT(
                {
                    bool ok = run("tarvex._init(path='" + root + "')\n"
                                  "tarvex.open('p')\n"
                                  "class _Frozen:\n"
                                  "    def __init__(self, a):\n"
                                  "        self.a = a\n");
                    ok = ok && makeFrozenType() && run(R"(
f = Frozen(1)
assert str(f) == '<__main__.Frozen (uninitialized)>', str(f)
manager = tarvex.tags(f)
assert str(f).startswith('<__main__.Frozen instance uuid='), str(f)
manager.add('x')
assert tarvex.as_tag(f) == tarvex.as_tag(f)
assert hash(tarvex.as_tag(f)) == hash(tarvex.as_tag(f))
try:
    tarvex.as_tag(Frozen(2))
except RuntimeError:
    pass
else:
    raise AssertionError('a tag of an object without an address')
assert tarvex.as_tag(Frozen) == tarvex.as_tag(Frozen)
)");
                    ok = ok && hasPendingTags("f");
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            std::filesystem::remove_all(root);
        }

        class PyTagsExpiredRefTest : public test::LockedPythonTest
        {
        };

        // An expired reference stands for the object it was: its prefix and address.
        TEST_F(PyTagsExpiredRefTest, AnExpiredReferenceIsATagOfItsTarget)
        {
            // The type manager readies the store's static types.
            PyToolkit::getTypeManager();
            // The address sits above the low 14 bits: 0x1234 shifted by 14 is 0x48D0000, and with
            // 7 in the low bits 0x48D0007. The tag must give back 0x1234, with the low bits gone.
            const std::uint64_t unique_address = (std::uint64_t(0x1234) << 14) | 7;
            auto ref = MemoExpiredRef_new(42, unique_address);
            ASSERT_TRUE(ref);
            PyObject *args[] = {ref.get()};
            PyObject *tag = PyAPI_as_tag(nullptr, args, 1);
            ASSERT_NE(tag, nullptr);
            ASSERT_TRUE(PyTag_Check(tag));
            const auto &def = reinterpret_cast<PyTag *>(tag)->ext();
            EXPECT_EQ(def.tryGetFixtureUUID(), 42u);
            EXPECT_EQ(def.getKnownAddress(), 0x1234u);
            EXPECT_FALSE(def.isTypeAsTag());
            EXPECT_EQ(def.getLangObject(), ref.get());
            PyObject *again = PyAPI_as_tag(nullptr, args, 1);
            ASSERT_NE(again, nullptr);
            // Two tags made from one reference must be equal and hash alike, as Python sets and
            // dicts need.
            EXPECT_EQ(PyObject_RichCompareBool(tag, again, Py_EQ), 1);
            EXPECT_EQ(PyObject_Hash(tag), PyObject_Hash(again));
            Py_DECREF(again);
            Py_DECREF(tag);
        }

    }
}
