/*
 * Writes, measures and reads the positional value table: a header with the packed count and first
 * slot index, then the class bytes, then the value words. The constructor expects a destination of
 * at least measure() bytes for the same arguments. Lookups and sizeOf decode the header once
 * through View, while both safeSizeOf overloads share sizeOfTable, which differs between raw and
 * bounded input only in the bytesOf and assertInside overloads it picks.
 */
#include "object_model/object/PosVT.hpp"

#include <cstring>

namespace tvx::object_model
{

    using Foundation::Type;

    namespace
    {
        const std::byte *bytesOf(const std::byte *at) { return at; }
        const std::byte *bytesOf(const const_bounded_buf_t &buf) { return buf.get(); }

        // A raw pointer carries no end to test against, so this overload does nothing.
        void assertInside(const std::byte *, std::size_t) {}
        void assertInside(const const_bounded_buf_t &buf, std::size_t size) { buf.assertBound(size); }
    }

    PosVT::Data::Data(std::size_t n) : m_types(n, StorageClass::UNDEFINED), m_values(n, 0) {}

    void PosVT::Data::clear()
    {
        m_types.clear();
        m_values.clear();
    }

    PosVT::PosVT(const Data &data, std::uint32_t first_index)
    {
        const std::size_t n = data.size();
        arrangeMembers().last(Type<array_t>(), static_cast<std::uint32_t>(n), first_index);
        // memcpy must not see the null data() of an empty vector.
        if (n == 0) {
            return;
        }
        StorageClass *items = arrayPart().items();
        std::memcpy(items, data.m_types.data(), n);
        // The words start right behind the n class bytes, at whatever alignment that gives, hence
        // a byte copy.
        std::memcpy(items + n, data.m_values.data(), n * sizeof(Value));
    }

    std::size_t PosVT::measure(const Data &data, std::uint32_t first_index)
    {
        // Three slots from index 0 take 2 + 1 + 1 + 3 bytes up to the end of the classes, plus 3 *
        // 8 for the words: 31.
        return meter()(Type<array_t>(), data.size(), first_index) + data.size() * sizeof(Value);
    }

    bool PosVT::find(std::uint32_t index, std::uint32_t &pos) const { return View(*this).find(index, pos); }

    bool PosVT::find(std::uint32_t index, std::pair<StorageClass, Value> &result) const
    {
        return View(*this).find(index, result);
    }

    void PosVT::set(std::uint32_t pos, StorageClass storage_class, Value value)
    {
        types()[pos] = storage_class;
        values().set(pos, value);
    }

    const PosVT::values_t &PosVT::values() const
    {
        const array_t &array = arrayPart();
        // items() + size() is the first byte after the classes.
        return values_t::__const_ref(array.items() + array.size());
    }

    PosVT::values_t &PosVT::values() { return const_cast<values_t &>(static_cast<const PosVT *>(this)->values()); }

    bool PosVT::operator==(const PosVT &other) const
    {
        const std::size_t size = sizeOf();
        // Comparing the sizes first keeps memcmp from reading past the shorter table.
        return size == other.sizeOf() && std::memcmp(this, &other, size) == 0;
    }

    template <typename Buf> std::size_t PosVT::sizeOfTable(Buf buf)
    {
        const std::size_t header = sizer(buf)(Type<array_t>());
        // The header lies inside the buffer by now, so its count can be read.
        const std::byte *count_at = bytesOf(buf) + sizeof(PosVT);
        const std::size_t total = header + o_packed_int<std::uint32_t>::__const_ref(count_at).value() * sizeof(Value);
        assertInside(buf, total);
        return total;
    }

    std::size_t PosVT::safeSizeOf(const std::byte *at) { return sizeOfTable(at); }

    std::size_t PosVT::sizeOf() const
    {
        // A version the code doesn't know takes the measure, which raises it.
        if (Foundation::readVersion(bytes()) != __version) {
            return safeSizeOf(bytes());
        }
        return static_cast<std::size_t>(View(*this).end() - bytes());
    }

    std::size_t PosVT::safeSizeOf(const_bounded_buf_t buf) { return sizeOfTable(buf); }

}
