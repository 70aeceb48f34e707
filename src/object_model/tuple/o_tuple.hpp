#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/serialization/binary.hpp"
#include "core/serialization/packed_int.hpp"
#include "object_model/value/StorageClass.hpp"

// The packed container formats (docs/records.md, "Packed containers") are read in
// place from mapped pages on a little-endian host.
static_assert(std::endian::native == std::endian::little);

namespace tvx::object_model
{

    class EmbeddedObjectOffsetCollector;

    // Fills an embedded payload in place. It must write exactly the size its
    // Element carries, the same bytes every time (the bytes are hashed apart from
    // the final write); the collector is null except in the final write.
    using PayloadWriter = void (*)(void *destination, const void *source, EmbeddedObjectOffsetCollector *collector);

    // Raises InternalException "Packed value written differs from its measured size".
    [[noreturn]] void throwWrittenSizeDiffers();

    // The write cursor of a packed value: its first byte, the current position and
    // the end of the bytes reserved for it. Nothing is written past the end: asking
    // for bytes beyond it raises "Packed value written differs from its measured
    // size" before any of them is touched.
    class PackedArranger
    {
    public:
        PackedArranger(std::byte *begin, const std::byte *end) : m_begin(begin), m_at(begin), m_end(end) {}

        // The next n bytes; the cursor moves past them.
        std::byte *take(std::uint64_t n)
        {
            if (n > room()) {
                throwWrittenSizeDiffers();
            }
            std::byte *result = m_at;
            m_at += n;
            return result;
        }

        // A packed unsigned 32-bit value at the cursor.
        void packed(std::uint32_t value)
        {
            new (take(o_packed_int<std::uint32_t>::measure(value))) o_packed_int<std::uint32_t>(value);
        }

        std::byte *begin() const { return m_begin; }
        std::byte *at() const { return m_at; }
        const std::byte *end() const { return m_end; }
        std::uint64_t room() const { return static_cast<std::uint64_t>(m_end - m_at); }
        std::size_t getSizeToHere() const { return static_cast<std::size_t>(m_at - m_begin); }

    private:
        std::byte *m_begin;
        std::byte *m_at;
        const std::byte *m_end;
    };

    // The check of packed bytes read from a record before anything trusts them.
    // Every length, count and offset is checked against the area that holds it
    // (the payload, items or bucket area around it) and the end of the record's
    // allocation: a range past the allocation raises BadAddressException "Invalid
    // address access", one that stays in the allocation but leaves its area, an
    // unknown kind, a packed field longer than 5 bytes, a pending or misplaced hash
    // entry, or nesting deeper than maxDepth raise IOException "Data decoding
    // error: corrupt data detected". No byte outside the allocation is read.
    class PackedCheck
    {
    public:
        // Checks the payload of an embedded item (kinds 249 to 252) that fills
        // exactly [payload, payload + size), nested payloads included.
        using NestedCheck = void (*)(std::uint8_t kind, const std::byte *payload, std::size_t size, PackedCheck &check);

        // Nested containers deeper than this are refused.
        static constexpr unsigned maxDepth = 1000;

        // REQUIRES: every area later checked lies at or before allocation_end.
        // The default nested check knows tuples and sets; the others' lengths only.
        explicit PackedCheck(const std::byte *allocation_end, NestedCheck nested = nullptr);

        // n bytes from at inside [at, area_end).
        void within(const std::byte *at, std::uint64_t n, const std::byte *area_end) const
        {
            if (at > m_allocation_end || n > static_cast<std::uint64_t>(m_allocation_end - at)) {
                badAddress();
            }
            if (at > area_end || n > static_cast<std::uint64_t>(area_end - at)) {
                corrupt();
            }
        }

        // Reads a packed u32 at `at` inside the area and moves `at` past it.
        std::uint32_t readPacked(const std::byte *&at, const std::byte *area_end) const;
        // Reads a u32 at `at` (the length of a bytes or embedded payload).
        std::uint32_t readU32(const std::byte *at, const std::byte *area_end) const
        {
            within(at, sizeof(std::uint32_t), area_end);
            std::uint32_t result;
            std::memcpy(&result, at, sizeof(result));
            return result;
        }

        // The payload of an embedded item, one level deeper.
        void nested(std::uint8_t kind, const std::byte *payload, std::size_t size);

        [[noreturn]] static void corrupt();
        [[noreturn]] static void badAddress();

    private:
        const std::byte *m_allocation_end;
        NestedCheck m_nested;
        unsigned m_depth = 0;
    };

    // Checks tuples (249) and sets (250) and the lengths of the others; the
    // default NestedCheck.
    void checkNestedPayload(std::uint8_t kind, const std::byte *payload, std::size_t size, PackedCheck &check);

#pragma pack(push, 1)

    // One element of a packed container: a kind byte (a StorageClass) and a
    // payload whose shape the kind decides (docs/records.md). Kinds 2 and 247 share
    // one payload, as do 23 and 248; the factories give 247 and 248.
    class o_tuple_item
    {
    public:
        class Element;

        // Writes the item at its own address. "Packed value written differs from its
        // measured size" when its measure passes `end`; nothing is written then.
        o_tuple_item(const Element &element, const std::byte *end);

        o_tuple_item(const o_tuple_item &) = delete;
        o_tuple_item &operator=(const o_tuple_item &) = delete;

        // Writes an item at the cursor and moves the cursor past it.
        static o_tuple_item &write(PackedArranger &arranger, const Element &element);

        // The item's byte count. "Unsupported tuple item kind" for any other kind;
        // "Tuple item payload exceeds uint32 range" for a text or payload whose
        // length does not fit its field.
        static std::size_t measure(const Element &element);

        // The size of a stored item, read from its headers (trusted bytes).
        std::size_t sizeOf() const;
        // The size of the item at `at`, checked inside [at, area_end) with its
        // nested payloads (see PackedCheck).
        static std::size_t checkedSizeOf(const std::byte *at, const std::byte *area_end, PackedCheck &check);

        StorageClass itemKind() const { return static_cast<StorageClass>(m_kind); }
        std::uint8_t kindByte() const { return m_kind; }

        // Payload views at byte 1; none checks the kind.
        std::int64_t intPayload() const { return load<std::int64_t>(); }
        std::uint64_t uint64Payload() const { return load<std::uint64_t>(); }
        double doublePayload() const { return load<double>(); }
        std::uint8_t boolPayload() const { return load<std::uint8_t>(); }
        std::uint32_t packedIntPayload() const
        {
            const std::byte *at = payload();
            return o_packed_int<std::uint32_t>::read(at);
        }
        // The text of kinds 2 and 247 (after its packed length).
        std::string_view stringPayload() const;
        const o_binary &bytesPayload() const { return *reinterpret_cast<const o_binary *>(payload()); }
        const o_binary &embeddedPayload() const { return bytesPayload(); }

        [[noreturn]] static void throwUnsupportedItemKind();

        const std::byte *payload() const { return reinterpret_cast<const std::byte *>(this) + 1; }

    private:
        std::uint8_t m_kind;

        template <typename T> T load() const
        {
            T result;
            std::memcpy(&result, payload(), sizeof(T));
            return result;
        }
    };

    static_assert(sizeof(o_tuple_item) == 1);

#pragma pack(pop)

    // An element as a writer is given it and a lookup compares with it. It owns
    // nothing: texts, bytes and payloads must outlive it. Texts and data payloads
    // are both a pointer in m_value and a length in m_size.
    class o_tuple_item::Element
    {
    public:
        union Payload
        {
            std::int64_t m_int;
            std::uint64_t m_uint;
            double m_double;
            std::uint8_t m_bool;
            const void *m_data;
            Payload() : m_uint(0) {}
        };

        Element() = default;

        std::uint8_t m_kind = 0;
        Payload m_value;
        std::uint64_t m_size = 0;
        PayloadWriter m_writer = nullptr;
        const void *m_writerSource = nullptr;
        EmbeddedObjectOffsetCollector *m_collector = nullptr;

        static Element none() { return Element(StorageClass::NONE); }
        static Element boolean(bool value);
        // 253 for 0 to 4294967295, else 4.
        static Element integer(std::int64_t value);
        static Element floating(double value);
        static Element string(std::string_view text);
        static Element bytes(const std::byte *data, std::size_t size);
        static Element bytes(const std::vector<std::byte> &data) { return bytes(data.data(), data.size()); }
        static Element timestamp(std::uint64_t code) { return code64(StorageClass::PTIME64, code); }
        static Element date(std::uint64_t code) { return code64(StorageClass::DATE, code); }
        static Element datetime(std::uint64_t code) { return code64(StorageClass::DATETIME, code); }
        static Element datetimeTz(std::uint64_t code) { return code64(StorageClass::DATETIME_TZ, code); }
        static Element time(std::uint64_t code) { return code64(StorageClass::TIME, code); }
        static Element timeTz(std::uint64_t code) { return code64(StorageClass::TIME_TZ, code); }
        static Element decimal(std::uint64_t code) { return code64(StorageClass::DECIMAL, code); }

        // Over a payload that exists.
        static Element embeddedTuple(const std::byte *data, std::size_t size) { return over(StorageClass::EMBEDDED_TUPLE, data, size); }
        static Element embeddedSet(const std::byte *data, std::size_t size) { return over(StorageClass::EMBEDDED_SET, data, size); }
        static Element embeddedDict(const std::byte *data, std::size_t size) { return over(StorageClass::EMBEDDED_DICT, data, size); }
        static Element embeddedObject(const std::byte *data, std::size_t size) { return over(StorageClass::EMBEDDED_OBJECT, data, size); }
        // Over a payload written on demand by `writer`.
        static Element embeddedTuple(std::size_t size, PayloadWriter writer, const void *source, EmbeddedObjectOffsetCollector *collector)
        {
            return written(StorageClass::EMBEDDED_TUPLE, size, writer, source, collector);
        }
        static Element embeddedSet(std::size_t size, PayloadWriter writer, const void *source, EmbeddedObjectOffsetCollector *collector)
        {
            return written(StorageClass::EMBEDDED_SET, size, writer, source, collector);
        }
        static Element embeddedDict(std::size_t size, PayloadWriter writer, const void *source, EmbeddedObjectOffsetCollector *collector)
        {
            return written(StorageClass::EMBEDDED_DICT, size, writer, source, collector);
        }
        static Element embeddedObject(std::size_t size, PayloadWriter writer, const void *source, EmbeddedObjectOffsetCollector *collector)
        {
            return written(StorageClass::EMBEDDED_OBJECT, size, writer, source, collector);
        }

        // None of these checks the kind.
        std::int64_t intValue() const { return load<std::int64_t>(); }
        std::uint64_t uint64Value() const { return load<std::uint64_t>(); }
        double doubleValue() const { return load<double>(); }
        bool boolValue() const { return load<std::uint8_t>() != 0; }
        std::string stringValue() const { return std::string(stringView()); }
        std::string_view stringView() const
        {
            return m_size ? std::string_view(static_cast<const char *>(m_value.m_data), m_size) : std::string_view();
        }
        const std::byte *bytesData() const { return static_cast<const std::byte *>(m_value.m_data); }
        std::uint64_t bytesSize() const { return m_size; }

        StorageClass kind() const { return static_cast<StorageClass>(m_kind); }
        bool hasWriter() const { return m_writer != nullptr; }

    private:
        explicit Element(StorageClass kind) : m_kind(static_cast<std::uint8_t>(kind)) {}

        static Element code64(StorageClass kind, std::uint64_t code)
        {
            Element result(kind);
            result.m_value.m_uint = code;
            return result;
        }
        static Element over(StorageClass kind, const void *data, std::size_t size)
        {
            Element result(kind);
            result.m_value.m_data = data;
            result.m_size = size;
            return result;
        }
        static Element written(StorageClass kind, std::size_t size, PayloadWriter writer, const void *source,
                               EmbeddedObjectOffsetCollector *collector)
        {
            Element result(kind);
            result.m_size = size;
            result.m_writer = writer;
            result.m_writerSource = source;
            result.m_collector = collector;
            return result;
        }

        template <typename T> T load() const
        {
            T result;
            std::memcpy(&result, &m_value, sizeof(T));
            return result;
        }
    };

    // A packed tuple: the packed count c, in the sized form (COMPACT false) the
    // packed byte size s of the items, then the c items. The sized form is an
    // embedded tuple's payload; the compact one a collision bucket of the packed
    // set and dict. Both are read in place; the record begins at `this`.
    template <bool COMPACT> class o_tuple
    {
    public:
        using Element = o_tuple_item::Element;

        class const_iterator
        {
        public:
            explicit const_iterator(const std::byte *at) : m_at(at) {}
            const o_tuple_item &operator*() const { return *reinterpret_cast<const o_tuple_item *>(m_at); }
            const o_tuple_item *operator->() const { return reinterpret_cast<const o_tuple_item *>(m_at); }
            const_iterator &operator++()
            {
                m_at += (**this).sizeOf();
                return *this;
            }
            bool operator==(const const_iterator &other) const { return m_at == other.m_at; }
            bool operator!=(const const_iterator &other) const { return m_at != other.m_at; }
            const std::byte *position() const { return m_at; }

        private:
            const std::byte *m_at;
        };

        // Writes the header, then the items one by one.
        class Builder
        {
        public:
            // The header at `at`; the items follow. The compact form ignores
            // elements_byte_size. "Packed value written differs from its measured
            // size" whenever a write would pass `end`.
            Builder(std::byte *at, const std::byte *end, std::uint32_t count, std::uint32_t elements_byte_size);
            Builder(o_tuple &tuple, const std::byte *end, std::uint32_t count, std::uint32_t elements_byte_size)
                : Builder(reinterpret_cast<std::byte *>(&tuple), end, count, elements_byte_size)
            {
            }

            void add(const Element &element);
            // "Tuple builder received unexpected element count" unless count items
            // were added; the sized form also refuses items whose total differs from
            // the byte size given ("Packed value written differs from its measured size").
            o_tuple &finish();

            static std::size_t measure(std::uint32_t count, std::uint32_t elements_byte_size);
            // The extra bytes a collision bucket of `count` members totalling
            // `bytes` needs for one more member of `added` bytes. "Tuple builder
            // growth exceeds uint32 range" when the count or the bytes would leave
            // 32 bits.
            static std::size_t measureGrowth(std::uint32_t count, std::uint32_t bytes, std::uint32_t added);

        private:
            o_tuple *m_tuple;
            PackedArranger m_arranger;
            std::byte *m_itemsBegin;
            std::uint32_t m_expectedCount;
            std::uint32_t m_expectedBytes;
            std::uint32_t m_addedCount = 0;
        };

        // Builds the tuple at its own address, in bytes reserved up to `end`.
        o_tuple(const std::vector<Element> &elements, const std::byte *end);

        o_tuple(const o_tuple &) = delete;
        o_tuple &operator=(const o_tuple &) = delete;

        // "Tuple elements byte size exceeds uint32 range" when the items do not fit
        // the format's 32-bit fields.
        static std::size_t measure(const std::vector<Element> &elements);
        static std::uint64_t measureElements(const std::vector<Element> &elements);

        std::uint32_t size() const
        {
            const std::byte *at = bytes();
            return o_packed_int<std::uint32_t>::read(at);
        }
        bool empty() const { return size() == 0; }
        const o_packed_int<std::uint32_t> &count() const { return o_packed_int<std::uint32_t>::__const_ref(bytes()); }

        // The sized form reads its header, the compact one walks the items.
        std::uint64_t elementsByteSize() const;

        const o_tuple_item *beginOfItems() const { return reinterpret_cast<const o_tuple_item *>(itemsAt()); }
        const_iterator begin() const { return const_iterator(itemsAt()); }
        const_iterator end() const;
        // REQUIRES: i < size().
        const o_tuple_item &item(std::uint32_t i) const;

        std::size_t sizeOf() const;
        // The size of a trusted tuple at `at`.
        static std::size_t safeSizeOf(const std::byte *at) { return reinterpret_cast<const o_tuple *>(at)->sizeOf(); }
        // The size of the tuple at `at`, checked inside [at, area_end) with all its
        // items (see PackedCheck); the sized form's header must agree with them.
        static std::size_t checkedSizeOf(const std::byte *at, const std::byte *area_end, PackedCheck &check);
        // The tuple that fills exactly [at, at + size) inside an allocation ending
        // at allocation_end, checked whole.
        static const o_tuple &open(const std::byte *at, std::size_t size, const std::byte *allocation_end);

    private:
        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(this); }
        const std::byte *itemsAt() const;
    };

    extern template class o_tuple<false>;
    extern template class o_tuple<true>;

}
