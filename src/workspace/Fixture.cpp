#include "workspace/Fixture.hpp"

#include "core/exception/ThrowIt.hpp"
#include "object_model/tags/ITagIndex.hpp"
#include "object_model/type_name.hpp"

namespace tvx
{

    Fixture::Fixture(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator,
                     std::optional<std::uint64_t> uuid)
        : Memspace(std::move(prefix), std::move(allocator), uuid)
    {
    }

    Fixture::~Fixture() = default;

    object_model::ITagIndex &Fixture::getTagIndex() const
    {
        if (!m_tag_index) {
            throwNow(THROWF(InternalException) << "Match criteria did not match any available resource for type: "
                                               << object_model::get_type_name<object_model::ITagIndex>());
        }
        return *m_tag_index;
    }

}
