// Writes the seeds of every fuzz target (or of those named) into
// <corpus>/<target>/seed-<n>:
//     tarvex_fuzz_seeds CORPUS_DIR [TARGET...]
// Or, where no libFuzzer is at hand, tries random mutations of each corpus input
// (no coverage guidance): the input being tried is kept in WORK_DIR/<target>/current,
// so that it is there after a crash, and one that raises anything but a tvx
// exception is kept as WORK_DIR/<target>/fault-<n>:
//     tarvex_fuzz_seeds --mutate RUNS CORPUS_DIR WORK_DIR [TARGET...]
// Or runs the given inputs of one target, as the tests replay them:
//     tarvex_fuzz_seeds --run TARGET FILE...
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>

#include "fuzz/fuzz_target.hpp"

namespace
{
    namespace fs = std::filesystem;
    using tvx::fuzz::Bytes;

    // Replaces what the file held. The stream closes on return, so the bytes have left this
    // process's buffer before the caller goes on; mutate relies on that to find the input after a
    // crash.
    void writeFile(const fs::path &path, const Bytes &bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    Bytes readFile(const fs::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        // Stream buffer iterators read raw bytes, whitespace included. The extra parentheses keep
        // the line from being parsed as a function declaration.
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // Takes the input by value, so the corpus copy held by the caller stays as it was. Applies one
    // to four edits in turn, each at a position drawn from the length the previous edit left.
    Bytes mutated(Bytes bytes, std::mt19937_64 &random)
    {
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < edits; ++i) {
            // An empty input gets position 0, which avoids a remainder by zero. The edits that
            // touch an existing byte check for emptiness themselves.
            const std::size_t at = bytes.empty() ? 0 : random() % bytes.size();
            switch (random() % 6) {
                case 0:
                    if (!bytes.empty()) {
                        bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
                    }
                    break;
                case 1:
                    if (!bytes.empty()) {
                        bytes[at] = static_cast<std::uint8_t>(random());
                    }
                    break;
                case 2: {
                    static const std::uint8_t interesting[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFE, 0x40};
                    // The run is cut at the end of the input: with 10 bytes and at = 7 it covers
                    // at most 3. On an empty input n is 0 and nothing is written.
                    const std::size_t n = std::min<std::size_t>(1 + random() % 8, bytes.size() - at);
                    for (std::size_t k = 0; k < n; ++k) {
                        bytes[at + k] = interesting[random() % sizeof(interesting)];
                    }
                    break;
                }
                case 3:
                    // The one edit that lengthens the input, and so the one that can bring an
                    // emptied input back to having bytes.
                    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
                    break;
                case 4:
                    if (!bytes.empty()) {
                        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
                    }
                    break;
                default:
                    // Cuts the input at the position; at = 0 leaves it empty.
                    bytes.resize(at);
                    break;
            }
        }
        return bytes;
    }

    int mutate(long runs, const fs::path &corpus, const fs::path &work, const std::set<std::string> &wanted)
    {
        // A fixed seed makes a run repeatable, given the same targets and the same order of corpus
        // files. The generator is shared by the targets, so leaving one out changes the edits the
        // later ones get.
        std::mt19937_64 random(20261216);
        int faults = 0;
        for (const auto &target : tvx::fuzz::targets()) {
            if (!wanted.empty() && !wanted.count(target.name)) {
                continue;
            }
            std::vector<Bytes> inputs;
            // The target's corpus directory has to exist, since the iterator throws when it cannot
            // open it.
            for (const auto &entry : fs::directory_iterator(corpus / target.name)) {
                inputs.push_back(readFile(entry.path()));
            }
            const fs::path dir = work / target.name;
            fs::create_directories(dir);
            int found = 0;
            // With no inputs the loop is skipped, as the pick below would take a remainder by
            // zero.
            for (long i = 0; i < runs && !inputs.empty(); ++i) {
                const Bytes input = mutated(inputs[random() % inputs.size()], random);
                // Written before the target runs: a crash ends the process at once, and nothing
                // could be saved afterwards.
                writeFile(dir / "current", input);
                try {
                    tvx::fuzz::runGuarded(target.run, input.data(), input.size());
                } catch (const std::exception &e) {
                    std::fprintf(stderr, "%s: %s\n", target.name, e.what());
                    // Numbered by the run and not by the fault, so a first fault in run 17 is
                    // fault-17.
                    writeFile(dir / ("fault-" + std::to_string(i)), input);
                    ++found;
                }
            }
            std::printf("%s: %ld runs, %d faults\n", target.name, runs, found);
            std::fflush(stdout);
            faults += found;
        }
        return faults ? 1 : 0;
    }
}

int main(int argc, char **argv)
{
    // Replays the files in the order given. Nothing is caught here, so an exception that leaves
    // runGuarded ends the program instead of being counted.
    if (argc >= 4 && std::string(argv[1]) == "--run") {
        for (const auto &target : tvx::fuzz::targets()) {
            if (target.name != std::string(argv[2])) {
                continue;
            }
            for (int i = 3; i < argc; ++i) {
                const Bytes input = readFile(argv[i]);
                tvx::fuzz::runGuarded(target.run, input.data(), input.size());
                std::printf("%s: decodes or raises\n", argv[i]);
            }
            return 0;
        }
        std::fprintf(stderr, "no fuzz target %s\n", argv[2]);
        return 2;
    }
    if (argc >= 5 && std::string(argv[1]) == "--mutate") {
        // Targets start at argv[5]; with none given the set is empty, which mutate takes as every
        // target.
        return mutate(std::stol(argv[2]), argv[3], argv[4], std::set<std::string>(argv + 5, argv + argc));
    }
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [TARGET...]\n       %s --mutate RUNS CORPUS_DIR WORK_DIR [TARGET...]\n",
                     argv[0], argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    // The argc check above makes argv + 2 at most argv + argc, so the range is valid and empty
    // when only the directory is given.
    const std::set<std::string> wanted(argv + 2, argv + argc);
    for (const auto &target : tvx::fuzz::targets()) {
        if (!wanted.empty() && !wanted.count(target.name)) {
            continue;
        }
        const auto dir = root / target.name;
        fs::create_directories(dir);
        const auto seeds = target.seeds();
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            // Seeds of the same number are overwritten; other files in the directory stay.
            writeFile(dir / ("seed-" + std::to_string(i)), seeds[i]);
        }
        std::printf("%s: %zu seeds\n", target.name, seeds.size());
    }
    return 0;
}
