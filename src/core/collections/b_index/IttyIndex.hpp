#pragma once

#include <functional>
#include <utility>

#include "core/collections/b_index/mb_address.hpp"
#include "core/memory/Memspace.hpp"

namespace tvx
{

    // The form of a morphing index with exactly one item: the item lives in the
    // handle and in the owner's address value, nothing in the memory space. An
    // address value of this form is not an address and is never dereferenced.
    template <typename T, typename AddrT, typename Comp = std::less<T>> class IttyIndex
    {
    public:
        explicit IttyIndex(const T &item) : m_item(item) {}
        // Opening: the item is the address value's bytes, taken as they are.
        explicit IttyIndex(std::pair<Memspace *, AddrT> at) : m_item(bindex::addressItem<T>(at.second)) {}
        // From items: the one at `begin`; `end` is not read.
        IttyIndex(Memspace &, const T *begin, const T *) : m_item(*begin) {}

        const T &item() const { return m_item; }
        T &item() { return m_item; }
        const T *begin() const { return &m_item; }
        const T *end() const { return &m_item + 1; }

        bool equivalent(const T &key) const { return !m_comp(m_item, key) && !m_comp(key, m_item); }
        AddrT getAddress() const { return bindex::itemAddress<T, AddrT>(m_item); }

    private:
        [[no_unique_address]] Comp m_comp;
        T m_item;
    };

}
