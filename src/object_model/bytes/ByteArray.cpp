/*
 * Keeps a mutable byte sequence in a fixture's block vector and exchanges its items with Python as
 * integers. The item writes check the index first where there is one, then turn the Python value
 * into a byte, and touch the vector last, so a refused write leaves the content as it was.
 * Counting and comparison walk the vector with iterators, and pattern counting builds its fallback
 * table with kmpTable first. The reference count is part of the object header inside the vector's
 * root record, so changing it goes through modify() like a change to the bytes.
 */
#include "object_model/bytes/ByteArray.hpp"

#include <Python.h>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;

    namespace
    {
        // The reference points into the record itself, at HEADER_OFFSET within its m_header bytes,
        // so a count changed through it changes the stored record and not a copy.
        o_object_header &headerIn(o_bvector<AddressType<std::uint64_t>> &record)
        {
            return *reinterpret_cast<o_object_header *>(record.m_header + object_base_detail::HEADER_OFFSET);
        }

        // Checked before anything is written: storing only the low 8 bits would
        // change the value silently.
        std::byte byteOf(PyObject *value)
        {
            // Extracted as a signed 64-bit number so that the range check still sees the real
            // value: -1 arrives as -1 and is refused, where a narrower unsigned type would already
            // have made it 255.
            const std::int64_t number = PyToolkit::getTypeManager().extractInt64(value);
            if (number < 0 || number > 255) {
                // The ValueError is set in the interpreter first; the C++ exception raised next
                // only tells the caller that a Python error is pending.
                PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
                python::PyErrorPending::raise();
            }
            return static_cast<std::byte>(number);
        }
    }

    ByteArray::ByteArray(swine_ptr<Fixture> &fixture, const std::byte *bytes, std::size_t size,
                         FlagSet<AccessOptions> access_mode)
    {
        // The vector has to exist before bytes can go in. With size 0 the array is still created,
        // just without content.
        createUnique(fixture, access_mode);
        appendBytes(bytes, size);
    }

    ByteArray::ByteArray(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode)
        : super_t(fixture, address, access_mode)
    {
    }

    ByteArray::ByteArray(tag_no_gc, swine_ptr<Fixture> &fixture, const ByteArray &other) { initNew(fixture, other); }

    ByteArray::~ByteArray() { releaseInstance(); }

    void ByteArray::appendBytes(const std::byte *bytes, std::size_t size)
    {
        // Nothing is read from the pointer in this case, so an empty array may be made from a null
        // one.
        if (size == 0) {
            return;
        }
        // Taken before growBy changes the size: with 2 bytes present and 3 to add, start is 2 and
        // the loop fills 2, 3 and 4.
        const std::uint64_t start = v_bvector::size();
        growBy(static_cast<std::uint32_t>(size));
        for (std::size_t i = 0; i < size; ++i) {
            v_bvector::setItem(start + i, bytes[i]);
        }
    }

    ByteArray::ObjectSharedPtr ByteArray::getItem(std::size_t index) const
    {
        if (index >= v_bvector::size()) {
            throwNow(THROWF(IndexException) << "Index out of range: " << index);
        }
        swine_ptr<Fixture> fixture = getFixture();
        // Going through an unsigned type makes 0xff widen to 255 and not to -1.
        const auto byte = static_cast<std::uint8_t>(getByte(index));
        return unloadMember<PyToolkit>(fixture, StorageClass::INT64, byte, 0,
                                       getAccessMode() & AccessOptions::no_cache);
    }

    void ByteArray::setItem(FixtureLock &, std::size_t index, PyObject *value)
    {
        // An index equal to the size must be refused here, because the vector's own setItem takes
        // it as a request to grow, which append relies on.
        if (index >= v_bvector::size()) {
            throwNow(THROWF(InputException) << "Index out of range: " << index);
        }
        v_bvector::setItem(index, byteOf(value));
    }

    void ByteArray::append(FixtureLock &, ObjectSharedPtr value)
    {
        const std::byte byte = byteOf(value.get());
        // Writing at the index just past the end makes the vector one item longer.
        v_bvector::setItem(v_bvector::size(), byte);
    }

    void ByteArray::insert(FixtureLock &, std::size_t index, PyObject *value)
    {
        const std::uint64_t length = v_bvector::size();
        if (index > length) {
            throwNow(THROWF(InputException) << "Index out of range: " << index);
        }
        // Converted before the vector grows: a value refused after that point would leave one byte
        // too many behind.
        const std::byte byte = byteOf(value);
        // Makes room at the end. The byte written here is final only when index equals length;
        // otherwise the loop overwrites it.
        v_bvector::setItem(length, byte);
        // Runs from the top down so that a byte is copied before its place is overwritten.
        // Inserting x at 1 into "ab" goes "abx", then "abb" after the one move, then "axb".
        for (std::uint64_t i = length; i > index; --i) {
            v_bvector::setItem(i, v_bvector::getItem(i - 1));
        }
        v_bvector::setItem(index, byte);
    }

    std::size_t ByteArray::count(std::byte value) const
    {
        std::size_t result = 0;
        for (auto it = begin(), last = end(); it != last; ++it) {
            result += (*it == value) ? 1 : 0;
        }
        return result;
    }

    std::vector<std::uint32_t> kmpTable(const std::byte *pattern, std::size_t n)
    {
        // One entry more than the pattern has bytes, as entries are indexed by the length of a
        // prefix. Entry 0 and entry 1 stay 0.
        std::vector<std::uint32_t> table(n + 1, 0);
        std::uint32_t k = 0;
        for (std::size_t i = 1; i < n; ++i) {
            // On a mismatch the next shorter prefix that is also a suffix is tried. For "aab", i =
            // 1 gives k = 1; at i = 2 'b' differs from pattern[1], k falls to table[1] = 0, and
            // the table ends as 0, 0, 1, 0.
            while (k > 0 && pattern[i] != pattern[k]) {
                k = table[k];
            }
            if (pattern[i] == pattern[k]) {
                ++k;
            }
            table[i + 1] = k;
        }
        return table;
    }

    std::size_t ByteArray::count(const std::byte *pattern, std::size_t n) const
    {
        if (n == 0) {
            return v_bvector::size() + 1;
        }
        if (n == 1) {
            return count(pattern[0]);
        }
        const std::vector<std::uint32_t> table = kmpTable(pattern, n);
        std::size_t result = 0;
        std::size_t matched = 0;
        for (auto it = begin(), last = end(); it != last; ++it) {
            const std::byte byte = *it;
            // The array is never stepped back: a mismatch shortens the matched prefix through the
            // table and compares the same byte again.
            while (matched > 0 && byte != pattern[matched]) {
                matched = table[matched];
            }
            if (byte == pattern[matched]) {
                ++matched;
            }
            if (matched == n) {
                ++result;
                // Keeps the part of this occurrence that can begin the next one, and brings
                // matched below n so that pattern[matched] stays in range. In "aaaa" with "aa" it
                // falls from 2 to 1, which gives 3 occurrences.
                matched = table[n];
            }
        }
        return result;
    }

    std::size_t ByteArray::count(const ByteArray &other, std::size_t n) const
    {
        std::vector<std::byte> pattern = other.bytes();
        // Cuts the copy to its first n bytes. An n above other's size would pad it with zero
        // bytes, hence the limit on n.
        pattern.resize(n);
        return count(pattern.data(), n);
    }

    bool ByteArray::operator==(const ByteArray &other) const
    {
        // Equal lengths let the loop below test the end of this array alone while stepping both
        // iterators.
        if (v_bvector::size() != other.v_bvector::size()) {
            return false;
        }
        for (auto a = begin(), b = other.begin(), last = end(); a != last; ++a, ++b) {
            if (*a != *b) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::byte> ByteArray::bytes() const
    {
        std::vector<std::byte> result;
        result.reserve(v_bvector::size());
        for (auto it = begin(), last = end(); it != last; ++it) {
            result.push_back(*it);
        }
        return result;
    }

    void ByteArray::incRef() { headerIn(modify()).incRef(false); }

    bool ByteArray::decRef() { return headerIn(modify()).decRef(false); }

    bool ByteArray::hasRefs() const { return object_base_detail::headerOf(getData()).hasRefs(); }

    bool ByteArray::hasOneRef() const
    {
        // Both counts come from one copy of the header, read without modify(). One object
        // reference plus one tag gives false.
        const o_object_header header = object_base_detail::headerOf(getData());
        const auto [tags, objects] = header.m_ref_counter.get();
        return tags == 0 && objects == 1;
    }

}
