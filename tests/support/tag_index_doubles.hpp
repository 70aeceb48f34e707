#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/vspace/FixedObjectList.hpp"
#include "core/vspace/VObjectCache.hpp"
#include "object_model/tags/ITagIndex.hpp"
#include "support/FixtureDoubles.hpp"

namespace tvx::test
{

    using ShortIndex = FT_BaseIndex<TagAddress, UniqueAddress>;
    using PostingList = MorphingBIndex<UniqueAddress>;

    // A DRAM memory space (4096-byte pages) with a UUID, its object cache and a
    // short-tag index in it, and a fixture of the same UUID through which a query
    // reader finds the tag index; reopen() drops the cache and opens the index
    // again from its address.
    struct TagSpace
    {
        static constexpr std::uint64_t PAGE = 4096;

        FixtureBench m_bench;
        swine_ptr<Fixture> m_fixture;
        Memspace m_memspace;
        FixedObjectList m_objects {1024};
        std::unique_ptr<VObjectCache> m_cache;
        std::unique_ptr<ShortIndex> m_index;

        explicit TagSpace(std::uint64_t uuid = 0x1234)
            : m_bench(uuid)
            , m_fixture(m_bench.m_fixture)
            , m_memspace(std::make_shared<DRAM_Prefix>(PAGE), std::make_shared<DRAM_Allocator>(PAGE), uuid)
            , m_cache(std::make_unique<VObjectCache>(m_memspace, m_objects))
            , m_index(std::make_unique<ShortIndex>(m_memspace, *m_cache))
        {
        }

        // The tag index a query reader finds through the fixture (not owned).
        void setTagIndex(object_model::ITagIndex &tags)
        {
            m_fixture->m_resource_manager.addNewResource(ResourcePtr(typeid(object_model::ITagIndex), &tags));
        }

        ShortIndex &index() { return *m_index; }

        void reopen()
        {
            const std::uint64_t address = m_index->getAddress();
            m_index.reset();
            m_cache.reset();
            m_objects.eraseItems(m_objects.size());
            m_cache = std::make_unique<VObjectCache>(m_memspace, m_objects);
            m_index = std::make_unique<ShortIndex>(mptr(m_memspace, address), *m_cache);
        }

        // The values of a key's list ascending; none for a key without entry.
        std::optional<std::vector<std::uint64_t>> valuesOf(TagAddress key) const
        {
            auto list = m_index->tryGetExistingInvertedList(key);
            if (!list) {
                return std::nullopt;
            }
            std::vector<UniqueAddress> items(list->size());
            items.resize(list->copyAll(items.data()));
            std::vector<std::uint64_t> out;
            for (auto item : items) {
                out.push_back(item.getValue());
            }
            return out;
        }
    };

    // The tag index of a fixture as the query reader sees it, over one short-tag index;
    // a path of several keys is looked up by its last key.
    class StandInTagIndex : public object_model::ITagIndex
    {
    public:
        StandInTagIndex(ShortIndex &index, std::uint64_t uuid) : m_index(&index), m_uuid(uuid) {}

        iterator_ptr makeIterator(const std::vector<TagAddress> &keys, int direction) override
        {
            ++m_calls;
            if (keys.empty()) {
                return {};
            }
            std::vector<TagAddress> path = keys;
            return m_index->makeIterator(keys.back(), direction, std::move(path));
        }

        iterator_ptr makeMissingIterator(std::vector<TagAddress> &&keys, int direction) override;

        ShortIndex *m_index;
        std::uint64_t m_uuid;
        int m_calls = 0;
    };


}

#include "core/collections/full_text/FT_MissingIndexIterator.hpp"

namespace tvx::test
{
    inline StandInTagIndex::iterator_ptr StandInTagIndex::makeMissingIterator(std::vector<TagAddress> &&keys,
                                                                              int direction)
    {
        if (keys.empty()) {
            return {};
        }
        return std::make_unique<FT_MissingIndexIterator<UniqueAddress, TagAddress>>(m_uuid, direction, std::move(keys));
    }
}
