#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/serialization/packed_array.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/storage/SI_Item.hpp"

namespace tvx
{

    // The further diffs of one run: a u8 count of used bytes, then packed
    // (state delta, storage page delta) pairs, each taken from the run's first
    // diff. 20 bytes, stored as they are inside the compressed item.
    using DI_DiffChain = o_packed_array<o_packed_int_pair<std::uint32_t, std::uint64_t>, std::uint8_t, 20>;
    static_assert(sizeof(DI_DiffChain) == 20);

    // A run of diffs of one page in the diff index: the page, the state and the
    // storage page of the run's first diff, and the chain of the later ones.
    struct DI_Item : public SI_Item
    {
        DI_DiffChain m_chain;

        // Walks the chain's diffs in stored (ascending state) order.
        class ConstIterator
        {
        public:
            // Not begun: null position.
            ConstIterator() = default;
            ConstIterator(std::uint32_t base_state_num, std::uint64_t base_storage_page_num,
                          DI_DiffChain::const_iterator begin, DI_DiffChain::const_iterator end)
                : m_base_state_num(base_state_num)
                , m_base_storage_page_num(base_storage_page_num)
                , m_pos(begin)
                , m_end(end)
            {
            }

            // False at the end; else the next diff's state and storage page. A pair
            // running past the chain's used bytes raises the decode error.
            bool next(std::uint32_t &state_num, std::uint64_t &storage_page_num);
            bool next(std::uint32_t &state_num);
            // Back to not begun.
            void reset() { m_pos = {}; }
            bool isBegun() const { return !m_pos.isNull(); }

        private:
            std::uint32_t m_base_state_num = 0;
            std::uint64_t m_base_storage_page_num = 0;
            DI_DiffChain::const_iterator m_pos;
            DI_DiffChain::const_iterator m_end;
        };

        // All zero: no run.
        DI_Item() = default;
        DI_Item(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num)
            : SI_Item(page_num, state_num, storage_page_num)
        {
        }
        DI_Item(const SI_Item &item, const DI_DiffChain &chain)
            : SI_Item(item)
            , m_chain(chain)
        {
        }

        // Every field and the whole chain equal.
        bool operator==(const DI_Item &other) const
        {
            return SI_Item::operator==(other) && std::memcmp(&m_chain, &other.m_chain, sizeof(m_chain)) == 0;
        }

        // Over the chain, with the item's own state and storage page as base. The
        // iterator points into this item: it must not outlive or move away from it.
        ConstIterator beginDiff() const;
        // The largest state of the run not above state_num; 0 when state_num is
        // below the run's first state.
        std::uint32_t findLower(std::uint32_t state_num) const;
        // The smallest state of the run not below state_num; 0 when every state is below.
        std::uint32_t findUpper(std::uint32_t state_num) const;
    };

    // The stored run: the compressed sparse item of its first diff (12 bytes), then
    // the chain as it is (20 bytes).
    struct [[gnu::packed]] DI_CompressedItem : public SI_CompressedItem
    {
        DI_DiffChain m_chain;

        DI_CompressedItem() = default;
        // Refuses a storage page number of 40 bits or more. The header is not read.
        DI_CompressedItem(std::uint32_t header, const DI_Item &item)
            : SI_CompressedItem(header, static_cast<const SI_Item &>(item))
            , m_chain(item.m_chain)
        {
        }
        // A search key: storage page 0, empty chain.
        DI_CompressedItem(std::uint32_t header, std::uint64_t page_num, std::uint32_t state_num)
            : SI_CompressedItem(header, page_num, state_num)
        {
        }

        DI_Item uncompress(std::uint32_t header) const
        {
            return DI_Item(SI_CompressedItem::uncompress(header), m_chain);
        }

        // Whether a diff at (state, storage page) fits the chain; when it does, both
        // arguments become the deltas to append.
        bool beginAppend(std::uint32_t &state_num, std::uint64_t &storage_page_num) const;
        // REQUIRES: beginAppend accepted these deltas.
        void append(std::uint32_t state_delta, std::uint64_t storage_page_delta)
        {
            m_chain.append(state_delta, storage_page_delta);
        }
    };

    static_assert(sizeof(DI_CompressedItem) == 32);

    // The diff index's node header: the page number >> 24, as for the sparse index.
    struct [[gnu::packed]] DI_BlockHeader : public SI_BlockHeader
    {
        DI_CompressedItem compressFirst(const DI_Item &item)
        {
            DI_CompressedItem result(0, item);
            m_high = static_cast<std::uint32_t>(item.m_page_num >> 24);
            return result;
        }

        DI_CompressedItem compress(const DI_Item &item) const { return DI_CompressedItem(m_high, item); }
        DI_CompressedItem compress(const std::pair<std::uint64_t, std::uint32_t> &key) const
        {
            return DI_CompressedItem(m_high, key.first, key.second);
        }

        DI_Item uncompress(const DI_CompressedItem &item) const { return item.uncompress(m_high); }
    };

    static_assert(sizeof(DI_BlockHeader) == 4);

}
