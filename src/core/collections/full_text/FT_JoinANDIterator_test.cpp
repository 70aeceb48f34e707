/*
 * Checks the leapfrog intersection, the member group beneath it and the factory that builds it,
 * first on short hand-written lists and then on seeded random ones. The short cases pin down
 * order, repeats, detaching, distance, limits and mutation. The randomized batch tests build twin
 * joins over equal members, move one by next() and the other by nextKeys(), and compare the
 * JoinState that stateOf() takes of both; equal keys alone do not pass, because the members must
 * also stand in the same group order and on the same copies. The last test compares the join with
 * std::set_intersection. Wherever lists change under a join, the join is detached first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/full_text/FT_MemoryIndex.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/IteratorGroup.hpp"
#include "support/ModelKeyIterator.hpp"
#include "support/expect_throw.hpp"
#include "support/tag_index_doubles.hpp"

namespace tvx
{
    namespace
    {
        using test::drain;
        using test::makeList;
        using test::model;
        using Keys = std::vector<std::uint64_t>;
        using It = FT_Iterator<UniqueAddress>;
        using UAND = FT_JoinANDIterator<UniqueAddress, true>;
        using NAND = FT_JoinANDIterator<UniqueAddress, false>;

        // Builds a join of type J with one model leaf per list. The same direction goes to the
        // leaves and to the join, so every member starts at the end of its list from which the
        // leapfrog sets out.
        template <typename J> std::unique_ptr<J> make(std::vector<Keys> lists, int direction)
        {
            typename J::List members;
            for (auto &keys : lists) {
                members.push_back(model(keys, direction));
            }
            return std::make_unique<J>(std::move(members), direction);
        }

        // Probes a member for its next different key. From the first 7 of {7, 7, 7, 9} the answer
        // is 9, past two more copies; {7, 7} has no other key, so the probe returns false and the
        // output is not read.
        TEST(IteratorGroupTest, NextUniqueKeySkipsDuplicatesAndStopsAtTheEnd)
        {
            IteratorGroup<UniqueAddress>::List list;
            list.push_back(model(Keys{7, 7, 7, 9}, 1));
            list.push_back(model(Keys{7, 7}, 1));
            IteratorGroup<UniqueAddress> group(std::move(list));
            EXPECT_TRUE(list.empty());
            UniqueAddress key;
            auto it = group.begin();
            EXPECT_TRUE(it->nextUniqueKey(1, &key));
            EXPECT_EQ(key.getValue(), 9u);
            EXPECT_FALSE((it + 1)->nextUniqueKey(1, &key));
        }

        // The lead is moved up to 2 first, so that a step in either direction would find a key: 1
        // below or 3 above. Getting 1 for both -1 and 0 shows that only a positive direction means
        // up.
        TEST(IteratorGroupTest, NextKeyStepsDownForZeroAndBelow)
        {
            for (const int direction : {-1, 0}) {
                IteratorGroup<UniqueAddress> group(model(Keys{1, 2, 3}, 1), model(Keys{4}, 1));
                ++(*group.front());
                UniqueAddress key;
                EXPECT_TRUE(group.front().nextKey(direction, &key));
                EXPECT_EQ(key.getValue(), 1u) << direction;
            }
        }

        // Members are told apart by address, which stays the same while their owning pointers
        // change places. Swapping the lead with itself must leave the group as it was; swapping
        // with the second member must move both, not just overwrite the front.
        TEST(IteratorGroupTest, SwapFrontExchangesWithTheLead)
        {
            auto a = model(Keys{1}, 1);
            auto b = model(Keys{2}, 1);
            It *pa = a.get();
            It *pb = b.get();
            IteratorGroup<UniqueAddress> group(std::move(a), std::move(b));
            EXPECT_EQ(&*group.front(), pa);
            group.swapFront(group.begin());
            EXPECT_EQ(&*group.front(), pa);
            group.swapFront(group.begin() + 1);
            EXPECT_EQ(&*group.front(), pb);
            EXPECT_EQ(&**(group.begin() + 1), pa);
        }

        // Small intersections that can be followed by hand. Upward over {1, 3, 5, 7} and {3, 4,
        // 7}, the candidate 1 sends the second list to 3, which becomes the candidate; the first
        // list reaches 3 and it is yielded. After that the lists pass 5 and 4 without meeting and
        // agree again on 7.
        TEST(FT_JoinANDIteratorTest, WorkedSequences)
        {
            EXPECT_EQ(drain(*make<UAND>({{1, 3, 5, 7}, {3, 4, 7}}, 1), 1), (Keys{3, 7}));
            EXPECT_EQ(drain(*make<UAND>({{1, 3, 5, 7}, {3, 4, 7}}, -1), -1), (Keys{7, 3}));
            // No key is shared, and the constructor's own positioning already runs into the end: 2
            // sends the other list to 3, 3 sends the first to 4, and nothing at or above 4 is
            // left. No step is needed before isEnd() is true.
            EXPECT_TRUE(make<UAND>({{2, 4}, {1, 3}}, 1)->isEnd());
            EXPECT_TRUE(make<UAND>({{1, 2, 3}, {}, {1, 2, 3}}, -1)->isEnd());
            // The first list holds 5 twice and the second holds 8 twice. The non-unique join
            // yields both keys twice, following the member with the duplicates, where
            // std::set_intersection would give each once. The unique join over the same lists
            // yields 5 and 8 once.
            EXPECT_EQ(drain(*make<NAND>({{5, 5, 8}, {5, 8, 8}}, 1), 1), (Keys{5, 5, 8, 8}));
            EXPECT_EQ(drain(*make<UAND>({{5, 5, 8}, {5, 8, 8}}, 1), 1), (Keys{5, 8}));
            EXPECT_EQ(drain(*make<NAND>({{5, 5, 8}, {5, 8, 8}}, -1), -1), (Keys{8, 8, 5, 5}));
        }

        // Direction 0 is backward for the join and for its steps alike.
        TEST(FT_JoinANDIteratorTest, DirectionZeroWalksDown)
        {
            // The first key out is 7, the largest common one, so a join built with 0 starts from
            // the high end just as one built with -1 does.
            EXPECT_EQ(drain(*make<UAND>({{1, 3, 5, 7}, {3, 5, 7}}, 0), 1), (Keys{7, 5, 3}));
        }

        // The key handed out is the one the join stood on before the call. The second call
        // therefore still delivers 8 although its step runs off the lists, and the end shows only
        // afterwards. The repeated 5 in the first list does not come out again.
        TEST(FT_JoinANDIteratorTest, NextWritesBeforeStepping)
        {
            auto join = make<UAND>({{5, 5, 8}, {5, 8, 8}}, 1);
            UniqueAddress a, b;
            join->next(&a);
            join->next(&b);
            EXPECT_EQ(a.getValue(), 5u);
            EXPECT_EQ(b.getValue(), 8u);
            EXPECT_TRUE(join->isEnd());
        }

        // The leaves are built from the shared lists, so an assignment through l1 reaches the join
        // once it attaches again. The join must then find its place by key, since positions in the
        // old list no longer hold.
        TEST(FT_JoinANDIteratorTest, DetachResumesAtTheNextCommonKeyOfTheChangedLists)
        {
            auto l1 = makeList({1, 3, 5, 7, 9});
            auto l2 = makeList({3, 5, 7, 9});
            UAND::List members;
            members.push_back(model(l1, -1));
            members.push_back(model(l2, -1));
            UAND join(std::move(members), -1);
            // A null output is allowed: the call only steps. It drops 9 and leaves the join on 7,
            // the key that the change below removes from the first list.
            join.next(nullptr);
            ASSERT_EQ(join.getKey().getValue(), 7u);
            join.detach();
            *l1 = {1, 3, 5, 9};
            // With 7 gone from l1, the walk goes on at the next common key below it, so 5 and 3
            // remain. Nothing restarts at 9, which has already been taken.
            EXPECT_EQ(drain(join), (Keys{5, 3}));
            // Detaching a finished join must not revive it. Both lists still hold common keys at
            // this point, and the join has to stay at its end all the same.
            join.detach();
            EXPECT_TRUE(join.isEnd());
        }

        // A copy made by beginTyped() starts at the first key of the direction it is given, which
        // may differ from the original's: here an upward join gives a downward copy. Draining the
        // copy leaves the original on 5, so the two share no position.
        TEST(FT_JoinANDIteratorTest, CopiesKeepTheUidAndStartOver)
        {
            auto join = make<UAND>({{1, 3, 5, 7}, {3, 5, 7}}, 1);
            ++(*join);
            auto copy = join->beginTyped(-1);
            EXPECT_EQ(copy->getUID(), join->getUID());
            EXPECT_EQ(drain(*copy), (Keys{7, 5, 3}));
            EXPECT_EQ(join->getKey().getValue(), 5u);
        }

        // The signature depends on which members are joined and not on how they are walked, so
        // swapped members, the non-unique variant and the other direction all give the same 32
        // bytes. Equal signatures do not imply a small distance, though: compareTo() still reports
        // 1.0 for such a pair.
        TEST(FT_JoinANDIteratorTest, SignatureIgnoresOrderUniquenessAndDirection)
        {
            auto sig = [](const It &it) {
                std::vector<std::byte> s;
                it.getSignature(s);
                return s;
            };
            auto a = make<UAND>({{1, 2}, {2, 3}}, 1);
            auto b = make<UAND>({{2, 3}, {1, 2}}, 1);
            NAND::List members;
            members.push_back(model(Keys{2, 3}, 1));
            members.push_back(model(Keys{1, 2}, 1));
            auto c = std::make_unique<NAND>(std::move(members), -1);
            EXPECT_EQ(sig(*a), sig(*b));
            EXPECT_EQ(sig(*a), sig(*c));
            EXPECT_EQ(sig(*a).size(), 32u);
            EXPECT_DOUBLE_EQ(a->compareTo(*c), 1.0);
        }

        TEST(FT_JoinANDIteratorTest, DistanceIsTheMeanOfTheGreedyBestDistances)
        {
            auto x = makeList({1});
            auto y = makeList({2});
            auto z = makeList({3});
            // The join is returned straight from its constructor expression, so it is built in
            // place at the caller and need not be movable. Its leaves refer to the same x, y and z
            // in every call, which is what lets members of two joins count as equal.
            auto join = [](std::vector<test::ModelList> lists) {
                UAND::List members;
                for (auto &l : lists) {
                    members.push_back(model(l, -1));
                }
                return UAND(std::move(members), -1);
            };
            EXPECT_DOUBLE_EQ(join({x, y}).compareTo(join({y, x})), 0.0);
            // x finds itself at distance 0 and y is left with z at distance 1, so the mean over
            // two members is 0.5.
            EXPECT_DOUBLE_EQ(join({x, y}).compareTo(join({x, z})), 0.5);
            // A different number of members gives the full distance 1.0, even though x and y both
            // have an exact partner on the other side.
            EXPECT_DOUBLE_EQ(join({x, y}).compareTo(join({x, y, z})), 1.0);
            // One member: the member's distance to the other query, also when the
            // other one is the simple side.
            auto leaf = std::make_unique<test::ModelKeyIterator>(x, -1, 1);
            EXPECT_DOUBLE_EQ(join({x}).compareTo(*leaf), 0.0);
            EXPECT_DOUBLE_EQ(leaf->compareTo(join({x})), 0.0);
            EXPECT_DOUBLE_EQ(join({x, y}).compareTo(*leaf), 1.0);
        }

        // The first leapfrog made the second member the lead.
        TEST(FT_JoinANDIteratorTest, DumpListsMembersInGroupOrder)
        {
            auto join = make<UAND>({{1, 2}, {2, 3, 4}}, 1);
            std::ostringstream text, expected;
            join->dump(text);
            // The bracketed numbers are the list lengths, which identify the members: the
            // three-key list comes first. The address is printed through a const void pointer, so
            // the expected text uses the stream's own pointer format.
            expected << "AND@" << static_cast<const void *>(join.get()) << "[MODEL[3],MODEL[2]]";
            EXPECT_EQ(text.str(), expected.str());
        }

        // At or below 8 the lists offer 7 and 5, and 7 is missing from the second list, so the
        // answer is 5. Peeking for 4 finds nothing at or below it in either {5} or {7} and gives
        // an empty optional.
        TEST(FT_JoinANDIteratorTest, PeekFindsTheLargestCommonCandidate)
        {
            auto join = make<UAND>({{1, 3, 5, 7, 9}, {3, 5, 9}}, -1);
            EXPECT_EQ(join->peek(UniqueAddress(8))->getValue(), 5u);
            EXPECT_FALSE(make<UAND>({{5}, {7}}, -1)->peek(UniqueAddress(4)).has_value());
        }

        // Walking down, the limit itself is excluded. A limit of 6 leaves 9 and 7 and cuts off the
        // common 5. A limit of 9 meets the join standing on 9, leaves it no key at all, and so
        // returns false and ends the join.
        TEST(FT_JoinANDIteratorTest, LimitByEndsOnTheFirstRefusingMember)
        {
            auto join = make<UAND>({{3, 5, 7, 9}, {5, 7, 9}}, -1);
            EXPECT_TRUE(join->limitBy(UniqueAddress(6)));
            EXPECT_EQ(drain(*join), (Keys{9, 7}));
            auto ended = make<UAND>({{3, 5, 7, 9}, {5, 7, 9}}, -1);
            EXPECT_FALSE(ended->limitBy(UniqueAddress(9)));
            EXPECT_TRUE(ended->isEnd());
        }

        // joinBound before limitBy; the other order is the members' to refuse.
        TEST(FT_JoinANDIteratorTest, JoinBoundAfterALimitIsRefusedByTheMembers)
        {
            using Leaf = FT_IndexIterator<FT_MemoryIndex<UniqueAddress>, UniqueAddress, std::uint64_t>;
            // The leaves are made from raw ranges over these vectors. They are declared before the
            // join and are not changed later, so the ranges stay valid for as long as the join
            // exists.
            const std::vector<UniqueAddress> a{UniqueAddress(3), UniqueAddress(5), UniqueAddress(7), UniqueAddress(9)};
            const std::vector<UniqueAddress> b{UniqueAddress(3), UniqueAddress(5), UniqueAddress(7)};
            auto leaf = [](const std::vector<UniqueAddress> &keys) {
                return std::make_unique<Leaf>(FT_MemoryIndex<UniqueAddress>(keys.data(), keys.data() + keys.size()),
                                              -1, std::nullopt, std::vector<std::uint64_t>{});
            };
            UAND join(leaf(a), leaf(b), -1);
            ASSERT_EQ(join.getKey().getValue(), 7u);
            // Joining the bound to the key the join already stands on is permitted and must not
            // move it.
            join.joinBound(UniqueAddress(7));
            EXPECT_EQ(join.getKey().getValue(), 7u);
            EXPECT_TRUE(join.limitBy(UniqueAddress(4)));
            EXPECT_EQ(test::descOf<InternalException>([&] { join.joinBound(UniqueAddress(5)); }),
                      "Operation not permitted over bounded iterator\n");
            // The refused joinBound() left the join where it was, on 7, and the limit still in
            // force: 5 comes out, 3 does not.
            EXPECT_EQ(drain(join), (Keys{7, 5}));
        }

        // A mutator moves one member behind the join's back, which would leave the group
        // disagreeing about the current key. mutateInner() has to bring the members together again
        // before it returns, and the key read at the end proves that it did.
        TEST(FT_JoinANDIteratorTest, MutateInnerResynchronises)
        {
            auto join = make<UAND>({{1, 3, 5}, {1, 3, 5}}, -1);
            int calls = 0;
            auto r = join->mutateInner([&](It &it) {
                ++calls;
                if (dynamic_cast<test::ModelKeyIterator *>(&it)) {
                    --it;
                }
                return std::pair<bool, bool>(true, true);
            });
            // There are two members but only one call: an answer of (true, true) ends the visit.
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(r, (std::pair<bool, bool>(true, true)));
            auto r2 = join->mutateInner([](It &it) {
                if (dynamic_cast<test::ModelKeyIterator *>(&it)) {
                    it.join(UniqueAddress(3), -1);
                    return std::pair<bool, bool>(true, true);
                }
                return std::pair<bool, bool>(false, true);
            });
            EXPECT_EQ(r2, (std::pair<bool, bool>(true, true)));
            // The mutator sent one iterator to 3 and touched no other, so the join can report 3
            // only if it took its key afresh from the members.
            EXPECT_EQ(join->getKey().getValue(), 3u);
        }

        // Walks through the release cases in turn: nothing collected gives null, a single member
        // comes back as the same object, two members give a join, and a null among them gives
        // null.
        TEST(FT_ANDIteratorFactoryTest, ReleaseRules)
        {
            FT_ANDIteratorFactory<UniqueAddress, true> factory;
            EXPECT_EQ(factory.release(-1), nullptr);
            auto leaf = model(Keys{1}, -1);
            It *raw = leaf.get();
            factory.add(std::move(leaf));
            // The released iterator is a temporary that dies at the end of this statement. raw is
            // only compared as an address and must not be used afterwards.
            EXPECT_EQ(factory.release(-1).get(), raw);
            // The released member leaves nothing behind that a later join would take.
            factory.add(model(Keys{1, 2}, -1));
            factory.add(model(Keys{2, 3}, -1));
            auto join = factory.release(-1);
            ASSERT_NE(dynamic_cast<UAND *>(join.get()), nullptr);
            EXPECT_EQ(drain(*join), (Keys{2}));
            factory.add(model(Keys{1}, -1));
            // The null is added between two usable members, so neither a member before it nor one
            // after it can bring the result back.
            factory.add(nullptr);
            factory.add(model(Keys{1}, -1));
            EXPECT_EQ(factory.release(-1), nullptr);
            // A separate factory, so that the null released below can come only from clear() and
            // not from the null added above.
            FT_ANDIteratorFactory<UniqueAddress, false> other;
            other.add(model(Keys{1}, -1));
            other.clear();
            EXPECT_EQ(other.release(-1), nullptr);
        }

        // What a walk sees of a join: the keys taken, then its key (or the end), the
        // group order as indices of the members built, and each member's key and
        // whether its next item repeats it (which copy of a repeated key it stands on).
        struct JoinState
        {
            Keys m_keys;
            bool m_end = false;
            // Holds 0 once the join is at its end, and a finished member is recorded the same way.
            // The random lists hold keys from 1 upwards, so 0 cannot be mistaken for a real key.
            std::uint64_t m_key = 0;
            std::vector<std::size_t> m_order;
            Keys m_member_keys;
            std::vector<bool> m_member_repeats;

            // Compares all fields, so one added later takes part in the comparison without further
            // work. It must then be printed below as well, or a failure may show two states that
            // look alike.
            bool operator==(const JoinState &) const = default;
        };

        // Googletest prints values through this operator when an assertion fails. It has to stay
        // in the namespace of JoinState to be found by argument-dependent lookup.
        std::ostream &operator<<(std::ostream &os, const JoinState &state)
        {
            os << "keys";
            for (auto k : state.m_keys) {
                os << " " << k;
            }
            os << " end " << state.m_end << " key " << state.m_key << " order";
            for (auto i : state.m_order) {
                os << " " << i;
            }
            os << " members";
            for (auto k : state.m_member_keys) {
                os << " " << k;
            }
            os << " repeats";
            for (bool r : state.m_member_repeats) {
                os << " " << r;
            }
            return os;
        }

        // Reads the join and its members without moving them. built lists the leaves in the order
        // they were made, so a member's index there stays the same however the leapfrog reorders
        // the group: an order of "1 0" means the second leaf now leads.
        JoinState stateOf(const UAND &join, const std::vector<const It *> &built, Keys keys)
        {
            JoinState state;
            state.m_keys = std::move(keys);
            state.m_end = join.isEnd();
            // The end is asked first because there is no key to read there. The members below get
            // the same treatment, each for itself, since some can still have keys when the join
            // has ended.
            state.m_key = state.m_end ? 0 : join.getKey().getValue();
            join.forAll([&](const It &member) {
                const auto at = std::find(built.begin(), built.end(), &member);
                state.m_order.push_back(static_cast<std::size_t>(at - built.begin()));
                state.m_member_keys.push_back(member.isEnd() ? 0 : member.getKey().getValue());
                state.m_member_repeats.push_back(!member.isEnd() && member.isNextKeyDuplicated());
                // Returning true keeps the visit going; false would stop it and leave the later
                // members out of the state.
                return true;
            });
            return state;
        }

        // The state each twin is left in after `n` keys: taken one next() at a time
        // from `stepped`, as one batch in place from `batched`.
        std::pair<JoinState, JoinState> afterOneBatch(UAND &stepped, const std::vector<const It *> &stepped_built,
                                                      UAND &batched, const std::vector<const It *> &batched_built,
                                                      std::size_t n)
        {
            Keys one_by_one;
            // Stops early if the join ends, so fewer than n keys may be taken. The batch has to
            // match that: with 3 keys left and n at 10, both sides must give 3 keys and stand at
            // the end.
            for (std::size_t i = 0; i < n && !stepped.isEnd(); ++i) {
                UniqueAddress key;
                stepped.next(&key);
                one_by_one.push_back(key.getValue());
            }
            std::vector<UniqueAddress> out(n);
            // Only the first count slots are filled with keys; the rest of out keeps its default
            // values and is not read.
            const std::size_t count = batched.nextKeys(out.data(), n);
            Keys in_batch;
            for (std::size_t i = 0; i < count; ++i) {
                in_batch.push_back(out[i].getValue());
            }
            return {stateOf(stepped, stepped_built, std::move(one_by_one)),
                    stateOf(batched, batched_built, std::move(in_batch))};
        }

        // Batches taken in place against the same batches taken one next() at a
        // time, from twin joins over the same posting lists (every form: one item,
        // an array, a sorted vector, a b-index of several blocks), with in-memory
        // lists holding repeated keys, model leaves that lend no block, limited
        // leaves, joins ahead, and detaches with tag changes flushed meanwhile. After
        // every batch the keys, the position, the group order and every member's key
        // agree.
        TEST(FT_JoinANDIteratorTest, NextKeysInPlaceLeavesTheJoinAsSteppingWould)
        {
            constexpr std::uint64_t RANGE = 6000;
            const std::size_t sizes[] = {1, 3, 40, 700, 2500, 5000};
            // A fixed seed makes every run repeat the same rounds, so the round number in a
            // failure is enough to reproduce it.
            std::mt19937_64 rng(23);
            for (int round = 0; round < 120; ++round) {
                SCOPED_TRACE(round);
                const int direction = round % 2 ? 1 : -1;
                const std::size_t members = 2 + rng() % 3;
                test::TagSpace space;
                // Owns the keys of the in-memory leaves, which are built from raw ranges over
                // these vectors. It lives for the whole round and so outlasts both joins. Growing
                // the outer vector moves only the shared pointers, not the keys.
                std::vector<std::shared_ptr<std::vector<UniqueAddress>>> memory;
                // Drawn once per member and used for both twins. The first ten rounds alternate
                // kinds 4 and 5, which have the longest posting lists; later rounds take a posting
                // list eight times in ten and one of the special kinds otherwise.
                std::vector<int> kinds;
                for (std::size_t m = 0; m < members; ++m) {
                    // 0-5: posting lists; 6: in memory, with repeats; 7: a model leaf; 8: limited.
                    const int kind = round < 10 ? 4 + int(m % 2) : int(rng() % 10 < 8 ? rng() % 6 : 6 + rng() % 3);
                    kinds.push_back(kind);
                    // A posting list's kind is also its index into sizes; the special kinds all
                    // take 2500. This is the number of draws, and equal draws may fall together,
                    // so a list can end up shorter.
                    const std::size_t size = sizes[kind < 6 ? kind : 4];
                    auto batch = space.index().getBatchOperation();
                    for (std::size_t i = 0; i < size; ++i) {
                        batch->addTag({UniqueAddress(1 + rng() % RANGE), nullptr}, TagAddress(m + 1));
                    }
                    batch->flush(nullptr, nullptr, nullptr, nullptr);
                    auto keys = std::make_shared<std::vector<UniqueAddress>>();
                    if (kind == 6) {
                        for (std::size_t i = 0; i < 3000; ++i) {
                            // Gives odd keys only, from 1 to 2999 * 2 + 1 = 5999. With 3000 draws
                            // from 3000 possible values, repeats are practically certain, and
                            // those repeats are what this kind is for.
                            keys->push_back(UniqueAddress(1 + rng() % (RANGE / 2) * 2));
                        }
                        std::sort(keys->begin(), keys->end());
                    }
                    memory.push_back(keys);
                }
                // Drawn outside makeJoin so that both twins get the same limit. makeJoin must not
                // draw from rng itself, or the second twin would differ from the first.
                const std::uint64_t limit = 1 + rng() % RANGE;
                std::vector<const It *> built[2];
                const auto makeJoin = [&](int twin) {
                    UAND::List list;
                    for (std::size_t m = 0; m < members; ++m) {
                        std::unique_ptr<It> leaf;
                        if (kinds[m] == 6) {
                            const auto &keys = *memory[m];
                            leaf = std::make_unique<FT_IndexIterator<FT_MemoryIndex<UniqueAddress>, UniqueAddress,
                                                                     std::uint64_t>>(
                                FT_MemoryIndex<UniqueAddress>(keys.data(), keys.data() + keys.size()), direction,
                                std::nullopt, std::vector<std::uint64_t> {});
                        } else if (kinds[m] == 7) {
                            auto values = space.valuesOf(TagAddress(m + 1));
                            // The conditional yields a list of its own, an empty one if the tag
                            // has no values, so later flushes into the space do not reach this
                            // leaf.
                            leaf = model(values ? *values : Keys {}, direction);
                        } else {
                            leaf = space.index().makeIterator(TagAddress(m + 1), direction);
                            if (kinds[m] == 8) {
                                leaf->limitBy(UniqueAddress(limit));
                            }
                        }
                        // The address is noted before ownership moves into the list. Moving the
                        // unique_ptr leaves the leaf where it is, so stateOf() can still recognise
                        // it inside the join.
                        built[twin].push_back(leaf.get());
                        list.push_back(std::move(leaf));
                    }
                    return std::make_unique<UAND>(std::move(list), direction);
                };
                auto stepped = makeJoin(0);
                auto batched = makeJoin(1);
                // The twins must agree before anything is taken; otherwise a later mismatch would
                // say nothing about nextKeys().
                ASSERT_EQ(stateOf(*batched, built[1], {}), stateOf(*stepped, built[0], {}));
                for (int action = 0; action < 200 && !stepped->isEnd(); ++action) {
                    // Of twenty draws, one detaches, one joins ahead and the other eighteen take a
                    // batch, so batches often start from a position that a detach or a jump has
                    // left behind.
                    const auto op = rng() % 20;
                    if (op == 0) {
                        stepped->detach();
                        batched->detach();
                        // Half of the detaches are followed by no change at all, so that attaching
                        // again is also tried on lists that stayed as they were.
                        if (rng() % 2) {
                            // The flush a detach comes before: tags dropped and added
                            // in every posting list (the model leaves keep theirs).
                            auto batch = space.index().getBatchOperation();
                            for (std::size_t m = 0; m < members; ++m) {
                                for (int i = 0; i < 30; ++i) {
                                    const UniqueAddress value(1 + rng() % RANGE);
                                    if (rng() % 2) {
                                        batch->addTag({value, nullptr}, TagAddress(m + 1));
                                    } else {
                                        batch->removeTag({value, nullptr}, TagAddress(m + 1));
                                    }
                                }
                            }
                            batch->flush(nullptr, nullptr, nullptr, nullptr);
                        }
                    } else if (op == 1) {
                        const std::uint64_t at = stepped->getKey().getValue();
                        const std::uint64_t jump = rng() % 200;
                        // The target never lies behind the current key. Going down, the jump is
                        // cut to the key itself because the type is unsigned: from 50 with a jump
                        // of 180 the target is 0 rather than a huge wrapped number. A jump of 0
                        // asks for the key the join already stands on.
                        const UniqueAddress target(direction > 0 ? at + jump : at - std::min(at, jump));
                        ASSERT_EQ(batched->join(target, direction), stepped->join(target, direction));
                    } else {
                        const auto [by_step, by_batch] =
                            afterOneBatch(*stepped, built[0], *batched, built[1], 1 + rng() % 40);
                        ASSERT_EQ(by_batch, by_step) << "action " << action;
                    }
                }
            }
        }

        // In-memory lists that repeat keys, twice or three times, as leaves that lend
        // their blocks: a batch read in place stops before a key some block repeats,
        // so every member stands on the copy its own join would pick. After every
        // batch of every size the keys, the position, the group order and every
        // member's key and repeat agree with the same batch taken one next() at a
        // time.
        TEST(FT_JoinANDIteratorTest, NextKeysInPlaceOverRepeatedKeysLeavesTheJoinAsSteppingWould)
        {
            using MemoryLeaf = FT_IndexIterator<FT_MemoryIndex<UniqueAddress>, UniqueAddress, std::uint64_t>;
            std::mt19937_64 rng(31);
            for (int round = 0; round < 80; ++round) {
                SCOPED_TRACE(round);
                const int direction = round % 2 ? 1 : -1;
                const std::size_t members = 2 + round % 3;
                // Sized in advance and filled completely before the leaves take raw ranges over
                // the inner vectors. Adding keys after that point could leave those ranges
                // dangling.
                std::vector<std::vector<UniqueAddress>> lists(members);
                for (std::size_t m = 0; m < members; ++m) {
                    // Dense lists of few keys, so that common keys come close together.
                    const std::uint64_t stride = 1 + rng() % 3;
                    const int percent_repeated = int(rng() % 60);
                    // Start and stride each lie between 1 and 3. Two lists can miss each other
                    // entirely, such as stride 2 from 1 and from 2; the join then ends at once and
                    // the round checks only its starting state.
                    for (std::uint64_t key = 1 + rng() % 3; key < 400; key += stride) {
                        const int copies = int(rng() % 100) < percent_repeated ? 2 + int(rng() % 2) : 1;
                        // Copies go in at the back while key rises, so each list is sorted, with
                        // equal keys side by side, and needs no sort.
                        lists[m].insert(lists[m].end(), copies, UniqueAddress(key));
                    }
                }
                std::vector<const It *> built[2];
                const auto makeJoin = [&](int twin) {
                    UAND::List list;
                    for (const auto &keys : lists) {
                        auto leaf = std::make_unique<MemoryLeaf>(
                            FT_MemoryIndex<UniqueAddress>(keys.data(), keys.data() + keys.size()), direction,
                            std::nullopt, std::vector<std::uint64_t> {});
                        built[twin].push_back(leaf.get());
                        list.push_back(std::move(leaf));
                    }
                    return std::make_unique<UAND>(std::move(list), direction);
                };
                auto stepped = makeJoin(0);
                auto batched = makeJoin(1);
                ASSERT_EQ(stateOf(*batched, built[1], {}), stateOf(*stepped, built[0], {}));
                // Needs no cap on the number of batches: each asks for at least one key and the
                // join is not at its end, so every pass uses up some of the lists.
                while (!stepped->isEnd()) {
                    const auto [by_step, by_batch] =
                        afterOneBatch(*stepped, built[0], *batched, built[1], 1 + rng() % 24);
                    ASSERT_EQ(by_batch, by_step);
                }
                EXPECT_TRUE(batched->isEnd());
            }
        }

        // Random lists against std::set_intersection, both directions, with seeks and
        // a detach and a change of the lists at a random point.
        TEST(FT_JoinANDIteratorTest, ModelOfRandomLists)
        {
            std::mt19937_64 rng(19);
            for (int round = 0; round < 60; ++round) {
                const int direction = round % 2 ? 1 : -1;
                const std::size_t members = 2 + round % 3;
                std::vector<test::ModelList> lists = test::randomLists(rng, members, 300, 300, 400);
                // Computes the expected walk from the lists as they are at the moment of the call,
                // folding them together one at a time. It is called once before the lists change
                // and once after. std::set_intersection requires sorted input, so the lists must
                // be kept ascending whatever the direction.
                auto expected_of = [&] {
                    Keys acc = *lists[0];
                    for (std::size_t m = 1; m < members; ++m) {
                        Keys out;
                        std::set_intersection(acc.begin(), acc.end(), lists[m]->begin(), lists[m]->end(),
                                              std::back_inserter(out));
                        acc = out;
                    }
                    return test::inDirection(acc, direction);
                };
                UAND::List ms;
                for (auto &l : lists) {
                    ms.push_back(model(l, direction));
                }
                UAND join(std::move(ms), direction);
                const Keys expected = expected_of();
                // The full walk is checked on a copy, which leaves the join itself at its first
                // key for the seeks below.
                auto copy = join.beginTyped(direction);
                ASSERT_EQ(drain(*copy, direction), expected);

                // Seeks ahead land on the model's bound from the current key.
                std::size_t seen = 0;
                while (!join.isEnd() && seen < 5) {
                    // Up to 39 ahead of the current key in the direction of the walk, and never
                    // below 0 when going down.
                    const std::uint64_t target = direction > 0 ? join.getKey().getValue() + rng() % 40
                                                               : join.getKey().getValue() - std::min<std::uint64_t>(join.getKey().getValue(), rng() % 40);
                    const bool found = join.join(UniqueAddress(target), direction);
                    // expected is already in walk order, so the first key at or past the target is
                    // where the join must land. Going down through 9, 7, 5 with a target of 6,
                    // that is 5. If there is none, join() must return false.
                    auto bound = std::find_if(expected.begin(), expected.end(), [&](std::uint64_t k) {
                        return direction > 0 ? k >= target : k <= target;
                    });
                    ASSERT_EQ(found, bound != expected.end());
                    if (found) {
                        ASSERT_EQ(join.getKey().getValue(), *bound);
                    }
                    ++seen;
                }
                // A seek may have run off the lists, or they may have had nothing in common. There
                // is then no key to resume from, so the detach part is skipped for this round.
                if (join.isEnd()) {
                    continue;
                }
                const std::uint64_t at = join.getKey().getValue();
                join.detach();
                // The "flush": drop and add keys in every list.
                test::changeLists(lists, rng, 40, 400);
                // The expectation is worked out again from the changed lists and cut to start from
                // the key held at the detach. Keys added behind that point must not appear, while
                // those added ahead of it must.
                const Keys resumed_expected = test::keysFrom(expected_of(), at, direction);
                ASSERT_EQ(drain(join, direction), resumed_expected) << round;
            }
        }

    }
}
