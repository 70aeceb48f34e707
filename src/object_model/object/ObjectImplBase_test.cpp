/*
 * Exercises the object layer of the memo store from a pending instance to its destruction, using
 * Python values as attributes. An Object starts with only an initializer that collects attributes.
 * postInit, run under a FixtureLock, turns these into a stored record, and later reads, walks,
 * comparisons and removals work on that record. Most tests go through the fixture's build helper,
 * which performs these steps in order, while others stop before postInit or open a record again by
 * address. Expected values check both the visible result and the shared state behind it: reference
 * counts, the count of active initializers, address validity in the allocator, and the tag index
 * batch.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWalkUnload.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/IndexVT.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{
    namespace
    {

        using test::PyRef;
        using Names = std::unordered_set<std::string>;

        // One prefix and one memo type per test; `build` runs a constructor that
        // sets the attributes to the values of the Python expressions.
        class ObjectImplBaseTest : public test::MemoObjectTest
        {
        protected:
            // The base set-up runs first and its tear-down last, so the workspace and the prefix
            // live entirely inside the environment the base class provides.
            void SetUp() override
            {
                test::MemoObjectTest::SetUp();
                m_ws = std::make_unique<test::MemoWorkspace>();
                m_fixture = m_ws->open("impl");
            }

            // Releases in the reverse order of SetUp: the fixture handle goes before the workspace
            // that opened it, and the base class comes last. Objects local to a test body are
            // already destroyed by then, so their destructors still run with the prefix open.
            void TearDown() override
            {
                m_fixture.reset();
                m_ws.reset();
                test::MemoObjectTest::TearDown();
            }

            std::shared_ptr<Class> typeClass(PyTypeObject *type) { return classOf(m_fixture, type); }

            // Sets each (name, expression); a null expression deletes the name.
            void assign(Object &object, const std::vector<std::pair<const char *, const char *>> &values)
            {
                // The lock covers the whole list and is released on return. Callers such as build
                // take their own lock for postInit afterwards.
                FixtureLock lock(m_fixture);
                // Entries are applied strictly in order, and a name may occur more than once.
                // {"gone", "2"} followed by {"gone", nullptr} first sets the attribute and then
                // removes it, which is how the tests produce a deleted member rather than one that
                // was never set.
                for (const auto &[name, expression] : values) {
                    if (!expression) {
                        object.removePreInit(name);
                        continue;
                    }
                    // The wrapper owns the evaluated value for one turn of the loop; setPreInit is
                    // handed the plain pointer while that reference is still held.
                    PyRef value(test::pyEval(expression));
                    object.setPreInit(name, value.get());
                }
            }

            // Returns an object whose record already exists. An exception from assign or postInit
            // passes through to the caller, and the unique_ptr then destroys the half-built
            // instance; the test of an unknown name relies on this.
            std::unique_ptr<Object> build(const std::shared_ptr<Class> &cls,
                                          const std::vector<std::pair<const char *, const char *>> &values)
            {
                auto object = std::make_unique<Object>(cls);
                assign(*object, values);
                FixtureLock lock(m_fixture);
                // postInit must come after the assignments, because it is the step that moves what
                // the initializer collected into the record.
                object->postInit(lock);
                return object;
            }

            static std::string repr(const python::py_object &value)
            {
                // A failed lookup becomes a readable marker, so the comparison in the test fails
                // with a clear message instead of going on to decode a missing value.
                if (!value) {
                    return "<null>";
                }
                PyRef text(PyObject_Repr(value.get()));
                // The UTF-8 buffer belongs to the Python string held by text. The std::string
                // result is built from it before text is released, so the caller gets an
                // independent copy.
                return PyUnicode_AsUTF8(text);
            }

            // Declared before the fixture handle, so implicit destruction would also drop the
            // handle first, as TearDown does explicitly.
            std::unique_ptr<test::MemoWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
        };

        // ---- construction ----

        TEST_F(ObjectImplBaseTest, TheTypeTagCountTakesUpTo254Bases)
        {
            test::RegisteredMemoType type("objimpl.Bases");
            auto cls = typeClass(type);
            const struct
            {
                std::uint32_t bases;
                const char *error;
            } cases[] = {
                {254, nullptr},
                {255, "Too many base classes\n"},
            };
            for (const auto &row : cases) {
                {
                    FixtureLock lock(m_fixture);
                    cls->modify().m_num_bases = row.bases;
                }
                Object object(cls);
                FixtureLock lock(m_fixture);
                if (!row.error) {
                    object.postInit(lock);
                    EXPECT_EQ(object.getData()->getTypeTagCount(), 255u);
                    continue;
                }
                // The refusal must leave the object in its pending state, so that destroying it at
                // the end of this turn ends an ordinary unstarted instance.
                EXPECT_EQ(test::descOf<InputException>([&] { object.postInit(lock); }), row.error);
                // No record: the initializer is still there.
                EXPECT_TRUE(object.isNull());
                EXPECT_NE(object.tryGetInitializer(), nullptr);
            }
            FixtureLock lock(m_fixture);
            // The class record outlives the loop, so the invented base count is set back to zero
            // before the type and the class handle go away.
            cls->modify().m_num_bases = 0;
        }

        TEST_F(ObjectImplBaseTest, PostInitOfASingletonLinksItAndHoldsOneReference)
        {
            test::RegisteredMemoType type("objimpl.Single", {}, true);
            auto cls = typeClass(type);
            // Taken before the instance exists, because the later check is on the difference:
            // creating one instance must add exactly one object reference to its class.
            const std::uint32_t class_refs = objectRefsOf(*cls);
            auto object = build(cls, {{"x", "1"}});
            // Nothing in the test adds a reference, so the 1 comes from postInit itself. It stands
            // for the link from the class to its singleton.
            EXPECT_EQ(object->getData()->base().getRefs(), std::make_pair(0u, 1u));
            // The class stores the unique address of the instance, not just its plain address, so
            // the comparison is with the value of getUniqueAddress.
            const std::uint64_t singleton = cls->getData()->m_singleton_address;
            EXPECT_EQ(singleton, object->getUniqueAddress().getValue());
            EXPECT_TRUE(object->isSingleton());
            EXPECT_EQ(objectRefsOf(*cls), class_refs + 1);
            EXPECT_EQ(object->getData()->getTypeTagCount(), 1u);
            EXPECT_EQ(object->getData()->getClassRef(), cls->getClassRef());
            // Again: only the flag.
            const auto address = object->getAddress();
            // Clearing the flag by hand makes the second postInit observable: it must set the flag
            // again while the address and the reference counts stay as they were. A second pass
            // that allocated or counted again would show up in one of them.
            object->setInitComplete(false);
            FixtureLock lock(m_fixture);
            object->postInit(lock);
            EXPECT_EQ(object->getAddress(), address);
            EXPECT_TRUE(object->isInitComplete());
            EXPECT_EQ(object->getData()->base().getRefs(), std::make_pair(0u, 1u));
        }

        TEST_F(ObjectImplBaseTest, ConstructingTwiceOverTheSameMemoryStartsAFreshInitializer)
        {
            test::RegisteredMemoType type("objimpl.Twice");
            auto cls = typeClass(type);
            // The count is shared by the whole process, so the test compares with this starting
            // value and not with zero.
            const std::uint32_t before = InitManager::instance.getActiveCount();
            // Raw storage of the right size and alignment lets the constructor run twice at one
            // address. Nothing destroys the object automatically, hence the explicit destructor
            // call at the end.
            alignas(Object) unsigned char memory[sizeof(Object)];
            auto *first = new (memory) Object(cls);
            assign(*first, {{"x", "1"}});
            // The language constructor run again on the same object.
            auto *second = new (memory) Object(cls);
            // Two constructor calls but only one active initializer: the second takes the place of
            // the first, including the pending x, instead of leaving a stray entry behind. That is
            // why the member set below is empty.
            EXPECT_EQ(InitManager::instance.getActiveCount(), before + 1);
            Names members = second->getMembers();
            EXPECT_TRUE(members.empty());
            // One destructor call matches two constructions on purpose. It must bring the count
            // back to the starting value.
            second->~Object();
            EXPECT_EQ(InitManager::instance.getActiveCount(), before);
        }

        TEST_F(ObjectImplBaseTest, OpeningWithAHintUsesItOnlyForItsOwnClass)
        {
            test::RegisteredMemoType type("objimpl.Hinted");
            test::RegisteredMemoType other_type("objimpl.Other");
            auto cls = typeClass(type);
            auto other = typeClass(other_type);
            auto object = build(cls, {{"x", "1"}});
            const auto address = object->getAddress();
            const struct
            {
                std::shared_ptr<Class> hint;
                bool used;
            } cases[] = {{cls, true}, {other, false}};
            // Each row tries the same address with a hint. The right class is used as given; the
            // wrong one is ignored, and the real class of the record is found instead, so the
            // resolved class is cls in both rows.
            for (const auto &row : cases) {
                // Starts as the opposite of the expected answer, so a constructor that did not
                // write the flag would fail the check.
                bool used = !row.used;
                Object opened(m_fixture, address, row.hint, Object::with_type_hint(), {}, &used);
                EXPECT_EQ(used, row.used);
                EXPECT_EQ(opened.getClassPtr(), cls);
                EXPECT_TRUE(opened.hasValidClassRef());
                // Compares object identity, not equality. It holds for the value 1 because CPython
                // keeps a single shared object for each small integer.
                EXPECT_EQ(opened.get("x").get(), object->get("x").get());

                // Opened by address alone, the object has no class yet. setTypeWithHint reports
                // whether the hint was taken, but resolves the class either way.
                Object unresolved(m_fixture, address);
                EXPECT_FALSE(unresolved.hasResolvedClass());
                EXPECT_EQ(unresolved.setTypeWithHint(row.hint), row.used);
                EXPECT_EQ(unresolved.getClassPtr(), cls);
                EXPECT_EQ(Object::getTypeWithHint(*m_fixture, cls->getClassRef(), row.hint, nullptr), cls);
            }
            Object wrong(m_fixture, address);
            // setType, unlike setTypeWithHint, takes the class without comparing it with the
            // record. The mismatch shows only when hasValidClassRef is asked.
            wrong.setType(other);
            EXPECT_FALSE(wrong.hasValidClassRef());
            // Without a class and without an initializer nothing can be looked up.
            Object bare(m_fixture, address);
            EXPECT_EQ(test::descOf<InternalException>([&] { bare.findField("x"); }), "Initializer not found\n");
            // unloadType returns the class without remembering it in the object, so the object
            // still counts as unresolved afterwards.
            EXPECT_EQ(bare.unloadType(), cls);
            EXPECT_FALSE(bare.hasResolvedClass());
        }

        TEST_F(ObjectImplBaseTest, MoveToIsNotImplemented)
        {
            test::RegisteredMemoType type("objimpl.Move");
            auto object = build(typeClass(type), {});
            try {
                object->moveTo(m_fixture);
                // Records a failure without leaving the test; it is reached only if moveTo returns
                // normally.
                ADD_FAILURE() << "nothing thrown";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "Not implemented");
            }
        }

        TEST_F(ObjectImplBaseTest, AValueTableConstructorWritesTheRecordAtOnce)
        {
            test::RegisteredMemoType type("objimpl.Tables");
            auto cls = typeClass(type);
            const std::uint32_t class_refs = objectRefsOf(*cls);
            // Two slots, of which only the second is filled, with the integer 7. The first keeps
            // what the table's constructor gave it.
            PosVT::Data data(2);
            data.m_types[1] = StorageClass::INT64;
            data.m_values[1] = 7;
            // This constructor skips the initializer, so no postInit follows. The pair {0, 1}
            // comes back as the reference counts, and the final 3 as the offset of the value
            // table.
            Object object(m_fixture, cls, {0, 1}, data, 3);
            EXPECT_TRUE(object.isInitComplete());
            EXPECT_EQ(object.getClassPtr(), cls);
            EXPECT_EQ(object.getData()->pos_vt().offset(), 3u);
            EXPECT_EQ(object.getData()->pos_vt().size(), 2u);
            EXPECT_EQ(object.getData()->base().getRefs(), std::make_pair(0u, 1u));
            // Unlike postInit, this constructor does not add a reference to the class, so the
            // count must equal the one taken before.
            EXPECT_EQ(objectRefsOf(*cls), class_refs);
        }

        // ---- opening records ----

        TEST_F(ObjectImplBaseTest, StemsOpenOnlyLiveRecordsWithTheirInstanceId)
        {
            test::RegisteredMemoType type("objimpl.Stem");
            auto object = build(typeClass(type), {{"x", "1"}});
            const auto address = object->getAddress();
            const std::uint16_t id = object->getUniqueAddress().getInstanceId();
            // An id of 0 matches whatever instance lives at the address. The wrong id is computed
            // as id % 0x3FFE + 1, which is never 0 and never the real one: 5 becomes 6, and 0x3FFE
            // wraps round to 1. The last row shifts the address by one byte, where no record
            // begins.
            const struct
            {
                std::uint64_t address;
                std::uint16_t id;
                bool found;
            } cases[] = {
                {address, id, true},
                {address, 0, true},
                {address, static_cast<std::uint16_t>(id % 0x3FFE + 1), false},
                {address + 1, 0, false},
            };
            for (const auto &row : cases) {
                // The two calls share one rule and differ in how they report failure:
                // tryUnloadStem gives a null stem, and unloadStem throws.
                auto stem = Object::tryUnloadStem(m_fixture, row.address, row.id);
                EXPECT_EQ(!stem.isNull(), row.found) << row.address << " " << row.id;
                if (row.found) {
                    EXPECT_EQ(stem.getAddress(), address);
                    EXPECT_EQ(Object::unloadStem(m_fixture, row.address, row.id).getAddress(), address);
                } else {
                    EXPECT_EQ(test::descOf<InputException>([&] { Object::unloadStem(m_fixture, row.address, row.id); }),
                              "Invalid UUID or object has been deleted\n");
                }
            }
        }

        TEST_F(ObjectImplBaseTest, DamagedRecordsAreRefusedOnOpen)
        {
            // A realm-1 allocation holding the given bytes, zeros after them.
            auto write = [&](std::size_t size, const std::vector<std::uint8_t> &bytes) {
                const auto address = m_fixture->alloc(size, 0, 1);
                // The allocator may hand out more than was requested. The full allocated size is
                // mapped and zeroed, so that leftover bytes cannot change what a damaged record
                // appears to contain, and it is returned for the size checks below.
                const auto allocated = m_fixture->getAllocator().getAllocSize(address, 1);
                MemLock lock = m_fixture->getPrefix().mapRange(address, allocated, AccessOptions::write);
                auto *at = static_cast<std::uint8_t *>(lock.modify());
                std::memset(at, 0, allocated);
                if (!bytes.empty()) {
                    std::memcpy(at, bytes.data(), bytes.size());
                }
                return std::make_pair(address, allocated);
            };
            const auto &factory = m_fixture->m_resource_manager.select<ClassFactory>();
            // Each road that opens a stored record: the object, its stem, and the
            // wrapper's road of lookups and walks (the record mapped once for its head
            // and its check).
            const std::vector<std::pair<const char *, std::function<void(std::uint64_t)>>> roads = {
                {"object", [&](std::uint64_t address) { Object opened(m_fixture, address); }},
                {"stem", [&](std::uint64_t address) { Object::tryUnloadStem(m_fixture, address, 0); }},
                {"lookup",
                 [&](std::uint64_t address) { python::PyToolkit::unloadObject(m_fixture, address, nullptr, 0, {}); }},
                {"walk",
                 [&](std::uint64_t address) {
                     python::unloadUncachedObject(m_fixture, address, factory, nullptr, {});
                 }},
            };
            // Damage must surface as BadAddressException on every road. This includes
            // tryUnloadStem, which answers a missing record with a null stem but does not do so
            // for a broken one.
            auto expectRefused = [&](const char *when, std::uint64_t address) {
                for (const auto &[road, open] : roads) {
                    EXPECT_EQ(test::descOf<BadAddressException>([&] { open(address); }), "Invalid address access\n")
                        << when << ", " << road << ", " << address;
                }
            };
            // Kept outside the block, because the same addresses are opened again after the
            // commit.
            std::vector<std::uint64_t> damaged;
            {
                FixtureLock lock(m_fixture);
                // Header, no index, form 0, one type tag; PosVT version 0, count, first index 0.
                std::vector<std::uint8_t> with_count(28, 0);
                with_count[25] = 1;
                // This byte has index 28 and is the count of the value table: 100 slots are
                // claimed, with no data behind them.
                with_count.push_back(100);
                // A block of zeros that is too small for even the smallest record, so it must be
                // refused by size alone.
                const auto [short_address, short_size] = write(20, {});
                ASSERT_LT(short_size, 34u) << "the smallest record needs 34 bytes";
                const auto [count_address, count_size] = write(64, with_count);
                // The claimed record would take 26 bytes up to and including the tag count, 2 for
                // the version, 1 for the count, 1 for the first index and 100 * 9 = 900 for the
                // slots, 930 in total. The assertion makes sure the allocator did not round 64
                // bytes up that far, or the record would fit after all.
                ASSERT_LT(count_size, 26 + 2 + 1 + 1 + 900u);
                damaged = {short_address, count_address};
                for (const auto address : damaged) {
                    expectRefused("written", address);
                }
            }
            // Read back from storage in the next state: refused again.
            m_ws->commit();
            FixtureLock lock(m_fixture);
            for (const auto address : damaged) {
                expectRefused("committed", address);
            }
        }

        // ---- pre-init and reads ----

        TEST_F(ObjectImplBaseTest, BeforeTheRecordExistsTheInitializerAnswers)
        {
            test::RegisteredMemoType type("objimpl.Pending", {"declared"});
            auto cls = typeClass(type);
            Object object(cls);
            // The name gone is set first and then removed, so the initializer has to remember a
            // deletion, not merely lack an entry.
            assign(object, {{"a", "1"}, {"b", "'text'"}, {"c", "True"}, {"gone", "2"}, {"gone", nullptr}});
            EXPECT_EQ(object.getMembers(), (Names {"a", "b", "c"}));
            // The layout describes the stored record, so it is empty until postInit even though
            // three members can be read already.
            const FieldLayout layout = object.getFieldLayout();
            EXPECT_TRUE(layout.m_pos_vt_fields.empty());
            EXPECT_TRUE(layout.m_index_vt_fields.empty());
            EXPECT_TRUE(layout.m_kv_index_fields.empty());
            EXPECT_EQ(repr(object.get("a")), "1");
            EXPECT_EQ(repr(object.get("c")), "True");
            // A name declared by the type reads as None without having been assigned, yet it is
            // missing from getMembers.
            EXPECT_EQ(repr(object.tryGet("declared")), "None");
            Object::Member value;
            // The second part of a location is 0 for a value that has a slot to itself, like this
            // integer; packed cells carry another number there. The answer {true, false} means
            // present and not deleted.
            const Object::Location whole {object.findField("a").first.get(0), 0};
            EXPECT_EQ(object.tryGetMemberAt(whole, value), std::make_pair(true, false));
            // A name removed in the constructor reads as removed already.
            EXPECT_FALSE(object.tryGet("gone"));
            EXPECT_EQ(test::descOf<InputException>([&] { object.get("gone"); }), "Attribute not found: gone\n");
            FixtureLock lock(m_fixture);
            object.postInit(lock);
            // The same three names before and after postInit: the switch from initializer to
            // record must not be visible to a reader.
            EXPECT_EQ(object.getMembers(), (Names {"a", "b", "c"}));
            EXPECT_FALSE(object.getFieldLayout().m_pos_vt_fields.empty());
        }

        TEST_F(ObjectImplBaseTest, ReadsByName)
        {
            test::RegisteredMemoType type("objimpl.Reads", {"declared", "declared_gone"});
            auto cls = typeClass(type);
            // The last two names change their kind of storage. was_bool goes from a packed cell to
            // a whole value, and was_text goes the other way, so a stale entry in the old place
            // must not win the lookup.
            auto object = build(cls, {{"x", "5"},
                                      {"flag", "False"},
                                      {"gone", "'removed'"},
                                      {"gone", nullptr},
                                      {"declared_gone", "1"},
                                      {"declared_gone", nullptr},
                                      {"was_bool", "True"},
                                      {"was_bool", "'now text'"},
                                      {"was_text", "'text'"},
                                      {"was_text", "None"}});
            const struct
            {
                const char *name;
                const char *value;
                const char *error;
            } cases[] = {
                {"x", "5", nullptr},
                {"flag", "False", nullptr},
                {"was_bool", "'now text'", nullptr},
                {"was_text", "None", nullptr},
                {"declared", "None", nullptr},
                {"gone", nullptr, "Attribute not found: gone\n"},
                {"declared_gone", nullptr, "Attribute not found: declared_gone\n"},
                {"never_seen", nullptr, "Attribute not found: never_seen\n"},
            };
            // A deletion outranks a declaration: declared reads as None, but declared_gone raises
            // an error like any unknown name. tryGet and tryGetX report the same absence without
            // throwing.
            for (const auto &row : cases) {
                if (row.value) {
                    EXPECT_EQ(repr(object->get(row.name)), row.value) << row.name;
                    EXPECT_TRUE(object->tryGetX(row.name).has_value()) << row.name;
                    continue;
                }
                EXPECT_FALSE(object->tryGet(row.name)) << row.name;
                EXPECT_FALSE(object->tryGetX(row.name).has_value()) << row.name;
                EXPECT_EQ(test::descOf<InputException>([&] { object->get(row.name); }), row.error);
            }
            // A declared name the class has no field for yet: a None beyond every slot.
            const auto declared = object->tryGetX("declared");
            ASSERT_TRUE(declared.has_value());
            EXPECT_EQ(declared->getIndex(), 0xFFFFFFu);
            EXPECT_EQ(declared->storageClass(), StorageClass::NONE);
            // The flag is checked in both directions with one variable: the first call must raise
            // it for a defaulted None, and the second must lower it again for a stored value.
            bool defaulted = false;
            EXPECT_EQ(repr(object->tryGet("declared", &defaulted)), "None");
            EXPECT_TRUE(defaulted);
            EXPECT_EQ(repr(object->tryGet("x", &defaulted)), "5");
            EXPECT_FALSE(defaulted);
            EXPECT_EQ(object->getMembers(), (Names {"x", "flag", "was_bool", "was_text"}));
            // Removing a name is accepted only if the class knows it. The removals above succeed
            // because each name was assigned first.
            EXPECT_EQ(test::descOf<InputException>([&] { build(cls, {{"never_known", nullptr}}); }),
                      "Attribute not found: never_known\n");
        }

        TEST_F(ObjectImplBaseTest, APackedCellIsPresentDeletedOrAbsent)
        {
            // Each cell takes three bits, and cell c starts at bit 3 * c. For 0x180 and column 2,
            // (0x180 >> 6) & 7 is 6, a present True; in 0x1C4 the same bits give 7, the deleted
            // pattern. Bits 000 mean absent. Column 20 starts at bit 60 and ends at bit 62. The
            // flags are {present, deleted}.
            const struct
            {
                Value word;
                std::uint32_t column;
                Object::Flags flags;
            } cases[] = {
                {0x180, 2, {true, false}},  // True in column 2
                {0x184, 0, {true, false}},  // None in column 0
                {0x1C4, 2, {false, true}},  // column 2 deleted
                {0x180, 0, {false, false}}, // column 0 not present
                {Value(7) << 60, 20, {false, true}},
                {Value(6) << 60, 20, {true, false}},
            };
            for (const auto &row : cases) {
                EXPECT_EQ(Object::hasValueAt(row.word, 2, row.column), row.flags) << row.word << "@" << row.column;
                // A deleted cell still occupies its slot, so slotExists is true for present and
                // deleted cells alike and false only for an absent one.
                EXPECT_EQ(Object::slotExists(row.word, 2, row.column), row.flags.first || row.flags.second);
            }
        }

        // A 64-bit word has room for 21 cells of three bits, numbered 0 to 20, so 22 attributes
        // force a second word.
        TEST_F(ObjectImplBaseTest, TwentyTwoPackedAttributesAllReadBack)
        {
            test::RegisteredMemoType type("objimpl.Flags");
            auto cls = typeClass(type);
            std::vector<std::string> names;
            std::vector<std::pair<const char *, const char *>> values;
            for (int i = 0; i < 22; ++i) {
                names.push_back("f" + std::to_string(i));
            }
            // A separate loop, because the table keeps raw c_str() pointers into names. Growing
            // names while collecting them could move the strings and leave earlier pointers
            // dangling.
            for (int i = 0; i < 22; ++i) {
                // The three expressions equal their own repr, so the same text serves as input and
                // as expected output.
                values.emplace_back(names[i].c_str(), i % 3 == 0 ? "None" : (i % 3 == 1 ? "True" : "False"));
            }
            auto object = build(cls, values);
            std::set<std::uint32_t> columns;
            for (int i = 0; i < 22; ++i) {
                EXPECT_EQ(repr(object->get(names[i].c_str())), values[i].second) << names[i];
                // Only the offset inside a word is collected, so two attributes in different words
                // can share an entry.
                columns.insert(object->findField(names[i].c_str()).first.first().first.getOffset());
            }
            // Cell 20 is the last of a word.
            EXPECT_TRUE(columns.count(20));
            // Cell 21 would start at bit 63 and need two bits beyond the word.
            EXPECT_FALSE(columns.count(21));
            std::size_t visited = 0;
            object->forAll([&](const std::string &, const XValue &value, unsigned int) {
                EXPECT_EQ(value.storageClass(), StorageClass::PACK_2);
                ++visited;
                return true;
            });
            // The walk reports each packed cell as a member of its own, not once per word.
            EXPECT_EQ(visited, 22u);
        }

        TEST_F(ObjectImplBaseTest, ForAllSkipsDeletedSlotsAndTheLayoutListsThem)
        {
            test::RegisteredMemoType type("objimpl.Deleted");
            auto cls = typeClass(type);
            auto object = build(cls, {{"i", "1"}, {"i", nullptr}});
            bool called = false;
            object->forAll([&](const std::string &, const XValue &, unsigned int) {
                called = true;
                return true;
            });
            EXPECT_FALSE(called);
            EXPECT_TRUE(object->getMembers().empty());
            // The layout, unlike the walk, keeps the deleted slot visible, marked DELETED. Anyone
            // counting members from the layout has to skip such entries.
            const auto &fields = object->getFieldLayout().m_pos_vt_fields;
            EXPECT_NE(std::find(fields.begin(), fields.end(), StorageClass::DELETED), fields.end());

            // A walk stops at the first false.
            auto two = build(cls, {{"i", "1"}, {"j", "2"}});
            int calls = 0;
            two->forAll([&](const std::string &, const XValue &, unsigned int) {
                ++calls;
                return false;
            });
            EXPECT_EQ(calls, 1);
            std::vector<std::string> read;
            // The signature of the callback picks the overload: this one receives finished Python
            // values, the one above raw slot values. Members arrive in the order i, j.
            two->forAll([&](const std::string &name, python::py_object value) {
                read.push_back(name + "=" + repr(value));
                return true;
            });
            EXPECT_EQ(read, (std::vector<std::string> {"i=1", "j=2"}));
        }

        TEST_F(ObjectImplBaseTest, EqualityLooksAtTheMembersOfBoth)
        {
            test::RegisteredMemoType type("objimpl.Eq");
            test::RegisteredMemoType other_type("objimpl.EqOther");
            auto cls = typeClass(type);
            auto x = build(cls, {{"x", "1"}});
            auto xy = build(cls, {{"x", "1"}, {"y", "2"}});
            auto x_again = build(cls, {{"x", "1"}});
            auto x2 = build(cls, {{"x", "2"}});
            auto flag = build(cls, {{"x", "1"}, {"f", "True"}});
            auto flag_off = build(cls, {{"x", "1"}, {"f", "False"}});
            auto other = build(typeClass(other_type), {{"x", "1"}});
            // Pairs of unequal size are tried in both directions, because a comparison that walked
            // only the left side would call x equal to xy. The flag pair differs in a single
            // packed cell, and the last pair before the self-comparison has equal members but
            // different classes.
            const struct
            {
                const Object *a;
                const Object *b;
                bool equal;
            } cases[] = {
                {x.get(), xy.get(), false}, {xy.get(), x.get(), false}, {x.get(), x_again.get(), true},
                {x.get(), x2.get(), false}, {flag.get(), flag_off.get(), false}, {x.get(), other.get(), false},
                {x.get(), x.get(), true},
            };
            for (const auto &row : cases) {
                // row is a reference into the array, so the pointer difference is the index of the
                // failing row.
                EXPECT_EQ(row.a->equalTo(*row.b), row.equal) << &row - cases;
            }
            Object pending(cls);
            EXPECT_EQ(test::descOf<InputException>([&] { x->equalTo(pending); }), "Object not initialized\n");
            EXPECT_EQ(test::descOf<InputException>([&] { pending.equalTo(*x); }), "Object not initialized\n");
            // Done last, since x2 takes part in the table above and cannot be compared once it is
            // defunct.
            x2->setDefunct();
            EXPECT_EQ(test::descOf<InputException>([&] { x->equalTo(*x2); }), "Object does not exist\n");
        }

        // ---- removal in place and destruction ----

        TEST_F(ObjectImplBaseTest, UnrefInPlaceReleasesWholeValuesAndRewritesCells)
        {
            test::RegisteredMemoType type("objimpl.Unref");
            auto cls = typeClass(type);
            auto object = build(cls, {{"s", "'a text'"}, {"t", "True"}, {"n", "None"}});
            FixtureLock lock(m_fixture);
            std::uint32_t position = 0;
            const auto whole = object->findField("s").first;
            const auto [location, table] = object->tryGetMemberSlot(whole, position);
            ASSERT_NE(table, nullptr);
            // For a string the slot value is the address of its data. It must be copied now,
            // because the slot is overwritten by the removal while the test still needs the
            // address to see that the data was freed.
            const Value text = object->tryGetX("s")->value();
            ASSERT_TRUE(m_fixture->isAddressValid(text, 0));
            EXPECT_TRUE(object->tryUnrefWithLoc(lock, location.first, table, position, StorageClass::DELETED,
                                                location.second));
            EXPECT_FALSE(m_fixture->isAddressValid(text, 0));
            Object::Member value;
            // The slot itself stays, now marked DELETED with value 0, so the location still
            // answers as deleted and not as unknown.
            EXPECT_EQ(object->tryGetMemberAt(location, value), std::make_pair(false, true));
            EXPECT_EQ(value, std::make_pair(StorageClass::DELETED, Value {0}));

            // The packed cells: deleted pattern, cleared, or not present at all.
            const auto packed = object->findField("t").first.first();
            const auto none_cell = object->findField("n").first.first();
            // Looked up once through the cell of t and reused for n below, which works because
            // both cells lie in the same word.
            const auto [where, cells] = object->tryGetLoc(packed.first);
            ASSERT_NE(where, nullptr);
            // tryGetMemberAt hands back the whole packed word, not the single cell, so one reader
            // serves to check both columns.
            auto word = [&] {
                Object::Member member;
                object->tryGetMemberAt(packed, member);
                return member.second;
            };
            const Value before = word();
            const unsigned t = packed.first.getOffset();
            const unsigned n = none_cell.first.getOffset();
            object->unrefWithLoc(lock, packed.first, where, cells, StorageClass::DELETED, 2);
            // Deleting raises all three bits: True is 110 and becomes 111, while the other cells
            // of the word keep their bits.
            EXPECT_EQ(word(), before | (Value(7) << (3 * t)));
            EXPECT_EQ(object->tryGetMemberAt(packed, value), std::make_pair(false, true));
            // UNDEFINED clears the cell to 000, which reads as absent, whereas DELETED leaves a
            // mark behind. Repeating the call on a cleared cell must change nothing.
            object->unrefWithLoc(lock, none_cell.first, where, cells, StorageClass::UNDEFINED, 2);
            EXPECT_EQ(word() & (Value(7) << (3 * n)), 0u);
            const Value cleared = word();
            object->unrefWithLoc(lock, none_cell.first, where, cells, StorageClass::UNDEFINED, 2);
            EXPECT_EQ(word(), cleared);

            // A table that is not the record's is left to the kind (Object's own
            // version then goes to its key-value index).
            const int elsewhere = 0;
            // The qualified name bypasses Object's own version and tests the base alone, which
            // reports a foreign table by returning false.
            EXPECT_FALSE(object->ObjectImplBase::tryUnrefWithLoc(lock, location.first, &elsewhere, 0,
                                                                 StorageClass::DELETED, 0));
        }

        TEST_F(ObjectImplBaseTest, DestroyFreesTheRecordAndItsTypeTags)
        {
            test::RegisteredMemoType type("objimpl.Destroy");
            auto cls = typeClass(type);
            const std::uint32_t class_refs = objectRefsOf(*cls);
            TagIndex &tags = m_fixture->m_resource_manager.select<TagIndex>();
            // Emptying the batch first gives a clean starting point, so an entry found later must
            // come from the objects destroyed in this test.
            tags.flush();
            ASSERT_TRUE(tags.getBatchOperationTypes().empty());

            // A pre-init instance: nothing freed, its initializer stays.
            Object pending(cls);
            // Counted with pending already alive, so an unchanged number shows that destroy left
            // its initializer in place.
            const std::uint32_t active = InitManager::instance.getActiveCount();
            {
                FixtureLock lock(m_fixture);
                pending.destroy();
            }
            EXPECT_EQ(InitManager::instance.getActiveCount(), active);
            EXPECT_NE(pending.tryGetInitializer(), nullptr);

            // Untagged: the tag index is not asked.
            auto untagged = build(cls, {{"s", "'text'"}});
            // Both addresses are saved before destroy, since the object is null afterwards. The
            // record is checked in realm 1 and the string data in realm 0.
            const auto untagged_address = untagged->getAddress();
            const Value text = untagged->tryGetX("s")->value();
            {
                FixtureLock lock(m_fixture);
                untagged->destroy();
            }
            EXPECT_TRUE(untagged->isNull());
            EXPECT_FALSE(untagged->isGCRegistered());
            EXPECT_FALSE(m_fixture->isAddressValid(untagged_address, 1));
            EXPECT_FALSE(m_fixture->isAddressValid(text, 0));
            EXPECT_TRUE(tags.getBatchOperationTypes().empty());

            // Tagged with its class: the type tag is taken off.
            auto tagged = std::make_unique<Object>(cls);
            // The tag reference is added while the instance is still pending, so it has to survive
            // postInit for destroy to have a type tag to remove.
            tagged->incRef(true);
            {
                FixtureLock lock(m_fixture);
                tagged->postInit(lock);
                tagged->destroy();
            }
            EXPECT_FALSE(tags.getBatchOperationTypes().empty());
            // Each postInit added one reference to the class and each destroy must give it back.
            // The pending instance contributed none, so the total returns to the starting value.
            EXPECT_EQ(objectRefsOf(*cls), class_refs);
        }

    }
}
