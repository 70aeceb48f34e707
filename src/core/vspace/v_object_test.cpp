/*
 * Tests how a record handle comes into being: built in new memory from constructor arguments, from
 * a tuple or as raw bytes, or opened at an existing address after a check of size and version. The
 * fixture's test space has an allocator and a mapping prefix that log their calls and fail on
 * request, so a test runs one step and compares the logs with the modified list. Further tests
 * cover bounded reads, shared ownership by counting live objects, and typed addresses that create
 * or open handles.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/vspace/SharedPtrWrapper.hpp"
#include "core/vspace/tvx_ptr.hpp"
#include "core/vspace/v_object.hpp"
#include "support/TestDRAMSpace.hpp"
#include "support/expect_throw.hpp"
#include "support/test_records.hpp"

namespace tvx
{
    namespace
    {

        using test::o_blob_record;
        using test::o_fixed_pair;
        using test::o_owner;
        using test::TestDRAMSpace;

#pragma pack(push, 1)
        // A fixed record whose constructor fails on demand, after writing a field.
        class o_fragile : public o_fixed<o_fragile>
        {
        public:
            std::uint64_t m_value;

            explicit o_fragile(bool fail) : m_value(1)
            {
                if (fail) {
                    throw std::runtime_error("constructor failed");
                }
            }

            static constexpr std::size_t measure(bool = false) { return sizeof(o_fragile); }
            void destroy(Memspace &) const {}
        };
#pragma pack(pop)

        class VObjectTest : public ::testing::Test
        {
        protected:
            // Must stay the first member: the references below are bound to parts of it during
            // construction, which follows the order of declaration.
            TestDRAMSpace m_space;
            Memspace &m_memspace = m_space.m_memspace;
            test::TestDRAMAllocator &m_allocator = *m_space.m_allocator;
            test::TestDRAMPrefix &m_prefix = *m_space.m_prefix;
        };

        std::vector<std::byte> bytesOf(const std::string &text)
        {
            std::vector<std::byte> result(text.size());
            std::memcpy(result.data(), text.data(), text.size());
            return result;
        }

        TEST_F(VObjectTest, CreatedFromArgumentsIsWriteMappedListedAndBuilt)
        {
            v_object<o_fixed_pair> object(m_memspace, 3u, 4u);
            EXPECT_EQ(object.getFlags(), vtypeless::RESOURCE_MAPPED);
            EXPECT_TRUE(object.getAccessMode().empty());
            EXPECT_EQ(m_memspace.getModified(), std::vector<vtypeless *>({&object}));
            ASSERT_EQ(m_allocator.m_requests.size(), 1u);
            EXPECT_EQ(m_allocator.m_requests[0].m_size, 16u);
            EXPECT_EQ(m_allocator.m_requests[0].m_locality, 0u);
            ASSERT_EQ(m_prefix.m_calls.size(), 1u);
            // A new record has no earlier content to load, so it is mapped with write alone,
            // unlike v_ptr::modify, which asks for read and write.
            EXPECT_EQ(m_prefix.m_calls[0].m_access, AccessOptions::write);
            EXPECT_EQ(m_prefix.m_calls[0].m_size, 16u);
            EXPECT_EQ(m_space.takeDirtyPages(), 1u);

            v_ptr<o_fixed_pair> reader(m_memspace, object.getAddress());
            EXPECT_EQ(reader->m_first, 3u);
            EXPECT_EQ(reader->m_second, 4u);
        }

        // Runs both ways of creating with the same four option sets. The locality follows no_cache
        // alone: 1 with or without no_flush, 0 for no_flush by itself or no options.
        TEST_F(VObjectTest, TupleFormAndInitNewKeepTheirOptionsAndPickTheLocality)
        {
            struct Case
            {
                FlagSet<AccessOptions> m_options;
                std::uint8_t m_locality;
            };
            for (const Case &c : {Case {{}, 0}, Case {AccessOptions::no_cache, 1},
                                  Case {AccessOptions::no_cache | AccessOptions::no_flush, 1},
                                  Case {AccessOptions::no_flush, 0}}) {
                // List entries outlast their handles, so those of the previous round are dropped
                // here; the check at the end expects exactly the two handles of this round.
                m_memspace.getModified().clear();
                v_object<o_blob_record> object(m_memspace, std::make_tuple(bytesOf("abc"), c.m_options),
                                               int_seq<0>());
                // Three bytes of text plus 6 bytes in front of them make 9; the options in the
                // tuple add nothing to the record.
                EXPECT_EQ(m_allocator.m_requests.back().m_size, 9u);
                EXPECT_EQ(m_allocator.m_requests.back().m_locality, c.m_locality);
                // Write is added for the mapping but not kept: the handle's own access mode
                // remains the set the caller passed.
                EXPECT_EQ(m_prefix.m_calls.back().m_access, c.m_options | AccessOptions::write);
                EXPECT_EQ(object.getAccessMode(), c.m_options);
                EXPECT_EQ(object.getFlags(), vtypeless::RESOURCE_MAPPED);
                EXPECT_EQ(object->data().size(), 3u);

                v_object<o_owner> raw;
                raw.initNew(m_memspace, 24, c.m_options);
                EXPECT_EQ(m_allocator.m_requests.back().m_size, 24u);
                EXPECT_EQ(m_allocator.m_requests.back().m_locality, c.m_locality);
                EXPECT_EQ(m_prefix.m_calls.back().m_size, 24u);
                EXPECT_EQ(raw.getAccessMode(), c.m_options);
                EXPECT_EQ(raw.getFlags(), vtypeless::RESOURCE_MAPPED);
                EXPECT_EQ(raw.getMemspacePtr(), &m_memspace);
                EXPECT_EQ(m_memspace.getModified(), std::vector<vtypeless *>({&object, &raw}));
            }
        }

        TEST_F(VObjectTest, FailedAllocationMapsNothing)
        {
            m_allocator.m_exhausted = true;
            EXPECT_EQ(test::descOf<InternalException>([&] { v_object<o_fixed_pair> object(m_memspace); }),
                      "Allocator: out of memory\n");
            EXPECT_TRUE(m_prefix.m_calls.empty());
            EXPECT_TRUE(m_memspace.getModified().empty());
        }

        TEST_F(VObjectTest, FailedMappingOrBuildingFreesTheAllocationAndUnlists)
        {
            // Stays listed throughout, so the checks can tell removing the failed handle's entry
            // from clearing the whole list.
            v_object<o_fixed_pair> before(m_memspace);
            // One mapping call fails after its allocation has succeeded: two requests are logged,
            // one for each handle, and the second one's memory is freed.
            m_prefix.m_failures = 1;
            EXPECT_EQ(test::descOf<InternalException>([&] { v_object<o_fixed_pair> object(m_memspace); }),
                      "injected mapping failure\n");
            ASSERT_EQ(m_allocator.m_requests.size(), 2u);
            ASSERT_EQ(m_allocator.m_freed.size(), 1u);
            EXPECT_FALSE(m_memspace.isAddressValid(m_allocator.m_freed[0]));
            EXPECT_EQ(m_memspace.getModified(), std::vector<vtypeless *>({&before}));

            // Here the mapping succeeds and the record's constructor throws. The caller still gets
            // the constructor's own exception, after the memory is freed.
            EXPECT_THROW(v_object<o_fragile> object(m_memspace, true), std::runtime_error);
            ASSERT_EQ(m_allocator.m_freed.size(), 2u);
            EXPECT_FALSE(m_memspace.isAddressValid(m_allocator.m_freed[1]));
            EXPECT_EQ(m_memspace.getModified(), std::vector<vtypeless *>({&before}));

            // The freed addresses are handed out again and work.
            v_object<o_fragile> after(m_memspace, false);
            EXPECT_EQ(after->m_value, 1u);
        }

        TEST_F(VObjectTest, VerifiedOpenMapsForReadingWithTheSizeGivenOrAllocated)
        {
            // The handle is a temporary, but its record stays allocated and can be opened by
            // address. It takes 6 + 5 = 11 bytes, the size given below.
            const auto address = v_object<o_blob_record>(m_memspace, bytesOf("hello")).getAddress();
            const std::size_t calls = m_allocator.m_size_realms.size();

            v_object<o_blob_record> given(tag_verified(), mptr(m_memspace, address, AccessOptions::no_cache), 11,
                                          AccessOptions::no_flush);
            EXPECT_EQ(given.getFlags(), vtypeless::RESOURCE_READ);
            EXPECT_EQ(given.getCachedSize(), std::optional<std::uint32_t>(11));
            EXPECT_EQ(m_prefix.m_calls.back().m_size, 11u);
            EXPECT_EQ(m_prefix.m_calls.back().m_access,
                      FlagSet<AccessOptions>({AccessOptions::no_cache, AccessOptions::no_flush, AccessOptions::read}));
            EXPECT_EQ(m_allocator.m_size_realms.size(), calls);
            // Mapped again after a detach (as after a commit): the size given, no allocator asked.
            given.detach();
            EXPECT_EQ(given->data().size(), 5u);
            EXPECT_EQ(m_prefix.m_calls.back().m_size, 11u);
            EXPECT_EQ(m_allocator.m_size_realms.size(), calls);

            // Without a size the allocator is asked, in realm 1 as the last template argument
            // says. It answers with a whole page, which is mapped and cached though the record
            // needs 11 bytes.
            v_object<o_blob_record, 0, 1> allocated(tag_verified(), mptr(m_memspace, address));
            EXPECT_EQ(allocated.getCachedSize(), std::optional<std::uint32_t>(TestDRAMSpace::PAGE));
            EXPECT_EQ(m_prefix.m_calls.back().m_size, TestDRAMSpace::PAGE);
            EXPECT_EQ(m_allocator.m_size_realms.back(), 1u);
            EXPECT_EQ(allocated->data().size(), 5u);
        }

        TEST_F(VObjectTest, VerifiedOpenRefusesRecordsThatDoNotFitOrAreNewer)
        {
            v_object<o_blob_record> object(m_memspace, bytesOf("hello"));
            const auto address = object.getAddress();
            auto open = [&](std::size_t size) { v_object<o_blob_record>(tag_verified(), mptr(m_memspace, address), size); };
            // Eleven bytes fit exactly. Ten cut off the last byte of the text, and one does not
            // even reach the stored length.
            EXPECT_NO_THROW(open(11));
            EXPECT_EQ(test::descOf<BadAddressException>([&] { open(10); }), "Invalid address access\n");
            EXPECT_EQ(test::descOf<BadAddressException>([&] { open(1); }), "Invalid address access\n");

            // A damaged length must not lead the measure past the mapping.
            const std::uint32_t damaged = 0xFFFFFFF0u;
            // The length lies 2 bytes into the record and takes 4. With the 6 bytes before the
            // text, 0xFFFFFFF0 gives 0xFFFFFFF6, which does not wrap in 32 bits and is far larger
            // than the mapping.
            std::memcpy(reinterpret_cast<std::byte *>(&object.modify()) + 2, &damaged, sizeof(damaged));
            EXPECT_EQ(test::descOf<BadAddressException>([&] { open(0); }), "Invalid address access\n");

            // The length is still damaged, so getting the version message instead of the address
            // one shows that the version is looked at before the record is measured.
            object.modify().setStoredVersion(1);
            EXPECT_EQ(test::descOf<InternalException>([&] { open(0); }),
                      "critical internal error - object version invalid!!! Precondition mode, impl version: 0; obj "
                      "version: 1\n");
        }

        TEST(SafeBufTest, ReadsExactlyItsBytes)
        {
            std::byte bytes[8] = {};
            // The end is one past the last byte. Asking for 8 bytes passes and does not move the
            // position; advancing by 8 puts it on the end, where a single further byte is refused.
            safe_buf_t buf(bytes, bytes + 8);
            EXPECT_NO_THROW(buf.assertBound(8));
            buf += 8;
            try {
                buf.assertBound(1);
                FAIL() << "no exception";
            } catch (const BadAddressException &e) {
                EXPECT_EQ(e.getDesc(), "Invalid address access\n");
                EXPECT_EQ(e.getFunction(), "operator()");
                EXPECT_NE(e.getFile().find("core/vspace/safe_buf_t"), std::string::npos);
            }
        }

        // Carries the copies and moves along the chain that led to this object: a new object takes
        // over its source's counts and adds one for the way it was made.
        struct Counted
        {
            int m_copies = 0;
            int m_moves = 0;
            Counted() = default;
            Counted(const Counted &other) : m_copies(other.m_copies + 1), m_moves(other.m_moves) {}
            Counted(Counted &&other) noexcept : m_copies(other.m_copies), m_moves(other.m_moves + 1) {}
        };

        struct Holder
        {
            static inline int s_alive = 0;
            Counted m_counted;
            // Taken by value and moved on, so an lvalue costs one copy and an rvalue none. The
            // live count is shared between tests, so each has to bring it back to 0.
            explicit Holder(Counted counted) : m_counted(std::move(counted)) { ++s_alive; }
            ~Holder() { --s_alive; }
        };

        TEST(MakeSharedVoidTest, CopiesLvaluesMovesRvaluesAndDeletesAsItsType)
        {
            Counted source;
            {
                auto copied = make_shared_void<Holder>(source);
                auto moved = make_shared_void<Holder>(Counted());
                EXPECT_EQ(Holder::s_alive, 2);
                // The lvalue is copied once into the constructor's parameter and then moved into
                // the member; an extra copy inside make_shared_void would show as 2.
                EXPECT_EQ(static_cast<Holder *>(copied.get())->m_counted.m_copies, 1);
                EXPECT_EQ(static_cast<Holder *>(moved.get())->m_counted.m_copies, 0);
            }
            // The pointers are to void, yet the count returns to 0, so each kept the deleter for
            // Holder from its creation.
            EXPECT_EQ(Holder::s_alive, 0);
        }

        TEST(SharedPtrWrapperTest, CopiesShareTheOwner)
        {
            SharedPtrWrapper<Holder> copy;
            {
                SharedPtrWrapper<Holder> first(make_shared_void<Holder>(Counted()));
                copy = first;
                EXPECT_EQ(copy.get(), first.get());
            }
            EXPECT_EQ(Holder::s_alive, 1);
            EXPECT_EQ(copy->m_counted.m_copies, 0);
            // Assigning releases the old object: the count goes from 1 to 2 while both exist and
            // back to 1.
            copy = SharedPtrWrapper<Holder>(std::make_shared<Holder>(Counted()));
            EXPECT_EQ(Holder::s_alive, 1);
            copy = SharedPtrWrapper<Holder>();
            EXPECT_EQ(Holder::s_alive, 0);
            SharedPtrWrapper<Holder> empty_copy(copy);
            EXPECT_FALSE(empty_copy);
        }

        // A handle as tvx_ptr expects it: opens from (memspace, address), creates
        // from (memspace, values...).
        class PairHandle : public v_object<o_fixed_pair>
        {
        public:
            PairHandle(Memspace &memspace, Address address) : v_object<o_fixed_pair>(mptr(memspace, address)) {}
            PairHandle(Memspace &memspace, std::uint64_t first, std::uint64_t second)
                : v_object<o_fixed_pair>(memspace, first, second)
            {
            }
        };

        // The pointer is nothing more than its 64-bit address; the memory space is passed at each
        // use. Together with the next assertion this keeps it fit to be copied as plain bytes.
        static_assert(sizeof(tvx_ptr<PairHandle>) == 8);
        static_assert(std::is_trivially_copyable_v<tvx_ptr<PairHandle>>);

        TEST_F(VObjectTest, TypedAddressesCreateAndOpenTheirHandles)
        {
            tvx_ptr<PairHandle> ptr(m_memspace, std::uint64_t(5), std::uint64_t(6));
            ASSERT_FALSE(ptr.isNull());
            // The transient handle is gone, its list entry stays for the commit.
            EXPECT_EQ(m_memspace.getModified().size(), 1u);
            // Opening binds the address without mapping it, hence no flags; the read of m_first
            // below makes the mapping.
            PairHandle handle = ptr(m_memspace);
            EXPECT_EQ(handle.getFlags(), 0u);
            EXPECT_TRUE(handle.getAccessMode().empty());
            EXPECT_EQ(handle->m_first, 5u);
            EXPECT_EQ(handle->m_second, 6u);
        }

        TEST(TvxPtrTest, NullFailsBeforeTouchingTheMemspace)
        {
            // The pointer is tested for null before the memory space is used, so a
            // default-constructed space is enough to get this message.
            Memspace closed;
            tvx_ptr<PairHandle> null;
            try {
                null(closed);
                FAIL() << "no exception";
            } catch (const InternalException &e) {
                EXPECT_EQ(e.getDesc(), "Use of the uninitialized v_object\n");
                EXPECT_EQ(e.getFunction(), "operator()");
                EXPECT_NE(e.getFile().find("core/vspace/tvx_ptr"), std::string::npos);
            }
        }

        TEST(TvxPtrTest, EqualHashAndOrderByAddress)
        {
            const tvx_ptr<PairHandle> a(4096), b(4096), c(8192);
            EXPECT_EQ(a, b);
            EXPECT_NE(a, c);
            EXPECT_LT(a, c);
            // Addresses compare as unsigned: with all bits set this is the largest one, whereas a
            // signed comparison would see -1 and put it first.
            EXPECT_GT(tvx_ptr<PairHandle>(~0ull), c);
            EXPECT_EQ(std::hash<tvx_ptr<PairHandle>>()(a), 4096u);
            EXPECT_EQ(std::hash<tvx_ptr<PairHandle>>()(a), std::hash<tvx_ptr<PairHandle>>()(b));
        }

    }
}
