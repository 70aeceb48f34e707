#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/memory/Memspace.hpp"
#include "core/vspace/v_ptr.hpp"
#include "support/PrefixBench.hpp"
#include "support/SpyAllocator.hpp"

namespace tvx
{
    namespace
    {

        using test::PrefixBench;

        constexpr std::uint64_t PAGE = 4096;

        // A record of N bytes whose first word is x.
        template <std::size_t N> struct Record
        {
            std::uint64_t x;
            std::byte rest[N - 8];

            static constexpr std::size_t sizeOf() { return N; }
        };

        std::uint64_t storedX(PrefixBench &bench, std::uint64_t address)
        {
            const auto bytes = bench.read(address, 8);
            std::uint64_t x;
            std::memcpy(&x, bytes.data(), 8);
            return x;
        }

        // x = 1, the handle committed (as fixtures do when a section begins); x = 2
        // in a section; x = 3 after it ended: the commit stores 3.
        template <std::size_t N> void writeAcrossASection(std::uint64_t address)
        {
            PrefixBench bench;
            Memspace memspace(bench.m_prefix, std::make_shared<test::SpyAllocator>());
            v_ptr<Record<N>> handle(memspace, address);
            handle.modify().x = 1;
            handle.commit();
            memspace.beginAtomic();
            handle.modify().x = 2;
            memspace.endAtomic();
            handle.modify().x = 3;
            memspace.commit();
            handle.detach();
            bench.open();
            EXPECT_EQ(storedX(bench, address), 3u);

            // The same with the section cancelled: its write is gone, the later one stays.
            Memspace again(bench.m_prefix, std::make_shared<test::SpyAllocator>());
            v_ptr<Record<N>> other(again, address);
            other.modify().x = 4;
            other.commit();
            again.beginAtomic();
            other.modify().x = 5;
            again.cancelAtomic();
            other.modify().x = 6;
            again.commit();
            other.detach();
            bench.open();
            EXPECT_EQ(storedX(bench, address), 6u);
        }

        // A handle that read a record inside a section, after another handle wrote
        // it there: once the section is approved it shows the later writes, once it
        // is cancelled the record as it was before.
        template <std::size_t N> void readAcrossASection(std::uint64_t address)
        {
            PrefixBench bench;
            Memspace memspace(bench.m_prefix, std::make_shared<test::SpyAllocator>());
            v_ptr<Record<N>> reader(memspace, address);
            v_ptr<Record<N>> writer(memspace, address);
            writer.modify().x = 1;
            writer.commit();
            memspace.beginAtomic();
            writer.modify().x = 2;
            EXPECT_EQ(reader->x, 2u);
            memspace.endAtomic();
            writer.modify().x = 3;
            EXPECT_EQ(reader->x, 3u) << "approved";
            writer.commit();

            reader.detach();
            memspace.beginAtomic();
            writer.modify().x = 4;
            EXPECT_EQ(reader->x, 4u);
            memspace.cancelAtomic();
            writer.detach();
            EXPECT_EQ(reader->x, 3u) << "cancelled";
            memspace.commit();
            reader.detach();
            bench.open();
            EXPECT_EQ(storedX(bench, address), 3u);
        }

        TEST(VPtrOnPrefixTest, AHandleReadInASectionFollowsTheRecordAfterItEnds)
        {
            {
                SCOPED_TRACE("page record");
                readAcrossASection<64>(PAGE + 16);
            }
            {
                SCOPED_TRACE("boundary record");
                readAcrossASection<100>(3 * PAGE - 40);
            }
            {
                SCOPED_TRACE("wide record");
                readAcrossASection<2 * PAGE + PAGE / 2>(8 * PAGE);
            }
        }

        TEST(VPtrOnPrefixTest, AHandleWrittenInASectionWritesOnAfterItEnds)
        {
            {
                SCOPED_TRACE("page record");
                writeAcrossASection<64>(PAGE + 16);
            }
            {
                SCOPED_TRACE("boundary record");
                writeAcrossASection<100>(3 * PAGE - 40);
            }
            {
                SCOPED_TRACE("wide record");
                writeAcrossASection<2 * PAGE + PAGE / 2>(8 * PAGE);
            }
        }

    }
}
