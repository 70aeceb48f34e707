#include "object_model/object/Object.hpp"

#include "object_model/class/Class.hpp"

namespace tvx::object_model
{

    Object::~Object() { releaseHandle(); }

    bool Object::isSingleton() const { return getType().isSingleton(); }

}
