/*
 * Joins iterators under an OR node and finds, for the node's current key, the Python object that
 * came with the supplying iterator. The builder files decorations under the iterators' UIDs, then
 * release hands the map to an observer on the new node. The observer keeps a plain pointer to that
 * node, so a copied tree needs an observer made by rebase.
 */
#include "object_model/tags/OR_QueryObserver.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx::object_model
{

    namespace
    {
        [[noreturn]] void throwNotFound()
        {
            throwNow(THROWF(InternalException) << "Split query decoration not found");
        }
    }

    OR_QueryObserver::OR_QueryObserver(const OR_Node *node, DecorationMap decorations)
        : m_node(node)
        , m_decorations(std::move(decorations))
    {
    }

    PyObject *OR_QueryObserver::getDecoration() const
    {
        if (!m_node) {
            throwNotFound();
        }
        auto it = m_decorations.find(m_node->getInnerUID());
        if (it == m_decorations.end()) {
            throwNotFound();
        }
        return it->second.get();
    }

    std::unique_ptr<QueryObserver> OR_QueryObserver::rebase(QueryIterator &tree) const
    {
        if (!m_node) {
            throwNotFound();
        }
        // Copies of an OR keep their type and their UID.
        auto *node = dynamic_cast<OR_Node *>(tree.find(m_node->getUID()));
        if (!node) {
            throwNotFound();
        }
        return std::make_unique<OR_QueryObserver>(node, m_decorations);
    }

    OR_QueryObserverBuilder::OR_QueryObserverBuilder(bool exclusive) : m_factory(exclusive) {}

    void OR_QueryObserverBuilder::add(std::unique_ptr<QueryIterator> &&iterator, python::py_object decoration)
    {
        if (!iterator) {
            return;
        }
        // The UID must be read here, before the next statement moves `iterator` away.
        m_decorations[iterator->getUID()] = std::move(decoration);
        m_factory.add(std::move(iterator));
    }

    std::pair<std::unique_ptr<OR_QueryObserverBuilder::QueryIterator>, std::unique_ptr<QueryObserver>>
    OR_QueryObserverBuilder::release(int direction, bool defer)
    {
        OR_QueryObserver::OR_Node *node = nullptr;
        // releaseSpecial reports the node through `node`; if it stays null, getDecoration and
        // rebase throw.
        auto query = m_factory.releaseSpecial(direction, node, defer);
        auto observer = std::make_unique<OR_QueryObserver>(node, std::move(m_decorations));
        // A moved-from map has unspecified contents, so it is cleared explicitly.
        m_decorations.clear();
        return {std::move(query), std::move(observer)};
    }

}
