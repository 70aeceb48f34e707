/*
 * Exercises the weak fixture list over a one-character struct: the order and uniqueness of its
 * entries, the weak and strong counts it leaves on its objects, and its answers to empty handles
 * and bad indexes.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "workspace/WeakFixtureVector.hpp"

namespace tvx
{
    namespace
    {

        struct Named
        {
            explicit Named(char name) : m_name(name) {}
            virtual ~Named() = default;
            char m_name;
        };

        using List = WeakFixtureVectorOf<Named>;

        // Locks each entry to read its character, so every object in the list must still be alive.
        std::string names(const List &list)
        {
            std::string result;
            for (std::size_t i = 0; i < list.size(); ++i) {
                result += list[i].lock()->m_name;
            }
            return result;
        }

        TEST(WeakFixtureVectorTest, KeepsDistinctFixturesInOrderAdded)
        {
            auto a = make_swine<Named>('A');
            auto b = make_swine<Named>('B');
            auto c = make_swine<Named>('C');
            List list(a);
            list.add(b);
            // The repeats take both paths: a matches the inline first entry, while b and c are
            // found in the vector.
            list.add(a);
            list.add(c);
            list.add(b);
            list.add(c);
            EXPECT_EQ(list.size(), 3u);
            EXPECT_EQ(names(list), "ABC");
            // Another handle to the same fixture is the same entry.
            swine_ptr<Named> also_a = a;
            list.add(also_a);
            EXPECT_EQ(list.size(), 3u);
        }

        TEST(WeakFixtureVectorTest, HoldsWeakCountsOnlyAndReleasesThem)
        {
            auto a = make_swine<Named>('A');
            auto b = make_swine<Named>('B');
            {
                List list;
                EXPECT_EQ(list.size(), 0u);
                list.add(a);
                list.add(b);
                EXPECT_EQ(a.weak_count(), 1u);
                EXPECT_EQ(b.weak_count(), 1u);
                EXPECT_EQ(a.use_count(), 1u);
                // The non-const operator returns a new weak reference, which raises the count of b
                // from 1 to 2.
                auto extra = list[1];
                EXPECT_EQ(b.weak_count(), 2u);
                // The list outlives a fixture: its block stays until the list goes.
                b.reset();
                // With the only strong handle gone the entry cannot be locked, yet size() still
                // counts it.
                EXPECT_THROW(list[1].lock(), std::exception);
                EXPECT_EQ(list.size(), 2u);
            }
            EXPECT_EQ(a.weak_count(), 0u);
        }

        TEST(WeakFixtureVectorTest, EmptyHandlesAndIndexesOutOfRange)
        {
            // Braces are needed: with parentheses this line would declare a function.
            List empty{swine_ptr<Named>()};
            EXPECT_EQ(empty.size(), 0u);
            empty.add(swine_ptr<Named>());
            EXPECT_EQ(empty.size(), 0u);

            auto a = make_swine<Named>('A');
            List one(a);
            try {
                one[1];
                FAIL() << "nothing thrown";
            } catch (const std::out_of_range &e) {
                EXPECT_STREQ(e.what(), "Index out of range");
            }
            // A const reference selects the const operator, so both overloads are checked.
            const List &view = one;
            EXPECT_THROW(view[5], std::out_of_range);
            EXPECT_EQ(view[0].get(), a.get());
        }

    }
}
