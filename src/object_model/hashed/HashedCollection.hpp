#pragma once

#include <cstdint>
#include <memory>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/ObjectBase.hpp"
#include "object_model/hashed/HashedIndex.hpp"
#include "object_model/list/BaseIterator.hpp"
#include "object_model/list/weak_vector.hpp"
#include "object_model/value/StorageClass.hpp"

namespace tvx::object_model
{

    // The common part of the stored set, weak set and dict: the record, its hash
    // index (HashedIndex over ItemT), the registry of the iterators handed out,
    // and what the collector and the fixture ask of all three alike (opening,
    // move assignment, commit, detach, cutting off, moving to another prefix).
    //
    // What T (the collection) supplies:
    // - RecordT, a 44-byte record with the object header `m_header`, the index
    //   address `m_index_address` and the member count `m_size`;
    // - IteratorT, a BaseIterator over T, made by (begin(), const T &, args...);
    // - `destroy` (release its members, then destroyStorage) and the members'
    //   making, comparing and releasing, which this part never does;
    // - after each change it completes, restoreIterators() (which also counts the
    //   change for the probes of m_core).
    //
    // The members that touch IteratorT are defined below the class and
    // instantiated once, in T's own source file (`template class` there,
    // `extern template` after T's definition), so that T's header needs only a
    // declaration of its iterator.
    // REQUIRES: as for T (the API mutex, the interpreter lock, a FixtureLock
    // around the changes).
    template <typename T, typename RecordT, StorageClass CLS, typename ItemT, typename IteratorT>
    class HashedCollection : public ObjectBase<T, v_object<RecordT>, CLS>
    {
        using super_t = ObjectBase<T, v_object<RecordT>, CLS>;

    public:
        using Address = typename super_t::Address;
        using core_t = HashedIndex<ItemT>;
        using types = typename core_t::types;
        using collision_index_t = typename core_t::collision_index_t;
        using entry_t = typename core_t::entry_t;
        using hash_index_t = typename core_t::hash_index_t;
        using const_iterator = typename core_t::const_iterator;
        using ObjectPtr = PyObject *;
        using ObjectSharedPtr = python::shared_py_object<PyObject *>;

        // InternalException "Object instance inaccessible" for a collection cut
        // off its storage (made in a cancelled section), as for every read below.
        const_iterator find(std::uint64_t hash) const { return m_core.stored().find(hash); }
        const_iterator begin() const { return m_core.stored().begin(); }
        const_iterator end() const { return m_core.stored().end(); }
        // The first entry whose hash is not below `hash`, or the end.
        const_iterator lowerBound(std::uint64_t hash) const { return m_core.lowerBound(hash); }
        // The collision index of an entry, in the collection's memory space.
        collision_index_t openIndex(const entry_t &entry) const
        {
            const typename core_t::entry_addr_t at = entry.m_value;
            return at.open(this->getMemspace());
        }

        // Counts a change for the probes, then restores every live iterator.
        void restoreIterators();

        void commit() const
        {
            m_core.commit();
            this->vtypeless::commit();
        }
        // Commits, drops the mappings, marks the iterators.
        void detach();
        // The collector cuts a dead instance (made in a cancelled section) off its
        // storage: the hash index handle and its copy go with the record handle.
        static void markDeadOp(void *instance)
        {
            static_cast<HashedCollection &>(*static_cast<T *>(instance)).m_core.close();
            super_t::markDeadOp(instance);
        }

        // The object-reference count in the record header: one more, one less (true
        // when no reference of either kind is left), whether any is held.
        void incRef() { this->modify().m_header.incRef(false); }
        bool decRef() { return this->modify().m_header.decRef(false); }
        bool hasRefs() const { return (*this)->m_header.hasRefs(); }

        FlagSet<AccessOptions> getMemberAccess() const { return this->getAccessMode() & AccessOptions::no_cache; }

    protected:
        HashedCollection() = default;
        // A new record with an empty hash index, registered as new.
        HashedCollection(tag_create, swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode)
            : super_t(tag_create(), fixture, access_mode)
        {
            createIndex(*fixture);
        }
        // The same, not registered.
        HashedCollection(typename super_t::tag_no_gc, swine_ptr<Fixture> &fixture)
            : super_t(typename super_t::tag_no_gc(), fixture, FlagSet<AccessOptions>())
        {
            createIndex(*fixture);
        }
        // Opens the stored collection. BadAddressException "Invalid address access"
        // when its record does not fit the allocation at the address.
        HashedCollection(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode)
            : super_t(fixture, address, access_mode)
        {
            // The record is checked within its allocation before a field of it is read.
            const v_object<RecordT> record(tag_verified(), mptr(*fixture, address), 0, access_mode);
            m_core.open(*fixture, record->m_index_address);
        }
        ~HashedCollection() = default;

        // T's move assignment: lets go of this collection as the destructor would,
        // takes over the other's record, index, fixture link and registration, and
        // restores this handle's live iterators over what it now holds. The other
        // is left without a record.
        void takeOverCollection(T &other)
        {
            if (this == &other) {
                return;
            }
            // A drop on the way out reads the hash index this handle has now.
            this->takeOverFrom(other);
            m_core.close();
            static_cast<HashedCollection &>(other).m_core.close();
            if (!this->isNull()) {
                m_core.open(this->getMemspace(), (*this)->m_index_address);
            }
            restoreIterators();
        }

        // The members counted in the record.
        std::uint64_t recordSize() const
        {
            // The record goes with the index when the collection is cut off its storage.
            return m_core.stored(), (*this)->m_size;
        }

        // The empty collection moves (ObjectBase::moveTo), its old index freed.
        // REQUIRES: recordSize() == 0; T's moveTo refuses a collection with
        // members itself, so that the failure names T's own function and source.
        void moveEmptyTo(swine_ptr<Fixture> &target)
        {
            // The old index is freed in the source, which stays alive till then.
            swine_ptr<Fixture> source = this->getFixture();
            hash_index_t old = m_core.handle();
            super_t::moveTo(target);
            m_core.dropCopy();
            core_t::destroyHandle(old);
            m_core.open(*target, (*this)->m_index_address);
        }

        // Files a made item; false when the very item is there already. The item
        // is released when it is not filed, a failure included.
        template <typename Release> bool fileItem(std::uint64_t hash, const ItemT &item, Release &&release)
        {
            try {
                if (m_core.place(hash, item)) {
                    return true;
                }
                release(item);
                return false;
            } catch (...) {
                release(item);
                throw;
            }
        }

        // Frees the hash index and the record (the members are released first).
        void destroyStorage()
        {
            m_core.destroy();
            this->v_object<RecordT>::destroy();
        }

        // A registered iterator at the first member.
        template <typename... Args> std::shared_ptr<IteratorT> makeIterator(Args &&...args);
        void registerIterator(const std::shared_ptr<IteratorT> &iterator);

        core_t m_core;

    private:
        weak_vector<IteratorT> m_iterators;

        void createIndex(Memspace &memspace) { this->modify().m_index_address = m_core.create(memspace); }
    };

    template <typename T, typename RecordT, StorageClass CLS, typename ItemT, typename IteratorT>
    void HashedCollection<T, RecordT, CLS, ItemT, IteratorT>::restoreIterators()
    {
        m_core.countChange();
        object_model::restoreIterators(m_iterators);
    }

    template <typename T, typename RecordT, StorageClass CLS, typename ItemT, typename IteratorT>
    void HashedCollection<T, RecordT, CLS, ItemT, IteratorT>::detach()
    {
        commit();
        m_core.detach();
        detachIterators(m_iterators);
        this->vtypeless::detach();
    }

    template <typename T, typename RecordT, StorageClass CLS, typename ItemT, typename IteratorT>
    template <typename... Args>
    std::shared_ptr<IteratorT> HashedCollection<T, RecordT, CLS, ItemT, IteratorT>::makeIterator(Args &&...args)
    {
        auto iterator = std::make_shared<IteratorT>(begin(), static_cast<const T &>(*this), std::forward<Args>(args)...);
        registerIterator(iterator);
        return iterator;
    }

    template <typename T, typename RecordT, StorageClass CLS, typename ItemT, typename IteratorT>
    void HashedCollection<T, RecordT, CLS, ItemT, IteratorT>::registerIterator(const std::shared_ptr<IteratorT> &iterator)
    {
        m_iterators.push_back(iterator);
    }

}
