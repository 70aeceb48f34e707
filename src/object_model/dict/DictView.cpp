/*
 * Pairs a dict with a kind of iterator: getIterator() builds one at the dict's first pair, holding
 * the owner, then registers it with the dict.
 */
#include "object_model/dict/DictView.hpp"

namespace tvx::object_model
{

    DictView::DictView(Dict &dict, PyObject *lang_owner, IteratorType type)
        : m_dict(&dict)
        , m_type(type)
        , m_lang_owner(ObjectSharedPtr::fromBorrowed(lang_owner))
    {
    }

    std::shared_ptr<DictIterator> DictView::getIterator() const
    {
        auto iterator = std::make_shared<DictIterator>(m_dict->begin(), *m_dict, m_lang_owner.get(), m_type);
        m_dict->registerIterator(iterator);
        return iterator;
    }

}
