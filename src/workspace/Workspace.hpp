#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tvx
{

    // The names of the prefixes made the default, most recent last; closing the
    // default gives it back to the most recent one still open.
    class DefaultHistory
    {
    public:
        void push(const std::string &name) { m_names.push_back(name); }

        // The default (whose name is last) was closed: drops its name, then every
        // last name that is no longer open. Returns the new default's name, which
        // stays on the history; empty when none is open.
        std::optional<std::string> closeDefault(const std::function<bool(const std::string &)> &is_open);

        void clear() { m_names.clear(); }
        const std::vector<std::string> &names() const { return m_names; }

    private:
        std::vector<std::string> m_names;
    };

    // Locked-section ids and what prefixes closed inside a section leave behind.
    // Ids count up from 0 and are reused once the highest ones have ended.
    class LockedSections
    {
    public:
        using Callback = std::function<void(const std::string &, std::uint64_t)>;

        // The next id (also the number of slots a fixture made now reserves).
        std::uint32_t counter() const { return m_counter; }
        bool isOpen(std::uint32_t id) const { return m_open.count(id) != 0; }

        std::uint32_t begin();

        // A prefix mutated inside section `id` was closed at `state_num`; each prefix
        // is listed once per section.
        void recordClosed(std::uint32_t id, const std::string &name, std::uint64_t state_num);

        // Ends the section: reports the closed prefixes not in `reported` (the names
        // the open fixtures already reported, extended here), forgets the log and
        // lowers the counter to just above the highest id still open.
        void end(std::uint32_t id, std::unordered_set<std::string> &reported, const Callback &callback);

    private:
        std::uint32_t m_counter = 0;
        std::unordered_set<std::uint32_t> m_open;
        std::unordered_map<std::uint32_t, std::vector<std::pair<std::string, std::uint64_t>>> m_closed_logs;
    };

}
