/*
 * Stores a query in one of several forms and derives walks, counts, comparisons, signatures and
 * bytes from it. Walking and counting start from beginFTQuery or beginSorted, which check that the
 * prefix is open and return a fresh iterator, so the stored query keeps its position; the slice is
 * then applied to that iterator. Slicing and filtering build a new result the same way, but share
 * a range factory instead of copying it. Comparison and signature read the stored query in place
 * through getBaseIterator. serialize and deserialize must agree on the order and width of the
 * fields.
 */
#include "object_model/tags/ObjectIterable.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/IteratorFactory.hpp"
#include "core/collections/range_tree/RT_Serialization.hpp"
#include "core/collections/range_tree/SortedIterator.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/ObjectImplBase.hpp"
#include "object_model/tags/ObjectIterator.hpp"
#include "object_model/tags/QueryObserver.hpp"
#include "object_model/tags/Slice.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx::object_model
{

    namespace
    {
        // A wrong key type throws before anything is moved, so the caller's pointer still owns the
        // query. Null passes, which lets a constructor given no query make a null result.
        template <typename T> std::unique_ptr<T> validated(std::unique_ptr<T> &&query, const char *message)
        {
            if (query && query->keyTypeId() != typeid(UniqueAddress)) {
                throw std::runtime_error(message);
            }
            return std::move(query);
        }

        [[noreturn]] void throwInvalidIterable()
        {
            throwNow(THROWF(InputException) << "Invalid object iterable");
        }

        // The order is kept, first list first: [a, b] with [c] gives [a, b, c]. Both inputs stay
        // unchanged.
        ObjectIterable::FilterList concat(const ObjectIterable::FilterList &first,
                                          const ObjectIterable::FilterList &second)
        {
            ObjectIterable::FilterList result = first;
            result.insert(result.end(), second.begin(), second.end());
            return result;
        }

        // Steps one item at a time until the slice ends. This uses the iterator up, so callers
        // pass a fresh copy and not the stored query.
        std::uint64_t countSlice(FT_IteratorBase *iterator, const SliceDef &def)
        {
            Slice slice(iterator, def);
            std::uint64_t count = 0;
            while (!slice.isEnd()) {
                slice.next(nullptr);
                ++count;
            }
            return count;
        }

        // countSlice over an FT query: a run of the slice's keys is taken in
        // batches, which a join reads in place, as many as one step each would take.
        std::uint64_t countSlice(ObjectIterable::QueryIterator *query, const SliceDef &def)
        {
            Slice slice(query, def);
            UniqueAddress keys[64];
            std::uint64_t count = 0;
            while (!slice.isEnd()) {
                // A run of 0 offers nothing to take in bulk, so this pass falls back to a single
                // step through the slice.
                const std::uint64_t run = slice.unitRun();
                if (run == 0) {
                    slice.next(nullptr);
                    ++count;
                    continue;
                }
                // The batch is limited by the buffer and by the run: a run of 10 asks for 10 keys,
                // a run of 150 for 64, with the rest left to later passes. Asking for more than
                // the run would count keys that the slice does not take.
                const std::size_t taken = query->nextKeys(keys, std::min<std::uint64_t>(std::size(keys), run));
                // Without this exit a query that gives no key would leave the slice where it is,
                // and the loop would never end.
                if (taken == 0) {
                    break;
                }
                // nextKeys moved the query directly, so the slice has to be told the exact number
                // taken; otherwise its end test and the next unitRun would work from an old
                // position.
                slice.advance(taken);
                count += taken;
            }
            return count;
        }
    }

    // `fixture` must not be null, as it is dereferenced for its class factory; the member keeps
    // just a weak reference. Members are initialised in declaration order, so getAccessMode can
    // read m_type, which is filled by then, while the `type` parameter has already been moved
    // from.
    ObjectIterable::ObjectIterable(swine_ptr<Fixture> fixture, std::unique_ptr<QueryIterator> &&query,
                                   std::shared_ptr<Class> type, python::py_type lang_type, ObserverList &&observers,
                                   FilterList filters)
        : m_fixture(fixture)
        , m_class_factory(&object_model::getClassFactory(*fixture))
        , m_query_iterator(validated(std::move(query), "Invalid query iterator"))
        , m_query_observers(std::move(observers))
        , m_filters(std::move(filters))
        , m_type(std::move(type))
        , m_lang_type(std::move(lang_type))
        , m_access_mode(getAccessMode(m_type))
    {
    }

    // m_query_iterator and m_factory stay empty here, which is what makes getSize and empty walk
    // the sort itself.
    ObjectIterable::ObjectIterable(swine_ptr<Fixture> fixture, std::unique_ptr<SortedQuery> &&query,
                                   std::shared_ptr<Class> type, python::py_type lang_type, ObserverList &&observers,
                                   FilterList filters)
        : m_fixture(fixture)
        , m_class_factory(&object_model::getClassFactory(*fixture))
        , m_sorted_iterator(validated(std::move(query), "Invalid sorted iterator"))
        , m_query_observers(std::move(observers))
        , m_filters(std::move(filters))
        , m_type(std::move(type))
        , m_lang_type(std::move(lang_type))
        , m_access_mode(getAccessMode(m_type))
    {
    }

    // Nothing is opened or checked for its key type here. Iterators are made from the factory
    // later, when a walk, a comparison or a signature asks for one.
    ObjectIterable::ObjectIterable(swine_ptr<Fixture> fixture, std::shared_ptr<Factory> factory,
                                   std::shared_ptr<Class> type, python::py_type lang_type, ObserverList &&observers,
                                   FilterList filters)
        : m_fixture(fixture)
        , m_class_factory(&object_model::getClassFactory(*fixture))
        , m_factory(std::move(factory))
        , m_query_observers(std::move(observers))
        , m_filters(std::move(filters))
        , m_type(std::move(type))
        , m_lang_type(std::move(lang_type))
        , m_access_mode(getAccessMode(m_type))
    {
    }

    // The class factory is kept by address and must outlive the result. Unlike the constructors
    // above, this one takes the access mode from the caller and does not derive it from the type.
    ObjectIterable::ObjectIterable(swine_ptr<Fixture> fixture, const ClassFactory &class_factory,
                                   std::unique_ptr<QueryIterator> &&query,
                                   std::unique_ptr<SortedQuery> &&sorted_query, std::shared_ptr<Factory> factory,
                                   ObserverList &&observers, FilterList filters, std::shared_ptr<Class> type,
                                   python::py_type lang_type, const SliceDef &slice,
                                   FlagSet<AccessOptions> access_mode)
        : m_fixture(fixture)
        , m_class_factory(&class_factory)
        , m_query_iterator(std::move(query))
        , m_sorted_iterator(std::move(sorted_query))
        , m_factory(std::move(factory))
        , m_query_observers(std::move(observers))
        , m_filters(std::move(filters))
        , m_type(std::move(type))
        , m_lang_type(std::move(lang_type))
        , m_slice_def(slice)
        , m_access_mode(access_mode)
    {
    }

    // The source's FT query and factory are not carried over, as the new sort replaces them. The
    // source's slice is, and from now on it counts positions in the new sort.
    ObjectIterable::ObjectIterable(const ObjectIterable &source, std::unique_ptr<SortedQuery> &&query,
                                   ObserverList &&observers, const FilterList &filters)
        : m_fixture(source.m_fixture)
        , m_class_factory(source.m_class_factory)
        , m_sorted_iterator(validated(std::move(query), "Invalid sorted iterator"))
        , m_query_observers(std::move(observers))
        , m_filters(concat(source.m_filters, filters))
        , m_type(source.m_type)
        , m_lang_type(source.m_lang_type)
        , m_slice_def(source.m_slice_def)
        , m_context(source.m_context)
        , m_access_mode(source.m_access_mode)
    {
    }

    // The choice of m_factory tests m_query_iterator because `query` has been moved from by then.
    // This relies on m_query_iterator being declared before m_factory in the class.
    ObjectIterable::ObjectIterable(const ObjectIterable &source, std::unique_ptr<QueryIterator> &&query,
                                   ObserverList &&observers, const FilterList &filters)
        : m_fixture(source.m_fixture)
        , m_class_factory(source.m_class_factory)
        , m_query_iterator(validated(std::move(query), "Invalid query iterator"))
        // Without a query the result is null: the query derived from the source
        // matches nothing, its factory must not stand in for it.
        , m_factory(m_query_iterator ? source.m_factory : nullptr)
        , m_query_observers(std::move(observers))
        , m_filters(concat(source.m_filters, filters))
        , m_type(source.m_type)
        , m_lang_type(source.m_lang_type)
        , m_slice_def(source.m_slice_def)
        , m_context(source.m_context)
        , m_access_mode(source.m_access_mode)
    {
    }

    ObjectIterable::ObjectIterable(const ObjectIterable &source, const SliceDef &slice)
        : ObjectIterable(source, source.m_slice_def.combineWith(slice), FilterList())
    {
    }

    // The source's slice is passed on as it is, without combineWith, so a result that is already
    // sliced can still be filtered.
    ObjectIterable::ObjectIterable(const ObjectIterable &source, const FilterList &filters)
        : ObjectIterable(source, source.m_slice_def, filters)
    {
    }

    // The observers are not copied in the initialiser list: they refer to nodes of the source's
    // tree, so beginFTQuery in the body adds ones rebased onto the copied tree. A null source
    // takes none of the branches and gives a null copy without a fixture check.
    ObjectIterable::ObjectIterable(const ObjectIterable &source, const SliceDef &slice, const FilterList &filters)
        : m_fixture(source.m_fixture)
        , m_class_factory(source.m_class_factory)
        , m_factory(source.m_factory)
        , m_filters(concat(source.m_filters, filters))
        , m_type(source.m_type)
        , m_lang_type(source.m_lang_type)
        , m_slice_def(slice)
        , m_context(source.m_context)
        , m_access_mode(source.m_access_mode)
    {
        // A range result alone stays one: its walks keep the range's own order
        // (the slice counts positions in it), its bytes and signature the range's.
        if (source.m_query_iterator) {
            m_query_iterator = source.beginFTQuery(m_query_observers, -1);
        } else if (source.m_factory) {
            // Sharing the factory opens nothing, so a closed prefix would go unnoticed. This call
            // makes the branch fail just as the two copying branches do.
            getFixture();
        } else if (source.m_sorted_iterator) {
            m_sorted_iterator = source.beginSorted();
        }
    }

    ObjectIterable::~ObjectIterable() = default;

    // A result holding a factory alone gives null here, whereas getBaseIterator makes an iterator
    // from the factory. The preference differs too: the sort comes first here, the FT query there.
    const FT_IteratorBase *ObjectIterable::getIteratorPtr() const
    {
        if (m_sorted_iterator) {
            return m_sorted_iterator.get();
        }
        return m_query_iterator.get();
    }

    FT_IteratorBase *ObjectIterable::getIteratorPtr()
    {
        if (m_sorted_iterator) {
            return m_sorted_iterator.get();
        }
        return m_query_iterator.get();
    }

    // A missing type gives an empty flag set, so untyped results can be built without a class.
    FlagSet<AccessOptions> ObjectIterable::getAccessMode(const std::shared_ptr<Class> &type)
    {
        if (!type) {
            return {};
        }
        return getAccessOptions(*type);
    }

    void ObjectIterable::attachContext(PyObject *obj) { m_context = python::py_object::fromBorrowed(obj); }

    std::shared_ptr<ObjectIterable> ObjectIterable::sliced(const SliceDef &slice) const
    {
        return std::make_shared<ObjectIterable>(*this, slice);
    }

    std::shared_ptr<ObjectIterable> ObjectIterable::filtered(const FilterList &filters) const
    {
        return std::make_shared<ObjectIterable>(*this, filters);
    }

    swine_ptr<Fixture> ObjectIterable::tryGetFixture() const
    {
        // The lock can succeed on a fixture that is already closed but still referenced elsewhere.
        // isClosed is therefore tested as well, and callers see both cases as an empty pointer.
        swine_ptr<Fixture> fixture = m_fixture.try_lock();
        if (fixture && fixture->isClosed()) {
            return {};
        }
        return fixture;
    }

    swine_ptr<Fixture> ObjectIterable::getFixture() const
    {
        swine_ptr<Fixture> fixture = tryGetFixture();
        if (!fixture) {
            throwInaccessible();
        }
        return fixture;
    }

    void ObjectIterable::throwInaccessible()
    {
        throwNow(THROWF(InputException) << "ObjectIterator is no longer accessible (prefix or snapshot closed)");
    }

    // Null is tested before the fixture, so a null result gives an empty pointer even after its
    // prefix has closed. The FT query is preferred to the factory and the factory to the sort;
    // `direction` reaches only the FT query.
    std::unique_ptr<ObjectIterable::QueryIterator> ObjectIterable::beginFTQuery(int direction) const
    {
        if (isNull()) {
            return {};
        }
        // A copy positions itself at once: never in the pages of a closed prefix.
        getFixture();
        if (m_query_iterator) {
            return m_query_iterator->beginTyped(direction);
        }
        if (m_factory) {
            return m_factory->createFTIterator();
        }
        if (m_sorted_iterator) {
            return m_sorted_iterator->beginFTQuery();
        }
        return {};
    }

    // The rebased observers point into the returned tree, so that tree must outlive them. They are
    // appended after whatever `observers` already holds, and a null query leaves the list
    // untouched.
    std::unique_ptr<ObjectIterable::QueryIterator> ObjectIterable::beginFTQuery(ObserverList &observers,
                                                                                int direction) const
    {
        auto query = beginFTQuery(direction);
        if (!query) {
            return query;
        }
        for (const auto &observer : m_query_observers) {
            observers.push_back(observer->rebase(*query));
        }
        return query;
    }

    // The checks have an order: a null result gives null, a result without a sort throws, and a
    // closed prefix is reported only when there is a sort to copy.
    std::unique_ptr<ObjectIterable::SortedQuery> ObjectIterable::beginSorted() const
    {
        if (isNull()) {
            return {};
        }
        if (!m_sorted_iterator) {
            throwNow(THROWF(InputException) << "Invalid object iterator");
        }
        getFixture();
        return m_sorted_iterator->beginSorted();
    }

    // The reference points into this result or into `holder`, so both must stay alive while it is
    // used.
    const FT_IteratorBase &ObjectIterable::getBaseIterator(std::unique_ptr<FT_IteratorBase> &holder) const
    {
        if (m_query_iterator) {
            return *m_query_iterator;
        }
        if (m_sorted_iterator) {
            return *m_sorted_iterator;
        }
        if (m_factory) {
            holder = m_factory->createBaseIterator();
            return *holder;
        }
        throwInvalidIterable();
    }

    std::uint64_t ObjectIterable::getSize() const
    {
        if (isNull()) {
            return 0;
        }
        // Whether an item passes the filters shows only in a real walk, so a filtered count runs
        // through iter() and counts what comes out.
        if (!m_filters.empty()) {
            PooledWalk iterator(iter());
            std::uint64_t count = 0;
            while (iterator->next()) {
                ++count;
            }
            return count;
        }
        // The sort yields only the query's items that have an entry in the index:
        // its own walk is the count.
        if (m_sorted_iterator && !m_query_iterator) {
            // The temporary copy lives until the whole expression ends, so the raw pointer stays
            // valid during the count. A sorted query selects the single-step countSlice, the FT
            // query below the batched one.
            return countSlice(beginSorted().get(), m_slice_def);
        }
        auto query = beginFTQuery(-1);
        if (!query) {
            return 0;
        }
        return countSlice(query.get(), m_slice_def);
    }

    // Takes the same branches as getSize, so that both agree, but stops at the first item or the
    // first end test instead of walking on.
    bool ObjectIterable::empty() const
    {
        if (isNull()) {
            return true;
        }
        if (!m_filters.empty()) {
            PooledWalk iterator(iter());
            return !iterator->next();
        }
        if (m_sorted_iterator && !m_query_iterator) {
            // The copy needs a name because the Slice reads through a raw pointer to it.
            auto sorted = beginSorted();
            return Slice(sorted.get(), m_slice_def).isEnd();
        }
        auto query = beginFTQuery(-1);
        if (!query) {
            return true;
        }
        return Slice(query.get(), m_slice_def).isEnd();
    }

    std::shared_ptr<ObjectIterator> ObjectIterable::iter() const
    {
        return std::make_shared<ObjectIterator>(*this, FilterList());
    }

    // Past the two null checks both sides hold a query, so getBaseIterator cannot reach its throw.
    // The holders keep iterators made by a factory alive during the comparison. Slices and filters
    // play no part: one query sliced 0 to 10 and 5 to 20 is compared as if unsliced.
    double ObjectIterable::compareTo(const ObjectIterable &other) const
    {
        if (isNull() && other.isNull()) {
            return 0.0;
        }
        if (isNull() || other.isNull()) {
            return 1.0;
        }
        std::unique_ptr<FT_IteratorBase> this_holder;
        std::unique_ptr<FT_IteratorBase> other_holder;
        return getBaseIterator(this_holder).compareTo(other.getBaseIterator(other_holder));
    }

    // Null is answered first because getBaseIterator would throw for it. As in compareTo, slice
    // and filters leave no trace, so a result and its sliced copy are signed by the query alone.
    std::vector<std::byte> ObjectIterable::getSignature() const
    {
        std::vector<std::byte> signature;
        if (isNull()) {
            return signature;
        }
        std::unique_ptr<FT_IteratorBase> holder;
        getBaseIterator(holder).getSignature(signature);
        return signature;
    }

    // getFixture comes first, so even a null result cannot be written once the prefix is closed. A
    // null result takes 8 + 1 = 9 bytes; a slice adds 8 + 8 + 4 = 20 after its flag. Observers,
    // filters and type are not written.
    void ObjectIterable::serialize(serial::Buffer &out) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        serial::write<std::uint64_t>(out, fixture->getUUID());
        serial::write<std::uint8_t>(out, isNull() ? 1 : 0);
        if (isNull()) {
            return;
        }
        if (m_query_iterator) {
            serial::write<std::uint8_t>(out, 1);
            m_query_iterator->serialize(out);
        } else if (m_sorted_iterator) {
            serial::write<std::uint8_t>(out, 2);
            m_sorted_iterator->serialize(out);
        } else {
            // Null was ruled out above and the other two forms are absent, so m_factory is set
            // here.
            serial::write<std::uint8_t>(out, 3);
            m_factory->serialize(out);
        }
        serial::write<std::uint8_t>(out, isSliced() ? 1 : 0);
        if (isSliced()) {
            // deserialize reads straight into the SliceDef members, so their types must keep the
            // widths written here.
            serial::write<std::uint64_t>(out, m_slice_def.m_start);
            serial::write<std::uint64_t>(out, m_slice_def.m_stop);
            serial::write<std::int32_t>(out, m_slice_def.m_step);
        }
    }

    std::unique_ptr<ObjectIterable> ObjectIterable::deserialize(const swine_ptr<Fixture> &fixture,
                                                                serial::const_iterator &at,
                                                                serial::const_iterator end)
    {
        std::uint64_t uuid = 0;
        serial::read(at, end, uuid);
        swine_ptr<Fixture> owner = fixture;
        if (uuid != fixture->getUUID()) {
            // The result then belongs to the prefix named in the bytes: class factory and snapshot
            // are taken from `owner` below, not from `fixture`.
            owner = fixture->getWorkspace().getFixture(uuid);
        }
        const ClassFactory &class_factory = object_model::getClassFactory(*owner);
        bool is_null = false;
        serial::read(at, end, is_null);
        if (is_null) {
            return std::make_unique<ObjectIterable>(owner, class_factory, nullptr, nullptr, nullptr, ObserverList(),
                                                    FilterList(), nullptr, python::py_type(), SliceDef(),
                                                    FlagSet<AccessOptions>());
        }
        std::uint8_t kind = 0;
        serial::read(at, end, kind);
        Snapshot &snapshot = owner->getWorkspace();
        std::unique_ptr<QueryIterator> query;
        std::unique_ptr<SortedQuery> sorted;
        std::shared_ptr<Factory> factory;
        // No length is stored for the nested query, so its reader must leave `at` exactly on the
        // slice flag. For the same reason an unknown kind cannot be skipped and ends the read.
        switch (kind) {
            case 1:
                query = deserializeFT_Iterator<UniqueAddress, UniqueAddress>(snapshot, at, end);
                break;
            case 2:
                sorted = deserializeSortedIterator<UniqueAddress>(snapshot, at, end);
                break;
            case 3:
                factory = deserializeIteratorFactory<UniqueAddress>(snapshot, at, end);
                break;
            default:
                throwInvalidIterable();
        }
        bool sliced = false;
        serial::read(at, end, sliced);
        // Without the flag this default stays, and isSliced reports false for the result.
        SliceDef slice;
        if (sliced) {
            serial::read(at, end, slice.m_start);
            serial::read(at, end, slice.m_stop);
            serial::read(at, end, slice.m_step);
            // A step below 1 would walk backwards or stand still.
            if (slice.m_step < 1) {
                throwInvalidIterable();
            }
        }
        // Whatever the written result had, the one read back has no type, observers or filters,
        // and its access flags are empty.
        return std::make_unique<ObjectIterable>(owner, class_factory, std::move(query), std::move(sorted),
                                                std::move(factory), ObserverList(), FilterList(), nullptr,
                                                python::py_type(), slice, FlagSet<AccessOptions>());
    }

}
