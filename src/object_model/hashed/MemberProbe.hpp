#pragma once

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "object_model/hashed/HashedIndex.hpp"
#include "object_model/set/ItemEquality.hpp"
#include "object_model/value/Member.hpp"

namespace tvx::object_model
{

    // A probe's test of one stored member (a set's member, a dict's key) against
    // a Python value: told from the word or the stored text where they answer,
    // else by PyToolkit::compare on the member unloaded with the collection's
    // member access. The compare runs Python code: when changed() then says the
    // collection changed, the probe restarts. An empty fixture is taken from the
    // collection once the member must be read. The unloaded member of a match
    // goes to `keep` when it is given.
    template <typename C, typename Changed>
    ProbeVerdict probeMember(const C &collection, swine_ptr<Fixture> &fixture, const o_typed_item &item,
                             PyObject *value, const Changed &changed,
                             python::shared_py_object<PyObject *> *keep = nullptr)
    {
        const auto verdict = [](bool equal) { return equal ? ProbeVerdict::found : ProbeVerdict::next; };
        if (const auto equal = equalsWithoutUnload(item, value)) {
            return verdict(*equal);
        }
        if (!fixture) {
            fixture = collection.getFixture();
        }
        const FlagSet<AccessOptions> access = collection.getMemberAccess();
        if (const auto equal = textMemberEquals(*fixture, item, value, access)) {
            return verdict(*equal);
        }
        python::shared_py_object<PyObject *> object =
            unloadMember<python::PyToolkit>(fixture, item.storageClass(), item.value(), 0, access);
        const bool equal = python::PyToolkit::compare(value, object.get());
        // The collision index read may be gone.
        if (changed()) {
            return ProbeVerdict::restart;
        }
        if (equal && keep) {
            *keep = std::move(object);
        }
        return verdict(equal);
    }

}
