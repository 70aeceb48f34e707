/*
 * Checks the wrapper's payload from empty to filled and back, without a Python type. The wrapper
 * is a plain member of the fixture, so SetUp and TearDown call the payload steps that a type's
 * allocation and deallocation would.
 */
#include <gtest/gtest.h>

#include <string>

#include "bindings/python/PySharedWrapper.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace tvx::python
{
    namespace
    {

        struct Payload
        {
            Payload(int a, std::string b) : m_a(a), m_b(std::move(b)) {}
            int m_a;
            std::string m_b;
        };

        using Wrapper = PySharedWrapper<Payload>;

        class PySharedWrapperTest : public test::LockedPythonTest
        {
        protected:
            Wrapper m_wrapper {};

            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                Wrapper::initExt(&m_wrapper);
            }
            void TearDown() override
            {
                Wrapper::destroyExt(&m_wrapper);
                test::LockedPythonTest::TearDown();
            }
        };

        TEST_F(PySharedWrapperTest, AnEmptyWrapperRefusesReadsAndWritesAlike)
        {
            // The text contains the full scope of Payload, so moving or renaming the struct
            // changes it.
            const std::string expected = "Instance of type: tvx::python::(anonymous namespace)::Payload is no longer "
                                         "accessible\n";
            EXPECT_EQ(test::descOf<InternalException>([&] { m_wrapper.ext(); }), expected);
            EXPECT_EQ(test::descOf<InternalException>([&] { m_wrapper.modifyExt(); }), expected);
            try {
                m_wrapper.modifyExt();
            } catch (const InternalException &e) {
                // A fixed text, not the path of the source that throws.
                EXPECT_EQ(e.getFile(), "bindings/python/PyWrapper");
                EXPECT_EQ(e.getFunction(), "modifyExt");
            }
        }

        TEST_F(PySharedWrapperTest, MakeNewBuildsThePayloadFromTheArguments)
        {
            m_wrapper.makeNew(7, std::string("seven"));
            EXPECT_EQ(m_wrapper.ext().m_a, 7);
            EXPECT_EQ(m_wrapper.ext().m_b, "seven");
            // modifyExt returns a reference to the same object that ext reads, so the 8 is visible
            // there at once.
            m_wrapper.modifyExt().m_a = 8;
            EXPECT_EQ(m_wrapper.ext().m_a, 8);
            // Other owners keep the payload when the wrapper lets it go.
            auto other = m_wrapper.m_ext;
            // Drops one of two owners: other keeps the payload alive, while the wrapper counts as
            // empty again.
            m_wrapper.m_ext.reset();
            EXPECT_EQ(other->m_a, 8);
            EXPECT_THROW(m_wrapper.ext(), InternalException);
        }

    }
}
