#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/memory/swine_ptr.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/Value.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::object_model
{

    class ImmutableObjectInitializer;

    // What the final write of one immutable record collects: the offsets (from
    // m_base, the record's first byte) of every embedded instance written into
    // it, in the order the bytes are laid down. Only the final write carries a
    // collector; measuring and hashing never do.
    //
    // An instance met a second time takes its members as copies (copyMember), so
    // that every copy in the record releases its own; the copies are listed in
    // m_copies, which the record's owner releases when the write fails.
    class EmbeddedObjectOffsetCollector
    {
    public:
        EmbeddedObjectOffsetCollector(std::byte *base, std::vector<std::uint64_t> &offsets, swine_ptr<Fixture> fixture)
            : m_base(base)
            , m_offsets(&offsets)
            , m_fixture(std::move(fixture))
        {
        }

        EmbeddedObjectOffsetCollector(const EmbeddedObjectOffsetCollector &) = delete;
        EmbeddedObjectOffsetCollector &operator=(const EmbeddedObjectOffsetCollector &) = delete;

        std::byte *m_base;
        std::vector<std::uint64_t> *m_offsets;

        // The prefix the record is written in (null: no copies are made).
        const swine_ptr<Fixture> &fixture() const { return m_fixture; }
        // True the first time an initializer is written.
        bool firstWrite(const ImmutableObjectInitializer &initializer) { return m_written.insert(&initializer).second; }
        void addCopy(StorageClass storage_class, Value value) { m_copies.emplace_back(storage_class, value); }
        const std::vector<std::pair<StorageClass, Value>> &copies() const { return m_copies; }

    private:
        swine_ptr<Fixture> m_fixture;
        std::unordered_set<const ImmutableObjectInitializer *> m_written;
        std::vector<std::pair<StorageClass, Value>> m_copies;
    };

}
