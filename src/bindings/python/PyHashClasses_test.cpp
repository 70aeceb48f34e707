/*
 * Ties the hash of a memo type to the address of its class record, using a real workspace in a
 * temporary directory. The fixture class registers one undecorated mutable type, and each test
 * opens prefix "a" for writing, closes it and opens it again read-only. The first test stores the
 * class before closing, so the hash can be read back; the second leaves it out, so that the lookup
 * finds nothing and the hash is refused.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{
    namespace
    {

        // Memo types hashed in real prefixes: the hash is the address of the type's
        // stored class, found through the prefix's class factory.
        class PyHashClassesTest : public test::LockedPythonTest
        {
        protected:
            // The base set-up comes first, because making and registering a type are Python calls
            // that need the interpreter ready.
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                m_type = test::makeTestMemoType("hashcls.Point", test::TestMemoKind::MUTABLE);
                // The decoration is empty: no scope prefix is named, so the type may get a class
                // in whichever prefix hashes it.
                PyToolkit::getTypeManager().addMemoType(
                    m_type, nullptr, MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
            }

            // Undoes SetUp in reverse: the workspace goes while the type is still held, and
            // Py_CLEAR runs before the base class ends its part, since dropping a reference needs
            // the interpreter lock.
            void TearDown() override
            {
                m_ws.reset();
                Py_CLEAR(m_type);
                test::LockedPythonTest::TearDown();
            }

            // Built on first use and kept in m_ws, so the opens and closes of one test act on the
            // same workspace.
            Workspace &ws()
            {
                if (!m_ws) {
                    m_ws = std::make_unique<Workspace>(m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt,
                                                       std::nullopt, object_model::initializer());
                }
                return *m_ws;
            }

            swine_ptr<Fixture> open(const char *name, AccessType access_type)
            {
                return ws().getFixtureEx(name, access_type, {}, {}, {}, false);
            }

            PyObject *type() const { return reinterpret_cast<PyObject *>(m_type); }

            // Declared before m_ws, so the directory outlives the workspace that works in it.
            test::TempDir m_dir{"tvx-hash-cls"};
            std::unique_ptr<Workspace> m_ws;
            PyTypeObject *m_type = nullptr;
        };

        TEST_F(PyHashClassesTest, AMemoTypeHashesAsTheAddressOfItsClassCreatedOnlyWhenStored)
        {
            swine_ptr<Fixture> fixture = open("a", AccessType::READ_WRITE);
            // A lookup writes no class record.
            EXPECT_FALSE(getPyHashIfExists(fixture, type()).has_value());
            EXPECT_FALSE(object_model::getClassFactory(*fixture).tryGetExistingType(m_type));

            const std::int64_t hash = getPyHash(fixture, type());
            const auto stored = object_model::getClassFactory(*fixture).tryGetExistingType(m_type);
            ASSERT_TRUE(stored);
            // The address is unsigned and the hash signed; the cast compares the same 64 bits.
            EXPECT_EQ(static_cast<std::uint64_t>(hash), stored->getAddress());
            auto found = getPyHashIfExists(fixture, type());
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->first, hash);

            // Another process's view: the committed class gives the same hash read-only.
            fixture.reset();
            // The writer's reference is dropped first, then the prefix is closed, so the read-only
            // open below starts from what was stored.
            ws().close(PrefixName("a"));
            swine_ptr<Fixture> reader = open("a", AccessType::READ_ONLY);
            EXPECT_EQ(getPyHash(reader, type()), hash);
        }

        TEST_F(PyHashClassesTest, AReadOnlyPrefixWithoutTheClassRefusesToStoreTheHash)
        {
            // Creates the prefix and lets go of it at once; nothing is hashed, so no class for the
            // type is stored in it.
            open("a", AccessType::READ_WRITE);
            ws().close(PrefixName("a"));
            swine_ptr<Fixture> reader = open("a", AccessType::READ_ONLY);
            EXPECT_FALSE(getPyHashIfExists(reader, type()).has_value());
            // The lookup above could answer with an empty result, but getPyHash has to produce an
            // address, and that would mean creating the class.
            EXPECT_EQ(test::descOf<InputException>([&] { getPyHash(reader, type()); }),
                      "Cannot modify read-only prefix: a\n");
        }

    }
}
