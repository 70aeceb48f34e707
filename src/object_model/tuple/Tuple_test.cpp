/*
 * Exercises stored tuples in real fixtures: record size, item access, comparison, hashing, a
 * record with a wrong count, and moves between two prefixes. Each test opens its own workspace,
 * stores a native Python tuple through tryMake_TVXTuple and inspects the C++ Tuple behind the
 * returned wrapper. The move tests call createTypedItem on fixture b with a wrapper from a, while
 * holding b's lock. That call either moves the tuple, so that the same wrapper then belongs to b,
 * or throws and leaves it in a.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstring>
#include <string>

#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/collections/PyByteArray.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/MemLock.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "object_model/value/Member.hpp"
#include "support/ObjectModelWorkspace.hpp"
#include "support/PyEval.hpp"
#include "support/StoredCollections.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{
    namespace
    {
        using python::PyToolkit;
        using python::TupleObject;
        using test::PyRef;
        using Obj = PyToolkit::ObjectSharedPtr;

        class TupleTest : public test::LockedPythonTest
        {
        protected:
            // Hides the base class's static function of the same name, so the base setup must be
            // called explicitly, and first. The type manager is then reached with the GIL held.
            static void SetUpTestSuite()
            {
                test::LockedPythonTest::SetUpTestSuite();
                PyGILState_STATE gil = PyGILState_Ensure();
                PyToolkit::getTypeManager();
                PyGILState_Release(gil);
            }

            // Passes the evaluated container as a one-element argument array. The array only
            // borrows the value, which its PyRef keeps alive until the call returns. The caller
            // owns the result.
            static PyObject *makeTuple(swine_ptr<Fixture> &fixture, const char *expression)
            {
                PyRef value(test::pyEval(expression));
                PyObject *args[] = {value.get()};
                return python::tryMake_TVXTuple(fixture, args, 1, {});
            }

            // Casts without a type check, so the wrapper has to be a TupleObject. Callers keep it
            // in a PyRef while they use the reference.
            static Tuple &tupleOf(PyObject *wrapper) { return reinterpret_cast<TupleObject *>(wrapper)->modifyExt(); }

            static std::string repr(PyObject *obj)
            {
                // The UTF-8 buffer belongs to the str object, so it is copied into the returned
                // string before the PyRef lets that object go.
                PyRef text(PyObject_Repr(obj));
                return text ? PyUnicode_AsUTF8(text) : "<repr failed>";
            }

            static bool isLive(const swine_ptr<Fixture> &fixture, std::uint64_t address)
            {
                // Flushed first, so that the answer does not depend on work still pending in the
                // meta allocator.
                fixture->getMetaAllocator().flush();
                return fixture->isAddressValid(address, 0);
            }
        };

        // Each item adds 9 bytes to a base of 13: 13 + 127 * 9 = 1156. At 128 items the count
        // needs a second byte, which gives 13 + 128 * 9 + 1 = 1166.
        TEST_F(TupleTest, RecordsTakeTheirMeasuredSize)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            for (const auto &[n, size] : {std::pair<int, std::size_t> {0, 13}, {127, 1156}, {128, 1166}}) {
                SCOPED_TRACE(n);
                EXPECT_EQ(o_tvx_tuple::measure(n), size);
                PyRef wrapper(makeTuple(fixture, ("tuple(range(" + std::to_string(n) + "))").c_str()));
                const Tuple &tuple = tupleOf(wrapper);
                EXPECT_EQ(tuple.size(), std::size_t(n));
                EXPECT_EQ(fixture->getAllocator().getAllocSize(tuple.getAddress(), 0), size);
                EXPECT_EQ(tuple.getData()->sizeOf(), size);
                EXPECT_EQ(tuple.end() - tuple.begin(), n);
                if (n > 0) {
                    EXPECT_EQ(repr(tuple.getItem(n - 1).get()), std::to_string(n - 1));
                }
                // n is the first index past the end; for the empty tuple that is already index 0.
                EXPECT_EQ(test::messageOf<InputException>([&] { tuple.getItem(n); }),
                          "Index out of range: " + std::to_string(n));
            }
        }

        TEST_F(TupleTest, ItemsIterateMatchAndCompareByValue)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            PyRef strings(makeTuple(fixture, "('abc', 1, 'abc', None, 'abc')"));
            const Tuple &tuple = tupleOf(strings);
            PyRef abc(test::pyEval("'ab' + 'c'"));
            // The equal strings sit at positions 0, 2 and 4, so count finds three and index gives
            // the first.
            EXPECT_EQ(tuple.count(abc), 3u);
            EXPECT_EQ(tuple.index(abc), 0u);
            EXPECT_EQ(tuple.index(Py_None), 3u);
            PyRef missing(test::pyEval("'abd'"));
            EXPECT_EQ(tuple.count(missing), 0u);
            EXPECT_EQ(test::messageOf<InputException>([&] { tuple.index(missing); }), "Item is not in a list ");

            std::string walked;
            auto it = tuple.getIterator(strings);
            while (!it->is_end()) {
                walked += repr(it->next().get()) + " ";
            }
            // Restoring an iterator that has run out must leave it at its end, not start it over.
            it->restore();
            EXPECT_TRUE(it->is_end());
            EXPECT_EQ(walked, "'abc' 1 'abc' None 'abc' ");

            // Stored apart, equal strings are equal tuples.
            PyRef again(makeTuple(fixture, "('abc', 1, 'abc', None, 'abc')"));
            EXPECT_TRUE(tupleOf(again) == tuple);
            // Two items differ here, 1.0 for 1 and 'abd' for 'abc', so the result does not tell
            // whether 1 and 1.0 compare equal.
            PyRef other(makeTuple(fixture, "('abc', 1.0, 'abc', None, 'abd')"));
            EXPECT_TRUE(tupleOf(other) != tuple);
            // Both items match the start of the longer tuple, so the length alone makes the two
            // unequal.
            PyRef shorter(makeTuple(fixture, "('abc', 1)"));
            EXPECT_TRUE(tupleOf(shorter) != tuple);

            // Hashed as the native tuple of the same items.
            PyRef native(test::pyEval("('abc', 1, 'abc', None, 'abc')"));
            EXPECT_EQ(python::getPyHash(fixture, strings), python::getPyHash(fixture, native));
            EXPECT_EQ(python::getFixtureOf(strings).get(), fixture.get());
        }

        // Two items take 13 + 2 * 9 = 31 bytes and three would take 40, so opening a record that
        // claims three has to throw instead of reading 9 bytes too far.
        TEST_F(TupleTest, ARecordThatRunsPastItsAllocationIsRefused)
        {
            test::ObjectModelWorkspace ws;
            auto fixture = ws.open("m");
            PyRef wrapper(makeTuple(fixture, "(1, 2)"));
            const auto address = tupleOf(wrapper).getAddress();
            {
                // The count now claims three items in the room of two.
                MemLock lock = fixture->getPrefix().mapRange(address, 13, AccessOptions::write);
                static_cast<std::uint8_t *>(lock.modify())[12] = 3;
            }
            fixture->getLangCache().erase(address);
            EXPECT_EQ(test::messageOf<BadAddressException>([&] { Tuple opened(fixture, address); }),
                      "Invalid address access");
            {
                // The wrapper still refers to this record and is released at the end of the test,
                // so the true count is written back before that.
                MemLock lock = fixture->getPrefix().mapRange(address, 13, AccessOptions::write);
                static_cast<std::uint8_t *>(lock.modify())[12] = 2;
            }
        }

        // A tuple that nothing in its prefix references moves with what it holds:
        // its string is written anew in the target, its byte array moves with it,
        // and the source's records are freed.
        TEST_F(TupleTest, AMovedTupleRecreatesItsItemsAndFreesTheSources)
        {
            test::ObjectModelWorkspace ws;
            auto a = ws.open("a");
            auto b = ws.open("b");
            PyRef bytes(python::tryMake_TVXByteArray(a, reinterpret_cast<const std::byte *>("xyz"), 3, {}));
            PyRef native(Py_BuildValue("(sOi)", "hello", bytes.get(), 7));
            PyObject *args[] = {native.get()};
            PyRef wrapper(python::tryMake_TVXTuple(a, args, 1, {}));
            Tuple &tuple = tupleOf(wrapper);
            // The old addresses are read before the move, because the same Tuple object reports
            // its new address afterwards.
            const std::uint64_t old_tuple = tuple.getAddress();
            const std::uint64_t old_string = tuple.begin()[0].value();
            const std::uint64_t old_bytes = tuple.begin()[1].value();
            // The item holds the address of the byte array's own record. The check on old_bytes
            // below rests on this, so the test stops here if it does not hold.
            ASSERT_EQ(old_bytes, PyToolkit::getTypeManager().extractByteArray(bytes).getAddress());
            {
                FixtureLock lock(b);
                const o_typed_item item = createTypedItem<PyToolkit>(b, wrapper, {});
                EXPECT_EQ(item.storageClass(), StorageClass::TVX_TUPLE);
                EXPECT_EQ(item.value(), tuple.getAddress());
            }
            EXPECT_EQ(tuple.getFixture().get(), b.get());
            EXPECT_EQ(repr(tuple.getItem(0).get()), "'hello'");
            // Compares pointers: the byte array keeps its Python wrapper through the move, while
            // the string is compared by its text.
            EXPECT_EQ(tuple.getItem(1).get(), bytes.get());
            EXPECT_EQ(PyToolkit::getTypeManager().extractByteArray(bytes).getFixture().get(), b.get());
            EXPECT_EQ(PyToolkit::getTypeManager().extractByteArray(bytes).bytes().size(), 3u);
            EXPECT_EQ(repr(tuple.getItem(2).get()), "7");
            for (const std::uint64_t address : {old_tuple, old_string, old_bytes}) {
                EXPECT_FALSE(isLive(a, address)) << address;
            }
        }

        // An item that cannot be read back fails the move half-way: what the copy
        // made in the target is freed, the tuple stays whole where it was.
        TEST_F(TupleTest, AMoveThatFailsHalfWayLeavesBothPrefixesAsTheyWere)
        {
            test::ObjectModelWorkspace ws;
            auto a = ws.open("a");
            auto b = ws.open("b");
            // Running def with the module's dictionary as globals gives f that module's name. The
            // global gone keeps the module alive while it is out of sys.modules, so it can be put
            // back later.
            test::pyExec("import sys, types\n"
                         "gone = types.ModuleType('tvx_gone_module')\n"
                         "exec('def f(): pass', gone.__dict__)\n"
                         "sys.modules['tvx_gone_module'] = gone\n");
            // 'hello' stands before the function, so there is an item to copy into b before the
            // move fails.
            PyRef wrapper(makeTuple(a, "('hello', gone.f, 3)"));
            const std::uint64_t address = tupleOf(wrapper).getAddress();
            test::pyExec("del sys.modules['tvx_gone_module']\n");
            // Taken just before the attempt, so the later comparison covers only what the failed
            // move did in b.
            const auto before = test::ObjectModelWorkspace::freeRoom(b);
            {
                FixtureLock lock(b);
                const std::string message =
                    test::messageOf<InputException>([&] { createTypedItem<PyToolkit>(b, wrapper, {}); });
                EXPECT_EQ(message.rfind("Failed to unload CALLABLE: ", 0), 0u) << message;
            }
            EXPECT_EQ(test::ObjectModelWorkspace::freeRoom(b), before);
            EXPECT_EQ(tupleOf(wrapper).getFixture().get(), a.get());
            EXPECT_EQ(tupleOf(wrapper).getAddress(), address);
            // Reading the function item needs its module again. The 19 characters compared next
            // end right after the word function, ahead of the memory address, which varies between
            // runs.
            test::pyExec("sys.modules['tvx_gone_module'] = gone\n");
            EXPECT_EQ(test::nativeRepr(wrapper).substr(0, 19), "('hello', <function");
            test::pyExec("del sys.modules['tvx_gone_module']\n");
        }

        TEST_F(TupleTest, ATupleHoldingWhatCannotMoveStaysWhereItIs)
        {
            test::ObjectModelWorkspace ws;
            auto a = ws.open("a");
            auto b = ws.open("b");
            // The second case hides the list one tuple deeper, so the refusal has to come up
            // through the inner tuple with the same text.
            const struct
            {
                const char *expression;
                const char *error;
            } cases[] = {
                {"('s', [1])", "List with items cannot be moved to another fixture"},
                {"('s', (1, [2]))", "List with items cannot be moved to another fixture"},
            };
            for (const auto &c : cases) {
                SCOPED_TRACE(c.expression);
                PyRef wrapper(makeTuple(a, c.expression));
                const std::string before = test::nativeRepr(wrapper);
                FixtureLock lock(b);
                EXPECT_EQ(test::messageOf<InputException>([&] { createTypedItem<PyToolkit>(b, wrapper, {}); }), c.error);
                EXPECT_EQ(tupleOf(wrapper).getFixture().get(), a.get());
                EXPECT_EQ(test::nativeRepr(wrapper), before);
            }
            // A nested list that something else in A references too.
            PyRef shared(python::tryMake_TVXList(a, nullptr, 0, {}));
            PyRef native(Py_BuildValue("(O)", shared.get()));
            PyObject *args[] = {native.get()};
            PyRef holder(python::tryMake_TVXTuple(a, args, 1, {}));
            {
                FixtureLock lock_a(a);
                PyToolkit::getTypeManager().extractMutableList(shared).incRef();
            }
            FixtureLock lock(b);
            EXPECT_EQ(test::messageOf<InputException>([&] { createTypedItem<PyToolkit>(b, holder, {}); }),
                      "List referenced in its prefix cannot be moved to another fixture");
            // A referenced tuple is refused itself.
            {
                FixtureLock lock_a(a);
                // The list inside is still referenced too, yet the expected text names the tuple:
                // its own references are checked before its items.
                tupleOf(holder).incRef();
            }
            EXPECT_EQ(test::messageOf<InputException>([&] { createTypedItem<PyToolkit>(b, holder, {}); }),
                      "Tuple referenced in its prefix cannot be moved to another fixture");
        }

    }
}
