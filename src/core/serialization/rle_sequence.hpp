#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/serialization/list.hpp"

#pragma pack(push, 1)

namespace tvx
{

    // A list of runs: each `o_rle_item` stands for the values first, first + 1, ...,
    // first + length - 1. The same bytes as an o_list of run-length items; what it adds
    // is the walk over the values and a reading of stored bytes that refuses anything
    // but exactly `count` runs of length 1 or more filling the list's total.
    template <typename T> class o_rle_sequence : public o_list<o_rle_item<T>, false>
    {
        using list_t = o_list<o_rle_item<T>, false>;
        using item_t = o_rle_item<T>;

    public:
        // From (first value, run length) pairs. REQUIRES: measure(runs) bytes reserved.
        using list_t::list_t;
        using list_t::safeSizeOf;

        static o_rle_sequence &__ref(void *at) { return *static_cast<o_rle_sequence *>(at); }
        static const o_rle_sequence &__const_ref(const void *at) { return *static_cast<const o_rle_sequence *>(at); }

        // Size of stored bytes within the buffer. The callback also runs (it must throw)
        // for a run of 0, a run length longer than 5 bytes or above 32 bits, and for runs
        // that end before or after the list's total.
        static std::size_t safeSizeOf(const_bounded_buf_t buf)
        {
            const std::size_t size = list_t::safeSizeOf(buf);
            const std::uint32_t count = list_t::__const_ref(buf.get()).m_count;
            const_bounded_buf_t items(buf.callback(), buf.get() + sizeof(list_t), buf.get() + size);
            for (std::uint32_t i = 0; i < count; ++i) {
                items += sizeof(T) + runLengthSize(items.after(sizeof(T)));
            }
            if (items.size() != 0) {
                items.onOverrun();
            }
            return size;
        }

        // The values of the runs in stored order; a run's values ascend by one.
        class value_iterator
        {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = T;
            using difference_type = std::ptrdiff_t;
            using pointer = const T *;
            using reference = T;

            value_iterator() = default;
            // at == end: the end (nothing left).
            value_iterator(const std::byte *at, const std::byte *end) : m_at(at), m_end(end)
            {
                if (m_at != m_end) {
                    load();
                }
            }

            T operator*() const { return m_value; }
            value_iterator &operator++()
            {
                if (--m_left == 0) {
                    m_at += item_t::__const_ref(m_at).sizeOf();
                    if (m_at != m_end) {
                        load();
                    }
                } else {
                    ++m_value;
                }
                return *this;
            }
            value_iterator operator++(int)
            {
                auto result = *this;
                ++*this;
                return result;
            }
            bool operator==(const value_iterator &other) const
            {
                return m_at == other.m_at && m_left == other.m_left;
            }

        private:
            const std::byte *m_at = nullptr;
            const std::byte *m_end = nullptr;
            T m_value = 0;
            std::uint32_t m_left = 0;

            void load()
            {
                const auto [first, length] = item_t::__const_ref(m_at).value();
                m_value = first;
                m_left = length;
            }
        };

        value_iterator valuesBegin() const { return {itemsBegin(), itemsEnd()}; }
        value_iterator valuesEnd() const { return {itemsEnd(), itemsEnd()}; }

    private:
        const std::byte *itemsBegin() const { return reinterpret_cast<const std::byte *>(this) + sizeof(list_t); }
        const std::byte *itemsEnd() const { return reinterpret_cast<const std::byte *>(this) + this->m_size; }

        // Bytes of the packed run length at the cursor, which must be a valid, non-zero u32.
        static std::size_t runLengthSize(const_bounded_buf_t at)
        {
            using packed_t = o_packed_int<std::uint32_t>;
            std::size_t n = 1;
            at.assertBound(n);
            while (static_cast<unsigned>(at.get()[n - 1]) & 0x80) {
                if (++n > packed_t::maxBytes) {
                    at.onOverrun();
                }
                at.assertBound(n);
            }
            // 5 groups carry 35 bits: the first may hold only the top 4 of 32.
            if (n == packed_t::maxBytes && (static_cast<unsigned>(at.get()[0]) & 0x7F) > 0x0F) {
                at.onOverrun();
            }
            const std::byte *value_at = at.get();
            if (packed_t::read(value_at) == 0) {
                at.onOverrun();
            }
            return n;
        }
    };

}

#pragma pack(pop)
