/*
 * Turns page numbers into file offsets, hands out positions for appended pages and walks a file's
 * runs for reading. The write position is held in values that move together: the current block's
 * address, its first page number, the pages used in it and, once known, the block's place in its
 * step. Both appends and getNextPageNum meet a full block in the same way, through
 * allocateNextBlock, which either stays in the step or asks the tail function where to go on.
 * Reader takes its page ranges from StepIterator, which derives a run's length from two
 * neighbouring mappings.
 */
#include "core/storage/Page_IO.hpp"

#include <algorithm>

#include "core/exception/ThrowIt.hpp"
#include "core/storage/CFile.hpp"

namespace tvx
{

    namespace
    {
        [[noreturn]] void stepNotInitialized(const char *function)
        {
            throwNow(THROWF(InternalException) << "Page_IO::" << function << ": step access not initialized");
        }

        [[noreturn]] void beyondStep()
        {
            throwNow(THROWF(InternalException) << "Page_IO::moveBy: attempt to move beyond the current step");
        }
    }

    // With zero pages per block and zero pages used, the block counts as full at once, and there
    // is no tail function to call, so appending needs the other constructor.
    Page_IO::Page_IO(std::uint64_t header_size, CFile &file, std::uint32_t page_size)
        : m_header_size(header_size)
        , m_page_size(page_size)
        , m_block_size(0)
        , m_pages_per_block(0)
        , m_step_size(0)
        , m_file(file)
        , m_block_addr(0)
        , m_page_count(0)
        , m_first_page_num(0)
        , m_access_type(AccessType::READ_ONLY)
    {
    }

    // getPageNum runs inside the initialiser list and uses m_header_size and m_page_size, so these
    // two must stay declared before m_first_page_num.
    Page_IO::Page_IO(std::uint64_t header_size, CFile &file, std::uint32_t page_size, std::uint32_t block_size,
                     std::uint64_t block_addr, std::uint32_t page_count, std::uint32_t step_size,
                     TailFunctionT tail_function, std::optional<std::uint32_t> step_num)
        : m_header_size(header_size)
        , m_page_size(page_size)
        , m_block_size(block_size)
        , m_pages_per_block(block_size / page_size)
        , m_step_size(step_size)
        , m_file(file)
        , m_block_addr(block_addr)
        , m_page_count(page_count)
        , m_first_page_num(getPageNum(block_addr))
        , m_tail_function(std::move(tail_function))
        , m_access_type(AccessType::READ_WRITE)
        , m_step_num(step_num)
    {
    }

    void Page_IO::read(std::uint64_t page_num, void *buffer) const { m_file.read(pageOffset(page_num), m_page_size, buffer); }

    void Page_IO::read(std::uint64_t page_num, void *buffer, std::uint32_t count) const
    {
        m_file.read(pageOffset(page_num), std::uint64_t(count) * m_page_size, buffer);
    }

    void Page_IO::write(std::uint64_t page_num, const void *buffer)
    {
        m_file.write(pageOffset(page_num), m_page_size, buffer);
    }

    std::uint64_t Page_IO::getPageNum(std::uint64_t address) const { return (address - m_header_size) / m_page_size; }

    // The step's end stays put while the writer advances through it: with 3 blocks of 1024 bytes,
    // block 0 adds 3072 to its own address, and block 1, lying 1024 further on, adds 2048.
    std::uint64_t Page_IO::tail() const
    {
        if (m_step_num) {
            return m_block_addr + std::uint64_t(m_block_size) * (m_step_size - *m_step_num);
        }
        return m_block_addr + m_block_size;
    }

    void Page_IO::allocateNextBlock()
    {
        // The step's remaining blocks already lie below tail(), so moving to the next one needs no
        // call of the tail function.
        if (m_step_num && *m_step_num + 1 < m_step_size) {
            ++*m_step_num;
            m_block_addr += m_block_size;
            m_first_page_num += m_pages_per_block;
            m_page_count = 0;
            return;
        }
        // The tail function may return a value that lies before the end of this writer's own
        // claim; the larger of the two keeps a new step from overlapping the current one.
        const std::uint64_t address = std::max(m_tail_function(), tail());
        m_block_addr = address;
        m_first_page_num = getPageNum(address);
        m_page_count = 0;
        // This also gives a reopened writer its step position, which moveBy and the bulk append
        // depend on.
        m_step_num = 0;
    }

    void Page_IO::setFirstInStep(bool *first_in_step) const
    {
        if (first_in_step) {
            *first_in_step = isFirstInStep();
        }
    }

    std::uint64_t Page_IO::append(const void *buffer, bool *first_in_step)
    {
        if (m_page_count == m_pages_per_block) {
            allocateNextBlock();
        }
        // Must come before the count is raised, since the flag needs m_page_count to be 0. The
        // count rises only after the write has returned, so a throwing write leaves the same
        // number for the next append.
        setFirstInStep(first_in_step);
        m_file.write(m_block_addr + std::uint64_t(m_page_count) * m_page_size, m_page_size, buffer);
        return m_first_page_num + m_page_count++;
    }

    std::pair<std::uint64_t, std::uint32_t> Page_IO::getNextPageNum(bool *first_in_step)
    {
        if (m_page_count == m_pages_per_block) {
            allocateNextBlock();
        }
        setFirstInStep(first_in_step);
        // Counts to the block's end only, even where the step goes on with adjacent blocks.
        return {m_first_page_num + m_page_count, m_pages_per_block - m_page_count};
    }

    std::uint64_t Page_IO::getEndPageNum(bool *first_in_step) const
    {
        setFirstInStep(first_in_step);
        return m_first_page_num + m_page_count;
    }

    std::uint32_t Page_IO::getCurrentStepRemainingPages() const
    {
        if (!m_step_num) {
            stepNotInitialized("getCurrentStepRemainingPages");
        }
        if (*m_step_num >= m_step_size) {
            return 0;
        }
        // Blocks from the current one to the step's end, less the pages used: in block 0 of 2,
        // with 4 pages each and 3 used, 2 * 4 - 3 = 5.
        return (m_step_size - *m_step_num) * m_pages_per_block - m_page_count;
    }

    void Page_IO::moveBy(std::uint32_t count)
    {
        if (!m_step_num) {
            stepNotInitialized("moveBy");
        }
        const std::uint64_t step_pages = std::uint64_t(m_step_size) * m_pages_per_block;
        const std::uint64_t pos = std::uint64_t(*m_step_num) * m_pages_per_block + m_page_count + count;
        if (pos > step_pages) {
            beyondStep();
        }
        const std::uint32_t old_step_num = *m_step_num;
        std::uint32_t new_step_num;
        // Never below the old position: pos counts from the start of the step.
        if (pos == step_pages) {
            // Dividing here would give a step number equal to m_step_size, a block outside the
            // claim. Marking the last block full makes the next append call allocateNextBlock
            // instead.
            new_step_num = m_step_size - 1;
            m_page_count = m_pages_per_block;
        } else {
            // With 4 pages per block, 3 used in block 0 and a count of 2, pos is 5: block 1 with
            // one page used. Address and first page number then move on by one block.
            new_step_num = static_cast<std::uint32_t>(pos / m_pages_per_block);
            m_page_count = static_cast<std::uint32_t>(pos % m_pages_per_block);
        }
        const std::uint64_t blocks = new_step_num - old_step_num;
        m_block_addr += blocks * m_block_size;
        m_first_page_num += blocks * m_pages_per_block;
        m_step_num = new_step_num;
    }

    std::uint64_t Page_IO::append(const void *data, std::uint64_t count)
    {
        // Takes a new block if the current one is full, so this is the number of the first page
        // written. Later pages need not follow it without a gap, since a new step may lie
        // elsewhere.
        const std::uint64_t result = getNextPageNum().first;
        const auto *src = static_cast<const std::byte *>(data);
        while (count > 0) {
            if (m_page_count == m_pages_per_block) {
                allocateNextBlock();
            }
            const std::uint32_t remaining = getCurrentStepRemainingPages();
            if (remaining == 0) {
                continue;
            }
            // The blocks of a step are adjacent, so one write may run across block borders but
            // must stop at the step's end.
            const auto k = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, remaining));
            const std::uint64_t bytes = std::uint64_t(k) * m_page_size;
            m_file.write(m_block_addr + std::uint64_t(m_page_count) * m_page_size, bytes, src);
            moveBy(k);
            count -= k;
            src += bytes;
        }
        return result;
    }

    Page_IO::StepIterator::StepIterator(RunSource source)
        : m_source(std::move(source))
    {
        if (!m_source) {
            return;
        }
        if (const auto first = m_source()) {
            m_rel_page_num = first->first;
            m_storage_page_num = first->second;
            m_has_current = true;
            m_next = m_source();
        }
    }

    std::optional<std::uint64_t> Page_IO::StepIterator::tryGetStepPages() const
    {
        if (!m_has_current || !m_next) {
            return std::nullopt;
        }
        // The distance between two neighbouring runs in relative numbers is the length of the
        // former: starts 1 and 4 give 3 pages.
        return m_next->first - m_rel_page_num;
    }

    Page_IO::StepIterator &Page_IO::StepIterator::operator++()
    {
        // m_source is not called again once it has yielded nothing.
        if (!m_next) {
            m_has_current = false;
            return *this;
        }
        m_rel_page_num = m_next->first;
        m_storage_page_num = m_next->second;
        m_next = m_source();
        return *this;
    }

    // Starts at the first run's storage page; page 0 serves both for no extension space and for
    // one without mappings.
    Page_IO::Reader::Reader(const Page_IO &page_io, StepIterator steps, std::optional<std::uint64_t> limit)
        : m_page_io(page_io)
        , m_steps(std::move(steps))
        , m_end_page_num(endPageNum())
        , m_current_page_num(m_steps.is_end() ? 0 : *m_steps)
    {
        if (limit && *limit < m_end_page_num) {
            m_end_page_num = *limit;
        }
    }

    std::uint64_t Page_IO::Reader::endPageNum() const
    {
        m_page_io.m_file.refresh();
        const std::uint64_t size = m_page_io.m_file.size();
        // Keeps the unsigned subtraction from wrapping. The division then drops an incomplete page
        // at the end.
        if (size < m_page_io.m_header_size) {
            return 0;
        }
        return (size - m_page_io.m_header_size) / m_page_io.m_page_size;
    }

    std::uint32_t Page_IO::Reader::next(std::vector<std::byte> &buffer, std::uint64_t &first_page,
                                         std::uint64_t max_bytes)
    {
        const std::uint32_t page_size = m_page_io.m_page_size;
        // A max_bytes below one page gives n = 0, which the caller cannot tell from the end. The
        // buffer is sized for the full request, before the end of the file or the run cuts n down.
        std::uint64_t n = max_bytes / page_size;
        if (buffer.size() < n * page_size) {
            buffer.resize(n * page_size);
        }
        first_page = m_current_page_num;
        n = m_current_page_num < m_end_page_num ? std::min(n, m_end_page_num - m_current_page_num) : 0;
        std::optional<std::uint64_t> run_pages;
        if (!!m_steps && !m_steps.is_end()) {
            run_pages = m_steps.tryGetStepPages();
        }
        // The last run has no known length, so only m_end_page_num bounds it.
        if (run_pages) {
            const std::uint64_t run_end = *m_steps + *run_pages;
            n = m_current_page_num < run_end ? std::min(n, run_end - m_current_page_num) : 0;
        }
        if (n == 0) {
            return 0;
        }
        m_page_io.read(m_current_page_num, buffer.data(), static_cast<std::uint32_t>(n));
        m_current_page_num += n;
        // Jumps only once the run is used up; after a call cut short by max_bytes the next one
        // continues in the same run.
        if (run_pages && m_current_page_num >= *m_steps + *run_pages) {
            ++m_steps;
            if (!m_steps.is_end()) {
                m_current_page_num = *m_steps;
            }
        }
        return static_cast<std::uint32_t>(n);
    }

}
