/*
 * Finds field names through a hash index laid over the nodes of a std::unordered_map, which owns
 * the names and entries. Both find overloads hash the name and hand it to findHashed, which probes
 * slot after slot until it meets the name or an empty slot. That search ends only because emplace
 * grows the index before it is more than half full. Adding and erasing change the map first and
 * then bring the index in line with it.
 */
#include "object_model/class/FieldNameMap.hpp"

#include <algorithm>

namespace tvx::object_model
{

    namespace
    {
        constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
        constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;
        constexpr std::size_t MIN_CAPACITY = 16;

        std::uint64_t step(std::uint64_t hash, char c)
        {
            // The cast matters where char is signed: a byte such as 0x80 would otherwise be
            // sign-extended and flip the upper 56 bits of the hash too.
            return (hash ^ static_cast<unsigned char>(c)) * FNV_PRIME;
        }

        // Byte by byte: names are short, and a call to memcmp costs more than the
        // compare here.
        bool sameName(const std::string &key, std::string_view name)
        {
            if (key.size() != name.size()) {
                return false;
            }
            const char *at = key.data();
            for (std::size_t i = 0; i < name.size(); ++i) {
                if (at[i] != name[i]) {
                    return false;
                }
            }
            return true;
        }

        // FNV-1a leaves its low bits weakly mixed; the slot is taken from the top.
        std::size_t slotOf(std::uint64_t hash, std::size_t mask)
        {
            return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> 32) & mask;
        }
    }

    std::uint64_t FieldNameMap::hashOf(std::string_view name)
    {
        std::uint64_t hash = FNV_OFFSET;
        for (char c : name) {
            hash = step(hash, c);
        }
        return hash;
    }

    // The name must not be null. The loop has to produce the same hash as hashOf, which placed the
    // names in the index, so the two must change together.
    const FieldNameMap::Entry *FieldNameMap::find(const char *name) const
    {
        // Length and hash in one pass over the string.
        std::uint64_t hash = FNV_OFFSET;
        const char *end = name;
        for (; *end != '\0'; ++end) {
            hash = step(hash, *end);
        }
        return findHashed(std::string_view(name, static_cast<std::size_t>(end - name)), hash);
    }

    const FieldNameMap::Entry *FieldNameMap::find(std::string_view name) const
    {
        return findHashed(name, hashOf(name));
    }

    const FieldNameMap::Entry *FieldNameMap::findHashed(std::string_view name, std::uint64_t hash) const
    {
        // Before the first name and after clear there are no slots, and the mask below would be
        // computed from a size of zero.
        if (m_index.empty()) {
            return nullptr;
        }
        const std::size_t mask = m_index.size() - 1;
        for (std::size_t i = slotOf(hash, mask);; i = (i + 1) & mask) {
            const Slot &slot = m_index[i];
            if (!slot.m_node) {
                return nullptr;
            }
            // Different names can share a slot or even a hash: the stored hash rejects most
            // neighbours cheaply, and the name comparison decides.
            if (slot.m_hash == hash && sameName(slot.m_node->first, name)) {
                return &slot.m_node->second;
            }
        }
    }

    FieldNameMap::Entry &FieldNameMap::emplace(const std::string &name, const Entry &entry)
    {
        // An existing name keeps its entry, and its index slot is already right. The reference
        // returned stays valid as other names are added.
        const auto [it, added] = m_map.emplace(name, entry);
        if (added) {
            // Kept at most half full, so that a miss ends soon.
            if (2 * m_map.size() > m_index.size()) {
                // The new node is already in the map, so the rebuild indexes it too. The first
                // name makes 16 slots; the ninth, as 18 > 16, makes 32.
                rebuildIndex(std::max(MIN_CAPACITY, 2 * m_index.size()));
            } else {
                index(*it, hashOf(name));
            }
        }
        return it->second;
    }

    void FieldNameMap::erase(const std::string &name)
    {
        if (m_map.erase(name) != 0) {
            // Rare (a rename): the index is built again rather than patched.
            rebuildIndex(m_index.size());
        }
    }

    void FieldNameMap::clear()
    {
        m_map.clear();
        m_index.clear();
    }

    // Needs a free slot and a name not yet indexed: nothing here looks for duplicates, and the
    // loop would not end on a full index.
    void FieldNameMap::index(map_t::value_type &node, std::uint64_t hash)
    {
        const std::size_t mask = m_index.size() - 1;
        std::size_t i = slotOf(hash, mask);
        while (m_index[i].m_node) {
            i = (i + 1) & mask;
        }
        m_index[i] = {hash, &node};
    }

    // The capacity must be a power of two, as the mask relies on it, and larger than the number of
    // names. Old slots are wiped, then each node is placed afresh, since its slot depends on the
    // mask.
    void FieldNameMap::rebuildIndex(std::size_t capacity)
    {
        m_index.assign(capacity, Slot());
        for (auto &node : m_map) {
            index(node, hashOf(node.first));
        }
    }

}
