/*
 * Builds, searches and updates a sorted table of slot entries laid out directly in raw bytes. The
 * caller measures a range, provides that much memory and constructs the table there; lookups then
 * bisect the entries in place. Updates leave slots untouched, so the order the search relies on
 * holds for the table's whole life.
 */
#include "object_model/object/IndexVT.hpp"

#include <algorithm>
#include <cstring>

namespace tvx::object_model
{

    using Foundation::Type;

    IndexVT::IndexVT(const XValue *begin, const XValue *end)
    {
        const auto n = static_cast<std::size_t>(end - begin);
        arrangeMembers().last(Type<array_t>(), static_cast<std::uint32_t>(n));
        // memcpy must not see the null pointers of an empty range.
        if (n != 0) {
            std::memcpy(arrayPart().items(), begin, n * sizeof(XValue));
        }
    }

    std::size_t IndexVT::measure(const XValue *begin, const XValue *end)
    {
        return meter()(Type<array_t>(), static_cast<std::size_t>(end - begin));
    }

    bool IndexVT::find(std::uint32_t index, std::uint32_t &pos) const
    {
        // The count is decoded once, not by begin() and end() each.
        const std::byte *items = bytes() + sizeof(IndexVT);
        // Reading the count moves items past it, so the pointer then stands on the first entry. A
        // count of 0 makes first equal last, and the search fails below.
        const std::uint32_t n = o_packed_int<std::uint32_t>::readChecked(items);
        const XValue *first = reinterpret_cast<const XValue *>(items);
        const XValue *last = first + n;
        const XValue *at = std::lower_bound(first, last, index);
        // The bisection stops at the first slot not below index, which may be a larger one: with
        // slots 10 and 20, searching 15 lands on 20.
        if (at == last || at->getIndex() != index) {
            return false;
        }
        pos = static_cast<std::uint32_t>(at - first);
        return true;
    }

    bool IndexVT::find(std::uint32_t index, std::pair<StorageClass, Value> &result) const
    {
        std::uint32_t pos;
        if (!find(index, pos)) {
            return false;
        }
        const XValue &entry = begin()[pos];
        result = {entry.storageClass(), entry.value()};
        return true;
    }

    void IndexVT::set(std::uint32_t pos, StorageClass storage_class, Value value)
    {
        // The slot is read back from the old entry before it is overwritten.
        XValue *entry = arrayPart().items() + pos;
        *entry = XValue(entry->getIndex(), storage_class, value);
    }

    bool IndexVT::operator==(const IndexVT &other) const
    {
        const std::size_t size = sizeOf();
        // Sizes are compared first so that memcmp stays inside the shorter table.
        return size == other.sizeOf() && std::memcmp(this, &other, size) == 0;
    }

    template <typename Buf> std::size_t IndexVT::sizeOfTable(Buf buf)
    {
        // The array checks its count and its entries against a bounded buffer.
        return sizer(buf)(Type<array_t>());
    }

    std::size_t IndexVT::safeSizeOf(const std::byte *at) { return sizeOfTable(at); }

    std::size_t IndexVT::safeSizeOf(const_bounded_buf_t buf) { return sizeOfTable(buf); }

}
