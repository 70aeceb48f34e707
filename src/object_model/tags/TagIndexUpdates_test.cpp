#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/types/PyClassFieldDef.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/value/Materialize.hpp"
#include "support/PyEval.hpp"
#include "support/TagBench.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::MemoObject;
        using python::PyToolkit;

        class TagIndexUpdatesTest : public test::TagBench
        {
        protected:
            static Object &objectOf(PyObject *obj) { return MemoObject::of(obj)->modifyExt(); }
            std::uint64_t classAddress() { return classAddressOf(m_a, type()); }
            std::optional<std::vector<std::uint64_t>> valuesOf(TagAddress key) { return TagBench::valuesOf(m_a, key); }
        };

        TEST_F(TagIndexUpdatesTest, ATypeTagOfAHeldObjectReachesTheClassKeyAndCountsOneTagReference)
        {
            PyObject *obj = make();
            const TagIndex::Address class_address(classAddress());
            tags().addTag(obj, class_address, true);
            EXPECT_FALSE(tags().getBatchOperationTypes().empty());
            EXPECT_TRUE(tags().getBatchOperationShort().empty());
            EXPECT_TRUE(tags().isPendingUpdate(UniqueAddress(uniqueOf(obj))));
            EXPECT_TRUE(tags().flush());
            EXPECT_FALSE(tags().isPendingUpdate(UniqueAddress(uniqueOf(obj))));
            EXPECT_EQ(valuesOf(TagAddress(class_address)), std::vector<std::uint64_t> {uniqueOf(obj)});
            EXPECT_EQ(tagRefsOf(obj), 1u);
            // Buffered again: already applied, no second reference.
            tags().addTag(obj, class_address, true);
            tags().flush();
            EXPECT_EQ(tagRefsOf(obj), 1u);
        }

        // A type tag added by the unique address its caller read buffers what
        // the per-class add buffers: the same pending change, key and tag
        // reference once flushed; with no address (no record yet) it waits in
        // a slot as that add does, until the record exists.
        TEST_F(TagIndexUpdatesTest, TypeTagsByAKnownAddressBufferWhatThePerClassAddBuffers)
        {
            const TagIndex::Address class_address(classAddress());
            const std::shared_ptr<Class> type_class = classOf(m_a, type());
            for (const bool stored : {true, false}) {
                SCOPED_TRACE(stored ? "stored" : "not stored yet");
                PyObject *by_class = make(stored);
                PyObject *by_address = make(stored);
                tags().addTag(by_class, class_address, true);
                tags().addTypeTags(by_address, UniqueAddress(stored ? uniqueOf(by_address) : 0), *type_class);
                if (stored) {
                    EXPECT_TRUE(tags().isPendingUpdate(UniqueAddress(uniqueOf(by_class))));
                    EXPECT_TRUE(tags().isPendingUpdate(UniqueAddress(uniqueOf(by_address))));
                } else {
                    tags().flush();
                    EXPECT_FALSE(tags().getBatchOperationTypes().empty());
                    test::storeTestMemo(by_class);
                    test::storeTestMemo(by_address);
                }
                EXPECT_TRUE(tags().flush());
                const auto values = valuesOf(TagAddress(class_address)).value_or(std::vector<std::uint64_t> {});
                for (PyObject *obj : {by_class, by_address}) {
                    EXPECT_NE(std::find(values.begin(), values.end(), uniqueOf(obj)), values.end());
                    EXPECT_EQ(tagRefsOf(obj), 1u);
                }
                EXPECT_TRUE(tags().empty());
            }
        }

        // Not yet stored: the change waits in its slot, through flushes, until the
        // record exists.
        TEST_F(TagIndexUpdatesTest, ATagOfAnObjectWithoutRecordWaitsForIt)
        {
            PyObject *obj = make(false);
            const TagIndex::Address class_address(classAddress());
            tags().addTag(obj, class_address, true);
            tags().flush();
            EXPECT_EQ(valuesOf(TagAddress(class_address)), std::nullopt);
            EXPECT_FALSE(tags().empty());
            test::storeTestMemo(obj);
            tags().flush();
            EXPECT_EQ(valuesOf(TagAddress(class_address)), std::vector<std::uint64_t> {uniqueOf(obj)});
            EXPECT_EQ(tagRefsOf(obj), 1u);
            EXPECT_TRUE(tags().empty());
        }

        // A section's begin flushes what can be applied; what waits for a record
        // then is the state its cancel goes back to, although the rollback drops
        // every buffered change. Changes made inside go with the section.
        TEST_F(TagIndexUpdatesTest, ATagWaitingForItsRecordOutlivesACancelledSectionBegunAfterIt)
        {
            struct Case
            {
                const char *m_name;
                // 'a' add, 'r' remove, 'b' begin, 'c' cancel, 'k' approve: in order
                std::string m_steps;
                bool m_tagged;
            };
            const std::vector<Case> cases = {
                {"added before, cancelled", "abc", true},
                {"added inside, cancelled", "bac", false},
                {"added before, removed inside, cancelled", "abrc", true},
                {"added before, removed inside, approved", "abrk", false},
                {"removed before, added inside, cancelled", "arbac", false},
                {"nested: inner cancelled, outer approved", "babrck", true},
                {"nested: inner approved, outer cancelled", "babrkc", false},
                {"two sections cancelled", "abcbrc", true},
            };
            auto workspace = PyToolkit::m_py_workspace.getWorkspaceSharedPtr();
            const TagIndex::Address class_address(classAddress());
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_name);
                PyObject *obj = make(false);
                std::vector<std::unique_ptr<AtomicContext>> sections;
                for (const char step : c.m_steps) {
                    if (step == 'a' || step == 'r') {
                        test::PyRef tag(PyUnicode_FromString("waiting"));
                        PyObject *args[] = {tag.get()};
                        step == 'a' ? tags().addTags(obj, args, 1) : tags().removeTags(obj, args, 1);
                    } else if (step == 'b') {
                        sections.push_back(std::make_unique<AtomicContext>(workspace, test::waitForSection()));
                    } else {
                        step == 'c' ? sections.back()->cancel() : sections.back()->approve();
                        sections.pop_back();
                    }
                }
                test::storeTestMemo(obj);
                tags().flush();
                test::PyRef tag(PyUnicode_FromString("waiting"));
                const auto values = valuesOf(tags().getShortTag(tag.get()));
                const bool tagged = values && std::find(values->begin(), values->end(), uniqueOf(obj)) != values->end();
                EXPECT_EQ(tagged, c.m_tagged);
                EXPECT_EQ(tagRefsOf(obj), c.m_tagged ? 1u : 0u);
            }
        }

        // Who holds the object at the flush decides whether it gets type tags:
        // the index's own hold and the language cache's (only when it has it)
        // do not count.
        TEST_F(TagIndexUpdatesTest, TypeTagsGoOnlyToObjectsSomeoneHolds)
        {
            struct Case
            {
                const char *name;
                bool test_holds;
                bool cached;
                bool tagged;
            };
            const Case cases[] = {
                {"held and cached", true, true, true},
                {"held, cache cleared", true, false, true},
                {"only the cache", false, true, false},
            };
            const TagIndex::Address class_address(classAddress());
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                PyObject *obj = test::newTestMemo(type(), m_a);
                test::storeTestMemo(obj);
                const std::uint64_t unique = uniqueOf(obj);
                if (!c.cached) {
                    m_a->getLangCache().erase(objectOf(obj).getAddress());
                }
                tags().addTag(obj, class_address, true);
                test::PyRef keep(c.test_holds ? obj : nullptr);
                if (!c.test_holds) {
                    Py_DECREF(obj);
                }
                tags().flush();
                const auto values = valuesOf(TagAddress(class_address)).value_or(std::vector<std::uint64_t> {});
                EXPECT_EQ(std::find(values.begin(), values.end(), unique) != values.end(), c.tagged);
                EXPECT_TRUE(tags().empty());
            }
        }

        PyObject *text(const char *value) { return PyUnicode_FromString(value); }

        // Of an addition and a removal of one pair before a flush the later wins:
        // removed last, nothing is applied and no count moves; added last, the
        // pair is applied, whatever came before it.
        TEST_F(TagIndexUpdatesTest, TheLaterOfOppositeChangesOfOnePairWins)
        {
            PyObject *obj = make();
            test::PyRef x(text("x"));
            PyObject *args[] = {x.get()};
            tags().addTags(obj, args, 1);
            tags().removeTags(obj, args, 1);
            EXPECT_FALSE(tags().flush());
            EXPECT_EQ(valuesOf(tags().getShortTag(x.get())), std::nullopt);
            EXPECT_EQ(tagRefsOf(obj), 0u);
            tags().removeTags(obj, args, 1);
            tags().addTags(obj, args, 1);
            EXPECT_TRUE(tags().flush());
            const auto values = valuesOf(tags().getShortTag(x.get()));
            ASSERT_TRUE(values.has_value());
            EXPECT_EQ(values->size(), 1u);
            EXPECT_EQ(tagRefsOf(obj), 1u);
        }

        TEST_F(TagIndexUpdatesTest, ANewStringKeepsOneReferenceAfterAFlushAndNoneAfterARollback)
        {
            PyObject *obj = make();
            test::PyRef kept(text("kept"));
            test::PyRef dropped(text("dropped"));
            PyObject *first[] = {kept.get()};
            tags().addTags(obj, first, 1);
            EXPECT_EQ(poolRefs(m_a, "kept"), 1u);
            tags().flush();
            EXPECT_EQ(poolRefs(m_a, "kept"), 1u);
            EXPECT_EQ(valuesOf(tags().getShortTag(kept.get())), std::vector<std::uint64_t> {uniqueOf(obj)});
            EXPECT_EQ(tagRefsOf(obj), 1u);

            PyObject *second[] = {dropped.get()};
            tags().addTags(obj, second, 1);
            EXPECT_EQ(poolRefs(m_a, "dropped"), 1u);
            tags().rollback();
            EXPECT_EQ(poolRefs(m_a, "dropped"), 0u);
            EXPECT_TRUE(tags().empty());
            tags().flush();
            EXPECT_EQ(tagRefsOf(obj), 1u);
        }

        // One creation reference serves the first list made for a new string; a
        // second list in the same flush (here the string inside a scoped tag)
        // takes its own, so the string lives until both lists are gone.
        TEST_F(TagIndexUpdatesTest, ANewStringInTwoListsOfOneFlushLivesUntilTheSecondRemoval)
        {
            PyObject *obj = make();
            test::PyRef red(text("red"));
            test::PyRef field(python::makeFieldDef(python::FieldDef {9, 1, 0, "colour"}));
            test::PyRef scoped(PyTuple_Pack(2, field.get(), red.get()));
            PyObject *args[] = {red.get(), scoped.get()};
            tags().addTags(obj, args, 2);
            tags().flush();
            EXPECT_EQ(poolRefs(m_a, "red"), 2u);
            EXPECT_EQ(tagRefsOf(obj), 2u);
            PyObject *short_only[] = {red.get()};
            tags().removeTags(obj, short_only, 1);
            tags().flush();
            EXPECT_EQ(poolRefs(m_a, "red"), 1u);
            PyObject *scoped_only[] = {scoped.get()};
            tags().removeTags(obj, scoped_only, 1);
            tags().flush();
            EXPECT_EQ(poolRefs(m_a, "red"), 0u);
            EXPECT_EQ(tagRefsOf(obj), 0u);
        }

        // An iterable is one tag per item (not descended into); a foreign item
        // refuses, keeping what the earlier arguments buffered.
        TEST_F(TagIndexUpdatesTest, AnIterableGivesOneTagPerItemAndAForeignItemRefuses)
        {
            PyObject *obj = make();
            PyObject *foreign = make(m_b);
            test::PyRef items(test::pyEval("['p', 'q']"));
            test::PyRef bad(PyList_New(0));
            PyList_Append(bad.get(), foreign);
            test::PyRef later(text("later"));
            PyObject *args[] = {items.get(), bad.get(), later.get()};
            EXPECT_EQ(test::descOf<InputException>([&] { tags().addTags(obj, args, 3); }),
                      "Unable to add foreign tag\n");
            tags().flush();
            test::PyRef p(text("p")), q(text("q"));
            EXPECT_EQ(valuesOf(tags().getShortTag(p.get())), std::vector<std::uint64_t> {uniqueOf(obj)});
            EXPECT_EQ(valuesOf(tags().getShortTag(q.get())), std::vector<std::uint64_t> {uniqueOf(obj)});
            EXPECT_EQ(std::uint64_t(tags().getShortTag(later.get())), 0u);
            // Inside an iterable a foreign object cannot be resolved for removal
            // either.
            EXPECT_EQ(test::descOf<InputException>([&] { tags().removeTags(obj, args + 1, 1); }),
                      "Unable to resolve foreign composite tag key\n");
        }

        // Added alone, an object of another prefix is a long tag; removed alone,
        // the same long tag goes, so the add can be undone with what it was given.
        TEST_F(TagIndexUpdatesTest, AForeignObjectAddedAsATagIsRemovedByItself)
        {
            PyObject *obj = make();
            PyObject *foreign = make(m_b);
            PyObject *alone[] = {foreign};
            tags().addTags(obj, alone, 1);
            tags().flush();
            const auto key = tags().getLongTag(foreign);
            EXPECT_TRUE(tags().getBaseIndexLong().tryGetExistingInvertedList(key));
            EXPECT_EQ(tagRefsOf(obj), 1u);
            tags().removeTags(obj, alone, 1);
            tags().flush();
            EXPECT_FALSE(tags().getBaseIndexLong().tryGetExistingInvertedList(key));
            EXPECT_EQ(tagRefsOf(obj), 0u);
            // Buffered together, the removal is the later and wins.
            tags().addTags(obj, alone, 1);
            tags().removeTags(obj, alone, 1);
            tags().flush();
            EXPECT_FALSE(tags().getBaseIndexLong().tryGetExistingInvertedList(key));
            EXPECT_EQ(tagRefsOf(obj), 0u);
        }

        // A query over a string nobody carries puts it into the pool; the first
        // tag made of it later takes over that reference.
        TEST_F(TagIndexUpdatesTest, AStringFirstAskedForByAQueryKeepsOneReferenceOnceCarried)
        {
            PyObject *obj = make();
            test::PyRef asked(text("asked"));
            PyObject *args[] = {asked.get()};
            TagIndex::QueryObserverList observers;
            EXPECT_EQ(tags().find(args, 1, nullptr, observers, false)->isEnd(), true);
            EXPECT_EQ(poolRefs(m_a, "asked"), 1u);
            tags().addTags(obj, args, 1);
            tags().flush();
            EXPECT_EQ(poolRefs(m_a, "asked"), 1u);
            tags().removeTags(obj, args, 1);
            tags().flush();
            EXPECT_EQ(poolRefs(m_a, "asked"), 0u);
        }

        // The last user tag of an object nothing else references or holds takes
        // its type tags with it, in the same flush; a held one keeps them.
        TEST_F(TagIndexUpdatesTest, LosingTheLastTagUnheldLosesTheTypeTagsToo)
        {
            const TagAddress class_key(classAddress());
            test::PyRef x(text("x"));
            PyObject *args[] = {x.get()};
            for (bool held : {true, false}) {
                SCOPED_TRACE(held ? "held" : "only the cache");
                PyObject *obj = test::newTestMemo(type(), m_a);
                test::storeTestMemo(obj);
                const std::uint64_t unique = uniqueOf(obj);
                tags().addTags(obj, args, 1);
                tags().addTag(obj, TagIndex::Address(classAddress()), true);
                tags().flush();
                ASSERT_EQ(tagRefsOf(obj), 2u);
                tags().removeTags(obj, args, 1);
                test::PyRef keep(held ? obj : nullptr);
                if (!held) {
                    Py_DECREF(obj);
                }
                tags().flush();
                const auto values = valuesOrEmpty(m_a, class_key);
                EXPECT_EQ(std::find(values.begin(), values.end(), unique) != values.end(), held);
            }
        }

        // An object that was unreferenced and unheld at its first flush gets its
        // type tags once it is stored as a member.
        TEST_F(TagIndexUpdatesTest, WithheldTypeTagsComeWithTheFirstObjectReference)
        {
            const TagAddress class_key(classAddress());
            PyObject *obj = test::newTestMemo(type(), m_a);
            test::storeTestMemo(obj);
            const std::uint64_t unique = uniqueOf(obj);
            tags().addTag(obj, TagIndex::Address(classAddress()), true);
            Py_DECREF(obj);
            tags().flush();
            EXPECT_EQ(valuesOrEmpty(m_a, class_key), std::vector<std::uint64_t> {});
            // The cache still has it: stored as a member of a new holder.
            test::PyRef cached(m_a->getLangCache().get(unique >> 14).steal());
            ASSERT_NE(cached.get(), nullptr);
            PyObject *holder = make(false);
            objectOf(holder).setPreInit("r", cached.get());
            test::storeTestMemo(holder);
            tags().flush();
            EXPECT_EQ(valuesOrEmpty(m_a, class_key), std::vector<std::uint64_t> {unique});
            EXPECT_EQ(tagRefsOf(cached.get()), 1u);
            // A second reference asks nothing more.
            PyObject *second = make(false);
            objectOf(second).setPreInit("r", cached.get());
            test::storeTestMemo(second);
            EXPECT_TRUE(tags().empty());
        }

        TEST_F(TagIndexUpdatesTest, ANestedIndexLeftWithoutTagsIsFreedAndItsEntryErased)
        {
            PyObject *obj = make();
            const TagAddress key(0x5555);
            std::shared_ptr<TagIndex> nested = tags().addComposite(obj, key);
            const std::uint64_t address = nested->getAddress();
            EXPECT_EQ(tags().tryUpdateComposite(obj, key), nested);
            EXPECT_EQ(tags().tryUpdateComposite(obj, TagAddress(0x6666)), nullptr);
            nested->addTag(obj, TagAddress(0x7777));
            EXPECT_FALSE(tags().empty());
            EXPECT_TRUE(tags().flush());
            EXPECT_EQ(TagBench::valuesOf(m_a, TagAddress(0x7777)), std::nullopt);
            auto list = nested->getBaseIndexShort().tryGetExistingInvertedList(TagAddress(0x7777));
            ASSERT_TRUE(list);
            EXPECT_EQ(tagRefsOf(obj), 1u);
            key_value<std::uint64_t, std::uint64_t> entry(std::uint64_t {key});
            ASSERT_TRUE(tags().getShortTagIndexMap().findOne(entry));
            EXPECT_EQ(entry.m_value, address);

            list.reset();
            nested->getBatchOperationShort()->removeTag({UniqueAddress(uniqueOf(obj)), nullptr}, TagAddress(0x7777));
            nested.reset();
            EXPECT_FALSE(tags().flush());
            EXPECT_FALSE(tags().getShortTagIndexMap().findOne(entry));
            EXPECT_FALSE(m_a->isAddressValid(address));
            EXPECT_EQ(tags().getNestedCount(), 0u);
            EXPECT_EQ(tags().tryUpdateComposite(obj, key), nullptr);
        }

        TEST_F(TagIndexUpdatesTest, ClearForgetsEveryTagAndBufferedChange)
        {
            PyObject *obj = make();
            test::PyRef x(text("x")), y(text("y"));
            PyObject *first[] = {x.get()};
            tags().addTags(obj, first, 1);
            tags().flush();
            PyObject *second[] = {y.get()};
            tags().addTags(obj, second, 1);
            EXPECT_TRUE(isObjectPendingUpdate(m_a, UniqueAddress(uniqueOf(obj))));
            tags().clear();
            EXPECT_FALSE(isObjectPendingUpdate(m_a, UniqueAddress(uniqueOf(obj))));
            EXPECT_TRUE(tags().empty());
            EXPECT_FALSE(tags().flush());
            EXPECT_EQ(valuesOf(tags().getShortTag(x.get())), std::nullopt);
            EXPECT_EQ(poolRefs(m_a, "y"), 0u);
        }

        // An object deleted while its changes wait: they are dropped, the pool's
        // string keeps no list.
        TEST_F(TagIndexUpdatesTest, ChangesOfADeletedObjectAreDropped)
        {
            PyObject *obj = make();
            PyObject *other = make();
            test::PyRef x(text("x"));
            PyObject *args[] = {x.get()};
            tags().addTags(obj, args, 1);
            tags().addTags(other, args, 1);
            {
                FixtureLock lock(m_a);
                objectOf(obj).dropInstance(lock);
            }
            ASSERT_TRUE(PyToolkit::isMemoDropped(obj));
            EXPECT_TRUE(tags().flush());
            EXPECT_EQ(valuesOf(tags().getShortTag(x.get())), std::vector<std::uint64_t> {uniqueOf(other)});
            EXPECT_EQ(poolRefs(m_a, "x"), 1u);
            EXPECT_TRUE(tags().empty());
        }

        // The collector's drop of an object that nothing references leaves its
        // key in the index until the flush that takes its type tags off: it is
        // named as such until then, or until a rollback discards the removal. A
        // delete by the program is not named (a walk meeting it fails).
        TEST_F(TagIndexUpdatesTest, TheCollectorsDropIsNamedUntilAFlushOrARollbackAndADeleteIsNot)
        {
            struct Case
            {
                const char *m_name;
                bool m_deleted;
                bool m_flushed;
            };
            const Case cases[] = {
                {"dropped, then flushed", false, true},
                {"dropped, then rolled back", false, false},
                {"deleted, then flushed", true, true},
            };
            const TagIndex::Address class_address(classAddress());
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_name);
                PyObject *obj = test::newTestMemo(type(), m_a);
                test::storeTestMemo(obj);
                const UniqueAddress unique(uniqueOf(obj));
                tags().addTag(obj, class_address, true);
                tags().flush();
                const auto named = [&] {
                    const auto values = valuesOrEmpty(m_a, TagAddress(class_address));
                    return std::find(values.begin(), values.end(), unique.getValue()) != values.end();
                };
                ASSERT_TRUE(named());
                if (c.m_deleted) {
                    FixtureLock lock(m_a);
                    objectOf(obj).dropInstance(lock);
                } else {
                    m_a->getLangCache().erase(objectOf(obj).getAddress());
                }
                // The collector drops it with its last instance.
                Py_DECREF(obj);
                EXPECT_EQ(tags().isUnreferencedDrop(unique), !c.m_deleted);
                EXPECT_EQ(TagIndex::hasUnreferencedDrops(), !c.m_deleted);
                EXPECT_TRUE(named());
                c.m_flushed ? (void)tags().flush() : tags().rollback();
                EXPECT_FALSE(tags().isUnreferencedDrop(unique));
                EXPECT_FALSE(TagIndex::hasUnreferencedDrops());
                EXPECT_EQ(named(), !c.m_flushed);
            }
        }

        // An object that only the cache and one reference kept, dropped as that
        // reference goes: named as the collector's drops are (a walk that meets
        // its key passes it), until the next flush.
        TEST_F(TagIndexUpdatesTest, ADropAsTheLastReferenceGoesIsNamedUntilTheNextFlush)
        {
            const TagIndex::Address class_address(classAddress());
            PyObject *obj = test::newTestMemo(type(), m_a);
            test::storeTestMemo(obj);
            const UniqueAddress unique(uniqueOf(obj));
            tags().addTag(obj, class_address, true);
            tags().flush();
            incRefMemoObject(m_a, unique.getAddress());
            // The cache alone holds its wrapper now.
            Py_DECREF(obj);
            ASSERT_FALSE(TagIndex::hasUnreferencedDrops());
            unrefMemoObject(m_a, unique.getAddress());
            EXPECT_TRUE(tags().isUnreferencedDrop(unique));
            EXPECT_TRUE(TagIndex::hasUnreferencedDrops());
            tags().flush();
            EXPECT_FALSE(tags().isUnreferencedDrop(unique));
            EXPECT_FALSE(TagIndex::hasUnreferencedDrops());
            const auto values = valuesOrEmpty(m_a, TagAddress(class_address));
            EXPECT_EQ(std::find(values.begin(), values.end(), unique.getValue()), values.end());
        }

        // An object that only a flush's buffered changes held is dropped as that
        // flush lets go of it, its key still in the index: named until the next.
        TEST_F(TagIndexUpdatesTest, ACollectorsDropAsAFlushLetsGoIsNamedUntilTheNextFlush)
        {
            const TagIndex::Address class_address(classAddress());
            PyObject *obj = test::newTestMemo(type(), m_a);
            test::storeTestMemo(obj);
            const UniqueAddress unique(uniqueOf(obj));
            tags().addTag(obj, class_address, true);
            tags().flush();
            m_a->getLangCache().erase(objectOf(obj).getAddress());
            // Opposite changes leave nothing to apply but hold the object.
            test::PyRef x(text("x"));
            PyObject *args[] = {x.get()};
            tags().addTags(obj, args, 1);
            tags().removeTags(obj, args, 1);
            Py_DECREF(obj);
            tags().addTags(make(), args, 1);
            tags().flush();
            EXPECT_TRUE(tags().isUnreferencedDrop(unique));
            const auto named = [&] {
                const auto values = valuesOrEmpty(m_a, TagAddress(class_address));
                return std::find(values.begin(), values.end(), unique.getValue()) != values.end();
            };
            EXPECT_TRUE(named());
            tags().flush();
            EXPECT_FALSE(tags().isUnreferencedDrop(unique));
            EXPECT_FALSE(named());
        }

        // A nested index is committed with its parent and found again, through
        // the map, once the prefix is opened afresh.
        TEST_F(TagIndexUpdatesTest, ANestedIndexOutlivesAReopen)
        {
            PyObject *obj = make();
            const std::uint64_t unique = uniqueOf(obj);
            const TagAddress key(0x5555), inner(0x7777);
            {
                std::shared_ptr<TagIndex> nested = tags().addComposite(obj, key);
                nested->addTag(obj, inner);
            }
            m_ws->commit();
            const std::string root = m_ws->root();
            for (PyObject *held : m_held) {
                Py_DECREF(held);
            }
            m_held.clear();
            m_a.reset();
            m_b.reset();
            m_ws->close();
            test::MemoWorkspace reopened(root);
            m_a = reopened.open("a");
            std::shared_ptr<TagIndex> found = tags().tryUpdateComposite(nullptr, key);
            ASSERT_NE(found, nullptr);
            auto list = found->getBaseIndexShort().tryGetExistingInvertedList(inner);
            ASSERT_TRUE(list);
            std::vector<UniqueAddress> items(list->size());
            items.resize(list->copyAll(items.data()));
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0].getValue(), unique);
            EXPECT_TRUE(tags().flush());
            list.reset();
            found.reset();
            m_a.reset();
        }

    }
}
