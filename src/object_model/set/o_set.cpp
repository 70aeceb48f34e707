/*
 * Stores a set as one run of bytes: three packed integers (member count, items size, buckets
 * size), the items, a hash index of 4-byte entries, and the collision buckets. Building measures
 * first, because the sizes stand ahead of the items, then writes the items, hashes them again from
 * their bytes to fill the index, and copies members that share a slot into a bucket. A lookup goes
 * from hash to index entry to a single item or a bucket. Elements and stored items must therefore
 * hash alike. The checked reads verify the whole layout before handing out a set.
 */
#include "object_model/set/o_set.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>
#include <vector>

#include "core/exception/ThrowIt.hpp"
#include "core/utils/murmurhash.hpp"

namespace tvx::object_model
{

    namespace
    {
        using Element = o_tuple_item::Element;

        constexpr std::uint64_t maxU32 = std::numeric_limits<std::uint32_t>::max();
        // Highest offset an index entry may hold. An area is tested by the offset of its last
        // byte, so it may span up to 0x7FFFFFFF bytes.
        constexpr std::uint64_t maxEntryOffset = 0x7FFFFFFE;

        [[noreturn]] void throwText(const char *text) { throwNow(THROWF(InternalException) << text); }

        // Text, integers and bytes have two kind codes each that count as the same sort of value.
        // The pairs must match those in seedOf, or equal values stored under different codes would
        // hash to different slots and not be found.
        bool isText(std::uint8_t kind) { return kind == 2 || kind == 247; }
        bool isInteger(std::uint8_t kind) { return kind == 4 || kind == 253; }
        bool isBytes(std::uint8_t kind) { return kind == 23 || kind == 248; }
        bool isCode(std::uint8_t kind) { return kind >= 5 && kind <= 12; }
        bool isEmbedded(std::uint8_t kind) { return kind >= 249 && kind <= 252; }

        // Keep in step with elementFromItem: itemEqualsElement uses this test to turn away items
        // that function would throw on.
        bool isSupported(std::uint8_t kind)
        {
            return kind == 1 || isText(kind) || isInteger(kind) || isCode(kind) || isBytes(kind) || kind == 28 ||
                   isEmbedded(kind);
        }

        std::uint32_t hash8(const void *word, std::uint8_t kind)
        {
            return PackedItems::hashBytes(word, 8, PackedItems::seedOf(kind));
        }

        // The payload bytes of a data Element: in place, or written into scratch.
        class PayloadBytes
        {
        public:
            explicit PayloadBytes(const Element &element)
            {
                // An element without a writer has its bytes in memory and is read in place. One
                // with a writer is rendered into m_scratch, a full write for each hash or
                // comparison, and data() then points into this object and must not outlive it.
                if (!element.hasWriter()) {
                    m_data = element.bytesData();
                    m_size = element.bytesSize();
                    return;
                }
                m_scratch.assign(element.m_size, std::byte{0});
                // Hashing and comparing never collect offsets: only the final write does.
                element.m_writer(m_scratch.data(), element.m_writerSource, nullptr);
                m_data = m_scratch.data();
                m_size = m_scratch.size();
            }

            const std::byte *data() const { return m_data; }
            std::size_t size() const { return m_size; }

        private:
            std::vector<std::byte> m_scratch;
            const std::byte *m_data = nullptr;
            std::size_t m_size = 0;
        };

        bool sameBytes(const Element &a, const Element &b)
        {
            // Comparing sizes first means that payloads of different length are not rendered at
            // all.
            if (a.m_size != b.m_size) {
                return false;
            }
            const PayloadBytes x(a);
            const PayloadBytes y(b);
            return PackedItems::bytesEqual(x.data(), y.data(), x.size());
        }
    }

    std::uint32_t PackedItems::hashBytes(const void *data, std::size_t length, std::uint32_t seed)
    {
        const std::uint64_t h = murmurhash64A(data, length, seed);
        // Folds the 64-bit hash by xor of its halves: 0x0000000100000003 gives 1 ^ 3 = 2. Packed
        // sets carry an index built on this value, so changing it would make their members
        // unfindable.
        return static_cast<std::uint32_t>((h >> 32) ^ (h & 0xFFFFFFFFu));
    }

    std::uint32_t PackedItems::seedOf(std::uint8_t kind)
    {
        // The second code of a pair takes the seed of the first: 253 uses the seed of 4, so an
        // integer gets one hash however it is stored.
        switch (kind) {
            case 247:
                return 2 ^ 0x9E3779B9u;
            case 248:
                return 23 ^ 0x9E3779B9u;
            case 253:
                return 4 ^ 0x9E3779B9u;
            default:
                return kind ^ 0x9E3779B9u;
        }
    }

    // Must agree with itemHash for the same value once stored: bucket sizes are measured with this
    // function, while slots are filled with the other. Each branch has to feed the hash the same
    // bytes as its counterpart there.
    std::uint32_t PackedItems::elementHash(const Element &element, const char *unsupported)
    {
        const std::uint8_t kind = element.m_kind;
        const std::uint32_t seed = seedOf(kind);
        // Kind 1 has no payload, so its hash rests on the seed alone.
        if (kind == 1) {
            return hashBytes(nullptr, 0, seed);
        }
        if (isText(kind) || isBytes(kind) || isEmbedded(kind)) {
            const PayloadBytes payload(element);
            return hashBytes(payload.data(), payload.size(), seed);
        }
        if (isInteger(kind) || isCode(kind)) {
            const std::uint64_t word = element.uint64Value();
            return hash8(&word, kind);
        }
        if (kind == 28) {
            // itemHash reads the stored byte as it is, so a boolean has to be stored as exactly 1
            // or 0 to land in the same slot.
            const std::uint8_t byte = element.boolValue() ? 1 : 0;
            return hashBytes(&byte, 1, seed);
        }
        throwText(unsupported);
    }

    std::uint32_t PackedItems::itemHash(const o_tuple_item &item, const char *unsupported)
    {
        const std::uint8_t kind = item.kindByte();
        const std::uint32_t seed = seedOf(kind);
        if (kind == 1) {
            return hashBytes(nullptr, 0, seed);
        }
        if (isText(kind)) {
            const std::string_view text = item.stringPayload();
            return hashBytes(text.data(), text.size(), seed);
        }
        if (isBytes(kind) || isEmbedded(kind)) {
            const o_binary &payload = item.bytesPayload();
            return hashBytes(payload.getBuffer(), payload.size(), seed);
        }
        // Must come before the isInteger branch, which also covers 253 but hashes eight payload
        // bytes directly. Widening first lets a 7 stored as 253 hash as the same eight bytes, with
        // the same seed, as a 7 of kind 4.
        if (kind == 253) {
            const std::int64_t value = item.packedIntPayload();
            return hash8(&value, kind);
        }
        if (isInteger(kind) || isCode(kind)) {
            return hash8(item.payload(), kind);
        }
        if (kind == 28) {
            return hashBytes(item.payload(), 1, seed);
        }
        throwText(unsupported);
    }

    bool PackedItems::elementsEqual(const Element &a, const Element &b, const char *unsupported)
    {
        const std::uint8_t ka = a.m_kind;
        const std::uint8_t kb = b.m_kind;
        // The pairs are tested before ka != kb, so text of kind 2 can equal text of kind 247.
        // Nothing is converted between families: the integer 1 does not equal the floating 1.0,
        // unlike in Python.
        if (isText(ka) && isText(kb)) {
            return a.m_size == b.m_size && bytesEqual(a.bytesData(), b.bytesData(), a.m_size);
        }
        if (isInteger(ka) && isInteger(kb)) {
            return a.intValue() == b.intValue();
        }
        if (isBytes(ka) && isBytes(kb)) {
            return sameBytes(a, b);
        }
        if (ka != kb) {
            return false;
        }
        if (ka == 1) {
            return true;
        }
        // Has to precede isCode, which covers 6 as well: comparing raw words would make 0.0 and
        // -0.0 differ. A NaN equals nothing here, itself included.
        if (ka == 6) {
            return a.doubleValue() == b.doubleValue();
        }
        if (isCode(ka)) {
            return a.uint64Value() == b.uint64Value();
        }
        if (ka == 28) {
            return a.boolValue() == b.boolValue();
        }
        if (isEmbedded(ka)) {
            return sameBytes(a, b);
        }
        throwText(unsupported);
    }

    bool PackedItems::itemEqualsElement(const o_tuple_item &item, const Element &element, const char *unsupported)
    {
        // An item of an unsupported kind cannot equal an element of another kind, so the answer is
        // false without decoding it. Only when the kinds match is there no answer to give, and it
        // throws.
        if (!isSupported(item.kindByte())) {
            if (item.kindByte() == element.m_kind) {
                throwText(unsupported);
            }
            return false;
        }
        return elementsEqual(elementFromItem(item, unsupported), element, unsupported);
    }

    Element PackedItems::elementFromItem(const o_tuple_item &item, const char *unsupported)
    {
        // Both stored forms of text, integers and bytes go through one Element factory, so
        // comparisons need not know how an item was stored.
        switch (item.itemKind()) {
            case StorageClass::NONE:
                return Element::none();
            case StorageClass::STRING_REF:
            case StorageClass::EMBEDDED_STRING:
                return Element::string(item.stringPayload());
            case StorageClass::INT64:
                return Element::integer(item.intPayload());
            case StorageClass::PACKED_INT32:
                return Element::integer(item.packedIntPayload());
            case StorageClass::PTIME64:
                return Element::timestamp(item.uint64Payload());
            case StorageClass::FP_NUMERIC64:
                return Element::floating(item.doublePayload());
            case StorageClass::DATE:
                return Element::date(item.uint64Payload());
            case StorageClass::DATETIME:
                return Element::datetime(item.uint64Payload());
            case StorageClass::DATETIME_TZ:
                return Element::datetimeTz(item.uint64Payload());
            case StorageClass::TIME:
                return Element::time(item.uint64Payload());
            case StorageClass::TIME_TZ:
                return Element::timeTz(item.uint64Payload());
            case StorageClass::DECIMAL:
                return Element::decimal(item.uint64Payload());
            case StorageClass::TVX_BYTES:
            case StorageClass::EMBEDDED_BYTES:
                return Element::bytes(item.bytesPayload().getBuffer(), item.bytesPayload().size());
            case StorageClass::BOOLEAN:
                return Element::boolean(item.boolPayload() != 0);
            case StorageClass::EMBEDDED_TUPLE:
                return Element::embeddedTuple(item.embeddedPayload().getBuffer(), item.embeddedPayload().size());
            case StorageClass::EMBEDDED_SET:
                return Element::embeddedSet(item.embeddedPayload().getBuffer(), item.embeddedPayload().size());
            case StorageClass::EMBEDDED_DICT:
                return Element::embeddedDict(item.embeddedPayload().getBuffer(), item.embeddedPayload().size());
            case StorageClass::EMBEDDED_OBJECT:
                return Element::embeddedObject(item.embeddedPayload().getBuffer(), item.embeddedPayload().size());
            default:
                throwText(unsupported);
        }
    }

    bool PackedItems::otherZero(const Element &element, Element &other)
    {
        // Lets both zeros through, since -0.0 != 0.0 is false; the negation below then turns 0.0
        // into -0.0 and the reverse. `other` stays untouched when the result is false.
        if (element.m_kind != 6 || element.doubleValue() != 0.0) {
            return false;
        }
        other = Element::floating(-element.doubleValue());
        return true;
    }

    // Keeps at least half of the slots free: 3 or 4 members give 8 slots, 5 give 16. The capacity
    // is not stored but derived from the count by readers and writers alike, so a new formula
    // would misread existing sets. An empty set has no index, and callers must test for 0 before
    // taking a hash modulo the capacity.
    std::uint64_t PackedItems::hashIndexCapacity(std::uint64_t n) { return n == 0 ? 0 : std::bit_ceil(2 * n); }

    // Reading

    o_set::Header o_set::header() const
    {
        // Each read moves `at` past the integer it returns, so the order of the calls is the
        // layout itself, and `at` ends on the first item.
        const std::byte *at = bytes();
        Header result;
        result.count = o_packed_int<std::uint32_t>::read(at);
        result.elements = o_packed_int<std::uint32_t>::read(at);
        result.buckets = o_packed_int<std::uint32_t>::read(at);
        result.items = at;
        return result;
    }

    const o_packed_int<std::uint32_t> &o_set::elementsByteSizeMember() const
    {
        // The read is made only to step over the count, as the width of a packed integer depends
        // on its value.
        const std::byte *at = bytes();
        o_packed_int<std::uint32_t>::read(at);
        return o_packed_int<std::uint32_t>::__const_ref(at);
    }

    const o_packed_int<std::uint32_t> &o_set::bucketByteSizeMember() const
    {
        const std::byte *at = bytes();
        o_packed_int<std::uint32_t>::read(at);
        o_packed_int<std::uint32_t>::read(at);
        return o_packed_int<std::uint32_t>::__const_ref(at);
    }

    // Items vary in size and no table lists them by position, so this steps from the first one:
    // the cost grows with `i`, which must be below the count.
    const o_tuple_item &o_set::item(std::uint32_t i) const
    {
        const_iterator it = begin();
        for (; i > 0; --i) {
            ++it;
        }
        return *it;
    }

    std::size_t o_set::sizeOf() const
    {
        // Only the header is read: the index size follows from the count, and the other two areas
        // have their sizes stored.
        const Header h = header();
        return static_cast<std::size_t>(h.items - bytes()) + h.elements + hashIndexByteSize(h.count) + h.buckets;
    }

    bool o_set::lookup(std::uint32_t hash, const Element &element) const
    {
        const std::uint64_t capacity = hashIndexCapacity(size());
        if (capacity == 0) {
            return false;
        }
        // One slot settles the search. Colliding members are gathered in the bucket of their own
        // slot, so an empty entry proves absence and no neighbouring slot is probed.
        const HashIndexEntry &entry = beginOfHashIndex()[hash % capacity];
        if (entry.isEmpty()) {
            return false;
        }
        // A matching slot does not prove a matching value, so even a lone member is still
        // compared.
        if (!entry.isBucket()) {
            return itemEqualsElement(itemAtOffset(entry.offset()), element);
        }
        const Bucket &bucket = bucketAtOffset(entry.offset());
        auto it = bucket.begin();
        for (std::uint32_t i = bucket.size(); i > 0; --i, ++it) {
            if (itemEqualsElement(*it, element)) {
                return true;
            }
        }
        return false;
    }

    bool o_set::contains(const Element &element) const { return containsUnder(elementHash(element), element); }

    bool o_set::contains(const o_tuple_item &item) const
    {
        const Element element = elementFromItem(item);
        return containsUnder(itemHash(item), element);
    }

    bool o_set::containsUnder(std::uint32_t hash, const Element &element) const
    {
        if (lookup(hash, element)) {
            return true;
        }
        // 0.0 and -0.0 are equal but hash apart: the other zero may stand in another slot.
        Element other;
        if (!PackedItems::otherZero(element, other)) {
            return false;
        }
        const std::uint64_t capacity = hashIndexCapacity(size());
        const std::uint32_t other_hash = elementHash(other);
        // With 8 slots, hashes 3 and 11 share slot 3, which was just searched, while 3 and 13 lead
        // to slots 3 and 5, so slot 5 is searched too. Testing the capacity first keeps the modulo
        // from dividing by zero. Passing `element` is enough, as the comparison takes both zeros
        // as equal.
        return capacity != 0 && other_hash % capacity != hash % capacity && lookup(other_hash, element);
    }

    // Checked reads

    std::size_t o_set::checkedSizeOf(const std::byte *at, const std::byte *area_end, PackedCheck &check)
    {
        const std::byte *position = at;
        const std::uint32_t count = check.readPacked(position, area_end);
        const std::uint32_t elements = check.readPacked(position, area_end);
        const std::uint32_t buckets_size = check.readPacked(position, area_end);
        const std::uint64_t capacity = hashIndexCapacity(count);
        const std::byte *items = position;
        // The three areas are checked as one span before any of them is read. The sum is made in
        // 64 bits and cannot wrap: the largest count gives 2^33 slots, or 2^35 bytes of index.
        check.within(items, std::uint64_t{elements} + 4 * capacity + buckets_size, area_end);

        const std::byte *items_end = items + elements;
        std::vector<std::uint32_t> item_starts;
        // An item takes at least one byte, so there cannot be more starts than bytes in the area;
        // the smaller number limits what is reserved on the word of the header.
        item_starts.reserve(std::min<std::uint64_t>(count, elements));
        for (std::uint32_t i = 0; i < count; ++i) {
            item_starts.push_back(static_cast<std::uint32_t>(position - items));
            position += o_tuple_item::checkedSizeOf(position, items_end, check);
        }
        // Count and byte size are stored separately, so they are held against each other: the last
        // item must end exactly where the index begins.
        if (position != items_end) {
            PackedCheck::corrupt();
        }

        const std::byte *entries = items_end;
        const std::byte *buckets = entries + 4 * capacity;
        const std::byte *buckets_end = buckets + buckets_size;
        std::vector<std::uint32_t> bucket_starts;
        // No bucket count is stored, so the area is walked bucket by bucket until its size is used
        // up.
        for (position = buckets; position < buckets_end;) {
            bucket_starts.push_back(static_cast<std::uint32_t>(position - buckets));
            position += Bucket::checkedSizeOf(position, buckets_end, check);
        }

        // Every entry must lead to the start of an item or a bucket, so lookups
        // walk only checked bytes.
        for (std::uint64_t slot = 0; slot < capacity; ++slot) {
            const auto &entry = reinterpret_cast<const HashIndexEntry *>(entries)[slot];
            if (entry.isEmpty()) {
                continue;
            }
            // The pending mark belongs to the time between buildHashIndex and
            // writeCollisionBuckets; in a finished set it would lead nowhere.
            if (entry.isPendingBucket()) {
                PackedCheck::corrupt();
            }
            const auto &starts = entry.isBucket() ? bucket_starts : item_starts;
            // The starts were collected while moving forward, so they are already sorted, as
            // binary_search requires. An offset into the middle of an item fails here although it
            // lies within the area.
            if (!std::binary_search(starts.begin(), starts.end(), entry.offset())) {
                PackedCheck::corrupt();
            }
        }
        return static_cast<std::size_t>(buckets_end - at);
    }

    const o_set &o_set::open(const std::byte *at, std::size_t size, const std::byte *allocation_end)
    {
        PackedCheck check(allocation_end);
        check.within(at, size, at + size);
        // The set must fill `size` exactly, so one that ends early and leaves bytes over is
        // rejected as well.
        if (checkedSizeOf(at, at + size, check) != size) {
            PackedCheck::corrupt();
        }
        return *reinterpret_cast<const o_set *>(at);
    }

    void checkNestedPayload(std::uint8_t kind, const std::byte *payload, std::size_t size, PackedCheck &check)
    {
        const std::byte *end = payload + size;
        // Starting from `size` lets the kinds that are not measured here pass the comparison at
        // the end.
        std::size_t used = size;
        switch (static_cast<StorageClass>(kind)) {
            case StorageClass::EMBEDDED_TUPLE:
                used = o_tuple<false>::checkedSizeOf(payload, end, check);
                break;
            case StorageClass::EMBEDDED_SET:
                used = o_set::checkedSizeOf(payload, end, check);
                break;
            default:
                // Dicts and embedded objects: their own formats check their payloads.
                break;
        }
        if (used != size) {
            PackedCheck::corrupt();
        }
    }

    // Building

    std::uint32_t PackedItems::checkedUint32Size(std::uint64_t value, const char *label)
    {
        if (value > maxU32) {
            throwNow(THROWF(InternalException) << label << " exceeds uint32 range");
        }
        return static_cast<std::uint32_t>(value);
    }

    std::uint32_t PackedItems::checkedHashIndexOffset(std::uint64_t value, const char *label)
    {
        if (value > maxEntryOffset) {
            throwNow(THROWF(InternalException) << label << " offset exceeds hash index entry capacity");
        }
        return static_cast<std::uint32_t>(value);
    }

    std::uint64_t o_set::measureElements(const Elements &elements)
    {
        std::uint64_t total = 0;
        for (const auto &element : elements) {
            const std::uint64_t size = o_tuple_item::measure(element);
            // Unsigned addition wraps, so a sum smaller than one of its terms reveals the
            // overflow.
            if (total + size < total) {
                throwText("Set elements byte size overflow");
            }
            total += size;
        }
        checkedHashIndexOffset(total ? total - 1 : 0, "Set item block");
        return total;
    }

    std::uint64_t o_set::measureCollisionBuckets(const Elements &elements, std::uint64_t capacity)
    {
        if (capacity == 0) {
            return 0;
        }
        struct Slot
        {
            std::uint32_t count = 0;
            std::uint32_t bytes = 0;
        };
        std::vector<Slot> slots(capacity);
        std::uint64_t total = 0;
        for (const auto &element : elements) {
            // Tallies members by the slot they will be written to, since the bucket area is made
            // up slot by slot. The growth is computed from the tally before this member is added
            // to it.
            Slot &slot = slots[elementHash(element) % capacity];
            const std::uint32_t size = checkedUint32Size(o_tuple_item::measure(element), "Set bucket item byte size");
            const std::uint64_t growth = Bucket::Builder::measureGrowth(slot.count, slot.bytes, size);
            if (total + growth < total) {
                throwText("Set bucket block byte size overflow");
            }
            total += growth;
            ++slot.count;
            if (std::uint64_t{slot.bytes} + size > maxU32) {
                throwText("Set bucket elements byte size overflow");
            }
            slot.bytes += size;
        }
        checkedHashIndexOffset(total ? total - 1 : 0, "Set bucket block");
        return total;
    }

    std::size_t o_set::measure(const Elements &elements)
    {
        // The length of the header depends on the values in it, so the areas are measured first
        // and the packed integers sized from the results.
        const std::uint64_t n = elements.size();
        const std::uint64_t s = measureElements(elements);
        const std::uint64_t b = measureCollisionBuckets(elements, hashIndexCapacity(n));
        return o_packed_int<std::uint32_t>::measure(static_cast<std::uint32_t>(n)) +
               o_packed_int<std::uint32_t>::measure(checkedUint32Size(s, "Set elements byte size")) +
               o_packed_int<std::uint32_t>::measure(checkedUint32Size(b, "Set bucket byte size")) + s +
               hashIndexByteSize(n) + b;
    }

    std::uint32_t o_set::buildHashIndex(HashIndexEntry *entries, const std::byte *items, std::uint32_t items_byte_size,
                                        std::uint64_t capacity)
    {
        if (capacity == 0) {
            return 0;
        }
        // The loop below recognises the first member of a slot by isEmpty, so leftover bytes in
        // the reserved memory must not look like entries.
        for (std::uint64_t slot = 0; slot < capacity; ++slot) {
            entries[slot].clear();
        }
        for (std::uint64_t position = 0; position < items_byte_size;) {
            const std::uint32_t offset = checkedHashIndexOffset(position, "Set item");
            const auto &item = *reinterpret_cast<const o_tuple_item *>(items + position);
            HashIndexEntry &entry = entries[itemHash(item) % capacity];
            // The first member enters its offset, the second replaces it with the pending mark,
            // and later ones change nothing. With capacity 8, hashes 3, 11 and 19 leave slot 3
            // pending and its three members still to be gathered.
            if (entry.isEmpty()) {
                entry.setItem(offset);
            } else if (!entry.isPendingBucket()) {
                entry.setPendingBucket();
            }
            position += item.sizeOf();
        }
        return checkedHashIndexOffset(items_byte_size ? items_byte_size - 1 : 0, "Set item block");
    }

    std::uint32_t o_set::writeCollisionBuckets(HashIndexEntry *entries, const std::byte *items,
                                               std::uint32_t items_byte_size, std::uint64_t capacity,
                                               std::byte *buckets, const std::byte *buckets_end)
    {
        // Has to run first: the walk below picks its members by the pending marks this call
        // leaves.
        buildHashIndex(entries, items, items_byte_size, capacity);
        if (capacity == 0) {
            return 0;
        }
        // The members of the pending slots, grouped by slot in items-area order:
        // one walk instead of one per slot.
        std::vector<std::pair<std::uint64_t, const o_tuple_item *>> members;
        for (std::uint64_t position = 0; position < items_byte_size;) {
            const auto *item = reinterpret_cast<const o_tuple_item *>(items + position);
            const std::uint64_t slot = itemHash(*item) % capacity;
            if (entries[slot].isPendingBucket()) {
                members.emplace_back(slot, item);
            }
            position += item->sizeOf();
        }
        // Sorting brings the members of a slot together, and a stable sort keeps them in items
        // order, so the same items give the same bucket bytes.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });

        std::byte *cursor = buckets;
        for (auto first = members.begin(); first != members.end();) {
            auto last = first;
            std::uint64_t sum = 0;
            // The builder wants the member count and their total size at the start, so the group
            // is measured before any of it is written.
            for (; last != members.end() && last->first == first->first; ++last) {
                const std::uint64_t size = last->second->sizeOf();
                if (sum + size < sum) {
                    throwText("Set bucket elements byte size overflow");
                }
                sum += size;
            }
            // Replaces the pending mark. The offset counts from the start of the bucket area, not
            // of the items, which is why lookup asks isBucket before using it.
            entries[first->first].setBucket(checkedHashIndexOffset(static_cast<std::uint64_t>(cursor - buckets), "Set bucket"));
            Bucket::Builder builder(cursor, buckets_end, static_cast<std::uint32_t>(last - first),
                                    checkedUint32Size(sum, "Set bucket elements byte size"));
            for (auto it = first; it != last; ++it) {
                // Colliding members are stored twice: the items area keeps them for iteration, and
                // the bucket lets a lookup scan them side by side.
                builder.add(elementFromItem(*it->second));
            }
            cursor += builder.finish().sizeOf();
            first = last;
        }
        return checkedHashIndexOffset(static_cast<std::uint64_t>(cursor - buckets), "Set bucket block");
    }

    PackedArranger o_set::arrangeSetMembers(std::uint32_t count, std::uint32_t elements_byte_size,
                                            std::uint32_t bucket_byte_size, const std::byte *end)
    {
        PackedArranger arranger(reinterpret_cast<std::byte *>(this), end);
        // These three calls must keep the order in which header() reads. The arranger returned
        // stands where the first item goes.
        arranger.packed(count);
        arranger.packed(elements_byte_size);
        arranger.packed(bucket_byte_size);
        return arranger;
    }

    void o_set::finishSetConstruction(std::byte *hash_index, std::uint32_t elements_byte_size, std::uint64_t capacity,
                                      std::uint32_t bucket_byte_size, const std::byte *end)
    {
        const std::byte *items = header().items;
        // The items size went into the header before any item was written. Had the items taken
        // another number of bytes, the index would stand where no reader looks for it, so this is
        // settled before the index is touched.
        if (hash_index < items || static_cast<std::uint64_t>(hash_index - items) != elements_byte_size) {
            throwWrittenSizeDiffers();
        }
        PackedArranger arranger(hash_index, end);
        std::byte *buckets = arranger.take(4 * capacity) + 4 * capacity;
        // Buckets are bounded by their measured size as well: bytes behind the set
        // may belong to its owner.
        const std::byte *buckets_end = buckets + std::min<std::uint64_t>(bucket_byte_size, arranger.room());
        const std::uint32_t written = writeCollisionBuckets(reinterpret_cast<HashIndexEntry *>(hash_index), items,
                                                            elements_byte_size, capacity, buckets, buckets_end);
        // Readers find the end of the set from the stored bucket size, so the buckets must come
        // out at exactly that length.
        if (written != bucket_byte_size) {
            throwText("Set bucket byte size changed during construction");
        }
    }

    o_set::o_set(const Elements &elements, const std::byte *end)
    {
        // Both sizes must be known before the header is written, and the items before the index,
        // which is built from their bytes. Elements are not compared with each other here, so
        // duplicates would each be stored and counted.
        const std::uint32_t s = checkedUint32Size(measureElements(elements), "Set elements byte size");
        const std::uint64_t capacity = hashIndexCapacity(elements.size());
        const std::uint32_t b = checkedUint32Size(measureCollisionBuckets(elements, capacity), "Set bucket byte size");
        PackedArranger arranger = arrangeSetMembers(static_cast<std::uint32_t>(elements.size()), s, b, end);
        for (const auto &element : elements) {
            o_tuple_item::write(arranger, element);
        }
        finishSetConstruction(arranger.at(), s, capacity, b, end);
    }

}
