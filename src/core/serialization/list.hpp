/*
 * Stores sequences as contiguous bytes: a value with a packed run length, and a counted list whose
 * items may differ in length. Writing takes two passes over the same container: measure() gives
 * the bytes to reserve, then the constructor places the items and records the total. Reading walks
 * from item to item by each one's own sizeOf(), because no offsets are stored. The iterator checks
 * no bounds, so bytes from outside must pass a bounded safeSizeOf first.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/serialization/Base.hpp"
#include "core/serialization/packed_int.hpp"

#pragma pack(push, 1)

namespace tvx
{

    // A u64 (or T) value followed by its run length as a packed 32-bit integer.
    template <typename T> class o_rle_item : public o_base<o_rle_item<T>, 0, false>
    {
        using super_t = o_base<o_rle_item<T>, 0, false>;

    public:
        T m_value;

        o_rle_item(T value, std::uint32_t run_length) : m_value(value)
        {
            this->arrangeMembers()(Foundation::Type<o_packed_int<std::uint32_t>>(), run_length);
        }

        // The value has a fixed width, so run_length alone changes the result.
        static std::size_t measure(T value, std::uint32_t run_length)
        {
            return super_t::meter()(Foundation::Type<o_packed_int<std::uint32_t>>(), run_length);
        }

        const o_packed_int<std::uint32_t> &runLength() const
        {
            return this->getDynFirst(Foundation::Type<o_packed_int<std::uint32_t>>());
        }

        std::pair<T, std::uint32_t> value() const
        {
            const T first = m_value;  // packed member: copy before binding
            return {first, runLength().value()};
        }

        // Buf is either a raw pointer or a bounded buffer; the same member sequence sizes both,
        // and it must match the one the constructor arranges.
        template <typename Buf> static std::size_t safeSizeOf(Buf buf)
        {
            return super_t::sizer(buf)(Foundation::Type<o_packed_int<std::uint32_t>>());
        }
        std::size_t sizeOf() const { return safeSizeOf(reinterpret_cast<const std::byte *>(this)); }
    };

    // A list record: u32 total size (this 8-byte header and every item), u32 item count,
    // then the items back to back. Every list of the system uses the flag false.
    template <typename ItemT, bool FLAG = false> class o_list : public o_base<o_list<ItemT, FLAG>, 0, false>
    {
        using super_t = o_base<o_list<ItemT, FLAG>, 0, false>;

    public:
        std::uint32_t m_size;
        std::uint32_t m_count;

        // Builds one item per element: a pair gives (first, second), anything else one argument.
        // REQUIRES: measure(items) bytes reserved.
        template <typename Container> explicit o_list(const Container &items)
        {
            // The container must report its size as well as be iterable, and must give the same
            // elements here as it did to measure().
            m_count = static_cast<std::uint32_t>(std::size(items));
            auto arranger = this->arrangeMembers();
            for (const auto &item : items) {
                // The arranger carries the write position, so the returned one must be kept for
                // the next item to land behind this one.
                arranger = arrangeItem(std::move(arranger), item);
            }
            // The total is known only once the last item is placed, hence it is written after the
            // loop. An empty container leaves m_size 8 and m_count 0.
            m_size = static_cast<std::uint32_t>(arranger.getSizeToHere());
        }

        template <typename Container> static std::size_t measure(const Container &items)
        {
            auto meter = super_t::meter();
            for (const auto &item : items) {
                meter = measureItem(std::move(meter), item);
            }
            return meter;
        }

        std::size_t size() const { return m_count; }
        std::size_t sizeOf() const { return m_size; }

        // Returns the stored total as it stands; a raw pointer has no end to check it against.
        static std::size_t safeSizeOf(const std::byte *at) { return super_t::__const_ref(at).sizeOf(); }

        // A stored total below the header's own size is damaged: reported like an overrun.
        static std::size_t safeSizeOf(const_bounded_buf_t buf)
        {
            // m_size may be read only after the whole header is known to be inside the range.
            buf.assertBound(sizeof(o_list));
            const std::size_t size = super_t::__const_ref(buf.get()).sizeOf();
            // A total of 7 would fit the range yet not cover the header, and a total of 0 would
            // keep a reader that steps by it on the same spot. Exactly 8 is valid: an empty list.
            if (size < sizeof(o_list)) {
                buf.onOverrun();
            }
            buf.assertBound(size);
            return size;
        }

        // As the bounded safeSizeOf, for a list of fixed-size items read from outside:
        // the total must also be exactly the header and `count` items, else the
        // callback runs.
        static std::size_t safeSizeOfExact(const_bounded_buf_t buf)
        {
            // The product below equals the item bytes only if each item takes sizeof(ItemT) and
            // has no part behind it.
            static_assert(std::is_base_of_v<o_fixed<ItemT>, ItemT>, "items of a fixed size");
            const std::size_t size = safeSizeOf(buf);
            // Kept in 64 bits so the product does not wrap: in 32 bits, 0x10000000 items of 16
            // bytes would come to 0 and match the total 8 of an empty list.
            const std::uint64_t count = super_t::__const_ref(buf.get()).m_count;
            // Three 16-byte items need a total of 8 + 48 = 56; both 55 and 57 run the callback.
            if (size != sizeof(o_list) + count * sizeof(ItemT)) {
                buf.onOverrun();
            }
            return size;
        }

        class const_iterator
        {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = ItemT;
            using difference_type = std::ptrdiff_t;
            using pointer = const ItemT *;
            using reference = const ItemT &;

            const_iterator() = default;
            const_iterator(const std::byte *at, std::size_t index) : m_at(at), m_index(index) {}

            const ItemT &operator*() const { return ItemT::__const_ref(m_at); }
            const ItemT *operator->() const { return &**this; }
            const_iterator &operator++()
            {
                // The step reads the current item, so the size must be taken before the index
                // moves on, and an end iterator must not be incremented.
                m_at += (**this).sizeOf();
                ++m_index;
                return *this;
            }
            const_iterator operator++(int)
            {
                auto result = *this;
                ++*this;
                return result;
            }
            // Compares positions by index alone, so only iterators of the same list may be
            // compared.
            bool operator==(const const_iterator &other) const { return m_index == other.m_index; }

        private:
            const std::byte *m_at = nullptr;
            std::size_t m_index = 0;
        };

        const_iterator begin() const
        {
            return {reinterpret_cast<const std::byte *>(this) + sizeof(o_list), 0};
        }
        // The address behind the last item is unknown without walking the list; null serves
        // because equality ignores it. The result must not be dereferenced.
        const_iterator end() const { return {nullptr, m_count}; }

    private:
        // For a pair this overload is more specialized than the plain V one, so its halves reach
        // ItemT as two arguments.
        template <typename A, typename B>
        static Foundation::Arranger arrangeItem(Foundation::Arranger arranger, const std::pair<A, B> &item)
        {
            return arranger(Foundation::Type<ItemT>(), item.first, item.second);
        }
        template <typename V> static Foundation::Arranger arrangeItem(Foundation::Arranger arranger, const V &item)
        {
            return arranger(Foundation::Type<ItemT>(), item);
        }
        // Splits pairs exactly as arrangeItem does; if the two differed, the measured size would
        // no longer match what is built.
        template <typename A, typename B>
        static Foundation::Meter measureItem(Foundation::Meter meter, const std::pair<A, B> &item)
        {
            return meter(Foundation::Type<ItemT>(), item.first, item.second);
        }
        template <typename V> static Foundation::Meter measureItem(Foundation::Meter meter, const V &item)
        {
            return meter(Foundation::Type<ItemT>(), item);
        }
    };

}

#pragma pack(pop)
