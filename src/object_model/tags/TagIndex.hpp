#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/collections/b_index/key_value.hpp"
#include "core/collections/b_index/num_pack.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "bindings/python/PyForward.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/vspace/v_object.hpp"
#include "core/collections/full_text/FT_IteratorFactory.hpp"
#include "object_model/tags/ActiveValues.hpp"
#include "object_model/tags/ITagIndex.hpp"
#include "object_model/tags/QueryObserver.hpp"
#include "object_model/tags/o_tag_index.hpp"

namespace tvx
{
    class Fixture;
    template <typename KeyT> class TagProduct;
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
    class Class;
    class CompositeTagDef;
    class ObjectIterable;
    class TagDef;

    // The prefix's tag index: which stored objects carry which tags. Two inverted
    // indexes (short keys of one word, long keys of two) and the map of nested
    // indexes of composite tags; tag changes wait in three batches (short, type,
    // long) until flush applies them. Used under the API mutex; no lock of its
    // own (each batch has one).
    class TagIndex : public v_object<o_tag_index>, public ITagIndex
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
        // addTag(memo, class address, true) for the class and each of its base
        // classes, of a memo object whose record has the unique address `object`:
        // the caller read it just before, so it is not asked for again per class.
        // A null address takes the general road (the object has no record).
        void addTypeTags(ObjectPtr memo, UniqueAddress object, const Class &type_class);
        // Queues taking the type tag of the class (its record address) off the
        // object, in the type batch, and marks the index changed. `unreferenced`:
        // the collector drops the object (nothing references it), not a delete;
        // until the next flush, or a rollback, isUnreferencedDrop names it.
        void removeTypeTag(UniqueAddress object, std::uint64_t class_address, bool unreferenced = false);
        // Whether the collector dropped the object since the last flush: a query
        // made before that flush still names it, with no record behind the key.
        bool isUnreferencedDrop(UniqueAddress object) const { return m_unreferenced_drops.count(object.getValue()); }
        // Whether any index holds such an object (a walk asks before each item).
        static bool hasUnreferencedDrops() { return s_unreferenced_drops != 0; }
        // Buffers adding each of the `count` tag arguments to the object: a str or
        // a non-iterable as a short key (a memo object or Tag of another prefix
        // as a long one), a FieldDef-and-tag pair as a long key, any other
        // iterable as one short key per item (InputException "Unable to add
        // foreign tag" for an item of another prefix). A failure keeps what the
        // earlier arguments buffered.
        void addTags(ObjectPtr memo, ObjectPtr const *tags, std::size_t count);
        // Buffers removing each tag argument; keys are resolved as composite items
        // (InputException "Unable to resolve foreign composite tag key" for one of
        // another prefix), a Tag or a memo object of another prefix given alone as
        // its long key.
        void removeTags(ObjectPtr memo, ObjectPtr const *tags, std::size_t count);
        // Asks again for the type tags of a stored memo object that has fewer tag
        // references than type tags (withheld at a flush): buffered for its class
        // and every base class by unique address, the object not held; applied,
        // each counts through the cached object or the record. Nothing for a class
        // without default tags. Called at an object's first object reference.
        void addWithheldTypeTags(ObjectPtr memo);
        // Memo objects whose constructors run, innermost last (under the API
        // mutex): the tags given to them meanwhile are noted, since a flush inside
        // the constructor (a section begun, a query) applies them at once.
        static void enterConstructor(ObjectPtr memo) { s_constructing.push_back(memo); }
        static void leaveConstructor(ObjectPtr memo)
        {
            if (!s_constructing.empty() && s_constructing.back() == memo) {
                s_constructing.pop_back();
            } else {
                leaveConstructorOutOfTurn(memo);
            }
        }
        // A constructor that raised: its object loses the tags given to it in the
        // constructor and its type tags (a refused object gets none), flushed now,
        // while it still counts as held (a dead object's buffered changes are only
        // dropped). Nothing for an object without its record.
        void takeBackConstructorTags(ObjectPtr memo);
        // A constructor that returned: its tags stay as given.
        void forgetConstructorTags(ObjectPtr memo);
        // The type tags just given at the return of a constructor that began a
        // section after the object got its record: a cancel of that section takes
        // them back but leaves the record, so they are given again after it.
        void keepTypeTagsGivenInSection(UniqueAddress object, std::shared_ptr<Class> type);
        // Whether any index holds tags noted for an object in its constructor.
        static bool hasConstructorTags() { return s_constructor_tag_entries != 0; }
        // Drops every buffered change of the object's unique address, in all
        // three batches. Nothing for an object without its record.
        void revert(ObjectPtr memo);
        // Fills the slots of pending objects that have their records now and
        // records them among the active values.
        void buildActiveValues();
        // Whether a buffered change names the object (by its unique address).
        bool isPendingUpdate(UniqueAddress object) const;
        // Whether the next flush adds a tag (not a type tag) to the object, by
        // its unique address or its slot: a tag reference on its way.
        bool isTagAdditionPending(ObjectPtr memo) const;

        // The nested index of a composite tag's first key, created (with the map,
        // when absent) when the map has no entry for the key.
        std::shared_ptr<TagIndex> addComposite(ObjectPtr memo, TagAddress key);
        // The same without creating anything: null without map or entry.
        std::shared_ptr<TagIndex> tryUpdateComposite(ObjectPtr memo, TagAddress key);
        // Forgets every tag: live iterators of the fixture are detached when
        // anything is buffered or held, then rollback() and both inverted indexes
        // are emptied.
        void clear();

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

        // ---- tag arguments as keys ----
        // A tag's kind comes from its language type id (looked up when not
        // given). Unsupported types: InputException "Unable to interpret object
        // of type: " + type name + " as a tag".
        using TypeId = bindings::TypeId;

        // The short key, looked up only (a string not in the pool gives 0): a str,
        // a memo object (its address, whatever its prefix), an EnumValue (this
        // prefix's member, 0 when none), a FieldDef, a Class, an EnumValueRepr
        // (lookup only) or a Tag. `found` receives the language value of this
        // prefix's enum member, when asked.
        ShortTagT getShortTag(ObjectPtr obj, python::py_object *found = nullptr);
        ShortTagT getShortTag(TypeId type_id, ObjectPtr obj, python::py_object *found = nullptr);
        // (key, ok) for adding: a str is put into the pool when absent (writable
        // prefix; `inserted` set then); a memo object or a Tag is ok only when it
        // belongs to this prefix; an EnumValueRepr is refused as unsupported.
        std::pair<ShortTagT, bool> tryAddShortTag(ObjectPtr obj, bool &inserted);
        std::pair<ShortTagT, bool> tryAddShortTag(TypeId type_id, ObjectPtr obj, bool &inserted);
        // Read-only prefix: a pool lookup, ok when found. Otherwise found or
        // inserted (`inserted` set then), ok.
        std::pair<ShortTagT, bool> addShortTagFromString(ObjectPtr obj, bool &inserted);

        static bool isShortTag(TypeId type_id);
        bool isShortTag(ObjectPtr obj) const;
        // A FieldDef.
        bool isScopeIdentifier(ObjectPtr obj) const;
        // A sequence (not a str) of two items: a FieldDef and a short tag.
        bool isLongTag(ObjectPtr obj) const;
        // A Tag of another prefix (a type's tag is resolved here first).
        bool isLongTag(TypeId type_id, ObjectPtr obj);
        // A memo object: (its prefix's UUID, address); a Tag: its (UUID, address);
        // another iterable but str: the short keys of its first two items.
        // Otherwise InputException "Invalid argument (iterable expected)".
        LongTagT getLongTag(ObjectPtr obj);

        // The key of one composite item: a str, EnumValue, FieldDef or Class as
        // for adding (a new string recorded); a memo object or a Tag of this
        // prefix; an EnumValueRepr (always ok); anything else not ok.
        std::pair<ShortTagT, bool> tryGetCompositeKey(ObjectPtr obj);
        // InputException "Unable to resolve foreign composite tag key" when not ok.
        ShortTagT getCompositeKey(ObjectPtr obj);
        // tryAddShortTag; InputException "Unable to add foreign composite tag" when
        // not ok. A new string is recorded.
        ShortTagT addCompositeKey(ObjectPtr obj);

        ClassFactory &getClassFactory() const { return m_class_factory; }
        EnumFactory &getEnumFactory() const { return m_enum_factory; }
        std::uint64_t getFixtureUUID() const { return m_fixture_uuid; }
        std::size_t getNestedCount() const { return m_nested.size(); }

        // ---- queries (TagIndexQueries.cpp) ----
        // Every iterator made here runs in direction -1 (descending unique
        // addresses), except a key path's, which runs in the direction asked.
        using QueryIterator = FT_Iterator<UniqueAddress, UniqueAddress>;
        using QueryPtr = std::unique_ptr<QueryIterator>;
        using QueryBuilder = FT_IteratorFactory<UniqueAddress, UniqueAddress>;
        using QueryObserverList = std::vector<std::unique_ptr<QueryObserver>>;
        using NegatedParts = std::vector<QueryPtr>;

        // One query: the AND of the arguments (str, EnumValue, Class, Tag, memo
        // object, list as OR group or scoped tag, tuple as AND group or scoped
        // tag, query result, TagSet), the class filter's type tag and the query
        // results; negated parts go to an ANDNOT. Flushes first. Null when
        // nothing can match (or nothing was asked). Observers of query results
        // are appended to `observers`. Failures: InputException "Unable to
        // interpret object of type: " + type name + " as a query", "not
        // implemented" (a negated part inside a group or tag set), "Negated query
        // components are not supported without positive components", "Unable to
        // add foreign tag"; a list inside itself: the interpreter's RecursionError.
        QueryPtr find(ObjectPtr const *args, std::size_t count, const std::shared_ptr<Class> &type,
                      QueryObserverList &observers, bool no_result,
                      const std::vector<const ObjectIterable *> &query_results = {});
        // Adds one argument to `builder`; false when it cannot match.
        bool addIterator(ObjectPtr arg, QueryBuilder &builder, NegatedParts &negated, QueryObserverList &observers);
        // A query result's FT query (observers rebased); false, nothing added,
        // for none, a missing leaf or one at its end.
        bool addIterator(const ObjectIterable &result, QueryBuilder &builder, NegatedParts &negated,
                         QueryObserverList &observers);
        // The OR (exclusive: ORX) of the tags' posting lists, each decorated with
        // its tag, ANDed with `query` (unique keys when exclusive); no flush.
        // A null query when no tag has a posting list or `query` is null.
        // InputException "Invalid argument type: " + type name + " (iterable
        // expected)" for a str or non-iterable, "Unable to convert to tag: " +
        // type name for an item that is no tag.
        std::pair<QueryPtr, std::unique_ptr<QueryObserver>> splitBy(ObjectPtr tags, QueryPtr &&query, bool exclusive);
        // A join's product: the queries' items tagged with one object of the tag
        // query, tag by tag. Its lookups fail with InternalException "Fixture
        // closed while iteration" once the prefix is gone.
        std::unique_ptr<TagProduct<UniqueAddress>> makeTagProduct(const std::vector<const ObjectIterable *> &queries,
                                                                  const ObjectIterable &tag_query);
        // The posting list of one short key (after a flush), null when none.
        QueryPtr makeIterator(TagAddress key);
        QueryPtr makeIterator(ObjectPtr obj);
        QueryPtr makeIterator(const TagDef &tag);
        QueryPtr makeIterator(const Class &type);
        // Through nested indexes: every key but the last picks one.
        iterator_ptr makeIterator(const std::vector<TagAddress> &keys, int direction) override;
        // A leaf that yields nothing and writes this prefix and the keys.
        iterator_ptr makeMissingIterator(std::vector<TagAddress> &&keys, int direction) override;
        bool contains(UniqueAddress object, const ObjectIterable &result);
        // Adds a composite tag's leaf (a missing one for a path not made yet);
        // false for fewer than two items or an item that cannot be resolved.
        bool addCompositeIterator(const CompositeTagDef &tag, QueryBuilder &builder);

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
        ActiveValues m_active_values;
        // A change buffered for an object without its record, as it was asked for.
        enum class Batch : std::uint8_t
        {
            SHORT,
            TYPES,
            LONG
        };
        struct WaitingChange
        {
            Batch m_batch;
            bool m_add;
            ShortTagT m_short;
            LongTagT m_long;
        };
        // An object tagged before it had its record, the slot its batched
        // changes point to (0 until its address is known), and those changes in
        // order. Nodes never move.
        struct PendingObject
        {
            HeldObject m_object;
            UniqueAddress m_slot;
            std::vector<WaitingChange> m_given;
        };
        std::unordered_map<PyObject *, PendingObject> m_pending_objects;
        // The changes still waiting when a section began (its begin flushed the
        // others); its cancel buffers them again after the rollback, which drops
        // every buffered change. One entry per section, the newest last.
        using WaitingObjects = std::vector<std::pair<HeldObject, std::vector<WaitingChange>>>;
        std::vector<std::pair<const void *, WaitingObjects>> m_waiting_at_begin;
        WaitingObjects m_after_rollback;
        // The tags given to objects still in their constructors (not held).
        struct ConstructorTags
        {
            std::vector<ShortTagT> m_short;
            std::vector<LongTagT> m_long;
        };
        std::unordered_map<PyObject *, ConstructorTags> m_constructor_tags;
        // A refusal's take-back flushed inside a section, whose cancel brings the
        // tags back: redone after that rollback, then kept for the enclosing
        // section, whose cancel would bring them back again. An approve hands it
        // to the enclosing section; the outermost one's end forgets it. Kept by
        // the fixture's section depth, not by section: an enclosing section ended
        // first ends (or rolls back) the ones inside it with it, untold.
        struct TakenBack
        {
            std::size_t m_depth;
            HeldObject m_object;
            ConstructorTags m_given;
        };
        std::vector<TakenBack> m_taken_back;
        // Type tags given at a constructor's return inside sections it began, kept
        // by section depth as the take-backs are. Not held: one let go meanwhile
        // is not given them again.
        struct GivenInSection
        {
            std::size_t m_depth;
            UniqueAddress m_object;
            std::shared_ptr<Class> m_type;
        };
        std::vector<GivenInSection> m_given_in_section;
        // Gives them again after a rollback that left the record and the object
        // alive; false (nothing done) otherwise.
        bool giveTypeTagsAgain(const GivenInSection &given);
        // The unique address of the refused (dead) object whose changes the flush
        // under way applies (a take-back redone), else 0.
        std::uint64_t m_retaking = 0;
        // Buffers taking the tags and the type tags off an object with its
        // record, and flushes.
        void removeConstructorTags(ObjectPtr memo, const ConstructorTags &given);
        // The take-back again, after a rollback that left the object's record;
        // false (nothing done) when the record went with it.
        bool redoTakeBack(const TakenBack &taken);
        // How many sections the fixture is inside (0 without one or the fixture).
        std::size_t sectionDepth() const;
        // Where the tags given to the object are noted, or null when its
        // constructor does not run.
        ConstructorTags *constructorTagsOf(ObjectPtr memo);
        static void leaveConstructorOutOfTurn(ObjectPtr memo);
        // Read and written under the API mutex: the objects whose constructors
        // run, and the entries of every index's constructor tags (so that a
        // constructor that gave none looks for no index).
        static inline std::vector<PyObject *> s_constructing;
        static inline std::size_t s_constructor_tag_entries = 0;
        // The indexes with objects waiting for their records, changes or
        // take-backs kept for a section: the ones a section's begin, end and
        // cancel concern.
        static inline std::vector<TagIndex *> s_following;

        friend class WaitingTagsSectionHooks;
        void follow();
        void unfollowIfIdle();
        // Buffers the change, noting it for an object without its record.
        void changeShort(Batch batch, ObjectPtr memo, const ShortIndexT::value_arg_t &value, ShortTagT key, bool add);
        void changeLong(ObjectPtr memo, const ShortIndexT::value_arg_t &value, const LongTagT &key, bool add);
        void onSectionBegun(const void *section);
        void onSectionEnded(const void *section);
        // After the section's rollback: the take-backs it brought back (kept
        // deeper than the fixture is now) are redone.
        void onSectionCancelled();
        // Before the section's rollback: what waited at its begin, for objects
        // still without their records, is kept for the rollback to buffer again.
        void onSectionCancelling(const void *section);
        void bufferAgain();
        // The collector's drops whose type tags leave at the next flush, by unique
        // address; s_unreferenced_drops counts them over every index (API mutex).
        std::unordered_set<std::uint64_t> m_unreferenced_drops;
        static inline std::size_t s_unreferenced_drops = 0;
        // Their type tags were taken off (a flush) or the removals discarded.
        void forgetUnreferencedDrops();
        // Objects whose withheld type tags were asked for again, by unique address
        // (not held: their tag references are counted through the stored record).
        std::unordered_set<std::uint64_t> m_asked_type_tags;
        weak_swine_ptr<Fixture> m_fixture;
        std::uint64_t m_fixture_uuid = 0;
        std::shared_ptr<MutationLog> m_mutation_log;

        void tryTagIncRef(std::uint64_t key);
        void tryTagDecRef(std::uint64_t key);
        ShortTagT getShortTagFromEnumValue(ObjectPtr obj, python::py_object *found);
        ShortTagT getShortTagFromEnumValueRepr(ObjectPtr obj, python::py_object *found);
        // Whether a memo object belongs to this prefix.
        bool isOwnObject(ObjectPtr obj) const;
        // A memo object (mutable or not) of another prefix.
        bool isForeignMemo(TypeId type_id, ObjectPtr obj) const;
        bool isReadOnly() const;
        // (key of item 0, key of item 1) of an iterable, each by `convert`; a
        // missing item gives 0.
        LongTagT makeLongTagFromSequence(ObjectPtr obj, ShortTagT (TagIndex::*convert)(ObjectPtr));
        ShortTagT lookupShortTag(ObjectPtr obj) { return getShortTag(obj); }
        // tryAddShortTag of a tag iterable's item: InputException "Unable to add
        // foreign tag" when not ok; a new string recorded.
        ShortTagT addItemTag(ObjectPtr obj);
        // The value a batch names the object by; recorded as active or pending.
        ShortIndexT::value_arg_t valueOf(ObjectPtr memo);
        void onDirty();
        void revertValue(UniqueAddress address);
        // The changes of an object whose record was deleted, but for the removals
        // of its type tags that the deletion asked for: its stored type tags
        // would name a record that is gone.
        void revertDropped(UniqueAddress address);
        // Nothing but the object model (this index, the language cache) holds it.
        bool isUnheld(ObjectPtr memo, UniqueAddress address) const;
        void onValueAdded(UniqueAddress address);
        // A tag reference through the cached object, else the stored record.
        void incTagRefOfStored(UniqueAddress address);
        bool isStored(UniqueAddress address);
        // Drops the asked type tags of objects whose records are gone.
        void dropAskedOfGone();
        void onValueRemoved(UniqueAddress address);
        // The type batch's changes of the unheld objects that nothing references.
        void withholdTypeTags(const std::vector<std::uint64_t> &unheld);
        // Flushes the nested indexes; those left without tags are freed and
        // their map entries erased. True when one still holds a tag.
        bool flushNested(Fixture *fixture);
        std::shared_ptr<TagIndex> openNested(std::uint64_t address);
        void clearUpdates();
        // Live nested indexes; expired entries are dropped.
        template <typename F> void forEachNested(F &&fn) const;
    };

    // Whether a buffered tag change names the object in the fixture's tag
    // index; false for a read-only fixture. REQUIRES: a valid fixture handle.
    bool isObjectPendingUpdate(const swine_ptr<Fixture> &fixture, UniqueAddress object);
    // isTagAdditionPending of the fixture's tag index; false for a read-only
    // fixture. REQUIRES: a valid fixture handle.
    bool isTagAdditionPending(const swine_ptr<Fixture> &fixture, PyObject *memo);

}
