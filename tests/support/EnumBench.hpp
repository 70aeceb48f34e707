#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "object_model/enum/EnumFactory.hpp"
#include "support/FixtureDoubles.hpp"

namespace tvx::test
{

    // A read/write fixture ("bench") with a new enum factory as its resource, and
    // read-only fixtures of its committed state with the factory opened there.
    struct EnumBench
    {
        explicit EnumBench(std::optional<std::uint64_t> uuid = std::nullopt)
            : m_bench(uuid)
            , m_factory(&m_bench.m_fixture->addResourceAs<object_model::EnumFactory>(m_bench.m_fixture))
        {
        }

        swine_ptr<Fixture> &fixture() { return m_bench.m_fixture; }
        object_model::EnumFactory &factory() { return *m_factory; }

        // Commits everything the factory and its enums wrote.
        void commit()
        {
            m_factory->commit();
            m_bench.commit();
        }

        // A read-only fixture ("reader") of the last commit, owned by m_owner.
        swine_ptr<Fixture> openReader()
        {
            auto reader = m_bench.openReader(m_owner);
            reader->addResourceAs<object_model::EnumFactory>(reader, m_factory->getAddress());
            return reader;
        }

        static object_model::EnumFactory &factoryOf(const swine_ptr<Fixture> &fixture)
        {
            return fixture->m_resource_manager.select<object_model::EnumFactory>();
        }

        FixtureBench m_bench;
        StandInSnapshot m_owner;
        object_model::EnumFactory *m_factory;
    };

}
