/*
 * Checks how an instance's attributes travel from a constructor into its stored record and back,
 * and when that record is freed. The usual path is setPreInit for constructor values, postInit
 * under a FixtureLock to make the record, then set, remove and get on it. Later assignments land
 * in one of the record's two tables or in its key-value index. Checks go through the public reads,
 * the raw slots, reference counts, address validity and free room. Two tests commit, close the
 * workspace and start this binary again to read the result in a fresh process.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/collections/PyByteArray.hpp"
#include "bindings/python/collections/PyIndex.hpp"
#include "core/exception/Exceptions.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/KV_Index.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/ChildProcess.hpp"
#include "support/FailingAllocator.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/MemoBench.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/GC0.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::PyToolkit;
        using test::PyRef;

        // The values a constructor sets in the real-files test, by attribute name.
        const char *const STORED_VALUES = "import datetime, decimal, os\n"
                                          "stored_values = {\n"
                                          "    'n': 42,\n"
                                          "    's': 'a\\0b',\n"
                                          "    'e': '',\n"
                                          "    'z': None,\n"
                                          "    't': True,\n"
                                          "    'f': 1.5,\n"
                                          "    'b': b'\\x00\\xffbytes',\n"
                                          "    'd': datetime.date(2024, 2, 29),\n"
                                          "    'dt': datetime.datetime(2024, 2, 29, 13, 45, 30, 123000,\n"
                                          "        tzinfo=datetime.timezone(datetime.timedelta(hours=2))),\n"
                                          "    'dec': decimal.Decimal('12.5'),\n"
                                          "    'fn': os.path.join,\n"
                                          "}\n"
                                          "def describe(value):\n"
                                          "    if callable(value):\n"
                                          "        return value.__module__ + '.' + value.__qualname__\n"
                                          "    return type(value).__name__ + ' ' + repr(value)\n";

        // Base of the tests below. It puts the constructor values into __main__ once for the suite
        // and gives access to what the object interface does not compare directly: a printable
        // form of a value, the record's two counters and the number of initializers still active.
        class ObjectTest : public test::MemoObjectTest
        {
        protected:
            static void SetUpTestSuite()
            {
                // The base set-up goes first because PyGILState_Ensure needs an initialised
                // interpreter. The script then runs with the GIL held, and the Ensure and Release
                // calls are paired around it.
                test::MemoObjectTest::SetUpTestSuite();
                PyGILState_STATE gil = PyGILState_Ensure();
                test::pyExec(STORED_VALUES);
                PyGILState_Release(gil);
            }

            // The name must be a key of stored_values: PyDict_GetItemString returns null without
            // raising when it is missing. The local reference to the dict is released on return,
            // so the borrowed result stays valid through the dict's own reference to the value.
            static PyObject *stored(const char *name)
            {
                PyRef values(test::pyEval("stored_values"));
                // Borrowed: the dict stays in __main__.
                return PyDict_GetItemString(values, name);
            }

            // Gives a text that is the same in two processes. The repr of a function contains its
            // address, so a callable is written as module and qualified name instead. Other values
            // get their type name in front, as in "int 42" or "bool True", so that a value read
            // back with another type does not pass. The text is copied into the returned string
            // before its Python object is released.
            static std::string describe(PyObject *value)
            {
                PyRef fn(test::pyEval("describe"));
                PyRef text(PyObject_CallOneArg(fn, value));
                return text ? PyUnicode_AsUTF8(text) : "<describe failed>";
            }

            // Reads the pair of counters from the record's header. A reference added with
            // incRef(false) shows in the second number, so (0, 1) is an instance with one such
            // reference and (0, 0) one that goes with its last handle.
            static std::pair<std::uint32_t, std::uint32_t> refsOf(const Object &object)
            {
                return object.getData()->base().getRefs();
            }

            // The count belongs to one process-wide manager, so a test that needs an exact number
            // takes it before its own objects are made and compares with that.
            static std::uint32_t activeInitializers() { return InitManager::instance.getActiveCount(); }
        };

        // ---- real files, another process ----

        // Run by the test below in a fresh process: opens the prefix read-only, the
        // record by address, and prints every attribute as it reads back.
        TEST_F(ObjectTest, DISABLED_ChildReadsTheStoredInstance)
        {
            // The parent passes the prefix root and the record's address through the environment.
            // Without them, as when this test is started by hand, the assertions end it before a
            // null pointer reaches a string or stoull.
            const char *root = std::getenv("TVX_OBJ_ROOT");
            const char *address = std::getenv("TVX_OBJ_ADDRESS");
            ASSERT_NE(root, nullptr);
            ASSERT_NE(address, nullptr);
            // The name, the declared field and the singleton flag are the same as in the parent
            // test, whose stored class this process has to match with a type of its own.
            test::RegisteredMemoType type("objrf.Holder", {"declared"}, true);
            test::MemoWorkspace ws(root);
            auto fixture = ws.open("rf", AccessType::READ_ONLY);
            {
                // The inner block ends the handle before the fixture is released and the workspace
                // closed.
                Object object(fixture, std::stoull(address));
                // Opened by address alone, the handle has no type yet; it gets the one unloadType
                // supplies before attributes are read by name.
                object.setType(object.unloadType());
                for (const char *name : {"n", "s", "e", "z", "t", "f", "b", "d", "dt", "dec", "fn", "declared"}) {
                    auto value = object.get(name);
                    std::cout << "val " << name << " " << describe(value.get()) << "\n";
                }
                // The parent set "i" and removed it again before the record was made, so the read
                // must fail as for a name never set. The text is cut at its first newline, because
                // the parent compares line by line.
                std::string error = test::descOf<InputException>([&] { object.get("i"); });
                std::cout << "err i " << error.substr(0, error.find('\n')) << "\n";
                // A function of a module this process never imported: reading it
                // does not import it.
                error = test::descOf<InputException>([&] { object.get("unimported"); });
                // Cut at the first colon: what follows it is left out of the comparison, and the
                // expected line is just "err unimported Failed to unload CALLABLE".
                std::cout << "err unimported " << error.substr(0, error.find(':')) << "\n";
                // Looks into sys.modules rather than importing, since an import would itself put
                // the module there. The comparison prints as 0 or 1, and the parent expects 0.
                PyRef imported(test::pyEval("'colorsys' in __import__('sys').modules"));
                std::cout << "imported colorsys " << (imported.get() == Py_True) << "\n";
                std::cout << "refs " << refsOf(object).first << " " << refsOf(object).second << "\n";
            }
            // Flushed before the fixture and the workspace go, so the lines are already on their
            // way to the parent if closing should end the process abnormally.
            std::cout.flush();
            fixture.reset();
            ws.close();
        }

        // The parent half of the pair. It stores the values and commits, then starts its own
        // binary with a filter that selects the child test, and compares what the child prints
        // with lines built while storing. Nothing cached in this process can stand in for the
        // stored data.
        TEST_F(ObjectTest, AnotherProcessReadsBackEveryValueAConstructorStored)
        {
            test::RegisteredMemoType type("objrf.Holder", {"declared"}, true);
            // Filled in the order in which the child prints, because the two lists are compared
            // element by element: the eleven constructor values, "declared", the two errors, the
            // import check and the counts, sixteen lines in all.
            std::vector<std::string> expected;
            test::TempDir dir("tvx-obj-rf");
            const std::string root = dir.path().string();
            std::uint64_t address = 0;
            {
                test::MemoWorkspace ws(root);
                auto fixture = ws.open("rf");
                auto cls = classOf(fixture, type);
                {
                    FixtureLock lock(fixture);
                    Object object(cls);
                    for (const char *name : {"n", "s", "e", "z", "t", "f", "b", "d", "dt", "dec", "fn"}) {
                        object.setPreInit(name, stored(name));
                        expected.push_back(std::string("val ") + name + " " + describe(stored(name)));
                    }
                    // Evaluating this imports colorsys here and not in the child, so the child
                    // meets a stored function whose module it has not loaded.
                    PyRef unimported(test::pyEval("__import__('colorsys').rgb_to_hsv"));
                    object.setPreInit("unimported", unimported.get());
                    // Set and removed while the instance still has no record: postInit must write
                    // no trace of the attribute, which the child checks by its error line.
                    PyRef seven(PyLong_FromLong(7));
                    object.setPreInit("i", seven.get());
                    object.removePreInit("i");
                    // Makes the record out of the collected values. The address is taken after
                    // this call, and since the type is registered as a singleton, the class links
                    // the instance from here on.
                    object.postInit(lock);
                    address = object.getAddress();
                    EXPECT_TRUE(cls->isExistingSingleton());
                }
                // The type declares this field and the constructor never sets it. Such a field
                // reads as None, while an undeclared one that was never set raises.
                expected.push_back("val declared NoneType None");
                expected.push_back("err i Attribute not found: i");
                expected.push_back("err unimported Failed to unload CALLABLE");
                expected.push_back("imported colorsys 0");
                // The singleton link's own reference keeps the record.
                expected.push_back("refs 0 1");
                // The child opens the same root, so the data is committed and the workspace closed
                // before it is started.
                ws.commit();
                fixture.reset();
                ws.close();
            }
            // The child receives a copy of the environment when it is started, so both variables
            // are set before that and can be removed right after. Left in place they would reach
            // whatever this process starts later.
            setenv("TVX_OBJ_ROOT", root.c_str(), 1);
            setenv("TVX_OBJ_ADDRESS", std::to_string(address).c_str(), 1);
            // On Linux /proc/self/exe names the running test binary. A test with the DISABLED_
            // prefix is skipped in an ordinary run, so the child needs both the filter and the
            // switch that runs disabled tests.
            test::ChildProcess child({"/proc/self/exe", "--gtest_filter=ObjectTest.DISABLED_ChildReadsTheStoredInstance",
                                      "--gtest_also_run_disabled_tests"});
            unsetenv("TVX_OBJ_ROOT");
            unsetenv("TVX_OBJ_ADDRESS");
            std::vector<std::string> lines;
            std::string all;
            // An empty line ends the loop, so the child must print none before its data. The
            // values keep to this: they are printed by repr with a prefix, so the empty string
            // arrives as "val e str ''" and control characters arrive escaped.
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                all += line + "\n";
                // gtest prints its own progress lines to the same output. With a start position of
                // 0, rfind can match at the beginning of the line and nowhere else, which makes
                // this a prefix test; the other lines remain in the text shown on failure.
                if (line.rfind("val ", 0) == 0 || line.rfind("err ", 0) == 0 || line.rfind("refs ", 0) == 0 ||
                    line.rfind("imported ", 0) == 0) {
                    lines.push_back(line);
                }
            }
            child.closeInput();
            EXPECT_EQ(child.wait(), 0) << all;
            EXPECT_EQ(lines, expected);
        }

        // ---- the collector ----

        PyObject *newText(const char *text) { return PyUnicode_FromString(text); }

        // The record, the text and the bytes must all go when the last handle of an unreferenced
        // instance dies, and the class must lose the reference the instance held on it. Comparing
        // the allocator's free room as well catches whatever the three address checks do not name.
        TEST_F(ObjectTest, AnUnreferencedInstanceIsDroppedWithItsMembersWhenItsHandleDies)
        {
            test::RegisteredMemoType type("objgc.Plain");
            test::MemoWorkspace ws;
            auto fixture = ws.open("gc");
            auto cls = classOf(fixture, type);
            const std::uint32_t class_refs = objectRefsOf(*cls);
            // Returns the addresses of the record, its string and its bytes.
            auto round = [&] {
                // The handle is local to the lambda, so it is destroyed on return and the caller
                // receives addresses of things that should no longer exist.
                auto object = std::make_unique<Object>(cls);
                {
                    FixtureLock lock(fixture);
                    PyRef s(newText("a text that needs a record"));
                    PyRef b(PyBytes_FromStringAndSize("\x01\x02\x03", 3));
                    PyRef n(PyLong_FromLong(5));
                    object->setPreInit("s", s.get());
                    object->setPreInit("b", b.get());
                    object->setPreInit("n", n.get());
                    object->postInit(lock);
                }
                // For a text and for bytes the stored word is the address of a record of their
                // own. The integer 5 is held in the word itself and has nothing to free, so it is
                // not listed. The instance's record is looked up in realm 1, its members in realm
                // 0.
                const std::vector<std::uint64_t> addresses {object->getAddress(), object->tryGetX("s")->value(),
                                                            object->tryGetX("b")->value()};
                EXPECT_EQ(objectRefsOf(*cls), class_refs + 1);
                EXPECT_TRUE(fixture->isAddressValid(addresses[0], 1));
                EXPECT_TRUE(fixture->isAddressValid(addresses[1], 0));
                EXPECT_TRUE(fixture->isAddressValid(addresses[2], 0));
                EXPECT_TRUE(object->isGCRegistered());
                return addresses;
            };
            // The first round gives the class its fields and schema for good.
            round();
            // Measured after the first round, which leaves lasting fields and schema behind. From
            // here a round has to give back as much as it takes, so the room at the end must be
            // equal and not merely close.
            const std::uint64_t room = freeRoom(fixture, 0);
            const auto addresses = round();
            EXPECT_FALSE(fixture->isAddressValid(addresses[0], 1));
            EXPECT_FALSE(fixture->isAddressValid(addresses[1], 0));
            EXPECT_FALSE(fixture->isAddressValid(addresses[2], 0));
            EXPECT_EQ(objectRefsOf(*cls), class_refs);
            EXPECT_EQ(freeRoom(fixture, 0), room);
        }

        // The handle has read counts of (0, 0) when another handle adds a reference. If its
        // release decided from what it had read, the record would be dropped although something
        // refers to it; it has to look at the current count, which is 1, and keep the record.
        TEST_F(ObjectTest, AReleaseSeesAReferenceAddedThroughATemporaryInstanceAndLeavesItsClassMapped)
        {
            test::RegisteredMemoType type("objgc.Released");
            test::MemoWorkspace ws;
            auto fixture = ws.open("gc");
            auto cls = classOf(fixture, type);
            auto held = std::make_unique<Object>(cls);
            {
                FixtureLock lock(fixture);
                PyRef n(PyLong_FromLong(7));
                held->setPreInit("n", n.get());
                held->postInit(lock);
            }
            const std::uint64_t address = held->getAddress();
            ws.commit();
            // Read in a later transaction than the page's last write; another
            // handle then gives the object its first reference.
            EXPECT_EQ(refsOf(*held), std::make_pair(0u, 0u));
            {
                Object other(fixture, address);
                other.incRef(false);
            }
            // The commit detached the class: its counts map it again.
            const std::uint32_t class_refs = objectRefsOf(*cls);
            // Checked before the release as well, since otherwise the same check after it could
            // not show that the release left the class alone.
            ASSERT_TRUE(cls->isAttached());
            held.reset();
            EXPECT_TRUE(fixture->isAddressValid(address, 1));
            // Only the record was read afresh: the class keeps its mappings.
            EXPECT_TRUE(cls->isAttached());
            EXPECT_EQ(objectRefsOf(*cls), class_refs);
            Object reopened(fixture, address);
            EXPECT_EQ(refsOf(reopened), std::make_pair(0u, 1u));
        }

        // Each row starts with zero or one reference, changes the count through temporary handles
        // while another handle stays open, and then lets that one go. The record must remain
        // exactly when the final count is 1, whatever the held handle saw when it was opened.
        TEST_F(ObjectTest, AnOpenedInstanceReleasedAfterItsCountsChangedElsewhereDecidesFromTheStoredCounts)
        {
            // The held instance reads its record in a later transaction than the
            // page's last write; what happens next goes through other handles, and
            // then the held instance goes last.
            const struct
            {
                const char *what;
                // Whether the instance is given one reference before the commit. The row "the
                // reference taken away" goes from 1 to 0 and is dropped, while "a reference added"
                // goes from 0 to 1 and stays.
                bool referenced;
                std::function<void(swine_ptr<Fixture> &, std::uint64_t)> change;
                bool stays;
            } cases[] = {
                {"nothing", false, [](swine_ptr<Fixture> &, std::uint64_t) {}, false},
                {"nothing, referenced", true, [](swine_ptr<Fixture> &, std::uint64_t) {}, true},
                {"a reference added", false,
                 [](swine_ptr<Fixture> &fixture, std::uint64_t address) { Object(fixture, address).incRef(false); },
                 true},
                {"the reference taken away", true,
                 [](swine_ptr<Fixture> &fixture, std::uint64_t address) { Object(fixture, address).decRef(false); },
                 false},
                {"taken away and added again", true,
                 [](swine_ptr<Fixture> &fixture, std::uint64_t address) {
                     // This temporary dies at the end of the statement with the count at 0, while
                     // the held handle is still open. The record has to outlive that moment,
                     // because the next line opens it again to bring the count back to 1.
                     Object(fixture, address).decRef(false);
                     Object(fixture, address).incRef(false);
                 },
                 true},
            };
            test::RegisteredMemoType type("objgc.Elsewhere");
            test::MemoWorkspace ws;
            auto fixture = ws.open("gc");
            auto cls = classOf(fixture, type);
            for (const auto &row : cases) {
                SCOPED_TRACE(row.what);
                auto made = std::make_unique<Object>(cls);
                {
                    FixtureLock lock(fixture);
                    PyRef n(PyLong_FromLong(7));
                    made->setPreInit("n", n.get());
                    made->postInit(lock);
                    if (row.referenced) {
                        made->incRef(false);
                    }
                }
                const std::uint64_t address = made->getAddress();
                ws.commit();
                // Opened after the commit and read at once by the check below, so the handle has
                // the old counts before the row changes them.
                auto held = std::make_unique<Object>(fixture, address);
                ASSERT_EQ(refsOf(*held), std::make_pair(0u, row.referenced ? 1u : 0u));
                // The first handle may go only now that the second is open. In the rows without a
                // reference it would otherwise be the last one, and the record would be dropped
                // before the change under test.
                made.reset();
                {
                    FixtureLock lock(fixture);
                    row.change(fixture, address);
                }
                held.reset();
                EXPECT_EQ(fixture->isAddressValid(address, 1), row.stays);
                ws.commit();
            }
        }

        // The reference is added while the instance has no record yet, so postInit must carry it
        // into the record. It keeps the record after the handle is gone, and after a reopen the
        // count, the stored text and the unset declared field must all read as expected.
        TEST_F(ObjectTest, AnInstanceHoldingAReferenceSurvivesAReopen)
        {
            test::RegisteredMemoType type("objgc.Kept", {"never"});
            test::TempDir dir("tvx-obj-kept");
            std::uint64_t address = 0;
            {
                test::MemoWorkspace ws(dir.path().string());
                auto fixture = ws.open("gc");
                auto cls = classOf(fixture, type);
                {
                    // Declared before the lock, so it is destroyed after the lock is released:
                    // locals go in reverse order. The address check after the block is therefore
                    // made with no handle left.
                    Object object(cls);
                    object.incRef(false);
                    FixtureLock lock(fixture);
                    PyRef s(newText("kept"));
                    object.setPreInit("s", s.get());
                    object.postInit(lock);
                    address = object.getAddress();
                }
                ASSERT_TRUE(fixture->isAddressValid(address, 1));
                ws.commit();
                fixture.reset();
                ws.close();
            }
            test::MemoWorkspace ws(dir.path().string());
            auto fixture = ws.open("gc");
            Object object(fixture, address);
            object.setType(object.unloadType());
            EXPECT_EQ(refsOf(object), std::make_pair(0u, 1u));
            EXPECT_EQ(std::string(PyUnicode_AsUTF8(object.get("s").get())), "kept");
            EXPECT_EQ(object.get("never").get(), Py_None);
        }

        // An instance whose constructor never finished outlives the workspace. Closing must end
        // its initializer, and the handle's later destruction must find nothing to end a second
        // time, which would show as a wrong count.
        TEST_F(ObjectTest, TheModulesCloseLeavesThePoolWithoutAnActiveInitializer)
        {
            test::RegisteredMemoType type("objgc.Pending");
            test::MemoWorkspace ws;
            auto fixture = ws.open("gc");
            auto cls = classOf(fixture, type);
            auto pending = std::make_unique<Object>(cls);
            {
                FixtureLock lock(fixture);
                PyRef n(PyLong_FromLong(1));
                pending->setPreInit("n", n.get());
            }
            // At least one, not exactly one, because the manager is shared by the whole process.
            // After the close the check is exact: the count must be 0.
            EXPECT_GE(activeInitializers(), 1u);
            cls.reset();
            fixture.reset();
            ws.close();
            EXPECT_EQ(activeInitializers(), 0u);
            // Its initializer went with the pool: nothing is left to close.
            pending.reset();
            EXPECT_EQ(activeInitializers(), 0u);
        }

        // ---- destructors that would throw ----

        TEST_F(ObjectTest, AnUnmaterialisedInstanceWhoseClassIsAResolverWithoutFixtureIsDestroyedQuietly)
        {
            const std::uint32_t before = activeInitializers();
            bool resolved = false;
            {
                // Made from a function that would find the class once a fixture is known. No
                // fixture is ever given, so a call of the function during destruction would show
                // in the flag, and a complaint from the destructor would show in the captured
                // output.
                Object object(Object::ClassFactoryFunc([&](swine_ptr<Fixture> &) -> std::shared_ptr<Class> {
                    resolved = true;
                    return {};
                }));
                EXPECT_EQ(activeInitializers(), before + 1);
                EXPECT_EQ(test::descOf<InternalException>([&] { object.getFixture(); }),
                          "Object is no longer accessible\n");
                // Capturing starts inside the block and is read after it, so it covers the
                // destructor that runs at the closing brace.
                testing::internal::CaptureStderr();
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_FALSE(resolved);
            EXPECT_EQ(activeInitializers(), before);
        }

        // A prefix with a collector and a class factory but no tag index: an
        // instance with a tag reference cannot leave its tags when dropped.
        struct NoTagsBench
        {
            NoTagsBench()
            {
                GC0::registerTypes<Class, Object>();
                m_bench.m_fixture->createGC0(m_bench.m_fixture);
                m_bench.m_fixture->addResourceAs<ClassFactory>(m_bench.m_fixture);
            }
            test::FixtureBench m_bench;
        };

        // A destructor cannot let an exception out, so a failing drop has to be reported on
        // standard error while the record stays as it was. The missing tag index provides the
        // failure: an instance with a tag reference needs it when dropped, and one without does
        // not.
        TEST_F(ObjectTest, ADropTheDestructorSetsOffThatFailsIsReportedAndTheRecordStays)
        {
            test::RegisteredMemoType type("objgc.Tagged");
            NoTagsBench bench;
            auto &fixture = bench.m_bench.m_fixture;
            auto cls = classOf(fixture, type);
            std::uint64_t address = 0;
            std::string reported;
            {
                auto object = std::make_unique<Object>(cls);
                // Only its type tag: nothing refers to it, so the collector drops it.
                object->incRef(true);
                {
                    FixtureLock lock(fixture);
                    object->postInit(lock);
                }
                address = object->getAddress();
                // A tag reference alone does not count as a reference here. That is why the
                // handle's end sets off the drop although a counter is above zero.
                EXPECT_FALSE(object->hasRefs());
                testing::internal::CaptureStderr();
                object.reset();
                reported = testing::internal::GetCapturedStderr();
            }
            // Two parts are looked for: the fixed start of the report and the cause, the failed
            // lookup of a resource. Together they show that the drop failed for the intended
            // reason and not for another one.
            EXPECT_NE(reported.find("tarvex: dropping a memo object failed, its record stays: "), std::string::npos)
                << reported;
            EXPECT_NE(reported.find("Match criteria did not match any available resource for type"), std::string::npos)
                << reported;
            EXPECT_TRUE(fixture->isAddressValid(address, 1));

            // Without tag references the tag index is never asked: dropped.
            {
                Object untagged(cls);
                FixtureLock lock(fixture);
                untagged.postInit(lock);
                address = untagged.getAddress();
            }
            EXPECT_FALSE(fixture->isAddressValid(address, 1));
        }

        // ---- what the initializer gives up ----

        TEST_F(ObjectTest, MembersTheInitializerGivesUpAreReleased)
        {
            test::RegisteredMemoType type("objinit.Holder");
            test::MemoWorkspace ws;
            auto fixture = ws.open("init");
            auto cls = classOf(fixture, type);
            const struct
            {
                // The label of the row and, beside it, the Python source of the second value; a
                // null source means that the attribute is removed instead of set again.
                const char *what;
                const char *then;
            } cases[] = {
                {"set twice", "'second'"},
                {"removed", nullptr},
                {"replaced by a packed value", "True"},
            };
            for (const auto &row : cases) {
                Object object(cls);
                FixtureLock lock(fixture);
                PyRef first(newText("first text"));
                object.setPreInit("s", first.get());
                // The word of a text is its record's address, taken while the instance itself has
                // no record. The first text must be freed as soon as it is replaced or removed,
                // which is checked before postInit runs.
                const std::uint64_t word = object.tryGetX("s")->value();
                ASSERT_TRUE(fixture->isAddressValid(word, 0)) << row.what;
                if (row.then) {
                    PyRef then(test::pyEval(row.then));
                    object.setPreInit("s", then.get());
                } else {
                    object.removePreInit("s");
                }
                EXPECT_FALSE(fixture->isAddressValid(word, 0)) << row.what;
                object.postInit(lock);
                auto value = object.tryGet("s");
                if (row.then) {
                    PyRef then(test::pyEval(row.then));
                    EXPECT_EQ(PyObject_RichCompareBool(value.get(), then.get(), Py_EQ), 1) << row.what;
                } else {
                    EXPECT_FALSE(value) << row.what;
                }
            }
        }

        // Replacing a value before the record exists must make the new one before giving up the
        // old. The rows replace a packed value by one that needs a whole slot, so a failure
        // halfway could lose the packed cell or leave the field in both representations.
        TEST_F(ObjectTest, AFailedPreInitAssignmentKeepsTheValueItWouldHaveReplaced)
        {
            test::RegisteredMemoType type("objinit.KeepOld");
            test::MemoWorkspace ws;
            auto fixture = ws.open("init");
            auto cls = classOf(fixture, type);
            // A packed value, then a whole one whose making fails.
            const struct
            {
                // The second value of each row cannot be converted: 2 ** 70 is beyond 64 bits, and
                // a lone surrogate has no UTF-8 encoding. The doubled backslash in the C++ literal
                // leaves the escape for Python to read.
                const char *first;
                const char *then;
            } cases[] = {
                {"True", "2 ** 70"},
                {"None", "'\\ud800'"},
            };
            for (const auto &row : cases) {
                Object object(cls);
                FixtureLock lock(fixture);
                PyRef first(test::pyEval(row.first));
                object.setPreInit("x", first.get());
                PyRef then(test::pyEval(row.then));
                EXPECT_ANY_THROW(object.setPreInit("x", then.get())) << row.then;
                // A failed conversion may leave a Python exception pending, which would disturb
                // the interpreter calls that follow.
                PyErr_Clear();
                EXPECT_EQ(object.getMembers(), std::unordered_set<std::string>({"x"})) << row.then;
                auto value = object.tryGet("x");
                // Pointers are enough here because True and None are single objects. The same
                // check is repeated after postInit, since the old value must also be the one
                // written to the record.
                EXPECT_EQ(value.get(), first.get()) << row.then;
                object.postInit(lock);
                value = object.tryGet("x");
                EXPECT_EQ(value.get(), first.get()) << row.then;
            }
        }

        // The object is destroyed without postInit, as when a constructor raises. The member
        // already made must be freed with the initializer, and the second round must leave free
        // room and initializer count as they were before it.
        TEST_F(ObjectTest, AConstructorFailingAfterOneAssignmentLeavesTheAllocatorAtItsBaseline)
        {
            test::RegisteredMemoType type("objinit.Failing");
            test::MemoWorkspace ws;
            auto fixture = ws.open("init");
            auto cls = classOf(fixture, type);
            const std::uint32_t before = activeInitializers();
            // The constructor assigns one attribute and fails: no postInit.
            auto round = [&] {
                Object object(cls);
                // The text, the lock and the object go in the reverse of their order here, so the
                // object gives up its member after the lock has been released.
                FixtureLock lock(fixture);
                PyRef text(newText("assigned before the constructor failed"));
                object.setPreInit("s", text.get());
                const std::uint64_t word = object.tryGetX("s")->value();
                EXPECT_TRUE(fixture->isAddressValid(word, 0));
                return word;
            };
            // The first round gives the class its field for good.
            round();
            const std::uint64_t room = freeRoom(fixture, 0);
            const std::uint64_t word = round();
            EXPECT_EQ(activeInitializers(), before);
            EXPECT_FALSE(fixture->isAddressValid(word, 0));
            EXPECT_EQ(freeRoom(fixture, 0), room);
        }

        // The counterpart of the tests on members given up: once postInit has written a member
        // into the record, the initializer no longer owns it. Were it still released with the
        // initializer, the address would be invalid here and the read below would fail.
        TEST_F(ObjectTest, ValuesWrittenIntoARecordStayWithIt)
        {
            test::RegisteredMemoType type("objinit.Written");
            test::MemoWorkspace ws;
            auto fixture = ws.open("init");
            auto cls = classOf(fixture, type);
            Object object(cls);
            FixtureLock lock(fixture);
            PyRef text(newText("owned by the record"));
            object.setPreInit("s", text.get());
            object.postInit(lock);
            const std::uint64_t word = object.tryGetX("s")->value();
            EXPECT_TRUE(fixture->isAddressValid(word, 0));
            EXPECT_EQ(std::string(PyUnicode_AsUTF8(object.get("s").get())), "owned by the record");
        }

        // A handle's first read of its record also keeps the plain values of the
        // fields read from the class's instances before (and only those): the
        // next reads of them are kept reads. A value that is not plain is left
        // for its own read.
        TEST_F(ObjectTest, AFirstReadKeepsThePlainValuesOfTheFieldsReadBefore)
        {
            test::RegisteredMemoType type("objinit.ReadAhead");
            test::MemoWorkspace ws;
            auto fixture = ws.open("init");
            auto cls = classOf(fixture, type);
            Object object(cls);
            // A date is held in the word, but is not a plain value.
            PyRef values(test::pyEval("(7, 'text', 1.5, 'unread', __import__('datetime').date(2024, 2, 29))"));
            // The names stand at the same positions as their values in the tuple, since both are
            // walked with one index.
            const char *const names[] = {"n", "s", "f", "u", "d"};
            {
                FixtureLock lock(fixture);
                for (int i = 0; i < 5; ++i) {
                    object.setPreInit(names[i], PyTuple_GET_ITEM(values.get(), i));
                }
                object.postInit(lock);
            }
            const auto address = object.getAddress();
            const auto field = [&](const char *name) { return cls->findField(name); };
            const auto open = [&] {
                // Opens the existing record with its class given, so no separate setType is
                // needed. Each call gives a handle that has read nothing and therefore keeps
                // nothing.
                return std::make_unique<Object>(fixture, address, cls, Object::with_type_hint(), FlagSet<AccessOptions> {},
                                                nullptr);
            };
            {
                // Reading through this handle teaches the class which fields its instances are
                // asked for. "u" is left out on purpose: it must not be kept later even though its
                // value is plain.
                auto taught = open();
                for (const char *name : {"n", "d", "s", "f"}) {
                    EXPECT_TRUE(taught->tryGet(field(name), nullptr)) << name;
                }
            }
            auto fresh = open();
            // Opening alone keeps nothing. It takes the first read, of n on the next line, to
            // bring in s and f with it.
            EXPECT_EQ(fresh->tryGetKept(field("s")), nullptr);
            auto n = fresh->tryGet(field("n"), nullptr);
            ASSERT_TRUE(n);
            EXPECT_EQ(PyLong_AsLong(n.get()), 7);
            PyRef s(fresh->tryGetKept(field("s")));
            ASSERT_TRUE(s.get());
            EXPECT_STREQ(PyUnicode_AsUTF8(s.get()), "text");
            PyRef f(fresh->tryGetKept(field("f")));
            ASSERT_TRUE(f.get());
            EXPECT_EQ(PyFloat_AsDouble(f.get()), 1.5);
            // Two different reasons for the same result: the date is among the fields read before
            // but is not a plain value, and "u" is plain but was never read.
            EXPECT_EQ(fresh->tryGetKept(field("d")), nullptr);
            EXPECT_EQ(fresh->tryGetKept(field("u")), nullptr);
            // Handles that read n only: once the class relearnt what is read, a
            // first read of n keeps nothing more.
            for (std::uint32_t i = 0; i < Class::RELEARN_EVERY; ++i) {
                // Every pass opens a new handle that reads n alone. After RELEARN_EVERY such
                // handles the class must have forgotten s and f, so the check does not depend on
                // the value of that constant.
                EXPECT_TRUE(open()->tryGet(field("n"), nullptr));
            }
            auto later = open();
            EXPECT_TRUE(later->tryGet(field("n"), nullptr));
            EXPECT_EQ(later->tryGetKept(field("s")), nullptr);
            EXPECT_EQ(later->tryGetKept(field("f")), nullptr);
        }

        // A handle's first read of each kind of member, the read-ahead of the
        // class's listed fields with it: the value read is the record's, and the
        // handle keeps exactly what the rule keeps (the field read when its value
        // is plain; then the listed fields in their order while room is left in
        // place, those with plain values), each value the record's. The fields
        // listed are f, s, n and t; z is None, l a list (not plain), u unset.
        TEST_F(ObjectTest, AFirstReadOfEachKindKeepsTheRecordsValuesByTheRule)
        {
            test::RegisteredMemoType type("objinit.FirstKinds");
            test::MemoWorkspace ws;
            auto fixture = ws.open("init");
            auto cls = classOf(fixture, type);
            PyRef values(test::pyEval("(7, 'text', 1.5, True, None, [1, 2], 'unset')"));
            const std::vector<std::string> names = {"n", "s", "f", "t", "z", "l", "u"};
            Object object(cls);
            {
                FixtureLock lock(fixture);
                // The bound stops one short of the end, so the last name, "u", is never assigned
                // and serves as the unset field.
                for (std::size_t i = 0; i + 1 < names.size(); ++i) {
                    object.setPreInit(names[i].c_str(), PyTuple_GET_ITEM(values.get(), i));
                }
                object.postInit(lock);
            }
            const auto address = object.getAddress();
            const auto field = [&](const std::string &name) { return cls->findField(name.c_str()); };
            const auto open = [&] {
                return std::make_unique<Object>(fixture, address, cls, Object::with_type_hint(), FlagSet<AccessOptions> {},
                                                nullptr);
            };
            // Finds the expected value by the name's position in the list. Comparing with 1
            // exactly makes an error in the comparison, which returns -1, count as unequal.
            const auto equalsStored = [&](PyObject *value, const std::string &name) {
                const auto at = std::find(names.begin(), names.end(), name) - names.begin();
                return PyObject_RichCompareBool(value, PyTuple_GET_ITEM(values.get(), at), Py_EQ) == 1;
            };
            const std::vector<std::string> listed = {"f", "s", "n", "t"};
            const std::unordered_set<std::string> plain = {"n", "s", "f", "t", "z"};
            {
                auto taught = open();
                for (const auto &name : listed) {
                    ASSERT_TRUE(taught->tryGet(field(name), nullptr)) << name;
                }
            }
            // Each row's kept fields, by the rule.
            const auto expectedKept = [&](const std::string &first) {
                // Computes the expected set independently of the object. Reading n first gives n,
                // f and s, and t finds no room; reading z first gives z, f and s; reading the list
                // l keeps nothing at all, because the field read is not plain.
                std::unordered_set<std::string> kept;
                if (!plain.count(first)) {
                    return kept;
                }
                kept.insert(first);
                for (const auto &name : listed) {
                    // The count includes the field read first, so at most two listed fields follow
                    // it. The order of the list decides which ones, so sorting it would change the
                    // expected result.
                    if (kept.size() < 3 && name != first && plain.count(name)) {
                        kept.insert(name);
                    }
                }
                return kept;
            };
            for (const std::string first : {"n", "f", "t", "s", "z", "l"}) {
                SCOPED_TRACE(first);
                auto fresh = open();
                auto read = fresh->tryGet(field(first), nullptr);
                ASSERT_TRUE(read);
                EXPECT_TRUE(equalsStored(read.get(), first));
                EXPECT_FALSE(PyErr_Occurred());
                const auto kept = expectedKept(first);
                for (const auto &name : names) {
                    PyRef value(fresh->tryGetKept(field(name)));
                    EXPECT_EQ(value.get() != nullptr, kept.count(name) != 0) << name;
                    if (value.get()) {
                        EXPECT_TRUE(equalsStored(value.get(), name)) << name;
                    }
                }
                if (kept.count(first)) {
                    // The value kept is the one handed out.
                    auto again = fresh->tryGet(field(first), nullptr);
                    // Identity shows that the second read did not decode again. This is telling
                    // for the text and the float; CPython shares small integers, True and None, so
                    // those would be identical in either case.
                    EXPECT_EQ(again.get(), read.get());
                }
            }
            // A handle whose values are those of an earlier epoch: its first read of
            // the new one lets them go and keeps the record's values again.
            auto held = open();
            auto text = held->tryGet(field("s"), nullptr);
            ASSERT_TRUE(text);
            // Taken while the handle still keeps the text, so this number includes the handle's
            // own reference. It is the baseline for seeing that reference released.
            const Py_ssize_t refs = Py_REFCNT(text.get());
            // Detaching begins a new epoch for reads. The value kept before must no longer be
            // handed out, but it is let go only by the next read that fills the handle again,
            // which is why the count is checked after n is read.
            fixture->detach();
            EXPECT_EQ(held->tryGetKept(field("s")), nullptr);
            auto n = held->tryGet(field("n"), nullptr);
            ASSERT_TRUE(n);
            EXPECT_EQ(PyLong_AsLong(n.get()), 7);
            EXPECT_EQ(Py_REFCNT(text.get()), refs - 1);
            PyRef again(held->tryGetKept(field("s")));
            ASSERT_TRUE(again.get());
            // The old text is still held by this test, so its memory cannot have been reused. A
            // different pointer therefore proves that the value was decoded afresh.
            EXPECT_NE(again.get(), text.get());
            EXPECT_TRUE(equalsStored(again.get(), "s"));
        }

        // A listed text that does not decode, or whose address is no allocation,
        // stops the read-ahead of the first read that met it, leaving no error
        // behind: that read gives its value, and the text's own read fails as on a
        // handle that read nothing ahead.
        TEST_F(ObjectTest, AFirstReadMeetingADamagedTextAheadGivesItsOwnValue)
        {
            const std::string text = "a text that will not decode";
            // Each damages the text's record or the record's word for it.
            const struct
            {
                const char *what;
                // Receives the text's own record with its size, and the place inside the
                // instance's record where the text's address is written. A row changes one or the
                // other, not both.
                std::function<void(char *record, std::uint64_t size, char *word)> damage;
                bool is_input_error;
            } damages[] = {
                {"a byte no UTF-8 text starts with",
                 [&](char *record, std::uint64_t size, char *) {
                     // Overwrites the first byte of the text with 0xFF, which does not occur in
                     // valid UTF-8. The text is searched for, so the test does not depend on how
                     // its record is laid out.
                     char *at = std::search(record, record + size, text.begin(), text.end());
                     ASSERT_NE(at, record + size);
                     *at = static_cast<char>(0xFF);
                 },
                 true},
                {"an address inside the text's allocation",
                 [](char *, std::uint64_t, char *word) {
                     // The word is copied out and back with memcpy because it is reached through a
                     // char pointer, where its alignment and type may not be assumed. Adding 8
                     // moves the address off the start of the allocation, so it no longer names
                     // one.
                     std::uint64_t value;
                     std::memcpy(&value, word, 8);
                     value += 8;
                     std::memcpy(word, &value, 8);
                 },
                 false},
                {"an address of no realm",
                 [](char *, std::uint64_t, char *word) {
                     std::uint64_t value;
                     std::memcpy(&value, word, 8);
                     value += std::uint64_t(1) << 36;
                     std::memcpy(word, &value, 8);
                 },
                 false},
            };
            for (const auto &row : damages) {
                SCOPED_TRACE(row.what);
                test::RegisteredMemoType type("objinit.DamagedAhead");
                test::MemoWorkspace ws;
                auto fixture = ws.open("init");
                auto cls = classOf(fixture, type);
                PyRef values(test::pyEval("(7, 'a text that will not decode', 1.5)"));
                const char *const names[] = {"n", "s", "f"};
                Object object(cls);
                {
                    FixtureLock lock(fixture);
                    for (int i = 0; i < 3; ++i) {
                        object.setPreInit(names[i], PyTuple_GET_ITEM(values.get(), i));
                    }
                    object.postInit(lock);
                }
                const auto address = object.getAddress();
                const auto field = [&](const char *name) { return cls->findField(name); };
                const auto open = [&] {
                    return std::make_unique<Object>(fixture, address, cls, Object::with_type_hint(),
                                                    FlagSet<AccessOptions> {}, nullptr);
                };
                {
                    auto taught = open();
                    // All three fields are read once, so the class lists s as a field to read
                    // ahead. Without this the later read of n would never come near the damaged
                    // text.
                    for (const char *name : names) {
                        ASSERT_TRUE(taught->tryGet(field(name), nullptr)) << name;
                    }
                }
                {
                    FixtureLock lock(fixture);
                    const auto access = FlagSet<AccessOptions> {AccessOptions::write};
                    std::uint64_t word = object.tryGetX("s")->value();
                    const std::uint64_t text_size = fixture->getAllocator().getAllocSize(word);
                    const std::uint64_t size = fixture->getAllocator().getAllocSize(address);
                    MemLock text_record = fixture->getPrefix().mapRange(word, text_size, access);
                    MemLock record = fixture->getPrefix().mapRange(address, size, access);
                    auto *bytes = static_cast<char *>(record.modify());
                    // The place of the text's address in the instance's record is found by its
                    // eight bytes rather than by computing an offset. The assertion makes sure it
                    // was found before anything is written through it.
                    const char *const from = reinterpret_cast<const char *>(&word);
                    char *at = std::search(bytes, bytes + size, from, from + 8);
                    ASSERT_NE(at, bytes + size);
                    row.damage(static_cast<char *>(text_record.modify()), text_size, at);
                }
                auto fresh = open();
                auto n = fresh->tryGet(field("n"), nullptr);
                ASSERT_TRUE(n);
                EXPECT_EQ(PyLong_AsLong(n.get()), 7);
                // The read-ahead has met the damaged text by now. A Python error left pending
                // would surface at some later, unrelated call.
                EXPECT_FALSE(PyErr_Occurred());
                EXPECT_EQ(fresh->tryGetKept(field("s")), nullptr);
                // Read twice, so that the failure is shown to repeat: the first one must not leave
                // something behind that the second read would return as a value.
                for (int round = 0; round < 2; ++round) {
                    if (row.is_input_error) {
                        EXPECT_THROW(fresh->tryGet(field("s"), nullptr), InputException) << round;
                    } else {
                        EXPECT_THROW(fresh->tryGet(field("s"), nullptr), BadAddressException) << round;
                    }
                    PyErr_Clear();
                }
                // The field after the damaged one still reads correctly through the same handle,
                // so the failure of s stays with s.
                auto f = fresh->tryGet(field("f"), nullptr);
                ASSERT_TRUE(f);
                EXPECT_EQ(PyFloat_AsDouble(f.get()), 1.5);
                EXPECT_FALSE(PyErr_Occurred());
            }
        }

            // ---- assignments after materialisation ----

        // A class whose fields a0 .. a9 hold slots 0 .. 9 (made by a first instance
        // that sets them all), and an instance that set a0, a1 and a9 in its
        // constructor: slots 0 and 1 in its positional table, 9 in its indexed
        // table, every other slot outside both.
        class ObjectSetTest : public ObjectTest
        {
        protected:
            static constexpr const char *FIELDS[] = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};

            static std::unique_ptr<Object> makeWithTables(swine_ptr<Fixture> &fixture,
                                                          const std::shared_ptr<Class> &cls)
            {
                PyRef zero(PyLong_FromLong(0));
                // An empty field for a9 means that the class has not met the ten names yet. The
                // first instance sets them in order, which fixes a0 to a9 at slots 0 to 9; the
                // tests depend on this to know which of their fields lie in a table.
                if (!cls->findField("a9").first.isEmpty()) {
                    // The class has its fields already.
                } else {
                    Object all(cls);
                    FixtureLock lock(fixture);
                    for (const char *name : FIELDS) {
                        all.setPreInit(name, zero.get());
                    }
                    all.postInit(lock);
                }
                auto object = std::make_unique<Object>(cls);
                // Taken after the object is made and released on return. The instance is handed
                // back without a reference, so its record lives as long as the caller's handle
                // does.
                FixtureLock lock(fixture);
                for (const char *name : {"a0", "a1", "a9"}) {
                    object->setPreInit(name, zero.get());
                }
                object->postInit(lock);
                return object;
            }

            // Fidelity 0 asks for the field's whole slot, and fidelity 2 for the slot that holds
            // its packed cell. A field can have both, so a test must ask for the one it means to
            // inspect.
            static std::uint32_t slotOf(const Class &cls, const char *name, std::uint32_t fidelity)
            {
                return cls.findField(name).first.get(fidelity).getIndex();
            }

            // Where the slot lives in the instance and what it holds.
            static std::optional<std::pair<std::string, XValue>> rawAt(const Object &object, std::uint32_t slot)
            {
                // Looks in the positional table, the indexed table and then the key-value index. A
                // cleared slot in a table is still found, as UNDEFINED with value 0, while a
                // cleared index entry is gone; an empty result means that the slot has no place in
                // this instance.
                const o_object &record = *object.getData();
                std::pair<StorageClass, Value> value;
                if (record.pos_vt().find(slot, value)) {
                    return std::make_pair(std::string("pos_vt"), XValue(slot, value.first, value.second));
                }
                if (record.index_vt().find(slot, value)) {
                    return std::make_pair(std::string("index_vt"), XValue(slot, value.first, value.second));
                }
                if (const KV_Index *index = object.tryGetKV_Index()) {
                    // The slot number is the search key. On success findOne fills the same entry
                    // with the stored class and value.
                    XValue entry(slot, StorageClass::UNDEFINED, 0);
                    if (index->findOne(entry)) {
                        return std::make_pair(std::string("kv_index"), entry);
                    }
                }
                return std::nullopt;
            }

            static std::vector<XValue> entriesOf(const Object &object)
            {
                const KV_Index *index = object.tryGetKV_Index();
                // Sized before the copy, because copyAll writes as many entries as the index
                // holds. An instance without an index gives an empty vector.
                std::vector<XValue> entries(index ? index->size() : 0);
                if (index) {
                    index->copyAll(entries.data());
                }
                return entries;
            }

            // Gives -1 for a value that is not an integer, so the tests using it store no -1.
            // Python's bool is a kind of int, so True would read as 1. A missing attribute throws
            // from get instead.
            static long intOf(const Object &object, const char *name)
            {
                auto value = object.get(name);
                return PyLong_Check(value.get()) ? PyLong_AsLong(value.get()) : -1;
            }

            // The lock is the caller's, so several assignments can share one. The value's own
            // reference is released when the function returns.
            static void setValue(FixtureLock &lock, Object &object, const char *name, const std::string &expression)
            {
                PyRef value(test::pyEval(expression.c_str()));
                object.set(lock, name, value.get());
            }
        };

        // An integer needs a whole slot and True a three-bit packed cell. Changing between them
        // must clear the old place, or the field would have two values. It must not leave a
        // deletion mark there either. The rows go through the positional table, the indexed table
        // and the key-value index.
        TEST_F(ObjectSetTest, IntThenTrueThenIntMovesBetweenTheWholeSlotAndThePackedCellWithoutATombstone)
        {
            test::RegisteredMemoType type("objset.Moves");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            const struct
            {
                const char *name;
                const char *place;
            } cases[] = {{"a0", "pos_vt"}, {"a9", "index_vt"}, {"late", "kv_index"}};
            for (const auto &row : cases) {
                FixtureLock lock(fixture);
                setValue(lock, *object, row.name, "5");
                const std::uint32_t whole = slotOf(*cls, row.name, 0);
                EXPECT_EQ(intOf(*object, row.name), 5) << row.name;
                auto raw = rawAt(*object, whole);
                ASSERT_TRUE(raw) << row.name;
                EXPECT_EQ(raw->first, row.place) << row.name;
                EXPECT_TRUE(raw->second.equalTo(XValue(whole, StorageClass::INT64, 5))) << row.name;

                setValue(lock, *object, row.name, "True");
                EXPECT_EQ(object->get(row.name).get(), Py_True) << row.name;
                // Cleared, no tombstone: a table's slot UNDEFINED 0, the index's entry gone.
                raw = rawAt(*object, whole);
                if (row.place == std::string("kv_index")) {
                    EXPECT_FALSE(raw) << row.name;
                } else {
                    ASSERT_TRUE(raw) << row.name;
                    EXPECT_EQ(raw->first, row.place) << row.name;
                    EXPECT_TRUE(raw->second.equalTo(XValue(whole, StorageClass::UNDEFINED, 0))) << row.name;
                }
                const FieldID packed = cls->findField(row.name).first.get(2);
                auto cell = rawAt(*object, packed.getIndex());
                ASSERT_TRUE(cell) << row.name;
                EXPECT_EQ(cell->second.storageClass(), StorageClass::PACK_2) << row.name;
                // A cell is three bits wide: a present bit worth 4 and a two-bit value. True has
                // value 2, so its cell reads 4 + 2 = 6. With offset 2 the cell starts at bit 6 of
                // the word.
                EXPECT_EQ((cell->second.value() >> (3 * packed.getOffset())) & 7, 6u) << row.name;

                setValue(lock, *object, row.name, "7");
                EXPECT_EQ(intOf(*object, row.name), 7) << row.name;
                raw = rawAt(*object, whole);
                ASSERT_TRUE(raw) << row.name;
                EXPECT_TRUE(raw->second.equalTo(XValue(whole, StorageClass::INT64, 7))) << row.name;
                cell = rawAt(*object, packed.getIndex());
                ASSERT_TRUE(cell) << row.name;
                // After the way back the cell must read 0, without its present bit. The slot
                // itself remains, since other fields may have cells in it.
                EXPECT_EQ((cell->second.value() >> (3 * packed.getOffset())) & 7, 0u) << row.name;
            }
        }

            // The record names the index exactly: its address (or its one entry) and form.
        void expectRecordNamesIndex(const Object &object, const std::string &what)
        {
            // A failing ASSERT in a helper ends the helper and not the test that called it. The
            // address is compared as well as the form because an index can move to another record
            // while keeping its form.
            const KV_Index *index = object.tryGetKV_Index();
            ASSERT_NE(index, nullptr) << what;
            const o_object &record = *object.getData();
            EXPECT_TRUE(record.kvAddress() == index->getAddress()) << what;
            EXPECT_EQ(record.getKVType(), static_cast<std::uint8_t>(index->getIndexType())) << what;
        }

        std::string lateName(int i) { return "late" + std::to_string(i); }

        // Assigns 49 fields the instance has no table slot for, and checks after each that the
        // record names the index in its current form. The index may change form and address as it
        // grows; the instance's own record may neither grow nor move.
        TEST_F(ObjectSetTest, LateFieldsGrowTheIndexThroughItsFormsAndTheRecordFollows)
        {
            test::RegisteredMemoType type("objset.Forms");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            const std::size_t size = object->getRecordSize();
            const std::uint64_t address = object->getAddress();
            EXPECT_FALSE(object->hasKV_Index());
            EXPECT_EQ(object->tryGetKV_Index(), nullptr);
            FixtureLock lock(fixture);
            for (int n = 1; n <= 49; ++n) {
                PyRef value(PyLong_FromLong(1000 + n));
                object->set(lock, lateName(n).c_str(), value.get());
                // One entry is the form itty, two to four are the arrays of that size, 5 to 48 the
                // sorted vector, and 49 the first bindex. The loop ends at 49 so that it crosses
                // the last border by one.
                const auto expected = n <= 4 ? bindex::type(n) : n <= 48 ? bindex::sorted_vector : bindex::bindex;
                ASSERT_EQ(object->tryGetKV_Index()->getIndexType(), expected) << n;
                expectRecordNamesIndex(*object, "after " + std::to_string(n));
                if (n == 1) {
                    // The one entry is the address: slot, INT64, the value's low bytes.
                    const KV_Address kv = object->getData()->kvAddress();
                    const XValue item(slotOf(*cls, "late1", 0), StorageClass::INT64, 1001);
                    EXPECT_EQ(std::memcmp(&kv, &item, sizeof(item)), 0);
                }
            }
            // Read again after all growth, so each entry has been through every later change of
            // form: late1 has lived in all six.
            for (int n = 1; n <= 49; ++n) {
                EXPECT_EQ(intOf(*object, lateName(n).c_str()), 1000 + n) << n;
            }
            EXPECT_EQ(object->getRecordSize(), size);
            EXPECT_EQ(object->getAddress(), address);
            // A handle opened afresh reads the index from the record.
            Object reopened(fixture, address);
            reopened.setType(cls);
            EXPECT_EQ(intOf(reopened, "late49"), 1049);
            EXPECT_TRUE(isEqual(reopened.tryGetKV_Index(), object->tryGetKV_Index()));
        }

        // Clearing with UNDEFINED takes an entry out of the index, while DELETED is meant to leave
        // a mark. With two entries, the first clearing goes back to the one-entry form and the
        // second leaves the record naming no index at all.
        TEST_F(ObjectSetTest, ClearingLateEntriesShrinksTheSmallFormsBackToNone)
        {
            test::RegisteredMemoType type("objset.Shrink");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            FixtureLock lock(fixture);
            setValue(lock, *object, "late1", "11");
            setValue(lock, *object, "late2", "22");
            const FieldID first = cls->findField("late1").first.get(0);
            const FieldID second = cls->findField("late2").first.get(0);
            object->unrefKVIndexValue(first, StorageClass::UNDEFINED, 0);
            EXPECT_EQ(object->tryGetKV_Index()->getIndexType(), bindex::itty);
            expectRecordNamesIndex(*object, "one left");
            const KV_Address kv = object->getData()->kvAddress();
            // With one entry left, the address field holds the entry itself. It must be that of
            // late2, so removing the first entry has to move the second into the address.
            const XValue item(second.getIndex(), StorageClass::INT64, 22);
            EXPECT_EQ(std::memcmp(&kv, &item, sizeof(item)), 0);
            EXPECT_FALSE(object->tryGet("late1"));
            EXPECT_EQ(intOf(*object, "late2"), 22);
            object->unrefKVIndexValue(second, StorageClass::UNDEFINED, 0);
            EXPECT_EQ(object->getData()->getKVType(), 0u);
            EXPECT_TRUE(object->getData()->kvAddress() == KV_Address());
            EXPECT_FALSE(object->tryGet("late2"));
            // With no index left there is nothing to mark as deleted, so the call must throw
            // rather than build an index just to hold the mark.
            EXPECT_EQ(test::descOf<InputException>([&] { object->unrefKVIndexValue(second, StorageClass::DELETED, 0); }),
                      "Attribute not found\n");
        }

        // A removal that finds nothing must throw and change nothing. The cases are an instance
        // with no index, a name the class does not know, a field without a place in this instance,
        // a second removal, a packed field, and a table slot that was never set.
        TEST_F(ObjectSetTest, AnInstanceWithoutAnIndexHasNoLateAttributeToRemove)
        {
            test::RegisteredMemoType type("objset.NoIndex");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            FixtureLock lock(fixture);
            EXPECT_EQ(test::descOf<InputException>([&] {
                          object->unrefKVIndexValue(FieldID::fromPosition(40, 0), StorageClass::DELETED, 0);
                      }),
                      "Attribute not found\n");
            EXPECT_FALSE(object->hasKV_Index());
            EXPECT_EQ(test::descOf<InputException>([&] { object->remove(lock, "nosuch"); }),
                      "Attribute not found: nosuch\n");
            // The class knows a5, but this instance has no place for it.
            EXPECT_EQ(test::descOf<InputException>([&] { object->remove(lock, "a5"); }), "Attribute not found: a5\n");
            EXPECT_FALSE(object->hasKV_Index());
            // A place that holds nothing: removed already, or never set.
            for (const char *name : {"a1", "a9", "late"}) {
                // Set and removed once, so that the second removal meets the mark left by the
                // first. That mark must still be there after the error.
                setValue(lock, *object, name, "1");
                object->remove(lock, name);
                EXPECT_EQ(test::descOf<InputException>([&] { object->remove(lock, name); }),
                          std::string("Attribute not found: ") + name + "\n");
                EXPECT_EQ(rawAt(*object, slotOf(*cls, name, 0))->second.storageClass(), StorageClass::DELETED) << name;
            }
            setValue(lock, *object, "flag", "True");
            object->remove(lock, "flag");
            EXPECT_EQ(test::descOf<InputException>([&] { object->remove(lock, "flag"); }), "Attribute not found: flag\n");
            // A slot inside the positional table that was never set.
            Object gap(cls);
            PyRef zero(PyLong_FromLong(0));
            // Leaving out a1 between its neighbours makes a hole inside the positional table. The
            // slot exists and reads UNDEFINED, and a failed removal must not turn it into a
            // deletion mark.
            gap.setPreInit("a0", zero.get());
            gap.setPreInit("a2", zero.get());
            gap.setPreInit("a3", zero.get());
            gap.postInit(lock);
            const auto raw = rawAt(gap, slotOf(*cls, "a1", 0));
            ASSERT_TRUE(raw);
            ASSERT_EQ(raw->first, "pos_vt");
            ASSERT_EQ(raw->second.storageClass(), StorageClass::UNDEFINED);
            EXPECT_EQ(test::descOf<InputException>([&] { gap.remove(lock, "a1"); }), "Attribute not found: a1\n");
            EXPECT_EQ(rawAt(gap, slotOf(*cls, "a1", 0))->second.storageClass(), StorageClass::UNDEFINED);
        }

        // Follows the word that several packed fields share. Taking two neighbouring cells at
        // offsets 0 and 1 as an example, None and True give 4 + 48 = 52, deleting the second gives
        // 4 + 56 = 60, clearing the first leaves 56, and setting the second to False gives 40.
        TEST_F(ObjectSetTest, PackedLateFieldsShareTheirSlotsEntry)
        {
            test::RegisteredMemoType type("objset.Packed");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            {
                // Enough packed fields that a packed slot lies beyond the tables.
                Object fields(cls);
                FixtureLock lock(fixture);
                for (int i = 0; i < 30; ++i) {
                    fields.setPreInit(("q" + std::to_string(i)).c_str(), Py_None);
                }
                fields.postInit(lock);
            }
            // Two neighbouring cells of such a slot.
            std::string n0;
            std::string n1;
            for (int i = 29; i > 0 && n0.empty(); --i) {
                const FieldID a = cls->findField(("q" + std::to_string(i - 1)).c_str()).first.get(2);
                const FieldID b = cls->findField(("q" + std::to_string(i)).c_str()).first.get(2);
                // Wanted are two fields in the same slot with adjacent cells, where this instance
                // has no table slot for them. The search runs down from the last field, as later
                // fields are more likely to lie beyond the tables.
                if (a.getIndex() == b.getIndex() && b.getOffset() == a.getOffset() + 1 && !rawAt(*object, a.getIndex())) {
                    n0 = "q" + std::to_string(i - 1);
                    n1 = "q" + std::to_string(i);
                }
            }
            ASSERT_FALSE(n0.empty());
            const char *const p0_name = n0.c_str();
            const char *const p1_name = n1.c_str();
            const FieldID p0 = cls->findField(p0_name).first.get(2);
            const FieldID p1 = cls->findField(p1_name).first.get(2);
            ASSERT_EQ(p0.getIndex(), p1.getIndex());
            ASSERT_EQ(p1.getOffset(), p0.getOffset() + 1);
            const std::uint32_t slot = p0.getIndex();
            // Offsets count cells, so they are multiplied by three to become bit positions. The
            // second cell starts three bits above the first.
            const unsigned c0 = 3 * p0.getOffset();
            const unsigned c1 = 3 * p1.getOffset();
            ASSERT_FALSE(rawAt(*object, slot)) << "the packed slot must lie outside the tables";
            FixtureLock lock(fixture);
            // The higher cell is written first and the lower one after it, so the second
            // assignment must join an existing entry. The index size of 1 below shows that no
            // second entry was made.
            object->set(lock, p1_name, Py_True);
            object->set(lock, p0_name, Py_None);
            const KV_Index *index = object->tryGetKV_Index();
            ASSERT_NE(index, nullptr);
            EXPECT_EQ(index->size(), 1u);
            // Reads the entry anew at each call and takes it for granted that there is one, as an
            // emptied optional may not be dereferenced.
            auto word = [&] { return rawAt(*object, slot)->second; };
            EXPECT_TRUE(word().equalTo(XValue(slot, StorageClass::PACK_2, (Value(4) << c0) | (Value(6) << c1))));
            EXPECT_EQ(object->get(p0_name).get(), Py_None);
            EXPECT_EQ(object->get(p1_name).get(), Py_True);
            expectRecordNamesIndex(*object, "packed");
            // Deleted: value 3 with the present bit; the other cell stays.
            object->remove(lock, p1_name);
            EXPECT_TRUE(word().equalTo(XValue(slot, StorageClass::PACK_2, (Value(4) << c0) | (Value(7) << c1))));
            EXPECT_FALSE(object->tryGet(p1_name));
            // Cleared on a change of fidelity, then a clear cell changes nothing.
            object->unrefKVIndexValue(p0, StorageClass::UNDEFINED, 2);
            EXPECT_TRUE(word().equalTo(XValue(slot, StorageClass::PACK_2, Value(7) << c1)));
            object->unrefKVIndexValue(p0, StorageClass::UNDEFINED, 2);
            EXPECT_TRUE(word().equalTo(XValue(slot, StorageClass::PACK_2, Value(7) << c1)));
            // A deleted cell is overwritten in place.
            object->set(lock, p1_name, Py_False);
            EXPECT_TRUE(word().equalTo(XValue(slot, StorageClass::PACK_2, Value(5) << c1)));
            EXPECT_EQ(object->get(p1_name).get(), Py_False);
        }

        // A removed attribute leaves a mark in its place, and the next assignment must use that
        // same place. Otherwise the index would gain a second entry for the slot, or the value
        // would be hidden behind the mark.
        TEST_F(ObjectSetTest, ATombstoneIsOverwrittenInPlace)
        {
            test::RegisteredMemoType type("objset.Tombstones");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            const struct
            {
                const char *name;
                const char *place;
                // Chooses between two ways to delete that must have the same effect: set with a
                // null value, or remove.
                bool by_null;
            } cases[] = {{"a1", "pos_vt", false}, {"a9", "index_vt", true}, {"late", "kv_index", false},
                         {"later", "kv_index", true}};
            FixtureLock lock(fixture);
            for (const auto &row : cases) {
                setValue(lock, *object, row.name, "5");
                const std::uint32_t slot = slotOf(*cls, row.name, 0);
                if (row.by_null) {
                    // A null value deletes.
                    object->set(lock, row.name, nullptr);
                } else {
                    object->remove(lock, row.name);
                }
                auto raw = rawAt(*object, slot);
                ASSERT_TRUE(raw) << row.name;
                EXPECT_EQ(raw->first, row.place) << row.name;
                EXPECT_EQ(raw->second.storageClass(), StorageClass::DELETED) << row.name;
                EXPECT_FALSE(object->tryGet(row.name)) << row.name;
                EXPECT_EQ(test::descOf<InputException>([&] { object->get(row.name); }),
                          std::string("Attribute not found: ") + row.name + "\n");
                // The mark is an entry in a table or the index, yet the listing of members has to
                // pass over it.
                const auto members = object->getMembers();
                EXPECT_EQ(members.count(row.name), 0u) << row.name;

                setValue(lock, *object, row.name, "3");
                raw = rawAt(*object, slot);
                ASSERT_TRUE(raw) << row.name;
                EXPECT_EQ(raw->first, row.place) << row.name;
                EXPECT_TRUE(raw->second.equalTo(XValue(slot, StorageClass::INT64, 3))) << row.name;
                EXPECT_EQ(intOf(*object, row.name), 3) << row.name;
            }
            // The late ones share one index: two entries, no other.
            EXPECT_EQ(object->tryGetKV_Index()->size(), 2u);
        }

        // A text has a record of its own, so its address tells whether it was freed. After an
        // overwrite the old address must be invalid and the new one valid; after a removal the new
        // one must be invalid too. Each kind of place goes through this once.
        TEST_F(ObjectSetTest, AnOverwriteOrDeletionReleasesExactlyTheMemberItReplaces)
        {
            test::RegisteredMemoType type("objset.Releases");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            FixtureLock lock(fixture);
            for (const char *name : {"a0", "a9", "late"}) {
                setValue(lock, *object, name, "'first text of " + std::string(name) + "'");
                const std::uint64_t first = object->tryGetX(name)->value();
                ASSERT_TRUE(fixture->isAddressValid(first, 0)) << name;
                setValue(lock, *object, name, "'second text'");
                const std::uint64_t second = object->tryGetX(name)->value();
                EXPECT_FALSE(fixture->isAddressValid(first, 0)) << name;
                EXPECT_TRUE(fixture->isAddressValid(second, 0)) << name;
                EXPECT_EQ(std::string(PyUnicode_AsUTF8(object->get(name).get())), "second text") << name;
                object->remove(lock, name);
                EXPECT_FALSE(fixture->isAddressValid(second, 0)) << name;
            }
        }

        TEST_F(ObjectSetTest, ListingComparisonAndLayoutSeeTheLateFields)
        {
            test::RegisteredMemoType type("objset.Listing");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            FixtureLock lock(fixture);
            setValue(lock, *object, "late1", "1");
            setValue(lock, *object, "late2", "2");
            setValue(lock, *object, "flag", "True");
            setValue(lock, *object, "gone", "3");
            object->remove(lock, "gone");
            // The removed field is missing here although its mark is still in the index. The
            // packed flag is listed by its own name, not by the slot it shares.
            const std::unordered_set<std::string> expected {"a0", "a1", "a9", "late1", "late2", "flag"};
            EXPECT_EQ(object->getMembers(), expected);
            std::unordered_set<std::string> walked;
            object->forAll([&](const std::string &name, const XValue &, unsigned int) {
                walked.insert(name);
                // True asks for the next member. The second walk returns false at once and must be
                // called exactly one time.
                return true;
            });
            EXPECT_EQ(walked, expected);
            // Stopped at the first positional field: the index is never visited.
            int calls = 0;
            object->forAll([&](const std::string &, const XValue &, unsigned int) {
                ++calls;
                return false;
            });
            EXPECT_EQ(calls, 1);
            const FieldLayout layout = object->getFieldLayout();
            std::vector<std::pair<std::uint32_t, StorageClass>> kv;
            for (const XValue &entry : entriesOf(*object)) {
                kv.emplace_back(entry.getIndex(), entry.storageClass());
            }
            // The layout lists raw entries in the order of the index, so unlike the list of
            // members it shows the deleted field as well.
            EXPECT_EQ(layout.m_kv_index_fields, kv);
            // The deleted one is listed with its tombstone.
            const std::pair<std::uint32_t, StorageClass> gone(slotOf(*cls, "gone", 0), StorageClass::DELETED);
            EXPECT_NE(std::find(kv.begin(), kv.end(), gone), kv.end());

            // A second handle of the same record: decided by tables and index.
            Object view(fixture, object->getAddress());
            view.setType(cls);
            bool equal = false;
            // Its result says whether the question could be decided, and the answer itself is put
            // into the second argument. For two handles of one record it is decided; for the twin
            // further down it is not, and equalTo goes on to compare the members.
            EXPECT_TRUE(object->tryEqualToImpl(view, equal));
            EXPECT_TRUE(equal);
            EXPECT_TRUE(object->equalTo(view));
            // Another instance with the same members is compared member by member.
            auto twin = makeWithTables(fixture, cls);
            // The twin never had the field "gone", while the first object still holds its deletion
            // mark. The two must be equal all the same, so such a mark does not take part in the
            // comparison.
            setValue(lock, *twin, "late1", "1");
            setValue(lock, *twin, "late2", "2");
            setValue(lock, *twin, "flag", "True");
            EXPECT_FALSE(object->tryEqualToImpl(*twin, equal));
            EXPECT_TRUE(object->equalTo(*twin));
            setValue(lock, *twin, "late2", "20");
            EXPECT_FALSE(object->equalTo(*twin));
        }

        // Two handles share one record, and each opens its own copy of the index. When one handle
        // makes the index change form or move, the other must notice that the record names a
        // different one and open that, in both directions.
        TEST_F(ObjectSetTest, AHandleReopensTheIndexWhenTheRecordNamesAnotherOne)
        {
            test::RegisteredMemoType type("objset.Reopen");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            // Opened before there is an index, so this handle starts out knowing that the instance
            // has none and must correct that at its next read.
            Object view(fixture, object->getAddress());
            view.setType(cls);
            FixtureLock lock(fixture);
            setValue(lock, *object, "late1", "1");
            EXPECT_TRUE(view.hasKV_Index());
            EXPECT_EQ(intOf(view, "late1"), 1);
            ASSERT_EQ(view.tryGetKV_Index()->getIndexType(), bindex::itty);
            setValue(lock, *object, "late2", "2");
            EXPECT_EQ(intOf(view, "late2"), 2);
            const KV_Index *cached = view.tryGetKV_Index();
            ASSERT_EQ(cached->getIndexType(), bindex::array_2);
            // The writer's index moves to a new record: the view follows the record.
            setValue(lock, *object, "late3", "3");
            EXPECT_EQ(intOf(view, "late3"), 3);
            EXPECT_EQ(view.tryGetKV_Index()->getIndexType(), bindex::array_3);
            // The view writes through its own opened index; the writer follows.
            setValue(lock, view, "late4", "4");
            EXPECT_EQ(intOf(*object, "late4"), 4);
            expectRecordNamesIndex(*object, "writer");
            expectRecordNamesIndex(view, "view");
            // A detached handle opens it again from the record.
            object->detach();
            EXPECT_EQ(intOf(*object, "late1"), 1);
        }

        // An assignment into a record of one page leaves it unmarked, while a record that spans
        // several pages has to be marked as touched explicitly. The small and the large instance
        // go through the same steps so that the page count is the difference that matters.
        TEST_F(ObjectSetTest, ARecordSpanningPagesIsTouchedBeforeItsSlotIsWritten)
        {
            test::RegisteredMemoType type("objset.Pages");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto small = makeWithTables(fixture, cls);
            auto large = std::make_unique<Object>(cls);
            {
                FixtureLock lock(fixture);
                // Six hundred consecutive fields go into the positional table and make the record
                // larger than a page, which is asserted below. The last one, a599, lies at the far
                // end from the header.
                for (int i = 0; i < 600; ++i) {
                    PyRef value(PyLong_FromLong(i));
                    large->setPreInit(("a" + std::to_string(i)).c_str(), value.get());
                }
                // Both instances get a reference before the commit, so they are ordinary stored
                // instances and do not depend on their handles.
                small->incRef(false);
                large->incRef(false);
                large->postInit(lock);
            }
            ASSERT_GT(large->getRecordSize(), fixture->getPageSize());
            ASSERT_EQ(Object::pagesSpanned(small->getAddress(), small->getRecordSize(), fixture->getPageSize()), 1u);
            ws.commit();
            FixtureLock lock(fixture);
            // Both mapped for writing first: only the guard can touch them.
            small->modify();
            large->modify();
            setValue(lock, *small, "a0", "1");
            setValue(lock, *large, "a599", "1");
            EXPECT_FALSE(small->isTouched());
            EXPECT_TRUE(large->isTouched());
            EXPECT_EQ(intOf(*large, "a599"), 1);
        }


        // Checks the room after a drop for two forms of the index: 5 entries make a sorted vector
        // and 60 a bindex. Half of the values are texts, so the members named by index entries
        // must be freed as well as the index and the record.
        TEST_F(ObjectSetTest, DroppingAnInstanceFreesItsIndexWithItsRecord)
        {
            test::RegisteredMemoType type("objset.Drop");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            for (int count : {5, 60}) {
                auto round = [&] {
                    auto object = makeWithTables(fixture, cls);
                    FixtureLock lock(fixture);
                    for (int i = 0; i < count; ++i) {
                        setValue(lock, *object, lateName(i).c_str(), i % 2 ? "'a late text'" : "7");
                    }
                    EXPECT_EQ(object->tryGetKV_Index()->getIndexType(),
                              count > 48 ? bindex::bindex : bindex::sorted_vector);
                    return object;
                };
                // The first round gives the class its fields and schema for good.
                round();
                const std::uint64_t room = freeRoom(fixture, 0);
                std::uint64_t address = 0;
                {
                    auto object = round();
                    address = object->getAddress();
                }
                EXPECT_FALSE(fixture->isAddressValid(address, 1)) << count;
                EXPECT_EQ(freeRoom(fixture, 0), room) << count;
            }
        }

        // Dropping through dropInstance takes away the record while the handle lives on. The
        // handle must keep its unique address and its count of outside references, leave the
        // collector, and answer later reads and writes with an error instead of touching freed
        // memory.
        TEST_F(ObjectSetTest, DropInstanceLeavesAPlaceholderAndFreesEverything)
        {
            test::RegisteredMemoType type("objset.DropInstance");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            std::uint64_t text = 0;
            {
                FixtureLock lock(fixture);
                for (int i = 0; i < 6; ++i) {
                    setValue(lock, *object, lateName(i).c_str(), "'late text'");
                }
                // One text stands for the members held by the index. Its address is noted now
                // because nothing can be read from the object after the drop.
                text = object->tryGetX("late3")->value();
            }
            const std::uint32_t class_refs = objectRefsOf(*cls);
            // Added twice so that the count carried over is 2, which neither a reset to zero nor a
            // fresh reference could give.
            object->addExtRef();
            object->addExtRef();
            const UniqueAddress unique_address = object->getUniqueAddress();
            const std::uint64_t address = object->getAddress();
            {
                FixtureLock lock(fixture);
                object->dropInstance(lock);
            }
            EXPECT_TRUE(object->isDropped());
            EXPECT_TRUE(object->isNull());
            EXPECT_EQ(object->getUniqueAddress(), unique_address);
            EXPECT_EQ(object->getExtRefs(), 2u);
            EXPECT_FALSE(object->isGCRegistered());
            EXPECT_FALSE(fixture->isAddressValid(address, 1));
            EXPECT_FALSE(fixture->isAddressValid(text, 0));
            // The dropped instance held one reference on its class, and that has to be returned
            // with the record.
            EXPECT_EQ(objectRefsOf(*cls), class_refs - 1);
            EXPECT_EQ(test::descOf<InputException>([&] { object->findField("late1"); }), "Object does not exist\n");
            FixtureLock lock(fixture);
            PyRef one(PyLong_FromLong(1));
            EXPECT_EQ(test::descOf<InputException>([&] { object->set(lock, "late1", one.get()); }),
                      "Object does not exist\n");
            EXPECT_EQ(test::descOf<InputException>([&] { object->remove(lock, "late1"); }), "Object does not exist\n");
            // Without a record: nothing is made.
            Object pending(cls);
            EXPECT_EQ(test::descOf<InternalException>([&] { pending.set(lock, "late1", one.get()); }),
                      "Object instance does not exist yet (did you forget to use tvx.materialized(self) in "
                      "constructor ?)\n");
        }

        // A singleton's class links the instance and holds one reference on it. Giving up the link
        // must take back that reference and no other, and a second call must do nothing, even when
        // the class has another singleton by then.
        TEST_F(ObjectSetTest, UnSingletonGivesUpTheLinkAndItsReference)
        {
            test::RegisteredMemoType type("objset.Single", {}, true);
            test::RegisteredMemoType plain_type("objset.NotSingle");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            Object object(cls);
            FixtureLock lock(fixture);
            object.postInit(lock);
            ASSERT_TRUE(cls->isExistingSingleton());
            EXPECT_EQ(refsOf(object), std::make_pair(0u, 1u));
            object.unSingleton(lock);
            EXPECT_FALSE(cls->isExistingSingleton());
            EXPECT_EQ(refsOf(object), std::make_pair(0u, 0u));

            auto plain_cls = classOf(fixture, plain_type);
            Object plain(plain_cls);
            // An ordinary instance with one reference of its own. unSingleton must not mistake
            // that reference for a link's, so the count stays (0, 1).
            plain.incRef(false);
            plain.postInit(lock);
            plain.unSingleton(lock);
            EXPECT_EQ(refsOf(plain), std::make_pair(0u, 1u));

            // Unlinked once, it leaves alone the successor its class links since.
            Object successor(cls);
            successor.postInit(lock);
            ASSERT_TRUE(cls->isExistingSingleton());
            object.unSingleton(lock);
            EXPECT_EQ(refsOf(object), std::make_pair(0u, 0u));
            EXPECT_TRUE(cls->isExistingSingleton());
            EXPECT_EQ(refsOf(successor), std::make_pair(0u, 1u));
        }

        // An assignment first makes the new member and then finds it a place. When the second step
        // runs out of memory, the new member must be given back, the old value must stay, and the
        // record must still name the old index.
        TEST_F(ObjectSetTest, APlacementThatFailsReleasesTheNewMemberAndKeepsTheOldValue)
        {
            test::RegisteredMemoType type("objset.Failing");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            FixtureLock lock(fixture);
            for (int i = 0; i < 4; ++i) {
                setValue(lock, *object, lateName(i).c_str(), "40");
            }
            // The class knows the fields already; late4 holds True in its packed cell,
            // which a table covers: the index keeps its four entries.
            {
                // A separate instance teaches the class the two names. The assignments under the
                // failing allocator then need no allocation for new fields, which keeps the number
                // of allowed allocations below exact.
                Object fields(cls);
                PyRef zero(PyLong_FromLong(0));
                fields.setPreInit("late4", zero.get());
                fields.setPreInit("late5", zero.get());
                fields.postInit(lock);
            }
            object->set(lock, "late4", Py_True);
            ASSERT_EQ(object->tryGetKV_Index()->getIndexType(), bindex::array_4);
            // The index address and the free room before the failures. Both must be unchanged at
            // the end, which a half-finished growth would not allow.
            const KV_Address before = object->getData()->kvAddress();
            const std::uint64_t room = freeRoom(fixture, 0);
            {
                test::FailingAllocatorScope failing(*fixture);
                // The text's record is made; growing to the sorted vector fails.
                failing->failAfter(1);
                PyRef text(PyUnicode_FromString("a text that is never placed"));
                EXPECT_EQ(test::descOf<InternalException>([&] { object->set(lock, "late5", text.get()); }),
                          "Allocator: out of memory\n");
                // Both requests were seen: the text's record, which succeeded, and the sorted
                // vector for the fifth entry, which did not. A different number would mean that
                // the failure struck somewhere else.
                EXPECT_EQ(failing->m_sizes.size(), 2u);
                EXPECT_FALSE(object->tryGet("late5"));
                // A change of representation whose new place cannot be made.
                failing->failAfter(0);
                PyRef forty(PyLong_FromLong(40));
                // The field would have to leave its packed cell for a whole slot, which needs a
                // fifth index entry. It fails at the first allocation, and the packed True must
                // not have been cleared by then.
                EXPECT_THROW(object->set(lock, "late4", forty.get()), InternalException);
            }
            // The text was made and given back: nothing of it is left.
            EXPECT_EQ(freeRoom(fixture, 0), room);
            // A memo object named by a member that cannot be placed keeps its count.
            {
                PyRef target(test::newTestMemo(type, fixture));
                ASSERT_TRUE(target.get()) << test::pendingError();
                test::storeTestMemo(target.get());
                const Object &stored = python::MemoObject::of(target.get())->ext();
                // A member that is a memo object adds a reference to its target instead of making
                // a record. With no allocation allowed, growing the index fails, and a reference
                // taken for the member must have been returned.
                const auto refs = stored.getData()->base().getRefs();
                test::FailingAllocatorScope failing(*fixture);
                failing->failAfter(0);
                EXPECT_EQ(test::descOf<InternalException>([&] { object->set(lock, "late5", target.get()); }),
                          "Allocator: out of memory\n");
                EXPECT_EQ(stored.getData()->base().getRefs(), refs);
                EXPECT_FALSE(object->tryGet("late5"));
            }
            EXPECT_EQ(object->get("late4").get(), Py_True);
            EXPECT_EQ(intOf(*object, "late0"), 40);
            EXPECT_EQ(object->tryGetKV_Index()->getIndexType(), bindex::array_4);
            EXPECT_TRUE(object->getData()->kvAddress() == before);
            expectRecordNamesIndex(*object, "after the failures");
        }

            // The value the assignment test gives late field i, as Python source.
        std::string lateValue(int i)
        {
            // Cycles through three kinds: 0 gives "0", 1 a text, 2 None, 3 "3000", 4 a text, 5
            // True. Index entries, members with records of their own and packed cells are thus all
            // mixed in one instance.
            switch (i % 3) {
            case 0:
                return std::to_string(i * 1000);
            case 1:
                return "'late text " + std::to_string(i) + "'";
            default:
                return i % 2 ? "True" : "None";
            }
        }

        // Run by the test below in a fresh process: the instance read back from the
        // committed prefix, one line per late field, then the record's size.
        TEST_F(ObjectSetTest, DISABLED_ChildReadsTheLateFields)
        {
            const char *root = std::getenv("TVX_SET_ROOT");
            const char *address = std::getenv("TVX_SET_ADDRESS");
            ASSERT_NE(root, nullptr);
            ASSERT_NE(address, nullptr);
            test::RegisteredMemoType type("objset.Committed");
            test::MemoWorkspace ws(root);
            auto fixture = ws.open("set", AccessType::READ_ONLY);
            {
                Object object(fixture, std::stoull(address));
                // The handle gets its type from the stored data before the reads by name, as the
                // class object of the parent does not exist in this process.
                object.setType(object.unloadType());
                for (int i = 0; i < 60; ++i) {
                    auto value = object.get(lateName(i).c_str());
                    PyRef text(PyObject_Repr(value.get()));
                    std::cout << "late " << i << " " << PyUnicode_AsUTF8(text.get()) << "\n";
                }
                std::cout << "size " << object.getRecordSize() << "\n";
            }
            std::cout.flush();
            fixture.reset();
            ws.close();
        }

        // Each field's read, kept or not, against a decode of what the record holds.
        void expectReadsAsStored(const Object &object, const std::vector<std::string> &names, const std::string &when)
        {
            // A handle may keep values it has read, so tryGet alone cannot show that one of them
            // is out of date. tryGetUnkept decodes the record instead, and both must agree on
            // whether there is a value and on what it is.
            for (const std::string &name : names) {
                auto read = object.tryGet(name.c_str());
                auto stored = object.tryGetUnkept(object.findField(name.c_str()), nullptr);
                ASSERT_EQ(bool(read), bool(stored)) << name << " " << when;
                if (read) {
                    EXPECT_EQ(PyObject_RichCompareBool(read.get(), stored.get(), Py_EQ), 1) << name << " " << when;
                }
            }
        }

        // Lets assignments fail after 0 to 5 allocations and then compares kept and stored values
        // of all fields, not just the assigned one, since neighbours can share a packed word. Nine
        // fields, six values and six limits give 324 assignments.
        TEST_F(ObjectSetTest, AnAssignmentFailingAtAnyAllocationLeavesNoFieldReadingAnOldValue)
        {
            test::RegisteredMemoType type("objset.FailingReads");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            FixtureLock lock(fixture);
            std::vector<std::string> names = {"a0", "a1", "a9"};
            for (int i = 0; i < 6; ++i) {
                names.push_back(lateName(i));
                setValue(lock, *object, names.back().c_str(), lateValue(i));
            }
            // Values that change the field's representation and need records of
            // their own, each set with one more allocation allowed than before.
            const std::vector<std::string> values = {"'a text of its own record'", "12345", "True", "None",
                                                     "b'bytes of their own record'", "2**40"};
            for (const std::string &name : names) {
                for (const std::string &value : values) {
                    for (int passes = 0; passes < 6; ++passes) {
                        const std::string when = value + " after " + std::to_string(passes);
                        expectReadsAsStored(*object, names, "before " + when);
                        // The scope lasts for one pass, so the next pass starts with an ordinary
                        // allocator before its own limit is set.
                        test::FailingAllocatorScope failing(*fixture);
                        failing->failAfter(passes);
                        // Running out of memory is the expected outcome for small limits and is
                        // ignored, as is success. An exception of another type leaves the test and
                        // fails it.
                        try {
                            setValue(lock, *object, name.c_str(), value);
                        } catch (const InternalException &) {
                        }
                        expectReadsAsStored(*object, names, name + " = " + when);
                    }
                }
            }
        }

        // Sixty late fields bring the index to its largest form, and a fresh process has to find
        // all of them through the committed record. The record's size is sent along because late
        // fields must not enlarge it there either.
        TEST_F(ObjectSetTest, SixtyFieldsAssignedAfterMaterialisationAreReadBackByAnotherProcess)
        {
            test::RegisteredMemoType type("objset.Committed");
            test::TempDir dir("tvx-obj-set");
            const std::string root = dir.path().string();
            std::vector<std::string> expected;
            std::uint64_t address = 0;
            {
                test::MemoWorkspace ws(root);
                auto fixture = ws.open("set");
                auto cls = classOf(fixture, type);
                auto object = makeWithTables(fixture, cls);
                // Kept by a reference of its own when the handle goes.
                object->incRef(false);
                const std::size_t size = object->getRecordSize();
                {
                    FixtureLock lock(fixture);
                    for (int i = 0; i < 60; ++i) {
                        setValue(lock, *object, lateName(i).c_str(), lateValue(i));
                        // The expected text is made from the source expression and not from what
                        // the object returns, so an error in reading back here could not hide one
                        // in the child.
                        PyRef value(test::pyEval(lateValue(i).c_str()));
                        PyRef text(PyObject_Repr(value.get()));
                        expected.push_back("late " + std::to_string(i) + " " + PyUnicode_AsUTF8(text.get()));
                    }
                }
                EXPECT_EQ(object->getRecordSize(), size);
                expected.push_back("size " + std::to_string(size));
                address = object->getAddress();
                ws.commit();
                // After the commit only the index changes: the record is still marked.
                EXPECT_FALSE(object->isTouched());
                {
                    FixtureLock lock(fixture);
                    // Assigns 0 to a field that already holds 0, so the child's expected line
                    // "late 0 0" holds with or without this write. What matters is that changing
                    // the index alone still marks the record.
                    setValue(lock, *object, lateName(0).c_str(), "0");
                }
                EXPECT_TRUE(object->isTouched());
                // The object, the class and the fixture are released before the workspace closes,
                // since the child opens the same files next.
                object.reset();
                cls.reset();
                fixture.reset();
                ws.close();
            }
            setenv("TVX_SET_ROOT", root.c_str(), 1);
            setenv("TVX_SET_ADDRESS", std::to_string(address).c_str(), 1);
            test::ChildProcess child({"/proc/self/exe", "--gtest_filter=ObjectSetTest.DISABLED_ChildReadsTheLateFields",
                                      "--gtest_also_run_disabled_tests"});
            unsetenv("TVX_SET_ROOT");
            unsetenv("TVX_SET_ADDRESS");
            std::vector<std::string> lines;
            std::string all;
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                all += line + "\n";
                if (line.rfind("late ", 0) == 0 || line.rfind("size ", 0) == 0) {
                    lines.push_back(line);
                }
            }
            child.closeInput();
            EXPECT_EQ(child.wait(), 0) << all;
            EXPECT_EQ(lines, expected);
        }

        // A collection kind as an assignment meets it: a native value the assignment's
        // own maker converts, or a stored byte array or index made just before, under
        // the same allocator.
        struct CollectionKindRow
        {
            const char *kind;
            // Gives the value to assign, or null when the making failed with a Python error. It
            // receives the fixture because the byte array and the index are stored there directly,
            // while the other kinds are plain Python values converted by the assignment.
            std::function<PyRef(swine_ptr<Fixture> &)> make;
        };

        // Takes over the reference that pyEval returns, so that each row yields an owned value.
        PyRef evaluated(const char *expression) { return PyRef(test::pyEval(expression)); }

        // A collection needs many allocations, so the limit grows by one until the assignment
        // succeeds and each point of failure is met on the way. After a failed assignment the
        // field must still be 7 and the fixture's reference counts must be what they were.
        TEST_F(ObjectSetTest, ACollectionWhoseMakingFailsAtAnyAllocationLeavesTheFieldAndTheFixtureAsTheyWere)
        {
            test::RegisteredMemoType type("objset.FailingCollections");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            const std::vector<CollectionKindRow> rows = {
                {"list", [](swine_ptr<Fixture> &) { return evaluated("[1, 'two', 3.5, [4], {5: 6}]"); }},
                {"tuple", [](swine_ptr<Fixture> &) { return evaluated("(1, 'two', 3.5, (4,), [5])"); }},
                {"set", [](swine_ptr<Fixture> &) { return evaluated("{1, 'two', 3.5, (4, 5)}"); }},
                {"dict", [](swine_ptr<Fixture> &) { return evaluated("{'one': 1, 2: 'two', 'three': [3]}"); }},
                {"bytearray",
                 [](swine_ptr<Fixture> &at) {
                     const std::string bytes(300, 'b');
                     return PyRef(python::tryMake_TVXByteArray(at, reinterpret_cast<const std::byte *>(bytes.data()),
                                                               bytes.size(), {}));
                 }},
                {"index", [](swine_ptr<Fixture> &at) { return PyRef(python::tryMakeIndex(at)); }},
            };
            FixtureLock lock(fixture);
            for (const CollectionKindRow &row : rows) {
                setValue(lock, *object, "a0", "7");
                bool placed = false;
                for (int passes = 0; !placed; ++passes) {
                    // A bound for the loop: if an assignment could never succeed, the test would
                    // otherwise run without end.
                    ASSERT_LT(passes, 400) << row.kind << " never placed";
                    const std::string when = std::string(row.kind) + " after " + std::to_string(passes);
                    // Taken before the failing allocator is in place and compared after it is
                    // gone, so references held by that scope do not enter the numbers.
                    const auto strong = fixture.use_count();
                    const auto weak = fixture.weak_count();
                    {
                        test::FailingAllocatorScope failing(*fixture);
                        failing->failAfter(passes);
                        try {
                            PyRef value = row.make(fixture);
                            // Some kinds report a failed making by null and a pending Python error
                            // rather than by an exception. The error is cleared before the next
                            // pass, which allows one allocation more.
                            if (!value) {
                                PyErr_Clear();
                                continue;
                            }
                            object->set(lock, "a0", value.get());
                            placed = true;
                        } catch (const InternalException &) {
                        }
                    }
                    if (!placed) {
                        // Nothing the failed making had begun still counts on the fixture.
                        EXPECT_EQ(fixture.use_count(), strong) << when;
                        EXPECT_EQ(fixture.weak_count(), weak) << when;
                        EXPECT_EQ(intOf(*object, "a0"), 7) << when;
                    }
                }
                auto read = object->get("a0");
                // The field held the integer 7 before, so any other type shows that the collection
                // really replaced it.
                EXPECT_STRNE(Py_TYPE(read.get())->tp_name, "int") << row.kind;
            }
        }


        // Combines four places, four old values and seven new ones, 112 pairs, and lets each fail
        // at one allocation after another until it succeeds. After a failure the old value must be
        // readable both from the record and through the handle, and no reference count may have
        // moved.
        TEST_F(ObjectSetTest, AnAssignmentFailingAtAnyAllocationKeepsTheOldValueAndEveryCount)
        {
            test::RegisteredMemoType type("objset.FailingKeeps");
            test::MemoWorkspace ws;
            auto fixture = ws.open("set");
            auto cls = classOf(fixture, type);
            auto object = makeWithTables(fixture, cls);
            PyRef target(test::newTestMemo(type, fixture));
            ASSERT_TRUE(target.get()) << test::pendingError();
            test::storeTestMemo(target.get());
            const Object &stored = python::MemoObject::of(target.get())->ext();
            PyRef main_dict(test::pyEval("globals()"));
            // Makes the target reachable by name, so that it can be used in the lists of Python
            // expressions below. The dict takes a reference of its own, which the last line of the
            // test removes again.
            PyDict_SetItemString(main_dict.get(), "kept_target", target.get());
            FixtureLock lock(fixture);
            // Four entries fill the last of the small array forms, so a further entry makes the
            // index change form and allocate.
            for (int i = 0; i < 4; ++i) {
                setValue(lock, *object, lateName(i).c_str(), "40");
            }
            // A packed slot, an indexed slot, key-value index entries of a plain and a packed kind.
            const std::vector<std::string> names = {"a0", "a9", "late0", "late3"};
            const std::vector<std::string> olds = {"40", "True", "'an old text'", "kept_target"};
            const std::vector<std::string> values = {"True", "12345", "None", "'a text of its own record'",
                                                     "b'bytes of their own record'", "2**40", "kept_target"};
            for (const std::string &name : names) {
                for (const std::string &old : olds) {
                    for (const std::string &value : values) {
                        bool placed = false;
                        for (int passes = 0; !placed; ++passes) {
                            ASSERT_LT(passes, 40) << name << " = " << value << " never placed";
                            // Set again before each pass and outside the failing scope, so a
                            // failure always has the intended old value to preserve, whatever the
                            // pass before left behind.
                            setValue(lock, *object, name.c_str(), old);
                            PyRef was(test::pyEval(old.c_str()));
                            const auto object_refs = refsOf(*object);
                            // Read after the old value is in place. When that value is the target
                            // itself, the count already includes the member's reference, and a
                            // failed replacement must not have given it up.
                            const auto target_refs = stored.getData()->base().getRefs();
                            const std::string when = name + " = " + value + " over " + old + " after " +
                                                     std::to_string(passes);
                            {
                                test::FailingAllocatorScope failing(*fixture);
                                failing->failAfter(passes);
                                try {
                                    setValue(lock, *object, name.c_str(), value);
                                    placed = true;
                                } catch (const InternalException &) {
                                }
                            }
                            if (placed) {
                                continue;
                            }
                            auto read = object->tryGetUnkept(object->findField(name.c_str()), nullptr);
                            ASSERT_TRUE(read) << when;
                            // RichCompareBool takes identical objects as equal, so for the target
                            // it is enough that the read returns the same Python object.
                            EXPECT_EQ(PyObject_RichCompareBool(read.get(), was.get(), Py_EQ), 1) << when;
                            auto kept = object->tryGet(name.c_str());
                            ASSERT_TRUE(kept) << when;
                            EXPECT_EQ(PyObject_RichCompareBool(kept.get(), was.get(), Py_EQ), 1) << when;
                            EXPECT_EQ(refsOf(*object), object_refs) << when;
                            EXPECT_EQ(stored.getData()->base().getRefs(), target_refs) << when;
                        }
                    }
                }
            }
            PyDict_DelItemString(main_dict.get(), "kept_target");
        }

    }
}
