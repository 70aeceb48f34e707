/*
 * Checks a simulated file layer that numbers the writes, flushes and fsyncs made through CFile and
 * can end the "process" at a chosen point, leaving on disk just the bytes that would have
 * survived. A test builds the Fault, installs it with ScopedFileLayer, drives a CFile declared
 * inside that scope, and lets it die by a direct call or at a numbered event. The file is then
 * read back with a plain ifstream and compared byte for byte. The Fault is declared outside the
 * scope, so its event list can still be read after the layer is uninstalled.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "core/exception/Exceptions.hpp"
#include "core/storage/CFile.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"

namespace tvx::test
{
    namespace
    {

        using Fault = FaultFileLayer;
        using K = Fault::EventKind;

        // Reads through the standard library, not CFile, so the result is what lies on disk even
        // while a fault layer is installed or dead. Binary mode and the stream buffer copy keep
        // embedded zero bytes, which the tests with holes compare.
        std::string readFile(const std::string &path)
        {
            std::ifstream in(path, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }

        class FaultFileLayerTest : public ::testing::Test
        {
        protected:
            // The unnamed stream creates an empty file and closes it at the end of the statement,
            // so the path exists before a test opens it.
            void SetUp() override { std::ofstream(m_path, std::ios::binary); }

            // first (fsynced), second (flushed), third (still in the buffer), then death.
            std::string survivorOf(const std::function<void(Fault &)> &die)
            {
                // Empties the file again because one test calls this helper many times; bytes left
                // by an earlier run would otherwise show up in the next result.
                std::ofstream(m_path, std::ios::binary | std::ios::trunc);
                Fault fault;
                {
                    // Declared before the CFile, so it is destroyed after it: the file's
                    // destructor still runs against the dead layer and not the real one.
                    ScopedFileLayer scope(fault);
                    CFile file(m_path, AccessType::READ_WRITE);
                    file.write(0, 5, "first");
                    file.fsync();
                    file.write(5, 6, "second");
                    file.flush();
                    file.write(11, 5, "third");
                    die(fault);
                    // The dead process's last calls, its destructor's included, do nothing.
                    file.write(0, 5, "later");
                    file.fsync();
                }
                // Read after the block has closed the file, so a write or close that leaked
                // through after death would show here, for instance as "later" in place of
                // "first".
                return readFile(m_path);
            }

            TempDir m_dir{"tvx-fault"};
            // Initialised from m_dir, so it must stay declared after it.
            std::string m_path = m_dir.file("f");
        };

        TEST_F(FaultFileLayerTest, WriteFsyncWriteDieOnlyTheFirstSurvives)
        {
            Fault fault;
            {
                ScopedFileLayer scope(fault);
                CFile file(m_path, AccessType::READ_WRITE);
                file.write(0, 5, "first");
                file.fsync();
                file.write(5, 6, "second");
                fault.die(Fault::Survival::none);
            }
            EXPECT_EQ(readFile(m_path), "first");
            // A fresh open, through the real layer, sees the same.
            CFile again(m_path, AccessType::READ_ONLY);
            EXPECT_EQ(again.size(), 5u);
        }

        TEST_F(FaultFileLayerTest, SurvivalModes)
        {
            using namespace std::string_literals;
            EXPECT_EQ(survivorOf([](Fault &f) { f.die(Fault::Survival::none); }), "first");
            EXPECT_EQ(survivorOf([](Fault &f) { f.die(Fault::Survival::flushed); }), "firstsecond");
            // The predicate form decides write by write and can keep even bytes that were never
            // flushed: accepting all of them gives 5 + 6 + 5 = 16 bytes. It has no say over
            // fsynced data, so "first" stays below although its offset 0 is refused.
            EXPECT_EQ(survivorOf([](Fault &f) { f.die([](const Fault::Event &) { return true; }); }),
                      "firstsecondthird");
            // A later write without the one before it leaves a hole of zeros.
            EXPECT_EQ(survivorOf([](Fault &f) { f.die([](const Fault::Event &e) { return e.m_offset == 11; }); }),
                      "first\0\0\0\0\0\0third"s);
            std::set<std::string> seen;
            // Each seed runs twice to show that the outcome depends on the seed alone. The set
            // comparison after the loop also needs these 16 seeds to produce both outcomes, so a
            // change to how seeds are used can fail it.
            for (std::uint64_t seed = 0; seed < 16; ++seed) {
                const std::string once = survivorOf([&](Fault &f) { f.die(Fault::Survival::seeded, seed); });
                EXPECT_EQ(survivorOf([&](Fault &f) { f.die(Fault::Survival::seeded, seed); }), once) << seed;
                seen.insert(once);
            }
            // Unflushed bytes never survive; each flushed write may.
            EXPECT_EQ(seen, (std::set<std::string>{"first", "firstsecond"}));
        }

        TEST_F(FaultFileLayerTest, EventsInOrderWithAHookThatReadsAndDies)
        {
            Fault fault;
            std::vector<std::string> seen_by_reader;
            // The hook runs while the scope below is installed, so the reader goes through the
            // fault layer too. The expected list holds five events, which also shows that opening,
            // sizing and closing this reader records none.
            fault.setHook([&](const Fault::Event &event) {
                // Another handle, opened through the same layer, at every event.
                CFile reader(m_path, AccessType::READ_ONLY);
                // Stores event number and file size at that moment: "3:3" means the second write
                // is announced while the file holds just "abc", and "4:12" that its 2 bytes at
                // offset 10 have arrived.
                seen_by_reader.push_back(std::to_string(event.m_number) + ":" + std::to_string(reader.size()));
            });
            fault.dieAt(5, Fault::Survival::flushed);
            {
                ScopedFileLayer scope(fault);
                CFile file(m_path, AccessType::READ_WRITE);
                file.write(0, 3, "abc");
                file.write(10, 2, "de");
                file.fsync();
                // A dead layer drops writes silently but fails reads: this call returns normally
                // and leaves no event, while the read below throws.
                file.write(3, 1, "!");
                EXPECT_TRUE(fault.isDead());
                EXPECT_EQ(descOf<IOException>([&] {
                              char c;
                              file.read(0, 1, &c);
                          }),
                          "CFile::read: fread failed\n");
            }
            // The test calls no flush itself; those numbered 2 and 4 come from CFile, ahead of the
            // write at offset 10 and of the fsync. Changing when CFile flushes shifts the numbers
            // and so the point where dieAt(5) strikes.
            const std::vector<Fault::Event> expected = {
                {1, K::write, m_path, 0, 3, false}, {2, K::flush, m_path, 0, 0, false},
                {3, K::write, m_path, 10, 2, false}, {4, K::flush, m_path, 0, 0, false},
                {5, K::fsync, m_path, 0, 0, false},
            };
            EXPECT_EQ(fault.events(), expected);
            // Before each event takes effect; writes reach the system at once.
            EXPECT_EQ(seen_by_reader, (std::vector<std::string>{"1:0", "2:3", "3:3", "4:12", "5:12"}));
            // Died at the fsync, before it: what was flushed stays, as after kill -9.
            EXPECT_EQ(readFile(m_path), std::string("abc\0\0\0\0\0\0\0de", 12));
        }

        TEST_F(FaultFileLayerTest, DeathAtAnFsyncByPowerLossKeepsOnlyTheEarlierFsync)
        {
            Fault fault;
            // Event 6 is the second fsync, since an fsync after a write counts as a flush and an
            // fsync. Death comes before it takes effect, so "cd", flushed at event 5, is lost.
            fault.dieAt(6, Fault::Survival::none);
            {
                ScopedFileLayer scope(fault);
                CFile file(m_path, AccessType::READ_WRITE);
                file.write(0, 2, "ab");
                file.fsync();
                file.write(2, 2, "cd");
                file.fsync();
            }
            // Events: write, flush, fsync, write, flush, fsync (dies here).
            EXPECT_EQ(fault.events().size(), 6u);
            EXPECT_EQ(readFile(m_path), "ab");
        }


        TEST_F(FaultFileLayerTest, ADeathAtAWriteTearsItToSomeOfItsSectors)
        {
            // 100 bytes durable, 50 flushed but not synced, then a write over three
            // sectors: [100, 512), [512, 1024), [1024, 1200).
            const std::string old_bytes(1200, 'o'), new_bytes(1100, 'n');
            const auto survivor = [&](Fault::Survival survival, Fault::Tear tear) {
                // Written before the layer is installed, so the fault has no record of these bytes
                // and they survive every mode. The later write ends at 100 + 1100 = 1200, exactly
                // the file's end, so the size stays the same however it is torn.
                std::ofstream(m_path, std::ios::binary | std::ios::trunc) << old_bytes;
                Fault fault;
                {
                    ScopedFileLayer scope(fault);
                    CFile file(m_path, AccessType::READ_WRITE);
                    file.write(0, 50, std::string(50, 'f').data());
                    file.flush();
                    // Events: write, flush, write.
                    fault.dieAt(3, survival, 0, tear);
                    file.write(100, new_bytes.size(), new_bytes.data());
                    EXPECT_TRUE(fault.isDead());
                }
                return readFile(m_path);
            };
            // The first 100 bytes lie before the torn write and show separately whether the
            // flushed 'f' bytes survived.
            const std::string flushed = std::string(50, 'f') + std::string(50, 'o');
            const std::string none = std::string(50, 'o') + std::string(50, 'o');
            // Sector i spans cut[i] to cut[i + 1], and cut[n] is where a landed prefix of n
            // sectors ends. For n = 2 that gives 100 + 924 new + 176 old = 1200 bytes.
            const std::size_t cut[] = {100, 512, 1024, 1200};
            EXPECT_EQ(Fault::sectorCount(100, 1100), 3u);
            for (std::size_t n = 0; n <= 3; ++n) {
                std::string want = flushed + std::string(cut[n] - 100, 'n') + std::string(1200 - cut[n], 'o');
                EXPECT_EQ(survivor(Fault::Survival::flushed, Fault::Tear::prefix(n)), want) << n;
            }
            // The torn write lands whatever became of the earlier ones.
            EXPECT_EQ(survivor(Fault::Survival::none, Fault::Tear::prefix(1)),
                      none + std::string(412, 'n') + std::string(688, 'o'));
            // A default Tear lands nothing of the dying write, the same result as prefix(0).
            EXPECT_EQ(survivor(Fault::Survival::flushed, Fault::Tear{}), flushed + std::string(1100, 'o'));
            std::set<std::string> seen;
            for (std::uint64_t seed = 0; seed < 32; ++seed) {
                const std::string once = survivor(Fault::Survival::flushed, Fault::Tear::subset(seed));
                EXPECT_EQ(survivor(Fault::Survival::flushed, Fault::Tear::subset(seed)), once) << seed;
                // Each sector is whole: all new or all old.
                for (std::size_t i = 0; i < 3; ++i) {
                    const std::string sector = once.substr(cut[i], cut[i + 1] - cut[i]);
                    EXPECT_TRUE(sector == std::string(sector.size(), 'n') || sector == std::string(sector.size(), 'o'))
                        << seed << " " << i;
                }
                seen.insert(once);
            }
            // Three sectors that land or not independently give 2 * 2 * 2 = 8 results, nothing and
            // everything included. The 32 seeds must reach them all.
            EXPECT_EQ(seen.size(), 8u);
        }

        TEST_F(FaultFileLayerTest, ATornWritePastTheEndGrowsTheFileOnlyByItsLandedSectors)
        {
            Fault fault;
            {
                ScopedFileLayer scope(fault);
                CFile file(m_path, AccessType::READ_WRITE);
                file.write(0, 4, "head");
                file.fsync();
                // Events: write, flush, fsync, write.
                fault.dieAt(4, Fault::Survival::none, 0, Fault::Tear::prefix(1));
                // Starts beyond the 4 bytes present. With one sector landed the file ends at 1024,
                // not 1100: 4 + 996 + 24 bytes.
                file.write(1000, 100, std::string(100, 'x').data());
            }
            // Only the sector [1000, 1024) of the three landed; the gap reads as zeros.
            EXPECT_EQ(readFile(m_path), "head" + std::string(996, '\0') + std::string(24, 'x'));
        }

        TEST_F(FaultFileLayerTest, AKillLeavesItsWritesUnsyncedForTheNextProcess)
        {
            // One process writes "first" (synced) and "second" (flushed) and is
            // killed; the next writes "third" and maybe syncs; then the power fails.
            const auto survivor = [&](bool next_syncs) {
                std::ofstream(m_path, std::ios::binary | std::ios::trunc);
                // One Fault spans both processes, because it has to remember across the kill which
                // bytes were never synced.
                Fault fault;
                {
                    ScopedFileLayer scope(fault);
                    {
                        // The inner block destroys the first process's file while the layer is
                        // still dead; after revive its destructor would act as a live one.
                        CFile file(m_path, AccessType::READ_WRITE);
                        file.write(0, 5, "first");
                        file.fsync();
                        file.write(5, 6, "second");
                        file.flush();
                        fault.die(Fault::Survival::flushed);
                    }
                    EXPECT_EQ(readFile(m_path), "firstsecond");
                    fault.revive();
                    CFile file(m_path, AccessType::READ_WRITE);
                    EXPECT_EQ(file.size(), 11u);
                    file.write(11, 5, "third");
                    file.flush();
                    // The second process's fsync covers the whole file, so it also makes durable
                    // the "second" that the killed process had merely flushed.
                    if (next_syncs) {
                        file.fsync();
                    }
                    // Flushed after the optional fsync, so the power loss takes it in both cases.
                    file.write(16, 1, "!");
                    file.flush();
                    fault.die(Fault::Survival::none);
                }
                return readFile(m_path);
            };
            // Without a sync, "second" is lost although it was readable after the kill and the
            // next process saw 11 bytes.
            EXPECT_EQ(survivor(false), "first");
            EXPECT_EQ(survivor(true), "firstsecondthird");
        }
    }
}
