#pragma once

#include "object_model/object/ObjectImplBase.hpp"
#include "object_model/object/o_object.hpp"

namespace tvx::object_model
{

    // The handle of a mutable memo instance and the collector's operations on
    // it: mark dead, the reference test, the drop (destroy), commit and detach.
    // Its key-value index and the assignments after materialisation build on
    // this class.
    class Object : public ObjectImplBase<o_object, Object>
    {
    public:
        using ObjectImplBase::ObjectImplBase;
        // Leaves the collector while the instance is still whole, so that a drop
        // it sets off runs on a complete Object.
        ~Object();

        // The resolved class, else the initializer's.
        bool isSingleton() const;

        static bool hasRefsOf(const o_object &record) { return record.hasRefs(); }
        static void markDeadOp(void *instance) { of(instance).markDead(); }
        static bool hasRefsOp(void *instance) { return of(instance).hasRefs(); }
        static void dropOp(void *instance) { of(instance).destroy(); }
        static void commitOp(void *instance) { of(instance).commit(); }
        static void detachOp(void *instance) { of(instance).detach(); }

    private:
        static Object &of(void *instance) { return *static_cast<Object *>(instance); }
    };

}
