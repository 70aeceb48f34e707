/*
 * Yields one query's objects as tuples, one element per snapshot, in the order of the snapshot
 * list. The iterable carries weak references to the snapshots next to the base class's query
 * state, and hands both to the iterator that iter() makes. The iterator looks up each snapshot's
 * class factory when it is built, then locks each snapshot again for each item. A closed snapshot
 * therefore fails either at iter() or at the next item, whichever comes first.
 */
#include "object_model/tags/SplitIterable.hpp"

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{

    namespace
    {
        // Turns a weak reference into a strong one for the caller's scope. A fixture that is still
        // referenced but already closed counts as gone, so both cases end in the same
        // InputException.
        swine_ptr<Fixture> lockSnapshot(const weak_swine_ptr<Fixture> &snapshot)
        {
            swine_ptr<Fixture> fixture = snapshot.try_lock();
            if (!fixture || fixture->isClosed()) {
                throwNow(THROWF(InputException) << "ObjectIterator is no longer accessible (prefix or snapshot closed)");
            }
            return fixture;
        }
    }

    SplitIterable::SplitIterable(swine_ptr<Fixture> fixture, FixtureList snapshots,
                                 std::unique_ptr<QueryIterator> &&query, std::shared_ptr<Class> type,
                                 python::py_type lang_type, ObserverList &&observers, FilterList filters)
        : ObjectIterable(std::move(fixture), std::move(query), std::move(type), std::move(lang_type),
                         std::move(observers), std::move(filters))
        , m_snapshots(std::move(snapshots))
    {
    }

    SplitIterable::SplitIterable(swine_ptr<Fixture> fixture, FixtureList snapshots,
                                 std::unique_ptr<SortedQuery> &&query, std::shared_ptr<Class> type,
                                 python::py_type lang_type, ObserverList &&observers, FilterList filters)
        : ObjectIterable(std::move(fixture), std::move(query), std::move(type), std::move(lang_type),
                         std::move(observers), std::move(filters))
        , m_snapshots(std::move(snapshots))
    {
    }

    SplitIterable::SplitIterable(swine_ptr<Fixture> fixture, FixtureList snapshots, const ClassFactory &class_factory,
                                 std::unique_ptr<QueryIterator> &&query, std::unique_ptr<SortedQuery> &&sorted_query,
                                 std::shared_ptr<Factory> factory, ObserverList &&observers, FilterList filters,
                                 std::shared_ptr<Class> type, python::py_type lang_type, const SliceDef &slice)
        : ObjectIterable(std::move(fixture), class_factory, std::move(query), std::move(sorted_query),
                         std::move(factory), std::move(observers), std::move(filters), std::move(type),
                         std::move(lang_type), slice, {})
        , m_snapshots(std::move(snapshots))
    {
        // Read from the m_type member because the type argument was moved into the base class by
        // this point.
        m_access_mode = getAccessMode(m_type);
    }

    SplitIterable::SplitIterable(const SplitIterable &source, const SliceDef &slice, const FilterList &filters)
        : ObjectIterable(source, slice, filters)
        , m_snapshots(source.m_snapshots)
    {
    }

    std::shared_ptr<ObjectIterable> SplitIterable::sliced(const SliceDef &slice) const
    {
        // Throws when this iterable and the request both carry a slice. With start 2 here and a
        // default request, start 2 is kept.
        return std::make_shared<SplitIterable>(*this, m_slice_def.combineWith(slice), FilterList());
    }

    std::shared_ptr<ObjectIterable> SplitIterable::filtered(const FilterList &filters) const
    {
        // The slice is passed on as it stands, so filtering an already sliced result does not go
        // through combineWith and cannot be refused by it.
        return std::make_shared<SplitIterable>(*this, m_slice_def, filters);
    }

    std::shared_ptr<ObjectIterator> SplitIterable::iter() const { return std::make_shared<SplitIterator>(*this); }

    SplitIterator::SplitIterator(const SplitIterable &iterable)
        : ObjectIterator(iterable, FilterList())
        , m_snapshots(iterable.getSnapshots())
    {
        // Done while constructing, so that a closed snapshot is reported by iter() and not by the
        // first next().
        takeClassFactories();
    }

    SplitIterator::SplitIterator(swine_ptr<Fixture> fixture, SplitIterable::FixtureList snapshots,
                                 std::unique_ptr<QueryIterator> &&query, std::shared_ptr<Class> type,
                                 python::py_type lang_type, ObserverList &&observers, FilterList filters,
                                 const SliceDef &slice)
        : ObjectIterator(std::move(fixture), std::move(query), std::move(type), std::move(lang_type),
                         std::move(observers), std::move(filters), slice)
        , m_snapshots(std::move(snapshots))
    {
        takeClassFactories();
    }

    void SplitIterator::takeClassFactories()
    {
        // Fills the factories in snapshot order: unloadIn pairs entry i of both lists.
        for (const auto &snapshot : m_snapshots) {
            // The lock ends with this statement while the raw pointer stays, so the pointer may be
            // used only while the snapshot is locked again, as unloadIn does.
            m_class_factories.push_back(&object_model::getClassFactory(*lockSnapshot(snapshot)));
        }
    }

    python::py_object SplitIterator::unloadIn(Fixture &, std::uint64_t address, const ReadAhead &) const
    {
        m_row.resize(m_snapshots.size());
        std::vector<python::py_object> items;
        items.reserve(m_snapshots.size());
        for (std::size_t i = 0; i < m_snapshots.size(); ++i) {
            // Locked anew for each item, since a snapshot may be closed between two calls of
            // next().
            swine_ptr<Fixture> fixture = lockSnapshot(m_snapshots[i]);
            m_row[i] = python::PyToolkit::unloadObject(fixture, address, *m_class_factories[i], m_lang_type.get(), 0,
                                                       {});
            // A copy, so the row still holds its own reference after the tuple has taken over the
            // items.
            items.push_back(m_row[i]);
        }
        return python::PyToolkit::makeTuple(std::move(items));
    }

}
