#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/range_tree/IteratorFactory.hpp"
#include "core/collections/range_tree/RangeTree.hpp"
#include "core/collections/range_tree/SortedIterator.hpp"
#include "core/collections/range_tree/o_index.hpp"
#include "object_model/ObjectBase.hpp"
#include "object_model/index/IndexBuilder.hpp"
#include "object_model/value/StorageClass.hpp"

namespace tvx
{
    class FixtureLock;
    class MutationLog;
}

namespace tvx::object_model
{

    class ObjectIterable;

    // The store's sorted index: entries (key, memo object), the key None or a
    // 64-bit number, kept in key order in a range tree. The first non-null key
    // fixes the width: an int gives signed keys; a datetime, date, time or
    // Decimal unsigned ones (their order forms, IndexKey.hpp). Every key is then
    // converted for that width. Values are memo objects of the index's own prefix,
    // kept by unique address; each entry holds one object reference on its member.
    //
    // add and remove only buffer; the buffer is applied (flushed) by every read
    // (size, range, sort), by flush, by the collector before every commit, and by
    // the destructor; a buffered add and remove of one pair cancel. Refused keys
    // and values leave the buffer and the width as they were.
    //
    // Dirty reporting: the callback (the Python wrapper's) is called with true
    // when the buffer goes from empty to holding changes, and with false whenever
    // it is emptied again by a flush, a rollback, a cancelling remove or clear, so
    // the two calls pair up. The false call may release the wrapper: the callers
    // named REQUIRES below hold it.
    //
    // REQUIRES (every call): the interpreter lock and the API mutex. No lock of
    // its own; the flushing calls take or need a FixtureLock.
    class Index : public ObjectBase<Index, v_object<o_index>, StorageClass::TVX_INDEX>
    {
        using super_t = ObjectBase<Index, v_object<o_index>, StorageClass::TVX_INDEX>;

    public:
        using SignedTree = RangeTree<long, UniqueAddress>;
        using UnsignedTree = RangeTree<unsigned long, UniqueAddress>;
        using QueryT = FT_Iterator<UniqueAddress>;
        using SortedT = SortedIterator<UniqueAddress>;
        using FactoryT = IteratorFactory<UniqueAddress>;
        using DirtyCallback = std::function<void(bool)>;

        // The buffered changes with the data types: the one last written to the
        // record and the one the buffered keys fixed.
        class Builder
        {
        public:
            explicit Builder(IndexDataType committed = IndexDataType::Auto);

            bool empty() const;
            IndexDataType committed() const { return m_committed; }
            IndexDataType current() const { return m_current; }
            // The width's builder, made when absent (with the other width's nulls).
            IndexBuilder<long> &signedBuilder();
            IndexBuilder<unsigned long> &unsignedBuilder();
            // A key of the type id fixes `type` while the current type is none yet.
            void fix(IndexDataType type);
            // Drops every change; the current type goes back to the committed one.
            void rollback();
            // Applies the changes to the index's tree and writes a changed data type.
            void flush(Index &index);
            // Both types, after a clear.
            void reset(IndexDataType type);
            // Both types from the record's, when nothing is buffered.
            void follow(IndexDataType stored);

        private:
            IndexDataType m_committed;
            IndexDataType m_current;
            std::unique_ptr<IndexBuilder<long>> m_signed;
            std::unique_ptr<IndexBuilder<unsigned long>> m_unsigned;
        };

        // Bound to no record; constructing and destroying it touch no storage.
        Index();
        // A new, empty index in the fixture, registered with its collector as new.
        explicit Index(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode = {});
        // Opens the stored index. BadAddressException "Invalid address access" when
        // its record does not fit the allocation at the address.
        Index(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode = {});
        // A copy of `other`'s stored entries in the fixture (the caller flushed it
        // first), not registered; no member's count changes.
        Index(tag_no_gc, swine_ptr<Fixture> &fixture, const Index &other);
        // Unregisters from the collector, which drops an unreferenced index; else a
        // dirty index of a read/write prefix is flushed. A failing flush is
        // swallowed: it must not end the process, and the changes are lost.
        ~Index();

        Index(const Index &) = delete;
        Index &operator=(const Index &) = delete;

        // ---- changes (buffered) ----

        // InputException "Unsupported index key type: " + type id for a first key
        // of another kind; "Expected an integer object, got " + type name, "Unable
        // to convert object of type " + name + " to UInt64" and the encoders'
        // refusals for keys that do not convert; an int out of the width's range
        // passes the interpreter's OverflowError (PyErrorPending). Values:
        // "Expected a memo object", "Index value belongs to another prefix", and
        // the object's own error when it has no record yet.
        void add(PyObject *key, PyObject *value);
        void remove(PyObject *key, PyObject *value);
        void addNull(PyObject *value);
        void removeNull(PyObject *value);

        // Removes every entry (each member's reference given back), frees the range
        // tree and makes the data type undetermined again. REQUIRES: the wrapper held.
        void clear(FixtureLock &lock);
        // Applies the buffer. REQUIRES: the wrapper held.
        void flush(FixtureLock &lock);
        // Applies (revert false) or discards the buffer, then reports clean; what the
        // collector runs before a commit and when a section is cancelled.
        void flush(bool revert);
        static void flushOp(void *instance, bool revert);
        // Discards the buffer.
        void rollback();

        bool isDirty() const { return !m_builder.empty(); }
        // True: the index is listed in its memory space's flush list. Either way
        // the dirty callback, when set, is called with the value (last: it may
        // release the wrapper).
        void setDirty(bool dirty);
        void setDirtyCallback(DirtyCallback callback) { m_dirty_callback = std::move(callback); }

        // ---- queries: each applies the buffer first (under a FixtureLock, which a
        // read-only prefix refuses when there is something to apply). REQUIRES: the
        // wrapper held. "Unsupported index data type: " + number for a stored data
        // type outside 1..3. ----

        // Entries, null-keyed ones included.
        std::uint64_t size();
        // The members with low <= key <= high (a null bound is open), with the
        // null-keyed ones when the range is open on the side null_first names
        // (first when null_first, last otherwise); null for an empty result.
        std::unique_ptr<FactoryT> range(PyObject *low, PyObject *high, bool null_first);
        // The members of the query that have an entry, in key order, nulls first or
        // last. The query is a fresh, owned walk (direction -1) of this prefix.
        std::unique_ptr<SortedT> sort(std::unique_ptr<QueryT> query, bool ascending, bool null_first);
        // The same over a sorted result: its query, equal keys in its order.
        std::unique_ptr<SortedT> sortSorted(std::unique_ptr<SortedT> inner, bool ascending, bool null_first);
        // A query result sorted: its sort when it is sorted, else its query.
        // InputException "Query result belongs to another prefix".
        std::unique_ptr<SortedT> sort(const ObjectIterable &iterable, bool ascending, bool null_first);

        // ---- the collector's operations and the move ----

        // Gives back every entry's reference and frees the tree and the record.
        void destroy();
        void detach();
        // Ends the mappings of the record and the tree; applies nothing (the
        // collector's flush pass before every commit does).
        void commit();
        // Flushes, then moves as ObjectBase::moveTo does.
        void moveTo(swine_ptr<Fixture> &target);
        // Cuts the index off its storage (a section that made it was cancelled).
        // It runs under the collector's lock, where no Python reference may go
        // (their objects' deallocation calls the collector): the buffer's holds and
        // the wrapper's own hold are let go at the interpreter's next pending calls.
        static void markDeadOp(void *instance);

        // ---- the object reference count of the record's header ----

        void incRef();
        bool decRef();
        bool hasRefs() const;

        IndexDataType getDataType() const { return (*this)->m_data_type; }

        // The stored tree of width T (long or unsigned long, as the data type
        // says) held by this index, made (and its address written) when the
        // record has none. REQUIRES: a record.
        template <typename T> std::shared_ptr<RangeTree<T, UniqueAddress>> getRangeTreeRawPtr();

    private:
        friend class Builder;

        DirtyCallback m_dirty_callback;
        Builder m_builder;
        std::shared_ptr<MutationLog> m_mutation_log;
        std::shared_ptr<SignedTree> m_signed_tree;
        std::shared_ptr<UnsignedTree> m_unsigned_tree;
        // Tree handles let go of while results still held them.
        std::vector<std::weak_ptr<SignedTree>> m_retired_signed;
        std::vector<std::weak_ptr<UnsignedTree>> m_retired_unsigned;
        // The callback was last told true.
        bool m_reported_dirty = false;

        template <typename T> std::shared_ptr<RangeTree<T, UniqueAddress>> &treeSlot();
        // The stored tree, opened once; empty when the record has none.
        template <typename T> std::shared_ptr<RangeTree<T, UniqueAddress>> tryGetRangeTree();
        // The stored tree, made (and its address written) when the record has none.
        template <typename T> RangeTree<T, UniqueAddress> &getRangeTree();
        template <typename T>
        std::unique_ptr<FactoryT> rangeQuery(PyObject *low, bool low_inclusive, PyObject *high, bool high_inclusive,
                                             bool null_first);
        template <typename T> std::unique_ptr<SortedT> sortQuery(std::unique_ptr<QueryT> query, bool ascending,
                                                                 bool null_first);
        template <typename T>
        std::unique_ptr<SortedT> sortSortedQuery(std::unique_ptr<SortedT> inner, bool ascending, bool null_first);
        // The key converted for width T; nothing for a null key.
        template <typename T> std::optional<T> extractOptionalValue(PyObject *key) const;
        template <typename T> void forAllValues(const std::function<void(UniqueAddress)> &callback);

        void requireRecord() const;
        // requireRecord, then the buffer's types follow the record while it is empty.
        void followRecord();
        // The unique address of a value: a memo object of this index's prefix.
        UniqueAddress valueAddress(PyObject *&value) const;
        // Applies the buffer without reporting; detaches the fixture's iterators first.
        void _flush();
        // Flushes under a lock of the index's fixture when dirty, then reports clean.
        void applyPending();
        // Tells the callback what the buffer holds, when that changed.
        void reportState();
        template <typename T> void change(PyObject *key, PyObject *value, bool adding);
        void changeNull(PyObject *value, bool adding);
        // The fixture's iterators let go of their positions before the tree changes.
        void detachIterators();
        // Lets go of the tree handles (those results still hold are kept in sight).
        void releaseTree();
        // Frees the stored tree; every handle of it, results' too, is spent.
        void destroyTree();
        void releaseBufferLater();
    };

}
