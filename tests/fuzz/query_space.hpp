#pragma once

// What the query readers look up while decoding: one prefix, seen through a
// snapshot, holding a tag index with a few tagged objects and a range index with
// keyed and null-key objects; a second prefix holds the index sorts name. Built
// once per process: decoding reads it and changes nothing.

#include <memory>
#include <random>

#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/RT_Serialization.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "fuzz/fuzz_util.hpp"
#include "support/range_index_space.hpp"
#include "support/sort_space.hpp"

namespace tvx::fuzz
{
    // Steps an iterator at most `limit` times; a damaged query may name many objects.
    inline void drain(FT_IteratorBase &it, int limit = 2000)
    {
        for (int i = 0; i < limit && !it.isEnd(); ++i) {
            UniqueAddress value;
            it.next(&value);
        }
    }

    struct QuerySpace
    {
        test::RangeIndexSpace<long> m_range;
        test::SortSpace<long> m_sorts;

        QuerySpace()
        {
            m_range.flush({{1, 11}, {2, 12}, {3, 13}, {5, 15}, {8, 18}, {9, 19}}, {}, {21, 22});
            m_range.m_snapshot.m_fixtures[test::SortSpace<long>::UUID] = m_sorts.m_fixture;
            tag(tagA(), {11, 12, 13, 21});
            tag(tagB(), {12, 13, 15});
            std::mt19937_64 random(7);
            m_sorts.fill(random, 20, 5, 3);
        }

        static TagAddress tagA() { return TagAddress(0x10); }
        static TagAddress tagB() { return TagAddress(0x20); }

        void tag(TagAddress key, std::vector<std::uint64_t> values)
        {
            auto batch = m_range.m_space.index().getBatchOperation();
            for (auto v : values) {
                batch->addTag({UniqueAddress(v), nullptr}, key);
            }
            batch->flush(nullptr, nullptr, nullptr, nullptr);
        }

        Snapshot &snapshot() { return m_range.m_snapshot; }

        std::unique_ptr<FT_Iterator<UniqueAddress>> leaf(TagAddress key)
        {
            return m_range.m_space.index().makeIterator(key, -1);
        }

        RangeIteratorFactory<long, UniqueAddress> factory(const RT_Range<long> &range, bool null_first)
        {
            return RangeIteratorFactory<long, UniqueAddress>(m_range.m_index, m_range.handle(), range, null_first);
        }

        static std::unique_ptr<FT_Iterator<UniqueAddress>> fixed(std::vector<std::uint64_t> keys, int direction = -1)
        {
            std::vector<UniqueAddress> k;
            for (auto v : keys) {
                k.emplace_back(v);
            }
            return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(k.data(), k.data() + k.size(), direction);
        }

        static QuerySpace &get()
        {
            static QuerySpace *space = new QuerySpace();
            return *space;
        }
    };

    inline serial::Buffer bufferOf(const std::uint8_t *data, std::size_t size)
    {
        const auto *at = reinterpret_cast<const std::byte *>(data);
        return serial::Buffer(at, at + size);
    }

    template <typename T> Bytes serialized(const T &form)
    {
        serial::Buffer out;
        form.serialize(out);
        return Bytes(reinterpret_cast<const std::uint8_t *>(out.data()),
                     reinterpret_cast<const std::uint8_t *>(out.data()) + out.size());
    }
}
