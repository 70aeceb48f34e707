/*
 * Checks that a reference record written into one prefix carries the UUID and unique address of an
 * object in another, first byte by byte, then through a handle opened on the same address. Each
 * test uses two benches with different UUIDs, one for the target and one for the record, so that
 * confusing the two sides fails. The second test puts a commit and a reopening of the holder
 * between writing and reading.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "object_model/LongWeakRef.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/TestStoredTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/GC0.hpp"

namespace tvx::object_model
{
    namespace
    {
        using test::TestObject;
        using test::TestSlabObject;

        struct CollectedBench : test::FixtureBench
        {
            explicit CollectedBench(std::uint64_t uuid) : FixtureBench(uuid)
            {
                test::registerTestStoredTypes();
                m_fixture->createGC0(m_fixture);
            }
        };

        std::vector<std::uint8_t> bytesAt(Fixture &fixture, std::uint64_t address, std::size_t n)
        {
            // The lock has to outlive the copy, because p points into its buffer.
            MemLock lock = fixture.getPrefix().mapRange(address, n, AccessOptions::read);
            const auto *p = static_cast<const std::uint8_t *>(lock.getBuffer());
            return std::vector<std::uint8_t>(p, p + n);
        }

        std::vector<std::uint8_t> littleEndian(std::uint64_t value)
        {
            std::vector<std::uint8_t> bytes;
            for (int i = 0; i < 8; ++i) {
                // Shifting picks bytes by value, lowest first, so the result does not depend on
                // the host: 0xBEEF gives EF BE and six zero bytes.
                bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
            }
            return bytes;
        }

        TEST(LongWeakRefTest, NamesTheTargetsPrefixAndUniqueAddressAndReadsBack)
        {
            CollectedBench target_bench(0x0123456789ABCDEFull);
            CollectedBench holder_bench(0x1111);
            TestObject target(target_bench.m_fixture, 0, 1, 0);
            TestSlabObject type_record(target_bench.m_fixture, 0, 0, 0);

            const auto check = [&](const char *what, UniqueAddress expected, std::uint64_t address) {
                SCOPED_TRACE(what);
                std::uint64_t size = 0;
                // A failed ASSERT returns from the lambda alone, so the other target is still
                // checked.
                ASSERT_TRUE(holder_bench.m_fixture->isAddressValid(address, 0, &size));
                EXPECT_GE(size, 16u);
                // Built without o_long_weak_ref, so swapped fields or padding would show: EF CD AB
                // 89 67 45 23 01, then the address.
                std::vector<std::uint8_t> golden = littleEndian(0x0123456789ABCDEFull);
                const auto unique = littleEndian(expected.getValue());
                golden.insert(golden.end(), unique.begin(), unique.end());
                EXPECT_EQ(bytesAt(*holder_bench.m_fixture, address, 16), golden);

                const LongWeakRef opened(holder_bench.m_fixture, LongWeakRef::Address(address));
                EXPECT_EQ(opened.getPrefixUUID(), 0x0123456789ABCDEFull);
                EXPECT_EQ(opened.getTargetAddress(), expected);
                EXPECT_EQ(opened.getFixture(), holder_bench.m_fixture);
            };
            // The temporary lives until the whole call ends, so its handle still exists while
            // check opens a second one on the record.
            check("memo-like object", target.getUniqueAddress(),
                  LongWeakRef(holder_bench.m_fixture, target).getAddress());
            check("type-slab record", type_record.getUniqueAddress(),
                  LongWeakRef(holder_bench.m_fixture, type_record).getAddress());
        }

        TEST(LongWeakRefTest, SurvivesACommitAndReopening)
        {
            CollectedBench target_bench(0xFEED);
            CollectedBench holder_bench(0xBEEF);
            TestObject target(target_bench.m_fixture, 0, 1, 0);
            // Here the temporary is gone after this statement, and just the address is carried
            // over the reopening.
            const auto address = LongWeakRef(holder_bench.m_fixture, target).getAddress();
            holder_bench.commit();
            holder_bench.m_fixture.reset();
            holder_bench.open();

            const LongWeakRef opened(holder_bench.m_fixture, LongWeakRef::Address(address));
            EXPECT_EQ(opened.getPrefixUUID(), 0xFEEDu);
            EXPECT_EQ(opened.getTargetAddress(), target.getUniqueAddress());
        }
    }
}
