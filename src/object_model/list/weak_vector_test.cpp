/*
 * Checks the weak registry of iterators together with the two helpers that walk it,
 * restoreIterators and detachIterators. Each test holds the strong pointers itself and resets some
 * of them, which expires the matching entries while the registry still counts them. A shared log
 * captures the calls and their order, and size() shows which operations drop expired entries:
 * registering and restoring do, iterating and detaching do not.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "object_model/list/BaseIterator.hpp"
#include "object_model/list/weak_vector.hpp"

namespace tvx::object_model
{
    namespace
    {
        // Records what the collection asked of it.
        struct Probe
        {
            std::string m_name;
            // Not owned: the log is declared before the probes in each test and so outlives them.
            std::vector<std::string> *m_log;
            bool m_detached = false;

            void restore() { m_log->push_back("restore " + m_name); }
            // Leaves the log alone, so the log holds restore calls and nothing else.
            void detach() { m_detached = true; }
        };

        std::vector<std::string> namesOf(const weak_vector<Probe> &registry)
        {
            std::vector<std::string> names;
            registry.forEach([&](Probe &probe) { names.push_back(probe.m_name); });
            return names;
        }

        TEST(WeakVectorTest, RegistrationDropsExpiredEntriesAndKeepsTheOrder)
        {
            std::vector<std::string> log;
            weak_vector<Probe> registry;
            auto a = std::make_shared<Probe>(Probe {"a", &log});
            auto b = std::make_shared<Probe>(Probe {"b", &log});
            auto c = std::make_shared<Probe>(Probe {"c", &log});
            registry.push_back(a);
            registry.push_back(b);
            registry.push_back(c);
            // This was the sole owner, so b's entry expires here.
            b.reset();
            // forEach skips the expired entry but leaves it.
            EXPECT_EQ(namesOf(registry), (std::vector<std::string> {"a", "c"}));
            EXPECT_EQ(registry.size(), 3u);
            auto d = std::make_shared<Probe>(Probe {"d", &log});
            registry.push_back(d);
            // Still three: registering d first dropped b's entry, then added its own, 3 - 1 + 1.
            EXPECT_EQ(registry.size(), 3u);
            EXPECT_EQ(namesOf(registry), (std::vector<std::string> {"a", "c", "d"}));
        }

        TEST(WeakVectorTest, RestoreReachesTheLiveIteratorsInRegistrationOrder)
        {
            std::vector<std::string> log;
            weak_vector<Probe> registry;
            // An empty registry is accepted and calls nothing.
            restoreIterators(registry);
            EXPECT_TRUE(log.empty());

            auto a = std::make_shared<Probe>(Probe {"a", &log});
            auto b = std::make_shared<Probe>(Probe {"b", &log});
            auto c = std::make_shared<Probe>(Probe {"c", &log});
            registry.push_back(a);
            registry.push_back(b);
            registry.push_back(c);
            b.reset();
            restoreIterators(registry);
            EXPECT_EQ(log, (std::vector<std::string> {"restore a", "restore c"}));
            // The restore cleaned the registry up.
            EXPECT_EQ(registry.size(), 2u);

            // Detaching marks without cleaning up.
            a.reset();
            // Of the two entries left, a's has expired and is skipped; it still counts, so the
            // size stays 2.
            detachIterators(registry);
            EXPECT_TRUE(c->m_detached);
            EXPECT_EQ(registry.size(), 2u);
            c.reset();
            log.clear();
            // With both owners gone, the cleanup within the restore takes the size from 2 to 0.
            restoreIterators(registry);
            EXPECT_TRUE(log.empty());
            EXPECT_TRUE(registry.empty());
        }

    }
}
