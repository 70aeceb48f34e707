/*
 * Checks the small objects and holders that deal with references between Python and the library:
 * the weak proxy, the expired-memo reference, the external reference count helpers and
 * shared_py_object. Most checks record a reference count, perform an operation and compare the
 * count afterwards. The fixture creates the type manager before each test, because proxies and
 * expired references can't be made from types that are not ready.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"

namespace tvx::python
{
    namespace
    {

        class ExternalReferencesTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                // The manager readies the two types.
                PyToolkit::getTypeManager();
            }
        };

        TEST_F(ExternalReferencesTest, TheLastReleaseOfAProxyReleasesItsTargetOnce)
        {
            test::PyRef target(test::pyEval("object()"));
            const auto before = Py_REFCNT(target.get());
            // The target is held by the PyRef as well, so it survives the proxy and its count can
            // still be read after the release.
            PyObject *proxy = tryWeakProxy(target);
            ASSERT_NE(proxy, nullptr);
            EXPECT_EQ(Py_REFCNT(target.get()), before + 1);
            EXPECT_TRUE(PyWeakProxy_Check(proxy));
            EXPECT_FALSE(PyWeakProxy_Check(target));
            EXPECT_EQ(reinterpret_cast<PyWeakProxy *>(proxy)->get(), target.get());
            EXPECT_EQ(PyToolkit::getTypeManager().getTypeId(proxy), bindings::TypeId::TVX_WEAK_PROXY);
            Py_DECREF(proxy);
            EXPECT_EQ(Py_REFCNT(target.get()), before);
            // The proxy's destructor takes the API mutex itself and must have given it back by the
            // time Py_DECREF returns.
            EXPECT_FALSE(PyToolkit::m_api_mutex.isOwnedByCurrentThread());
            // Any object is accepted.
            test::PyRef five(test::pyEval("5"));
            test::PyRef of_five(tryWeakProxy(five));
            EXPECT_NE(of_five.get(), nullptr);
        }

        TEST_F(ExternalReferencesTest, AnExpiredReferenceRefusesEveryAttribute)
        {
            auto expired = MemoExpiredRef_new(77, 0x4005);
            ASSERT_TRUE(expired);
            auto *ref = reinterpret_cast<MemoExpiredRef *>(expired.get());
            EXPECT_EQ(ref->getFixtureUUID(), 77u);
            EXPECT_EQ(ref->getUniqueAddress(), 0x4005u);
            // getAddress leaves out the low part of the unique address: 0x4005 is 0x4000 + 5, and
            // the result is 1.
            EXPECT_EQ(ref->getAddress(), 1u);
            // PyImport_AddModule returns a borrowed reference, so main is not released.
            PyObject *main = PyImport_AddModule("__main__");
            PyObject_SetAttrString(main, "gone", expired.get());
            // Even __class__ is refused, which ordinary objects always answer. Setting and
            // deleting go through the built-in functions because Py_eval_input accepts expressions
            // only, not statements.
            for (const char *code : {"gone.anything", "gone.__class__", "setattr(gone, 'x', 1)", "delattr(gone, 'x')"}) {
                EXPECT_EQ(PyRun_String(code, Py_eval_input, PyModule_GetDict(main), PyModule_GetDict(main)), nullptr)
                    << code;
                EXPECT_EQ(test::pendingError(), "ReferenceError: Memo instance expired") << code;
            }
            // tryExpired has to decide without reading an attribute of the object, as that would
            // raise the error checked above. It returns a Python bool, not a C++ one.
            test::PyRef yes(tryExpired(expired.get())), no(tryExpired(Py_None));
            EXPECT_EQ(yes.get(), Py_True);
            EXPECT_EQ(no.get(), Py_False);
            // The interpreter is shared, so the name is removed to keep the expired object out of
            // later tests.
            PyObject_DelAttrString(main, "gone");
        }

        TEST_F(ExternalReferencesTest, ObjectsWithoutAnExternalCountAreLeftAlone)
        {
            // 10**20 lies far outside the small integers that the interpreter shares, so its count
            // is not disturbed by other users.
            test::PyRef number(test::pyEval("10**20"));
            const auto before = Py_REFCNT(number.get());
            incExtRef(number);
            decExtRef(number);
            EXPECT_EQ(Py_REFCNT(number.get()), before);
            // For an object without an external count the second argument comes back unchanged, as
            // 1 and 5 show.
            EXPECT_EQ(getExtRefcount(number, 1), 1u);
            EXPECT_EQ(getExtRefcount(number, 5), 5u);
        }

        TEST_F(ExternalReferencesTest, HoldersCountPythonReferencesAndHeapTypesOnly)
        {
            test::PyRef value(test::pyEval("object()"));
            const auto before = Py_REFCNT(value.get());
            {
                auto held = shared_py_object<PyObject *>::fromBorrowed(value);
                auto copy = held;
                // The external variant still counts one Python reference for a plain object, so
                // the three holders together add 3.
                shared_py_object<PyObject *, true> external = shared_py_object<PyObject *, true>::fromBorrowed(value);
                EXPECT_EQ(Py_REFCNT(value.get()), before + 3);
                // A move hands over the reference: the source becomes empty and the total stays
                // the same.
                auto moved = std::move(copy);
                EXPECT_FALSE(copy);
                EXPECT_EQ(Py_REFCNT(value.get()), before + 3);
            }
            EXPECT_EQ(Py_REFCNT(value.get()), before);
            PyTypeObject *heap_type = test::makeTestMemoType("holders.Heap", test::TestMemoKind::MUTABLE);
            const auto heap_before = Py_REFCNT(heap_type);
            const auto static_before = Py_REFCNT(&PyLong_Type);
            {
                auto heap = shared_py_object<PyTypeObject *>::fromBorrowed(heap_type);
                // Static types such as int are not counted by the holder, while a heap type needs
                // the reference to stay alive.
                auto plain = shared_py_object<PyTypeObject *>::fromBorrowed(&PyLong_Type);
                EXPECT_EQ(Py_REFCNT(heap_type), heap_before + 1);
                EXPECT_EQ(Py_REFCNT(&PyLong_Type), static_before);
            }
            EXPECT_EQ(Py_REFCNT(heap_type), heap_before);
            Py_DECREF(heap_type);
        }

    }
}
