/*
 * Folds a list of values into runs of consecutive numbers in one pass, keeping the newest run
 * apart as pending because the next value may still extend it. The list itself stays available
 * beside the runs, and storePendingRun completes them.
 */
#include "core/storage/ChangeLogData.hpp"

#include <algorithm>

namespace tvx
{

    ChangeLogData::ChangeLogData(const std::vector<std::uint64_t> &values, bool compress, bool keep_duplicates,
                                 bool sorted)
        : m_change_log(values)
    {
        if (compress) {
            initRLECompress(sorted, keep_duplicates);
        }
    }

    ChangeLogData::ChangeLogData(std::vector<std::uint64_t> &&values, bool compress, bool keep_duplicates,
                                 bool sorted)
        : m_change_log(std::move(values))
    {
        if (compress) {
            initRLECompress(sorted, keep_duplicates);
        }
    }

    void ChangeLogData::initRLECompress(bool sorted, bool keep_duplicates)
    {
        m_rle.clear();
        m_pending_first = 0;
        m_pending_length = 0;
        if (!sorted) {
            std::sort(m_change_log.begin(), m_change_log.end());
        }
        // Without duplicates, 3 4 5 5 9 gives the run (3, 3), drops the second 5 and leaves (9, 1)
        // pending. With keep_duplicates the second 5 closes (3, 3) and becomes (5, 1).
        for (const std::uint64_t value : m_change_log) {
            if (m_pending_length == 0) {
                m_pending_first = value;
                m_pending_length = 1;
            } else if (value == m_pending_first + m_pending_length) {
                ++m_pending_length;
            } else if (keep_duplicates || value != m_pending_first + m_pending_length - 1) {
                m_rle.emplace_back(m_pending_first, m_pending_length);
                m_pending_first = value;
                m_pending_length = 1;
            }
        }
    }

    void ChangeLogData::storePendingRun()
    {
        // Length 0 means none, so a repeated call adds nothing.
        if (m_pending_length != 0) {
            m_rle.emplace_back(m_pending_first, m_pending_length);
            m_pending_first = 0;
            m_pending_length = 0;
        }
    }

}
