/*
 * Checks that catalogue entries survive a commit and reopen, and that absent and duplicate names
 * are refused with exact messages.
 */
#include <gtest/gtest.h>

#include "object_model/ObjectCatalogue.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/expect_throw.hpp"

namespace tvx::object_model
{
    namespace
    {
        // The least the addUnique template asks of an object: a getAddress() whose result converts
        // to std::uint64_t. Its key comes from get_type_name.
        struct Singleton
        {
            std::uint64_t m_address;
            std::uint64_t getAddress() const { return m_address; }
        };

        TEST(ObjectCatalogueTest, EntriesAreFoundAfterReopening)
        {
            test::FixtureBench bench;
            ObjectCatalogue &catalogue = bench.m_fixture->getObjectCatalogue();
            Singleton one {0x1234};
            catalogue.addUnique(one);
            catalogue.addUnique("tvx::GC0", 0x5678);
            EXPECT_TRUE(bench.commit());
            // The first fixture is released before the bench opens another, so the catalogue is
            // taken anew below and the old reference is not used again.
            bench.m_fixture.reset();
            bench.open();
            ObjectCatalogue &reopened = bench.m_fixture->getObjectCatalogue();
            EXPECT_EQ(ObjectCatalogue::addressOf(reopened.findUnique<Singleton>()), 0x1234u);
            EXPECT_EQ(ObjectCatalogue::addressOf(reopened.findUnique("tvx::GC0")), 0x5678u);
            EXPECT_EQ(reopened.size(), 2u);
        }

        TEST(ObjectCatalogueTest, MissingAndDoubleEntriesAreRefused)
        {
            test::FixtureBench bench;
            ObjectCatalogue &catalogue = bench.m_fixture->getObjectCatalogue();
            EXPECT_EQ(test::descOf<InternalException>([&] { catalogue.findUnique("tvx::object_model::ClassFactory"); }),
                      "Object of type tvx::object_model::ClassFactory not found in the catalogue\n");
            catalogue.addUnique("tvx::object_model::TagIndex", 1);
            EXPECT_EQ(test::descOf<InternalException>([&] { catalogue.addUnique("tvx::object_model::TagIndex", 2); }),
                      "Object of type tvx::object_model::TagIndex already exists in the catalogue\n");
            // The refused add carried address 2; the entry must still hold 1, the address of the
            // first add.
            EXPECT_EQ(ObjectCatalogue::addressOf(catalogue.findUnique("tvx::object_model::TagIndex")), 1u);
        }

    }
}
