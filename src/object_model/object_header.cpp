#include "object_model/object_header.hpp"

#include <limits>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    namespace
    {
        constexpr unsigned int LIMIT = std::numeric_limits<unsigned int>::max();

        [[noreturn]] void throwInternal(const char *message) { throwNow(THROWF(InternalException) << message); }

        // Both counts in one byte each, the one that changes staying so: the byte
        // moves alone, as the full decode and re-encode would move it (both bytes
        // are whole forms, so no decode error is skipped).
        std::uint8_t *countBytes(o_ref_counter<unsigned int, 6> &counter)
        {
            return reinterpret_cast<std::uint8_t *>(&counter);
        }

        bool oneByteEach(const std::uint8_t *bytes) { return bytes[0] < 0x80 && bytes[1] < 0x80; }

        // A one-byte first count and a canonical second count of at most four
        // bytes (no leading empty group, so well within 32 bits and the field)
        // whose last group is not full: the second count's increment changes that
        // group alone, as the decode and re-encode would. Null otherwise (a
        // class's instance count, past one byte, takes this way each instance).
        std::uint8_t *lastGroupOfSecond(std::uint8_t *bytes)
        {
            if (bytes[0] >= 0x80 || bytes[1] == 0x80) {
                return nullptr;
            }
            std::size_t last = 1;
            while (last < 4 && (bytes[last] & 0x80)) {
                ++last;
            }
            return (bytes[last] & 0x80) || bytes[last] == 0x7F ? nullptr : bytes + last;
        }
    }

    void o_object_header::incRef(bool tag)
    {
        if (std::uint8_t *bytes = countBytes(m_ref_counter); oneByteEach(bytes) && bytes[tag ? 0 : 1] < 0x7F) {
            ++bytes[tag ? 0 : 1];
            return;
        }
        if (!tag) {
            if (std::uint8_t *group = lastGroupOfSecond(countBytes(m_ref_counter))) {
                ++*group;
                return;
            }
        }
        const auto [tags, objects] = m_ref_counter.get();
        if (tag) {
            if (tags == LIMIT) {
                throwInternal("Too many tag references");
            }
            m_ref_counter.setFirst(tags + 1);
            return;
        }
        if (objects == LIMIT) {
            throwInternal("Too many object references");
        }
        std::byte *at = m_ref_counter.secondAt();
        o_packed_int<unsigned int>::write(at, objects + 1, m_ref_counter.end());
    }

    bool o_object_header::decRef(bool tag)
    {
        if (std::uint8_t *bytes = countBytes(m_ref_counter); oneByteEach(bytes) && bytes[tag ? 0 : 1] != 0) {
            --bytes[tag ? 0 : 1];
            return bytes[0] == 0 && bytes[1] == 0;
        }
        const auto [tags, objects] = m_ref_counter.get();
        // Wrapping to the limit would make the object immortal.
        if ((tag ? tags : objects) == 0) {
            throwInternal("ref_counter underflow");
        }
        if (tag) {
            m_ref_counter.setFirst(tags - 1);
            return tags == 1 && objects == 0;
        }
        std::byte *at = m_ref_counter.secondAt();
        o_packed_int<unsigned int>::write(at, objects - 1, m_ref_counter.end());
        return objects == 1 && tags == 0;
    }

    bool o_object_header::hasRefs() const
    {
        const auto [tags, objects] = m_ref_counter.get();
        return tags != 0 || objects != 0;
    }

}
