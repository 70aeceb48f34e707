// The workspace on real files under /tmp, in real time: a commit of 1,000 changed
// small records through the fixture beside the same number of pages written and
// flushed by the storage alone; an open (and close) of an existing prefix of
// 10,000 records beside an open of its file by the storage, and beside an open of
// a prefix of 10 records; the commit case again with each record a stored object
// registered with the prefix's garbage collector, beside the plain one.

#include <Python.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "bench_pair.hpp"
#include "bench_scratch.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/serialization/Base.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/vspace/v_object.hpp"
#include "support/TestStoredTypes.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/GC0.hpp"
#include "workspace/LockFlags.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::bench
{

    namespace
    {

#pragma pack(push, 1)
        // Packed, so that the compiler puts no padding between or after the fields. storageCommit
        // relies on sizeof of this type to find the page of a record's last byte.
        struct o_small : o_fixed<o_small>
        {
            std::uint64_t m_value;
            explicit o_small(std::uint64_t value) : m_value(value) {}
            // The argument is ignored, since the size is the same for every value.
            static constexpr std::size_t measure(std::uint64_t = 0) { return sizeof(o_small); }
        };
#pragma pack(pop)

        // Records changed before each commit. The commit cases count one operation per commit and
        // not per record, so their figures scale with this number.
        constexpr std::uint64_t CHANGED_RECORDS = 1000;

        // A prefix "p" of `count` committed records under a scratch root.
        std::vector<std::uint64_t> makePrefix(const std::string &root, std::uint64_t count)
        {
            Workspace ws(root);
            swine_ptr<Fixture> fixture = ws.getFixtureEx("p", AccessType::READ_WRITE);
            // Positions within the prefix and not pointers, so they stay usable after this
            // workspace closes and another one opens the same file.
            std::vector<std::uint64_t> addresses;
            {
                FixtureLock lock(fixture);
                for (std::uint64_t i = 0; i < count; ++i) {
                    // Record i starts with the value i. The v_object itself is a temporary that
                    // goes at once; only the address is kept.
                    addresses.push_back(v_object<o_small>(*lock, i).getAddress());
                }
            }
            ws.commit();
            // Closed before returning, because each caller opens the same file again, through a
            // Workspace or a BDevStorage.
            ws.close(false);
            return addresses;
        }

        // A round takes the lock, sets all 1000 records and commits, and all of that is timed, not
        // the commit alone. Making the prefix and opening it again come before the loop.
        void fixtureCommit(benchmark::State &state)
        {
            startPython();
            ScratchDir dir;
            const std::vector<std::uint64_t> addresses = makePrefix(dir.path(), CHANGED_RECORDS);
            Workspace ws(dir.path());
            swine_ptr<Fixture> fixture = ws.getFixtureEx("p", AccessType::READ_WRITE);
            // Raised before each round's writes, so each round writes a value the round before did
            // not, and no commit finds all the records unchanged.
            std::uint64_t round = 0;
            for (auto _ : state) {
                ++round;
                {
                    FixtureLock lock(fixture);
                    for (std::uint64_t address : addresses) {
                        v_object<o_small> record(mptr(*lock, address));
                        record.modify().m_value = round;
                    }
                }
                // False is treated as a failed case, since a round that committed nothing would
                // make the figure look better than it is.
                if (!fixture->commit()) {
                    state.SkipWithError("nothing committed");
                    break;
                }
            }
            ws.close(false);
            countOps(state, state.iterations());
        }

        // The commit case over stored objects held by their wrappers, each registered
        // with the collector, so every commit also asks the collector about them.
        void collectedCommit(benchmark::State &state)
        {
            startPython();
            ScratchDir dir;
            test::registerTestStoredTypes();
            Workspace ws(dir.path());
            swine_ptr<Fixture> fixture = ws.getFixtureEx("p", AccessType::READ_WRITE);
            // The collector has to be in place before the objects are made, so that each of them
            // can register with it.
            fixture->createGC0(fixture);
            std::vector<std::unique_ptr<test::TestObject>> objects;
            objects.reserve(CHANGED_RECORDS);
            {
                FixtureLock lock(fixture);
                for (std::uint64_t i = 0; i < CHANGED_RECORDS; ++i) {
                    objects.push_back(std::make_unique<test::TestObject>(fixture, 0, 1, 1));
                }
            }
            // Commits the creation of the objects off the clock, which leaves only changes for the
            // timed rounds.
            fixture->commit();
            std::uint32_t round = 0;
            for (auto _ : state) {
                ++round;
                {
                    FixtureLock lock(fixture);
                    for (auto &object : objects) {
                        object->modify().values()[0] = round;
                    }
                }
                if (!fixture->commit()) {
                    state.SkipWithError("nothing committed");
                    break;
                }
            }
            // The wrappers refer to objects in the prefix, so they go before the workspace closes.
            objects.clear();
            ws.close(false);
            countOps(state, state.iterations());
        }

        // The pages the records of the commit case lie on, written and flushed at a
        // new state each round.
        void storageCommit(benchmark::State &state)
        {
            startPython();
            ScratchDir dir;
            const std::vector<std::uint64_t> addresses = makePrefix(dir.path(), CHANGED_RECORDS);
            // A set, as many records share a page and each page is to be written once per round.
            std::set<std::uint64_t> pages;
            for (std::uint64_t address : addresses) {
                pages.insert(address / PAGE_SIZE);
                // Adds the page of the record's last byte, for a record that crosses a boundary.
                // With pages of 4096 bytes and a record of 8, address 4092 covers bytes 4092 to
                // 4099 and gives pages 0 and 1. Two entries are enough as long as a record is no
                // longer than a page.
                pages.insert((address + sizeof(o_small) - 1) / PAGE_SIZE);
            }
            BDevStorage storage(dir.path() + "/p.tvx", AccessType::READ_WRITE, LockFlags(true));
            // Starts from the highest state already in the file, so the first round, which adds
            // one, writes under a number not yet used: a maximum of 1 gives 2.
            std::uint32_t state_num = storage.getMaxStateNum();
            std::vector<std::uint8_t> image(PAGE_SIZE, 0x5a);
            for (auto _ : state) {
                ++state_num;
                for (std::uint64_t page : pages) {
                    // Puts the round's state number in the first four bytes, so a page's content
                    // differs from one round to the next.
                    std::memcpy(image.data(), &state_num, sizeof(state_num));
                    storage.write(page * PAGE_SIZE, state_num, PAGE_SIZE, image.data());
                }
                if (!storage.flush(nullptr)) {
                    state.SkipWithError("nothing committed");
                    break;
                }
            }
            storage.close();
            countOps(state, state.iterations());
        }

        // records sets only how large the prefix is; the loop does the same for any size. The
        // Workspace is built before the loop and stays open, so the time is that of opening and
        // closing the one prefix.
        void workspaceOpen(benchmark::State &state, std::uint64_t records)
        {
            startPython();
            ScratchDir dir;
            makePrefix(dir.path(), records);
            Workspace ws(dir.path());
            const PrefixName name("p");
            for (auto _ : state) {
                ws.open(name, AccessType::READ_ONLY);
                ws.close(name);
            }
            ws.close(false);
            countOps(state, state.iterations());
        }

        // The constructor opens the file and close ends it, and both are timed, to match the open
        // and close in workspaceOpen. The prefix has the same 10,000 records.
        void storageOpen(benchmark::State &state)
        {
            startPython();
            ScratchDir dir;
            makePrefix(dir.path(), 10'000);
            const std::string file = dir.path() + "/p.tvx";
            for (auto _ : state) {
                BDevStorage storage(file, AccessType::READ_ONLY, LockFlags());
                storage.close();
            }
            countOps(state, state.iterations());
        }

        // Waiting for the disk takes little processor time, so the library must judge the runs by
        // the wall clock.
        void realTime(benchmark::internal::Benchmark &b) { b.UseRealTime(); }

        // fixtureCommit is the measured side of the first pair and the baseline of the second, and
        // the open of 10,000 records is the first side of two pairs. The results of addPair are
        // not looked at, so every pair is attempted and true is returned in any case.
        bool registerWorkspace()
        {
            addPair("workspace.commit_1000_records", "Fixture::commit", fixtureCommit, "BDevStorage_pages",
                    storageCommit, realTime);
            addPair("workspace.commit_1000_collected", "GC0_instances", collectedCommit, "plain_records", fixtureCommit,
                    realTime);
            addPair("workspace.open_10000_records", "Workspace::open",
                    [](benchmark::State &state) { workspaceOpen(state, 10'000); }, "BDevStorage_open", storageOpen,
                    realTime);
            addPair("workspace.open_10000_vs_10", "10000_records",
                    [](benchmark::State &state) { workspaceOpen(state, 10'000); }, "10_records",
                    [](benchmark::State &state) { workspaceOpen(state, 10); }, realTime);
            return true;
        }

        // Exists for its initialiser, which runs the registration before main.
        const bool registered = registerWorkspace();

    }

}
