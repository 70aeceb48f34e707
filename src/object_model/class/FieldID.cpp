/*
 * Prints a FieldID; null is tested first because decoding zero would wrap to a huge slot.
 */
#include "object_model/class/FieldID.hpp"

#include <ostream>

namespace tvx::object_model
{

    std::ostream &operator<<(std::ostream &out, const FieldID &field_id)
    {
        if (field_id.isNull()) {
            return out << "null";
        }
        return out << field_id.getIndex() << "/" << field_id.getOffset();
    }

}
