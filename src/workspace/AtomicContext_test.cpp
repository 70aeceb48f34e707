/*
 * Drives atomic sections end to end and checks that the store, the owner state and the mutex agree
 * after each end. The first tests exercise the process-wide statics and the gate on their own; the
 * next run sections over two fixtures through a host, and later ones over a Workspace with prefix
 * files. A typical test calls begin(), changes records with write(), ends the section, then
 * compares read() values and frame depths. Owner and mutex are process-wide, so a test that leaves
 * a level behind would disturb the ones after it, which is why the TearDown methods check for
 * leftovers.
 */
#include "workspace/AtomicContext.hpp"

#include <gtest/gtest.h>

#include <Python.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "core/vspace/VObjectCache.hpp"
#include "core/vspace/v_object.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/AtomicSections.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/SectionHooks.hpp"
#include "workspace/Workspace.hpp"

namespace tvx
{
    namespace
    {

        // Holds no state of its own. The depth these tests change is process-wide, so a test has
        // to end with as many endActiveOwner calls as there were accepted begins.
        class AtomicContextStaticsTest : public test::LockedPythonTest
        {
        };

        // Walks the owner depth 0, 1, 2, then a refused begin that leaves it at 2, then 1 and 0.
        // The caller stays the owner at depth 1 and is forgotten only at 0.
        TEST_F(AtomicContextStaticsTest, OwnerRelationsOfThreadsAndThreadStates)
        {
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::NO_OWNER);
            AtomicContext::beginActiveOwner();
            AtomicContext::beginActiveOwner();
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::CURRENT_OWNER);
            EXPECT_TRUE(AtomicContext::isOwnedByCurrentExecution());
            AtomicContext::OwnerRelation other_thread = AtomicContext::NO_OWNER;
            // The new thread has no Python thread state, which the relation query allows. Joining
            // at once makes the plain variable readable here without a race.
            std::thread([&] { other_thread = AtomicContext::getOwnerRelation(); }).join();
            EXPECT_EQ(other_thread, AtomicContext::OTHER_OWNER);
            // Another thread state on this thread is another execution.
            PyThreadState *mine = PyThreadState_Get();
            // Both identities carry the same thread id here, so only the thread state tells them
            // apart. Comparing thread ids alone would answer CURRENT_OWNER below.
            PyThreadState *second = PyThreadState_New(mine->interp);
            PyThreadState_Swap(second);
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::OTHER_OWNER);
            EXPECT_EQ(test::descOf<InternalException>([] { AtomicContext::beginActiveOwner(); }),
                      "tvx atomic owner changed during nested atomic operation\n");
            // The first thread state has to be current again before the second is destroyed,
            // because CPython does not let PyThreadState_Delete remove the current one. The two
            // ends that follow also have to run as the execution that began.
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
            // The mutex is held without registering an owner, and the relation is passed in by
            // hand. The next two calls therefore show that the argument alone decides whether to
            // wait.
            auto held = AtomicContext::lock();
            AtomicContext::waitIfBlockedByOwnerRelation(AtomicContext::NO_OWNER);
            AtomicContext::waitIfBlockedByOwnerRelation(AtomicContext::CURRENT_OWNER);
            bool got = true;
            std::thread([&] { got = AtomicContext::tryLock().owns_lock(); }).join();
            EXPECT_FALSE(got);
            held.unlock();
            // The mutex was given back just before, so the wait for a foreign owner finds it free
            // and comes to an end.
            AtomicContext::waitIfBlockedByOwnerRelation(AtomicContext::OTHER_OWNER);
        }

        // Whether another thread can take the gate at once (given back at once).
        bool gateFreeElsewhere(RecursiveGate &gate)
        {
            bool got = false;
            // The question has to be asked on a fresh thread, because the gate grants further
            // levels to the thread that holds it and would answer true there. The join comes
            // before the result is read, so a plain bool is enough.
            std::thread([&] {
                got = gate.try_lock();
                if (got) {
                    gate.unlock();
                }
            }).join();
            return got;
        }

        // Takes two levels and gives both back on other threads, so the count goes 2, 1, 0. The
        // gate stays closed to others at 1 and opens at 0.
        TEST(RecursiveGateTest, TheHolderTakesItAgainAndAnyThreadGivesALevelBack)
        {
            RecursiveGate gate;
            auto elsewhere = [&] { return gateFreeElsewhere(gate); };
            gate.lock();
            EXPECT_TRUE(gate.try_lock());
            EXPECT_FALSE(elsewhere());
            // This thread never took a level. A std::recursive_mutex would make such an unlock
            // undefined, while sections ended on another thread depend on it.
            std::thread([&] { gate.unlock(); }).join();
            EXPECT_FALSE(elsewhere());
            // The last level, given back elsewhere, frees it; a waiter then gets it.
            std::thread waiter([&] {
                // The waiter may get here before or after the last level is given back. It either
                // sleeps and has to be woken, or finds the gate free; both orders have to end in
                // the join below.
                gate.lock();
                gate.unlock();
            });
            std::thread([&] { gate.unlock(); }).join();
            waiter.join();
            EXPECT_TRUE(elsewhere());
        }

        TEST(RecursiveGateTest, OneHolderAtATimeAndEverySleeperGetsItInTheEnd)
        {
            RecursiveGate gate;
            constexpr int THREADS = 4;
            constexpr int ROUNDS = 3000;
            // Plain on purpose: two holders at once would lose increments.
            long counted = 0;
            std::vector<std::thread> threads;
            for (int t = 0; t < THREADS; ++t) {
                threads.emplace_back([&] {
                    for (int i = 0; i < ROUNDS; ++i) {
                        gate.lock();
                        // The thread already holds one level, so this has to succeed even with
                        // three others competing. It brings the count to 2, which the two unlocks
                        // below take back to 0 so that another thread can enter.
                        EXPECT_TRUE(gate.try_lock());
                        ++counted;
                        gate.unlock();
                        gate.unlock();
                    }
                });
            }
            for (auto &thread : threads) {
                thread.join();
            }
            // Four threads of 3000 rounds give 12000. A smaller number would mean that two threads
            // were inside together; the check after it shows that takes and gives balanced.
            EXPECT_EQ(counted, long(THREADS) * ROUNDS);
            EXPECT_TRUE(gateFreeElsewhere(gate));
        }

        // Races a recursive take against an unlock on another thread. In a round the holder takes
        // two levels, gives one back itself and leaves the other to the giver.
        TEST(RecursiveGateTest, TheHolderTakesItAgainWhileAnotherThreadGivesBackTheLastLevel)
        {
            RecursiveGate gate;
            constexpr int ROUNDS = 3000;
            std::atomic<int> handed = 0;
            // Gives back each level handed over, racing the holder's next take.
            std::thread giver([&] {
                // The loop header has no increment, because a pass counts only when it really gave
                // a level back. Until the next round is published the thread spins, which keeps
                // its unlock close to the holder's try_lock.
                for (int given = 0; given < ROUNDS;) {
                    if (handed.load() > given) {
                        gate.unlock();
                        ++given;
                    }
                }
            });
            for (int i = 1; i <= ROUNDS; ++i) {
                gate.lock();
                // Published only after lock() has returned, so the giver cannot give back a level
                // that was not yet taken.
                handed = i;
                // One more level when the handed one is still held, else a new take.
                ASSERT_TRUE(gate.try_lock()) << "round " << i;
                // Gives back the level from try_lock. If the giver lags, handed levels pile up:
                // entering round 3 with two outstanding, lock() brings the count to 3 on the same
                // holder.
                gate.unlock();
            }
            // The giver may still owe levels when the loop ends, so the gate can be expected free
            // only after this join.
            giver.join();
            EXPECT_TRUE(gateFreeElsewhere(gate));
        }

        // The count belongs to a thread, not to the process: a level entered here stays invisible
        // to another thread. Enter and exit have to pair up, as the count would otherwise stay
        // with this thread for later tests.
        TEST(AtomicContextMutatingDepthTest, ThePerThreadCount)
        {
            EXPECT_FALSE(AtomicContext::isMutatingApiAtomicOwner());
            AtomicContext::enterMutatingApiAtomicOwner();
            // Starts as true, so the false expected below can only come from the other thread's
            // answer.
            bool other = true;
            std::thread([&] { other = AtomicContext::isMutatingApiAtomicOwner(); }).join();
            EXPECT_FALSE(other);
            EXPECT_TRUE(AtomicContext::isMutatingApiAtomicOwner());
            AtomicContext::exitMutatingApiAtomicOwner();
            EXPECT_FALSE(AtomicContext::isMutatingApiAtomicOwner());
        }


#pragma pack(push, 1)
        // The stored record of these tests, one number packed without padding. Its size is the
        // same whatever value it is built with, so measure ignores its argument.
        struct o_counter : o_fixed<o_counter>
        {
            std::uint64_t m_value;
            explicit o_counter(std::uint64_t value) : m_value(value) {}
            static constexpr std::size_t measure(std::uint64_t = 0) { return sizeof(o_counter); }
        };
#pragma pack(pop)

        // Asks on another thread, since the section's own thread would simply be granted one more
        // level. The lock returned by tryLock is a temporary and gives its level back at the end
        // of the statement, so asking changes nothing.
        bool atomicMutexFreeElsewhere()
        {
            bool got = false;
            std::thread([&] { got = AtomicContext::tryLock().owns_lock(); }).join();
            return got;
        }

        // Two read/write prefixes, each with one committed record, and the
        // workspace's side of sections over them (in that order).
        class AtomicSectionTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                // Both records are committed with value 1 before a section begins, so {1, 1} is
                // the state that cancelling the outermost section has to bring back. Index 0 of
                // the addresses belongs to m_a and index 1 to m_b.
                for (auto *bench : {&m_a, &m_b}) {
                    m_addresses.push_back(v_object<o_counter>(*bench->m_fixture, 1).getAddress());
                    bench->commit();
                }
                // The host reaches the fixtures through this callback, always m_a before m_b. The
                // test of a begin that fails at the second fixture relies on that order.
                m_host = std::make_shared<AtomicSections>([this](const std::function<void(Fixture &)> &fn) {
                    fn(*m_a.m_fixture);
                    fn(*m_b.m_fixture);
                });
            }

            void TearDown() override
            {
                // The sections are locals of the test bodies and are destroyed by now, so these
                // checks also cover what their destructors gave back.
                EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::NO_OWNER);
                EXPECT_TRUE(atomicMutexFreeElsewhere());
                EXPECT_TRUE(m_host->empty());
                test::LockedPythonTest::TearDown();
            }

            std::unique_ptr<AtomicContext> begin()
            {
                // The mutex is taken before the constructor runs and moves into the section. A
                // nested call on the same thread does not block, since the holder just gets
                // another level.
                return std::make_unique<AtomicContext>(m_host, AtomicContext::lock());
            }

            Fixture &fixture(int i) { return *(i == 0 ? m_a : m_b).m_fixture; }

            void write(int i, std::uint64_t value)
            {
                // The record is opened anew from its address on each call. No v_object is kept
                // across an approve, a cancel or a commit, so a test cannot read through one from
                // before a rollback.
                v_object<o_counter> record(mptr(fixture(i), m_addresses[i]));
                record.modify().m_value = value;
            }

            std::uint64_t read(int i)
            {
                v_object<o_counter> record(mptr(fixture(i), m_addresses[i]));
                return record->m_value;
            }

            std::vector<std::uint64_t> values() { return {read(0), read(1)}; }

            // The fixture's contexts, its atomic depth and its cache keep separate counts. An end
            // that stopped part-way could bring one to 0 and leave another standing, so the three
            // are checked for both fixtures.
            void expectNoFrames()
            {
                for (int i : {0, 1}) {
                    EXPECT_EQ(fixture(i).getAtomicContextDepth(), 0u) << i;
                    EXPECT_EQ(fixture(i).getAtomicDepth(), 0u) << i;
                    EXPECT_EQ(fixture(i).getVObjectCache().getAtomicDepth(), 0u) << i;
                }
            }

            test::FixtureBench m_a;
            test::FixtureBench m_b;
            std::vector<std::uint64_t> m_addresses;
            // Declared after the two fixtures that its callback reaches, so it is released before
            // they are destroyed.
            std::shared_ptr<AtomicSections> m_host;
        };

        using Values = std::vector<std::uint64_t>;

        // Runs the same two writes once with each end: approve has to leave {5, 6} and cancel {1,
        // 1}, in both prefixes together.
        TEST_F(AtomicSectionTest, ApproveKeepsAndCancelUndoesBothPrefixes)
        {
            struct Case
            {
                bool approve;
                Values expected;
            };
            for (const Case &c : {Case {true, {5, 6}}, Case {false, {1, 1}}}) {
                auto section = begin();
                EXPECT_TRUE(section->isActive());
                EXPECT_EQ(m_host->currentAtomicContext(), section.get());
                EXPECT_EQ(fixture(0).tryGetAtomicContext(), section.get());
                EXPECT_EQ(fixture(1).tryGetAtomicContext(), section.get());
                EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::CURRENT_OWNER);
                EXPECT_FALSE(atomicMutexFreeElsewhere());
                write(0, 5);
                write(1, 6);
                c.approve ? section->approve() : section->cancel();
                EXPECT_FALSE(section->isActive());
                EXPECT_EQ(values(), c.expected) << c.approve;
                expectNoFrames();
                // What the section kept is committed like any change.
                m_a.commit();
                m_b.commit();
                // Read again because the commit must not change the outcome: kept values stay, and
                // undone ones do not come back.
                EXPECT_EQ(values(), c.expected) << c.approve;
                // Writes the starting values back and commits them. Without this the cancel case
                // would begin from {5, 6} and could not return to {1, 1}.
                write(0, 1);
                write(1, 1);
                m_a.commit();
                m_b.commit();
            }
        }

        // Record 0 goes 1, 2 in the outer section, then 3 in the inner one. The inner approve
        // keeps 3 only as part of the outer section, whose cancel goes back to 1 and not to the 2
        // in between.
        TEST_F(AtomicSectionTest, InnerApprovedThenOuterCancelledUndoesBoth)
        {
            auto outer = begin();
            write(0, 2);
            auto inner = begin();
            EXPECT_EQ(inner->getParent(), outer.get());
            EXPECT_EQ(fixture(0).getAtomicContextDepth(), 2u);
            write(0, 3);
            write(1, 3);
            // With a null wrapper the entry is bookkeeping only: there is nothing to detach at the
            // end, so no record has to exist at address 40. It serves to show that the approve
            // hands the entry to the outer section.
            inner->add(&fixture(0), 40, nullptr);
            inner->approve();
            EXPECT_EQ(values(), (Values {3, 3}));
            EXPECT_EQ(m_host->currentAtomicContext(), outer.get());
            EXPECT_TRUE(outer->isTouched(&fixture(0), 40));
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::CURRENT_OWNER);
            outer->cancel();
            EXPECT_EQ(values(), (Values {1, 1}));
            expectNoFrames();
        }

        // Tries the four pairs of first and second end. The message names the end that was
        // refused, not the one that completed the section.
        TEST_F(AtomicSectionTest, AnEndedSectionRefusesASecondEnd)
        {
            struct Case
            {
                bool approve_first;
                bool approve_second;
                const char *text;
            };
            for (const Case &c : {Case {true, true, "atomic 'approve' failed: operation already completed\n"},
                                  Case {true, false, "atomic 'cancel' failed: operation already completed\n"},
                                  Case {false, true, "atomic 'approve' failed: operation already completed\n"},
                                  Case {false, false, "atomic 'cancel' failed: operation already completed\n"}}) {
                auto section = begin();
                c.approve_first ? section->approve() : section->cancel();
                EXPECT_EQ(test::descOf<InternalException>(
                              [&] { c.approve_second ? section->approve() : section->cancel(); }),
                          c.text);
                // On an ended section close() does nothing. It tests for activity first, where a
                // plain approve() would throw again.
                section->close();
                EXPECT_FALSE(section->isActive());
            }
            auto closed = begin();
            write(0, 9);
            // Here the section is still active, so close() approves it and the 9 stays.
            closed->close();
            EXPECT_EQ(read(0), 9u);
        }

        TEST_F(AtomicSectionTest, TheTouchedMapHoldsOneReferencePerAddress)
        {
            test::PyRef first(test::pyEval("'first wrapper'"));
            test::PyRef second(test::pyEval("'second wrapper'"));
            // The counts are taken before a section sees the objects, because the strings may
            // already have other references. Later checks compare against these baselines rather
            // than fixed numbers.
            const Py_ssize_t first_count = Py_REFCNT(first.get());
            const Py_ssize_t second_count = Py_REFCNT(second.get());
            auto outer = begin();
            auto inner = begin();
            inner->add(&fixture(0), 8, first);
            // The key is already there, so the second wrapper is dropped without taking a
            // reference to it. The first one keeps its single reference.
            inner->add(&fixture(0), 8, second);
            inner->add(&fixture(0), 16, nullptr);
            EXPECT_EQ(inner->getTouched().at({&fixture(0), 8}).get(), first.get());
            EXPECT_FALSE(inner->getTouched().at({&fixture(0), 16}));
            EXPECT_EQ(Py_REFCNT(first.get()), first_count + 1);
            EXPECT_EQ(Py_REFCNT(second.get()), second_count);
            // Address 99 was never recorded, so nothing is carried over, and no empty entry for
            // 100 appears either.
            outer->moveFrom(*inner, &fixture(0), 99, &fixture(0), 100);
            EXPECT_EQ(outer->getTouched().size(), 0u);
            // Moves the entry from address 8 in the inner map to 24 in the outer one. The
            // reference moves along with it, so the count stays one above the baseline.
            outer->moveFrom(*inner, &fixture(0), 8, &fixture(0), 24);
            EXPECT_FALSE(inner->isTouched(&fixture(0), 8));
            EXPECT_EQ(outer->getTouched().at({&fixture(0), 24}).get(), first.get());
            EXPECT_EQ(Py_REFCNT(first.get()), first_count + 1);
            // Only address 16 with its null wrapper is left in the inner map, so this cancel has
            // nothing to detach and succeeds.
            inner->cancel();
            // A string has no detach operation: the end fails, yet ends the section
            // and lets go of its references.
            EXPECT_EQ(test::descOf<InternalException>([&] { outer->cancel(); }),
                      "Unable to detach object of TypeID: 3\n");
            EXPECT_FALSE(outer->isActive());
            // Back at the baseline: the failed end released the reference that had passed from the
            // inner map to the outer one.
            EXPECT_EQ(Py_REFCNT(first.get()), first_count);
            expectNoFrames();
        }

        TEST_F(AtomicSectionTest, AnApproveMeetingAnIntCancelsTheSection)
        {
            // Far above the small integers that CPython keeps cached, so this is an object of its
            // own and its reference count shows what the section holds.
            test::PyRef number(test::pyEval("12345678901"));
            const Py_ssize_t count = Py_REFCNT(number.get());
            auto section = begin();
            write(0, 7);
            write(1, 7);
            // An int has no detach operation, so the approve fails once it reaches this entry. By
            // then both records hold 7, and the cancel that follows has to return them to {1, 1}.
            section->add(&fixture(0), m_addresses[0], number);
            EXPECT_EQ(test::descOf<InternalException>([&] { section->approve(); }),
                      "Unable to detach object of TypeID: 1\n");
            EXPECT_FALSE(section->isActive());
            EXPECT_EQ(values(), (Values {1, 1}));
            EXPECT_EQ(Py_REFCNT(number.get()), count);
            // The throwing end must still bring the per-thread depth back to 0, or this thread
            // would keep counting as inside a mutating call.
            EXPECT_FALSE(AtomicContext::isMutatingApiAtomicOwner());
            expectNoFrames();
        }

        TEST_F(AtomicSectionTest, ADroppedSectionIsCancelledOnTheOwnersThread)
        {
            auto outer = begin();
            write(0, 4);
            auto inner = begin();
            write(1, 4);
            // The outer one goes first: the inner one loses its frames with it and
            // then only leaves its owner level.
            outer.reset();
            EXPECT_EQ(values(), (Values {1, 1}));
            // Active means holding a level of the mutex and says nothing about frames. That is why
            // hasFrames() is a separate question.
            EXPECT_TRUE(inner->isActive());
            EXPECT_FALSE(inner->hasFrames());
            inner.reset();
            expectNoFrames();
        }

        TEST_F(AtomicSectionTest, ASectionDroppedOnAThreadWithoutTheInterpreterLockGivesBackItsLevels)
        {
            test::PyRef text(test::pyEval("'held by the section'"));
            const Py_ssize_t count = Py_REFCNT(text.get());
            auto section = begin();
            write(0, 3);
            section->add(&fixture(0), 1, text);
            {
                // The interpreter lock is let go here, and the new thread does not take it. The
                // destructor therefore runs on a thread without it and has to leave the wrapper's
                // count alone.
                python::WithGIL_Unlocked unlocked;
                std::thread([&] { section.reset(); }).join();
            }
            EXPECT_EQ(values(), (Values {1, 1}));
            expectNoFrames();
            // The wrapper is forgotten, not released; owner and mutex are free (TearDown).
            EXPECT_EQ(Py_REFCNT(text.get()), count + 1);
            // Gives back the reference that the section took and then forgot. The one held by text
            // is released separately.
            Py_DECREF(text.get());
        }

        // A program may hand a section to another thread, which ends it there.
        TEST_F(AtomicSectionTest, ASectionEndedOnAnotherThreadGivesBackItsLevels)
        {
            struct Case
            {
                const char *end;
                Values expected;
            };
            // The three ends differ only in what the outer section inherits: {5, 6} from an
            // approve, {1, 1} from a cancel or a plain destruction.
            for (const Case &c : {Case {"approve", {5, 6}}, Case {"cancel", {1, 1}}, Case {"destroy", {1, 1}}}) {
                SCOPED_TRACE(c.end);
                auto outer = begin();
                auto section = begin();
                write(0, 5);
                write(1, 6);
                section->add(&fixture(0), 1, nullptr);
                {
                    // This thread waits in join while the other one asks for the interpreter lock.
                    // Keeping the lock here would leave both waiting for ever.
                    python::WithGIL_Unlocked unlocked;
                    std::thread([&] {
                        PyGILState_STATE gil = PyGILState_Ensure();
                        const std::string end = c.end;
                        if (end == "approve") {
                            section->approve();
                        } else if (end == "cancel") {
                            section->cancel();
                        }
                        // After an approve or cancel this destroys a section that has already
                        // ended. In the destroy case neither branch ran, so the destructor itself
                        // does the cancelling.
                        section.reset();
                        PyGILState_Release(gil);
                    }).join();
                }
                EXPECT_EQ(values(), c.expected);
                // The outer section still holds its level here.
                EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::CURRENT_OWNER);
                EXPECT_FALSE(atomicMutexFreeElsewhere());
                EXPECT_EQ(m_host->currentAtomicContext(), outer.get());
                // Undoes an approved inner section as well, since its changes belonged to the
                // outer one. The next case then starts from {1, 1} again.
                outer->cancel();
                EXPECT_EQ(values(), (Values {1, 1}));
                outer.reset();
                expectNoFrames();
                EXPECT_TRUE(atomicMutexFreeElsewhere());
            }
        }

        TEST_F(AtomicSectionTest, ABeginFailingAtTheSecondFixtureTakesBackTheFirst)
        {
            int calls = 0;
            // Zero keeps the handler quiet: calls is incremented before the comparison, so the
            // first call compares 1.
            int fail_at = 0;
            fixture(1).addCloseHandler([&](bool) {
                if (++calls == fail_at) {
                    throw std::runtime_error("refused");
                }
            });
            // Outermost: the second fixture's prepare passes, its join fails.
            fail_at = 2;
            EXPECT_THROW(begin(), std::runtime_error);
            expectNoFrames();
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::NO_OWNER);
            EXPECT_TRUE(atomicMutexFreeElsewhere());
            // Nested: the outer section's frames stay whole, so cancelling it
            // still brings back the old values.
            auto outer = begin();
            // The outer begin passed because the handler's count had already gone beyond 2 and
            // could no longer equal fail_at.
            write(0, 2);
            write(1, 2);
            // Counts afresh, so that the first call during the nested begin is the one refused.
            calls = 0;
            fail_at = 1;
            EXPECT_THROW(begin(), std::runtime_error);
            EXPECT_EQ(m_host->currentAtomicContext(), outer.get());
            // One and not two, because the failed section's frame on the first fixture was taken
            // back. One and not zero, because the outer frame was left alone.
            EXPECT_EQ(fixture(0).getAtomicDepth(), 1u);
            EXPECT_EQ(fixture(1).getAtomicDepth(), 1u);
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::CURRENT_OWNER);
            outer->cancel();
            EXPECT_EQ(values(), (Values {1, 1}));
            expectNoFrames();
        }

        TEST_F(AtomicSectionTest, ClosingInsideSectionsRollsBackEveryFrame)
        {
            auto outer = begin();
            write(0, 6);
            auto inner = begin();
            write(1, 6);
            m_host->rollbackAll();
            EXPECT_EQ(values(), (Values {1, 1}));
            expectNoFrames();
            EXPECT_TRUE(inner->isActive());
            // The frames are already gone, so these two ends have only an owner level and a mutex
            // level each to give back. The order is still inner before outer.
            inner->approve();
            outer->approve();
        }

        TEST_F(AtomicSectionTest, AnOuterSectionApprovedFirstEndsTheInnerFramesWithIt)
        {
            test::PyRef text(test::pyEval("'held by the inner section'"));
            const Py_ssize_t count = Py_REFCNT(text.get());
            auto outer = begin();
            write(0, 2);
            auto inner = begin();
            write(1, 3);
            inner->add(&fixture(1), 64, nullptr);
            // Approving the outer section first keeps the inner section's write too, giving {2,
            // 3}, and empties the host's stack. The inner object is left active but without
            // frames.
            outer->approve();
            EXPECT_EQ(values(), (Values {2, 3}));
            expectNoFrames();
            EXPECT_TRUE(m_host->empty());
            EXPECT_TRUE(inner->isActive());
            EXPECT_FALSE(inner->hasFrames());
            // The outer one is gone: the inner one's end hands it nothing.
            outer.reset();
            inner->add(&fixture(0), 8, text);
            EXPECT_EQ(test::descOf<InternalException>([&] { inner->approve(); }),
                      "Unable to detach object of TypeID: 3\n");
            EXPECT_FALSE(inner->isActive());
            EXPECT_EQ(Py_REFCNT(text.get()), count);
            // The failed end cannot undo the 3: the inner section has no frame left to roll back,
            // and the outer approve already kept the value.
            EXPECT_EQ(values(), (Values {2, 3}));
        }

        TEST_F(AtomicSectionTest, AnInnerSectionApprovedAfterItsCancelledParentIsGone)
        {
            auto outer = begin();
            auto inner = begin();
            write(0, 5);
            // Gives the later approve an entry that it would normally hand to its parent. The
            // parent is destroyed by then, so the end must not reach for it.
            inner->add(&fixture(0), 16, nullptr);
            outer->cancel();
            outer.reset();
            EXPECT_FALSE(inner->hasFrames());
            // Succeeds without bringing back the 5, which went with the frames when the outer
            // section was cancelled.
            inner->approve();
            EXPECT_FALSE(inner->isActive());
            EXPECT_EQ(values(), (Values {1, 1}));
            expectNoFrames();
        }

        // What the hooks are told, with what prefix 0 held at that moment. Added
        // once for the process; it records only while armed.
        struct RecordingHooks final : SectionHooks
        {
            struct Seen
            {
                // The letters are b for begun, e for ended, c just before a rollback and x just
                // after it.
                char m_what;
                // Only compared by address. The test keeps its sections alive until the
                // comparison, so two of them cannot share one.
                const AtomicContext *m_ctx;
                std::uint64_t m_value;
                bool operator==(const Seen &) const = default;
            };

            // Being set is what arms the recorder: while it is empty, nothing is noted and no
            // begin is refused.
            std::function<std::uint64_t()> m_read;
            bool m_refuse = false;
            std::vector<Seen> m_seen;

            void note(char what, const AtomicContext &ctx)
            {
                if (m_read) {
                    m_seen.push_back({what, &ctx, m_read()});
                }
            }
            void begun(const AtomicContext &ctx) override
            {
                note('b', ctx);
                // Also needs m_read, so the hooks cannot refuse a section of a test that did not
                // arm them. The begin is noted before the throw.
                if (m_read && m_refuse) {
                    throw std::runtime_error("refused by a hook");
                }
            }
            void ended(const AtomicContext &ctx) noexcept override { note('e', ctx); }
            void cancelling(const AtomicContext &ctx) noexcept override { note('c', ctx); }
            void cancelled(const AtomicContext &ctx) noexcept override { note('x', ctx); }
        };

        RecordingHooks &recordingHooks()
        {
            static RecordingHooks hooks;
            // The initialiser of a function static runs once, on the first call, so the hooks are
            // added a single time however many tests ask for them. The comma turns the call into a
            // value for the flag.
            [[maybe_unused]] static const bool added = (addSectionHooks(hooks), true);
            return hooks;
        }

        class SectionHooksTest : public AtomicSectionTest
        {
        protected:
            void SetUp() override
            {
                AtomicSectionTest::SetUp();
                // Set after the base SetUp, because read(0) needs the record addresses filled in
                // there.
                recordingHooks().m_read = [this] { return read(0); };
            }
            void TearDown() override
            {
                auto &hooks = recordingHooks();
                // The callback captures this test object while the hooks outlive it, so it is
                // taken out before the test goes away.
                hooks.m_read = nullptr;
                hooks.m_refuse = false;
                hooks.m_seen.clear();
                AtomicSectionTest::TearDown();
            }
            std::vector<RecordingHooks::Seen> &seen() { return recordingHooks().m_seen; }
        };

        // A rollback is announced while the store still holds the section's
        // changes, and again once the store is back as the section found it; an
        // end that rolls nothing back (approved, or its frames gone with its
        // parent's end) is an end.
        TEST_F(SectionHooksTest, EachSectionIsAnnouncedBegunThenEndedOrCancelledBeforeItsRollback)
        {
            auto outer = begin();
            write(0, 2);
            auto inner = begin();
            write(0, 3);
            inner->cancel();
            outer->approve();
            auto parent = begin();
            auto child = begin();
            write(0, 4);
            parent->approve();
            // The parent's approve already ended this section's frames, so the cancel undoes
            // nothing. It is announced as an end, and record 0 stays at 4.
            child->cancel();
            using Seen = RecordingHooks::Seen;
            // The third column is record 0 at the moment of the call. The inner section shows the
            // pair around a rollback: 3 while its change still stands, then 2, the value it began
            // with.
            EXPECT_EQ(seen(), (std::vector<Seen> {{'b', outer.get(), 1},
                                                  {'b', inner.get(), 2},
                                                  {'c', inner.get(), 3},
                                                  {'x', inner.get(), 2},
                                                  {'e', outer.get(), 2},
                                                  {'b', parent.get(), 2},
                                                  {'b', child.get(), 2},
                                                  {'e', parent.get(), 4},
                                                  {'e', child.get(), 4}}));
            EXPECT_EQ(values(), (Values {4, 1}));
        }

        TEST_F(SectionHooksTest, ABeginAHookRefusesLeavesNoFrameNoOwnerAndNoLevel)
        {
            recordingHooks().m_refuse = true;
            EXPECT_THROW(begin(), std::runtime_error);
            expectNoFrames();
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::NO_OWNER);
            EXPECT_TRUE(atomicMutexFreeElsewhere());
            recordingHooks().m_refuse = false;
            // A normal section right after the refused one shows that the failure left nothing in
            // the way: it begins, writes 7 and goes back to 1.
            auto section = begin();
            write(0, 7);
            section->cancel();
            EXPECT_EQ(values(), (Values {1, 1}));
        }

        TEST_F(AtomicSectionTest, ACancelWhoseRollbackHandlerFailsStillUndoesEveryFrame)
        {
            // Shared: the fixture keeps the handler past this test's body.
            auto fail = std::make_shared<bool>(true);
            fixture(0).addRollbackHandler([fail] {
                if (*fail) {
                    throw std::runtime_error("handler failed");
                }
            });
            auto outer = begin();
            write(0, 3);
            auto inner = begin();
            write(0, 4);
            write(1, 4);
            // The handler's exception comes out of the cancel, yet the inner section is fully
            // undone: record 0 goes from 4 to 3 and record 1 from 4 to 1.
            EXPECT_THROW(inner->cancel(), std::runtime_error);
            EXPECT_FALSE(inner->isActive());
            EXPECT_EQ(values(), (Values {3, 1}));
            // The inner frame was popped in spite of the exception and the outer one is untouched,
            // so each count stands at exactly 1. A stale frame here would make the outer cancel
            // restore the wrong state.
            EXPECT_EQ(fixture(0).getAtomicDepth(), 1u);
            EXPECT_EQ(fixture(0).getVObjectCache().getAtomicDepth(), 1u);
            EXPECT_EQ(fixture(0).tryGetAtomicContext(), outer.get());
            EXPECT_THROW(outer->cancel(), std::runtime_error);
            *fail = false;
            EXPECT_EQ(values(), (Values {1, 1}));
            expectNoFrames();
            // Nothing of the cancelled sections reaches a commit.
            m_a.commit();
            EXPECT_EQ(read(0), 1u);
        }

        // Prefix files under a temporary root, each with one committed record.
        class WorkspaceSectionTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                for (const char *name : {"a", "b", "c"}) {
                    ws().open(PrefixName(name), AccessType::READ_WRITE);
                    m_addresses[name] = v_object<o_counter>(*fixture(name), 1).getAddress();
                    ws().commit();
                }
                // Left closed, with its committed record in the file, so that a test can open it
                // while sections are already running.
                ws().close(PrefixName("c"));
            }

            void TearDown() override
            {
                EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::NO_OWNER);
                if (m_ws) {
                    // A close with false is refused inside an active section, so this relies on
                    // the test's sections having ended. The workspace goes before the base
                    // TearDown.
                    m_ws->close(false);
                    m_ws.reset();
                }
                test::LockedPythonTest::TearDown();
            }

            Workspace &ws()
            {
                if (!m_ws) {
                    // Creates the workspace on first use and again after reopen() has dropped it,
                    // over the same directory.
                    m_ws = std::make_shared<Workspace>(m_dir.path().string());
                }
                return *m_ws;
            }

            // A new workspace over the files.
            void reopen()
            {
                // The old workspace is closed and dropped first, so later reads come from what the
                // files hold and not from objects in memory. It opens "c" as well, unlike the
                // state SetUp leaves.
                m_ws->close(false);
                m_ws.reset();
                for (const char *name : {"a", "b", "c"}) {
                    ws().open(PrefixName(name), AccessType::READ_WRITE);
                }
            }

            swine_ptr<Fixture> fixture(const char *name) { return ws().getFixture(PrefixName(name)); }

            std::unique_ptr<AtomicContext> begin()
            {
                return std::make_unique<AtomicContext>(m_ws, AtomicContext::lock());
            }

            void write(const char *name, std::uint64_t value)
            {
                v_object<o_counter> record(mptr(*fixture(name), m_addresses[name]));
                record.modify().m_value = value;
            }

            std::uint64_t read(const char *name)
            {
                v_object<o_counter> record(mptr(*fixture(name), m_addresses[name]));
                return record->m_value;
            }

            // Declared before the workspace, so the directory outlives it during destruction.
            test::TempDir m_dir {"tvx-atomic"};
            std::shared_ptr<Workspace> m_ws;
            std::map<std::string, std::uint64_t> m_addresses;
        };

        TEST_F(WorkspaceSectionTest, TheFilesHoldWhatTheSectionKept)
        {
            // Cancelled first: what an approve kept would be the old value after it.
            for (bool approve : {false, true}) {
                auto section = begin();
                EXPECT_EQ(ws().currentAtomicContext(), section.get());
                write("a", 5);
                write("b", 6);
                approve ? section->approve() : section->cancel();
                EXPECT_TRUE(ws().getAtomicContexts().empty());
                // An approve by itself only keeps the changes in the workspace; this commit comes
                // before the reopen, which then shows what was written to the files.
                ws().commit();
                reopen();
                EXPECT_EQ(read("a"), approve ? 5u : 1u) << approve;
                EXPECT_EQ(read("b"), approve ? 6u : 1u) << approve;
                // reopen() opened "c", so it is closed again to give the next round the same
                // start. That is allowed because the section has ended, even though its object
                // still exists.
                ws().close(PrefixName("c"));
            }
        }

        TEST_F(WorkspaceSectionTest, APrefixOpenedInsideJoinsEverySection)
        {
            auto outer = begin();
            auto inner = begin();
            // Opened with two sections running, the prefix gets a frame for both, so its depth is
            // 2 at once. Its 8 survives the inner approve and falls back to the committed 1 with
            // the outer cancel.
            ws().open(PrefixName("c"), AccessType::READ_WRITE);
            EXPECT_EQ(fixture("c")->getAtomicContextDepth(), 2u);
            EXPECT_EQ(fixture("c")->tryGetAtomicContext(), inner.get());
            write("c", 8);
            inner->approve();
            EXPECT_EQ(fixture("c")->tryGetAtomicContext(), outer.get());
            EXPECT_EQ(read("c"), 8u);
            outer->cancel();
            EXPECT_EQ(read("c"), 1u);
            EXPECT_EQ(fixture("c")->getAtomicContextDepth(), 0u);
        }

        TEST_F(WorkspaceSectionTest, OnlyTheDefunctCloseRunsInsideASection)
        {
            auto section = begin();
            write("a", 4);
            const char *text = "Cannot close a prefix inside an active atomic section\n";
            EXPECT_EQ(test::descOf<InputException>([&] { ws().close(PrefixName("a")); }), text);
            EXPECT_EQ(test::descOf<InputException>([&] { ws().close(false); }), text);
            // The refused closes changed nothing: the prefix is still open and shows the section's
            // uncommitted 4.
            EXPECT_EQ(read("a"), 4u);
            // Closing commits each prefix: the section's change is rolled back first.
            ws().close(true);
            EXPECT_TRUE(ws().getAtomicContexts().empty());
            EXPECT_TRUE(section->isActive());
            // The close took the section's frames away, so this approve keeps nothing. After the
            // reopen the file still holds 1.
            section->approve();
            reopen();
            EXPECT_EQ(read("a"), 1u);
        }

        // Covers two ways of being unknown: 105 lies inside the table but has no operation, while
        // 122 is just past the last index, 121. Both give the same message, and the null wrapper
        // is never used.
        TEST(DetachTableTest, UnknownTypeIdsAreRefused)
        {
            EXPECT_EQ(test::descOf<InternalException>(
                          [] { detachObject<python::PyToolkit>(static_cast<bindings::TypeId>(105), nullptr); }),
                      "Unable to detach object of TypeID: 105\n");
            EXPECT_EQ(test::descOf<InternalException>(
                          [] { detachObject<python::PyToolkit>(static_cast<bindings::TypeId>(122), nullptr); }),
                      "Unable to detach object of TypeID: 122\n");
            DetachTable table;
            registerDetachFunctions<python::PyToolkit>(table);
            EXPECT_EQ(table.size(), 122u);
        }

        TEST(DetachTableTest, ARegistryFillsOnlyWhatWasAdded)
        {
            DetachRegistry registry;
            DetachFunction fn = [](PyObject *) {};
            registry.add(bindings::TypeId::TVX_LIST, fn);
            EXPECT_EQ(test::descOf<InternalException>(
                          [&] { registry.add(static_cast<bindings::TypeId>(122), fn); }),
                      "Unable to detach object of TypeID: 122\n");
            // Starts with the wrong size and with non-null entries on purpose, so that fill() has
            // to both resize the table to 122 and clear what was there.
            DetachTable table(3, fn);
            registry.fill(table);
            ASSERT_EQ(table.size(), 122u);
            for (std::size_t i = 0; i < table.size(); ++i) {
                // Only index 101, the id of TVX_LIST, may be set. The refused add of 122 left no
                // trace in the registry.
                EXPECT_EQ(table[i] != nullptr, i == 101) << i;
            }
        }

    }
}
