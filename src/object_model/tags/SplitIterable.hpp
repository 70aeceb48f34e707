#pragma once

#include <memory>
#include <vector>

#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/ObjectIterator.hpp"

namespace tvx::object_model
{

    // A query run once on its own prefix (at its head) whose every object is
    // yielded as the tuple of that object as each snapshot sees it. The snapshots
    // are held weakly and are not part of the bytes (read back: a plain result).
    class SplitIterable : public ObjectIterable
    {
    public:
        using FixtureList = std::vector<weak_swine_ptr<Fixture>>;

        SplitIterable(swine_ptr<Fixture> fixture, FixtureList snapshots, std::unique_ptr<QueryIterator> &&query,
                      std::shared_ptr<Class> type = {}, python::py_type lang_type = {},
                      ObserverList &&observers = {}, FilterList filters = {});
        SplitIterable(swine_ptr<Fixture> fixture, FixtureList snapshots, std::unique_ptr<SortedQuery> &&query,
                      std::shared_ptr<Class> type = {}, python::py_type lang_type = {},
                      ObserverList &&observers = {}, FilterList filters = {});
        SplitIterable(swine_ptr<Fixture> fixture, FixtureList snapshots, const ClassFactory &class_factory,
                      std::unique_ptr<QueryIterator> &&query, std::unique_ptr<SortedQuery> &&sorted_query,
                      std::shared_ptr<Factory> factory, ObserverList &&observers, FilterList filters,
                      std::shared_ptr<Class> type, python::py_type lang_type, const SliceDef &slice);

        // The source's copy of ObjectIterable's, over the same snapshots.
        SplitIterable(const SplitIterable &source, const SliceDef &slice, const FilterList &filters);

        const FixtureList &getSnapshots() const { return m_snapshots; }
        std::shared_ptr<ObjectIterable> sliced(const SliceDef &slice) const override;
        std::shared_ptr<ObjectIterable> filtered(const FilterList &filters) const override;
        // InputException "ObjectIterator is no longer accessible (prefix or
        // snapshot closed)" when a snapshot is gone.
        std::shared_ptr<ObjectIterator> iter() const override;

    private:
        FixtureList m_snapshots;
    };

    // The walk of a SplitIterable: each item is a new tuple of the object loaded
    // in each snapshot (the row keeps them until the next item).
    class SplitIterator : public ObjectIterator
    {
    public:
        explicit SplitIterator(const SplitIterable &iterable);
        SplitIterator(swine_ptr<Fixture> fixture, SplitIterable::FixtureList snapshots,
                      std::unique_ptr<QueryIterator> &&query, std::shared_ptr<Class> type,
                      python::py_type lang_type, ObserverList &&observers, FilterList filters,
                      const SliceDef &slice);

    protected:
        // A snapshot gone: the InputException above; an object a snapshot does not
        // have: the loader's failure ("Invalid UUID or object has been deleted").
        // The query's own fixture is not read.
        python::py_object unloadIn(Fixture &fixture, std::uint64_t address, const ReadAhead &ahead) const override;

    private:
        SplitIterable::FixtureList m_snapshots;
        std::vector<const ClassFactory *> m_class_factories;
        mutable std::vector<python::py_object> m_row;

        void takeClassFactories();
    };

}
