#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx
{

    class Fixture;
    class LangCache;
    class PrefixName;
    class ProcessTimer;
    class Workspace;

    // A read-only picture of the workspace: every prefix read at one state number,
    // fixed at construction (the default prefix and those then open) or when a prefix
    // is first reached. The view owns its fixtures and one language-object cache that
    // serves them all. No lock of its own: used under the API mutex, as the workspace.
    class WorkspaceView : public Snapshot
    {
    public:
        using StateNums = std::unordered_map<std::string, std::uint64_t>;

        // `owner` may be empty: the view then does not keep the workspace alive.
        // InternalException "Conflicting state numbers requested for the default
        // fixture: " + name when `state_num` and the map's number for the default
        // prefix differ. A state number without a default prefix is not used.
        WorkspaceView(std::shared_ptr<Workspace> owner, Workspace *head, std::optional<std::uint64_t> state_num,
                      const StateNums &prefix_state_nums);
        WorkspaceView(std::shared_ptr<Workspace> owner, std::optional<std::uint64_t> state_num,
                      const StateNums &prefix_state_nums);
        WorkspaceView(Workspace &head, std::optional<std::uint64_t> state_num, const StateNums &prefix_state_nums);
        // Releases the fixtures without closing them.
        ~WorkspaceView() override;

        WorkspaceView(const WorkspaceView &) = delete;
        WorkspaceView &operator=(const WorkspaceView &) = delete;

        // A prefix open in the head when the view was made.
        bool hasFixture(const PrefixName &name) const override;
        // Every lookup of a closed view throws InternalException "WorkspaceView is
        // closed"; any access type but read-only "WorkspaceView does not support
        // read/write access". A prefix not open in the head is opened there read-only.
        swine_ptr<Fixture> tryGetFixture(const PrefixName &name, std::optional<AccessType> access_type = {}) override;
        // UUID 0 is the default prefix: InternalException "No default fixture" when
        // there was none at construction.
        swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access_type = {}) override;
        // InternalException "No default fixture" when there was none at construction.
        swine_ptr<Fixture> getCurrentFixture() override;
        // Only prefixes the head's catalogue knows; nothing is opened for an unknown name.
        swine_ptr<Fixture> tryFindFixture(const PrefixName &name) const override;
        // Closes the view's fixture of a name it resolved; its state number stays.
        bool close(const PrefixName &name) override;
        // `flag`: the interpreter is going away, the cache drops its objects without
        // touching their reference counts. A second close does nothing.
        void close(bool flag, ProcessTimer *timer = nullptr) override;
        // Empty once closed.
        std::shared_ptr<LangCache> getLangCache() const override;
        bool isMutable() const override { return false; }
        const Snapshot &getHeadWorkspace() const override;
        std::optional<AccessType> tryGetAccessType() const override { return AccessType::READ_ONLY; }
        // The number of prefixes whose state number is fixed.
        std::size_t size() const override { return m_state_nums.size(); }

        // The state number the view reads the fixture's prefix at: fixed here on first
        // use when the requested map names the prefix; none when neither.
        std::optional<std::uint64_t> getSnapshotStateNum(const Fixture &fixture) const;
        std::optional<std::uint64_t> tryGetFixtureUUID(const PrefixName &name) const;

        bool isClosed() const { return m_closed; }

    private:
        bool m_closed = false;
        const StateNums m_requested;
        std::unordered_map<std::uint64_t, swine_ptr<Fixture>> m_fixtures;
        std::unordered_map<std::string, std::uint64_t> m_known_names;
        mutable std::unordered_map<std::uint64_t, std::uint64_t> m_state_nums;
        std::shared_ptr<LangCache> m_lang_cache;
        std::shared_ptr<Workspace> m_workspace;
        Workspace *m_head;
        std::optional<std::uint64_t> m_default_uuid;
        std::unordered_set<std::uint64_t> m_prefixes_at_creation;

        void assureOpen(const char *function, std::optional<AccessType> access_type) const;
        // The view's own read-only fixture of the head fixture's prefix.
        swine_ptr<Fixture> makeFixture(swine_ptr<Fixture> &head_fixture);
    };

    // Prepares a freshly made snapshot fixture from the head fixture of its prefix:
    // the restricted flags are copied.
    void initSnapshot(const swine_ptr<Fixture> &head_fixture, swine_ptr<Fixture> &snapshot_fixture);

}
