#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/memory/Address.hpp"
#include "core/vspace/v_ptr.hpp"

namespace tvx
{

    // N bits in N / 32 little-endian u32 words; bit i is bit i % 32 of word i / 32.
    template <unsigned int N> struct [[gnu::packed]] o_fixed_bitset
    {
        static_assert(N % 32 == 0);
        static constexpr unsigned int SIZE = N;
        static constexpr std::size_t sizeOf() { return N / 8; }

        std::uint32_t m_words[N / 32];

        bool get(unsigned int i) const { return (word(i / 32) >> (i % 32)) & 1u; }
        void set(unsigned int i, bool value)
        {
            std::uint32_t w = word(i / 32);
            w = value ? (w | (1u << (i % 32))) : (w & ~(1u << (i % 32)));
            std::memcpy(reinterpret_cast<std::byte *>(this) + 4 * (i / 32), &w, 4);
        }
        // The lowest clear bit; N when every bit is set.
        unsigned int firstClear() const
        {
            for (unsigned int k = 0; k < N / 32; ++k) {
                const std::uint32_t w = word(k);
                if (w != 0xFFFFFFFFu) {
                    return k * 32 + static_cast<unsigned int>(__builtin_ctz(~w));
                }
            }
            return N;
        }
        // The highest set bit + 1; 0 when no bit is set.
        unsigned int span() const
        {
            for (unsigned int k = N / 32; k > 0; --k) {
                const std::uint32_t w = word(k - 1);
                if (w != 0) {
                    return (k - 1) * 32 + 32 - static_cast<unsigned int>(__builtin_clz(w));
                }
            }
            return 0;
        }

    private:
        std::uint32_t word(unsigned int k) const
        {
            std::uint32_t w;
            std::memcpy(&w, reinterpret_cast<const std::byte *>(this) + 4 * k, 4);
            return w;
        }
    };

    static_assert(sizeof(o_fixed_bitset<16384u>) == 2048);

    // The persistent handle over a bitset record at a fixed address.
    template <unsigned int N> class VFixedBitset : public v_ptr<o_fixed_bitset<N>>
    {
        using super_t = v_ptr<o_fixed_bitset<N>>;

    public:
        using Address = typename super_t::Address;
        static constexpr unsigned int SIZE = N;

        VFixedBitset() = default;
        // Opens the record at the address; nothing is mapped yet.
        VFixedBitset(Memspace &memspace, Address address) : super_t(memspace, address) {}

        // Maps the record at the address for writing and zeroes it; nothing is allocated.
        static VFixedBitset create(Memspace &memspace, AddressType<unsigned long> address)
        {
            VFixedBitset result(memspace, address);
            std::memset(static_cast<void *>(&result.modify()), 0, N / 8);
            return result;
        }
    };

}
