#pragma once

#include <cstdint>
#include <memory>

#include "bindings/python/shared_py_object.hpp"
#include "object_model/dict/DictIterator.hpp"

namespace tvx::object_model
{

    // The keys, values or items view of a stored dict: its size and iterators of
    // its kind, registered with the dict so that its changes restore them. Holds
    // one reference to the dict's Python object, which keeps the dict alive.
    class DictView
    {
    public:
        using ObjectSharedPtr = python::shared_py_object<PyObject *>;

        // Takes a reference of its own to `lang_owner`.
        DictView(Dict &dict, PyObject *lang_owner, IteratorType type);

        std::uint64_t size() const { return m_dict->size(); }
        IteratorType getType() const { return m_type; }
        const Dict &getDict() const { return *m_dict; }
        std::shared_ptr<DictIterator> getIterator() const;

    private:
        Dict *m_dict;
        IteratorType m_type;
        ObjectSharedPtr m_lang_owner;
    };

}
