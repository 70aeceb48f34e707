// Stored object records read from an allocation holding the fuzzer's bytes: the
// mutable object record (o_object) and the immutable one (o_immutable_object, its
// embedded part, field map and offset index). The first byte picks the record.
// A record whose measure fits its allocation is read: class, tables, values.
#include <cstring>
#include <memory>
#include <vector>

#include "core/vspace/safe_buf_t.hpp"
#include "fuzz/fuzz_util.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/object/o_object.hpp"

// Lays arbitrary bytes out as a stored object record and reads it in place. fuzzOne copies the
// input after its first byte to a heap block; readObject or readImmutable then has the record
// measure itself within the block's bounds, and casts the block to the record type only if that
// measure fits. Both pass their two value tables to readTable. fuzzSeeds constructs an empty and a
// filled record of each type, with tag 0 or 1 to match the parity test in fuzzOne.
TVX_FUZZ_TARGET(object_record)

namespace
{
    using namespace tvx;
    using namespace tvx::object_model;

    template <typename Table> void readTable(const Table &table)
    {
        std::uint32_t pos = 0;
        // With the filled seeds these give hits and misses: 9 and 70000 are in the index table,
        // while 0, 1 and 2 correspond to the three positional entries. 70000 also exceeds 16 bits.
        for (const std::uint32_t index : {0u, 1u, 2u, 9u, 70000u}) {
            (void)table.find(index, pos);
        }
    }

    void readObject(std::byte *at, std::size_t size)
    {
        const std::size_t measured = o_object::safeSizeOf(safe_buf_t(at, at + size));
        // A measure smaller than the block is accepted, so trailing bytes are allowed. A larger
        // one must stop here, as the reads below follow sizes stored in the record.
        if (measured > size) {
            return;
        }
        const auto &record = *reinterpret_cast<const o_object *>(at);
        (void)record.getClassRef();
        (void)record.hasRefs();
        readTable(record.pos_vt());
        readTable(record.index_vt());
        for (const XValue &value : record.index_vt()) {
            (void)value;
        }
    }

    void readImmutable(std::byte *at, std::size_t size)
    {
        const std::size_t measured = o_immutable_object::safeSizeOf(safe_buf_t(at, at + size));
        if (measured > size) {
            return;
        }
        const auto &record = *reinterpret_cast<const o_immutable_object *>(at);
        (void)record.getClassRef();
        (void)record.hasRefs();
        readTable(record.pos_vt());
        readTable(record.index_vt());
        (void)record.getOffsetIndex().size();
        // The slots are asked for without regard to how many the record has, so lookups beyond its
        // fields are exercised too.
        for (std::uint32_t slot = 0; slot < 4; ++slot) {
            (void)record.fixedValue(slot, 0);
            (void)record.variableValue(slot);
        }
    }

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        if (size == 0) {
            return;
        }
        const std::size_t n = size - 1;
        // The block has exactly the input's length, so a read past the record's bytes leaves the
        // allocation. With n = 0 one byte is allocated, but the reader is still told the size is
        // 0.
        auto allocation = std::make_unique<std::byte[]>(n ? n : 1);
        std::memcpy(allocation.get(), data + 1, n);
        if (data[0] % 2 == 0) {
            readObject(allocation.get(), n);
        } else {
            readImmutable(allocation.get(), n);
        }
    }

    PosVT::Data positional()
    {
        PosVT::Data pos;
        // Types and values are parallel lists and must keep the same length; the middle entry is
        // an undefined one with value 0.
        pos.m_types = {StorageClass::INT64, StorageClass::UNDEFINED, StorageClass::BOOLEAN};
        pos.m_values = {7, 0, 2};
        return pos;
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        std::vector<tvx::fuzz::Bytes> seeds;
        const std::vector<XValue> indexed {XValue(9, StorageClass::INT64, 42),
                                           XValue(70000, StorageClass::PACK_2, 0x184)};
        for (const bool full : {false, true}) {
            const PosVT::Data pos = full ? positional() : PosVT::Data();
            // Two null pointers form an empty range for the record without indexed values.
            // Otherwise they point into indexed, which has to outlive the constructors below.
            const XValue *begin = full ? indexed.data() : nullptr;
            const XValue *end = full ? indexed.data() + indexed.size() : nullptr;
            {
                // The arguments must equal those of the constructor two lines on, which writes
                // into a buffer of this size.
                const std::size_t size = o_object::measure(300, {2, 1}, 2, pos, 0, begin, end);
                std::vector<std::byte> bytes(size);
                new (bytes.data()) o_object(300, {2, 1}, 2, pos, 0, begin, end);
                tvx::fuzz::Bytes seed {0};
                tvx::fuzz::append(seed, bytes.data(), bytes.size());
                seeds.push_back(seed);
            }
            {
                // The same pairing of measure and constructor holds for the immutable record.
                const std::size_t size = o_immutable_object::measure(5, {2, 0}, 2, pos, 0, begin, end);
                std::vector<std::byte> bytes(size);
                new (bytes.data()) o_immutable_object(5, {2, 0}, 2, pos, 0, begin, end);
                tvx::fuzz::Bytes seed {1};
                tvx::fuzz::append(seed, bytes.data(), bytes.size());
                seeds.push_back(seed);
            }
        }
        return seeds;
    }
}
