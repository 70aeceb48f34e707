#include "object_model/tags/ObjectIterator.hpp"

#include <Python.h>

#include <algorithm>
#include <utility>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWalkUnload.hpp"
#include "core/collections/full_text/FT_ChainIterator.hpp"
#include "core/collections/range_tree/IteratorFactory.hpp"
#include "core/collections/range_tree/SortedIterator.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/tags/ObjectIteratorPool.hpp"
#include "object_model/tags/QueryObserver.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{

    namespace
    {
        // True when every filter accepts the item; a raising filter's error is
        // the caller's.
        bool accepted(const ObjectIterable::FilterList &filters, PyObject *item)
        {
            for (const auto &filter : filters) {
                python::py_object result(PyObject_CallOneArg(filter.get(), item));
                if (!result) {
                    python::PyErrorPending::raise();
                }
                const int truth = PyObject_IsTrue(result.get());
                if (truth < 0) {
                    python::PyErrorPending::raise();
                }
                if (truth == 0) {
                    return false;
                }
            }
            return true;
        }

        // For a memo object of either kind whether it is dead; empty for anything
        // else. A live one is what unloadAnyObject takes from the cache as it is.
        // Read once per item: the handlers are set at start-up, before any walk.
        const python::MemoHandlers &g_memo_handlers = python::getMemoHandlers();

        // A live mutable memo object, the usual cached item, told without a call.
        inline bool isLiveMemoObject(PyObject *obj)
        {
            return Py_TYPE(obj)->tp_dealloc == g_memo_handlers.m_memo_dealloc && g_memo_handlers.m_memo_dealloc &&
                   !python::MemoObject::of(obj)->ext().isDead();
        }

        std::optional<bool> memoDeath(PyObject *obj)
        {
            if (const auto *object = python::tryExtractMemoObject(obj)) {
                return object->isDead();
            }
            if (const auto *immutable = python::tryExtractMemoImmutableObject(obj)) {
                return immutable->isDead();
            }
            return std::nullopt;
        }

        // The lines of a wrapper that taking a cached memo object reads: its
        // header and the object part's flags. A pointer that is gone meanwhile
        // costs a wasted fetch only.
        void prefetchWrapper(const PyObject *obj)
        {
            const char *at = reinterpret_cast<const char *>(obj);
            __builtin_prefetch(at);
            __builtin_prefetch(at + 64);
            __builtin_prefetch(at + 127);
        }

        // Only a walk that can find its place again after dropping the keys it
        // read ahead reads ahead: over a query of one key order (a chain of parts
        // has none), stepping by one, without observers.
        bool readsAheadOver(const ObjectIterable::QueryIterator *query, const ObjectIterator::Decoration &decoration,
                            const SliceDef &slice)
        {
            return query && decoration.m_query_observers.empty() && slice.m_step == 1 &&
                   !dynamic_cast<const FT_ChainIterator<UniqueAddress> *>(query);
        }

        [[noreturn]] void throwOutOfRange(std::uint64_t index)
        {
            throwNow(THROWF(IndexException) << "Index " << index << " out of range");
        }
    }

    ObjectIterator::Decoration::Decoration(ObserverList &&observers)
        : m_query_observers(std::move(observers))
        , m_decorators(m_query_observers.size(), nullptr)
    {
    }

    ObjectIterator::ObjectIterator(const ObjectIterable &iterable, const FilterList &filters)
        : ObjectIterable(iterable, filters)
        , m_iterator(beginWalk())
        , m_query(m_sorted_iterator ? nullptr : m_query_iterator.get())
        , m_decoration(std::move(m_query_observers))
        , m_slice(m_iterator, m_slice_def)
        , m_reads_ahead(readsAheadOver(m_query, m_decoration, m_slice_def))
    {
    }

    FT_IteratorBase *ObjectIterator::beginWalk()
    {
        if (!m_query_iterator && !m_sorted_iterator && m_factory) {
            getFixture();
            m_query_iterator = m_factory->createWalkIterator();
        }
        return getIteratorPtr();
    }

    ObjectIterator::ObjectIterator(swine_ptr<Fixture> fixture, std::unique_ptr<QueryIterator> &&query,
                                   std::shared_ptr<Class> type, python::py_type lang_type, ObserverList &&observers,
                                   FilterList filters, const SliceDef &slice)
        : ObjectIterable(std::move(fixture), std::move(query), std::move(type), std::move(lang_type), {},
                         std::move(filters))
        , m_iterator(getIteratorPtr())
        , m_query(m_sorted_iterator ? nullptr : m_query_iterator.get())
        , m_decoration(std::move(observers))
        , m_slice(m_iterator, slice)
        , m_reads_ahead(readsAheadOver(m_query, m_decoration, slice))
    {
        m_slice_def = slice;
    }

    ObjectIterator::ObjectIterator(swine_ptr<Fixture> fixture, std::unique_ptr<SortedQuery> &&query,
                                   std::shared_ptr<Class> type, python::py_type lang_type, ObserverList &&observers,
                                   FilterList filters, const SliceDef &slice)
        : ObjectIterable(std::move(fixture), std::move(query), std::move(type), std::move(lang_type), {},
                         std::move(filters))
        , m_iterator(getIteratorPtr())
        , m_query(m_sorted_iterator ? nullptr : m_query_iterator.get())
        , m_decoration(std::move(observers))
        , m_slice(m_iterator, slice)
        , m_reads_ahead(readsAheadOver(m_query, m_decoration, slice))
    {
        m_slice_def = slice;
    }

    void ObjectIterator::decorate()
    {
        auto &observers = m_decoration.m_query_observers;
        for (std::size_t i = 0; i < observers.size(); ++i) {
            m_decoration.m_decorators[i] = observers[i]->getDecoration();
        }
    }

    void ObjectIterator::topUp()
    {
        if (m_pending.size() > PendingKeys::CAPACITY / 2) {
            return;
        }
        const std::uint64_t run = m_slice.unitRun();
        if (run == 0) {
            return;
        }
        const std::size_t wanted = std::min<std::uint64_t>(PendingKeys::CAPACITY - m_pending.size(), run);
        const std::size_t taken = m_query->nextKeys(m_batch, wanted);
        m_slice.advance(taken);
        for (std::size_t i = 0; i < taken; ++i) {
            m_pending.push(m_batch[i].getValue());
        }
    }

    void ObjectIterator::resume()
    {
        const Resume at = *m_resume;
        m_resume.reset();
        // Walks run downwards (every query walk of a result does).
        std::unique_ptr<QueryIterator> fresh = m_query_iterator->beginTyped(-1);
        const UniqueAddress key(at.m_key);
        if (!fresh->isEnd()) {
            fresh->join(key, -1);
        }
        for (std::uint64_t i = 0; i < at.m_yielded && !fresh->isEnd() && fresh->getKey() == key; ++i) {
            fresh->next(nullptr);
        }
        m_query_iterator = std::move(fresh);
        m_query = m_query_iterator.get();
        m_iterator = m_query;
        m_slice.rewind(m_iterator, at.m_dropped);
    }

    python::py_object ObjectIterator::next()
    {
        if (!m_iterator) {
            return {};
        }
        for (;;) {
            // Its query must not step through the pages of a closed prefix; a filter
            // of the last round may have closed it.
            Fixture &fixture = openFixture();
            UniqueAddress walked;
            ReadAhead ahead;
            if (readsAhead()) {
                if (m_resume) [[unlikely]] {
                    resume();
                }
                topUp();
                if (m_pending.empty()) {
                    return {};
                }
                const std::uint64_t key = m_pending.pop();
                m_last_run = key == m_last_key ? m_last_run + 1 : 1;
                m_last_key = key;
                walked = UniqueAddress(key);
                // The entry far ahead, the wrapper of a nearer key (its entry
                // asked for some items ago).
                if (!m_pending.empty()) {
                    const std::size_t last = m_pending.size() - 1;
                    const UniqueAddress entry(m_pending.at(std::min(PendingKeys::ENTRY_AHEAD - 1, last)));
                    const UniqueAddress object(m_pending.at(std::min(PendingKeys::OBJECT_AHEAD - 1, last)));
                    ahead.m_entry = entry.getAddress();
                    ahead.m_object = object.getAddress();
                }
            } else {
                if (m_slice.isEnd()) {
                    return {};
                }
                // The observers read the tree's current position: before the step.
                decorate();
                m_slice.next(&walked);
                if (m_query && !m_slice.isEnd()) {
                    ahead.m_entry = m_query->getKey().getAddress();
                }
            }
            // Never loaded: its address may hold another object by now.
            if (TagIndex::hasUnreferencedDrops() && passUnreferencedDrop(fixture, walked)) [[unlikely]] {
                continue;
            }
            python::py_object item = unloadIn(fixture, walked.getAddress(), ahead);
            if (accepted(m_filters, item.get())) {
                return item;
            }
        }
    }

    bool ObjectIterator::passUnreferencedDrop(Fixture &fixture, UniqueAddress key)
    {
        TagIndex *index = fixture.m_resource_manager.trySelect<TagIndex>();
        if (!index || !index->isUnreferencedDrop(key)) {
            return false;
        }
        // The flush takes its type tags off and detaches the pooled walks; this
        // one may not be pooled. Detached, it finds its place again after the key.
        index->flush();
        detach();
        return true;
    }

    Fixture &ObjectIterator::openFixture() const
    {
        Fixture *fixture = m_fixture.get();
        if (!fixture || !swine_ptr<Fixture>::alive_weak(fixture) || fixture->isClosed()) {
            throwInaccessible();
        }
        return *fixture;
    }

    python::py_object ObjectIterator::unload(std::uint64_t address) const
    {
        return unloadIn(openFixture(), address, ReadAhead());
    }

    python::py_object ObjectIterator::unloadIn(Fixture &fixture, std::uint64_t address, const ReadAhead &ahead) const
    {
        // unloadAnyObject's own first step, without its external hold: a live
        // memo object cached at the address.
        PyObject *upcoming = nullptr;
        python::py_object cached = fixture.getLangCache().lookup(address, ahead.m_entry, ahead.m_object, &upcoming);
        if (upcoming) {
            prefetchWrapper(upcoming);
        }
        if (cached && (isLiveMemoObject(cached.get()) || memoDeath(cached.get()) == false)) {
            return cached;
        }
        return unloadMissed(address, std::move(cached));
    }

    python::py_object ObjectIterator::unloadMissed(std::uint64_t address, python::py_object cached) const
    {
        // A dead memo object stands for no record, as nothing cached does.
        const bool uncached = !cached || memoDeath(cached.get()) == true;
        cached.reset();
        // Loading may run Python code, which may close the prefix.
        swine_ptr<Fixture> held = getFixture();
        if (uncached) {
            return python::unloadUncachedObject(held, address, *m_class_factory, m_lang_type.get(), m_access_mode);
        }
        return python::PyToolkit::unloadAnyObject(held, address, *m_class_factory, m_lang_type.get(), 0,
                                                  m_access_mode);
    }

    std::uint64_t ObjectIterator::skip(std::uint64_t n)
    {
        if (!m_iterator) {
            return 0;
        }
        getFixture();
        if (m_resume) {
            resume();
        }
        std::uint64_t count = 0;
        for (; count < n && !m_pending.empty(); ++count) {
            const std::uint64_t key = m_pending.pop();
            m_last_run = key == m_last_key ? m_last_run + 1 : 1;
            m_last_key = key;
        }
        while (count < n && !m_slice.isEnd()) {
            m_slice.next(nullptr);
            ++count;
        }
        return count;
    }

    void ObjectIterator::detach()
    {
        if (!m_iterator) {
            return;
        }
        if (!m_pending.empty()) {
            // A detach comes before the change: the first pending key is where a
            // walk reading one key at a time would stand now.
            const std::uint64_t first = m_pending.at(0);
            m_resume = Resume {first, first == m_last_key ? m_last_run : 0, m_pending.size()};
            m_pending.clear();
        }
        m_iterator->detach();
    }

    namespace
    {
        ObjectIteratorPool *poolOf(const ObjectIterator &iterator)
        {
            swine_ptr<Fixture> fixture = iterator.tryGetFixture();
            return fixture ? fixture->m_resource_manager.trySelect<ObjectIteratorPool>() : nullptr;
        }
    }

    PooledWalk::PooledWalk(std::shared_ptr<ObjectIterator> iterator)
        : m_iterator(std::move(iterator))
    {
        if (auto *pool = poolOf(*m_iterator)) {
            pool->add(m_iterator);
        }
    }

    PooledWalk::~PooledWalk()
    {
        // A closed prefix's pool has forgotten it already.
        if (auto *pool = poolOf(*m_iterator)) {
            pool->remove(m_iterator.get());
        }
    }

    void getItemsByIndices(const ObjectIterable &iterable, const std::vector<std::uint64_t> &indices,
                           const std::function<void(std::uint32_t, PyObject *)> &callback)
    {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
        order.reserve(indices.size());
        for (std::size_t i = 0; i < indices.size(); ++i) {
            order.emplace_back(indices[i], static_cast<std::uint32_t>(i));
        }
        std::sort(order.begin(), order.end());
        PooledWalk iterator(iterable.iter());
        // With filters a position counts accepted items, as the length does.
        const bool filtered = !iterable.getFilters().empty();
        std::uint64_t position = 0;
        python::py_object last;
        for (const auto &[index, ordinal] : order) {
            if (index < position) {
                callback(ordinal, last.get());
                continue;
            }
            if (filtered) {
                for (; position < index; ++position) {
                    if (!iterator->next()) {
                        throwOutOfRange(index);
                    }
                }
            } else if (position < index && iterator->skip(index - position) < index - position) {
                throwOutOfRange(index);
            }
            last = iterator->next();
            if (!last) {
                throwOutOfRange(index);
            }
            callback(ordinal, last.get());
            position = index + 1;
        }
    }

}
