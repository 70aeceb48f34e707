/*
 * Adds and looks up catalogue entries by type name, turning a duplicate or absent name into an
 * InternalException so that callers need no check against end().
 */
#include "object_model/ObjectCatalogue.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx::object_model
{

    void ObjectCatalogue::addUnique(const std::string &type_name, std::uint64_t address)
    {
        // Checked before the insert, so a refused duplicate leaves the stored address unchanged.
        if (find(type_name) != end()) {
            throwNow(THROWF(InternalException) << "Object of type " << type_name << " already exists in the catalogue");
        }
        insert_unique(type_name, address);
    }

    ObjectCatalogue::iterator ObjectCatalogue::findUnique(const std::string &type_name) const
    {
        auto it = find(type_name);
        if (it == end()) {
            throwNow(THROWF(InternalException) << "Object of type " << type_name << " not found in the catalogue");
        }
        return it;
    }

}
