/*
 * Checks which Python values are kept, for which address and epoch they are found, and when their
 * references are given back. Most tests read the outcome twice: through find, which shows what
 * would be handed out, and through Py_REFCNT, which shows what is still held. The two can differ,
 * since values marked stale stay held but are not found. Several tests use more than three keys,
 * so that values lie both in the object and in the array past it. The last test drives the
 * operations at random beside a std::map that models them.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "object_model/object/MemberReads.hpp"
#include "support/PyEval.hpp"

namespace tvx::object_model
{

    namespace
    {

        using test::PyRef;

        // Adds nothing to LockedPythonTest; find, remember and forget need the interpreter lock,
        // so the tests here all run on this fixture.
        class MemberReadsTest : public test::LockedPythonTest
        {
        };

        // Only compared, never followed as a pointer: any number but 0 and PENDING would serve.
        constexpr std::uint64_t ADDRESS = 0x1000;
        constexpr std::uint64_t EPOCH = 7;

        TEST_F(MemberReadsTest, OnlyPlainValuesAreKept)
        {
            struct Row
            {
                // Evaluated to make the value that is offered.
                const char *expression;
                bool kept;
            };
            // The type must match exactly: a str is kept, but an instance of a class derived from
            // str is refused. A tuple is refused as well, although it cannot be changed itself.
            const std::vector<Row> rows = {
                {"None", true},      {"True", true},          {"10**30", true},      {"1.5", true},
                {"'text'", true},    {"b'bytes'", true},      {"[1]", false},        {"(1,)", false},
                {"{1: 2}", false},   {"bytearray(b'x')", false}, {"type('S', (str,), {})('x')", false},
                {"object()", false},
            };
            for (const Row &row : rows) {
                // A new object per row, so that empty() speaks of this row's value alone.
                MemberReads reads;
                PyRef value(test::pyEval(row.expression));
                EXPECT_EQ(reads.remember(1, ADDRESS, EPOCH, value), row.kept) << row.expression;
                // For a refused value find gives null, which differs from the value, so both sides
                // are false.
                EXPECT_EQ(reads.find(1, ADDRESS, EPOCH) == value.get(), row.kept) << row.expression;
                EXPECT_EQ(reads.empty(), !row.kept) << row.expression;
            }
        }

        TEST_F(MemberReadsTest, AValueRefusedLeavesWhatWasKeptForTheCallerToDrop)
        {
            MemberReads reads;
            PyRef kept(test::pyEval("'kept'"));
            PyRef refused(test::pyEval("[1]"));
            PyRef plain(test::pyEval("2"));
            ASSERT_TRUE(reads.remember(1, ADDRESS, EPOCH, kept));
            // The key, address and epoch match what is kept, so only the kind of value can cause
            // this refusal.
            EXPECT_FALSE(reads.remember(1, ADDRESS, EPOCH, refused));
            // Here the value is plain, and the address 0 alone causes the refusal.
            EXPECT_FALSE(reads.remember(1, 0, EPOCH, plain));
            // Neither refusal changed anything: the old value stays until forgotten.
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH), kept.get());
            EXPECT_EQ(Py_REFCNT(refused.get()), 1);
            // What a caller does after a refusal: without it, the field would go on reading as
            // 'kept'.
            reads.forget(1);
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH), nullptr);
        }

        TEST_F(MemberReadsTest, AValueIsFoundForItsAddressAndEpochOnly)
        {
            MemberReads reads;
            PyRef value(test::pyEval("'v'"));
            reads.remember(1, ADDRESS, EPOCH, value);
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH), value.get());
            EXPECT_EQ(reads.find(2, ADDRESS, EPOCH), nullptr);
            // From here one part at a time is wrong, the address and then the epoch, to show that
            // find compares both.
            EXPECT_EQ(reads.find(1, ADDRESS + 8, EPOCH), nullptr);
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH + 1), nullptr);
            EXPECT_EQ(reads.find(1, 0, EPOCH), nullptr);
            // Sets the kept address to 0 and leaves the value held; find turns away the address 0
            // before comparing, so the two zeros never match.
            reads.markStale();
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH), nullptr);
            // Nothing stale is found even at the address a stale mark leaves.
            EXPECT_EQ(reads.find(1, 0, EPOCH), nullptr);
        }

        TEST_F(MemberReadsTest, RememberingForAnotherAddressOrEpochReleasesTheOldValues)
        {
            MemberReads reads;
            PyRef old_value(test::pyEval("'old ' + 'value'"));
            PyRef new_value(test::pyEval("'new ' + 'value'"));
            // Counts are measured against this start, not against 1, since the evaluated string
            // may have other holders.
            const Py_ssize_t before = Py_REFCNT(old_value.get());
            reads.remember(1, ADDRESS, EPOCH, old_value);
            reads.remember(2, ADDRESS, EPOCH, old_value);
            // One object under two keys is held twice, one reference for each key.
            EXPECT_EQ(Py_REFCNT(old_value.get()), before + 2);
            // A new epoch at the same address is enough: both old references go before key 3 is
            // stored.
            reads.remember(3, ADDRESS, EPOCH + 1, new_value);
            EXPECT_EQ(Py_REFCNT(old_value.get()), before);
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH + 1), nullptr);
            EXPECT_EQ(reads.find(3, ADDRESS, EPOCH + 1), new_value.get());
            reads.markStale();
            // The address and epoch are those used before the mark, yet the kept address is now 0,
            // so this counts as a change and the value of key 3 is released.
            reads.remember(1, ADDRESS, EPOCH + 1, old_value);
            EXPECT_EQ(reads.find(3, ADDRESS, EPOCH + 1), nullptr);
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH + 1), old_value.get());
        }

        TEST_F(MemberReadsTest, AHandleKeepingNoneTakesTheAddressAndEpochOfItsFirstValue)
        {
            MemberReads reads;
            PyRef first(test::pyEval("'first ' + 'value'"));
            PyRef second(test::pyEval("'second ' + 'value'"));
            const Py_ssize_t before = Py_REFCNT(first.get());
            // Emptied by forget after values of another address and epoch.
            ASSERT_TRUE(reads.remember(4, ADDRESS + 8, EPOCH + 3, second));
            // Leaves no values, so the next remember takes the branch for an empty object and has
            // to set the address and epoch anew.
            reads.forget();
            ASSERT_TRUE(reads.empty());
            // Epoch 0 goes with PENDING here; the real epoch arrives with adopt.
            ASSERT_TRUE(reads.remember(1, MemberReads::PENDING, 0, first));
            EXPECT_EQ(Py_REFCNT(first.get()), before + 1);
            EXPECT_EQ(reads.find(1, MemberReads::PENDING, 0), first.get());
            EXPECT_EQ(reads.find(4, ADDRESS + 8, EPOCH + 3), nullptr);
            // The new key is not found under the old address and epoch either, so no label of the
            // earlier values was left in place.
            EXPECT_EQ(reads.find(1, ADDRESS + 8, EPOCH + 3), nullptr);
            // A plain value refused for the address 0 leaves the empty handle empty.
            MemberReads other;
            EXPECT_FALSE(other.remember(1, 0, EPOCH, first));
            EXPECT_TRUE(other.empty());
            // The next value of the same address and epoch joins the first.
            ASSERT_TRUE(reads.remember(2, MemberReads::PENDING, 0, second));
            // Relabels both values at once: the address and epoch are stored once for the whole
            // object, not per value.
            reads.adopt(ADDRESS, EPOCH);
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH), first.get());
            EXPECT_EQ(reads.find(2, ADDRESS, EPOCH), second.get());
            reads.forget();
            EXPECT_EQ(Py_REFCNT(first.get()), before);
        }

        TEST_F(MemberReadsTest, AFieldKeptAgainHoldsTheNewValueOnly)
        {
            MemberReads reads;
            PyRef first(test::pyEval("'first ' + 'one'"));
            PyRef second(test::pyEval("'second ' + 'one'"));
            const Py_ssize_t before = Py_REFCNT(first.get());
            // Six keys put 1 to 3 in the object and 4 to 6 in the array, so the second loop
            // replaces values in both places.
            for (std::uint64_t key = 1; key <= 6; ++key) {
                reads.remember(key, ADDRESS, EPOCH, first);
            }
            for (std::uint64_t key = 1; key <= 6; ++key) {
                // With six values kept there is no room in place, so these replacements go through
                // rememberAny and its search.
                reads.remember(key, ADDRESS, EPOCH, second);
                EXPECT_EQ(reads.find(key, ADDRESS, EPOCH), second.get()) << key;
            }
            // Six references were taken and six given back, one at each replacement.
            EXPECT_EQ(Py_REFCNT(first.get()), before);
            reads.forget();
            EXPECT_TRUE(reads.empty());
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH), nullptr);
        }

        TEST_F(MemberReadsTest, FieldsPastTheLimitAreNotKept)
        {
            MemberReads reads;
            std::vector<PyRef *> values;
            // Keys 0 to 19: the first 16 are kept, and keys 16 to 19 are accepted but not stored.
            for (std::uint64_t key = 0; key < MemberReads::MAX_VALUES + 4; ++key) {
                // Numbers from 1000 up lie outside CPython's cache of small ints, so each is an
                // object of its own with one reference.
                values.push_back(new PyRef(PyLong_FromUnsignedLongLong(1000 + key)));
                // Taken as plain even where the limit keeps it out: nothing of the
                // field's is kept to go stale.
                EXPECT_TRUE(reads.remember(key, ADDRESS, EPOCH, *values.back())) << key;
            }
            for (std::uint64_t key = 0; key < values.size(); ++key) {
                PyObject *expected = key < MemberReads::MAX_VALUES ? values[key]->get() : nullptr;
                EXPECT_EQ(reads.find(key, ADDRESS, EPOCH), expected) << key;
            }
            reads.forget();
            for (PyRef *value : values) {
                // Only the PyRef holds the value now; for the last four keys this also shows that
                // no reference was taken when the limit kept them out.
                EXPECT_EQ(Py_REFCNT(value->get()), 1);
                delete value;
            }
        }

        TEST_F(MemberReadsTest, PendingValuesBecomeTheRecordsWhenAdopted)
        {
            MemberReads reads;
            PyRef value(test::pyEval("'made with'"));
            reads.remember(1, MemberReads::PENDING, 0, value);
            // A pending value is not found under a real address before it is adopted.
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH), nullptr);
            reads.adopt(ADDRESS, EPOCH);
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH), value.get());
            // Only pending values are adopted: these are the record's already.
            reads.adopt(ADDRESS + 8, EPOCH);
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH), value.get());
            EXPECT_EQ(reads.find(1, ADDRESS + 8, EPOCH), nullptr);
            // Values marked stale while pending are not adopted.
            MemberReads dropped;
            dropped.remember(1, MemberReads::PENDING, 0, value);
            // The mark overwrites PENDING with 0, and adopt acts on PENDING alone.
            dropped.markStale();
            dropped.adopt(ADDRESS, EPOCH);
            EXPECT_EQ(dropped.find(1, ADDRESS, EPOCH), nullptr);
        }

        TEST_F(MemberReadsTest, ForgettingAFieldReleasesItsValueOnly)
        {
            // Orders that take values from the handle itself, from past it, the last
            // one and the first one, down to none.
            const std::vector<std::vector<std::uint32_t>> orders = {
                {1, 2, 3, 4, 5, 6, 7}, {7, 6, 5, 4, 3, 2, 1}, {4, 1, 7, 2, 6, 3, 5}, {3, 4, 2, 5, 1, 6, 7}};
            // Each removal moves the last entry into the gap. In the third order, forgetting 4
            // brings 7 from position 6 to position 3; forgetting 1 then brings 6 from the array
            // into the object, at position 0.
            for (const auto &order : orders) {
                MemberReads reads;
                std::vector<PyRef *> values;
                for (std::uint32_t key = 1; key <= order.size(); ++key) {
                    // Numbers past the small-int cache again, so that a count of 1 means that
                    // nothing but the PyRef holds the value.
                    values.push_back(new PyRef(PyLong_FromUnsignedLongLong(5000 + key)));
                    reads.remember(key, ADDRESS, EPOCH, *values.back());
                }
                // One longer than the keys, which start at 1; index 0 is not used.
                std::vector<bool> kept(order.size() + 1, true);
                for (std::uint32_t gone : order) {
                    reads.forget(gone);
                    kept[gone] = false;
                    EXPECT_EQ(Py_REFCNT(values[gone - 1]->get()), 1) << gone;
                    // Asks for all the keys after each removal, as a wrong move would lose or swap
                    // an entry other than the one forgotten.
                    for (std::uint32_t key = 1; key <= order.size(); ++key) {
                        PyObject *expected = kept[key] ? values[key - 1]->get() : nullptr;
                        EXPECT_EQ(reads.find(key, ADDRESS, EPOCH), expected) << gone << " " << key;
                    }
                }
                EXPECT_TRUE(reads.empty());
                // A field forgotten can be kept again, beside new ones.
                reads.remember(order[0], ADDRESS, EPOCH, *values[0]);
                // Key 9 was not among the forgotten ones; it lands behind the returned key, at
                // position 1.
                reads.remember(9, ADDRESS, EPOCH, *values[1]);
                EXPECT_EQ(reads.find(order[0], ADDRESS, EPOCH), values[0]->get());
                EXPECT_EQ(reads.find(9, ADDRESS, EPOCH), values[1]->get());
                reads.forget();
                for (PyRef *value : values) {
                    EXPECT_EQ(Py_REFCNT(value->get()), 1);
                    delete value;
                }
            }
        }

        TEST_F(MemberReadsTest, ForgettingAFieldNotKeptChangesNothing)
        {
            MemberReads reads;
            PyRef value(test::pyEval("'kept ' + 'one'"));
            const Py_ssize_t before = Py_REFCNT(value.get());
            // On an empty object the search stops at position 0, which equals the count, and
            // nothing is released.
            reads.forget(1);
            EXPECT_TRUE(reads.empty());
            reads.remember(1, ADDRESS, EPOCH, value);
            // Now a value is there but under another key, so the search runs to the end and leaves
            // it alone.
            reads.forget(2);
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH), value.get());
            // Values of a stale mark are released by key all the same, and the
            // others stay unfound.
            reads.remember(3, ADDRESS, EPOCH, value);
            reads.markStale();
            reads.forget(1);
            // Two references were held, for keys 1 and 3; one has gone although the kept address
            // is 0, since forgetting by key does not look at the address.
            EXPECT_EQ(Py_REFCNT(value.get()), before + 1);
            EXPECT_EQ(reads.find(3, ADDRESS, EPOCH), nullptr);
            reads.forget(3);
            EXPECT_TRUE(reads.empty());
            EXPECT_EQ(Py_REFCNT(value.get()), before);
        }

        TEST_F(MemberReadsTest, TheDestructorReleasesTheValues)
        {
            PyRef value(test::pyEval("'held ' + 'here'"));
            const Py_ssize_t before = Py_REFCNT(value.get());
            {
                MemberReads reads;
                // Five values put two in the array, so the destructor has to release from both
                // places.
                for (std::uint64_t key = 0; key < 5; ++key) {
                    reads.remember(key, ADDRESS, EPOCH, value);
                }
                // Read inside the block, while the object still lives; its end runs the
                // destructor, with this thread already holding the lock.
                EXPECT_EQ(Py_REFCNT(value.get()), before + 5);
            }
            EXPECT_EQ(Py_REFCNT(value.get()), before);
        }

        // A value kept in place beside one remembered is found for the same
        // address and epoch only, moves on with the others when the address
        // changes, and its reference (handed in) goes with a forget of its field.
        TEST_F(MemberReadsTest, AValueKeptInPlaceIsKeptAsARememberedOne)
        {
            MemberReads reads;
            PyRef first(test::pyEval("'first one'"));
            PyRef ahead(test::pyEval("'read ahead'"));
            PyRef third(test::pyEval("2.5"));
            ASSERT_TRUE(reads.remember(1, ADDRESS, EPOCH, first));
            // keepInPlace checks nothing itself, so a caller has to make sure of the room first.
            ASSERT_TRUE(reads.hasRoomInPlace());
            // Py_NewRef makes the reference that keepInPlace takes over; handing in the borrowed
            // pointer would leave one reference for two owners.
            reads.keepInPlace(2, Py_NewRef(ahead.get()));
            reads.keepInPlace(3, Py_NewRef(third.get()));
            // Three values fill the object; a fourth would have to go to the array, which
            // keepInPlace cannot do.
            EXPECT_FALSE(reads.hasRoomInPlace());
            EXPECT_EQ(reads.find(2, ADDRESS, EPOCH), ahead.get());
            EXPECT_EQ(reads.find(3, ADDRESS, EPOCH), third.get());
            EXPECT_EQ(reads.find(2, ADDRESS, EPOCH + 1), nullptr);
            // One reference is the PyRef's and one the kept value's.
            EXPECT_EQ(Py_REFCNT(ahead.get()), 2);
            // A new value for the field replaces the one kept in place.
            PyRef again(test::pyEval("'read again'"));
            // With three values kept the lean branch is closed, so this goes through rememberAny,
            // which finds key 2 and replaces its value.
            ASSERT_TRUE(reads.remember(2, ADDRESS, EPOCH, again));
            EXPECT_EQ(reads.find(2, ADDRESS, EPOCH), again.get());
            EXPECT_EQ(Py_REFCNT(ahead.get()), 1);
            // Key 3 is the last entry, so nothing moves and its position is just cleared.
            reads.forget(3);
            EXPECT_EQ(reads.find(3, ADDRESS, EPOCH), nullptr);
            EXPECT_EQ(Py_REFCNT(third.get()), 1);
            EXPECT_EQ(reads.find(1, ADDRESS, EPOCH), first.get());
            // Another epoch releases them all.
            PyRef later(test::pyEval("'read later'"));
            ASSERT_TRUE(reads.remember(1, ADDRESS, EPOCH + 1, later));
            EXPECT_EQ(Py_REFCNT(first.get()), 1);
            EXPECT_EQ(Py_REFCNT(again.get()), 1);
            EXPECT_EQ(reads.find(2, ADDRESS, EPOCH + 1), nullptr);
        }

        // Seeded walks of every step against a plain map: after each step the
        // values found for every field, address and epoch are the model's, and
        // each value is held once per field keeping it. The walks cross the
        // in-place count both ways (the lean road of remember and the general one).
        TEST_F(MemberReadsTest, SeededStepsAgainstAPlainMap)
        {
            constexpr std::uint64_t OTHER = ADDRESS + 8;
            // Holds 0 and PENDING beside two ordinary addresses, so that refusals and adoption
            // come up in the walks too.
            const std::uint64_t addresses[] = {0, ADDRESS, OTHER, MemberReads::PENDING};
            std::vector<PyRef *> values;
            // Six values for up to 16 kept keys, so one value is often held under several keys at
            // once.
            for (int i = 0; i < 6; ++i) {
                values.push_back(new PyRef(PyUnicode_FromFormat("value %d", i)));
            }
            PyRef not_plain(test::pyEval("[1]"));
            for (std::uint32_t seed = 1; seed <= 40; ++seed) {
                // Seeded by number, so a failure that prints its seed and step can be walked again
                // exactly.
                std::mt19937 rng(seed);
                const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
                auto *reads = new MemberReads;
                // The model: kept mirrors what is held, and address 0 means that none of it can be
                // found. Values marked stale therefore stay in kept while address is 0.
                std::uint64_t address = 0;
                std::uint64_t epoch = 0;
                std::map<std::uint32_t, PyObject *> kept;
                for (int step = 0; step < 300; ++step) {
                    // Keys 1 to 19, three more than the limit, so that a full object meets keys it
                    // has no room for.
                    const std::uint32_t key = 1 + static_cast<std::uint32_t>(pick(MemberReads::MAX_VALUES + 3));
                    // Mostly the address and epoch kept, so that runs of values build up.
                    const std::uint64_t at = pick(4) != 0 && address != 0 ? address : addresses[pick(4)];
                    const std::uint64_t in = pick(5) != 0 ? epoch : EPOCH + pick(2);
                    // Of 20 draws, 12 remember, 2 keep in place, 2 forget one key, and the
                    // remaining four go one each to forgetting all, marking stale, adopting, and
                    // remembering at a fixed address and epoch.
                    const std::size_t op = pick(20);
                    if (op < 12) {
                        PyObject *value = pick(10) == 0 ? not_plain.get() : values[pick(values.size())]->get();
                        const bool plain = value != not_plain.get();
                        EXPECT_EQ(reads->remember(key, at, in, value), at != 0 && plain) << seed << " " << step;
                        if (at != 0 && plain) {
                            // After a stale mark address is 0 and at is not, so this also drops
                            // the values that were held but not found.
                            if (at != address || in != epoch) {
                                kept.clear();
                                address = at;
                                epoch = in;
                            }
                            // A key already there is replaced even at the limit; a new one is then
                            // left out, though remember still answers true.
                            if (kept.count(key) != 0 || kept.size() < MemberReads::MAX_VALUES) {
                                kept[key] = value;
                            }
                        }
                    } else if (op < 14) {
                        // These are the conditions keepInPlace requires of its caller. Without the
                        // last one a key could be stored twice, and the model would count one
                        // reference too few.
                        if (reads->keepsFor(at, in) && reads->hasRoomInPlace() && kept.count(key) == 0) {
                            PyObject *value = values[pick(values.size())]->get();
                            reads->keepInPlace(key, Py_NewRef(value));
                            kept[key] = value;
                        }
                    } else if (op < 16) {
                        // Leaves address as it is, even when the last value goes.
                        reads->forget(key);
                        kept.erase(key);
                    } else if (op == 16) {
                        reads->forget();
                        kept.clear();
                        address = 0;
                    } else if (op == 17) {
                        // The values stay held, but none is found until the next remember.
                        reads->markStale();
                        address = 0;
                    } else if (op == 18) {
                        // PENDING is replaced by ADDRESS as the target, while 0 may pass: pending
                        // values adopted by 0 stay held and are no longer found.
                        reads->adopt(at == MemberReads::PENDING ? ADDRESS : at, in);
                        if (address == MemberReads::PENDING) {
                            address = at == MemberReads::PENDING ? ADDRESS : at;
                            epoch = in;
                        }
                    } else {
                        // A markStale's values go with the next remember of any address.
                        if (address == 0) {
                            kept.clear();
                        }
                        // The value is plain and the address is not 0, so this is accepted
                        // whatever state the object is in.
                        if (reads->remember(key, ADDRESS, EPOCH, values[0]->get())) {
                            if (address != ADDRESS || epoch != EPOCH) {
                                kept.clear();
                                address = ADDRESS;
                                epoch = EPOCH;
                            }
                            if (kept.count(key) != 0 || kept.size() < MemberReads::MAX_VALUES) {
                                kept[key] = values[0]->get();
                            }
                        }
                    }
                    // Reads back the whole range of keys after each step, those never kept
                    // included.
                    for (std::uint32_t k = 1; k <= MemberReads::MAX_VALUES + 3; ++k) {
                        PyObject *expected = nullptr;
                        if (address != 0 && kept.count(k) != 0) {
                            expected = kept[k];
                        }
                        ASSERT_EQ(reads->find(k, address, epoch), expected) << seed << " " << step << " " << k;
                        if (address != 0) {
                            ASSERT_EQ(reads->find(k, address, epoch + 1), nullptr);
                        }
                    }
                    // Compared with what is held, not with what can be found: after a stale mark
                    // the object is not empty.
                    ASSERT_EQ(reads->empty(), kept.empty()) << seed << " " << step;
                    for (PyRef *value : values) {
                        // Starts at 1 for the PyRef in values; a value kept under three keys must
                        // then count 4.
                        Py_ssize_t holders = 1;
                        for (const auto &[k, v] : kept) {
                            holders += v == value->get();
                        }
                        ASSERT_EQ(Py_REFCNT(value->get()), holders) << seed << " " << step;
                    }
                }
                // Deleted by hand so that the destructor has run, with whatever the walk left
                // behind, before the counts are read.
                delete reads;
                for (PyRef *value : values) {
                    ASSERT_EQ(Py_REFCNT(value->get()), 1) << seed;
                }
            }
            for (PyRef *value : values) {
                delete value;
            }
        }

    }

}
