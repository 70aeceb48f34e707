#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tvx
{

    // The values that changed at one state, before they become a change-log record:
    // either kept as they are (a plain list) or folded into runs of consecutive
    // values (a run-length list).
    class ChangeLogData
    {
    public:
        using run_t = std::pair<std::uint64_t, std::uint32_t>;

        ChangeLogData() = default;
        // With `compress` the runs are built at once (initRLECompress).
        ChangeLogData(const std::vector<std::uint64_t> &values, bool compress, bool keep_duplicates, bool sorted);
        ChangeLogData(std::vector<std::uint64_t> &&values, bool compress, bool keep_duplicates, bool sorted);

        // Builds the runs anew from the values, sorting the values first unless
        // `sorted`. A repeat of a run's last value is dropped unless `keep_duplicates`,
        // which closes the run and starts another at the same value. The last run
        // stays pending until storePendingRun.
        void initRLECompress(bool sorted, bool keep_duplicates);

        // Moves the pending run, if any, to the runs. Measuring and building a record
        // call it, so whichever comes first stores the run.
        void storePendingRun();

        // A record built from this gets the run-length list (else the plain one).
        bool isCompressed() const { return m_pending_length != 0 || !m_rle.empty(); }

        const std::vector<std::uint64_t> &values() const { return m_change_log; }
        const std::vector<run_t> &runs() const { return m_rle; }
        // (first, length); length 0: none.
        run_t pendingRun() const { return {m_pending_first, m_pending_length}; }

    private:
        std::uint64_t m_pending_first = 0;
        std::uint32_t m_pending_length = 0;
        std::vector<run_t> m_rle;
        std::vector<std::uint64_t> m_change_log;
    };

}
