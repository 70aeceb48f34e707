#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "object_model/tuple/o_tuple.hpp"

namespace tvx::object_model
{

    // Hashing, equality and conversion of packed items and Elements, shared by the
    // packed set and dict; `unsupported` is the text raised for a kind outside the
    // item kinds ("Unsupported set item kind", "Unsupported dict item kind").
    struct PackedItems
    {
        using Element = o_tuple_item::Element;

        // The 32-bit fold of MurmurHash64A over the bytes, seed widened to 64 bits.
        static std::uint32_t hashBytes(const void *data, std::size_t length, std::uint32_t seed);
        // The seed of a kind; 247, 248 and 253 take those of 2, 23 and 4.
        static std::uint32_t seedOf(std::uint8_t kind);
        static bool bytesEqual(const void *a, const void *b, std::size_t length)
        {
            return length == 0 || std::memcmp(a, b, length) == 0;
        }

        // An Element with a payload writer is hashed from a scratch copy of what it
        // writes.
        static std::uint32_t elementHash(const Element &element, const char *unsupported);
        static std::uint32_t itemHash(const o_tuple_item &item, const char *unsupported);
        static bool elementsEqual(const Element &a, const Element &b, const char *unsupported);
        static bool itemEqualsElement(const o_tuple_item &item, const Element &element, const char *unsupported);
        // The Element of a stored item, pointing into the record: 2 and 23 become
        // 247 and 248, 4 is narrowed to 253 where it fits.
        static Element elementFromItem(const o_tuple_item &item, const char *unsupported);

        // The other zero of a floating 0.0 or -0.0 (they compare equal but hash
        // apart); false for any other Element.
        static bool otherZero(const Element &element, Element &other);

        // 0 for n = 0, else the smallest power of two at least 2n.
        static std::uint64_t hashIndexCapacity(std::uint64_t n);

        // The value as u32; label + " exceeds uint32 range" above 0xFFFFFFFF.
        static std::uint32_t checkedUint32Size(std::uint64_t value, const char *label);
        // The value as u32; label + " offset exceeds hash index entry capacity"
        // above 0x7FFFFFFE.
        static std::uint32_t checkedHashIndexOffset(std::uint64_t value, const char *label);
    };

    // The hashing and equality of a packed container T (o_set, o_dict) under its
    // own text for an unsupported kind, T::unsupportedKind.
    template <typename T> struct PackedHashing
    {
        using Element = o_tuple_item::Element;

        static std::uint64_t hashIndexCapacity(std::uint64_t n) { return PackedItems::hashIndexCapacity(n); }
        static std::uint64_t hashIndexByteSize(std::uint64_t n) { return 4 * hashIndexCapacity(n); }
        static std::uint32_t checkedUint32Size(std::uint64_t value, const char *label)
        {
            return PackedItems::checkedUint32Size(value, label);
        }
        static std::uint32_t checkedHashIndexOffset(std::uint64_t value, const char *label)
        {
            return PackedItems::checkedHashIndexOffset(value, label);
        }
        static std::uint32_t hashBytes(const void *data, std::size_t length, std::uint32_t seed)
        {
            return PackedItems::hashBytes(data, length, seed);
        }
        static bool bytesEqual(const void *a, const void *b, std::size_t length)
        {
            return PackedItems::bytesEqual(a, b, length);
        }
        static std::uint32_t elementHash(const Element &element)
        {
            return PackedItems::elementHash(element, T::unsupportedKind);
        }
        static std::uint32_t itemHash(const o_tuple_item &item) { return PackedItems::itemHash(item, T::unsupportedKind); }
        static bool elementsEqual(const Element &a, const Element &b)
        {
            return PackedItems::elementsEqual(a, b, T::unsupportedKind);
        }
        static bool itemEqualsElement(const o_tuple_item &item, const Element &element)
        {
            return PackedItems::itemEqualsElement(item, element, T::unsupportedKind);
        }
        static Element elementFromItem(const o_tuple_item &item)
        {
            return PackedItems::elementFromItem(item, T::unsupportedKind);
        }
    };

#pragma pack(push, 1)
    // One u32 of a packed hash index: 0 empty; 1 to 0x7FFFFFFF the slot's one
    // item (pair) at value - 1 in the items area; 0x80000000 a bucket not yet
    // written (only while building); above, the bucket at (value & 0x7FFFFFFF) - 1.
    class PackedHashEntry
    {
    public:
        static constexpr std::uint32_t PENDING = 0x80000000u;

        std::uint32_t value() const
        {
            std::uint32_t result;
            std::memcpy(&result, m_value, sizeof(result));
            return result;
        }
        bool isEmpty() const { return value() == 0; }
        bool isBucket() const { return (value() & PENDING) != 0; }
        bool isPendingBucket() const { return value() == PENDING; }
        std::uint32_t offset() const { return (value() & ~PENDING) - 1; }
        void clear() { store(0); }
        void setPendingBucket() { store(PENDING); }

    protected:
        // label + " offset exceeds hash index entry capacity" above 0x7FFFFFFE.
        void place(std::uint64_t offset, bool bucket, const char *label)
        {
            const std::uint32_t value = PackedItems::checkedHashIndexOffset(offset, label) + 1;
            store(bucket ? value | PENDING : value);
        }

    private:
        unsigned char m_value[4];

        void store(std::uint32_t value) { std::memcpy(m_value, &value, sizeof(value)); }
    };
#pragma pack(pop)
    static_assert(sizeof(PackedHashEntry) == 4);

    // Walks the items (ItemT: o_tuple_item, o_dict_pair) laid back to back in a
    // packed container, each as long as its sizeOf().
    template <typename ItemT> class PackedItemIterator
    {
    public:
        explicit PackedItemIterator(const std::byte *at) : m_at(at) {}
        const ItemT &operator*() const { return *reinterpret_cast<const ItemT *>(m_at); }
        const ItemT *operator->() const { return reinterpret_cast<const ItemT *>(m_at); }
        PackedItemIterator &operator++()
        {
            m_at += (**this).sizeOf();
            return *this;
        }
        bool operator==(const PackedItemIterator &other) const { return m_at == other.m_at; }
        bool operator!=(const PackedItemIterator &other) const { return m_at != other.m_at; }

    private:
        const std::byte *m_at;
    };

    // An immutable hash set of packed items, read in place (docs/records.md,
    // "Packed containers"): packed count n, packed items byte size s, packed
    // bucket byte size b, the n items, a hash index of hashIndexCapacity(n) u32
    // entries and the collision buckets (compact tuples). Built once from distinct
    // elements into exactly measure(elements) bytes. Lookups trust the bytes:
    // bytes read from a record pass checkedSizeOf first.
    class o_set : public PackedHashing<o_set>
    {
    public:
        using Element = o_tuple_item::Element;
        using Bucket = o_tuple<true>;

        struct ElementHash
        {
            std::size_t operator()(const Element &element) const { return elementHash(element); }
        };
        struct ElementEqual
        {
            bool operator()(const Element &a, const Element &b) const { return elementsEqual(a, b); }
        };
        using Elements = std::unordered_set<Element, ElementHash, ElementEqual>;

        // "Set item offset exceeds hash index entry capacity" (setItem) or "Set
        // bucket offset ..." (setBucket) above 0x7FFFFFFE.
        class HashIndexEntry : public PackedHashEntry
        {
        public:
            void setItem(std::uint64_t offset) { place(offset, false, "Set item"); }
            void setBucket(std::uint64_t offset) { place(offset, true, "Set bucket"); }
        };
        static_assert(sizeof(HashIndexEntry) == 4);

        using const_iterator = PackedItemIterator<o_tuple_item>;

        // Builds the set at its own address in bytes reserved up to `end` (REQUIRES:
        // measure(elements) of them). "Packed value written differs from its
        // measured size" before any write that would pass `end`.
        o_set(const Elements &elements, const std::byte *end);

        o_set(const o_set &) = delete;
        o_set &operator=(const o_set &) = delete;

        // Reading (trusted bytes).
        const o_packed_int<std::uint32_t> &count() const { return o_packed_int<std::uint32_t>::__const_ref(bytes()); }
        std::uint32_t size() const { return header().count; }
        bool empty() const { return size() == 0; }
        const o_packed_int<std::uint32_t> &elementsByteSizeMember() const;
        std::uint32_t elementsByteSize() const { return header().elements; }
        const o_packed_int<std::uint32_t> &bucketByteSizeMember() const;

        const o_tuple_item *beginOfItems() const { return reinterpret_cast<const o_tuple_item *>(header().items); }
        const_iterator begin() const { return const_iterator(header().items); }
        const_iterator end() const { return const_iterator(header().items + header().elements); }
        // REQUIRES: i < size().
        const o_tuple_item &item(std::uint32_t i) const;

        const HashIndexEntry *beginOfHashIndex() const
        {
            const Header h = header();
            return reinterpret_cast<const HashIndexEntry *>(h.items + h.elements);
        }
        HashIndexEntry *beginOfHashIndex() { return const_cast<HashIndexEntry *>(std::as_const(*this).beginOfHashIndex()); }
        const o_tuple_item &itemAtOffset(std::uint32_t offset) const
        {
            return *reinterpret_cast<const o_tuple_item *>(header().items + offset);
        }
        const std::byte *beginOfBuckets() const
        {
            return reinterpret_cast<const std::byte *>(beginOfHashIndex()) + hashIndexByteSize(size());
        }
        const Bucket &bucketAtOffset(std::uint32_t offset) const
        {
            return *reinterpret_cast<const Bucket *>(beginOfBuckets() + offset);
        }

        // Membership; a floating zero is also looked for as the other zero.
        bool contains(const o_tuple_item &item) const;
        bool contains(const Element &element) const;

        std::size_t sizeOf() const;

        // The size of the set at `at`, checked inside [at, area_end): the header,
        // every item and nested payload, every hash entry (an item start or a
        // bucket start) and bucket (see PackedCheck for the errors).
        static std::size_t checkedSizeOf(const std::byte *at, const std::byte *area_end, PackedCheck &check);
        // The set that fills exactly [at, at + size) inside an allocation ending at
        // allocation_end, checked whole.
        static const o_set &open(const std::byte *at, std::size_t size, const std::byte *allocation_end);

        // Building.
        static std::size_t measure(const Elements &elements);
        static std::uint64_t measureElements(const Elements &elements);
        static std::uint64_t measureCollisionBuckets(const Elements &elements, std::uint64_t capacity);

        // Clears the cap entries and indexes the items of [items, items + size); an
        // entry of two or more items is left pending. The last item's offset.
        static std::uint32_t buildHashIndex(HashIndexEntry *entries, const std::byte *items, std::uint32_t items_byte_size,
                                            std::uint64_t capacity);
        // The index, then one bucket per pending slot at `buckets`, written no
        // further than buckets_end. The bytes written.
        static std::uint32_t writeCollisionBuckets(HashIndexEntry *entries, const std::byte *items,
                                                   std::uint32_t items_byte_size, std::uint64_t capacity,
                                                   std::byte *buckets, const std::byte *buckets_end);

        // The header at the set's start; the cursor stands at the items area.
        PackedArranger arrangeSetMembers(std::uint32_t count, std::uint32_t elements_byte_size,
                                         std::uint32_t bucket_byte_size, const std::byte *end);
        // With the items written up to hash_index: the index and the buckets.
        // "Packed value written differs from its measured size" when the items
        // written are not elements_byte_size bytes or the rest passes `end`; "Set
        // bucket byte size changed during construction" when the buckets written
        // are not bucket_byte_size bytes.
        void finishSetConstruction(std::byte *hash_index, std::uint32_t elements_byte_size, std::uint64_t capacity,
                                   std::uint32_t bucket_byte_size, const std::byte *end);

        static constexpr const char *unsupportedKind = "Unsupported set item kind";

    private:
        struct Header
        {
            std::uint32_t count;
            std::uint32_t elements;
            std::uint32_t buckets;
            const std::byte *items;
        };

        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
        Header header() const;
        bool lookup(std::uint32_t hash, const Element &element) const;
        // The element under its hash, or the other floating zero under its own.
        bool containsUnder(std::uint32_t hash, const Element &element) const;
    };

}
