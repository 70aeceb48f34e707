#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/serialization/Serializable.hpp"
#include "object_model/tags/QueryObserver.hpp"
#include "object_model/tags/SliceDef.hpp"

namespace tvx
{
    class Fixture;
    template <typename V> class SortedIterator;
    template <typename V> class IteratorFactory;
}

namespace tvx::object_model
{

    class Class;
    class ClassFactory;
    class ObjectIterator;

    // A query result of one prefix: which objects (an FT query, a sorted query or
    // a range factory), through which slice, observers and filters, loaded as
    // which type. Nothing is materialised and the stored queries never move:
    // every walk starts from a fresh copy, so a result can be counted, walked and
    // written any number of times. Holds its prefix weakly: once the prefix (or
    // its snapshot) is closed, what needs the fixture fails with InputException
    // "ObjectIterator is no longer accessible (prefix or snapshot closed)".
    //
    // An FT query held beside a factory (a split of a range result) is the one
    // walked, counted, signed and written: it carries the derivation. A range
    // result sliced or filtered holds the factory alone, walked in the range's
    // own order (the factory's walk iterator).
    // REQUIRES: the interpreter lock and the API mutex for every operation.
    class ObjectIterable : public serial::Serializable
    {
    public:
        using QueryIterator = FT_Iterator<UniqueAddress, UniqueAddress>;
        using SortedQuery = SortedIterator<UniqueAddress>;
        using Factory = IteratorFactory<UniqueAddress>;
        using ObserverList = std::vector<std::unique_ptr<QueryObserver>>;
        using FilterList = std::vector<python::py_object>;

        // The query's key type must be UniqueAddress: std::runtime_error "Invalid
        // query iterator" / "Invalid sorted iterator" otherwise.
        ObjectIterable(swine_ptr<Fixture> fixture, std::unique_ptr<QueryIterator> &&query,
                       std::shared_ptr<Class> type = {}, python::py_type lang_type = {},
                       ObserverList &&observers = {}, FilterList filters = {});
        ObjectIterable(swine_ptr<Fixture> fixture, std::unique_ptr<SortedQuery> &&query,
                       std::shared_ptr<Class> type = {}, python::py_type lang_type = {},
                       ObserverList &&observers = {}, FilterList filters = {});
        ObjectIterable(swine_ptr<Fixture> fixture, std::shared_ptr<Factory> factory,
                       std::shared_ptr<Class> type = {}, python::py_type lang_type = {},
                       ObserverList &&observers = {}, FilterList filters = {});
        // Every member as given, unchecked (readers and derived kinds).
        ObjectIterable(swine_ptr<Fixture> fixture, const ClassFactory &class_factory,
                       std::unique_ptr<QueryIterator> &&query, std::unique_ptr<SortedQuery> &&sorted_query,
                       std::shared_ptr<Factory> factory, ObserverList &&observers, FilterList filters,
                       std::shared_ptr<Class> type, python::py_type lang_type, const SliceDef &slice,
                       FlagSet<AccessOptions> access_mode);
        // The source's prefix, type, slice and access; this query and these
        // observers; the source's filters followed by these.
        ObjectIterable(const ObjectIterable &source, std::unique_ptr<SortedQuery> &&query,
                       ObserverList &&observers, const FilterList &filters);
        // As above with an FT query; the source's factory is shared. A null query
        // makes a null result.
        ObjectIterable(const ObjectIterable &source, std::unique_ptr<QueryIterator> &&query,
                       ObserverList &&observers, const FilterList &filters);
        // The source sliced; its slice must be the default unless `slice` is.
        ObjectIterable(const ObjectIterable &source, const SliceDef &slice);
        // The source with these filters after its own.
        ObjectIterable(const ObjectIterable &source, const FilterList &filters);
        ~ObjectIterable() override;

        ObjectIterable(const ObjectIterable &) = delete;
        ObjectIterable &operator=(const ObjectIterable &) = delete;

        bool isNull() const { return !m_query_iterator && !m_sorted_iterator && !m_factory; }
        bool isSliced() const { return !m_slice_def.isDefault(); }
        bool isSorted() const { return static_cast<bool>(m_sorted_iterator); }
        const SliceDef &getSlice() const { return m_slice_def; }
        const std::shared_ptr<Class> &getType() const { return m_type; }
        PyTypeObject *getLangType() const { return m_lang_type.get(); }
        const FilterList &getFilters() const { return m_filters; }
        const ObserverList &getObservers() const { return m_query_observers; }
        FlagSet<AccessOptions> getAccessMode() const { return m_access_mode; }
        const ClassFactory &getClassFactory() const { return *m_class_factory; }
        // The sorted query when there is one, else the FT query (may be null).
        const FT_IteratorBase *getIteratorPtr() const;
        FT_IteratorBase *getIteratorPtr();

        static FlagSet<AccessOptions> getAccessMode(const std::shared_ptr<Class> &type);

        // Holds obj (may be null) for as long as this result lives; every copy
        // derived from it (slices, filters, splits, its iterators) holds it too.
        void attachContext(PyObject *obj);
        // The held object, null for none (borrowed).
        PyObject *getContext() const { return m_context.get(); }
        // The copy sliced (the source's slice must be the default) or with these
        // filters after its own, of the source's own kind.
        virtual std::shared_ptr<ObjectIterable> sliced(const SliceDef &slice) const;
        virtual std::shared_ptr<ObjectIterable> filtered(const FilterList &filters) const;
        // Fails as the class comment says once the prefix is gone.
        swine_ptr<Fixture> getFixture() const;
        // The fixture, empty once the prefix is gone.
        swine_ptr<Fixture> tryGetFixture() const;

        // A fresh FT query over the items (unsorted), null for a null result.
        std::unique_ptr<QueryIterator> beginFTQuery(int direction = -1) const;
        // The same; appends one observer rebased onto the new query per observer.
        std::unique_ptr<QueryIterator> beginFTQuery(ObserverList &observers, int direction = -1) const;
        // A fresh copy of the sorted query; null for a null result; InputException
        // "Invalid object iterator" without one.
        std::unique_ptr<SortedQuery> beginSorted() const;
        // The iterator standing for the query in comparisons and signatures; a
        // factory's goes into `holder`. InputException "Invalid object iterable"
        // for a null result.
        const FT_IteratorBase &getBaseIterator(std::unique_ptr<FT_IteratorBase> &holder) const;

        // Items after slice and filters. Without filters no object is loaded.
        std::uint64_t getSize() const;
        bool empty() const;
        // A new walker over the items.
        virtual std::shared_ptr<ObjectIterator> iter() const;
        // 0.0 for equal queries (and two null ones), 1.0 when one is null.
        double compareTo(const ObjectIterable &other) const;
        // Empty for a null result.
        std::vector<std::byte> getSignature() const;

        // Prefix UUID (u64), null flag (u8), kind (u8: 1 FT query, 2 sorted, 3
        // factory) and the nested query, sliced flag (u8), then start, stop (u64)
        // and step (i32) when sliced. A null result stops after its flag.
        void serialize(serial::Buffer &out) const override;
        // Reads what serialize wrote; a UUID other than the fixture's names a
        // prefix of the fixture's workspace. Fixed-size fields that run out:
        // "Not enough bytes to read"; a kind other than 1-3 or a step below 1:
        // InputException "Invalid object iterable". `at` ends after the last byte
        // read.
        static std::unique_ptr<ObjectIterable> deserialize(const swine_ptr<Fixture> &fixture,
                                                           serial::const_iterator &at, serial::const_iterator end);

    protected:
        weak_swine_ptr<Fixture> m_fixture;
        const ClassFactory *m_class_factory;
        std::unique_ptr<QueryIterator> m_query_iterator;
        std::unique_ptr<SortedQuery> m_sorted_iterator;
        std::shared_ptr<Factory> m_factory;
        ObserverList m_query_observers;
        FilterList m_filters;
        std::shared_ptr<Class> m_type;
        python::py_type m_lang_type;
        SliceDef m_slice_def;
        python::py_object m_context;
        FlagSet<AccessOptions> m_access_mode;

        // InputException "ObjectIterator is no longer accessible (prefix or snapshot closed)".
        [[noreturn]] static void throwInaccessible();

        // The slice or filter copy: `combine` adds the source's slice to `slice`.
        ObjectIterable(const ObjectIterable &source, const SliceDef &slice, const FilterList &filters);
    };

}
