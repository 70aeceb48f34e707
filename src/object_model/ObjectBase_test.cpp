/*
 * Exercises the life of stored objects against real storage: how a record is created, addressed,
 * registered with its fixture's collector, dropped, moved between fixtures and recorded by an
 * atomic section. Each test builds one or more benches, makes objects in them, and then compares
 * three views that must agree: the instance itself, the raw allocation behind its address, and the
 * collector's count. Benches are declared before the objects that use them, because C++ destroys
 * locals in reverse order and an object's release has to reach a collector that still exists. The
 * move and atomic tests add a Python-locked base class, and each section they begin is approved
 * before the test ends.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/ObjectBase.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/TestStoredTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/AtomicSections.hpp"
#include "workspace/GC0.hpp"

namespace tvx
{
    namespace
    {
        using object_model::StorageClass;
        using test::TestObject;
        using test::TestSlabObject;
        using test::TestVector;

        // A fixture with a collector, as the object model prepares every one.
        struct CollectedFixture : test::FixtureBench
        {
            // The default is 4 << 20 = 4194304 bytes, or 4 MiB per slab. One test passes 1 << 20
            // instead, to get a fixture whose slabs are too small for a large record.
            explicit CollectedFixture(std::uint64_t slab_size = std::uint64_t {4} << 20)
                : test::FixtureBench(std::nullopt, slab_size)
            {
                test::registerTestStoredTypes();
                // Objects register with the collector their fixture has when they are created, so
                // this must run before any test makes one. A plain FixtureBench skips it, which is
                // how one test gets a fixture without a collector.
                m_fixture->createGC0(m_fixture);
            }

            // Both accessors dereference m_fixture on each call, so a test that has reset that
            // pointer must not use them afterwards.
            GC0 &gc() { return *m_fixture->getGC0(); }
            Fixture &fixture() { return *m_fixture; }
        };

        // Reads storage directly, past the object layer, so that a test can check what was really
        // written. The bytes are copied out while the lock is in scope, so the result does not
        // depend on the mapping staying in place.
        std::vector<std::uint8_t> bytesAt(Fixture &fixture, std::uint64_t address, std::size_t n)
        {
            MemLock lock = fixture.getPrefix().mapRange(address, n, AccessOptions::read);
            const auto *p = static_cast<const std::uint8_t *>(lock.getBuffer());
            return std::vector<std::uint8_t>(p, p + n);
        }

        std::uint16_t u16At(const std::vector<std::uint8_t> &bytes, std::size_t offset)
        {
            // The low byte comes first: bytes 0x34, 0x12 give 0x34 | 0x1200 = 0x1234. Both
            // operands are promoted to int before the shift, so the high byte is not lost.
            return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
        }

        // Compares by pointer identity: the list must hold this very instance, and another
        // instance opened on the same record would not match.
        bool listsHandle(Fixture &fixture, const void *handle)
        {
            const auto &modified = fixture.getModified();
            return std::find(modified.begin(), modified.end(), handle) != modified.end();
        }

        // --- creation ---

        TEST(ObjectBaseTest, NewUniqueRecordKeepsItsTypeBitsBesideTheInstanceId)
        {
            // The four values are all the combinations of the top two bits of a 16-bit word. The
            // 14 bits below them belong to the instance id, so the two parts can be joined without
            // overlapping.
            for (const std::uint16_t type_bits : {0x0000, 0x4000, 0x8000, 0xC000}) {
                SCOPED_TRACE(type_bits);
                CollectedFixture bench;
                TestObject first(bench.m_fixture, 1, 2, 3, type_bits);
                TestObject second(bench.m_fixture, 0, 0, 0, type_bits);

                const UniqueAddress unique = first.getUniqueAddress();
                // The unique address is the plain address plus an instance id, so taking the
                // address part back out must give the same value.
                EXPECT_EQ(unique.getAddress(), first.getAddress());
                EXPECT_TRUE(bench.fixture().isAddressValid(first.getAddress(), 1));
                // The record is 12 bytes of header, a 4-byte count and three 4-byte values, 28
                // bytes in all.
                const auto bytes = bytesAt(bench.fixture(), first.getAddress(), 12 + 4 + 12);
                // u16 0, u16 0, counts 1 and 2 packed, then the instance word.
                EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 6),
                          (std::vector<std::uint8_t> {0, 0, 0, 0, 1, 2}));
                // The instance word takes bytes 10 and 11, the last two of the header. With type
                // bits 0x8000 and instance id 5 it would read 0x8005.
                EXPECT_EQ(u16At(bytes, 10), type_bits | unique.getInstanceId());
                // Byte 12 is the low byte of the count that follows the header, here the 3 passed
                // to the constructor.
                EXPECT_EQ(bytes[12], 3u);
                EXPECT_NE(second.getUniqueAddress(), unique);
                EXPECT_EQ(bench.gc().size(), 2u);
                EXPECT_TRUE(first.isGCRegistered());
                // A new object is on the fixture's modified list without any explicit call to
                // modify().
                EXPECT_TRUE(listsHandle(bench.fixture(), &first));
            }
        }

        // no_cache asks for the other locality, which the allocator serves from a slab of its own.
        TEST(ObjectBaseTest, NoCacheRecordsAreAllocatedApart)
        {
            CollectedFixture bench;
            TestObject first(bench.m_fixture, 0, 0, 0);
            TestObject apart(bench.m_fixture, 0, 0, 0, 0, AccessOptions::no_cache);
            TestObject next(bench.m_fixture, 0, 0, 0);
            // Dividing an address by the slab size gives the number of the slab-sized stretch it
            // lies in, so equal quotients mean neighbours and different ones mean separate slabs.
            // The third object is made after the no_cache one to show that the ordinary stretch is
            // still being filled.
            const std::uint64_t slab = bench.m_meta.m_slab_size;
            EXPECT_EQ(first.getAddress() / slab, next.getAddress() / slab);
            EXPECT_NE(first.getAddress() / slab, apart.getAddress() / slab);
            EXPECT_EQ(apart.getAccessMode(), FlagSet<AccessOptions>(AccessOptions::no_cache));
        }

        TEST(ObjectBaseTest, TypeSlabRecordCarriesNoInstanceId)
        {
            CollectedFixture bench;
            TestSlabObject object(bench.m_fixture, 0, 7, 0x1234);

            // The record must lie in the half-open range from first up to, but not including,
            // second. The upper end is optional, so the test asserts that it is there before
            // dereferencing it.
            const auto range = bench.fixture().getAllocator().getRange(2);
            EXPECT_GE(object.getAddress(), range.first);
            ASSERT_TRUE(range.second.has_value());
            EXPECT_LT(object.getAddress(), *range.second);
            // The address is shifted up by 14 bits and the id field is filled with ones, which
            // marks a record without an instance id of its own. Address 0x1000 would give
            // 0x4000000 | 0x3FFF = 0x4003FFF.
            EXPECT_EQ(object.getUniqueAddress().getValue(), (object.getAddress() << 14) | 0x3FFF);
            // The record's own instance word stays as it wrote it.
            EXPECT_EQ(u16At(bytesAt(bench.fixture(), object.getAddress(), 12), 10), 0x1234);
            EXPECT_EQ(bench.gc().size(), 1u);
        }

        TEST(ObjectBaseTest, BlockVectorRootCarriesTheInstanceId)
        {
            CollectedFixture bench;
            TestVector vector(bench.m_fixture);
            // The append comes before the checks, so the address and id are compared after the
            // vector has changed, not just after its creation.
            vector.append(41);

            const UniqueAddress unique = vector.getUniqueAddress();
            EXPECT_EQ(unique.getAddress(), vector.getAddress());
            EXPECT_EQ(u16At(bytesAt(bench.fixture(), vector.getAddress(), 12), 10), unique.getInstanceId());
            // The vector's root is looked up in realm 0, while TestObject records are looked up in
            // realm 1. The right realm has to be passed for the address to count as valid.
            EXPECT_TRUE(bench.fixture().isAddressValid(vector.getAddress(), 0));
            EXPECT_EQ(bench.gc().size(), 1u);
        }

        TEST(ObjectBaseTest, TypedAddressesCarryTheTypesStorageClass)
        {
            CollectedFixture bench;
            TestObject object(bench.m_fixture, 0, 0, 0);
            TestSlabObject slab(bench.m_fixture, 0, 0, 0);
            TestVector vector(bench.m_fixture);

            // The pair holds the unique address first and the storage class second. The class
            // follows from the static type on which the function is called.
            const auto object_typed = TestObject::getTypedAddress(&object);
            EXPECT_EQ(object_typed.first, object.getUniqueAddress());
            EXPECT_EQ(object_typed.second, StorageClass::OBJECT_REF);
            const auto slab_typed = TestSlabObject::getTypedAddress(&slab);
            // The id part is the all-ones 14-bit value here too, so a slab record can be told from
            // one with a real instance id by its typed address alone.
            EXPECT_EQ(slab_typed.first.getInstanceId(), 0x3FFF);
            EXPECT_EQ(slab_typed.second, StorageClass::TVX_CLASS);
            const auto vector_typed = TestVector::getTypedAddress(&vector);
            EXPECT_EQ(vector_typed.first, vector.getUniqueAddress());
            EXPECT_EQ(vector_typed.second, StorageClass::TVX_LIST);
        }

        // Created objects join the innermost atomic level: cancelling it cuts them
        // off their storage; an object only opened there stays.
        TEST(ObjectBaseTest, ObjectsCreatedInACancelledLevelAreMarkedDead)
        {
            CollectedFixture bench;
            // Made before the level begins, with one object reference, so its record is there to
            // be opened inside the level and is untouched by the cancel.
            TestObject before(bench.m_fixture, 0, 1, 0);
            const auto address = before.getAddress();

            bench.gc().beginAtomic();
            TestObject created(bench.m_fixture, 0, 1, 0);
            TestVector vector(bench.m_fixture);
            // This constructor takes an address and attaches to the existing record. Nothing is
            // created in the level, so there is nothing for the cancel to undo.
            TestObject opened(bench.m_fixture, address);
            bench.gc().cancelAtomic();

            // The two objects have different types, so they are viewed through their common base
            // to run the same checks on both.
            for (const auto *dead : {static_cast<const vtypeless *>(&created), static_cast<const vtypeless *>(&vector)}) {
                EXPECT_TRUE(dead->isNull());
                EXPECT_EQ(dead->getMemspacePtr(), nullptr);
            }
            EXPECT_FALSE(created.isGCRegistered());
            EXPECT_EQ(test::descOf<InternalException>([&] { created.getFixture(); }), "Object instance inaccessible\n");
            EXPECT_TRUE(opened.isGCRegistered());
            EXPECT_EQ(opened.getAddress(), address);
            // The two left are `before` and `opened`. They share one record, which shows that the
            // collector counts instances and not records.
            EXPECT_EQ(bench.gc().size(), 2u);
        }

        // A fixture closed while something still holds it: its objects are cut off
        // as if it were gone, nothing maps its pages, and an instance released
        // afterwards leaves its collector without a drop.
        TEST(ObjectBaseTest, AnObjectOfAClosedFixtureStillHeldIsCutOff)
        {
            CollectedFixture bench;
            // The reference is taken while the fixture is open and is used again after close().
            // The bench still holds the fixture, so the collector outlives the closing.
            GC0 &gc = bench.gc();
            auto object = std::make_unique<TestObject>(bench.m_fixture, 0, 0, 0);
            EXPECT_EQ(gc.size(), 1u);
            // The new record is committed before the fixture closes, so that the checks below
            // concern only the closing and not pending changes.
            ASSERT_TRUE(bench.commit());
            object->detach();
            bench.m_fixture->close();

            EXPECT_FALSE(object->hasLiveFixture());
            EXPECT_FALSE(object->tryGetFixture());
            // This accessor still hands out the closed fixture, where tryGetFixture gives nothing
            // and getFixture throws. Code that needs a usable fixture must not rely on this one.
            EXPECT_EQ(object->tryGetHeldFixture(), bench.m_fixture);
            EXPECT_EQ(test::descOf<InternalException>([&] { object->getFixture(); }), "Object instance inaccessible\n");
            EXPECT_EQ(test::descOf<InternalException>([&] { object->getData(); }), "Object instance inaccessible\n");
            // No references: an open prefix would drop it here; a closed one only
            // lets the registration go.
            object.reset();
            EXPECT_EQ(gc.size(), 0u);
        }

        // --- init ---

        // Re-initialising in another fixture leaves the first collector, which drops
        // the old record only when nothing refers to it.
        TEST(ObjectBaseTest, InitMovesTheRegistrationToTheNewFixture)
        {
            // Runs once with an unreferenced old record and once with a referenced one, because
            // only the reference count decides whether the first collector frees it.
            for (const unsigned refs : {0u, 1u}) {
                SCOPED_TRACE(refs);
                CollectedFixture a;
                CollectedFixture b;
                TestObject object;
                // A default-constructed object has no record, and its unique address is null as
                // well until init() gives it one.
                EXPECT_TRUE(object.isNull());
                EXPECT_TRUE(object.getUniqueAddress().isNull());

                object.init(a.m_fixture, 0u, refs, 2u, std::uint16_t(0), FlagSet<AccessOptions>());
                // Kept in a variable because the next init() replaces the instance's address, and
                // the old record can then be reached only by this number.
                const auto first = object.getAddress();
                EXPECT_EQ(a.gc().size(), 1u);
                EXPECT_EQ(object.getFixture(), a.m_fixture);

                object.init(b.m_fixture, 0u, 0u, 1u, std::uint16_t(0), FlagSet<AccessOptions>());
                EXPECT_EQ(a.gc().size(), 0u);
                EXPECT_EQ(b.gc().size(), 1u);
                EXPECT_EQ(object.getFixture(), b.m_fixture);
                EXPECT_TRUE(b.fixture().isAddressValid(object.getAddress(), 1));
                // With refs 0 the old record is gone from the first fixture; with refs 1 it stays
                // allocated there although the instance has left it.
                EXPECT_EQ(a.fixture().isAddressValid(first, 1), refs != 0);
                // The count is 1, from the second init(), and not the 2 of the first, so the
                // instance really reads the new record.
                EXPECT_EQ(object->m_count, 1u);
            }
        }

        TEST(ObjectBaseTest, InitInAFixtureWithoutCollectorLeavesTheInstanceUnregistered)
        {
            CollectedFixture a;
            // The base bench never calls createGC0, so init() finds no collector to register with.
            test::FixtureBench bare;
            TestObject object;
            object.init(a.m_fixture, 0u, 1u, 0u, std::uint16_t(0), FlagSet<AccessOptions>());
            object.init(bare.m_fixture, 0u, 0u, 0u, std::uint16_t(0), FlagSet<AccessOptions>());
            // The old registration has to go even though no new one replaces it; otherwise the
            // first collector would keep an entry for an instance that now belongs elsewhere.
            EXPECT_EQ(a.gc().size(), 0u);
            EXPECT_FALSE(object.isGCRegistered());
            EXPECT_EQ(object.getFixture(), bare.m_fixture);
        }

        // --- the collector's drops ---

        TEST(ObjectBaseTest, ReleasedInstanceDropsItsRecordOnlyWithoutReferences)
        {
            CollectedFixture bench;
            // The addresses are declared outside the inner scope because they are needed after the
            // instances that supplied them have been destroyed.
            std::uint64_t referenced;
            std::uint64_t unreferenced;
            {
                TestObject kept(bench.m_fixture, 0, 1, 4);
                TestObject dropped(bench.m_fixture, 0, 0, 4);
                referenced = kept.getAddress();
                unreferenced = dropped.getAddress();
            }
            EXPECT_TRUE(bench.fixture().isAddressValid(referenced, 1));
            EXPECT_FALSE(bench.fixture().isAddressValid(unreferenced, 1));

            // Dropping by address obeys the same rule as releasing an instance: with one object
            // reference left, the record stays.
            TestObject::dropByAddr(bench.m_fixture, referenced);
            EXPECT_TRUE(bench.fixture().isAddressValid(referenced, 1));
            {
                TestObject opened(bench.m_fixture, referenced);
                // This takes away the single object reference. The record still exists at this
                // point; it goes when `opened` is released at the end of the scope, since the
                // collector then finds no references.
                opened.modify().m_header.decRef(false);
            }
            EXPECT_FALSE(bench.fixture().isAddressValid(referenced, 1));
            EXPECT_EQ(bench.gc().size(), 0u);
        }

        TEST(ObjectBaseTest, ReleasedBlockVectorFreesItsBlocks)
        {
            CollectedFixture bench;
            std::uint64_t root;
            {
                TestVector vector(bench.m_fixture);
                for (std::uint64_t i = 0; i < 5000; ++i) {
                    vector.append(i);
                }
                root = vector.getAddress();
            }
            // The vector has no references, so its release frees it. The address was saved
            // beforehand, and the lookup uses realm 0, where vector roots live.
            EXPECT_FALSE(bench.fixture().isAddressValid(root, 0));
            EXPECT_EQ(bench.gc().size(), 0u);
        }

        // --- checkUnload ---

        TEST(ObjectBaseTest, CheckUnloadTellsLiveRecordsOfTheType)
        {
            // Sets up one record for each state that matters: no references, a tag reference only,
            // an object reference only, another realm, a raw allocation and a freed address. The
            // table below then combines them with an id and the reference check.
            CollectedFixture bench;
            TestObject unreferenced(bench.m_fixture, 0, 0, 2);
            TestObject tagged(bench.m_fixture, 1, 0, 2);
            TestObject referenced(bench.m_fixture, 0, 1, 2);
            TestVector other_realm(bench.m_fixture);
            // A realm-1 allocation holding no record at all.
            const auto raw = UniqueAddress(bench.fixture().allocUnique(64, 0, 1)).getAddress();
            std::uint64_t freed;
            {
                // Released without references: the collector drops it at once.
                TestObject dropped(bench.m_fixture, 0, 0, 2);
                freed = dropped.getAddress();
            }

            const std::uint16_t id0 = unreferenced.getUniqueAddress().getInstanceId();
            const std::uint16_t id1 = tagged.getUniqueAddress().getInstanceId();
            const std::uint16_t id2 = referenced.getUniqueAddress().getInstanceId();
            // Has to differ from id2 and must not be 0, because 0 means any id. An id2 of 1 gives
            // 2, and an id2 of 7 gives 1.
            const std::uint16_t wrong = id2 == 1 ? 2 : 1;
            struct Case
            {
                const char *what;
                std::uint64_t address;
                std::uint16_t id;
                bool check_refs;
                bool expected;
            };
            // With id 0 and no reference check, being an allocation of the right realm is enough,
            // which is why the raw block passes. A nonzero id must match the record's own, and
            // check_refs also demands at least one reference of either kind. The first row points
            // 4 bytes into a record: only the start of an allocation counts.
            const Case cases[] = {
                {"not an allocation", referenced.getAddress() + 4, 0, false, false},
                {"allocation of another realm", other_realm.getAddress(), 0, false, false},
                {"another realm, any references", other_realm.getAddress(), 0, true, false},
                {"far past every slab", std::uint64_t {1} << 40, 0, false, false},
                {"address 0", 0, 0, false, false},
                {"a dropped record", freed, 0, false, false},
                {"a dropped record, its id", freed, id0, true, false},
                {"any id, any content", raw, 0, false, true},
                {"any id, no references", unreferenced.getAddress(), 0, true, false},
                {"any id, tag reference", tagged.getAddress(), 0, true, true},
                {"any id, object reference", referenced.getAddress(), 0, true, true},
                {"its id", unreferenced.getAddress(), id0, false, true},
                {"its id, no references", unreferenced.getAddress(), id0, true, false},
                {"its id, tag reference", tagged.getAddress(), id1, true, true},
                {"its id, object reference", referenced.getAddress(), id2, true, true},
                {"another id", referenced.getAddress(), wrong, false, false},
                {"another id, references", referenced.getAddress(), wrong, true, false},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                EXPECT_EQ(TestObject::checkUnload(bench.m_fixture, c.address, c.id, c.check_refs), c.expected);
            }
        }

        TEST(ObjectBaseTest, CheckUnloadRefusesALayoutPastItsAllocation)
        {
            CollectedFixture bench;
            TestObject object(bench.m_fixture, 0, 1, 1);
            const std::uint16_t id = object.getUniqueAddress().getInstanceId();
            // The record was allocated for one value, 12 + 4 + 4 = 20 bytes, but a count of 1000
            // makes its layout claim 16 + 4000 = 4016. The object reference keeps the collector
            // from dropping the altered record when the instance is released.
            object.modify().m_count = 1000;

            // These are the three combinations that have to look inside the record, to compare its
            // id, to read its references, or both. Each must throw and not return false, so that a
            // damaged record is not mistaken for an absent one.
            for (const auto &[check_id, check_refs] : {std::pair<std::uint16_t, bool> {0, true}, {id, false}, {id, true}}) {
                EXPECT_EQ(test::descOf<BadAddressException>([&] {
                              TestObject::checkUnload(bench.m_fixture, object.getAddress(), check_id, check_refs);
                          }),
                          "Invalid address access\n");
            }
            // Nothing is read when any record will do.
            EXPECT_TRUE(TestObject::checkUnload(bench.m_fixture, object.getAddress(), 0, false));
        }

        // --- moveTo ---

        class ObjectBaseMoveTest : public test::LockedPythonTest
        {
        protected:
            // GoogleTest builds a new test object for each test, so both fixtures start empty
            // every time. Their members go before the Python-locked base class does.
            CollectedFixture m_source;
            CollectedFixture m_target;
        };

        TEST_F(ObjectBaseMoveTest, RecordMovesWithItsWrapperAndRegistration)
        {
            TestObject object(m_source.m_fixture, 0, 1, 3);
            // Writes a recognisable value into the last of the three slots, so that a copy cut
            // short would show up after the move.
            object.modify().values()[2] = 77;
            const auto from = object.getAddress();
            // An empty list stands in for the language-side wrapper. Only its identity matters,
            // since the cache is later asked whether it returns the same pointer.
            test::PyRef wrapper(PyList_New(0));
            m_source.fixture().getLangCache().add(from, wrapper);

            object.moveTo(m_target.m_fixture);

            const auto to = object.getAddress();
            EXPECT_NE(to, 0u);
            EXPECT_EQ(object.getFixture(), m_target.m_fixture);
            EXPECT_TRUE(m_target.fixture().isAddressValid(to, 1));
            // The old record is freed although it carries an object reference: a move takes the
            // references along and leaves nothing behind.
            EXPECT_FALSE(m_source.fixture().isAddressValid(from, 1));
            EXPECT_EQ(object->m_count, 3u);
            EXPECT_EQ(object->values()[2], 77u);
            EXPECT_TRUE(object->m_header.hasRefs());
            EXPECT_EQ(object.getUniqueAddress().getAddress(), to);

            // The cache is keyed by address, so the wrapper must be re-entered under the new
            // address in the target and removed from the source. Otherwise a lookup would miss it
            // or find it under a freed address.
            EXPECT_EQ(m_target.fixture().getLangCache().get(to).get(), wrapper.get());
            EXPECT_EQ(m_source.fixture().getLangCache().get(from).get(), nullptr);

            EXPECT_EQ(m_source.gc().size(), 0u);
            EXPECT_EQ(m_target.gc().size(), 1u);
            EXPECT_TRUE(object.isGCRegistered());
            // The target commits the moved instance, not the copy that made it.
            EXPECT_TRUE(listsHandle(m_target.fixture(), &object));
            // Removes the entry while the wrapper is still in scope, so the cache does not carry
            // it into the teardown of the fixture.
            m_target.fixture().getLangCache().erase(to);
        }

        TEST_F(ObjectBaseMoveTest, BlockVectorMovesWithItsItems)
        {
            TestVector vector(m_source.m_fixture);
            for (std::uint64_t i = 0; i < 3000; ++i) {
                vector.append(i * 3);
            }
            const auto from = vector.getAddress();

            vector.moveTo(m_target.m_fixture);

            EXPECT_FALSE(m_source.fixture().isAddressValid(from, 0));
            EXPECT_TRUE(m_target.fixture().isAddressValid(vector.getAddress(), 0));
            // An assertion and not an expectation, because the item reads below need the full
            // size. Item 2999 is the last one, holding 8997.
            ASSERT_EQ(vector.size(), 3000u);
            for (const std::uint64_t i : {0u, 1u, 2047u, 2999u}) {
                EXPECT_EQ(vector.getItem(i), i * 3);
            }
            // The root has a new instance id in the target, and the stored word must agree with
            // the one the instance reports.
            EXPECT_EQ(u16At(bytesAt(m_target.fixture(), vector.getAddress(), 12), 10),
                      vector.getUniqueAddress().getInstanceId());
            EXPECT_EQ(m_source.gc().size(), 0u);
            EXPECT_EQ(m_target.gc().size(), 1u);
            // Appending shows that the moved vector can still be written to. The items were 0 to
            // 2999, so the new one is at index 3000.
            vector.append(5);
            EXPECT_EQ(vector.getItem(3000), 5u);
        }

        TEST_F(ObjectBaseMoveTest, MovedObjectIsDroppedByTheTargetCollector)
        {
            std::uint64_t to;
            {
                // Without references the record lives only as long as its instance. It must
                // survive the move itself and be dropped from the target, not the source, when the
                // scope ends.
                TestObject object(m_source.m_fixture, 0, 0, 1);
                object.moveTo(m_target.m_fixture);
                to = object.getAddress();
                EXPECT_TRUE(m_target.fixture().isAddressValid(to, 1));
            }
            EXPECT_FALSE(m_target.fixture().isAddressValid(to, 1));
            EXPECT_EQ(m_target.gc().size(), 0u);
        }
        TEST_F(ObjectBaseMoveTest, MoveFromAClosedFixtureFailsAndChangesNothing)
        {
            TestObject object(m_source.m_fixture, 0, 1, 1);
            // The object does not keep its fixture alive, so resetting the bench's pointer is
            // enough to close it. From here on m_source.gc() and m_source.fixture() must not be
            // called, and only the target is checked.
            m_source.m_fixture.reset();
            const std::size_t listed = m_target.fixture().getModified().size();

            EXPECT_EQ(test::descOf<InternalException>([&] { object.moveTo(m_target.m_fixture); }),
                      "Object instance inaccessible\n");
            EXPECT_EQ(m_target.gc().size(), 0u);
            EXPECT_EQ(m_target.fixture().getModified().size(), listed);
        }

        TEST_F(ObjectBaseMoveTest, MoveWhoseCopyCannotBeAllocatedChangesNothing)
        {
            // Slabs of 1 MiB in the target cannot hold a record of about 2 MiB.
            CollectedFixture small_target(std::uint64_t {1} << 20);
            // 512 * 1024 values of 4 bytes are 2097152, and the 16 bytes before them make the
            // 2097168 in the error text. The source's 4 MiB slabs have room for that.
            TestObject object(m_source.m_fixture, 0, 1, 512 * 1024);
            object.modify().values()[7] = 41;
            const auto from = object.getAddress();
            const auto unique = object.getUniqueAddress();
            test::PyRef wrapper(PyList_New(0));
            m_source.fixture().getLangCache().add(from, wrapper);
            const std::size_t listed = small_target.fixture().getModified().size();

            EXPECT_EQ(test::descOf<InternalException>([&] { object.moveTo(small_target.m_fixture); }),
                      "Requested allocation size 2097168 is larger than the slab size 946176\n");

            // A failed move must leave every part of the state as it was: address, id, fixture,
            // content, wrapper and registration in the source, and no trace in the target. The
            // allocation therefore has to succeed before any of these is changed.
            EXPECT_EQ(object.getAddress(), from);
            EXPECT_EQ(object.getUniqueAddress(), unique);
            EXPECT_EQ(object.getFixture(), m_source.m_fixture);
            EXPECT_TRUE(m_source.fixture().isAddressValid(from, 1));
            EXPECT_EQ(object->values()[7], 41u);
            EXPECT_EQ(m_source.fixture().getLangCache().get(from).get(), wrapper.get());
            EXPECT_EQ(m_source.gc().size(), 1u);
            EXPECT_EQ(small_target.gc().size(), 0u);
            EXPECT_TRUE(object.isGCRegistered());
            EXPECT_EQ(small_target.fixture().getModified().size(), listed);
            // The object still moves where there is room.
            object.moveTo(m_target.m_fixture);
            EXPECT_EQ(object->values()[7], 41u);
            EXPECT_EQ(m_target.fixture().getLangCache().get(object.getAddress()).get(), wrapper.get());
            m_target.fixture().getLangCache().erase(object.getAddress());
        }

        // --- atomic sections ---

        // The owner's mutating call, for the length of a scope.
        struct MutatingCall
        {
            // Entry and exit are static calls not bound to a context, so the guard also works when
            // no section is open. Pairing them in a constructor and destructor keeps them balanced
            // when a scope is left early.
            MutatingCall() { AtomicContext::enterMutatingApiAtomicOwner(); }
            ~MutatingCall() { AtomicContext::exitMutatingApiAtomicOwner(); }
        };

        // Sections over two read/write fixtures with collectors.
        class ObjectBaseAtomicTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                test::LockedPythonTest::SetUp();
                // The callback is how the sections reach their fixtures, so a section covers
                // exactly these two. It captures the test object, and m_host is declared last so
                // that it is released before the fixtures it visits.
                m_host = std::make_shared<AtomicSections>([this](const std::function<void(Fixture &)> &fn) {
                    fn(m_a.fixture());
                    fn(m_b.fixture());
                });
            }

            std::unique_ptr<AtomicContext> begin()
            {
                // The lock is obtained first and handed to the context, so a section is begun with
                // it already held.
                return std::make_unique<AtomicContext>(m_host, AtomicContext::lock());
            }

            // Keeps only the address of each key and sorts the result, so that a comparison does
            // not depend on the container's order. The fixture part is dropped: one address
            // touched in two fixtures appears twice.
            static std::vector<std::uint64_t> touched(const AtomicContext &ctx)
            {
                std::vector<std::uint64_t> addresses;
                for (const auto &entry : ctx.getTouched()) {
                    addresses.push_back(entry.first.m_address);
                }
                std::sort(addresses.begin(), addresses.end());
                return addresses;
            }

            CollectedFixture m_a;
            CollectedFixture m_b;
            std::shared_ptr<AtomicSections> m_host;
        };

        TEST_F(ObjectBaseAtomicTest, BeginModifyRecordsOnceInsideTheOwnersMutatingCall)
        {
            TestObject first(m_a.m_fixture, 0, 1, 0);
            TestObject second(m_b.m_fixture, 0, 1, 0);
            TestObject unbound;
            {
                MutatingCall call;
                // No section is open yet, so the call has nothing to record and must simply pass.
                first.beginModify(nullptr);
            }

            auto ctx = begin();
            // Beginning a section makes it visible through the fixtures it covers. The rest of the
            // test relies on this, so it is asserted.
            ASSERT_EQ(m_a.fixture().tryGetAtomicContext(), ctx.get());
            first.beginModify(nullptr);
            EXPECT_TRUE(ctx->getTouched().empty()) << "outside a mutating call";
            {
                MutatingCall call;
                unbound.beginModify(nullptr);
                EXPECT_TRUE(ctx->getTouched().empty()) << "an object without a record";
                first.beginModify(nullptr);
                // Repeats the call on purpose: a second beginModify on the same object must not
                // add a second entry.
                first.beginModify(nullptr);
                second.beginModify(nullptr);
            }
            // Sorted because touched() returns sorted addresses, while the order in which two
            // prefixes hand theirs out is not fixed here.
            std::vector<std::uint64_t> expected {first.getAddress(), second.getAddress()};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(touched(*ctx), expected);
            ctx->approve();

            MutatingCall call;
            first.beginModify(nullptr);
            // Approval takes the section off the fixture even though ctx itself is still alive, so
            // the call above finds no section to record in.
            EXPECT_EQ(m_a.fixture().tryGetAtomicContext(), nullptr);
        }
        TEST_F(ObjectBaseAtomicTest, BeginModifyOnAClosedFixtureChangesNoSection)
        {
            CollectedFixture closed;
            TestObject object(closed.m_fixture, 0, 1, 0);
            // The fixture is closed before the section begins, so beginModify has to cope with an
            // object whose fixture is gone. It must neither throw nor add an entry.
            closed.m_fixture.reset();

            auto ctx = begin();
            {
                MutatingCall call;
                object.beginModify(nullptr);
            }
            EXPECT_TRUE(ctx->getTouched().empty());
            ctx->approve();
        }


        TEST_F(ObjectBaseAtomicTest, MoveCarriesTheSectionEntryToTheNewAddress)
        {
            // Taken first in the target, so that the move lands elsewhere.
            TestObject filler;
            // Occupies the address that the target would otherwise give to the moved object.
            // Without it both prefixes hand out the same first address, and the check that the
            // address changed would fail.
            filler.init(m_b.m_fixture, 0u, 1u, 64u, std::uint16_t(0), FlagSet<AccessOptions>());
            TestObject object(m_a.m_fixture, 0, 1, 1);
            const auto from = object.getAddress();
            auto ctx = begin();
            {
                MutatingCall call;
                object.beginModify(nullptr);
                object.moveTo(m_b.m_fixture);
            }
            // Exactly one entry is left, under the new address, so the move replaces the old key
            // and does not add to it.
            EXPECT_EQ(touched(*ctx), std::vector<std::uint64_t> {object.getAddress()});
            EXPECT_NE(object.getAddress(), from);
            ctx->approve();
            // The two are the filler and the moved object, whose registration came over with it.
            EXPECT_EQ(m_b.gc().size(), 2u);
            EXPECT_TRUE(m_b.fixture().isAddressValid(object.getAddress(), 1));
        }

        TEST_F(ObjectBaseAtomicTest, ObjectsOfTwoPrefixesAtOneAddressAreBothRecorded)
        {
            // The prefixes are formatted alike: their first objects share an address.
            TestObject first(m_a.m_fixture, 0, 1, 0);
            TestObject second(m_b.m_fixture, 0, 1, 0);
            // The premise of the test: if the addresses differed, a key made of the address alone
            // would pass as well.
            ASSERT_EQ(first.getAddress(), second.getAddress());
            auto ctx = begin();
            {
                MutatingCall call;
                first.beginModify(nullptr);
                second.beginModify(nullptr);
            }
            // Two entries show that the key includes the fixture. With the address alone, the
            // second object would be taken for one already recorded.
            EXPECT_EQ(ctx->getTouched().size(), 2u);
            EXPECT_TRUE(ctx->isTouched(&m_a.fixture(), first.getAddress()));
            EXPECT_TRUE(ctx->isTouched(&m_b.fixture(), second.getAddress()));
            ctx->approve();
        }

        TEST_F(ObjectBaseAtomicTest, AMoveToTheSameAddressOfAnotherPrefixKeepsTheEntry)
        {
            TestObject object(m_a.m_fixture, 0, 1, 1);
            const auto from = object.getAddress();
            auto ctx = begin();
            {
                MutatingCall call;
                object.beginModify(nullptr);
                object.moveTo(m_b.m_fixture);
            }
            // With nothing allocated in the target first, old and new address are equal, so only
            // the fixture part of the key changes. A move that compared addresses alone would see
            // nothing to update.
            ASSERT_EQ(object.getAddress(), from) << "the empty target hands out the same address";
            EXPECT_EQ(ctx->getTouched().size(), 1u);
            // The old key must be gone as well as the new one present; a leftover would make the
            // section refer to a record that the source has freed.
            EXPECT_FALSE(ctx->isTouched(&m_a.fixture(), from));
            EXPECT_TRUE(ctx->isTouched(&m_b.fixture(), from));
            ctx->approve();
        }

    }
}
