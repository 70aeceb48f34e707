#pragma once

#include <cstdint>
#include <string>

#include "core/collections/map/v_map.hpp"
#include "object_model/type_name.hpp"

namespace tvx::object_model
{

    // The prefix's directory of singletons: type name -> address of the one
    // object's root record. Its keys are part of the file format.
    class ObjectCatalogue : public v_map<map_key_t, std::uint64_t>
    {
        using super_t = v_map<map_key_t, std::uint64_t>;

    public:
        using super_t::super_t;

        // A new, empty catalogue in the memory space.
        explicit ObjectCatalogue(Memspace &memspace) : super_t(memspace) {}
        // The catalogue at the address; nothing is read yet.
        explicit ObjectCatalogue(mptr ptr) : super_t(ptr) {}

        template <typename T> void addUnique(T &object)
        {
            addUnique(get_type_name<T>(), std::uint64_t(object.getAddress()));
        }

        // InternalException "Object of type " + name + " not found in the catalogue" when absent.
        template <typename T> iterator findUnique() const { return findUnique(get_type_name<T>()); }

        // InternalException "Object of type " + name + " already exists in the catalogue" when present.
        void addUnique(const std::string &type_name, std::uint64_t address);
        iterator findUnique(const std::string &type_name) const;

        // The stored address of an entry.
        static std::uint64_t addressOf(const iterator &it) { return node_traits::getValue(*it); }
    };

}
