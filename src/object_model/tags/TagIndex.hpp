#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/collections/b_index/key_value.hpp"
#include "core/collections/b_index/num_pack.hpp"
#include "core/collections/b_index/v_bindex.hpp"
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

        // Queues taking the type tag of the class (its record address) off the
        // object, in the type batch, and marks the index changed.
        void removeTypeTag(UniqueAddress object, std::uint64_t class_address);

        // Applies every buffered change: short tags, long tags, then type tags; a
        // string key entering an index takes a pool reference, one leaving it gives
        // it back. True when the index still holds a tag.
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
        // creation reference is the one the index keeps.
        std::unordered_set<std::uint64_t> m_new_string_tags;
        weak_swine_ptr<Fixture> m_fixture;
        std::uint64_t m_fixture_uuid = 0;
        std::shared_ptr<MutationLog> m_mutation_log;

        void tryTagIncRef(std::uint64_t key);
        void tryTagDecRef(std::uint64_t key);
        // Live nested indexes; expired entries are dropped.
        template <typename F> void forEachNested(F &&fn) const;
    };

}
