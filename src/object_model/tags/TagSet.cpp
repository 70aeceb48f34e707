/*
 * Builds a tag set by taking its own reference to each borrowed Python value, in order.
 */
#include "object_model/tags/TagSet.hpp"

namespace tvx::object_model
{

    TagSet::TagSet(ObjectPtr const *args, std::size_t count, bool is_negated) : m_is_negated(is_negated)
    {
        m_args.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            m_args.push_back(ObjectSharedPtr::fromBorrowed(args[i]));
        }
    }

}
