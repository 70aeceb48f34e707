/*
 * Applies a seeded stream of random changes to one index and mirrors them in a std::set, which
 * then tells the items, form and return values to expect. A step records the form, changes both
 * sides and passes the predicted form to the check. The old form is part of the prediction because
 * large forms do not shrink when items go. A failed fatal assertion leaves only the check, so the
 * test loop looks at the failure flag before it takes another step.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "core/collections/b_index/mb_index.hpp"
#include "support/mb_index_fixture.hpp"

namespace tvx
{
    namespace
    {
        using test::U64Morph;
        using Items = std::vector<std::uint64_t>;

        // The form the rules give for a model of `size` items, from the form before.
        bindex::type sizedForm(bindex::type before, std::size_t size, std::uint32_t limit)
        {
            // Large forms depend on history as well as size: a sorted vector erased down to 3
            // items stays a sorted vector, while three inserts into an empty index give array_3.
            if (before >= bindex::sorted_vector) {
                return before == bindex::sorted_vector && size > limit ? bindex::bindex : before;
            }
            if (size <= 4) {
                // The form values 0 to 4 equal the number of items held, so the size converts
                // directly.
                return bindex::type(size);
            }
            return size > limit ? bindex::bindex : bindex::sorted_vector;
        }

        // Random inserts, erases and bulk calls (with repeated and already present
        // items) against a std::set; after each step the form, the items (copied and
        // walked both ways), a reopening from the stored pair and the live
        // allocations are checked.
        class MorphModel
        {
        public:
            // A limit of 12 against 64 possible keys puts the change to a b-index within reach of
            // a short run.
            explicit MorphModel(std::uint32_t seed) : m_rng(seed), m_index(m_space.m_memspace, bindex::empty, 12) {}

            void step()
            {
                const bindex::type before = m_index.getIndexType();
                const int op = int(m_rng() % 8);
                if (op < 3) {
                    const std::uint64_t item = key();
                    if (!m_index.findExisting(item)) {
                        m_index.insert(item);
                        m_model.insert(item);
                    }
                    check(sizedForm(before, m_model.size(), m_index.getMaxSortedVectorSize()));
                } else if (op < 5) {
                    // Half of the draws aim at the smallest held item so that erases hit; the
                    // others may name an absent key, which must change nothing.
                    const std::uint64_t item = m_rng() % 2 == 0 && !m_model.empty() ? *m_model.begin() : key();
                    m_index.erase(item);
                    m_model.erase(item);
                    check(before <= bindex::array_4 ? bindex::type(m_model.size()) : before);
                } else if (op < 7) {
                    const Items input = batch();
                    std::set<std::uint64_t> fresh;
                    for (std::uint64_t x : input) {
                        if (!m_model.count(x)) {
                            fresh.insert(x);
                        }
                    }
                    // The form is chosen from the new elements counted one by one.
                    std::size_t counted = 0;
                    for (std::uint64_t x : input) {
                        counted += m_model.count(x) == 0;
                    }
                    test::Recorder<std::uint64_t> seen;
                    const auto result = m_index.bulkInsertUnique(input.begin(), input.end(), &seen.m_fn);
                    EXPECT_EQ(result.first, input.size());
                    EXPECT_EQ(result.second, fresh.size());
                    EXPECT_EQ(std::set<std::uint64_t>(seen.m_seen.begin(), seen.m_seen.end()), fresh);
                    m_model.insert(fresh.begin(), fresh.end());
                    bindex::type form = before;
                    if (!fresh.empty() && before != bindex::bindex) {
                        // The model already holds the fresh items, so they are taken off first.
                        // With 10 held and one new key given three times, n is 11 - 1 + 3 = 13,
                        // which is over 12 and gives a b-index for 11 items.
                        const std::size_t n = m_model.size() - fresh.size() + counted;
                        if (n <= 4) {
                            // A small form's value is its old item count, which is below n here; a
                            // sorted vector's is not, so it stays. For {8, 8} into empty, 0 < 2
                            // holds and the one distinct item gives itty.
                            form = before < n ? bindex::type(m_model.size()) : before;
                        } else if (n > m_index.getMaxSortedVectorSize()) {
                            form = bindex::bindex;
                        } else if (before <= bindex::array_4) {
                            form = bindex::sorted_vector;
                        }
                    }
                    check(form);
                } else {
                    const Items input = batch();
                    std::size_t gone = 0;
                    for (std::uint64_t x : std::set<std::uint64_t>(input.begin(), input.end())) {
                        gone += m_model.erase(x);
                    }
                    EXPECT_EQ(m_index.bulkErase(input.begin(), input.end(), nullptr), gone);
                    check(before <= bindex::array_4 ? bindex::type(m_model.size()) : before);
                }
            }

            void check(bindex::type form)
            {
                const Items expected(m_model.begin(), m_model.end());
                ASSERT_EQ(m_index.getIndexType(), form) << m_steps;
                ASSERT_EQ(test::itemsOf(m_index), expected) << m_steps;
                ASSERT_EQ(m_index.size(), expected.size());
                ASSERT_EQ(walk(1), expected) << m_steps;
                ASSERT_EQ(walk(-1), Items(expected.rbegin(), expected.rend())) << m_steps;
                // The second handle is still open when the allocations are counted, so opening one
                // must not allocate.
                U64Morph reopened(m_space.m_memspace, m_index.getAddress(), m_index.getIndexType(), 12);
                ASSERT_EQ(test::itemsOf(reopened), expected) << m_steps;
                ASSERT_EQ(m_space.liveAllocations().size(), test::formAllocations(m_index)) << m_steps;
                ++m_steps;
            }

            const std::set<std::uint64_t> &model() const { return m_model; }

        private:
            // Declared before m_index, which is constructed on this space and destroyed before it.
            test::TestDRAMSpace m_space;
            std::mt19937 m_rng;
            U64Morph m_index;
            std::set<std::uint64_t> m_model;
            int m_steps = 0;

            std::uint64_t key() { return m_rng() % 64; }

            Items walk(int direction) const
            {
                Items out;
                for (auto it = m_index.beginJoin(direction); !it.isEnd();) {
                    out.push_back(*it);
                    if (direction > 0) {
                        ++it;
                    } else {
                        --it;
                    }
                }
                return out;
            }

            // Mostly small batches, some larger than the limit; repeats and held items.
            Items batch()
            {
                const std::size_t n = m_rng() % 5 == 0 ? 5 + m_rng() % 30 : m_rng() % 4;
                Items out;
                for (std::size_t i = 0; i < n; ++i) {
                    // The test for i > 0 keeps back() from being called on an empty vector.
                    out.push_back(i > 0 && m_rng() % 4 == 0 ? out.back() : key());
                }
                return out;
            }
        };

        TEST(MorphingBIndexModelTest, RandomStepsMatchTheModel)
        {
            // Each seed starts from an empty index, since a run that has reached the b-index does
            // not return to the small forms. The generator's sequence is fixed by its seed, so a
            // reported seed replays the same steps.
            for (std::uint32_t seed = 1; seed <= 30; ++seed) {
                MorphModel model(seed);
                for (int i = 0; i < 120 && !::testing::Test::HasFatalFailure(); ++i) {
                    model.step();
                }
                ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "seed " << seed;
            }
        }

    }
}
