#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/memory/AccessOptions.hpp"

namespace tvx
{

    class CFile;

    // Places the data pages of a prefix in the prefix file and reads them back.
    // Storage page number N lives at header size + N * page size. The writer claims
    // whole blocks behind the tail function's value, a step of adjacent blocks at a
    // time, so that the pages written in a row are adjacent within a step; for each
    // appended page it reports whether that page opens a step (the first-in-step flag,
    // an optional out-pointer set only when given). No lock: callers serialise
    // appends and writes; reads go straight to the file.
    class Page_IO
    {
    public:
        using TailFunctionT = std::function<std::uint64_t()>;

        // Reader form: reads only; no blocks, no tail function, no step position.
        // REQUIRES: the file outlives this object.
        Page_IO(std::uint64_t header_size, CFile &file, std::uint32_t page_size);

        // Writer form, continuing in the block at `block_addr` after `page_count` pages.
        // Without a step position (reopened on an existing file) it steps only from its
        // first new block on. REQUIRES: the file and what the tail function reads
        // outlive this object.
        Page_IO(std::uint64_t header_size, CFile &file, std::uint32_t page_size, std::uint32_t block_size,
                std::uint64_t block_addr, std::uint32_t page_count, std::uint32_t step_size,
                TailFunctionT tail_function, std::optional<std::uint32_t> step_num);

        Page_IO(const Page_IO &) = delete;
        Page_IO &operator=(const Page_IO &) = delete;

        void read(std::uint64_t page_num, void *buffer) const;
        // `count` adjacent pages in one file read.
        void read(std::uint64_t page_num, void *buffer, std::uint32_t count) const;
        // Overwrites one stored page in place.
        void write(std::uint64_t page_num, const void *buffer);

        std::uint64_t getPageNum(std::uint64_t address) const;
        std::uint32_t getPageSize() const { return m_page_size; }

        // End of the file space this writer has claimed: its current step's end, or
        // its current block's end while it has no step position.
        std::uint64_t tail() const;

        // Moves to the step's next block, or to a new step at the larger of the tail
        // function's value and tail().
        void allocateNextBlock();

        // Writes one page at the next position and returns its storage page number.
        std::uint64_t append(const void *buffer, bool *first_in_step = nullptr);
        // Writes `count` pages, one file write per step they reach into, and returns
        // the first one's number. REQUIRES: a step position (a reopened writer gets one
        // with its first new block), else the remaining-pages failure.
        std::uint64_t append(const void *data, std::uint64_t count);

        // The number the next append gets and the pages left in its block, that one
        // included. Takes a new block first when the current one is full.
        std::pair<std::uint64_t, std::uint32_t> getNextPageNum(bool *first_in_step = nullptr);
        // First page number + pages used; never takes a block, so on a full block it is
        // not where the next append lands when that one starts a new step.
        std::uint64_t getEndPageNum(bool *first_in_step = nullptr) const;

        // Pages left in the current step. Throws InternalException without a step
        // position.
        std::uint32_t getCurrentStepRemainingPages() const;
        // Advances past `count` pages the caller wrote at the write position. Throws
        // InternalException, changing nothing, without a step position or when the
        // move passes the step's end; ending exactly there leaves the last block
        // current and full.
        void moveBy(std::uint32_t count);

        class StepIterator;
        class Reader;

    protected:
        const std::uint64_t m_header_size;
        const std::uint32_t m_page_size;
        const std::uint32_t m_block_size;
        const std::uint32_t m_pages_per_block;
        const std::uint32_t m_step_size;
        CFile &m_file;
        std::uint64_t m_block_addr;
        std::uint32_t m_page_count;
        std::uint64_t m_first_page_num;
        TailFunctionT m_tail_function;
        const AccessType m_access_type;
        std::optional<std::uint32_t> m_step_num;

        std::uint64_t pageOffset(std::uint64_t page_num) const { return m_header_size + page_num * m_page_size; }
        bool isFirstInStep() const { return m_page_count == 0 && m_step_num && *m_step_num == 0; }
        void setFirstInStep(bool *first_in_step) const;
    };

    // The runs of the relative page index, one per step: for each mapping the first
    // storage page and the relative number of the run. Built over an extension space
    // through its tryBegin() (none: no extension space). Stands on the current run
    // and looks one mapping ahead, which gives the run's length.
    class Page_IO::StepIterator
    {
    public:
        // One mapping: (relative page number, storage page number).
        using Run = std::pair<std::uint64_t, std::uint64_t>;
        // Yields the mappings in ascending relative order, then nothing.
        using RunSource = std::function<std::optional<Run>()>;

        // An empty source stands for a file without an extension space.
        explicit StepIterator(RunSource source);

        // Over the REL index of an extension space: ext_space.tryBegin() yields an
        // owned iterator of its items (is_end, operator*, operator++), or none.
        template <typename ExtSpaceT> explicit StepIterator(const ExtSpaceT &ext_space)
            : StepIterator(sourceOf(ext_space.tryBegin()))
        {
        }

        // The current run's first storage page number. REQUIRES: !is_end().
        std::uint64_t operator*() const { return m_storage_page_num; }
        bool is_end() const { return !m_has_current; }
        // No extension space at all.
        bool operator!() const { return !m_source; }
        // The current run's length in pages, known when a mapping follows it.
        std::optional<std::uint64_t> tryGetStepPages() const;
        StepIterator &operator++();

    private:
        RunSource m_source;
        std::uint64_t m_storage_page_num = 0;
        bool m_has_current = false;
        std::uint64_t m_rel_page_num = 0;
        std::optional<Run> m_next;

        template <typename IteratorPtr> static RunSource sourceOf(IteratorPtr it)
        {
            if (!it) {
                return {};
            }
            std::shared_ptr<typename IteratorPtr::element_type> shared(std::move(it));
            return [shared]() -> std::optional<Run> {
                if (shared->is_end()) {
                    return std::nullopt;
                }
                const auto item = **shared;
                ++*shared;
                return Run{item.m_rel_page_num, item.m_storage_page_num};
            };
        }
    };

    // Reads every data page of a file in order, run by run: without an extension
    // space every page from 0 to the end (the other streams' blocks included); with
    // one, each run from its first page, skipping what lies between runs.
    class Page_IO::Reader
    {
    public:
        // REQUIRES: page_io outlives the reader. The end is the file's page count,
        // or `limit` when that is smaller.
        template <typename ExtSpaceT>
        Reader(const Page_IO &page_io, const ExtSpaceT &ext_space, std::optional<std::uint64_t> limit = std::nullopt)
            : Reader(page_io, StepIterator(ext_space), limit)
        {
        }

        Reader(const Page_IO &page_io, StepIterator steps, std::optional<std::uint64_t> limit = std::nullopt);

        // Refreshes the file's size; the number of whole pages after the header, 0 when
        // the file is shorter than the header.
        std::uint64_t endPageNum() const;

        // Reads up to max_bytes / page size pages of the current run into `buffer`
        // (grown, never shrunk), with the first one's number in `first_page`. Returns
        // the pages read; 0 at the end.
        std::uint32_t next(std::vector<std::byte> &buffer, std::uint64_t &first_page, std::uint64_t max_bytes);

    private:
        const Page_IO &m_page_io;
        StepIterator m_steps;
        std::uint64_t m_end_page_num;
        std::uint64_t m_current_page_num;
    };

}
