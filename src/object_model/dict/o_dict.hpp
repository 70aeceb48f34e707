#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "object_model/set/o_set.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace tvx::object_model
{

#pragma pack(push, 1)

    // A key item followed by its value item, back to back.
    class o_dict_pair
    {
    public:
        using Element = o_tuple_item::Element;

        // Writes both items at the pair's address; "Packed value written differs
        // from its measured size" when they would pass `end` (nothing written).
        o_dict_pair(const Element &key, const Element &value, const std::byte *end);
        // Writes a pair at the cursor and moves the cursor past it.
        static o_dict_pair &write(PackedArranger &arranger, const Element &key, const Element &value);

        o_dict_pair(const o_dict_pair &) = delete;
        o_dict_pair &operator=(const o_dict_pair &) = delete;

        static std::size_t measure(const Element &key, const Element &value);

        const o_tuple_item &key() const { return *reinterpret_cast<const o_tuple_item *>(this); }
        const o_tuple_item &value() const;
        std::size_t sizeOf() const;

    };

    // The collision bucket of one hash slot: a compact tuple of its keys, then a
    // compact tuple of their values, both in pairs-area order.
    class o_dict_bucket
    {
    public:
        using Element = o_tuple_item::Element;

        // "Dict bucket key/value count mismatch" when the vectors differ in length;
        // "Packed value written differs from its measured size" past `end`.
        o_dict_bucket(const std::vector<Element> &keys, const std::vector<Element> &values, const std::byte *end);

        o_dict_bucket(const o_dict_bucket &) = delete;
        o_dict_bucket &operator=(const o_dict_bucket &) = delete;

        static std::size_t measure(const std::vector<Element> &keys, const std::vector<Element> &values);
        // Both tuples of count members, their items totalling the given bytes.
        static std::size_t measureForBytes(std::uint32_t count, std::uint32_t keyBytes, std::uint32_t valueBytes);
        // The extra bytes of one more pair in a slot of `count` pairs; "Dict bucket
        // growth exceeds uint32 range" beyond the 32-bit fields.
        static std::size_t measureGrowth(std::uint32_t count, std::uint32_t keyBytes, std::uint32_t valueBytes,
                                         std::uint32_t addedKeySize, std::uint32_t addedValueSize);

        const o_tuple<true> &keys() const { return *reinterpret_cast<const o_tuple<true> *>(this); }
        const o_tuple<true> &values() const;
        std::size_t sizeOf() const;

    };

    // An immutable hash map of key items to value items (docs/records.md): packed
    // count n, packed pairs byte size s, packed bucket byte size b, the pairs, a
    // hash index of cap u32 entries (cap the smallest power of two >= 2n, 0 for
    // n = 0), then one bucket per slot of two or more pairs. Keys hash and compare
    // as the packed set's members; values take no part. The payload of an embedded
    // dict item and the field map of an embedded object; written once, read in
    // place. Every failure is InternalException.
    class o_dict : public PackedHashing<o_dict>
    {
    public:
        using Element = o_tuple_item::Element;

        struct ElementHash
        {
            std::size_t operator()(const Element &element) const { return elementHash(element); }
        };
        struct ElementEqual
        {
            bool operator()(const Element &a, const Element &b) const { return elementsEqual(a, b); }
        };

        // The source of a dict: distinct keys, pairs written in iteration order.
        using Pairs = std::unordered_map<Element, Element, ElementHash, ElementEqual>;
        // The same in a fixed order. REQUIRES: no two keys equal.
        using OrderedPairs = std::vector<std::pair<Element, Element>>;

        // "Dict pair offset exceeds hash index entry capacity" (setPair) or "Dict
        // bucket offset ..." (setBucket) above 0x7FFFFFFE.
        class HashIndexEntry : public PackedHashEntry
        {
        public:
            void setPair(std::uint64_t offset) { place(offset, false, "Dict pair"); }
            void setBucket(std::uint64_t offset) { place(offset, true, "Dict bucket"); }
        };
        static_assert(sizeof(HashIndexEntry) == 4);

        using const_iterator = PackedItemIterator<o_dict_pair>;

        // Builds the dict at its own address in the bytes reserved up to `end`.
        // "Packed value written differs from its measured size", nothing written,
        // when measure(pairs) passes `end`; a pair or bucket written unlike its
        // measure raises the same or "Dict bucket byte size changed during
        // construction", never writing past `end`.
        // P: Pairs or OrderedPairs.
        template <typename P> o_dict(const P &pairs, const std::byte *end);

        o_dict(const o_dict &) = delete;
        o_dict &operator=(const o_dict &) = delete;

        // ---- reading ----

        const o_packed_int<std::uint32_t> &count() const { return o_packed_int<std::uint32_t>::__const_ref(bytes()); }
        std::uint32_t size() const;
        bool empty() const { return size() == 0; }
        const o_packed_int<std::uint32_t> &pairsByteSizeMember() const;
        std::uint32_t pairsByteSize() const;
        const o_packed_int<std::uint32_t> &bucketByteSizeMember() const;

        const std::byte *beginOfPairs() const;
        const_iterator begin() const { return const_iterator(beginOfPairs()); }
        const_iterator end() const { return const_iterator(beginOfPairs() + pairsByteSize()); }
        const o_dict_pair &pairAtOffset(std::uint32_t offset) const;
        const HashIndexEntry *beginOfHashIndex() const;
        HashIndexEntry *beginOfHashIndex();
        const std::byte *beginOfBuckets() const;
        const o_dict_bucket &bucketAtOffset(std::uint32_t offset) const;

        // The value item of the key, or null. A zero double key also finds the
        // other zero, whose hash differs; a value of kinds 249 to 252 is always
        // the one in the pairs area, never a bucket's copy.
        const o_tuple_item *get(const o_tuple_item &key) const;
        const o_tuple_item *get(const Element &key) const;
        bool contains(const Element &key) const { return get(key) != nullptr; }

        std::size_t sizeOf() const;

        // The size of the dict at `at`, every part checked inside [at, area_end):
        // header, pairs (count and items), bucket tuples (equal counts) and every
        // hash entry (at a pair's or a bucket's first byte, never pending), nested
        // payloads through `check` (see PackedCheck for the errors).
        static std::size_t checkedSizeOf(const std::byte *at, const std::byte *area_end, PackedCheck &check);
        // The dict that fills exactly [at, at + size) inside an allocation ending
        // at allocation_end, checked whole (dicts nested in it too).
        static const o_dict &open(const std::byte *at, std::size_t size, const std::byte *allocation_end);

        // ---- building ----

        template <typename P> static std::size_t measure(const P &pairs);
        template <typename P> static std::uint64_t measurePairs(const P &pairs);
        template <typename P> static std::uint64_t measureCollisionBuckets(const P &pairs, std::uint64_t capacity);

        // Hashing and equality as the packed set's (PackedHashing), "Unsupported
        // dict item kind" outside the item kinds.

        // Fills the cap entries from the pairs: a slot's one pair, or the pending
        // mark for two or more. Returns the last pair's offset check.
        static std::uint32_t buildHashIndex(HashIndexEntry *entries, const std::byte *pairs,
                                            std::uint32_t pairsByteSize, std::uint64_t capacity);
        // buildHashIndex, then one bucket per pending slot at `buckets`, never past
        // bucketsEnd ("Dict bucket byte size changed during construction" before a
        // bucket that would); returns the bucket bytes written.
        static std::uint32_t writeCollisionBuckets(HashIndexEntry *entries, const std::byte *pairs,
                                                   std::uint32_t pairsByteSize, std::uint64_t capacity,
                                                   std::byte *buckets, const std::byte *bucketsEnd);

        // Writes the three header fields; the cursor returned stands at the pairs.
        PackedArranger arrangeDictMembers(std::uint32_t count, std::uint32_t pairsByteSize,
                                          std::uint32_t bucketByteSize, const std::byte *end);
        // With the pairs written up to hashIndex: the hash index and the buckets.
        // "Packed value written differs from its measured size" when the pairs are
        // not pairsByteSize bytes or the rest passes `end`; "Dict bucket byte size
        // changed during construction" unless the buckets take bucketByteSize.
        void finishDictConstruction(std::byte *hashIndex, std::uint32_t pairsByteSize, std::uint64_t capacity,
                                    std::uint32_t bucketByteSize, const std::byte *end);

        static constexpr const char *unsupportedKind = "Unsupported dict item kind";

    private:

        struct Header
        {
            std::uint32_t count;
            std::uint32_t pairs;
            std::uint32_t buckets;
            const std::byte *pairsAt;
        };

        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
        std::byte *bytes() { return reinterpret_cast<std::byte *>(this); }
        Header header() const;
        const o_tuple_item *lookup(const Header &h, std::uint64_t cap, const Element &key, std::uint64_t slot) const;
        const o_tuple_item *pairsAreaValue(const Element &key) const;
    };

#pragma pack(pop)

    // A nested check (PackedCheck::NestedCheck) that also checks dicts (251),
    // the rest as checkNestedPayload does.
    void checkNestedDictPayload(std::uint8_t kind, const std::byte *payload, std::size_t size, PackedCheck &check);

    extern template o_dict::o_dict(const o_dict::Pairs &, const std::byte *);
    extern template o_dict::o_dict(const o_dict::OrderedPairs &, const std::byte *);
    extern template std::size_t o_dict::measure(const o_dict::Pairs &);
    extern template std::size_t o_dict::measure(const o_dict::OrderedPairs &);
    extern template std::uint64_t o_dict::measurePairs(const o_dict::Pairs &);
    extern template std::uint64_t o_dict::measurePairs(const o_dict::OrderedPairs &);
    extern template std::uint64_t o_dict::measureCollisionBuckets(const o_dict::Pairs &, std::uint64_t);
    extern template std::uint64_t o_dict::measureCollisionBuckets(const o_dict::OrderedPairs &, std::uint64_t);

}
