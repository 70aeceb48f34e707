#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/memory/MetaAllocator.hpp"
#include "core/vspace/FixedObjectList.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/LangCache.hpp"
#include "support/MetaBench.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx::test
{

    // A snapshot of the fixtures it is given, by UUID, with a language-object cache
    // of its own; lookups by name find nothing.
    class StandInSnapshot : public Snapshot
    {
    public:
        bool hasFixture(const PrefixName &) const override { return false; }
        swine_ptr<Fixture> tryGetFixture(const PrefixName &, std::optional<AccessType>) override { return {}; }
        swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType>) override
        {
            auto it = m_fixtures.find(uuid);
            return it == m_fixtures.end() ? swine_ptr<Fixture>() : it->second;
        }
        swine_ptr<Fixture> getCurrentFixture() override { return {}; }
        swine_ptr<Fixture> tryFindFixture(const PrefixName &) const override { return {}; }
        bool close(const PrefixName &) override { return false; }
        void close(bool, ProcessTimer *) override {}
        std::shared_ptr<LangCache> getLangCache() const override { return m_cache; }
        bool isMutable() const override { return true; }
        std::size_t size() const override { return m_fixtures.size(); }

        std::map<std::uint64_t, swine_ptr<Fixture>> m_fixtures;
        std::shared_ptr<LangCache> m_cache = std::make_shared<LangCache>();
    };

    // Formats a fixture's records in a new prefix over its meta allocator; with a
    // UUID, stamps it over the drawn one (tests that write records naming it).
    inline void formatTestFixture(const std::shared_ptr<Prefix> &prefix, MetaAllocator &meta,
                                  std::optional<std::uint64_t> uuid = std::nullopt)
    {
        Memspace memspace(tag_from_reference(), prefix, meta);
        Fixture::formatFixture(memspace, meta);
        if (uuid) {
            v_object<o_fixture, 0, 0> root(mptr(memspace, meta.getFirstAddress()));
            root.modify().m_UUID = *uuid;
        }
    }

    // A formatted prefix over the versioned storage double, with a fixture open
    // on it (read/write) and its owner.
    struct FixtureBench
    {
        explicit FixtureBench(std::optional<std::uint64_t> uuid = std::nullopt,
                              std::uint64_t slab_size = std::uint64_t {4} << 20)
            : m_meta(slab_size)
        {
            formatTestFixture(m_meta.m_bench.m_prefix, *m_meta.m_meta, uuid);
            open();
        }

        ~FixtureBench() { m_fixture.reset(); }

        void open()
        {
            m_fixture = make_swine<Fixture>(m_owner, m_objects, m_meta.m_bench.m_prefix, m_meta.m_meta);
        }

        // Commits the new prefix's records as the workspace commits a new fixture.
        bool commit() { return m_fixture->commit(); }

        // A read-only fixture over another prefix of the same log.
        swine_ptr<Fixture> openReader(StandInSnapshot &owner)
        {
            auto prefix = m_meta.m_bench.openReader();
            auto meta = std::make_shared<MetaAllocator>(prefix, &m_meta.m_cache, true);
            return make_swine<Fixture>(owner, m_objects, prefix, meta);
        }

        MetaBench m_meta;
        StandInSnapshot m_owner;
        FixedObjectList m_objects {1024};
        swine_ptr<Fixture> m_fixture;
    };

}
