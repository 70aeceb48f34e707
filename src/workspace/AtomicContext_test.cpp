#include "workspace/AtomicContext.hpp"

#include <gtest/gtest.h>

#include <Python.h>

#include <thread>

#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        class AtomicContextStaticsTest : public test::LockedPythonTest
        {
        };

        TEST_F(AtomicContextStaticsTest, OwnerRelationsOfThreadsAndThreadStates)
        {
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::NO_OWNER);
            AtomicContext::beginActiveOwner();
            AtomicContext::beginActiveOwner();
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::CURRENT_OWNER);
            EXPECT_TRUE(AtomicContext::isOwnedByCurrentExecution());
            AtomicContext::OwnerRelation other_thread = AtomicContext::NO_OWNER;
            std::thread([&] { other_thread = AtomicContext::getOwnerRelation(); }).join();
            EXPECT_EQ(other_thread, AtomicContext::OTHER_OWNER);
            // Another thread state on this thread is another execution.
            PyThreadState *mine = PyThreadState_Get();
            PyThreadState *second = PyThreadState_New(mine->interp);
            PyThreadState_Swap(second);
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::OTHER_OWNER);
            EXPECT_EQ(test::descOf<InternalException>([] { AtomicContext::beginActiveOwner(); }),
                      "tvx atomic owner changed during nested atomic operation\n");
            PyThreadState_Swap(mine);
            PyThreadState_Clear(second);
            PyThreadState_Delete(second);
            // The refused begin left the depth alone: two ends free the owner.
            AtomicContext::endActiveOwner();
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::CURRENT_OWNER);
            AtomicContext::endActiveOwner();
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::NO_OWNER);
        }

        TEST_F(AtomicContextStaticsTest, OnlyAForeignOwnerIsWaitedFor)
        {
            auto held = AtomicContext::lock();
            AtomicContext::waitIfBlockedByOwnerRelation(AtomicContext::NO_OWNER);
            AtomicContext::waitIfBlockedByOwnerRelation(AtomicContext::CURRENT_OWNER);
            bool got = true;
            std::thread([&] { got = AtomicContext::tryLock().owns_lock(); }).join();
            EXPECT_FALSE(got);
            held.unlock();
            AtomicContext::waitIfBlockedByOwnerRelation(AtomicContext::OTHER_OWNER);
        }

        TEST(AtomicContextMutatingDepthTest, ThePerThreadCount)
        {
            EXPECT_FALSE(AtomicContext::isMutatingApiAtomicOwner());
            AtomicContext::enterMutatingApiAtomicOwner();
            bool other = true;
            std::thread([&] { other = AtomicContext::isMutatingApiAtomicOwner(); }).join();
            EXPECT_FALSE(other);
            EXPECT_TRUE(AtomicContext::isMutatingApiAtomicOwner());
            AtomicContext::exitMutatingApiAtomicOwner();
            EXPECT_FALSE(AtomicContext::isMutatingApiAtomicOwner());
        }

    }
}
