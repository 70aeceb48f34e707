/*
 * Implements a Python-style list stored in a fixture as a block vector of typed items, each a
 * storage class plus a value word, along with its iterator. Values enter through makeItem, which
 * turns a Python object into an item, and leave through unload, which builds a Python object
 * again. An item in the vector stands for a reference on its member, so code that overwrites or
 * drops an item also calls unrefMember. Changes to the items made under a FixtureLock mark the
 * fixture updated and end by restoring the live iterators, which hold positions in the vector.
 */
#include "object_model/list/List.hpp"

#include <Python.h>

#include <cstring>
#include <set>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;

    namespace
    {
        [[noreturn]] void outOfRange(std::uint64_t index)
        {
            throwNow(THROWF(IndexException) << "Index out of range: " << index);
        }

        // Returns a reference into the record itself, so a count changed through it lands in the
        // stored header. The record must therefore come from modify(), as in incRef and decRef.
        o_object_header &headerIn(o_bvector<AddressType<std::uint64_t>> &record)
        {
            return *reinterpret_cast<o_object_header *>(record.m_header + object_base_detail::HEADER_OFFSET);
        }
    }

    List::List(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode)
    {
        createUnique(fixture, access_mode);
    }

    List::List(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode)
        : super_t(fixture, address, access_mode)
    {
    }

    List::List(swine_ptr<Fixture> &fixture, const List &other)
    {
        // The new list gets storage of its own first; the loop then needs only size() as the next
        // free index.
        createUnique(fixture);
        // Items are appended one by one, so a failure leaves a list holding what
        // was copied before it; the caller's wrapper drops it with its members.
        for (auto it = other.begin(), end = other.end(); it != end; ++it) {
            const o_typed_item item = *it;
            const Value value = copyMember<PyToolkit>(fixture, item.storageClass(), item.value());
            try {
                // Writing at index size() appends: with 3 items held, the new one goes to index 3.
                v_bvector::setItem(size(), o_typed_item(item.storageClass(), value));
            } catch (...) {
                // The copied member already carries a reference that no stored item owns yet, so
                // it is given back before the error goes on.
                unrefMember<PyToolkit>(fixture, item.storageClass(), value);
                throw;
            }
        }
    }

    List::List(tag_no_gc, swine_ptr<Fixture> &fixture, const List &other) { initNew(fixture, other); }

    List::~List() { releaseInstance(); }

    List *List::copy(void *at, swine_ptr<Fixture> &fixture) const { return new (at) List(fixture, *this); }

    // Only an empty list can move, since items are read and released through their fixture and
    // nothing here carries them over to the target.
    void List::moveTo(swine_ptr<Fixture> &target)
    {
        if (size() > 0) {
            throwNow(THROWF(InputException) << "List with items cannot be moved to another fixture");
        }
        super_t::moveTo(target);
    }

    // The returned item comes with a reference on its member. The caller must either store the
    // item or release it with unrefMember, otherwise the member is never freed.
    o_typed_item List::makeItem(FixtureLock &lock, PyObject *value) const
    {
        lock->onUpdated();
        swine_ptr<Fixture> fixture = lock.getFixture();
        return createTypedItem<PyToolkit>(fixture, value, getMemberAccess());
    }

    // The fixture pointer may be null when unloadNeedsFixture is false for the item's storage
    // class; getItem relies on this.
    List::ObjectSharedPtr List::unload(swine_ptr<Fixture> &fixture, const o_typed_item &item) const
    {
        return unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, getMemberAccess());
    }

    // The item is made before the vector is touched, so a value that cannot be converted leaves
    // the items as they were.
    void List::append(FixtureLock &lock, ObjectSharedPtr value)
    {
        const o_typed_item item = makeItem(lock, value.get());
        try {
            v_bvector::setItem(size(), item);
        } catch (...) {
            swine_ptr<Fixture> fixture = lock.getFixture();
            unrefMember<PyToolkit>(fixture, item.storageClass(), item.value());
            throw;
        }
        restoreIterators();
    }

    // A null value deletes the item at the index and closes the gap, keeping the order of the
    // rest. Otherwise the new item replaces the old one, whose reference is dropped only once the
    // vector no longer holds it.
    void List::setItem(FixtureLock &lock, std::uint64_t index, PyObject *value)
    {
        // Fails early, before an item is made or the fixture is marked updated.
        if (index >= size()) {
            outOfRange(index);
        }
        swine_ptr<Fixture> fixture = lock.getFixture();
        o_typed_item old;
        if (value) {
            // Making the item may run Python code (a tzinfo's utcoffset) that
            // changes this list: the index is checked against the list as it is
            // once the item is made.
            const o_typed_item item = makeItem(lock, value);
            try {
                if (index >= size()) {
                    outOfRange(index);
                }
                // The old item has to be read before the write, as it is the only record of which
                // member to release.
                old = v_bvector::getItem(index);
                v_bvector::setItem(index, item);
            } catch (...) {
                unrefMember<PyToolkit>(fixture, item.storageClass(), item.value());
                throw;
            }
        } else {
            const std::uint64_t length = size();
            old = v_bvector::getItem(index);
            // Shifts the tail down by one. Deleting index 1 of [a, b, c, d] copies c to 1 and d to
            // 2, then the pop drops the second d, leaving [a, c, d]. For the last index the loop
            // does not run and only the pop acts.
            for (std::uint64_t i = index; i + 1 < length; ++i) {
                v_bvector::setItem(i, v_bvector::getItem(i + 1));
            }
            pop_back(1);
        }
        lock->onUpdated();
        unrefMember<PyToolkit>(fixture, old.storageClass(), old.value());
        restoreIterators();
    }

    List::ObjectSharedPtr List::getItem(std::uint64_t index) const
    {
        // The fixture must be there before its pages are read (the size too);
        // getFixture fails as it always did when it is gone.
        if (!hasLiveFixture()) {
            (void)getFixture();
        }
        if (index >= size()) {
            outOfRange(index);
        }
        // Without the vector's lock: every user of a list holds the API mutex
        // and the interpreter lock (the refresh and auto-commit threads too), so
        // no other thread reaches the vector during the read. The item is read
        // from the block itself, not from a returned copy: a copy of the packed
        // item is stored in two parts and its word read back across them, which
        // the processor cannot forward.
        const std::byte *bytes = v_bvector::itemBytesExclusive(index);
        o_typed_item item;
        // Copied bytewise because the item is packed and its address in the block need not be
        // aligned.
        std::memcpy(&item, bytes, sizeof(item));
        // The word is unsigned, so the cast brings the sign back: a word with all 64 bits set
        // becomes -1.
        if (item.storageClass() == StorageClass::INT64) {
            // The usual item, made here rather than through the unload table.
            PyObject *value = PyLong_FromLongLong(static_cast<std::int64_t>(item.value()));
            // A null result means Python has already set its own error, which is passed on as it
            // is.
            if (!value) {
                python::PyErrorPending::raise();
            }
            return ObjectSharedPtr(value);
        }
        // A value held whole in the word is unloaded without a strong reference
        // on the fixture (two atomic updates on every read): the API mutex keeps
        // the fixture alive meanwhile.
        swine_ptr<Fixture> fixture;
        if (unloadNeedsFixture(item.storageClass())) {
            fixture = getFixture();
        }
        return unload(fixture, item);
    }

    // Removal goes through swapAndPop and not through the shifting that setItem does for a null
    // value.
    List::ObjectSharedPtr List::pop(FixtureLock &lock, std::uint64_t index)
    {
        if (index >= size()) {
            outOfRange(index);
        }
        const o_typed_item item = v_bvector::getItem(index);
        lock->onUpdated();
        swine_ptr<Fixture> fixture = lock.getFixture();
        // Made before the item is released, so a member only this item held
        // lives on in the Python value.
        ObjectSharedPtr result = unload(fixture, item);
        swapAndPop(lock, {index});
        return result;
    }

    void List::swapAndPop(FixtureLock &lock, const std::vector<std::uint64_t> &indexes)
    {
        const std::uint64_t length = size();
        std::vector<o_typed_item> removed;
        // The set drops repeated indexes, so {2, 2} releases the item at 2 once, not twice.
        // Indexes past the end have no item to release. The items are collected before the vector
        // changes, since afterwards these positions may hold others.
        for (const std::uint64_t index : std::set<std::uint64_t>(indexes.begin(), indexes.end())) {
            if (index < length) {
                removed.push_back(v_bvector::getItem(index));
            }
        }
        v_bvector::swapAndPop(indexes);
        lock->onUpdated();
        swine_ptr<Fixture> fixture = lock.getFixture();
        for (const o_typed_item &item : removed) {
            unrefMember<PyToolkit>(fixture, item.storageClass(), item.value());
        }
        restoreIterators();
    }

    void List::clear(FixtureLock &lock)
    {
        lock->onUpdated();
        // References are released while the items can still be read; the pop then removes them, so
        // none is released a second time.
        clearMembers();
        pop_back(size());
        restoreIterators();
    }

    // The same object matches without a comparison, which also covers null against null. A null on
    // one side only never matches.
    bool List::matches(swine_ptr<Fixture> &fixture, const o_typed_item &item, PyObject *value) const
    {
        const ObjectSharedPtr object = unload(fixture, item);
        return object.get() == value || (object && value && PyToolkit::compare(object.get(), value));
    }

    // Returns the position of the first match and throws InputException when there is none, an
    // empty list included.
    std::uint64_t List::index(PyObject *value) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        for (auto it = begin(), end = this->end(); it != end; ++it) {
            if (matches(fixture, *it, value)) {
                return it.getIndex();
            }
        }
        throwNow(THROWF(InputException) << "Item is not in a list ");
    }

    std::uint64_t List::count(PyObject *value) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        std::uint64_t result = 0;
        for (auto it = begin(), end = this->end(); it != end; ++it) {
            if (matches(fixture, *it, value)) {
                ++result;
            }
        }
        return result;
    }

    bool List::operator==(const List &other) const
    {
        if (size() != other.size()) {
            return false;
        }
        if (this == &other) {
            return true;
        }
        swine_ptr<Fixture> fixture;
        swine_ptr<Fixture> other_fixture;
        // The sizes are equal here, so the end of this list bounds both iterators.
        for (auto a = begin(), b = other.begin(), end = this->end(); a != end; ++a, ++b) {
            const o_typed_item left = *a;
            const o_typed_item right = *b;
            // Pairs that are the same item are settled without making Python objects. The fixtures
            // are fetched at the first pair that is not, and each side is unloaded through its
            // own, as the lists may live in different fixtures.
            if (left.sameItem(right)) {
                continue;
            }
            if (!fixture) {
                fixture = getFixture();
                other_fixture = other.getFixture();
            }
            const ObjectSharedPtr x = unload(fixture, left);
            const ObjectSharedPtr y = other.unload(other_fixture, right);
            if (!PyToolkit::compare(x.get(), y.get())) {
                return false;
            }
        }
        return true;
    }

    // The list keeps only a weak entry, so the caller's pointer decides how long the iterator
    // lives.
    std::shared_ptr<ListIterator> List::getIterator(PyObject *lang_owner) const
    {
        auto iterator = std::make_shared<ListIterator>(begin(), *this, lang_owner);
        m_iterators.push_back(iterator);
        return iterator;
    }

    // The namespace is spelled out because this method's own name would hide the free function.
    void List::restoreIterators() { object_model::restoreIterators(m_iterators); }

    void List::detach() const { v_bvector::detach(); }

    void List::commit() const { v_bvector::commit(); }

    // Releases the members but leaves the items in place, so the caller must remove them right
    // after, as clear and destroy do; a second call would release the same references again. An
    // empty list returns before the fixture is needed.
    void List::clearMembers() const
    {
        if (size() == 0) {
            return;
        }
        swine_ptr<Fixture> fixture = getFixture();
        for (auto it = begin(), end = this->end(); it != end; ++it) {
            const o_typed_item item = *it;
            unrefMember<PyToolkit>(fixture, item.storageClass(), item.value());
        }
    }

    void List::destroy()
    {
        clearMembers();
        v_bvector::destroy();
    }

    void List::incRef() { headerIn(modify()).incRef(false); }

    bool List::decRef() { return headerIn(modify()).decRef(false); }

    bool List::hasRefs() const { return object_base_detail::headerOf(getData()).hasRefs(); }

    // True for exactly one object reference and no tags: one object reference plus one tag gives
    // false, as do two object references.
    bool List::hasOneRef() const
    {
        const o_object_header header = object_base_detail::headerOf(getData());
        const auto [tags, objects] = header.m_ref_counter.get();
        return tags == 0 && objects == 1;
    }

    ListIterator::ListIterator(v_bvector<o_typed_item>::const_iterator iterator, const List &list,
                               PyObject *lang_owner)
        : super_t(std::move(iterator), list, lang_owner, list.getMemberAccess())
    {
    }

    // The caller must have checked is_end() first, as nothing here stops a read at the end.
    // Position and index advance together before the unload, so if that throws, the iterator has
    // already passed the item.
    ListIterator::ObjectSharedPtr ListIterator::next()
    {
        restoreIfDetached();
        swine_ptr<Fixture> fixture = m_collection->getFixture();
        const o_typed_item item = *m_iterator;
        ++m_iterator;
        ++m_index;
        return unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, m_access_mode);
    }

    // The position is found again by index, not by item, and is cut to the length. With m_index 3
    // and a list shrunk to 2 it stands at the end, yet m_index stays 3, so growth to 5 before the
    // end is reported resumes at index 3.
    void ListIterator::restore()
    {
        const std::uint64_t length = m_collection->size();
        m_iterator = m_collection->at(m_index < length ? m_index : length);
    }

    bool ListIterator::is_end() const
    {
        // The answer is latched: once the end is seen at index 3 of 3, a later append makes the
        // size 4 but the iterator still reports its end.
        if (!m_ended && m_iterator.getIndex() >= m_collection->size()) {
            m_ended = true;
        }
        return m_ended;
    }

}
