/*
 * Checks that views over values embedded in a stored memo object (an instance, a tuple, a set and
 * a dict) survive changes under them: a commit in the same process, a refresh in a reader process,
 * and damaged record bytes. The tests build the root from plain Python values, store it, and only
 * then take the views, since they lie over the stored record. Results are compared as repr
 * strings, so a Python error shows up as a differing string. The refresh test runs this same
 * binary again as the reader, which takes its root from environment variables and reports over its
 * output.
 */
#include "bindings/python/embedded/PyEmbeddedObject.hpp"

#include <gtest/gtest.h>

#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/embedded/PyEmbeddedCollections.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/object/o_embedded_object.hpp"
#include "support/ChildProcess.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{
    namespace
    {

        using object_model::ObjectImmutableImpl;
        using test::PyRef;

        // A null object yields the text of the pending Python error, so a failed lookup fails the
        // caller's comparison with its cause in view.
        std::string repr(PyObject *obj)
        {
            PyRef text(obj ? PyObject_Repr(obj) : nullptr);
            return text ? PyUnicode_AsUTF8(text.get()) : test::pendingError();
        }

        std::string read(PyObject *obj, const char *name)
        {
            PyRef value(obj ? PyObject_GetAttrString(obj, name) : nullptr);
            return value ? repr(value.get()) : test::pendingError();
        }

        // PyIter_Next returns null both at the end and on an error. A clean end gives "end " with
        // nothing after it, while a failure adds the error's text.
        std::string next(PyObject *iterator)
        {
            PyRef value(iterator ? PyIter_Next(iterator) : nullptr);
            return value ? repr(value.get()) : "end " + test::pendingError();
        }

        // One prefix per test (a reader child opens its parent's read-only) and
        // immutable test memo types made on demand.
        class EmbeddedViewTest : public test::MemoObjectTest
        {
        protected:
            void SetUp() override
            {
                test::MemoObjectTest::SetUp();
                // Set only for the reader child: the parent's workspace is then opened in place
                // and read-only, instead of a new one being made.
                if (const char *root = std::getenv("TVX_EMB_ROOT")) {
                    m_ws = std::make_unique<test::MemoWorkspace>(root);
                    m_fixture = m_ws->open("emb", AccessType::READ_ONLY);
                    return;
                }
                m_ws = std::make_unique<test::MemoWorkspace>();
                m_fixture = m_ws->open("emb");
            }

            void TearDown() override
            {
                // Instances go before their types, and both while the prefix is still open. The
                // prefix then goes before the workspace that opened it, and the base teardown
                // comes last, the reverse of SetUp.
                m_objects.clear();
                m_types.clear();
                m_fixture.reset();
                m_ws.reset();
                test::MemoObjectTest::TearDown();
            }

            // The returned pointer is borrowed from m_types and holds until TearDown. Each call
            // makes and registers a new type, even for a name used before.
            PyTypeObject *type(const char *name)
            {
                m_types.emplace_back(py_object(
                    reinterpret_cast<PyObject *>(test::makeTestMemoType(name, test::TestMemoKind::IMMUTABLE))));
                auto *memo_type = reinterpret_cast<PyTypeObject *>(m_types.back().get());
                PyToolkit::getTypeManager().addMemoType(
                    memo_type, nullptr, MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
                return memo_type;
            }

            // A new instance without a record; each (name, expression) assigned.
            PyObject *make(PyTypeObject *memo_type, const std::vector<std::pair<const char *, std::string>> &values)
            {
                PyObject *obj = test::newTestImmutable(memo_type, m_fixture);
                m_objects.emplace_back(py_object(obj));
                for (const auto &[name, expression] : values) {
                    // The value is Python source, so a string needs its own quotes: "'why'" gives
                    // the str why, while "1" gives an int.
                    PyRef value(test::pyEval(expression));
                    // EXPECT rather than ASSERT, because a googletest ASSERT can only stand in a
                    // function returning void.
                    EXPECT_EQ(PyObject_SetAttrString(obj, name, value.get()), 0) << test::pendingError();
                }
                return obj;
            }

            // The store's root with an inner instance and the three containers.
            PyObject *makeRoot()
            {
                PyTypeObject *point = type("emb.Point");
                PyTypeObject *root_type = type("emb.Root");
                PyObject *inner = make(point, {{"x", "1"}, {"y", "'why'"}});
                PyObject *root = make(root_type, {{"tup", "(1, 'two', (3,))"},
                                                  {"members", "{1, 2}"},
                                                  {"mapping", "{1: 'a', 'b': (2,)}"}});
                // Assigned apart from the others because it is an existing instance, not an
                // expression. It has no record of its own yet; once the root is stored, the
                // attribute reads as a view inside the root's record.
                EXPECT_EQ(PyObject_SetAttrString(root, "inner", inner), 0) << test::pendingError();
                return root;
            }

            // Members are destroyed in reverse order of declaration, which gives the same order as
            // TearDown: objects, types, prefix, workspace.
            std::unique_ptr<test::MemoWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            std::vector<py_object> m_types;
            std::vector<py_object> m_objects;
        };

        // What a reader or a writer sees through views held across a change of
        // the root's mapping: iterators keep their place.
        struct HeldViews
        {
            PyRef inner;
            PyRef tuple;
            PyRef members;
            PyRef mapping;
            // Must stay declared after members, as items after mapping: members are initialized in
            // declaration order, and these two are made from the views above them.
            PyRef set_iterator;
            // Handed straight to PyIter_Next, so items() of the embedded dict has to return an
            // iterator, unlike that of a built-in dict.
            PyRef items;

            explicit HeldViews(PyObject *root)
                : inner(PyObject_GetAttrString(root, "inner"))
                , tuple(PyObject_GetAttrString(root, "tup"))
                , members(PyObject_GetAttrString(root, "members"))
                , mapping(PyObject_GetAttrString(root, "mapping"))
                , set_iterator(members ? PyObject_GetIter(members) : nullptr)
                , items(mapping ? PyObject_CallMethod(mapping, "items", nullptr) : nullptr)
            {
            }

            // The first half before the change, the rest after it.
            std::vector<std::string> firstHalf() const
            {
                // Takes one element from each iterator, leaving both halfway. It also reads the
                // tuple and the inner record, so those views have found their records through the
                // old mapping before it changes.
                return {repr(tuple.get()), next(set_iterator.get()),
                        next(items.get()), read(inner.get(), "x")};
            }
            std::vector<std::string> secondHalf() const
            {
                // A braced list is evaluated left to right, so the two calls on items give the
                // dict's second entry and then its end.
                return {read(inner.get(), "y"), repr(tuple.get()),
                        next(set_iterator.get()), next(items.get()),
                        next(items.get())};
            }
        };

        const std::vector<std::string> FIRST_HALF = {"(1, 'two', (3,))", "1", "(1, 'a')", "1"};
        const std::vector<std::string> SECOND_HALF = {"'why'", "(1, 'two', (3,))", "2", "('b', (2,))", "end "};

        TEST_F(EmbeddedViewTest, ViewsHeldAcrossACommitReadTheRecordAgain)
        {
            PyObject *root = makeRoot();
            test::storeTestMemo(root);
            // Taken after the store, so the attributes are views of the record and not the values
            // assigned in makeRoot.
            const HeldViews views(root);
            // (root address + offset) << 14 joined with the root's instance id.
            const ObjectImmutableImpl &object = MemoImmutableObject::of(root)->ext();
            const EmbeddedObjectRef &ref = *tryGetEmbeddedMemoRef(views.inner);
            // With a root at 0x1000, an offset of 0x20 and instance id 5, the value is (0x1020 <<
            // 14) | 5 = 0x4080005. The low 14 bits are left for the id, which is the root's
            // because the embedded instance is counted there.
            EXPECT_EQ(getEmbeddedMemoUniqueAddress(views.inner).getValue(),
                      ((object.getAddress() + ref.offset()) << 14) | object.getUniqueAddress().getInstanceId());
            // Compares addresses, not contents: the view must reach the very bytes the root finds
            // at that offset. This holds only while both go through the same mapping, hence before
            // the commit.
            EXPECT_EQ(&ref.embeddedObject(), &object.getEmbeddedObjectAtOffset(ref.offset()));
            EXPECT_EQ(views.firstHalf(), FIRST_HALF);
            // The commit releases the root's mapping: the views find the record again.
            m_ws->commit();
            EXPECT_EQ(views.secondHalf(), SECOND_HALF);
        }

        // The reader's half of the next test. The DISABLED_ prefix keeps it out of ordinary runs,
        // where the environment variables it needs are not set.
        TEST_F(EmbeddedViewTest, DISABLED_ReaderReadsViewsAcrossARefresh)
        {
            const char *address = std::getenv("TVX_EMB_ADDRESS");
            ASSERT_NE(address, nullptr);
            // The same names as in makeRoot, registered before the root is loaded, because this
            // process starts without the writer's types.
            type("emb.Point");
            type("emb.Root");
            auto &factory = m_fixture->m_resource_manager.select<object_model::ClassFactory>();
            auto root = PyToolkit::tryUnloadObject(m_fixture, std::stoull(address), factory, nullptr, 0, {});
            ASSERT_TRUE(root);
            const HeldViews views(root.get());
            for (const auto &line : views.firstHalf()) {
                std::cout << "before " << line << "\n";
            }
            std::cout << "ready\n";
            // Output to a pipe is buffered. Without the flush the parent would wait for "ready"
            // while this process waits for its answer.
            std::cout.flush();
            std::string go;
            // Blocks until the writer has committed. The text is not looked at, and the end of
            // input also lets it go on.
            std::getline(std::cin, go);
            m_fixture->refresh();
            for (const auto &line : views.secondHalf()) {
                std::cout << "after " << line << "\n";
            }
            std::cout.flush();
        }

        TEST_F(EmbeddedViewTest, AReaderRefreshedAfterTheWritersCommitReadsItsViewsAgain)
        {
            PyObject *root = makeRoot();
            test::storeTestMemo(root);
            const std::uint64_t address = MemoImmutableObject::of(root)->ext().getAddress();
            // Committed before the child starts, so that its read-only prefix can find the root at
            // the address passed on.
            m_ws->commit();
            setenv("TVX_EMB_ROOT", m_ws->root().c_str(), 1);
            setenv("TVX_EMB_ADDRESS", std::to_string(address).c_str(), 1);
            test::ChildProcess child({"/proc/self/exe",
                                      "--gtest_filter=EmbeddedViewTest.DISABLED_ReaderReadsViewsAcrossARefresh",
                                      "--gtest_also_run_disabled_tests"});
            // Cleared as soon as the child has started with its copy; left set, they would make
            // SetUp of later tests in this process open a reader's workspace.
            unsetenv("TVX_EMB_ROOT");
            unsetenv("TVX_EMB_ADDRESS");
            std::vector<std::string> before;
            std::vector<std::string> after;
            std::string all;
            // An empty line ends the loop, so the reader must print none among its results. Lines
            // without a known prefix, such as googletest's own, are kept in all for the failure
            // message.
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                all += line + "\n";
                if (line.rfind("before ", 0) == 0) {
                    // Drops the seven characters of "before ", so "before 1" leaves "1"; "after "
                    // below has six.
                    before.push_back(line.substr(7));
                }
                if (line == "ready") {
                    // More records, committed while the reader holds its views.
                    for (int i = 0; i < 50; ++i) {
                        test::storeTestMemo(make(type("emb.More"), {{"k", "'" + std::string(200, 'k') + "'"}}));
                    }
                    m_ws->commit();
                    // Sent only after the commit, so the reader's refresh has a newer state to
                    // move to.
                    child.writeLine("go");
                }
                if (line.rfind("after ", 0) == 0) {
                    after.push_back(line.substr(6));
                }
            }
            child.closeInput();
            EXPECT_EQ(child.wait(), 0) << all;
            EXPECT_EQ(before, FIRST_HALF) << all;
            EXPECT_EQ(after, SECOND_HALF) << all;
        }

        // A damaged copy of a record read through held views: counts running past
        // the root's allocation are bad addresses, inconsistent ones corrupt data.
        // The record is restored before the root goes (its release walks it).
        TEST_F(EmbeddedViewTest, DamagedRecordsAreRefusedByTheirViews)
        {
            PyObject *root = makeRoot();
            test::storeTestMemo(root);
            PyRef inner(PyObject_GetAttrString(root, "inner"));
            PyRef tuple(PyObject_GetAttrString(root, "tup"));
            PyRef mapping(PyObject_GetAttrString(root, "mapping"));
            ASSERT_TRUE(inner && tuple && mapping) << test::pendingError();
            ObjectImmutableImpl &object = MemoImmutableObject::of(root)->modifyExt();
            const std::size_t size = object.fetchSize();
            const auto *original = reinterpret_cast<const std::byte *>(object.getData());
            // An owned copy of the whole intact record, taken before any damage, so restoring it
            // does not depend on the bytes being overwritten.
            const std::vector<std::byte> copy(original, original + size);
            // Asking for offsets does not read the records. That matters because a record is
            // checked on the first read through a mapping, and an earlier successful read could
            // let the damage pass unchecked.
            const std::uint64_t inner_at = tryGetEmbeddedMemoRef(inner.get())->offset();
            const std::uint64_t tuple_at = reinterpret_cast<EmbeddedTuple *>(tuple.get())->ext().location().offset();
            const std::uint64_t dict_at = reinterpret_cast<EmbeddedDict *>(mapping.get())->ext().location().offset();
            auto readInner = [&] { return &tryGetEmbeddedMemoRef(inner.get())->embeddedObject(); };
            auto readTuple = [&] { return &reinterpret_cast<EmbeddedTuple *>(tuple.get())->ext().tuple(); };
            auto readDict = [&] { return &reinterpret_cast<EmbeddedDict *>(mapping.get())->ext().dict(); };
            struct Case
            {
                const char *what;
                // Counted from the root record's first byte. For the inner record, one byte of
                // class reference and two of version word put the count at inner_at + 3; for the
                // dict, three one-byte counts put the first key's kind at dict_at + 3.
                std::uint64_t at;
                // Written over what is there, without shifting the rest. The tuple's 0x04 claims
                // four items where three are stored, while a longer sequence also overwrites the
                // bytes after a one-byte field.
                std::vector<unsigned char> bytes;
                bool bad_address;
                // Picks the view to read: 0 the inner instance, 1 the tuple, anything else the
                // dict.
                int view;
            };
            // The inner record: packed class reference (1 byte), then its
            // positional table's version word and packed count. The tuple: packed
            // count, packed byte size, items. The dict: three packed counts, then
            // the first key's kind.
            const Case cases[] = {
                {"positional count past the allocation", inner_at + 3, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, true, 0},
                {"tuple count beyond its items", tuple_at, {0x04}, false, 1},
                {"tuple size past the allocation", tuple_at + 1, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, true, 1},
                {"dict key of no kind", dict_at + 3, {0xEE}, false, 2},
            };
            for (const Case &each : cases) {
                auto &record = object.modify();
                auto *bytes = reinterpret_cast<unsigned char *>(&record);
                std::memcpy(bytes + each.at, each.bytes.data(), each.bytes.size());
                // Hides the free function read inside the loop. The returned pointers are dropped,
                // since only the exception counts.
                auto read = [&] {
                    switch (each.view) {
                        case 0: readInner(); return;
                        case 1: readTuple(); return;
                        default: readDict(); return;
                    }
                };
                if (each.bad_address) {
                    EXPECT_EQ(test::messageOf<BadAddressException>(read), "Invalid address access") << each.what;
                } else {
                    EXPECT_EQ(test::messageOf<IOException>(read), "Data decoding error: corrupt data detected")
                        << each.what;
                }
                // Puts back the whole record, not just the changed bytes, so each case starts from
                // intact data and has one fault only.
                std::memcpy(reinterpret_cast<unsigned char *>(&object.modify()), copy.data(), copy.size());
            }
            // The views that refused the damaged bytes must read normally again: a failed check
            // leaves nothing behind in them.
            EXPECT_EQ(read(inner.get(), "y"), "'why'");
            EXPECT_EQ(repr(tuple.get()), "(1, 'two', (3,))");
            EXPECT_EQ(repr(mapping.get()), "{1: 'a', 'b': (2,)}");
        }

    }
}
