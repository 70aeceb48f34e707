#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tvx::bindex
{

    // The address value an owner keeps for a morphing index, by form: all zero for the
    // empty form; the item's own bytes for the one-item form (the rest zero); the
    // storage address in the first 8 bytes, little-endian, for the others (the rest
    // zero, so owners may compare address values byte for byte). Reading back takes
    // the first 8 bytes, or the item's bytes; nothing is validated.
    template <typename AddrT> constexpr void checkAddressType()
    {
        static_assert(std::is_trivially_copyable_v<AddrT>, "address values are plain bytes");
        static_assert(sizeof(AddrT) >= sizeof(std::uint64_t), "an address value holds an address");
    }

    template <typename AddrT> AddrT nullAddress()
    {
        checkAddressType<AddrT>();
        AddrT result;
        std::memset(static_cast<void *>(&result), 0, sizeof(AddrT));
        return result;
    }

    template <typename AddrT> AddrT addressValue(std::uint64_t address)
    {
        AddrT result = nullAddress<AddrT>();
        std::memcpy(static_cast<void *>(&result), &address, sizeof(address));
        return result;
    }

    template <typename AddrT> std::uint64_t storageAddress(const AddrT &value)
    {
        checkAddressType<AddrT>();
        std::uint64_t address;
        std::memcpy(&address, static_cast<const void *>(&value), sizeof(address));
        return address;
    }

    template <typename T, typename AddrT> AddrT itemAddress(const T &item)
    {
        static_assert(sizeof(AddrT) >= sizeof(T), "the one-item form carries the item in the address value");
        AddrT result = nullAddress<AddrT>();
        std::memcpy(static_cast<void *>(&result), static_cast<const void *>(&item), sizeof(T));
        return result;
    }

    template <typename T, typename AddrT> T addressItem(const AddrT &value)
    {
        static_assert(sizeof(AddrT) >= sizeof(T), "the one-item form carries the item in the address value");
        static_assert(std::is_trivially_copyable_v<T>, "items are plain bytes");
        T item;
        std::memcpy(static_cast<void *>(&item), static_cast<const void *>(&value), sizeof(T));
        return item;
    }

}
