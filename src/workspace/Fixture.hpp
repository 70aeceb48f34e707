#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/memory/Memspace.hpp"

namespace tvx
{

    namespace object_model
    {
        class ITagIndex;
    }

    // One open prefix seen as a memory space, with the per-prefix services of the
    // object model. So far: the memory space and the tag index it serves.
    class Fixture : public Memspace
    {
    public:
        Fixture(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator,
                std::optional<std::uint64_t> uuid = std::nullopt);
        ~Fixture() override;

        // The fixture's tag index (not owned); InternalException "Match criteria did
        // not match any available resource for type: " + its type name when none is set.
        object_model::ITagIndex &getTagIndex() const;
        void setTagIndex(object_model::ITagIndex *tag_index) { m_tag_index = tag_index; }

    private:
        object_model::ITagIndex *m_tag_index = nullptr;
    };

}
