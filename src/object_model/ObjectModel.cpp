#include "object_model/ObjectModel.hpp"

#include "core/exception/Exceptions.hpp"

namespace tvx::object_model
{

    Initializer initializer()
    {
        return [](swine_ptr<Fixture> &, bool, bool, bool) {};
    }

}
