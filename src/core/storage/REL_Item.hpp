#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "core/storage/REL_Options.hpp"
#include "core/utils/FlagSet.hpp"

namespace tvx
{

    // One mapping of the relative page index: relative page r >= m_rel_page_num
    // lies at absolute storage page m_storage_page_num + (r - m_rel_page_num), up
    // to the next mapping.
    struct REL_Item
    {
        std::uint64_t m_rel_page_num = 0;
        std::uint64_t m_storage_page_num = 0;
        FlagSet<REL_Options> m_flags;

        REL_Item() = default;
        REL_Item(std::uint64_t rel_page_num, std::uint64_t storage_page_num, FlagSet<REL_Options> flags = {})
            : m_rel_page_num(rel_page_num)
            , m_storage_page_num(storage_page_num)
            , m_flags(flags)
        {
        }

        // Relative page numbers only.
        bool operator==(const REL_Item &other) const { return m_rel_page_num == other.m_rel_page_num; }

        // "REL_Item(" relative ", " absolute ")".
        std::string toString() const;
    };

    std::ostream &operator<<(std::ostream &out, const REL_Item &item);

    // An absolute storage page number as a key of its own, to search the index by
    // absolute page: mappings grow in both numbers together.
    struct REL_StoragePageNum
    {
        std::uint64_t m_value = 0;
    };

    // The stored mapping, 13 bytes: the low 32 bits of the relative page number,
    // the absolute page number, the flags; the high relative bits are the node's
    // block header.
    struct [[gnu::packed]] REL_CompressedItem
    {
        std::uint32_t m_rel_page_num = 0;
        std::uint64_t m_storage_page_num = 0;
        std::uint8_t m_flags = 0;

        REL_CompressedItem() = default;
        // The header is not read.
        REL_CompressedItem(std::uint32_t, const REL_Item &item)
            : m_rel_page_num(static_cast<std::uint32_t>(item.m_rel_page_num))
            , m_storage_page_num(item.m_storage_page_num)
            , m_flags(item.m_flags.value())
        {
        }
        REL_CompressedItem(std::uint32_t, std::uint64_t rel_page_num, std::uint64_t storage_page_num,
                           FlagSet<REL_Options> flags)
            : m_rel_page_num(static_cast<std::uint32_t>(rel_page_num))
            , m_storage_page_num(storage_page_num)
            , m_flags(flags.value())
        {
        }

        REL_Item uncompress(std::uint32_t header) const
        {
            return REL_Item((std::uint64_t(header) << 32) | m_rel_page_num, m_storage_page_num,
                            FlagSet<REL_Options>::fromValue(m_flags));
        }

        // "REL_CompressedItem{ rel_page_num=" low bits ", storage_page_num=" absolute " }".
        std::string toString() const;
    };

    static_assert(sizeof(REL_CompressedItem) == 13);

    // By relative page number; against a REL_StoragePageNum by absolute page number.
    struct REL_ItemCompT
    {
        bool operator()(const REL_Item &a, const REL_Item &b) const { return a.m_rel_page_num < b.m_rel_page_num; }
        bool operator()(const REL_Item &a, std::uint64_t b) const { return a.m_rel_page_num < b; }
        bool operator()(std::uint64_t a, const REL_Item &b) const { return a < b.m_rel_page_num; }
        bool operator()(const REL_Item &a, const REL_StoragePageNum &b) const { return a.m_storage_page_num < b.m_value; }
        bool operator()(const REL_StoragePageNum &a, const REL_Item &b) const { return a.m_value < b.m_storage_page_num; }
    };

    struct REL_ItemEqualT
    {
        bool operator()(const REL_Item &a, const REL_Item &b) const { return a.m_rel_page_num == b.m_rel_page_num; }
        bool operator()(const REL_Item &a, std::uint64_t b) const { return a.m_rel_page_num == b; }
        bool operator()(std::uint64_t a, const REL_Item &b) const { return a == b.m_rel_page_num; }
    };

    // Within one node: by the low relative bits; against a REL_StoragePageNum by absolute page.
    struct REL_CompressedItemCompT
    {
        bool operator()(const REL_CompressedItem &a, const REL_CompressedItem &b) const
        {
            return a.m_rel_page_num < b.m_rel_page_num;
        }
        bool operator()(const REL_CompressedItem &a, const REL_StoragePageNum &b) const
        {
            return a.m_storage_page_num < b.m_value;
        }
        bool operator()(const REL_StoragePageNum &a, const REL_CompressedItem &b) const
        {
            return a.m_value < b.m_storage_page_num;
        }
    };

    struct REL_CompressedItemEqualT
    {
        bool operator()(const REL_CompressedItem &a, const REL_CompressedItem &b) const
        {
            return a.m_rel_page_num == b.m_rel_page_num;
        }
    };

    struct REL_IndexTypes
    {
        // The node header of the relative page index: the high 32 bits of the
        // relative page numbers of every item in the node.
        struct [[gnu::packed]] BlockHeader
        {
            std::uint32_t m_high = 0;

            REL_CompressedItem compressFirst(const REL_Item &item)
            {
                m_high = static_cast<std::uint32_t>(item.m_rel_page_num >> 32);
                return compress(item);
            }

            REL_CompressedItem compress(const REL_Item &item) const { return REL_CompressedItem(m_high, item); }
            REL_CompressedItem compress(std::uint64_t rel_page_num) const
            {
                return REL_CompressedItem(m_high, rel_page_num, 0, {});
            }
            // Absolute keys compare with the stored items as they are.
            const REL_StoragePageNum &compress(const REL_StoragePageNum &key) const { return key; }

            REL_Item uncompress(const REL_CompressedItem &item) const { return item.uncompress(m_high); }

            bool canFit(const REL_Item &item) const { return (item.m_rel_page_num >> 32) == m_high; }
            bool canFit(std::uint64_t rel_page_num) const { return (rel_page_num >> 32) == m_high; }
            bool canFit(const REL_StoragePageNum &) const { return true; }

            // "BlockHeader{ first_page_num=" header " }".
            std::string toString() const;
            // The uncompressed item's text.
            std::string toString(const REL_CompressedItem &item) const;
        };

        static_assert(sizeof(BlockHeader) == 4);

        // The tree header of the relative page index, inside its tree head.
        struct [[gnu::packed]] o_rel_index_header
        {
            std::uint16_t m_reserved = 0;
            // The absolute page of the newest mapping.
            std::uint64_t m_last_storage_page_num = 0;
            // The relative page of the newest mapping.
            std::uint64_t m_last_rel_page_num = 0;
            // The highest relative page number handed out.
            std::uint64_t m_max_rel_page_num = 0;
            std::uint8_t m_zero[32] = {};
        };

        static_assert(sizeof(o_rel_index_header) == 58);
    };

}
