/*
 * Stores a dictionary as one contiguous packed record and reads it in place: three packed integers
 * (pair count, pair bytes, bucket bytes), then the pairs, a hash index of four bytes per slot, and
 * the collision buckets. Building runs in a fixed order: measure, write the three sizes, write the
 * pairs, then derive the index and buckets by walking the pairs just written. A slot hit by one
 * key points at its pair; a slot hit by several points at a bucket that repeats those keys and
 * values. Lookup hashes the key to a slot and follows that offset, while stored bytes coming from
 * elsewhere go through open, which checks the structure before returning a reference.
 */
#include "object_model/dict/o_dict.hpp"

#include <algorithm>
#include <limits>

#include "core/exception/ThrowIt.hpp"

namespace tvx::object_model
{

    namespace
    {
        using packed32 = o_packed_int<std::uint32_t>;
        using Element = o_tuple_item::Element;

        // Held in 64 bits so that sums of two 32-bit sizes can be compared with it before they are
        // narrowed.
        constexpr std::uint64_t maxU32 = std::numeric_limits<std::uint32_t>::max();

        std::size_t packedSize(std::uint32_t value) { return packed32::measure(value); }

        // Bytes of a trusted packed field at `at`.
        std::size_t packedBytesAt(const std::byte *at) { return packed32::safeSizeOf(at); }

        // Tells lookup which values must be returned from the pairs area instead of from their
        // copy in a bucket.
        bool isEmbeddedPayload(StorageClass kind)
        {
            return kind == StorageClass::EMBEDDED_TUPLE || kind == StorageClass::EMBEDDED_SET ||
                   kind == StorageClass::EMBEDDED_DICT || kind == StorageClass::EMBEDDED_OBJECT;
        }

        // These two accessors are all the measuring and building templates need from a container's
        // element, so one body serves both pair containers instantiated at the end.
        template <typename P> const Element &keyOf(const P &pair) { return pair.first; }
        template <typename P> const Element &valueOf(const P &pair) { return pair.second; }
    }

    // ---- o_dict_pair ----

    o_dict_pair::o_dict_pair(const Element &key, const Element &value, const std::byte *end)
    {
        // The first arranger claims the measured size out of the space up to end; the second is
        // bounded by that claim, so the two item writes work against the pair's own size, not the
        // whole remaining area.
        PackedArranger arranger(reinterpret_cast<std::byte *>(this), end);
        arranger.take(measure(key, value));
        PackedArranger exact(reinterpret_cast<std::byte *>(this), arranger.at());
        o_tuple_item::write(exact, key);
        o_tuple_item::write(exact, value);
    }

    o_dict_pair &o_dict_pair::write(PackedArranger &arranger, const Element &key, const Element &value)
    {
        // Taking the bytes first moves the arranger past the pair, so arranger.at() on the next
        // line is the exact end of this pair and the start of the next one.
        std::byte *at = arranger.take(measure(key, value));
        return *new (at) o_dict_pair(key, value, arranger.at());
    }

    std::size_t o_dict_pair::measure(const Element &key, const Element &value)
    {
        return o_tuple_item::measure(key) + o_tuple_item::measure(value);
    }

    // The value follows the key with no gap and no stored offset, so finding it means computing
    // the key's size first.
    const o_tuple_item &o_dict_pair::value() const
    {
        return *reinterpret_cast<const o_tuple_item *>(reinterpret_cast<const std::byte *>(this) + key().sizeOf());
    }

    std::size_t o_dict_pair::sizeOf() const { return key().sizeOf() + value().sizeOf(); }

    // ---- o_dict_bucket ----

    o_dict_bucket::o_dict_bucket(const std::vector<Element> &keys, const std::vector<Element> &values,
                                 const std::byte *end)
    {
        // Lookup walks keys and values in step, with only the key count ending the loop, so
        // unequal lists must not be written.
        if (keys.size() != values.size()) {
            throwNow(THROWF(InternalException) << "Dict bucket key/value count mismatch");
        }
        auto *at = reinterpret_cast<std::byte *>(this);
        // The value tuple starts where the key tuple ends, so the keys have to be written first:
        // their sizeOf() is read back from the finished bytes.
        auto *keyTuple = new (at) o_tuple<true>(keys, end);
        new (at + keyTuple->sizeOf()) o_tuple<true>(values, end);
    }

    std::size_t o_dict_bucket::measure(const std::vector<Element> &keys, const std::vector<Element> &values)
    {
        return o_tuple<true>::measure(keys) + o_tuple<true>::measure(values);
    }

    // Gives the size of a bucket from running totals, without the elements at hand. It has to
    // agree with measure(): two tuples, each a packed count followed by its items, hence twice the
    // packed count plus both byte sums.
    std::size_t o_dict_bucket::measureForBytes(std::uint32_t count, std::uint32_t keyBytes, std::uint32_t valueBytes)
    {
        return 2 * packedSize(count) + std::size_t{keyBytes} + valueBytes;
    }

    // Returns how many bytes the bucket block gains when one more pair lands in a slot that
    // already holds count pairs. Summed over a slot's pairs, the results add up to the size of its
    // final bucket, so the caller needs no second pass.
    std::size_t o_dict_bucket::measureGrowth(std::uint32_t count, std::uint32_t keyBytes, std::uint32_t valueBytes,
                                             std::uint32_t addedKeySize, std::uint32_t addedValueSize)
    {
        const std::uint64_t keys = std::uint64_t{keyBytes} + addedKeySize;
        const std::uint64_t values = std::uint64_t{valueBytes} + addedValueSize;
        // Both sums are formed in 64 bits and refused here, which is what makes the narrowing
        // casts below lossless. The count test keeps count + 1 from wrapping to zero.
        if (keys > maxU32 || values > maxU32 || count == maxU32) {
            throwNow(THROWF(InternalException) << "Dict bucket growth exceeds uint32 range");
        }
        // A slot with a single pair is reached directly through the index and has no bucket, so
        // the first pair costs nothing.
        if (count == 0) {
            return 0;
        }
        const auto nextKeys = static_cast<std::uint32_t>(keys);
        const auto nextValues = static_cast<std::uint32_t>(values);
        // The second pair brings the whole bucket into being, including the first pair's bytes.
        // With sizes 3 and 5, then 4 and 6, the first call gives 0 and this one gives 2 *
        // packedSize(2) + 7 + 11.
        if (count == 1) {
            return measureForBytes(2, nextKeys, nextValues);
        }
        // From the third pair on, only the difference counts: the new key and value bytes, plus
        // any widening of the two packed counts.
        return measureForBytes(count + 1, nextKeys, nextValues) - measureForBytes(count, keyBytes, valueBytes);
    }

    const o_tuple<true> &o_dict_bucket::values() const
    {
        return *reinterpret_cast<const o_tuple<true> *>(reinterpret_cast<const std::byte *>(this) + keys().sizeOf());
    }

    std::size_t o_dict_bucket::sizeOf() const { return keys().sizeOf() + values().sizeOf(); }

    // ---- measuring ----

    template <typename P> std::uint64_t o_dict::measurePairs(const P &pairs)
    {
        std::uint64_t total = 0;
        for (const auto &pair : pairs) {
            const std::uint64_t size = o_dict_pair::measure(keyOf(pair), valueOf(pair));
            // Unsigned addition wraps silently, and a sum smaller than its starting value is the
            // sign that it did.
            if (total + size < total) {
                throwNow(THROWF(InternalException) << "Dict pairs byte size overflow");
            }
            total += size;
        }
        // Index entries hold offsets into this block, so its last byte must still be expressible
        // as one. The zero case avoids computing 0 - 1, which would wrap to a huge value.
        checkedHashIndexOffset(total == 0 ? 0 : total - 1, "Dict pair block");
        return total;
    }

    // Predicts the size of the bucket block before anything is written, by simulating how the
    // pairs fall into slots. The slot rule, hash modulo capacity, must match the one in
    // buildHashIndex, or the bytes written later will differ from this figure and construction
    // will throw.
    template <typename P> std::uint64_t o_dict::measureCollisionBuckets(const P &pairs, std::uint64_t capacity)
    {
        // Zero capacity means there is no index, and the modulo below would divide by zero.
        if (capacity == 0) {
            return 0;
        }
        struct Slot
        {
            std::uint32_t count = 0;
            std::uint32_t keyBytes = 0;
            std::uint32_t valueBytes = 0;
        };
        // One running tally per index slot, so temporary memory grows with the capacity and not
        // with the size of the keys and values.
        std::vector<Slot> slots(capacity);
        std::uint64_t total = 0;
        for (const auto &pair : pairs) {
            Slot &slot = slots[elementHash(keyOf(pair)) % capacity];
            const std::uint32_t keySize = checkedUint32Size(o_tuple_item::measure(keyOf(pair)), "Dict bucket key byte size");
            const std::uint32_t valueSize =
                checkedUint32Size(o_tuple_item::measure(valueOf(pair)), "Dict bucket value byte size");
            const std::uint64_t growth =
                o_dict_bucket::measureGrowth(slot.count, slot.keyBytes, slot.valueBytes, keySize, valueSize);
            if (total + growth < total) {
                throwNow(THROWF(InternalException) << "Dict bucket block byte size overflow");
            }
            total += growth;
            ++slot.count;
            // measureGrowth refused a wrap of either total already.
            slot.keyBytes += keySize;
            slot.valueBytes += valueSize;
        }
        checkedHashIndexOffset(total == 0 ? 0 : total - 1, "Dict bucket block");
        return total;
    }

    // Returns the exact record size: three packed sizes, pairs, four bytes per index slot,
    // buckets. The constructor repeats the same sum, so a caller that reserves this many bytes for
    // the same pairs passes its space check.
    template <typename P> std::size_t o_dict::measure(const P &pairs)
    {
        const std::uint32_t s = checkedUint32Size(measurePairs(pairs), "Dict pairs byte size");
        const std::uint64_t cap = hashIndexCapacity(pairs.size());
        const std::uint32_t b = checkedUint32Size(measureCollisionBuckets(pairs, cap), "Dict bucket byte size");
        return packedSize(static_cast<std::uint32_t>(pairs.size())) + packedSize(s) + packedSize(b) + s + 4 * cap + b;
    }

    // ---- building ----

    template <typename P> o_dict::o_dict(const P &pairs, const std::byte *end)
    {
        const auto n = static_cast<std::uint32_t>(pairs.size());
        const std::uint32_t s = checkedUint32Size(measurePairs(pairs), "Dict pairs byte size");
        const std::uint64_t cap = hashIndexCapacity(n);
        const std::uint32_t b = checkedUint32Size(measureCollisionBuckets(pairs, cap), "Dict bucket byte size");
        const std::uint64_t total = packedSize(n) + packedSize(s) + packedSize(b) + s + 4 * cap + b;
        // The pointer order is tested first because a negative distance cast to unsigned would
        // look like ample space. Nothing has been written yet when this throws.
        if (end < bytes() || total > static_cast<std::uint64_t>(end - bytes())) {
            throwWrittenSizeDiffers();
        }
        // The returned arranger stands just behind the three sizes, which is where the pairs
        // begin; after the loop its position is where the hash index begins.
        PackedArranger arranger = arrangeDictMembers(n, s, b, end);
        for (const auto &pair : pairs) {
            o_dict_pair::write(arranger, keyOf(pair), valueOf(pair));
        }
        finishDictConstruction(arranger.at(), s, cap, b, end);
    }

    PackedArranger o_dict::arrangeDictMembers(std::uint32_t count, std::uint32_t pairsByteSize,
                                              std::uint32_t bucketByteSize, const std::byte *end)
    {
        PackedArranger arranger(bytes(), end);
        arranger.packed(count);
        arranger.packed(pairsByteSize);
        arranger.packed(bucketByteSize);
        return arranger;
    }

    // Fills in everything behind the pairs. It reads the header through beginOfPairs(), so the
    // three sizes and all pairs must already be in place.
    void o_dict::finishDictConstruction(std::byte *hashIndex, std::uint32_t pairsByteSize, std::uint64_t capacity,
                                        std::uint32_t bucketByteSize, const std::byte *end)
    {
        const std::byte *pairs = beginOfPairs();
        // Readers find the index by adding the stored pair size to the start of the pairs. If the
        // pairs took any other number of bytes, that sum would point at the wrong place.
        if (hashIndex < pairs || static_cast<std::uint64_t>(hashIndex - pairs) != pairsByteSize) {
            throwWrittenSizeDiffers();
        }
        const std::uint64_t rest = 4 * capacity + bucketByteSize;
        if (end < hashIndex || rest > static_cast<std::uint64_t>(end - hashIndex)) {
            throwWrittenSizeDiffers();
        }
        auto *entries = reinterpret_cast<HashIndexEntry *>(hashIndex);
        std::byte *buckets = hashIndex + 4 * capacity;
        const std::uint32_t written =
            writeCollisionBuckets(entries, pairs, pairsByteSize, capacity, buckets, buckets + bucketByteSize);
        // The stored bucket size was written before the buckets existed, and sizeOf() relies on
        // it, so the block must come out at exactly that length.
        if (written != bucketByteSize) {
            throwNow(THROWF(InternalException) << "Dict bucket byte size changed during construction");
        }
    }

    // First of two passes over the index: it marks each slot as empty, holding one pair, or
    // awaiting a bucket. For example, with capacity 4 and hashes 5, 9 and 2, the first two share
    // slot 1, which becomes pending, and slot 2 points straight at its pair.
    std::uint32_t o_dict::buildHashIndex(HashIndexEntry *entries, const std::byte *pairs, std::uint32_t pairsByteSize,
                                         std::uint64_t capacity)
    {
        if (capacity == 0) {
            return 0;
        }
        // The entries lie in raw storage, and the loop below decides by isEmpty(), so they have to
        // be cleared before the first pair is placed.
        for (std::uint64_t i = 0; i < capacity; ++i) {
            entries[i].clear();
        }
        for (std::uint32_t position = 0; position < pairsByteSize;) {
            const auto &pair = *reinterpret_cast<const o_dict_pair *>(pairs + position);
            const std::uint32_t offset = checkedHashIndexOffset(position, "Dict pair");
            HashIndexEntry &entry = entries[itemHash(pair.key()) % capacity];
            if (entry.isEmpty()) {
                entry.setPair(offset);
            } else {
                // This drops the offset of the pair that came first. Nothing is lost, because
                // writeCollisionBuckets gathers a pending slot's pairs by scanning the pairs
                // again.
                entry.setPendingBucket();
            }
            // Pairs vary in size and carry no length of their own, so the next one is found by
            // adding the size computed from this pair's key and value.
            position += static_cast<std::uint32_t>(pair.sizeOf());
        }
        return checkedHashIndexOffset(pairsByteSize == 0 ? 0 : pairsByteSize - 1, "Dict pair block");
    }

    // Second pass: replaces each pending mark with the offset of a real bucket and returns the
    // number of bytes used. Buckets follow one another in slot order, with offsets counted from
    // the start of the bucket block.
    std::uint32_t o_dict::writeCollisionBuckets(HashIndexEntry *entries, const std::byte *pairs,
                                                std::uint32_t pairsByteSize, std::uint64_t capacity, std::byte *buckets,
                                                const std::byte *bucketsEnd)
    {
        buildHashIndex(entries, pairs, pairsByteSize, capacity);
        std::byte *cursor = buckets;
        std::vector<Element> keys;
        std::vector<Element> values;
        for (std::uint64_t slot = 0; slot < capacity; ++slot) {
            if (!entries[slot].isPendingBucket()) {
                continue;
            }
            keys.clear();
            values.clear();
            // Every pending slot costs a full walk over the pairs, in return for keeping no list
            // of members per slot. Bucket entries therefore keep the order of the pairs area.
            for (std::uint32_t position = 0; position < pairsByteSize;) {
                const auto &pair = *reinterpret_cast<const o_dict_pair *>(pairs + position);
                if (itemHash(pair.key()) % capacity == slot) {
                    keys.push_back(elementFromItem(pair.key()));
                    values.push_back(elementFromItem(pair.value()));
                }
                position += static_cast<std::uint32_t>(pair.sizeOf());
            }
            // The cursor still stands at the start of the bucket about to be written, so its
            // distance from the block start is the offset to store.
            entries[slot].setBucket(checkedHashIndexOffset(static_cast<std::uint64_t>(cursor - buckets), "Dict bucket"));
            // A pair re-written as another size must not reach past the measured area.
            const std::size_t size = o_dict_bucket::measure(keys, values);
            if (size > static_cast<std::uint64_t>(bucketsEnd - cursor)) {
                throwNow(THROWF(InternalException) << "Dict bucket byte size changed during construction");
            }
            auto *bucket = new (cursor) o_dict_bucket(keys, values, cursor + size);
            cursor += bucket->sizeOf();
        }
        return checkedHashIndexOffset(static_cast<std::uint64_t>(cursor - buckets), "Dict bucket block");
    }

    // ---- reading ----

    o_dict::Header o_dict::header() const
    {
        // Each read moves the pointer past the field it decoded, so the order must be that of
        // arrangeDictMembers, and what remains after the third read is the start of the pairs.
        const std::byte *at = bytes();
        Header result;
        result.count = packed32::read(at);
        result.pairs = packed32::read(at);
        result.buckets = packed32::read(at);
        result.pairsAt = at;
        return result;
    }

    std::uint32_t o_dict::size() const { return header().count; }

    // Returns the field where it lies in the record, not a decoded copy. The count before it has a
    // variable width, so that width must be skipped first.
    const o_packed_int<std::uint32_t> &o_dict::pairsByteSizeMember() const
    {
        return packed32::__const_ref(bytes() + packedBytesAt(bytes()));
    }

    std::uint32_t o_dict::pairsByteSize() const { return header().pairs; }

    const o_packed_int<std::uint32_t> &o_dict::bucketByteSizeMember() const
    {
        const auto *pairsField = reinterpret_cast<const std::byte *>(&pairsByteSizeMember());
        return packed32::__const_ref(pairsField + packedBytesAt(pairsField));
    }

    const std::byte *o_dict::beginOfPairs() const { return header().pairsAt; }

    const o_dict_pair &o_dict::pairAtOffset(std::uint32_t offset) const
    {
        return *reinterpret_cast<const o_dict_pair *>(beginOfPairs() + offset);
    }

    const o_dict::HashIndexEntry *o_dict::beginOfHashIndex() const
    {
        const Header h = header();
        return reinterpret_cast<const HashIndexEntry *>(h.pairsAt + h.pairs);
    }

    o_dict::HashIndexEntry *o_dict::beginOfHashIndex()
    {
        return const_cast<HashIndexEntry *>(std::as_const(*this).beginOfHashIndex());
    }

    // The index has no stored length; its size follows from the pair count, which is why the count
    // alone is enough to step over it.
    const std::byte *o_dict::beginOfBuckets() const
    {
        return reinterpret_cast<const std::byte *>(beginOfHashIndex()) + hashIndexByteSize(size());
    }

    const o_dict_bucket &o_dict::bucketAtOffset(std::uint32_t offset) const
    {
        return *reinterpret_cast<const o_dict_bucket *>(beginOfBuckets() + offset);
    }

    // Needs only the header, since both variable blocks have their sizes stored there; no pair or
    // bucket is walked.
    std::size_t o_dict::sizeOf() const
    {
        const Header h = header();
        return static_cast<std::size_t>(h.pairsAt - bytes()) + h.pairs + hashIndexByteSize(h.count) + h.buckets;
    }

    const o_tuple_item *o_dict::get(const o_tuple_item &key) const { return get(elementFromItem(key)); }

    const o_tuple_item *o_dict::get(const Element &key) const
    {
        const Header h = header();
        const std::uint64_t cap = hashIndexCapacity(h.count);
        // An empty dictionary has no slots, so it answers before the modulo by zero.
        if (cap == 0) {
            return nullptr;
        }
        const std::uint64_t slot = elementHash(key) % cap;
        if (const o_tuple_item *found = lookup(h, cap, key, slot)) {
            return found;
        }
        // 0.0 and -0.0 are equal keys with different hashes: the other's slot too.
        Element other;
        if (PackedItems::otherZero(key, other)) {
            const std::uint64_t otherSlot = elementHash(other) % cap;
            // When both zeros fall into the same slot, the first lookup has already covered it.
            // Otherwise the second lookup still passes the original key, because only the slot
            // differs and the comparison treats the two as equal.
            if (otherSlot != slot) {
                return lookup(h, cap, key, otherSlot);
            }
        }
        return nullptr;
    }

    // Searches a single slot and returns a pointer into the record, or null. The caller passes the
    // decoded header and capacity so that a second probe does not decode them again.
    const o_tuple_item *o_dict::lookup(const Header &h, std::uint64_t cap, const Element &key, std::uint64_t slot) const
    {
        const std::byte *entries = h.pairsAt + h.pairs;
        const HashIndexEntry &entry = reinterpret_cast<const HashIndexEntry *>(entries)[slot];
        if (entry.isEmpty()) {
            return nullptr;
        }
        if (!entry.isBucket()) {
            const auto &pair = *reinterpret_cast<const o_dict_pair *>(h.pairsAt + entry.offset());
            // Different keys can share a slot, so reaching a pair proves nothing until its key has
            // been compared.
            return itemEqualsElement(pair.key(), key) ? &pair.value() : nullptr;
        }
        // Bucket offsets count from the end of the index, whereas pair offsets count from the
        // start of the pairs.
        const auto &bucket = *reinterpret_cast<const o_dict_bucket *>(entries + 4 * cap + entry.offset());
        // Keys and values sit in two parallel tuples, so the value iterator advances with the key
        // iterator to stay on the matching position.
        auto value = bucket.values().begin();
        for (auto k = bucket.keys().begin(), last = bucket.keys().end(); k != last; ++k, ++value) {
            if (itemEqualsElement(*k, key)) {
                // An embedded payload is found by its position in the record, and
                // only the pairs-area copy is the one listed.
                return isEmbeddedPayload(value->itemKind()) ? pairsAreaValue(key) : &*value;
            }
        }
        return nullptr;
    }

    // Walks the pairs in stored order, at linear cost. It is needed because a bucket stores copies
    // and not the offset of the original pair.
    const o_tuple_item *o_dict::pairsAreaValue(const Element &key) const
    {
        for (auto it = begin(), last = end(); it != last; ++it) {
            if (itemEqualsElement(it->key(), key)) {
                return &it->value();
            }
        }
        return nullptr;
    }

    // ---- checking stored bytes ----

    std::size_t o_dict::checkedSizeOf(const std::byte *at, const std::byte *area_end, PackedCheck &check)
    {
        const std::byte *position = at;
        const std::uint32_t n = check.readPacked(position, area_end);
        const std::uint32_t s = check.readPacked(position, area_end);
        const std::uint32_t b = check.readPacked(position, area_end);
        const std::uint64_t cap = hashIndexCapacity(n);
        // The sum is formed in 64 bits so that large stored sizes cannot wrap into a small one,
        // and it is checked before any block pointer is derived from it.
        check.within(position, std::uint64_t{s} + 4 * cap + b, area_end);

        const std::byte *pairs = position;
        const std::byte *pairsEnd = pairs + s;
        std::vector<std::uint32_t> pairStarts;
        for (const std::byte *p = pairs; p < pairsEnd;) {
            // Stops as soon as there is one pair too many, so the list of starts never grows
            // beyond the stored count. Too few pairs are caught after the loop.
            if (pairStarts.size() == n) {
                PackedCheck::corrupt();
            }
            pairStarts.push_back(static_cast<std::uint32_t>(p - pairs));
            // One call for the key and one for the value; each is confined to the pairs block, not
            // to the whole area.
            p += o_tuple_item::checkedSizeOf(p, pairsEnd, check);
            p += o_tuple_item::checkedSizeOf(p, pairsEnd, check);
        }
        if (pairStarts.size() != n) {
            PackedCheck::corrupt();
        }

        const std::byte *entries = pairsEnd;
        const std::byte *buckets = entries + 4 * cap;
        const std::byte *bucketsEnd = buckets + b;
        std::vector<std::uint32_t> bucketStarts;
        for (const std::byte *p = buckets; p < bucketsEnd;) {
            bucketStarts.push_back(static_cast<std::uint32_t>(p - buckets));
            const std::byte *keys = p;
            p += o_tuple<true>::checkedSizeOf(p, bucketsEnd, check);
            const std::byte *values = p;
            p += o_tuple<true>::checkedSizeOf(p, bucketsEnd, check);
            // Reading a packed number advances its pointer, so copies are used. The counts must
            // agree because lookup steps through the values for as long as there are keys.
            const std::byte *k = keys;
            const std::byte *v = values;
            if (packed32::read(k) != packed32::read(v)) {
                PackedCheck::corrupt();
            }
        }

        for (std::uint64_t i = 0; i < cap; ++i) {
            const auto &entry = reinterpret_cast<const HashIndexEntry *>(entries)[i];
            if (entry.isEmpty()) {
                continue;
            }
            // The pending mark exists only while a record is being built; lookup has no meaning
            // for it.
            if (entry.isPendingBucket()) {
                PackedCheck::corrupt();
            }
            const auto &starts = entry.isBucket() ? bucketStarts : pairStarts;
            // An offset must hit the exact start of a pair or bucket, not merely lie inside the
            // block. With pairs starting at 0, 8 and 20, an entry of 12 is refused. The starts
            // were collected in ascending order, as binary search requires.
            if (!std::binary_search(starts.begin(), starts.end(), entry.offset())) {
                PackedCheck::corrupt();
            }
        }
        return static_cast<std::size_t>(bucketsEnd - at);
    }

    // Checks the bytes and then returns a reference to them in place, without a copy, so the
    // memory must outlive the reference. The record has to fill size exactly; surplus bytes are
    // refused as well.
    const o_dict &o_dict::open(const std::byte *at, std::size_t size, const std::byte *allocation_end)
    {
        // Passing checkNestedDictPayload lets the item checks reach dictionaries stored inside
        // this one, which are then checked by the same rules.
        PackedCheck check(allocation_end, &checkNestedDictPayload);
        check.within(at, size, allocation_end);
        if (checkedSizeOf(at, at + size, check) != size) {
            PackedCheck::corrupt();
        }
        return *reinterpret_cast<const o_dict *>(at);
    }

    // Handles embedded dictionaries itself and hands every other kind to checkNestedPayload. The
    // same check object is passed on in both cases, and a nested dictionary must fill its payload
    // exactly.
    void checkNestedDictPayload(std::uint8_t kind, const std::byte *payload, std::size_t size, PackedCheck &check)
    {
        if (static_cast<StorageClass>(kind) != StorageClass::EMBEDDED_DICT) {
            checkNestedPayload(kind, payload, size, check);
            return;
        }
        if (o_dict::checkedSizeOf(payload, payload + size, check) != size) {
            PackedCheck::corrupt();
        }
    }

    // The template bodies live in this source file, so other translation units can link only
    // against the two container types instantiated here; another container needs its own set of
    // lines.
    template o_dict::o_dict(const o_dict::Pairs &, const std::byte *);
    template o_dict::o_dict(const o_dict::OrderedPairs &, const std::byte *);
    template std::size_t o_dict::measure(const o_dict::Pairs &);
    template std::size_t o_dict::measure(const o_dict::OrderedPairs &);
    template std::uint64_t o_dict::measurePairs(const o_dict::Pairs &);
    template std::uint64_t o_dict::measurePairs(const o_dict::OrderedPairs &);
    template std::uint64_t o_dict::measureCollisionBuckets(const o_dict::Pairs &, std::uint64_t);
    template std::uint64_t o_dict::measureCollisionBuckets(const o_dict::OrderedPairs &, std::uint64_t);

}
