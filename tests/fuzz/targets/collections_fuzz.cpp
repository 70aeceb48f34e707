// The packed collection records of stored objects, read from an allocation holding
// the fuzzer's bytes: a tuple item, a sized and a compact tuple, a set and a dict.
// The first byte picks the record; the allocation is the rest, exactly. A record
// that passes its check is opened and read: items walked, members looked up.
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/set/o_set.hpp"
#include "object_model/tuple/o_tuple.hpp"

// Copies the input behind its first byte into a heap block of its own and reads it as one of five
// packed records. The container readers share one order: checkedSizeOf measures the record within
// the block, the result is compared with the block's size, and only then is the record opened and
// walked or searched. The seeds go the other way, from elements through measure and a constructor
// run in place, and get the byte in front that selects their reader.
TVX_FUZZ_TARGET(collections)

namespace
{
    using namespace tvx;
    using namespace tvx::object_model;
    using Element = o_tuple_item::Element;

    std::vector<Element> probes()
    {
        // In a seed's set or dict, "ab", none and true are present while 5 and 0.0 are not, so
        // lookups both hit and miss.
        return {Element::integer(5), Element::string("ab"), Element::none(), Element::floating(0.0),
                Element::boolean(true)};
    }

    // Reaches the items in two ways, by iterator and by index, since each finds an item's place
    // through its own call.
    template <bool COMPACT> void readTuple(const std::byte *at, std::size_t size)
    {
        PackedCheck check(at + size);
        const std::size_t measured = o_tuple<COMPACT>::checkedSizeOf(at, at + size, check);
        // Smaller is fine: bytes may be left over behind the record. Larger would let open and the
        // walk below run past the block.
        tvx::fuzz::check(measured <= size, "tuple inside its allocation");
        // Takes the measured size as well as the end of the block, so this must follow the check
        // above.
        const auto &tuple = o_tuple<COMPACT>::open(at, measured, at + size);
        for (auto it = tuple.begin(); it != tuple.end(); ++it) {
            (void)(*it).sizeOf();
        }
        for (std::uint32_t i = 0; i < tuple.size(); ++i) {
            (void)tuple.item(i).itemKind();
        }
    }

    void readSet(const std::byte *at, std::size_t size)
    {
        PackedCheck check(at + size);
        const std::size_t measured = o_set::checkedSizeOf(at, at + size, check);
        tvx::fuzz::check(measured <= size, "set inside its allocation");
        const o_set &set = o_set::open(at, measured, at + size);
        for (const auto &probe : probes()) {
            (void)set.contains(probe);
        }
    }

    void readDict(const std::byte *at, std::size_t size)
    {
        PackedCheck check(at + size);
        const std::size_t measured = o_dict::checkedSizeOf(at, at + size, check);
        tvx::fuzz::check(measured <= size, "dict inside its allocation");
        const o_dict &dict = o_dict::open(at, measured, at + size);
        // The empty body is enough: stepping from one pair to the next is what is exercised here.
        for (auto it = dict.begin(); it != dict.end(); ++it) {
        }
        for (const auto &probe : probes()) {
            (void)dict.get(probe);
        }
    }

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        if (size == 0) {
            return;
        }
        // The allocation: exactly the bytes, so that a read past it is seen.
        const std::size_t n = size - 1;
        // An input of one byte leaves n at 0. One byte is still allocated then, but the readers
        // get at + 0 as the end and so an empty range.
        auto allocation = std::make_unique<std::byte[]>(n ? n : 1);
        std::memcpy(allocation.get(), data + 1, n);
        const std::byte *at = allocation.get();
        // The remainder maps every byte to a record: 7 reads a compact tuple, as 2 does.
        switch (data[0] % 5) {
            case 0: {
                PackedCheck check(at + n);
                // A lone item is only measured, not opened; items are read as part of the tuples.
                const std::size_t measured = o_tuple_item::checkedSizeOf(at, at + n, check);
                tvx::fuzz::check(measured <= n, "item inside its allocation");
                return;
            }
            case 1: return readTuple<false>(at, n);
            case 2: return readTuple<true>(at, n);
            case 3: return readSet(at, n);
            default: return readDict(at, n);
        }
    }

    tvx::fuzz::Bytes tagged(std::uint8_t kind, const std::vector<std::byte> &bytes)
    {
        // The kind must match the case numbers in fuzzOne, or the seed would be read as another
        // record.
        tvx::fuzz::Bytes out {kind};
        tvx::fuzz::append(out, bytes.data(), bytes.size());
        return out;
    }

    // Elements view their payloads: these outlive them.
    std::vector<Element> elements(const std::vector<std::byte> &nested)
    {
        static const std::vector<std::byte> blob {std::byte {1}, std::byte {2}, std::byte {3}};
        static const std::string long_text(200, 'x');
        std::vector<Element> out {Element::integer(-5),      Element::integer(300), Element::string("ab"),
                                  Element::string(long_text), Element::none(),      Element::boolean(true),
                                  Element::floating(2.5),    Element::bytes(blob),  Element::date(77)};
        // The element only points into nested, so the caller must keep that vector alive and
        // unchanged as long as the elements are used.
        if (!nested.empty()) {
            out.push_back(Element::embeddedTuple(nested.data(), nested.size()));
        }
        return out;
    }

    template <bool COMPACT> std::vector<std::byte> tupleBytes(const std::vector<Element> &items)
    {
        // The constructor writes straight into this buffer, so it must be measured from the same
        // items it is then built from.
        std::vector<std::byte> bytes(o_tuple<COMPACT>::measure(items));
        new (bytes.data()) o_tuple<COMPACT>(items, bytes.data() + bytes.size());
        return bytes;
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        std::vector<tvx::fuzz::Bytes> seeds;
        // Declared before items and kept to the end of the function, because the last element
        // views its bytes.
        const auto inner = tupleBytes<false>({Element::integer(1), Element::string("in")});
        const auto items = elements(inner);
        // One seed for each of the ten elements: the nine fixed ones and the embedded tuple.
        for (const auto &element : items) {
            std::vector<std::byte> bytes(o_tuple_item::measure(element));
            new (bytes.data()) o_tuple_item(element, bytes.data() + bytes.size());
            seeds.push_back(tagged(0, bytes));
        }
        seeds.push_back(tagged(1, tupleBytes<false>(items)));
        seeds.push_back(tagged(2, tupleBytes<true>(items)));
        // The empty tuple, whose walks end at once.
        seeds.push_back(tagged(1, tupleBytes<false>({})));
        {
            const o_set::Elements members(items.begin(), items.end());
            std::vector<std::byte> bytes(o_set::measure(members));
            new (bytes.data()) o_set(members, bytes.data() + bytes.size());
            seeds.push_back(tagged(3, bytes));
        }
        {
            o_dict::Pairs pairs;
            for (std::size_t i = 0; i < items.size(); ++i) {
                // Each key maps to its position in items: -5 to 0, 300 to 1, "ab" to 2.
                pairs.emplace(items[i], Element::integer(static_cast<std::int64_t>(i)));
            }
            std::vector<std::byte> bytes(o_dict::measure(pairs));
            new (bytes.data()) o_dict(pairs, bytes.data() + bytes.size());
            seeds.push_back(tagged(4, bytes));
        }
        return seeds;
    }
}
