/*
 * Turns the arguments of a tag query into one tree of iterators over unique addresses, and settles
 * which prefix the query runs in. The free functions work out the fixture and part the type filter
 * from the tag arguments, the form in which TagIndex::find takes them. There pending tags are
 * flushed, then the filter and the arguments go through addIterator into an AND builder, while
 * negated tag sets gather in a vector of their own. A false from addIterator says that the part
 * cannot match and makes the result null; input that cannot be read throws. Negations are joined
 * last, around the finished positive tree.
 */
#include <Python.h>

#include <typeinfo>
#include <utility>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/types/PyClass.hpp"
#include "bindings/python/types/PyTag.hpp"
#include "bindings/python/types/PyTagSet.hpp"
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_MissingIndexIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/collections/full_text/TagProduct.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/tags/CompositeTagDef.hpp"
#include "object_model/tags/NegFactory.hpp"
#include "object_model/tags/OR_QueryObserver.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/TagDef.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/tags/TagIndexQueries.hpp"
#include "object_model/tags/TagSet.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Snapshot.hpp"

// How the arguments of a tag query become one query iterator of the prefix.
namespace tvx::object_model
{

    using bindings::TypeId;
    using python::PyToolkit;

    namespace
    {
        using QueryPtr = TagIndex::QueryPtr;
        using MissingLeaf = FT_MissingIndexIterator<UniqueAddress, TagAddress>;
        using UniqueAND = FT_ANDIteratorFactory<UniqueAddress, true, UniqueAddress>;

        python::PyTypeManager &types() { return PyToolkit::getTypeManager(); }

        // One level of a walk through nested arguments; the interpreter's own
        // depth limit applies (RecursionError).
        class RecursionGuard
        {
        public:
            // When the interpreter refuses the level this constructor throws, so the destructor
            // does not run. That is what the C API asks for: a failed enter must not be paired
            // with a leave.
            RecursionGuard()
            {
                // The text is appended to the interpreter's own message, hence its leading space.
                if (Py_EnterRecursiveCall(" while reading a query")) {
                    python::PyErrorPending::raise();
                }
            }
            ~RecursionGuard() { Py_LeaveRecursiveCall(); }

            // A copy would leave the level twice for a single enter and upset the interpreter's
            // depth count.
            RecursionGuard(const RecursionGuard &) = delete;
            RecursionGuard &operator=(const RecursionGuard &) = delete;
        };

        [[noreturn]] void throwInconsistent()
        {
            throwNow(THROWF(InputException) << "Inconsistent prefixes in find query");
        }

        [[noreturn]] void throwNotImplemented() { throwNow(THROWF(InputException) << "not implemented"); }

        // Looks at the root node only. A missing leaf joined below another node is not noticed
        // here, which is why callers ask isEnd() as well.
        bool isMissingLeaf(const FT_IteratorBase &iterator) { return iterator.typeId() == typeid(MissingLeaf); }

        // Items of the arguments that are walked: lists, tuples and tag sets.
        template <typename F> void forEachItem(PyObject *obj, F &&fn)
        {
            // Tag sets are told apart first, because the macros below can read only lists and
            // tuples.
            if (python::TagSet_Check(obj)) {
                for (const auto &item : types().extractTagSet(obj).getArgs()) {
                    fn(item.get());
                }
                return;
            }
            // These macros check no type and read the storage of a list or tuple directly, so
            // callers must have established the kind of obj. The items are borrowed references.
            PyObject *const *items = PySequence_Fast_ITEMS(obj);
            const Py_ssize_t size = PySequence_Fast_GET_SIZE(obj);
            for (Py_ssize_t i = 0; i < size; ++i) {
                fn(items[i]);
            }
        }

        // Merges the prefixes of two arguments, with 0 for "none": (0, 7) and (7, 0) give 7, (7,
        // 7) gives 7, and (7, 9) throws.
        std::uint64_t combine(std::uint64_t current, std::uint64_t next)
        {
            if (next == 0) {
                return current;
            }
            if (current != 0 && current != next) {
                throwInconsistent();
            }
            return next;
        }

        // Asks the object itself and never its items. 0 means that it names no prefix, and
        // getFindFixtureUUID then tries the items.
        std::uint64_t ownFixtureUUID(PyObject *obj)
        {
            if (PyType_Check(obj)) {
                auto *type = reinterpret_cast<PyTypeObject *>(obj);
                // Only memo types are asked for a fixture; a type such as int counts as having
                // none.
                return PyToolkit::isAnyMemoType(type) ? PyToolkit::getFixtureUUID(type) : 0;
            }
            // An object the type manager does not know gives 0 here and no error. If it is no
            // valid query part, addIterator refuses it later with its type name.
            if (!types().tryGetTypeId(obj)) {
                return 0;
            }
            const swine_ptr<Fixture> fixture = python::getFixtureOf(obj);
            return fixture ? fixture->getUUID() : 0;
        }
    }

    // Slot 0 is kept empty for the positive query, which find puts there at the end. Two negations
    // leave {null, n1, n2}, and no negation leaves the vector empty, so empty() stays the test for
    // "nothing negated".
    void NegFactory::add(std::unique_ptr<IteratorType> &&iterator)
    {
        if (m_parts.empty()) {
            m_parts.emplace_back();
        }
        m_parts.push_back(std::move(iterator));
    }

    // Negated parts form no query by themselves. They leave through the vector given to the
    // constructor, so asking this factory for an iterator is an internal error.
    std::unique_ptr<NegFactory::IteratorType> NegFactory::release(int, bool)
    {
        throwNow(THROWF(InternalException) << "Invalid operation");
    }

    std::uint64_t getFindFixtureUUID(PyObject *obj)
    {
        // Tags are answered before ownFixtureUUID could find a fixture for them. A tag made from
        // an object of another prefix can therefore be searched for in this one.
        if (!obj || obj == Py_None || python::PyTag_Check(obj)) {
            return 0;
        }
        if (const std::uint64_t uuid = ownFixtureUUID(obj)) {
            return uuid;
        }
        // Other iterables are left alone: walking a generator here would use up the items before
        // the query could read them.
        const bool walked = PyList_Check(obj) || PyTuple_Check(obj) || python::TagSet_Check(obj);
        if (!walked) {
            return 0;
        }
        // Entered only for containers, so leaves cost no level of the interpreter's depth.
        RecursionGuard guard;
        std::uint64_t result = 0;
        // combine throws out of the walk at the first item whose prefix differs from the one found
        // so far. Items without a prefix leave result as it was.
        forEachItem(obj, [&](PyObject *item) { result = combine(result, getFindFixtureUUID(item)); });
        return result;
    }

    swine_ptr<Fixture> getFindScope(Snapshot &snapshot, PyObject *const *args, std::size_t count,
                                    const char *prefix_name)
    {
        // With a name the arguments are not looked at, so mixed prefixes pass this point. Objects
        // and query results of a wrong prefix are then refused by addIterator.
        if (prefix_name) {
            return snapshot.getFixture(PrefixName(prefix_name));
        }
        std::uint64_t uuid = 0;
        for (std::size_t i = 0; i < count; ++i) {
            uuid = combine(uuid, getFindFixtureUUID(args[i]));
        }
        return snapshot.getFixture(uuid);
    }

    swine_ptr<Fixture> getFindParams(Snapshot &snapshot, PyObject *const *args, std::size_t count,
                                     std::vector<PyObject *> &tag_args, std::shared_ptr<Class> &type,
                                     python::py_type &lang_type, bool &no_result, const char *prefix_name)
    {
        swine_ptr<Fixture> fixture = getFindScope(snapshot, args, count, prefix_name);
        ClassFactory &class_factory = getClassFactory(*fixture);
        no_result = false;
        // no_result and lang_type are reset but type is not: a filter already in it is what the
        // check for multiple type objects below relies on.
        lang_type.reset();
        std::size_t first = 0;
        if (count > 0 && PyType_Check(args[0])) {
            auto *given = reinterpret_cast<PyTypeObject *>(args[0]);
            lang_type = python::py_type::fromBorrowed(given);
            // A type that is no memo type, or is the memo base itself, has no single class to
            // filter by. It is handed back in lang_type alone and type stays as it came.
            if (PyToolkit::isAnyMemoType(given) && !types().isMemoBase(given)) {
                type = class_factory.tryGetExistingType(given);
                // Without a class in this prefix no object can carry the type's tag. The caller
                // learns that from no_result, and lang_type is emptied so that it does not look
                // like a usable filter.
                if (!type) {
                    lang_type.reset();
                    no_result = true;
                }
            }
            // The type is consumed even when no_result was set, so tag_args holds the same
            // arguments in both cases.
            first = 1;
        } else if (count > 0 && python::PyClassObject_Check(args[0])) {
            std::shared_ptr<Class> given = types().extractClassPtr(args[0]);
            // A prefix name may have picked a fixture other than the one the class lives in. Class
            // addresses count only inside their prefix, so the two UUIDs must agree.
            if (given->getFixture()->getUUID() != fixture->getUUID()) {
                throwInconsistent();
            }
            // Asked after the prefix check, so a foreign class is reported as such even when a
            // filter was given already.
            if (type) {
                throwNow(THROWF(InputException) << "Multiple type objects not allowed in the find query");
            }
            type = std::move(given);
            // A class may have no Python type known to the factory; lang_type then stays empty
            // while type still filters.
            if (class_factory.hasLangType(*type)) {
                lang_type = class_factory.getLangType(*type);
            }
            first = 1;
        }
        // Old contents are replaced and the pointers are borrowed from args. A type object at a
        // later position stays among the tag arguments and is refused by addIterator.
        tag_args.assign(args + first, args + count);
        return fixture;
    }

    TagIndex::QueryPtr TagIndex::find(ObjectPtr const *args, std::size_t count, const std::shared_ptr<Class> &type,
                                      QueryObserverList &observers, bool no_result,
                                      const std::vector<const ObjectIterable *> &query_results)
    {
        UniqueAND builder;
        NegatedParts negated;
        // Nothing to search by gives a null query and not all objects. It returns before the
        // flush, so such a call leaves pending tags pending.
        if (count == 0 && !type && query_results.empty()) {
            return {};
        }
        // Has to come before the first posting list is looked up, or tags added since the last
        // flush would be missing from the answer.
        flush();
        bool can_match = !no_result;
        if (can_match && type) {
            // The type filter is an ordinary short tag, keyed by the address of the class. If it
            // has no posting list, no object can match.
            can_match = m_base_index_short.addIterator(builder, TagAddress(std::uint64_t(type->getAddress())));
        }
        // Stops at the first argument that cannot match; those after it are neither read nor
        // checked. A name that cannot be resolved, followed by a float, gives null and no
        // exception.
        for (std::size_t i = 0; i < count && can_match; ++i) {
            can_match = addIterator(args[i], builder, negated, observers);
        }
        for (const ObjectIterable *result : query_results) {
            // The call stands left of &&, so each query result is opened even after an earlier
            // part has failed.
            can_match = addIterator(*result, builder, negated, observers) && can_match;
        }
        if (!can_match) {
            builder.clear();
            negated.clear();
            return {};
        }
        // Null when no argument added a positive part, for instance when the only argument was a
        // negated tag set.
        QueryPtr positive = builder.release(-1);
        if (negated.empty()) {
            return positive;
        }
        if (!positive) {
            throwNow(THROWF(InputException)
                     << "Negated query components are not supported without positive components");
        }
        // Fills the slot NegFactory::add kept free. For "b" and a negated "a" the vector becomes
        // {b, a}, read as b AND NOT a.
        negated[0] = std::move(positive);
        return std::make_unique<FT_ANDNOTIterator<UniqueAddress>>(std::move(negated), -1);
    }

    // Adds one argument to builder and says whether a match is still possible. True also covers a
    // tag that has a key but no carriers: a missing leaf is added for it. On false the caller has
    // to give up its AND, or skip the member in an OR.
    bool TagIndex::addIterator(ObjectPtr arg, QueryBuilder &builder, NegatedParts &negated,
                               QueryObserverList &observers)
    {
        // Type objects are not put to the type manager. They fall to the default case as
        // NULL_OBJECT, like objects of unknown type, and are refused there by name.
        const std::optional<TypeId> type_id = PyType_Check(arg) ? std::nullopt : types().tryGetTypeId(arg);
        const TypeId id = type_id ? *type_id : TypeId::NULL_OBJECT;
        // A group's members and a tag set's: negated parts of their own refused.
        const auto addMember = [&](PyObject *item, QueryBuilder &into) {
            // Fresh for each member, so a negation nested at this level shows up in own and cannot
            // slip into the top-level vector.
            NegatedParts own;
            const bool result = addIterator(item, into, own, observers);
            if (!own.empty()) {
                throwNotImplemented();
            }
            return result;
        };
        switch (id) {
            case TypeId::STRING:
            case TypeId::TVX_ENUM_VALUE:
            case TypeId::TVX_CLASS:
            case TypeId::TVX_TAG: {
                // Long tags live in an index of their own, and its answer is final: no missing
                // leaf is made for a long tag without carriers.
                if (isLongTag(id, arg)) {
                    return m_base_index_long.addIterator(builder, getLongTag(arg));
                }
                const ShortTagT key = getShortTag(id, arg);
                // A key of 0 is no tag and is not looked up. It takes the same way as a key
                // without a posting list.
                if (key != 0 && m_base_index_short.addIterator(builder, key)) {
                    return true;
                }
                bool inserted = false;
                // The name may be new to the prefix, so a key is requested for it. Where none can
                // be had, as for an unknown name in a read-only prefix, the argument cannot match.
                const auto [resolved, ok] = tryAddShortTag(id, arg, inserted);
                if (!ok) {
                    return false;
                }
                // Only keys inserted by this very call are recorded as new, not those that existed
                // before.
                if (inserted) {
                    m_new_string_tags.insert(resolved);
                }
                // The leaf yields nothing but keeps the key, so a query stored now can find
                // objects that get the tag later. It counts as a possible match, and the remaining
                // arguments are still read.
                builder.add(makeMissingIterator({resolved}, -1));
                return true;
            }
            case TypeId::MEMO_OBJECT:
            case TypeId::MEMO_IMMUTABLE_OBJECT: {
                // The key is an address: in another prefix it names another object.
                const swine_ptr<Fixture> own = python::getFixtureOf(arg);
                // Without an open fixture neither the prefix nor the address of the object can be
                // relied on.
                if (!own || own->isClosed()) {
                    throwNow(THROWF(InputException) << "Object is no longer accessible");
                }
                if (own->getUUID() != m_fixture_uuid) {
                    throwInconsistent();
                }
                const UniqueAddress key(PyToolkit::getMemoUniqueAddress(arg));
                // The range holds this one key. Joined with other parts it keeps the object only
                // if they have it too; alone it yields the object itself, not the objects tagged
                // with it.
                builder.add(std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(&key, &key + 1, -1));
                return true;
            }
            case TypeId::LIST:
            case TypeId::TUPLE: {
                // A sequence can itself be the written form of a long tag, so this has to be asked
                // before its items are read as a group.
                if (isLongTag(arg)) {
                    return m_base_index_long.addIterator(builder, makeLongTagFromSequence(arg, &TagIndex::addItemTag));
                }
                RecursionGuard guard;
                if (id == TypeId::LIST) {
                    FT_ORXIteratorFactory<UniqueAddress, UniqueAddress> group;
                    bool any = false;
                    // addMember stands left of ||, so members after the first match are added too.
                    // With "a" known and "x" unresolvable, the list still searches for "a".
                    forEachItem(arg, [&](PyObject *item) { any = addMember(item, group) || any; });
                    if (any) {
                        builder.add(group.release(-1));
                    }
                    // False for an empty list as well: an OR over nothing matches nothing and
                    // fails the AND around it.
                    return any;
                }
                UniqueAND group;
                bool all = true;
                // Here all comes first: after one member that cannot match, the rest are skipped
                // and the half-built group is dropped.
                forEachItem(arg, [&](PyObject *item) { all = all && addMember(item, group); });
                if (all) {
                    builder.add(group.release(-1));
                }
                return all;
            }
            case TypeId::OBJECT_ITERABLE: {
                const ObjectIterable &result = types().extractObjectIterable(arg);
                if (result.getFixture()->getUUID() != m_fixture_uuid) {
                    throwInconsistent();
                }
                return addIterator(result, builder, negated, observers);
            }
            case TypeId::TVX_TAG_SET: {
                const TagSet &tags = types().extractTagSet(arg);
                RecursionGuard guard;
                if (tags.isNegated()) {
                    // Writes into the vector of the calling level. At the top that is find's own;
                    // inside a list, tuple or tag set it is addMember's, which is refused.
                    NegFactory parts(negated);
                    for (const auto &item : tags.getArgs()) {
                        // The result is not needed: taking away a tag that cannot match takes away
                        // nothing.
                        addMember(item.get(), parts);
                    }
                } else {
                    for (const auto &item : tags.getArgs()) {
                        // Members go straight into the builder around the set and so take its
                        // operator: AND at the top level or in a tuple, OR in a list.
                        addMember(item.get(), builder);
                    }
                }
                return true;
            }
            default:
                throwNow(THROWF(InputException)
                         << "Unable to interpret object of type: " << PyToolkit::getTypeName(arg) << " as a query");
        }
    }

    bool TagIndex::addIterator(const ObjectIterable &result, QueryBuilder &builder, NegatedParts &,
                               QueryObserverList &observers)
    {
        // Observers are collected apart and handed on only once the query is accepted, so a result
        // that matches nothing leaves none behind.
        QueryObserverList rebased;
        QueryPtr query = result.beginFTQuery(rebased, -1);
        // Three forms of "no match": no query at all, a bare missing leaf, and an iterator that
        // starts at its end.
        if (!query || isMissingLeaf(*query) || query->isEnd()) {
            return false;
        }
        for (auto &observer : rebased) {
            observers.push_back(std::move(observer));
        }
        builder.add(std::move(query));
        return true;
    }

    std::pair<TagIndex::QueryPtr, std::unique_ptr<QueryObserver>> TagIndex::splitBy(ObjectPtr tags, QueryPtr &&query,
                                                                                    bool exclusive)
    {
        // A string is iterable too, and "ab" would be split by "a" and "b", so strings are refused
        // by hand.
        if (PyUnicode_Check(tags) || !PyToolkit::isIterable(tags)) {
            throwNow(THROWF(InputException)
                     << "Invalid argument type: " << PyToolkit::getTypeName(tags) << " (iterable expected)");
        }
        // The base indexes are read as they stand, without a flush. Tags added since the last one
        // play no part in the split.
        OR_QueryObserverBuilder split(exclusive);
        const auto iterator = PyToolkit::getIterator(tags);
        while (const auto item = PyToolkit::next(iterator.get())) {
            if (isShortTag(item.get())) {
                python::py_object found;
                const ShortTagT key = getShortTag(item.get(), &found);
                // An enum value is named as this prefix has it.
                python::py_object decoration = found ? found : item;
                split.add(m_base_index_short.makeIterator(key, -1), std::move(decoration));
            } else if (isLongTag(item.get())) {
                split.add(m_base_index_long.makeIterator(getLongTag(item.get()), -1), item);
            } else {
                throwNow(THROWF(InputException) << "Unable to convert to tag: " << PyToolkit::getTypeName(item.get()));
            }
        }
        auto [node, observer] = split.release(-1);
        // No tag with a posting list (none applied at the last flush), or nothing
        // to split: an AND with a part that cannot match yields nothing.
        if (!node || !query) {
            return {QueryPtr(), std::move(observer)};
        }
        QueryPtr joined;
        // The flag becomes a template argument, so each value needs its own branch. If one object
        // has "a" and another has "a" and "b", the exclusive join gives two rows and the other
        // gives three.
        if (exclusive) {
            UniqueAND join;
            join.add(std::move(node));
            join.add(std::move(query));
            joined = join.release(-1);
        } else {
            FT_ANDIteratorFactory<UniqueAddress, false, UniqueAddress> join;
            join.add(std::move(node));
            join.add(std::move(query));
            joined = join.release(-1);
        }
        return {std::move(joined), std::move(observer)};
    }

    std::unique_ptr<TagProduct<UniqueAddress>>
    TagIndex::makeTagProduct(const std::vector<const ObjectIterable *> &queries, const ObjectIterable &tag_query)
    {
        std::vector<QueryPtr> dimensions;
        for (const ObjectIterable *query : queries) {
            dimensions.push_back(query->beginFTQuery(-1));
        }
        // The function below lives on inside the product and holds a bare this. The weak reference
        // does not keep the fixture alive; it tells whether the index may still be touched.
        weak_swine_ptr<Fixture> weak = m_fixture;
        auto tagged = [this, weak](UniqueAddress tag, int) -> QueryPtr {
            // A closed prefix may still be held: its pages are gone all the same.
            const swine_ptr<Fixture> fixture = weak.try_lock();
            if (!fixture || fixture->isClosed()) {
                throwNow(THROWF(InternalException) << "Fixture closed while iteration");
            }
            // Carriers are filed under the address part of the tag object, not under its full
            // unique address.
            return makeIterator(TagAddress(std::uint64_t(tag.getAddress())));
        };
        return std::make_unique<TagProduct<UniqueAddress>>(std::move(dimensions), tag_query.beginFTQuery(-1),
                                                           std::move(tagged));
    }

    // The three overloads below only turn their argument into a key and end here, so they flush as
    // well.
    TagIndex::QueryPtr TagIndex::makeIterator(TagAddress key)
    {
        flush();
        return m_base_index_short.makeIterator(key, -1);
    }

    TagIndex::QueryPtr TagIndex::makeIterator(ObjectPtr obj) { return makeIterator(getShortTag(obj)); }

    TagIndex::QueryPtr TagIndex::makeIterator(const TagDef &tag)
    {
        return makeIterator(TagAddress(tag.getAddress(m_class_factory)));
    }

    TagIndex::QueryPtr TagIndex::makeIterator(const Class &type)
    {
        return makeIterator(TagAddress(std::uint64_t(type.getAddress())));
    }

    ITagIndex::iterator_ptr TagIndex::makeIterator(const std::vector<TagAddress> &keys, int direction)
    {
        if (keys.empty()) {
            return {};
        }
        flush();
        TagIndex *current = this;
        // The nested indexes of the path stay open until the leaf is made.
        std::vector<std::shared_ptr<TagIndex>> held;
        // All keys but the last name nested indexes. For {a, b, c} the index under a is opened,
        // then the one under b inside it, and c is looked up there.
        for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
            const ShortTagIndexMap *map = current->tryGetShortTagIndexMap();
            key_value<std::uint64_t, std::uint64_t> entry(std::uint64_t {keys[i]});
            // No map, or no entry for the key, means that the path does not exist and nothing can
            // match.
            if (!map || !map->findOne(entry)) {
                return {};
            }
            held.push_back(current->openNested(entry.m_value));
            current = held.back().get();
        }
        // The leaf gets the whole path from this index down, since the last key alone would not
        // say which nested index it belongs to.
        std::vector<TagAddress> path = keys;
        return current->m_base_index_short.makeIterator(keys.back(), direction, std::move(path));
    }

    ITagIndex::iterator_ptr TagIndex::makeMissingIterator(std::vector<TagAddress> &&keys, int direction)
    {
        if (keys.empty()) {
            return {};
        }
        // The leaf records the prefix next to the keys: one key for a plain tag, the full path for
        // a composite one.
        return std::make_unique<MissingLeaf>(m_fixture_uuid, direction, std::move(keys));
    }

    bool TagIndex::contains(UniqueAddress object, const ObjectIterable &result)
    {
        // Required by beginFTQuery but dropped on return, as only membership is asked for.
        QueryObserverList observers;
        QueryPtr query = result.beginFTQuery(observers, -1);
        if (!query || isMissingLeaf(*query) || query->isEnd()) {
            return false;
        }
        UniqueAND join;
        // A join with the one-key range has an element exactly when the object is in the result,
        // so the result need not be walked from its start.
        join.add(std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(&object, &object + 1, -1));
        join.add(std::move(query));
        QueryPtr joined = join.release(-1);
        return joined && !isMissingLeaf(*joined) && !joined->isEnd();
    }

    bool TagIndex::addCompositeIterator(const CompositeTagDef &tag, QueryBuilder &builder)
    {
        const auto &items = tag.getItems();
        // A composite tag needs an outer and an inner item; with fewer it cannot match.
        if (items.size() < 2) {
            return false;
        }
        std::vector<TagAddress> keys;
        TagIndex *current = this;
        std::vector<std::shared_ptr<TagIndex>> held;
        std::size_t i = 0;
        // Down the nested indexes as far as they exist.
        for (; i + 1 < items.size(); ++i) {
            // The key is resolved in the index reached so far, not in the root.
            const auto [key, ok] = current->tryGetCompositeKey(items[i].get());
            if (!ok) {
                return false;
            }
            keys.emplace_back(key);
            const ShortTagIndexMap *map = current->tryGetShortTagIndexMap();
            key_value<std::uint64_t, std::uint64_t> entry(std::uint64_t {key});
            if (!map || !map->findOne(entry)) {
                // Item i already has its key in keys, so the loop at the end must start with the
                // next one. For {a, b, c} with nothing nested under a, keys is {a} and i is 1;
                // that loop then appends b and c.
                ++i;
                break;
            }
            held.push_back(current->openNested(entry.m_value));
            current = held.back().get();
        }
        // Both counts are needed. With three items and the second index absent, keys has two
        // entries but held has one, and the last item must not be looked up in the wrong index.
        if (keys.size() == items.size() - 1 && held.size() == keys.size()) {
            PyObject *last = items.back().get();
            if (python::PyTag_Check(last) && current->isLongTag(TypeId::TVX_TAG, last)) {
                return current->m_base_index_long.addIterator(builder, current->getLongTag(last));
            }
            const auto [key, ok] = current->tryGetCompositeKey(last);
            if (!ok) {
                return false;
            }
            keys.emplace_back(key);
            std::vector<TagAddress> path = keys;
            // path is a copy because this call takes it over, while keys is still needed for the
            // missing leaf when there is no posting list.
            if (!current->m_base_index_short.addIterator(builder, key, std::move(path))) {
                builder.add(makeMissingIterator(std::move(keys), -1));
            }
            return true;
        }
        // The path stops early: the rest is resolved here, for the record.
        for (; i < items.size(); ++i) {
            const auto [key, ok] = current->tryGetCompositeKey(items[i].get());
            if (!ok) {
                return false;
            }
            keys.emplace_back(key);
        }
        builder.add(makeMissingIterator(std::move(keys), -1));
        return true;
    }

}
