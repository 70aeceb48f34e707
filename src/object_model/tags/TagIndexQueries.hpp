#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/swine_ptr.hpp"

namespace tvx
{
    class Fixture;
    class Snapshot;
}

namespace tvx::object_model
{

    class Class;

    // The prefix a find argument belongs to, 0 for none: tags never decide it; a
    // list, tuple or tag set gives its items' one (InputException "Inconsistent
    // prefixes in find query" for two), walked under the interpreter's recursion
    // guard (a list inside itself: RecursionError).
    std::uint64_t getFindFixtureUUID(PyObject *obj);

    // The fixture of a find: the named prefix when a name is given (null for
    // none), else the arguments' prefix, else the snapshot's current one.
    swine_ptr<Fixture> getFindScope(Snapshot &snapshot, PyObject *const *args, std::size_t count,
                                    const char *prefix_name);

    // The fixture, and the arguments split into the type filter (only the first
    // may be one: a type, or a Class object) and the tag or query arguments. A
    // memo type without a class in the prefix sets `no_result`. A Class of
    // another prefix: InputException "Inconsistent prefixes in find query"; with a
    // class filter given already: "Multiple type objects not allowed in the find
    // query".
    swine_ptr<Fixture> getFindParams(Snapshot &snapshot, PyObject *const *args, std::size_t count,
                                     std::vector<PyObject *> &tag_args, std::shared_ptr<Class> &type,
                                     python::py_type &lang_type, bool &no_result, const char *prefix_name);

}
