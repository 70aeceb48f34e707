/*
 * Checks the bodies that Allocator itself supplies, through two small allocators. SpyAllocator
 * records requests and can be told to be exhausted, which shows what alloc passes on and what
 * happens when nothing is served. BareAllocator overrides only the pure operations, so calls to
 * the others run the interface's own code. Refusals are compared by their full text, which
 * includes the run-time type name.
 */
#include <gtest/gtest.h>

#include <typeinfo>

#include "core/exception/Exceptions.hpp"
#include "core/memory/Allocator.hpp"
#include "support/SpyAllocator.hpp"
#include "support/expect_throw.hpp"

namespace tvx
{
    namespace
    {

        using test::SpyAllocator;
        using Address = Allocator::Address;

        // Only the pure operations: close and the rest keep the interface's bodies.
        class BareAllocator : public Allocator
        {
        public:
            std::optional<Address> tryAlloc(std::uint64_t, std::uint32_t, bool, std::uint8_t, std::uint8_t) override
            {
                // Having no value to give makes alloc take its out-of-memory path.
                return std::nullopt;
            }
            void free(Address) override {}
            std::uint64_t getAllocSize(Address) const override { return 0; }
            bool isAllocated(Address, std::uint64_t *) const override { return false; }
            void commit() override {}
            void detach() override {}
        };

        std::string typeNameOf(const Allocator &allocator)
        {
            // The reference is to a polymorphic type, so this names the object's real class, as
            // the messages must.
            return typeid(allocator).name();
        }

        TEST(AllocatorTest, GetRangeDefaultServesOnlySlotZero)
        {
            SpyAllocator allocator;
            const auto [first, end] = allocator.getRange(0);
            EXPECT_EQ(first, Address(0));
            EXPECT_FALSE(end.has_value());
            EXPECT_EQ(test::descOf<InternalException>([&] { allocator.getRange(1); }),
                      "Invalid / unsupported slot number\n");
            EXPECT_TRUE(allocator.inRange(Address(12345)));
        }

        TEST(AllocatorTest, RealmFormsGiveWhatThePlainFormsGive)
        {
            SpyAllocator allocator(4096);
            const Address a = allocator.alloc(100);
            // The start of an allocation, an address inside it and one that was not handed out, so
            // that the forms are compared on hits and on misses.
            for (Address address : {a, Address(a + 1), Address(0)}) {
                // Both start at the same arbitrary value: if a form leaves the size untouched on a
                // miss, the other must leave it too, or the comparison fails.
                std::uint64_t plain_size = 77, realm_size = 77;
                EXPECT_EQ(allocator.isAllocated(address, 1, &realm_size), allocator.isAllocated(address, &plain_size));
                EXPECT_EQ(realm_size, plain_size);
                EXPECT_EQ(allocator.getAllocSize(address, 1), allocator.getAllocSize(address));
                EXPECT_EQ(test::descOf<InternalException>([&] { allocator.findAllocation(address, 1); }),
                          test::descOf<InternalException>([&] { allocator.findAllocation(address); }));
            }
        }

        TEST(AllocatorTest, FindAllocationDefaultNamesTheDynamicType)
        {
            SpyAllocator allocator;
            // Calls through the interface, yet the message has to name the derived class.
            const Allocator &base = allocator;
            EXPECT_EQ(test::descOf<InternalException>([&] { base.findAllocation(Address(4096)); }),
                      "Allocator: allocation lookup by inner address not supported by: " + typeNameOf(base) + "\n");
        }

        TEST(AllocatorTest, AllocThrowsOutOfMemoryAndAllocatesNothing)
        {
            SpyAllocator allocator;
            allocator.m_exhausted = true;
            // Each argument differs from its default, so one that alloc failed to forward would
            // show up in the recorded request.
            EXPECT_EQ(test::descOf<InternalException>([&] { allocator.alloc(10, 2, true, 1, 1); }),
                      "Allocator: out of memory\n");
            EXPECT_TRUE(allocator.m_allocations.empty());
            // The request is recorded although it was refused, and exactly once: alloc does not
            // try again.
            ASSERT_EQ(allocator.m_requests.size(), 1u);
            const auto &request = allocator.m_requests[0];
            EXPECT_EQ(request.m_size, 10u);
            EXPECT_EQ(request.m_slot_num, 2u);
            EXPECT_TRUE(request.m_aligned);
            EXPECT_EQ(request.m_realm_id, 1u);
            EXPECT_EQ(request.m_locality, 1u);
        }

        TEST(AllocatorTest, AllocUniqueWithoutSupportNamesTheTypeNotOutOfMemory)
        {
            SpyAllocator allocator;
            const std::string expected =
                "Allocator: unique allocation not supported by: " + typeNameOf(allocator) + "\n";
            EXPECT_EQ(test::descOf<InternalException>([&] { allocator.allocUnique(10); }), expected);
            // The try form throws as well, since the default has no unique allocation to attempt.
            EXPECT_EQ(test::descOf<InternalException>([&] { allocator.tryAllocUnique(10, 0, false, 0, 0); }), expected);
        }

        TEST(AllocatorTest, BareDefaultsDoNothing)
        {
            BareAllocator allocator;
            allocator.flush();
            allocator.close();
            EXPECT_EQ(test::descOf<InternalException>([&] { allocator.alloc(1); }), "Allocator: out of memory\n");
        }

    }
}
