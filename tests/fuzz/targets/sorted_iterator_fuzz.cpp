// The sorted forms a caller passes in: an iterator factory (deserializeIteratorFactory),
// a sorted iterator (deserializeSortedIterator) and a range factory of either key
// type read after its type (deserializeRangeIteratorFactory). The first byte picks
// the reader. What decodes is walked and written again, and that form decodes.
#include "fuzz/query_space.hpp"

// The first byte of an input selects one of four readers and the rest is the serialized form it
// decodes against one shared snapshot. A decoded object is drained through the iterators it
// creates, so that faults which show only while walking are reached too. Factories and sorted
// iterators are then serialized and decoded a second time. The seeds are real forms from the same
// query space, each with its reader's number in front.
TVX_FUZZ_TARGET(sorted_iterator)

namespace
{
    using namespace tvx;
    using tvx::fuzz::QuerySpace;

    // read must take its position by reference and advance it: the final check compares that
    // position with the end, so a reader that stops short of what serialize wrote fails here.
    template <typename T, typename Read> void readBack(const T &form, Read read)
    {
        serial::Buffer again;
        form.serialize(again);
        auto from = again.cbegin();
        read(from, again.cend());
        tvx::fuzz::check(from == again.cend(), "a written form reads back whole");
    }

    void readFactory(Snapshot &snapshot, const serial::Buffer &bytes)
    {
        // at moves past the decoded form, and bytes left after it are ignored; only the rewritten
        // form has to be consumed whole.
        auto at = bytes.cbegin();
        auto factory = deserializeIteratorFactory<UniqueAddress>(snapshot, at, bytes.cend());
        tvx::fuzz::check(factory != nullptr, "a factory");
        tvx::fuzz::drain(*factory->createBaseIterator());
        tvx::fuzz::drain(*factory->createFTIterator());
        readBack(*factory, [&](serial::const_iterator &from, serial::const_iterator end) {
            (void)deserializeIteratorFactory<UniqueAddress>(snapshot, from, end);
        });
    }

    void readSorted(Snapshot &snapshot, const serial::Buffer &bytes)
    {
        auto at = bytes.cbegin();
        auto sorted = deserializeSortedIterator<UniqueAddress>(snapshot, at, bytes.cend());
        tvx::fuzz::check(sorted != nullptr, "a sorted iterator");
        // A sorted iterator may have no full-text style query to start, in which case beginFTQuery
        // gives null and only the sorted walks run.
        if (auto query = sorted->beginFTQuery()) {
            tvx::fuzz::drain(*query);
        }
        tvx::fuzz::drain(*sorted->beginSorted());
        // Walks the iterator itself, after the separate one from beginSorted. The write below
        // therefore serializes an iterator that has already been drained.
        tvx::fuzz::drain(*sorted);
        readBack(*sorted, [&](serial::const_iterator &from, serial::const_iterator end) {
            (void)deserializeSortedIterator<UniqueAddress>(snapshot, from, end);
        });
    }

    // K comes from the selector byte and not from the data, so the bytes start after the key type.
    // The check ends with the walk; nothing is written back here.
    template <typename K> void readRangeFactory(Snapshot &snapshot, const serial::Buffer &bytes)
    {
        auto at = bytes.cbegin();
        auto factory = deserializeRangeIteratorFactory<K, UniqueAddress>(snapshot, at, bytes.cend());
        tvx::fuzz::check(factory != nullptr, "a range factory");
        tvx::fuzz::drain(*factory->createFTIterator());
    }

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        // The selector is read from data[0], so an empty input has to leave first. An input of one
        // byte passes and gives its reader an empty buffer.
        if (size == 0) {
            return;
        }
        Snapshot &snapshot = QuerySpace::get().snapshot();
        const serial::Buffer bytes = tvx::fuzz::bufferOf(data + 1, size - 1);
        // A first byte of 6 gives 6 % 4 = 2, the reader for long keys.
        switch (data[0] % 4) {
            case 0: return readFactory(snapshot, bytes);
            case 1: return readSorted(snapshot, bytes);
            case 2: return readRangeFactory<long>(snapshot, bytes);
            default: return readRangeFactory<unsigned long>(snapshot, bytes);
        }
    }

    // Puts the selector in front of the form and leaves out its first skip bytes, so skip must not
    // exceed the form's size. A form of 20 bytes with skip 2 becomes 1 + 18 = 19 bytes.
    tvx::fuzz::Bytes tagged(std::uint8_t reader, const tvx::fuzz::Bytes &form, std::size_t skip = 0)
    {
        tvx::fuzz::Bytes out {reader};
        out.insert(out.end(), form.begin() + static_cast<std::ptrdiff_t>(skip), form.end());
        return out;
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        QuerySpace &space = QuerySpace::get();
        std::vector<tvx::fuzz::Bytes> seeds;
        const auto bounded = tvx::fuzz::serialized(space.factory({2, true, 8, false}, true));
        const auto open = tvx::fuzz::serialized(space.factory({}, false));
        seeds.push_back(tagged(0, bounded));
        seeds.push_back(tagged(0, open));
        // The range factory readers take the form after its 2-byte type.
        seeds.push_back(tagged(2, bounded, 2));
        seeds.push_back(tagged(3, open, 2));
        seeds.push_back(tagged(1, tvx::fuzz::serialized(*space.m_sorts.sort(std::nullopt, true, false))));
        seeds.push_back(tagged(1, tvx::fuzz::serialized(*space.m_sorts.sort(std::set<std::uint64_t> {1, 5, 9}, false, true))));
        // A sort over another sort: sortOver takes inner by move, so inner is not to be used after
        // the next line.
        auto inner = space.m_sorts.sort(std::set<std::uint64_t> {2, 3, 7}, true, true);
        seeds.push_back(tagged(1, tvx::fuzz::serialized(*space.m_sorts.sortOver(std::move(inner), false, false))));
        return seeds;
    }
}
