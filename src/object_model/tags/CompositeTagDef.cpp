/*
 * Equality and hash of a tag sequence, both taken from the item pointers in order, so equal
 * sequences hash alike.
 */
#include "object_model/tags/CompositeTagDef.hpp"

namespace tvx::object_model
{

    bool CompositeTagDef::operator==(const CompositeTagDef &other) const
    {
        if (m_items.size() != other.m_items.size()) {
            return false;
        }
        for (std::size_t i = 0; i < m_items.size(); ++i) {
            if (m_items[i].get() != other.m_items[i].get()) {
                return false;
            }
        }
        return true;
    }

    std::uint64_t CompositeTagDef::getHash() const
    {
        std::uint64_t hash = 0x14650fb0739d0383ull;
        for (const auto &item : m_items) {
            // Multiplying after each xor makes position count; an empty sequence returns the
            // starting constant.
            hash = (hash ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(item.get()))) * 0x100000001b3ull;
        }
        return hash;
    }

}
