/*
 * Compares the location bits with a std::set of pairs over random marks, and checks that a column
 * too far is refused. Both storages are reached: one word per slot below slot 1024, and the sparse
 * matrix from there on. One object lives through all the random rounds, so a bit left by a clear
 * would show in the next round.
 */
#include "object_model/object/InitLocations.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/exception/Exceptions.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {

        using Location = InitLocations::Location;

        // Marks, unmarks and clears at random over the near slots and past them;
        // every location reads as a set of marked pairs does, also after a clear
        // that leaves words behind for the next use.
        TEST(InitLocationsTest, ReadsAsASetOfMarkedLocations)
        {
            std::mt19937 random(11);
            InitLocations locations;
            std::set<Location> model;
            for (int round = 0; round < 40; ++round) {
                // Even rounds stay in the near words; odd ones also reach slots 1024 to 1199,
                // which go to the sparse matrix.
                const std::uint32_t span = round % 2 == 0 ? 40 : 1200;
                for (int i = 0; i < 200; ++i) {
                    const Location at {static_cast<std::uint32_t>(random() % span),
                                       static_cast<std::uint32_t>(random() % (pack2::COLUMNS + 1))};
                    const bool value = random() % 3 != 0;
                    locations.set(at, value);
                    value ? (void)model.insert(at) : (void)model.erase(at);
                }
                // Two slots past the span are read too: nothing was marked there, so they must
                // read false.
                for (std::uint32_t slot = 0; slot < span + 2; ++slot) {
                    for (std::uint32_t column = 0; column <= pack2::COLUMNS; ++column) {
                        ASSERT_EQ(locations.get({slot, column}), model.count({slot, column}) == 1)
                            << "round " << round << " at " << slot << ", " << column;
                    }
                }
                locations.clear();
                model.clear();
            }
        }

        TEST(InitLocationsTest, AColumnPastAPackedWordIsRefusedAsBefore)
        {
            InitLocations locations;
            // Slot 3 alone would be near, but its column sends it to the sparse matrix like slot
            // 5000.
            for (const std::uint32_t slot : {3u, 5000u}) {
                EXPECT_EQ(test::descOf<InternalException>([&] { locations.set({slot, pack2::COLUMNS + 1}, true); }),
                          "SparseBoolMatrix: column out of range\n");
                // The refused set threw before m_far_used was raised, so get answers false without
                // asking the matrix.
                EXPECT_FALSE(locations.get({slot, pack2::COLUMNS + 1}));
            }
        }

    }
}
