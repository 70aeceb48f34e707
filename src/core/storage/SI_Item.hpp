#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    // A mapping of the sparse index: the page, written in full at the state,
    // lies in that storage page.
    struct SI_Item
    {
        std::uint64_t m_page_num = 0;
        std::uint32_t m_state_num = 0;
        std::uint64_t m_storage_page_num = 0;

        SI_Item() = default;
        SI_Item(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num = 0)
            : m_page_num(page_num)
            , m_state_num(state_num)
            , m_storage_page_num(storage_page_num)
        {
        }

        bool operator==(const SI_Item &other) const
        {
            return m_page_num == other.m_page_num && m_state_num == other.m_state_num &&
                   m_storage_page_num == other.m_storage_page_num;
        }

        std::string toString() const
        {
            std::ostringstream out;
            out << "SI_Item(" << m_page_num << ", " << m_state_num << ", " << m_storage_page_num << ")";
            return out.str();
        }
    };

    inline std::ostream &operator<<(std::ostream &out, const SI_Item &item) { return out << item.toString(); }

    // Stored items keep 40 bits of a storage page number: a larger one raises
    // InputException "storage page number " + n + " is too large".
    inline void checkStoragePageNum(std::uint64_t storage_page_num)
    {
        if ((storage_page_num >> 40) != 0) {
            THROWF(InputException) << "storage page number " << storage_page_num << " is too large";
        }
    }

    // The stored form against its node's block header (the page number >> 24):
    // a key word of the page number's low 24 bits (bits 40-63), the state number
    // (bits 8-39) and the storage page number's bits 32-39 (bits 0-7), then the
    // storage page number's low 32 bits. 12 bytes, little-endian.
    struct [[gnu::packed]] SI_CompressedItem
    {
        std::uint64_t m_key = 0;
        std::uint32_t m_low = 0;

        SI_CompressedItem() = default;

        // Refuses a storage page number of 40 bits or more. The header is not read.
        SI_CompressedItem(std::uint32_t, const SI_Item &item)
            : m_key(keyWord(item.m_page_num, item.m_state_num))
        {
            checkStoragePageNum(item.m_storage_page_num);
            m_low = static_cast<std::uint32_t>(item.m_storage_page_num);
            m_key |= item.m_storage_page_num >> 32;
        }

        // A search key: storage page number 0.
        SI_CompressedItem(std::uint32_t, std::uint64_t page_num, std::uint32_t state_num)
            : m_key(keyWord(page_num, state_num))
        {
        }

        std::uint64_t getStoragePageNum() const { return ((m_key & 0xFF) << 32) | m_low; }

        SI_Item uncompress(std::uint32_t header) const
        {
            return SI_Item((std::uint64_t(header) << 24) | (m_key >> 40),
                           static_cast<std::uint32_t>(m_key >> 8), getStoragePageNum());
        }

        std::string toString() const
        {
            std::ostringstream out;
            out << "CompressedItem(" << (m_key >> 40) << ", " << static_cast<std::uint32_t>(m_key >> 8) << ", "
                << getStoragePageNum() << ")";
            return out.str();
        }

    private:
        static std::uint64_t keyWord(std::uint64_t page_num, std::uint32_t state_num)
        {
            return ((page_num & 0xFFFFFF) << 40) | (std::uint64_t(state_num) << 8);
        }
    };

    static_assert(sizeof(SI_CompressedItem) == 12);

    // By page number, then state number; also against a (page, state) key.
    struct SI_ItemCompT
    {
        using Key = std::pair<std::uint64_t, std::uint32_t>;

        static Key key(const SI_Item &item) { return {item.m_page_num, item.m_state_num}; }
        static const Key &key(const Key &k) { return k; }

        template <typename A, typename B> bool operator()(const A &a, const B &b) const { return key(a) < key(b); }
    };

    struct SI_ItemEqualT
    {
        template <typename A, typename B> bool operator()(const A &a, const B &b) const
        {
            return SI_ItemCompT::key(a) == SI_ItemCompT::key(b);
        }
    };

    // The page number's low 24 bits, then the state number: the item order within one node.
    struct SI_CompressedItemCompT
    {
        bool operator()(const SI_CompressedItem &a, const SI_CompressedItem &b) const
        {
            return (a.m_key >> 8) < (b.m_key >> 8);
        }
    };

    struct SI_CompressedItemEqualT
    {
        bool operator()(const SI_CompressedItem &a, const SI_CompressedItem &b) const
        {
            return (a.m_key >> 8) == (b.m_key >> 8);
        }
    };

    // The block header of a sparse-index node: the page number >> 24 shared by
    // every item of the node.
    struct [[gnu::packed]] SI_BlockHeader
    {
        std::uint32_t m_high = 0;

        SI_CompressedItem compressFirst(const SI_Item &item)
        {
            SI_CompressedItem result(0, item);
            m_high = static_cast<std::uint32_t>(item.m_page_num >> 24);
            return result;
        }

        bool canFit(const SI_Item &item) const { return (item.m_page_num >> 24) == m_high; }
        bool canFit(const std::pair<std::uint64_t, std::uint32_t> &key) const { return (key.first >> 24) == m_high; }

        SI_CompressedItem compress(const SI_Item &item) const { return SI_CompressedItem(m_high, item); }
        SI_CompressedItem compress(const std::pair<std::uint64_t, std::uint32_t> &key) const
        {
            return SI_CompressedItem(m_high, key.first, key.second);
        }

        SI_Item uncompress(const SI_CompressedItem &item) const { return item.uncompress(m_high); }
    };

    static_assert(sizeof(SI_BlockHeader) == 4);

}
