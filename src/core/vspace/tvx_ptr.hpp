#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/memory/Address.hpp"

namespace tvx
{

    class Memspace;

    [[noreturn]] void throwUninitializedVObject();

    // A typed persistent address as records store it: 8 bytes, 0 for none. Opens a
    // handle of type T on demand. T opens from (Memspace&, address) and, for the
    // creating constructor, creates from (Memspace&, args...) and has getAddress().
    template <typename T> class tvx_ptr
    {
    public:
        using Address = AddressType<std::uint64_t>;

        tvx_ptr() = default;
        explicit tvx_ptr(Address address) : m_address(address) {}

        // Creates a new T in the memory space and keeps its address; the transient
        // handle goes, the record stays.
        template <typename... Args> explicit tvx_ptr(Memspace &memspace, Args &&...args)
            : m_address(T(memspace, std::forward<Args>(args)...).getAddress())
        {
        }

        // The handle of the record, opened without access options.
        T operator()(Memspace &memspace) const
        {
            if (m_address == 0) {
                throwUninitializedVObject();
            }
            return T(memspace, m_address);
        }

        Address getAddress() const { return m_address; }
        bool isNull() const { return m_address == 0; }
        explicit operator bool() const { return m_address != 0; }

        bool operator==(const tvx_ptr &other) const { return m_address == other.m_address; }
        std::strong_ordering operator<=>(const tvx_ptr &other) const
        {
            return static_cast<std::uint64_t>(m_address) <=> static_cast<std::uint64_t>(other.m_address);
        }

    private:
        Address m_address;
    };

}

namespace std
{

    template <typename T> struct hash<tvx::tvx_ptr<T>>
    {
        std::size_t operator()(const tvx::tvx_ptr<T> &ptr) const noexcept
        {
            return static_cast<std::size_t>(static_cast<std::uint64_t>(ptr.getAddress()));
        }
    };

}
