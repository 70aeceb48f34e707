#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "core/serialization/Base.hpp"
#include "core/serialization/list.hpp"
#include "core/serialization/rle_sequence.hpp"
#include "core/storage/ChangeLogData.hpp"

#pragma pack(push, 1)

namespace tvx
{

    // Header of a DRAM change-log record: the state whose DRAM chunks the record lists.
    struct o_dram_changelog_header : public o_fixed<o_dram_changelog_header>
    {
        std::uint32_t m_state_num = 0;
        // Written as zero; nothing reads them.
        std::uint8_t m_reserved[16] = {};

        o_dram_changelog_header() = default;
        explicit o_dram_changelog_header(std::uint32_t state_num) : m_state_num(state_num) {}
    };

    // Header of a data-page change-log record: the state, and the first storage page
    // number that page I/O had not used when the state was committed (relative when the
    // file has an extension space).
    struct o_dp_changelog_header : public o_fixed<o_dp_changelog_header>
    {
        std::uint32_t m_state_num = 0;
        std::uint64_t m_end_storage_page_num = 0;
        // Written as zero; nothing reads them.
        std::uint8_t m_reserved[16] = {};

        o_dp_changelog_header() = default;
        o_dp_changelog_header(std::uint32_t state_num, std::uint64_t end_storage_page_num)
            : m_state_num(state_num)
            , m_end_storage_page_num(end_storage_page_num)
        {
        }
    };

    static_assert(sizeof(o_dram_changelog_header) == 20);
    static_assert(sizeof(o_dp_changelog_header) == 28);

    // One change-log record: header H, a one-byte flag (1: run-length list), then either
    // a plain list of u64 values or a run-length list of them. Stored as one chunk of a
    // change-log stream, exactly sizeOf() bytes.
    template <typename H> class o_change_log : public o_ext<o_change_log<H>, H>
    {
        using super_t = o_ext<o_change_log<H>, H>;

    public:
        using flag_t = o_simple<bool>;
        using list_t = o_list<o_simple<std::uint64_t>, false>;
        using rle_list_t = o_rle_sequence<std::uint64_t>;

        // Builds the record from the change list and the header's arguments (the state
        // number; for the data-page header also the end storage page number). Stores the
        // change list's pending run. REQUIRES: measure(data, header_args...) bytes reserved.
        template <typename... Args>
        explicit o_change_log(ChangeLogData &data, Args &&...header_args)
            : super_t(std::forward<Args>(header_args)...)
        {
            arrangeLists(data);
        }

        // A copy by value would hold the header alone.
        o_change_log(const o_change_log &) = delete;
        o_change_log &operator=(const o_change_log &) = delete;

        // Size of the record the constructor builds; stores the change list's pending run.
        template <typename... Args> static std::size_t measure(ChangeLogData &data, const Args &...)
        {
            return measureLists(data);
        }

        // Builds the record at the start of `buffer`, grown (never shrunk) to hold it.
        template <typename... Args>
        static o_change_log &buildIn(std::vector<std::byte> &buffer, ChangeLogData &data, Args &&...header_args)
        {
            const std::size_t size = measure(data, header_args...);
            if (buffer.size() < size) {
                buffer.resize(size);
            }
            return *new (buffer.data()) o_change_log(data, std::forward<Args>(header_args)...);
        }

        // The record in the first `size` bytes of a chunk read from a file. A record
        // that does not fit them, or does not hold exactly its items (plain: a total of
        // 8 + 8 x count; run-length: `count` runs of 1 or more ending at the list's
        // total), or whose flag is neither 0 nor 1, raises the decode error.
        static const o_change_log &fromChunk(const std::byte *chunk, std::size_t size);

        bool isRLECompressed() const { return static_cast<unsigned>(this->extBytes()[headerSize()]) != 0; }
        const flag_t &rleCompressed() const { return this->getDynFirst(Foundation::Type<flag_t>()); }
        // REQUIRES: !isRLECompressed()
        const list_t &changle_log() const { return this->getDynAfter(rleCompressed(), Foundation::Type<list_t>()); }
        // REQUIRES: isRLECompressed()
        const rle_list_t &rle_sequence() const
        {
            return this->getDynAfter(rleCompressed(), Foundation::Type<rle_list_t>());
        }

        // The record's bytes: sizeOf() of them, the header first.
        const std::byte *data() const { return this->extBytes(); }

        std::size_t sizeOf() const { return safeSizeOf(data()); }
        static std::size_t safeSizeOf(const std::byte *at)
        {
            std::uint32_t list_size;
            std::memcpy(&list_size, at + headerSize() + sizeof(flag_t), sizeof(list_size));
            return headerSize() + sizeof(flag_t) + list_size;
        }
        // The bounded reading of fromChunk, with the buffer's own callback.
        static std::size_t safeSizeOf(const_bounded_buf_t buf);

        // The values in stored order, a run's values ascending.
        class ConstIterator
        {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = std::uint64_t;
            using difference_type = std::ptrdiff_t;
            using pointer = const std::uint64_t *;
            using reference = std::uint64_t;

            ConstIterator() = default;

            std::uint64_t operator*() const
            {
                if (m_rle) {
                    return *m_run;
                }
                std::uint64_t value;
                std::memcpy(&value, m_plain, sizeof(value));
                return value;
            }
            ConstIterator &operator++()
            {
                if (m_rle) {
                    ++m_run;
                } else {
                    m_plain += sizeof(std::uint64_t);
                }
                return *this;
            }
            ConstIterator operator++(int)
            {
                auto result = *this;
                ++*this;
                return result;
            }
            // Iterators of the two kinds always differ.
            bool operator!=(const ConstIterator &other) const
            {
                if (m_rle != other.m_rle) {
                    return true;
                }
                return m_rle ? !(m_run == other.m_run) : m_plain != other.m_plain;
            }
            bool operator==(const ConstIterator &other) const { return !(*this != other); }

        private:
            friend class o_change_log;

            bool m_rle = false;
            const std::byte *m_plain = nullptr;
            typename rle_list_t::value_iterator m_run;
        };

        ConstIterator begin() const { return iteratorAt(false); }
        ConstIterator end() const { return iteratorAt(true); }

    private:
        static constexpr std::size_t headerSize() { return H::sizeOf(); }

        void arrangeLists(ChangeLogData &data);
        static std::size_t measureLists(ChangeLogData &data);

        ConstIterator iteratorAt(bool at_end) const
        {
            ConstIterator result;
            result.m_rle = isRLECompressed();
            if (result.m_rle) {
                const auto &runs = rle_sequence();
                result.m_run = at_end ? runs.valuesEnd() : runs.valuesBegin();
            } else {
                const auto *list = reinterpret_cast<const std::byte *>(&changle_log());
                result.m_plain = list + (at_end ? changle_log().sizeOf() : sizeof(list_t));
            }
            return result;
        }
    };

    extern template class o_change_log<o_dram_changelog_header>;
    extern template class o_change_log<o_dp_changelog_header>;
    extern template class o_change_log<o_fixed_null>;

}

#pragma pack(pop)
