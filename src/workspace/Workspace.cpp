#include "workspace/Workspace.hpp"

#include <algorithm>

namespace tvx
{

    std::optional<std::string> DefaultHistory::closeDefault(const std::function<bool(const std::string &)> &is_open)
    {
        if (!m_names.empty()) {
            m_names.pop_back();
        }
        while (!m_names.empty()) {
            if (is_open(m_names.back())) {
                return m_names.back();
            }
            m_names.pop_back();
        }
        return std::nullopt;
    }

    std::uint32_t LockedSections::begin()
    {
        const std::uint32_t id = m_counter++;
        m_open.insert(id);
        return id;
    }

    void LockedSections::recordClosed(std::uint32_t id, const std::string &name, std::uint64_t state_num)
    {
        auto &log = m_closed_logs[id];
        const bool listed = std::any_of(log.begin(), log.end(), [&](const auto &entry) { return entry.first == name; });
        if (!listed) {
            log.emplace_back(name, state_num);
        }
    }

    void LockedSections::end(std::uint32_t id, std::unordered_set<std::string> &reported, const Callback &callback)
    {
        if (auto it = m_closed_logs.find(id); it != m_closed_logs.end()) {
            // Taken out first: a throwing callback leaves no half-reported log behind.
            auto log = std::move(it->second);
            m_closed_logs.erase(it);
            for (const auto &[name, state_num] : log) {
                if (reported.insert(name).second) {
                    callback(name, state_num);
                }
            }
        }
        m_open.erase(id);
        while (m_counter > 0 && !m_open.count(m_counter - 1)) {
            --m_counter;
        }
    }

}
