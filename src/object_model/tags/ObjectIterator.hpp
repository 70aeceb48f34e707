#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/Slice.hpp"

namespace tvx::object_model
{

    // Walks one query result and loads each item: the slice thins the keys, the
    // observers decorate the item about to be yielded, the filters reject loaded
    // items. Walks its own copy of the query in place; the prefix may detach it
    // between two items, which changes nothing of what follows.
    // REQUIRES: the interpreter lock and the API mutex.
    class ObjectIterator : public ObjectIterable
    {
    public:
        // The observers of the walk and the current item's decorations (borrowed
        // from the observers, one per observer).
        struct Decoration
        {
            ObserverList m_query_observers;
            std::vector<PyObject *> m_decorators;

            Decoration() = default;
            explicit Decoration(ObserverList &&observers);
        };

        // Over a fresh copy of the iterable's query, with `filters` after its own.
        ObjectIterator(const ObjectIterable &iterable, const FilterList &filters);
        ObjectIterator(swine_ptr<Fixture> fixture, std::unique_ptr<QueryIterator> &&query,
                       std::shared_ptr<Class> type, python::py_type lang_type, ObserverList &&observers,
                       FilterList filters, const SliceDef &slice);
        ObjectIterator(swine_ptr<Fixture> fixture, std::unique_ptr<SortedQuery> &&query,
                       std::shared_ptr<Class> type, python::py_type lang_type, ObserverList &&observers,
                       FilterList filters, const SliceDef &slice);

        // The next accepted item, or empty at the end (it stays there). Loading
        // or filter failures propagate; the iterator is then past that key.
        virtual python::py_object next();
        // The object at the address as this walk yields it.
        python::py_object unload(std::uint64_t address) const;
        // Up to n keys passed without loading; the number passed.
        std::uint64_t skip(std::uint64_t n);
        // Lets go of cached index blocks; the position is kept. Keys read ahead are
        // dropped: what follows is found again on the next step, as a walk that
        // reads one key at a time would find it after the change that detaches.
        void detach();

        bool isEnd() const { return m_pending.empty() && !m_resume && m_slice.isEnd(); }
        // The current item's decorations: empty without observers.
        const std::vector<PyObject *> &getDecorators() const { return m_decoration.m_decorators; }

    protected:
        // Addresses the walk reads after the current one, for the cache to fetch
        // from memory meanwhile: the entry of `m_entry`, the wrapper of `m_object`.
        struct ReadAhead
        {
            std::optional<std::uint64_t> m_entry;
            std::optional<std::uint64_t> m_object;
        };

        // Unique addresses taken from the query ahead of the walk, oldest first,
        // so that the query hands over keys in batches and the cache fetches what
        // comes next. Only a plain walk reads ahead: one without observers (which
        // read the tree's position per item) over an FT query stepping by one.
        // What the keys stand for can change under them (a tag flush, an index
        // flush, a refresh): every such change detaches the walk, which drops
        // them and finds the rest again from the first of them. Refilled once
        // half are taken.
        class PendingKeys
        {
        public:
            static constexpr std::size_t CAPACITY = 64;
            // How far ahead of the key yielded the walk names an entry, and a wrapper.
            static constexpr std::size_t ENTRY_AHEAD = 7;
            static constexpr std::size_t OBJECT_AHEAD = 3;

            bool empty() const { return m_count == 0; }
            std::size_t size() const { return m_count; }
            // The i-th oldest. REQUIRES: i < size().
            std::uint64_t at(std::size_t i) const { return m_keys[(m_first + i) % CAPACITY]; }
            void push(std::uint64_t key)
            {
                m_keys[(m_first + m_count) % CAPACITY] = key;
                ++m_count;
            }
            std::uint64_t pop()
            {
                const std::uint64_t key = m_keys[m_first];
                m_first = (m_first + 1) % CAPACITY;
                --m_count;
                return key;
            }
            void clear()
            {
                m_first = 0;
                m_count = 0;
            }

        private:
            std::uint64_t m_keys[CAPACITY] = {};
            std::size_t m_first = 0;
            std::size_t m_count = 0;
        };

        // Where a plain walk goes on after its pending keys were dropped: at the
        // first of them, past the copies of it already yielded (a query that
        // repeats keys), with the slice taken back by the keys dropped.
        struct Resume
        {
            std::uint64_t m_key = 0;
            std::uint64_t m_yielded = 0;
            std::uint64_t m_dropped = 0;
        };

        FT_IteratorBase *m_iterator;
        // The walked query when it is the FT one: its current key is the next
        // item's (while the slice steps by one), and it hands out keys in batches.
        QueryIterator *m_query;
        Decoration m_decoration;
        Slice m_slice;
        PendingKeys m_pending;
        // The last key yielded from the pending keys, and how many times in a row.
        std::uint64_t m_last_key = 0;
        std::uint64_t m_last_run = 0;
        std::optional<Resume> m_resume;
        bool m_reads_ahead;
        // Where the query writes a batch: a member, not cleared per batch.
        UniqueAddress m_batch[PendingKeys::CAPACITY];

        // The walked query: a range result alone walks its factory's walk iterator.
        FT_IteratorBase *beginWalk();
        // Fills the decorations of the item about to be passed.
        void decorate();
        // unload with the walk's fixture, checked open by the caller, who holds no
        // reference to it: what may run Python code takes one first. `ahead` names
        // addresses the walk reads later, if known.
        virtual python::py_object unloadIn(Fixture &fixture, std::uint64_t address, const ReadAhead &ahead) const;

    private:
        // unloadIn past the cache: an address found uncached, dead or not a memo
        // object. Out of line, so that the cached case stays small.
        [[gnu::noinline]] python::py_object unloadMissed(std::uint64_t address, python::py_object cached) const;
        bool readsAhead() const { return m_reads_ahead; }
        // The prefix, open, else throwInaccessible. No reference is taken (two
        // atomic updates per item): the answer holds while this thread keeps the
        // API mutex and the interpreter lock and runs no Python code, since the
        // references that keep an open prefix alive are dropped only under those.
        Fixture &openFixture() const;
        // Once half the pending keys are taken: takes keys from the query until
        // they fill up or the slice ends.
        void topUp();
        // After a detach that dropped pending keys: a fresh copy of the query, at
        // the first key dropped (or the first after it, when it is gone).
        void resume();
        // Whether the key names an object the collector dropped since the tag
        // index last flushed (the query still names it, its record is gone); if
        // so, flushes the index and detaches the walk, which goes on after it.
        [[gnu::noinline]] bool passUnreferencedDrop(Fixture &fixture, UniqueAddress key);
    };

    // A walk run here rather than by a Python iterator (counting or picking items
    // of a filtered result), held in its prefix's iterator pool while it lives:
    // the filters' Python code may change what it walks, which detaches it.
    class PooledWalk
    {
    public:
        explicit PooledWalk(std::shared_ptr<ObjectIterator> iterator);
        ~PooledWalk();
        PooledWalk(const PooledWalk &) = delete;
        PooledWalk &operator=(const PooledWalk &) = delete;

        ObjectIterator *operator->() const { return m_iterator.get(); }

    private:
        std::shared_ptr<ObjectIterator> m_iterator;
    };

    // Calls callback(ordinal, item) for every requested position of the result,
    // the ordinal being the position's index in `indices`; the result is walked
    // once. IndexException "Index " + index + " out of range" past the end (the
    // calls made so far stay made). Positions count accepted items, as getSize.
    void getItemsByIndices(const ObjectIterable &iterable, const std::vector<std::uint64_t> &indices,
                           const std::function<void(std::uint32_t, PyObject *)> &callback);

}
