#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/collections/b_index/key_value.hpp"
#include "core/collections/b_index/num_pack.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/tags/o_tag_index.hpp"

namespace tvx
{
    class Fixture;
    class MutationLog;
    class VObjectCache;

    namespace pools
    {
        class RC_LimitedStringPool;
    }
}

namespace tvx::object_model
{

    class ClassFactory;
    class EnumFactory;

    // The prefix's tag index: which stored objects carry which tags. Two inverted
    // indexes (short keys of one word, long keys of two) and the map of nested
    // indexes of composite tags; tag changes wait in three batches (short, type,
    // long) until flush applies them. Used under the API mutex; no lock of its
    // own (each batch has one).
    class TagIndex : public v_object<o_tag_index>
    {
        using super_t = v_object<o_tag_index>;

    public:
        using ShortTagT = TagAddress;
        using LongTagT = num_pack<std::uint64_t, 2>;
        using ShortIndexT = FT_BaseIndex<ShortTagT, UniqueAddress>;
        using LongIndexT = FT_BaseIndex<LongTagT, UniqueAddress>;
        using ShortBuilderT = ShortIndexT::BatchOperationBuilder;
        using LongBuilderT = LongIndexT::BatchOperationBuilder;
        // Tag key -> address of a nested tag index.
        using ShortTagIndexMap = v_bindex<key_value<std::uint64_t, std::uint64_t>>;

        // A new index: the zeroed record, both inverted indexes and an empty map.
        // Both constructors take the fixture from the enum factory:
        // InternalException "Object instance inaccessible" when it is gone.
        TagIndex(Memspace &memspace, ClassFactory &class_factory, EnumFactory &enum_factory,
                 pools::RC_LimitedStringPool &string_pool, VObjectCache &cache, std::shared_ptr<MutationLog> log);
        // The index whose record is at the address; the map stays absent while its
        // address is 0.
        TagIndex(mptr ptr, ClassFactory &class_factory, EnumFactory &enum_factory,
                 pools::RC_LimitedStringPool &string_pool, VObjectCache &cache, std::shared_ptr<MutationLog> log);
        virtual ~TagIndex();

        TagIndex(const TagIndex &) = delete;
        TagIndex &operator=(const TagIndex &) = delete;

        ShortIndexT &getBaseIndexShort() { return m_base_index_short; }
        const ShortIndexT &getBaseIndexShort() const { return m_base_index_short; }
        LongIndexT &getBaseIndexLong() { return m_base_index_long; }
        const LongIndexT &getBaseIndexLong() const { return m_base_index_long; }

        const ShortTagIndexMap *tryGetShortTagIndexMap() const;
        // InternalException "Short tag index map not initialized" when absent.
        const ShortTagIndexMap &getShortTagIndexMap() const;
        // Created when absent (its address goes into the record).
        ShortTagIndexMap &getShortTagIndexMap();

        // The three batches, each begun on first use.
        ShortBuilderT &getBatchOperationShort();
        ShortBuilderT &getBatchOperationTypes();
        LongBuilderT &getBatchOperationLong();

        using ObjectPtr = PyObject *;
        using Address = AddressType<std::uint64_t>;

        // Buffers adding the short key to the memo object (type batch when
        // `is_type`, else short batch). An object without its record yet is named
        // by a slot that a later flush fills; until then its changes wait. Every
        // buffered change marks the index changed; an opposite buffered change of
        // the same pair is cancelled instead.
        void addTag(ObjectPtr memo, TagAddress key, bool is_type = false);
        // The same with a class's record address as key (type tags).
        void addTag(ObjectPtr memo, Address class_address, bool is_type);
        // Buffers adding a long key, in the long batch.
        void addTag(ObjectPtr memo, LongTagT key);
        // Queues taking the type tag of the class (its record address) off the
        // object, in the type batch, and marks the index changed.
        void removeTypeTag(UniqueAddress object, std::uint64_t class_address);
        // Drops every buffered change of the object's unique address, in all
        // three batches. Nothing for an object without its record.
        void revert(ObjectPtr memo);
        // Fills the slots of pending objects that have their records now and
        // records them among the active values.
        void buildActiveValues();
        // Whether a buffered change names the object (by its unique address).
        bool isPendingUpdate(UniqueAddress object) const;

        // Applies every buffered change: short tags, long tags, then type tags; a
        // string key entering an index takes a pool reference, one leaving it gives
        // it back; each pair applied gives or takes one tag reference of its
        // object. An object that nothing references and nothing but this index (and
        // the language cache) holds gets no type tags; one that loses its last
        // tag that way loses its type tags too. True when the index still holds
        // a tag.
        bool flush();
        // Discards every buffered change and gives back the references of strings
        // this index added to the pool since the last flush.
        void rollback();

        // Flush, then the handles below as detach lists them.
        void commit();
        // Both inverted indexes, the map when present, then the record.
        void detach() const;
        // Discards buffered changes (no pool reference is released) and closes the
        // nested indexes still open.
        void close();

        // No batch holds a change, nor does any nested index still open.
        bool empty() const;
        // When empty(), clears the batches (keeping them) and returns true.
        bool assureEmpty();

        ClassFactory &getClassFactory() const { return m_class_factory; }
        EnumFactory &getEnumFactory() const { return m_enum_factory; }
        std::uint64_t getFixtureUUID() const { return m_fixture_uuid; }

    private:
        pools::RC_LimitedStringPool &m_string_pool;
        ClassFactory &m_class_factory;
        EnumFactory &m_enum_factory;
        VObjectCache &m_cache;
        ShortIndexT m_base_index_short;
        LongIndexT m_base_index_long;
        std::optional<ShortTagIndexMap> m_short_tag_index_map;
        // Nested indexes opened, by record address (they live in the object cache).
        mutable std::unordered_map<std::uint64_t, std::weak_ptr<TagIndex>> m_nested;
        ShortBuilderT m_batch_operation_short;
        ShortBuilderT m_batch_operation_types;
        LongBuilderT m_batch_operation_long;
        // Keys of strings this index put into the pool since the last flush: their
        // creation reference goes to the first list made for them.
        std::unordered_set<std::uint64_t> m_new_string_tags;
        using HeldObject = python::shared_py_object<PyObject *, true>;
        // Objects named by a buffered change since the last flush, by unique
        // address, held (strong and external reference).
        std::unordered_map<std::uint64_t, HeldObject> m_active_values;
        // An object tagged before it had its record, and the slot its batched
        // changes point to (0 until its address is known). Nodes never move.
        struct PendingObject
        {
            HeldObject m_object;
            UniqueAddress m_slot;
        };
        std::unordered_map<PyObject *, PendingObject> m_pending_objects;
        weak_swine_ptr<Fixture> m_fixture;
        std::uint64_t m_fixture_uuid = 0;
        std::shared_ptr<MutationLog> m_mutation_log;

        void tryTagIncRef(std::uint64_t key);
        void tryTagDecRef(std::uint64_t key);
        // The value a batch names the object by; recorded as active or pending.
        ShortIndexT::value_arg_t valueOf(ObjectPtr memo);
        void onDirty();
        void revertValue(UniqueAddress address);
        // Python holds the object only through this index (and the cache).
        bool isUnheld(ObjectPtr memo, UniqueAddress address) const;
        void onValueAdded(UniqueAddress address);
        void onValueRemoved(UniqueAddress address);
        // The type batch's changes of objects no one references or holds.
        void withholdTypeTags();
        void clearUpdates();
        // Live nested indexes; expired entries are dropped.
        template <typename F> void forEachNested(F &&fn) const;
    };

}
