/*
 * Checks the chain against small fixed lists of keys, each walked from its highest key down. The
 * helpers build the parts and join them under UID 7; the tests then compare whole walks, batches
 * of several sizes, and a fresh copy with the keys expected in part order.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/collections/full_text/FT_ChainIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "support/ModelKeyIterator.hpp"

namespace tvx
{
    namespace
    {
        using test::drain;
        using Keys = std::vector<std::uint64_t>;
        using Fixed = FT_FixedKeyIterator<UniqueAddress>;
        using Chain = FT_ChainIterator<UniqueAddress>;

        // Keys may be listed in any order, as the fixed iterator sorts them: {20, 1, 7} is walked
        // as 20, 7, 1.
        std::unique_ptr<Fixed> fixed(Keys keys)
        {
            std::vector<UniqueAddress> k;
            for (auto v : keys) {
                k.emplace_back(v);
            }
            return std::make_unique<Fixed>(k.data(), k.data() + k.size(), -1);
        }

        std::unique_ptr<Chain> chain(std::vector<Keys> parts)
        {
            Chain::Parts built;
            for (auto &keys : parts) {
                built.push_back(fixed(std::move(keys)));
            }
            return std::make_unique<Chain>(7, std::move(built));
        }

        TEST(FT_ChainIteratorTest, WalksEachPartToItsEndInTurn)
        {
            // Each part downwards; the parts in their order, whatever their keys.
            EXPECT_EQ(drain(*chain({{3, 9}, {20, 1}, {5}})), (Keys {9, 3, 20, 1, 5}));
            // Empty parts at the front, and two in a row in the middle, must not end the walk
            // early.
            EXPECT_EQ(drain(*chain({{}, {4}, {}, {}, {8, 2}})), (Keys {4, 8, 2}));
            EXPECT_TRUE(chain({{}, {}})->isEnd());
            EXPECT_TRUE(chain({})->isEnd());
        }

        TEST(FT_ChainIteratorTest, BatchesCrossPartsAsSingleStepsWould)
        {
            // Six keys in all, so the sizes run from single steps to the whole walk in one batch.
            // Size 4 gives 9, 3, 20, 7, then 1, 5, then 0, which ends the loop.
            for (std::size_t size = 1; size <= 6; ++size) {
                auto c = chain({{3, 9}, {}, {20, 1, 7}, {5}});
                std::vector<UniqueAddress> batch(size);
                Keys seen;
                while (std::size_t count = c->nextKeys(batch.data(), size)) {
                    // A short batch is allowed only at the end of the chain, never at the border
                    // between two parts.
                    EXPECT_TRUE(count == size || c->isEnd()) << size;
                    for (std::size_t i = 0; i < count; ++i) {
                        seen.push_back(batch[i].getValue());
                    }
                }
                EXPECT_EQ(seen, (Keys {9, 3, 20, 7, 1, 5})) << size;
            }
        }

        TEST(FT_ChainIteratorTest, CopiesBeginAgainAndStopEndsEveryPart)
        {
            auto c = chain({{3, 9}, {20, 1}});
            c->next(nullptr);
            c->next(nullptr);
            c->next(nullptr);
            // Three steps used up 9, 3 and 20, which puts the chain on the last key of its second
            // part.
            EXPECT_EQ(c->getKey().getValue(), 1u);
            auto copy = c->beginTyped(-1);
            EXPECT_EQ(copy->getUID(), 7u);
            EXPECT_EQ(drain(*copy), (Keys {9, 3, 20, 1}));
            EXPECT_EQ(c->find(7), c.get());
            EXPECT_EQ(c->find(12345), nullptr);
            c->detach();
            // Detaching keeps the position, and draining the copy did not move the original: just
            // key 1 is left.
            EXPECT_EQ(drain(*c), (Keys {1}));
            auto s = chain({{3, 9}, {20, 1}});
            s->stop();
            EXPECT_TRUE(s->isEnd());
            // A walk only: nothing joins, writes or signs it.
            EXPECT_THROW(s->join(UniqueAddress(3), -1), std::runtime_error);
            serial::Buffer out;
            EXPECT_THROW(s->serialize(out), std::runtime_error);
        }

    }
}
