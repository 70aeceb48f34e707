#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "object_model/class/MemberID.hpp"

namespace tvx::object_model
{

    // The name map of a class: field name to (MemberID, whether the name is an
    // init var). It iterates in the order of a std::unordered_map keyed by
    // std::string (the schema listing and the primary-key scan walk it so), and
    // finds a name through an index of its own: open addressing over the map's
    // nodes, so that a lookup by a C string reads it once, copies nothing and
    // divides by no prime. Nodes don't move in the map, so the index holds their
    // addresses; every change goes through this class.
    class FieldNameMap
    {
    public:
        using Entry = std::pair<MemberID, bool>;
        using map_t = std::unordered_map<std::string, Entry>;

        FieldNameMap() = default;
        // The index points into this map's own nodes.
        FieldNameMap(const FieldNameMap &) = delete;
        FieldNameMap &operator=(const FieldNameMap &) = delete;

        // The entry of the name, or null.
        Entry *find(const char *name) { return const_cast<Entry *>(std::as_const(*this).find(name)); }
        const Entry *find(const char *name) const;
        Entry *find(std::string_view name) { return const_cast<Entry *>(std::as_const(*this).find(name)); }
        const Entry *find(std::string_view name) const;

        // std::out_of_range for a name that is not there, as std::unordered_map::at.
        const Entry &at(const std::string &name) const { return m_map.at(name); }

        // Adds the name with `entry` when it is not there; the name's entry.
        Entry &emplace(const std::string &name, const Entry &entry);
        void erase(const std::string &name);
        void clear();

        std::size_t size() const { return m_map.size(); }
        map_t::const_iterator begin() const { return m_map.begin(); }
        map_t::const_iterator end() const { return m_map.end(); }

    private:
        struct Slot
        {
            std::uint64_t m_hash = 0;
            // Null: an empty slot.
            map_t::value_type *m_node = nullptr;
        };

        map_t m_map;
        // A power of two long, at most half full; empty before the first name.
        std::vector<Slot> m_index;

        static std::uint64_t hashOf(std::string_view name);
        const Entry *findHashed(std::string_view name, std::uint64_t hash) const;
        void index(map_t::value_type &node, std::uint64_t hash);
        void rebuildIndex(std::size_t capacity);
    };

}
