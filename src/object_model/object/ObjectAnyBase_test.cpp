/*
 * Takes the memo handle through its phases (dropped, under construction, with a record, dead) and
 * checks what it answers or throws in each. Tests that need a record share one sequence: register
 * a type, open a prefix, get the class, construct an Object, then call postInit under a
 * FixtureLock. References added before postInit are expected in the record's header afterwards.
 * Others cover the page arithmetic, the life of the touch mark over commit and detach, and reading
 * an Object through the header-only view.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::PyToolkit;
        using test::PyRef;

        class ObjectAnyBaseTest : public test::MemoObjectTest
        {
        };

        // The trailing newline is part of the text descOf returns, so each expected message
        // carries one.
        const char *const NO_RECORD_YET =
            "Object instance does not exist yet (did you forget to use tvx.materialized(self) in constructor ?)\n";

        TEST_F(ObjectAnyBaseTest, ADroppedPlaceholderKeepsItsUniqueAddressAndNothingElse)
        {
            const UniqueAddress unique_address(0x1000, 5);
            // No workspace is opened in this test: a placeholder has to answer without a fixture,
            // class or initializer.
            Object dropped(Object::tag_as_dropped(), unique_address, 3);
            EXPECT_EQ(dropped.getUniqueAddress(), unique_address);
            // The address is shifted left by 14 bits and the id fills the low ones: 0x1000 << 14
            // is 0x4000000, plus 5.
            EXPECT_EQ(dropped.getUniqueAddress().getValue(), 0x4000005u);
            EXPECT_EQ(dropped.getExtRefs(), 3u);
            EXPECT_TRUE(dropped.isDropped());
            EXPECT_TRUE(dropped.isDead());
            EXPECT_FALSE(dropped.isDefunct());
            EXPECT_FALSE(dropped.isInitComplete());
            // The same null becomes an exception in getFixture, so callers that can go on without
            // a fixture use the try form.
            EXPECT_FALSE(dropped.tryGetFixture());
            EXPECT_EQ(test::descOf<InternalException>([&] { dropped.getFixture(); }),
                      "Object is no longer accessible\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { dropped.getAddress(); }), NO_RECORD_YET);
            // Member access reports a dropped instance as an InputException, while asking for its
            // address is an InternalException.
            EXPECT_EQ(test::descOf<InputException>([&] { dropped.findField("x"); }), "Object does not exist\n");
            EXPECT_EQ(test::descOf<InputException>([&] { dropped.get("x"); }), "Object does not exist\n");
        }

        TEST_F(ObjectAnyBaseTest, APreInitInstanceAnswersFromItsInitializer)
        {
            test::RegisteredMemoType type("objany.Pre");
            test::MemoWorkspace ws;
            auto fixture = ws.open("any");
            auto cls = classOf(fixture, type);
            Object object(cls);
            EXPECT_EQ(test::descOf<InternalException>([&] { object.getAddress(); }), NO_RECORD_YET);
            EXPECT_EQ(object.getUniqueAddress().getValue(), 0u);
            // No reference has been added yet: true is the fixed answer for a handle without a
            // record, not a count.
            EXPECT_TRUE(object.hasAnyRefs());
            EXPECT_FALSE(object.hasTagRefs());
            // The class is not yet stored in the handle, so the two answers below come from the
            // initializer.
            EXPECT_FALSE(object.hasResolvedClass());
            EXPECT_EQ(object.getClassPtr(), cls);
            EXPECT_EQ(&object.getType(), cls.get());
            EXPECT_EQ(object.getFixture().get(), fixture.get());
            EXPECT_TRUE(object.hasValidClassRef());
            EXPECT_NE(object.tryGetInitializer(), nullptr);
            // Nothing to touch yet.
            object.touch();
            EXPECT_FALSE(object.isTouched());

            // These wait as pending counts until postInit writes them to the header. getRefs gives
            // the pair (tag, object), so one true and two false calls read back as (1, 2).
            object.incRef(false);
            object.incRef(false);
            object.incRef(true);
            FixtureLock lock(fixture);
            object.postInit(lock);
            EXPECT_EQ(object.getData()->base().getRefs(), std::make_pair(1u, 2u));
            EXPECT_TRUE(object.hasTagRefs());
            EXPECT_TRUE(object.isInitComplete());
            EXPECT_TRUE(object.hasResolvedClass());
            // The initializer no longer serves the instance after postInit; from here the answers
            // come from the record and the handle's own class.
            EXPECT_EQ(object.tryGetInitializer(), nullptr);
            const UniqueAddress unique_address = object.getUniqueAddress();
            EXPECT_EQ(unique_address.getAddress(), object.getAddress());
            EXPECT_EQ(unique_address.getInstanceId(), object.getData()->base().getInstanceId());
            EXPECT_NE(unique_address.getInstanceId(), 0u);
            // A record's counts go to the record.
            object.incRef(true);
            EXPECT_EQ(object.getData()->base().getRefs(), std::make_pair(2u, 2u));
            // From (2, 2) this leaves (2, 1). decRef returns true only when both counts have
            // reached 0.
            EXPECT_FALSE(object.decRef(false));
            EXPECT_EQ(object.getData()->base().getRefs(), std::make_pair(2u, 1u));
        }

        TEST_F(ObjectAnyBaseTest, SetFixtureOfAMaterialisedInstanceIsRefused)
        {
            test::RegisteredMemoType type("objany.Set");
            test::MemoWorkspace ws;
            auto fixture = ws.open("any");
            auto cls = classOf(fixture, type);
            Object object(cls);
            // The same prefix before anything was set: accepted.
            object.setFixture(fixture);
            // setFixture reports a refusal through a pending Python error and returns normally, so
            // the absence of a throw alone would prove nothing.
            EXPECT_EQ(PyErr_Occurred(), nullptr);
            FixtureLock lock(fixture);
            object.postInit(lock);
            // The record pointer is tested before the prefix, so even the fixture the instance
            // already lives in is refused.
            EXPECT_EQ(test::descOf<InputException>([&] { object.setFixture(fixture); }),
                      "set_prefix failed: object already initialized\n");
            EXPECT_EQ(object.getFixture().get(), fixture.get());
        }

        TEST_F(ObjectAnyBaseTest, SetFixtureToAPrefixWhoseSingletonExistsLeavesABadPrefixError)
        {
            test::RegisteredMemoType type("objany.Single", {}, true);
            test::MemoWorkspace ws;
            auto other = ws.open("other");
            {
                // The first instance is materialised in "other". Its handle and lock end with this
                // block, so the refusal below does not rest on this local handle still existing.
                auto cls = classOf(other, type);
                Object singleton(cls);
                FixtureLock lock(other);
                singleton.postInit(lock);
            }
            auto fixture = ws.open("any");
            auto cls = classOf(fixture, type);
            Object object(cls);
            // The object was built for "any", where no instance was materialised; only the move to
            // "other" meets the existing singleton.
            object.setFixture(other);
            // PyErr_Occurred returns a borrowed reference and leaves the error pending, so the
            // type is checked before PyErr_Fetch clears it.
            PyObject *error = PyErr_Occurred();
            ASSERT_NE(error, nullptr);
            EXPECT_TRUE(PyErr_GivenExceptionMatches(error, PyToolkit::getTypeManager().getBadPrefixError()));
            PyObject *kind = nullptr;
            PyObject *value = nullptr;
            PyObject *trace = nullptr;
            PyErr_Fetch(&kind, &value, &trace);
            // The fetched value may still be the bare argument rather than an exception instance;
            // normalizing makes it one, so that "args" can be read. It may also replace the three
            // pointers, which is why they are wrapped in PyRef only afterwards.
            PyErr_NormalizeException(&kind, &value, &trace);
            PyRef kind_ref(kind);
            PyRef value_ref(value);
            PyRef trace_ref(trace);
            PyRef args(PyObject_GetAttrString(value, "args"));
            ASSERT_TRUE(args && PyTuple_Check(args.get()) && PyTuple_Size(args.get()) == 1);
            // The prefix that refused it: the one whose singleton the initialiser takes.
            EXPECT_EQ(PyLong_AsUnsignedLongLong(PyTuple_GetItem(args.get(), 0)), other->getUUID());
            // Nothing moved.
            EXPECT_EQ(object.getFixture().get(), fixture.get());
            EXPECT_EQ(object.getClassPtr(), cls);
        }

        TEST_F(ObjectAnyBaseTest, MarkDeadCutsTheInstanceOff)
        {
            test::RegisteredMemoType type("objany.Dead");
            test::MemoWorkspace ws;
            auto fixture = ws.open("any");
            auto cls = classOf(fixture, type);
            Object object(cls);
            {
                FixtureLock lock(fixture);
                object.incRef(false);
                object.postInit(lock);
            }
            // Shows that the instance was registered to begin with, so that the false answer after
            // markDead means something.
            ASSERT_TRUE(object.isGCRegistered());
            object.markDead();
            EXPECT_TRUE(object.isDead());
            EXPECT_TRUE(object.isDefunct());
            EXPECT_FALSE(object.isGCRegistered());
            // The record pointer has been given up, hence the same message as for an instance that
            // never had a record.
            EXPECT_EQ(test::descOf<InternalException>([&] { object.getAddress(); }), NO_RECORD_YET);
            // A defunct handle is not flagged as dropped, so tryGetFixture goes on to look for an
            // initializer and throws there, before getFixture can see a null and raise its own
            // message.
            EXPECT_EQ(test::descOf<InternalException>([&] { object.getFixture(); }), "Initializer not found\n");
            // Defunct: touch does nothing.
            object.touch();
            EXPECT_FALSE(object.isTouched());
        }

        TEST_F(ObjectAnyBaseTest, ARecordSpansPagesFromItsFirstByteToTheByteAfterIt)
        {
            // Addresses and sizes are in bytes, for a page size of 4096.
            const struct
            {
                std::uint64_t address;
                std::uint64_t size;
                std::uint64_t pages;
            } cases[] = {
                {0, 100, 1},
                {0, 4095, 1},
                // Ends exactly on the boundary: two pages.
                {0, 4096, 2},
                {4000, 95, 1},
                {4000, 96, 2},
                {4096, 34, 1},
                {100, 8192, 3},
            };
            for (const auto &row : cases) {
                // For {100, 8192}: 8292 / 4096 is 2, less 100 / 4096, which is 0, plus 1 gives 3.
                // For {4096, 34}: 4130 / 4096 is 1, less 1, plus 1 gives 1.
                EXPECT_EQ(Object::pagesSpanned(row.address, row.size, 4096), row.pages) << row.address << "+"
                                                                                        << row.size;
            }
        }

        TEST_F(ObjectAnyBaseTest, TouchMarksARecordOncePerTransaction)
        {
            test::RegisteredMemoType type("objany.Touch");
            test::MemoWorkspace ws;
            auto fixture = ws.open("any");
            auto cls = classOf(fixture, type);
            auto small = std::make_unique<Object>(cls);
            {
                FixtureLock lock(fixture);
                small->incRef(false);
                small->postInit(lock);
            }
            // Just written: mapped for writing in one page, nothing more to do.
            ASSERT_LE(Object::pagesSpanned(small->getAddress(), small->getRecordSize(), fixture->getPageSize()), 1u);
            small->touch();
            EXPECT_FALSE(small->isTouched());
            // Ends the transaction that wrote the record, so the shortcut for a record already
            // mapped for writing no longer applies.
            ws.commit();
            // A new transaction: the first touch marks it, commit clears the mark.
            small->touch();
            EXPECT_TRUE(small->isTouched());
            // This is the handle's own commit, the call that clears its mark, as distinct from the
            // workspace commit above.
            small->commit();
            EXPECT_FALSE(small->isTouched());
            // A detach clears it too: the next touch marks the record again.
            small->touch();
            small->detach();
            EXPECT_FALSE(small->isTouched());
            // With the mark cleared, _touch no longer returns early and sets it again, without a
            // commit in between.
            small->touch();
            EXPECT_TRUE(small->isTouched());

            // A record written in this transaction but spanning pages is touched.
            auto large = std::make_unique<Object>(cls);
            {
                FixtureLock lock(fixture);
                // Fields a0 to a599 make the record larger than one page. They are set before
                // postInit, which creates the record.
                for (int i = 0; i < 600; ++i) {
                    PyRef value(PyLong_FromLong(i));
                    large->setPreInit(("a" + std::to_string(i)).c_str(), value.get());
                }
                large->incRef(false);
                large->postInit(lock);
            }
            // A record larger than a page spans at least two wherever it starts, so touch cannot
            // take its early return.
            ASSERT_GT(large->getRecordSize(), fixture->getPageSize());
            large->touch();
            EXPECT_TRUE(large->isTouched());
        }

        // The kind-independent view lays out the same fields first (Object adds its
        // cached index after them): it reads the same instance through the header alone.
        static_assert(sizeof(ObjectAnyImpl) <= sizeof(Object));

        TEST_F(ObjectAnyBaseTest, TheHeaderViewReadsTheSameInstance)
        {
            test::RegisteredMemoType type("objany.View");
            test::MemoWorkspace ws;
            auto fixture = ws.open("any");
            auto cls = classOf(fixture, type);
            Object object(cls);
            {
                FixtureLock lock(fixture);
                PyRef value(PyLong_FromLong(1));
                object.setPreInit("x", value.get());
                object.incRef(false);
                object.postInit(lock);
            }
            // Nothing is copied: the same handle is read as the other type, which holds only while
            // both keep the same fields in the same order. The assertion above bounds the size and
            // does not check that order.
            const auto &view = reinterpret_cast<const ObjectAnyImpl &>(object);
            EXPECT_EQ(view.getAddress(), object.getAddress());
            EXPECT_EQ(view.getUniqueAddress(), object.getUniqueAddress());
            EXPECT_EQ(view.getFixture().get(), fixture.get());
            EXPECT_EQ(view.getClassPtr(), cls);
            // Only an object reference was added before postInit, so the header has some
            // references but a tag count of 0.
            EXPECT_TRUE(view.hasAnyRefs());
            EXPECT_FALSE(view.hasTagRefs());
            // The size follows the record type of the handle: the view measures the header alone,
            // while the Object measures its whole record, including the field x.
            EXPECT_EQ(view.getRecordSize(), 12u);
            EXPECT_GT(object.getRecordSize(), 34u);
        }

    }
}
