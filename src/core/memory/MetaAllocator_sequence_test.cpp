#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "core/memory/MetaAllocator.hpp"
#include "support/MetaBench.hpp"

namespace tvx
{
    namespace
    {

        constexpr std::uint64_t P = 4096;

        // The addresses a seeded program receives, folded into one value: the
        // allocator must hand out exactly these, whatever it keeps to find them
        // faster, for the stored bytes of every program depend on them.
        class AddressDigest
        {
        public:
            void add(std::uint64_t value)
            {
                for (int i = 0; i < 8; ++i) {
                    m_value = (m_value ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
                }
                ++m_count;
            }
            std::uint64_t value() const { return m_value; }
            std::uint64_t count() const { return m_count; }

        private:
            std::uint64_t m_value = 0xCBF29CE484222325ull;
            std::uint64_t m_count = 0;
        };

        struct SequenceCase
        {
            std::uint64_t m_slab_size;
            std::uint32_t m_cache_capacity;
            int m_steps;
            unsigned m_seed;
            // Recorded from the allocator as it searched before anything was kept.
            std::uint64_t m_digest;
            std::uint64_t m_count;
        };

        // Runs of allocations of one size (as a program making many objects of one
        // class does), two sizes taking turns (a record and its string), single
        // ones of any size, unique or not, in both realms and localities; frees of
        // live records, flushes, commits, nested atomic sections ended or
        // cancelled, detaches after a commit, and reopening with or without a
        // commit. Every address (with its instance id) and every refusal goes
        // into the digest.
        class SequenceProgram
        {
        public:
            explicit SequenceProgram(const SequenceCase &c)
                : m_case(c)
                , m_random(c.m_seed)
                , m_meta(std::make_unique<test::MetaBench>(c.m_slab_size, c.m_cache_capacity))
            {
                m_meta->commit();
            }

            ~SequenceProgram()
            {
                while (m_depth > 0) {
                    end();
                }
            }

            void run()
            {
                for (int i = 0; i < m_case.m_steps; ++i) {
                    step();
                }
                while (m_depth > 0) {
                    end();
                }
                m_meta->commit();
                // A last run after reopening: the catalogue as stored decides.
                m_meta->reopen();
                allocRun(40, 24, false);
                allocRun(40, 100, true);
            }

            const AddressDigest &digest() const { return m_digest; }

        private:
            SequenceCase m_case;
            std::mt19937 m_random;
            std::unique_ptr<test::MetaBench> m_meta;
            AddressDigest m_digest;
            std::vector<std::uint64_t> m_live;
            // The live records at the last commit and when each open section began.
            std::vector<std::uint64_t> m_committed;
            std::vector<std::vector<std::uint64_t>> m_sections;
            int m_depth = 0;

            std::uint64_t pickSize()
            {
                static constexpr std::uint64_t SIZES[] = {16, 24, 40, 72, 100, 256, 1000, 3000};
                const unsigned kind = m_random() % 10;
                if (kind < 8) {
                    return SIZES[m_random() % 8];
                }
                return test::randomRecordSize(m_random, P);
            }

            void allocOne(std::uint64_t size, bool unique, std::uint8_t realm, std::uint8_t locality)
            {
                const bool aligned = size > P;
                MetaAllocator &meta = *m_meta->m_meta;
                if (unique) {
                    const auto value = meta.tryAllocUnique(size, 0, aligned, realm, locality);
                    m_digest.add(value ? *value : ~std::uint64_t{0});
                    if (value) {
                        m_live.push_back(*value >> 14);
                    }
                    return;
                }
                const auto address = meta.tryAlloc(size, 0, aligned, realm, locality);
                m_digest.add(address ? std::uint64_t(*address) : ~std::uint64_t{0});
                if (address) {
                    m_live.push_back(*address);
                }
            }

            void allocRun(int n, std::uint64_t size, bool unique)
            {
                const std::uint8_t realm = m_random() % 4 == 0 ? 1 : 0;
                const std::uint8_t locality = m_random() % 3 == 0 ? 1 : 0;
                for (int i = 0; i < n; ++i) {
                    allocOne(size, unique, realm, locality);
                }
            }

            void allocPairs(int n)
            {
                const std::uint64_t record = 16 + 8 * (m_random() % 8);
                const std::uint64_t text = 8 + m_random() % 40;
                for (int i = 0; i < n; ++i) {
                    allocOne(record, true, 0, 0);
                    allocOne(text, false, 0, 0);
                }
            }

            // Anywhere, or the latest ones, performed at once: a group just filled
            // opens again before the next request of its size.
            void freeSome()
            {
                const int n = 1 + static_cast<int>(m_random() % 24);
                const bool latest = m_random() % 2 == 0;
                for (int i = 0; i < n && !m_live.empty(); ++i) {
                    const std::size_t near = std::min<std::size_t>(m_live.size(), 3);
                    const std::size_t at =
                        latest ? m_live.size() - 1 - m_random() % near : m_random() % m_live.size();
                    m_meta->m_meta->free(m_live[at]);
                    m_live[at] = m_live.back();
                    m_live.pop_back();
                }
                if (latest) {
                    m_meta->m_meta->flush();
                }
            }

            void commit()
            {
                m_meta->commit();
                m_committed = m_live;
                if (m_random() % 4 == 0) {
                    m_meta->m_meta->detach();
                }
            }

            void begin()
            {
                m_meta->beginAtomic();
                m_sections.push_back(m_live);
                ++m_depth;
            }

            void end()
            {
                m_meta->endAtomic();
                m_sections.pop_back();
                --m_depth;
            }

            // What the section allocated is gone; what it freed is live again.
            void cancel()
            {
                m_meta->cancelAtomic();
                m_live = std::move(m_sections.back());
                m_sections.pop_back();
                --m_depth;
            }

            void reopen()
            {
                if (m_random() % 2 == 0) {
                    m_meta->commit();
                    m_committed = m_live;
                }
                m_meta->reopen();
                m_live = m_committed;
            }

            void step()
            {
                const unsigned pick = m_random() % 100;
                if (pick < 30) {
                    allocRun(1 + static_cast<int>(m_random() % 120), pickSize(), m_random() % 3 == 0);
                } else if (pick < 45) {
                    allocPairs(1 + static_cast<int>(m_random() % 80));
                } else if (pick < 55) {
                    allocOne(pickSize(), m_random() % 2 == 0, m_random() % 2, m_random() % 2);
                } else if (pick < 75) {
                    freeSome();
                } else if (pick < 78) {
                    m_meta->m_meta->flush();
                } else if (pick < 85) {
                    if (m_depth == 0) {
                        commit();
                    } else {
                        end();
                    }
                } else if (pick < 91) {
                    if (m_depth < 3) {
                        begin();
                    }
                } else if (pick < 97) {
                    if (m_depth > 0) {
                        cancel();
                    }
                } else if (m_depth == 0) {
                    reopen();
                }
            }
        };

        void expectRecorded(const SequenceCase &c)
        {
            SequenceProgram program(c);
            program.run();
            EXPECT_EQ(program.digest().count(), c.m_count);
            EXPECT_EQ(program.digest().value(), c.m_digest) << std::hex << "0x" << program.digest().value();
        }

        class MetaAllocatorSequenceTest : public ::testing::TestWithParam<SequenceCase>
        {
        };

        TEST_P(MetaAllocatorSequenceTest, HandsOutTheRecordedAddresses) { expectRecorded(GetParam()); }

        INSTANTIATE_TEST_SUITE_P(Programs, MetaAllocatorSequenceTest,
                                 ::testing::Values(SequenceCase{128 * P, 4, 300, 5, 0x1b680147bad8efb9, 9715},
                                                   SequenceCase{128 * P, 2, 300, 17, 0xcd9a9e4b40242ab2, 8938},
                                                   SequenceCase{std::uint64_t{64} << 20, 256, 200, 23, 0xffa8f3a83f139b34, 5469}));

        // A page whose instance ids are used up refuses its units to unique
        // requests: each refused unit goes back at the next flush and the search
        // goes on. Where it goes on from, and what the refused units become, is
        // recorded as for the programs above.
        TEST(MetaAllocatorSequenceTest, UniqueRequestsPastTheLastInstanceIdOfAPage)
        {
            test::MetaBench bench(128 * P, 4);
            MetaAllocator &meta = *bench.m_meta;
            AddressDigest digest;
            // Neighbours first, so that the page holds units besides the one reused.
            std::vector<std::uint64_t> kept;
            for (int i = 0; i < 8; ++i) {
                kept.push_back(*meta.tryAllocUnique(48, 0, false, 0, 0) >> 14);
            }
            const std::uint64_t page = kept.front() / P;
            std::uint64_t value = 0;
            for (int i = 0; i < 0x3FFF; ++i) {
                value = *meta.tryAllocUnique(48, 0, false, 0, 0);
                meta.free(value >> 14);
                meta.flush();
            }
            for (int i = 0; i < 6; ++i) {
                value = *meta.tryAllocUnique(48, 0, false, 0, 0);
                digest.add(value);
                EXPECT_NE((value >> 14) / P, page) << i;
            }
            EXPECT_GT(meta.getDeferredFreeCount(), 0u);
            bench.commit();
            EXPECT_EQ(meta.getDeferredFreeCount(), 0u);
            for (int i = 0; i < 6; ++i) {
                digest.add(*meta.tryAlloc(48, 0, false, 0, 0));
            }
            EXPECT_EQ(digest.value(), 0x93621b5bf81e128eull) << std::hex << "0x" << digest.value();
        }

        // Longer programs over more seeds: most of a minute under the sanitizers, so
        // they run with the long memory-space sweep (TVX_MEMSPACE_SWEEP=1); CI runs
        // the programs above.
        class MetaAllocatorSequenceStressTest : public ::testing::TestWithParam<SequenceCase>
        {
        };

        TEST_P(MetaAllocatorSequenceStressTest, HandsOutTheRecordedAddresses)
        {
            if (!std::getenv("TVX_MEMSPACE_SWEEP")) {
                GTEST_SKIP() << "the long programs run with TVX_MEMSPACE_SWEEP=1";
            }
            expectRecorded(GetParam());
        }

        INSTANTIATE_TEST_SUITE_P(Programs, MetaAllocatorSequenceStressTest,
                                 ::testing::Values(SequenceCase{128 * P, 4, 4000, 101, 0xea2d136dbf66c25a, 122607},
                                                   SequenceCase{256 * P, 8, 4000, 202, 0x4b9d0c60b415cd7d, 117931},
                                                   SequenceCase{std::uint64_t{64} << 20, 256, 3000, 303, 0x12c4a12de6e8201b, 94290}));

    }
}
