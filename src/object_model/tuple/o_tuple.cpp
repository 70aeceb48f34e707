/*
 * Measures, writes, reads and checks packed tuple items and the tuples built from them. Writing
 * goes in two passes: a measure step computes the exact byte count, then a bounded cursor hands
 * out those bytes and the item or header is laid into them. Plain reads such as sizeOf and item
 * walk stored bytes with no bounds checks, so bytes from a record go first through the
 * checkedSizeOf functions or open, which carry one PackedCheck with the allocation end and the
 * nesting depth. The measuring, writing, reading and checking switches over the kind must agree on
 * the layout of a kind, so a new kind or a changed payload has to be handled in them together.
 */
#include "object_model/tuple/o_tuple.hpp"

#include <limits>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"
#include "core/vspace/safe_buf_t.hpp"

namespace tvx::object_model
{

    namespace
    {
        // Held in 64 bits so that sizes and sums are compared with the limit before they are
        // narrowed.
        constexpr std::uint64_t maxU32 = std::numeric_limits<std::uint32_t>::max();

        // Drops the upper 32 bits without a test, so the value must already be known to fit.
        std::size_t packedSize(std::uint64_t value) { return o_packed_int<std::uint32_t>::measure(static_cast<std::uint32_t>(value)); }

        // Bytes of a trusted packed field at `at`.
        std::size_t packedBytesAt(const std::byte *at)
        {
            // The last byte of a field is the one with its high bit clear, so a field has at least
            // one byte. For 0x82 0x2C the loop steps once and gives 2. It has no bound of its own
            // and relies on the field ending.
            std::size_t size = 1;
            while ((static_cast<unsigned>(at[size - 1]) & 0x80) != 0) {
                ++size;
            }
            return size;
        }

        [[noreturn]] void throwPayloadTooLarge()
        {
            throwNow(THROWF(InternalException) << "Tuple item payload exceeds uint32 range");
        }

        // Guards the narrowing of a length or value to its 32-bit field: 4294967295 passes,
        // 4294967296 throws.
        std::uint32_t checkedLength(std::uint64_t size)
        {
            if (size > maxU32) {
                throwPayloadTooLarge();
            }
            return static_cast<std::uint32_t>(size);
        }

        // Kind byte and payload at `at`; the caller reserved measure(element) bytes.
        void arrange(std::byte *at, const o_tuple_item::Element &element)
        {
            at[0] = static_cast<std::byte>(element.m_kind);
            std::byte *payload = at + 1;
            // The cursor was moved by what measure returned, not by what is written here, so a
            // case must fill exactly the bytes measure counts for it. The text "abc" gives the
            // kind, the length byte 3 and three characters: 5 bytes in both places.
            switch (element.kind()) {
                case StorageClass::NONE:
                    return;
                case StorageClass::STRING_REF:
                case StorageClass::EMBEDDED_STRING: {
                    // The cast loses nothing, because measure has already passed m_size through
                    // checkedLength.
                    const auto length = static_cast<std::uint32_t>(element.m_size);
                    new (payload) o_packed_int<std::uint32_t>(length);
                    // An empty text may carry a null pointer, which memcpy must not be given even
                    // for zero bytes.
                    if (length) {
                        std::memcpy(payload + packedSize(length), element.bytesData(), length);
                    }
                    return;
                }
                case StorageClass::INT64:
                case StorageClass::PTIME64:
                case StorageClass::FP_NUMERIC64:
                case StorageClass::DATE:
                case StorageClass::DATETIME:
                case StorageClass::DATETIME_TZ:
                case StorageClass::TIME:
                case StorageClass::TIME_TZ:
                case StorageClass::DECIMAL:
                    // The integer, code and double members of the union are all 8 bytes wide, so
                    // one copy serves these kinds whichever member was set.
                    std::memcpy(payload, &element.m_value, 8);
                    return;
                case StorageClass::BOOLEAN:
                    // Stores exactly 0 or 1; checkedSizeOf refuses any other byte here.
                    payload[0] = static_cast<std::byte>(element.boolValue() ? 1 : 0);
                    return;
                case StorageClass::PACKED_INT32:
                    new (payload) o_packed_int<std::uint32_t>(static_cast<std::uint32_t>(element.uint64Value()));
                    return;
                case StorageClass::EMBEDDED_TUPLE:
                case StorageClass::EMBEDDED_SET:
                case StorageClass::EMBEDDED_DICT:
                case StorageClass::EMBEDDED_OBJECT:
                    // An element made by written() has no data pointer, so the writer must be
                    // tried before the copying branch. Without a writer the payload already exists
                    // and is stored in the same form as plain bytes, hence the fallthrough.
                    if (element.hasWriter()) {
                        new (payload) o_binary(element.m_size, element.m_writer, element.m_writerSource, element.m_collector);
                        return;
                    }
                    [[fallthrough]];
                case StorageClass::TVX_BYTES:
                case StorageClass::EMBEDDED_BYTES:
                    // The data pointer of an empty payload may be null, so it is not passed on.
                    if (element.m_size) {
                        new (payload) o_binary(element.bytesData(), element.m_size);
                    } else {
                        new (payload) o_binary(std::size_t{0});
                    }
                    return;
                default:
                    o_tuple_item::throwUnsupportedItemKind();
            }
        }
    }

    void throwWrittenSizeDiffers()
    {
        throwNow(THROWF(InternalException) << "Packed value written differs from its measured size");
    }

    // A null nested check is replaced here, which lets nested() call m_nested without testing it.
    PackedCheck::PackedCheck(const std::byte *allocation_end, NestedCheck nested)
        : m_allocation_end(allocation_end)
        , m_nested(nested ? nested : &checkNestedPayload)
    {
    }

    std::uint32_t PackedCheck::readPacked(const std::byte *&at, const std::byte *area_end) const
    {
        // Seven-bit groups arrive most significant first: 0x82 0x2C gives 2, then 2 * 128 + 44 =
        // 300. Five groups can hold 35 bits, so the sum is kept in 64 bits and compared with the
        // limit at the end.
        std::uint64_t value = 0;
        for (int i = 0; i < 5; ++i) {
            // The field's length is unknown until its last byte is seen, so the bounds are tested
            // before each byte is read.
            within(at, 1, area_end);
            const auto byte = static_cast<unsigned>(*at++);
            value = (value << 7) | (byte & 0x7F);
            if (!(byte & 0x80)) {
                // Five bytes can still encode too much: 0x90 0x80 0x80 0x80 0x00 is 16 * 2^28 =
                // 4294967296, one past the limit.
                if (value > maxU32) {
                    corrupt();
                }
                return static_cast<std::uint32_t>(value);
            }
        }
        // Reached when the fifth byte still announces another one.
        corrupt();
    }

    void PackedCheck::nested(std::uint8_t kind, const std::byte *payload, std::size_t size)
    {
        // Bounds the recursion that nested payloads cause, since checkedSizeOf of an embedded item
        // comes back here through m_nested. Depths 0 to 999 may enter, so the 1001st level is
        // refused.
        if (m_depth >= maxDepth) {
            corrupt();
        }
        ++m_depth;
        try {
            m_nested(kind, payload, size, *this);
        } catch (...) {
            // The depth is restored on failure too, so it keeps matching the calls in progress if
            // the exception is caught further up.
            --m_depth;
            throw;
        }
        --m_depth;
    }

    // Declared noreturn, and callers place no return after it, so Settings::decodeError has to
    // throw.
    void PackedCheck::corrupt() { Settings::decodeError(); }

    void PackedCheck::badAddress()
    {
        safe_buf_t::m_bad_address();
        // The callback always throws; this keeps the promise if it does not.
        throwNow(THROWF(BadAddressException) << "Invalid address access");
    }

    o_tuple_item::Element o_tuple_item::Element::boolean(bool value)
    {
        Element result(StorageClass::BOOLEAN);
        // Only this one byte of the union has meaning afterwards, which is why boolValue loads a
        // single byte.
        result.m_value.m_bool = value ? 1 : 0;
        return result;
    }

    o_tuple_item::Element o_tuple_item::Element::integer(std::int64_t value)
    {
        // The unsigned cast turns negative numbers into huge ones, so one comparison rejects both
        // ends of the range. 300 becomes PACKED_INT32 and takes 3 bytes, while -1 and 4294967296
        // become INT64 and take 9.
        Element result(static_cast<std::uint64_t>(value) <= maxU32 ? StorageClass::PACKED_INT32 : StorageClass::INT64);
        result.m_value.m_int = value;
        return result;
    }

    o_tuple_item::Element o_tuple_item::Element::floating(double value)
    {
        Element result(StorageClass::FP_NUMERIC64);
        result.m_value.m_double = value;
        return result;
    }

    o_tuple_item::Element o_tuple_item::Element::string(std::string_view text)
    {
        return over(StorageClass::EMBEDDED_STRING, text.data(), text.size());
    }

    o_tuple_item::Element o_tuple_item::Element::bytes(const std::byte *data, std::size_t size)
    {
        return over(StorageClass::EMBEDDED_BYTES, data, size);
    }

    o_tuple_item::o_tuple_item(const Element &element, const std::byte *end)
    {
        auto *at = reinterpret_cast<std::byte *>(this);
        // Used only for its bounds test: take throws before arrange touches a byte, and the moved
        // cursor is then dropped.
        PackedArranger arranger(at, end);
        arranger.take(measure(element));
        arrange(at, element);
    }

    o_tuple_item &o_tuple_item::write(PackedArranger &arranger, const Element &element)
    {
        // measure runs before take, so an unsupported kind or an oversized payload throws with the
        // cursor still in place.
        std::byte *at = arranger.take(measure(element));
        arrange(at, element);
        return *reinterpret_cast<o_tuple_item *>(at);
    }

    std::size_t o_tuple_item::measure(const Element &element)
    {
        switch (element.kind()) {
            case StorageClass::NONE:
                return 1;
            case StorageClass::STRING_REF:
            case StorageClass::EMBEDDED_STRING: {
                const std::uint32_t length = checkedLength(element.m_size);
                // Kind byte, packed length, then the text: 200 characters need 1 + 2 + 200 = 203
                // bytes, because lengths from 128 up take a second length byte.
                return 1 + packedSize(length) + length;
            }
            case StorageClass::INT64:
            case StorageClass::PTIME64:
            case StorageClass::FP_NUMERIC64:
            case StorageClass::DATE:
            case StorageClass::DATETIME:
            case StorageClass::DATETIME_TZ:
            case StorageClass::TIME:
            case StorageClass::TIME_TZ:
            case StorageClass::DECIMAL:
                // The kind byte and a fixed 8-byte value.
                return 9;
            case StorageClass::TVX_BYTES:
            case StorageClass::EMBEDDED_BYTES:
            case StorageClass::EMBEDDED_TUPLE:
            case StorageClass::EMBEDDED_SET:
            case StorageClass::EMBEDDED_DICT:
            case StorageClass::EMBEDDED_OBJECT:
                // The kind byte and a fixed 4-byte length come before the data. Unlike a text's
                // length, this one does not grow with the value.
                return 5 + static_cast<std::size_t>(checkedLength(element.m_size));
            case StorageClass::BOOLEAN:
                return 2;
            case StorageClass::PACKED_INT32:
                // Here checkedLength limits the integer itself, not a length, so arrange can
                // narrow it without loss.
                return 1 + packedSize(checkedLength(element.uint64Value()));
            default:
                throwUnsupportedItemKind();
        }
    }

    std::size_t o_tuple_item::sizeOf() const
    {
        const std::byte *at = payload();
        switch (itemKind()) {
            case StorageClass::NONE:
                return 1;
            case StorageClass::STRING_REF:
            case StorageClass::EMBEDDED_STRING: {
                // The field is measured first because read moves the pointer past it.
                const std::size_t field = packedBytesAt(at);
                return 1 + field + o_packed_int<std::uint32_t>::read(at);
            }
            case StorageClass::INT64:
            case StorageClass::PTIME64:
            case StorageClass::FP_NUMERIC64:
            case StorageClass::DATE:
            case StorageClass::DATETIME:
            case StorageClass::DATETIME_TZ:
            case StorageClass::TIME:
            case StorageClass::TIME_TZ:
            case StorageClass::DECIMAL:
                return 9;
            case StorageClass::TVX_BYTES:
            case StorageClass::EMBEDDED_BYTES:
            case StorageClass::EMBEDDED_TUPLE:
            case StorageClass::EMBEDDED_SET:
            case StorageClass::EMBEDDED_DICT:
            case StorageClass::EMBEDDED_OBJECT:
                // The o_binary size already includes its length field, so only the kind byte is
                // added.
                return 1 + bytesPayload().sizeOf();
            case StorageClass::BOOLEAN:
                return 2;
            case StorageClass::PACKED_INT32:
                return 1 + packedBytesAt(at);
            default:
                throwUnsupportedItemKind();
        }
    }

    std::size_t o_tuple_item::checkedSizeOf(const std::byte *at, const std::byte *area_end, PackedCheck &check)
    {
        // Even the kind byte may lie outside the area, as when a tuple's count promises more items
        // than there are bytes.
        check.within(at, 1, area_end);
        const auto kind = static_cast<std::uint8_t>(at[0]);
        const std::byte *payload = at + 1;
        switch (static_cast<StorageClass>(kind)) {
            case StorageClass::NONE:
                return 1;
            case StorageClass::STRING_REF:
            case StorageClass::EMBEDDED_STRING: {
                const std::uint32_t length = check.readPacked(payload, area_end);
                check.within(payload, length, area_end);
                // readPacked has moved payload past the length field, so the difference is the
                // kind byte plus that field. For "abc" it is 2, and the result is 5.
                return static_cast<std::size_t>(payload - at) + length;
            }
            case StorageClass::INT64:
            case StorageClass::PTIME64:
            case StorageClass::FP_NUMERIC64:
            case StorageClass::DATE:
            case StorageClass::DATETIME:
            case StorageClass::DATETIME_TZ:
            case StorageClass::TIME:
            case StorageClass::TIME_TZ:
            case StorageClass::DECIMAL:
                check.within(at, 9, area_end);
                return 9;
            case StorageClass::BOOLEAN:
                check.within(at, 2, area_end);
                if (static_cast<unsigned>(payload[0]) > 1) {
                    PackedCheck::corrupt();
                }
                return 2;
            case StorageClass::PACKED_INT32:
                // The value is not needed; the call validates the field and moves payload to its
                // end.
                check.readPacked(payload, area_end);
                return static_cast<std::size_t>(payload - at);
            case StorageClass::TVX_BYTES:
            case StorageClass::EMBEDDED_BYTES: {
                const std::uint32_t length = check.readU32(payload, area_end);
                // readU32 takes its pointer by value and does not move it, so the 4 length bytes
                // are skipped by hand.
                check.within(payload + 4, length, area_end);
                return 5 + static_cast<std::size_t>(length);
            }
            case StorageClass::EMBEDDED_TUPLE:
            case StorageClass::EMBEDDED_SET:
            case StorageClass::EMBEDDED_DICT:
            case StorageClass::EMBEDDED_OBJECT: {
                const std::uint32_t length = check.readU32(payload, area_end);
                // The whole payload must be known to lie in the area before the nested check is
                // handed its address and length.
                check.within(payload + 4, length, area_end);
                check.nested(kind, payload + 4, length);
                return 5 + static_cast<std::size_t>(length);
            }
            default:
                PackedCheck::corrupt();
        }
    }

    std::string_view o_tuple_item::stringPayload() const
    {
        const std::byte *at = payload();
        // read leaves the pointer on the first character. The view borrows the stored bytes and is
        // valid only while they are.
        const std::uint32_t length = o_packed_int<std::uint32_t>::read(at);
        return std::string_view(reinterpret_cast<const char *>(at), length);
    }

    void o_tuple_item::throwUnsupportedItemKind()
    {
        throwNow(THROWF(InternalException) << "Unsupported tuple item kind");
    }

    // o_tuple

    template <bool COMPACT>
    o_tuple<COMPACT>::Builder::Builder(std::byte *at, const std::byte *end, std::uint32_t count,
                                       std::uint32_t elements_byte_size)
        : m_tuple(reinterpret_cast<o_tuple *>(at))
        , m_arranger(at, end)
        , m_expectedCount(count)
        , m_expectedBytes(elements_byte_size)
    {
        // The header goes out before any item, so the count and byte size must be final when the
        // builder is made; nothing rewrites them later.
        m_arranger.packed(count);
        if constexpr (!COMPACT) {
            m_arranger.packed(elements_byte_size);
        }
        // Marks the end of the header, so that finish compares the bytes of the items alone.
        m_itemsBegin = m_arranger.at();
    }

    template <bool COMPACT> void o_tuple<COMPACT>::Builder::add(const Element &element)
    {
        o_tuple_item::write(m_arranger, element);
        // Counted after the write, so an item that failed to fit is not included.
        ++m_addedCount;
    }

    template <bool COMPACT> o_tuple<COMPACT> &o_tuple<COMPACT>::Builder::finish()
    {
        // The compact form stores no byte size, so this count is the only total verified for it.
        if (m_addedCount != m_expectedCount) {
            throwNow(THROWF(InternalException) << "Tuple builder received unexpected element count");
        }
        // The sized header already names the byte size: items of another total
        // would leave a tuple that reads past its end or stops short.
        if (!COMPACT && static_cast<std::uint64_t>(m_arranger.at() - m_itemsBegin) != m_expectedBytes) {
            throwWrittenSizeDiffers();
        }
        return *m_tuple;
    }

    template <bool COMPACT>
    std::size_t o_tuple<COMPACT>::Builder::measure(std::uint32_t count, std::uint32_t elements_byte_size)
    {
        // For 3 items of 200 bytes in total the compact form needs 1 + 200 = 201 bytes, and the
        // sized form 2 more for its byte size: 203.
        std::size_t result = packedSize(count) + elements_byte_size;
        if constexpr (!COMPACT) {
            result += packedSize(elements_byte_size);
        }
        return result;
    }

    template <bool COMPACT>
    std::size_t o_tuple<COMPACT>::Builder::measureGrowth(std::uint32_t count, std::uint32_t bytes, std::uint32_t added)
    {
        // Added in 64 bits so that an overflow is seen instead of wrapping. The count test beside
        // it keeps count + 1 from wrapping to 0 below.
        const std::uint64_t total = std::uint64_t{bytes} + added;
        if (count == maxU32 || total > maxU32) {
            throwNow(THROWF(InternalException) << "Tuple builder growth exceeds uint32 range");
        }
        // A first member needs no bucket, so nothing is added for it.
        if (count == 0) {
            return 0;
        }
        const auto next = static_cast<std::uint32_t>(total);
        // A lone member has no bucket yet, so the second one pays for a whole bucket holding both.
        // With 10 bytes present and 5 added, the compact form needs 1 + 15 = 16.
        if (count == 1) {
            return measure(2, next);
        }
        // Taking the difference of two full sizes also counts header fields that grow. In the
        // compact form, going from 127 members of 1000 bytes to 128 of 1010 costs 1012 - 1001 = 11
        // bytes, one more than the member itself.
        return measure(count + 1, next) - measure(count, bytes);
    }

    template <bool COMPACT> o_tuple<COMPACT>::o_tuple(const std::vector<Element> &elements, const std::byte *end)
    {
        // Called only for its range check; without it the two casts below could cut off the count
        // or the byte size.
        measure(elements);
        Builder builder(reinterpret_cast<std::byte *>(this), end, static_cast<std::uint32_t>(elements.size()),
                        static_cast<std::uint32_t>(measureElements(elements)));
        for (const auto &element : elements) {
            builder.add(element);
        }
        builder.finish();
    }

    template <bool COMPACT> std::size_t o_tuple<COMPACT>::measure(const std::vector<Element> &elements)
    {
        const std::uint64_t bytes = measureElements(elements);
        if (bytes > maxU32 || elements.size() > maxU32) {
            throwNow(THROWF(InternalException) << "Tuple elements byte size exceeds uint32 range");
        }
        return Builder::measure(static_cast<std::uint32_t>(elements.size()), static_cast<std::uint32_t>(bytes));
    }

    template <bool COMPACT> std::uint64_t o_tuple<COMPACT>::measureElements(const std::vector<Element> &elements)
    {
        // Summed in 64 bits because items that fit one by one can exceed 32 bits together, and
        // measure has to see the true total.
        std::uint64_t total = 0;
        for (const auto &element : elements) {
            total += o_tuple_item::measure(element);
        }
        return total;
    }

    template <bool COMPACT> const std::byte *o_tuple<COMPACT>::itemsAt() const
    {
        const std::byte *at = bytes();
        // Header fields vary in length, so the items have no fixed offset. With count 3 and byte
        // size 200 they start at byte 1 + 2 = 3.
        at += packedBytesAt(at);
        if constexpr (!COMPACT) {
            at += packedBytesAt(at);
        }
        return at;
    }

    template <bool COMPACT> std::uint64_t o_tuple<COMPACT>::elementsByteSize() const
    {
        if constexpr (COMPACT) {
            return static_cast<std::uint64_t>(end().position() - itemsAt());
        } else {
            // Steps over the count to reach the byte size stored after it.
            const std::byte *at = bytes() + packedBytesAt(bytes());
            return o_packed_int<std::uint32_t>::read(at);
        }
    }

    template <bool COMPACT> typename o_tuple<COMPACT>::const_iterator o_tuple<COMPACT>::end() const
    {
        if constexpr (COMPACT) {
            // With no stored byte size the end is found by stepping over every item, so a loop
            // should fetch end() once and keep it.
            const_iterator it = begin();
            for (std::uint32_t i = size(); i > 0; --i) {
                ++it;
            }
            return it;
        } else {
            return const_iterator(itemsAt() + elementsByteSize());
        }
    }

    template <bool COMPACT> const o_tuple_item &o_tuple<COMPACT>::item(std::uint32_t i) const
    {
        // Items differ in length, so reaching item i means stepping over the i items before it;
        // visiting a whole tuple is cheaper with the iterator.
        const_iterator it = begin();
        for (; i > 0; --i) {
            ++it;
        }
        return *it;
    }

    template <bool COMPACT> std::size_t o_tuple<COMPACT>::sizeOf() const
    {
        if constexpr (COMPACT) {
            return static_cast<std::size_t>(end().position() - bytes());
        } else {
            return static_cast<std::size_t>(itemsAt() - bytes()) + elementsByteSize();
        }
    }

    template <bool COMPACT>
    std::size_t o_tuple<COMPACT>::checkedSizeOf(const std::byte *at, const std::byte *area_end, PackedCheck &check)
    {
        const std::byte *position = at;
        const std::uint32_t count = check.readPacked(position, area_end);
        // The compact form names no byte size, so its items are limited only by the surrounding
        // area. The sized form narrows this to its own item bytes, which keeps an item from
        // running into whatever follows the tuple.
        const std::byte *items_end = area_end;
        if constexpr (!COMPACT) {
            const std::uint32_t bytes = check.readPacked(position, area_end);
            check.within(position, bytes, area_end);
            items_end = position + bytes;
        }
        // The count is still unproven here, but an item takes at least one byte, so an inflated
        // count runs into items_end and throws.
        for (std::uint32_t i = 0; i < count; ++i) {
            position += o_tuple_item::checkedSizeOf(position, items_end, check);
        }
        // Items that end early are refused as well: a header naming 5 bytes over items that total
        // 4 would make end() point past the last item.
        if (!COMPACT && position != items_end) {
            PackedCheck::corrupt();
        }
        return static_cast<std::size_t>(position - at);
    }

    template <bool COMPACT>
    const o_tuple<COMPACT> &o_tuple<COMPACT>::open(const std::byte *at, std::size_t size, const std::byte *allocation_end)
    {
        PackedCheck check(allocation_end);
        // The area is given as exactly size bytes, so this can fail only against the allocation
        // end and reports a bad address before anything is read.
        check.within(at, size, at + size);
        // Catches bytes left over after the tuple, which the compact form cannot notice by itself.
        if (checkedSizeOf(at, at + size, check) != size) {
            PackedCheck::corrupt();
        }
        return *reinterpret_cast<const o_tuple *>(at);
    }

    // The member bodies are defined in this source file and the header declares both forms extern,
    // so other sources link against these two instantiations.
    template class o_tuple<false>;
    template class o_tuple<true>;

}
