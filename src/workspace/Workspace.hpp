#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "workspace/BaseWorkspace.hpp"
#include "workspace/LockFlags.hpp"
#include "workspace/PrefixCatalog.hpp"
#include "workspace/Snapshot.hpp"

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


    class AtomicContext;
    class AtomicSections;
    class Config;
    class WorkspaceThreads;
    class FixedObjectList;
    class Fixture;
    class LangCache;
    class WorkspaceView;

    // The one object through which a process reaches its stored data: every open
    // prefix of the root as a fixture, found by name or UUID, the default prefix and
    // its history, the language-object cache the fixtures share, and the workspace
    // side of locked sections. No lock of its own: callers hold the API mutex.
    class Workspace : public BaseWorkspace, public Snapshot
    {
    public:
        // (fixture, is_new, read_only, no_gc0): prepares a fixture for the object model.
        using FixtureInitializer = std::function<void(swine_ptr<Fixture> &, bool, bool, bool)>;
        // (fixture, is_new): called last by an open that made the fixture.
        using OnOpenCallback = std::function<void(swine_ptr<Fixture> &, bool)>;
        // (fixture): visited until it returns false.
        using FixtureFn = std::function<bool(const Fixture &)>;

        static constexpr std::uint32_t DEFAULT_SHARED_OBJECT_LIST_CAPACITY = 0x4000;
        static constexpr std::uint64_t DEFAULT_AUTOCOMMIT_INTERVAL_MS = 367;

        Workspace(const std::string &root_path, std::optional<std::uint64_t> cache_size = {},
                  std::optional<std::uint64_t> slab_cache_capacity = {},
                  std::optional<std::uint64_t> shared_object_list_capacity = {},
                  std::optional<std::uint64_t> flush_size = {}, FixtureInitializer initializer = {},
                  std::shared_ptr<Config> config = {}, std::optional<LockFlags> lock_flags = {});
        // Releases the fixtures without committing or closing them: close() does that.
        ~Workspace() override;

        void setOnOpenCallback(OnOpenCallback callback);
        FixtureInitializer getFixtureInitializer() const { return m_initializer; }

        // Every fixture opened later receives these; true also marks, process-wide,
        // that restricted access was used.
        void setDefaultRestricted(bool restricted);
        bool isDefaultRestricted() const { return m_default_restricted; }
        void setDefaultRestrictedCtx(bool restricted);
        bool isDefaultRestrictedCtx() const { return m_default_restricted_ctx; }

        std::shared_ptr<LangCache> getLangCache() const override;
        // "lang_cache_size" of the configuration; empty without one.
        std::optional<std::uint64_t> getLangCacheSize() const;
        FixedObjectList &getSharedObjectList() const { return *m_shared_object_list; }
        const FixtureCatalog &getFixtureCatalog() const { return m_fixture_catalog; }
        FixtureCatalog &getFixtureCatalog() { return m_fixture_catalog; }
        bool isMutable() const override { return true; }
        // The number of open fixtures.
        std::size_t size() const override { return m_fixtures.size(); }

        // Opens (or finds) the prefix and makes it the default.
        void open(const PrefixName &name, AccessType access_type, std::optional<bool> autocommit = {},
                  std::optional<std::uint64_t> slab_size = {}, std::optional<LockFlags> lock_flags = {},
                  std::optional<std::uint64_t> meta_io_step_size = {},
                  std::optional<std::uint64_t> page_io_step_size = {}, std::optional<bool> restricted = {});

        // An open prefix is returned as it is, whatever is asked; otherwise it is
        // opened only when an access type is given. Empty when not open and no access
        // type is given, or a read-only open finds no file. A second file carrying an
        // open prefix's UUID is refused: InputException "Prefix " + name + " has the
        // UUID of the open prefix " + other.
        swine_ptr<Fixture> tryGetFixtureEx(const PrefixName &name, std::optional<AccessType> access_type = {},
                                           std::optional<std::uint64_t> page_size = {},
                                           std::optional<std::uint64_t> slab_size = {},
                                           std::optional<std::uint64_t> dram_page_size = {},
                                           std::optional<bool> autocommit = {},
                                           std::optional<LockFlags> lock_flags = {},
                                           std::optional<std::uint64_t> meta_io_step_size = {},
                                           std::optional<std::uint64_t> page_io_step_size = {},
                                           std::optional<bool> restricted = {});
        // Never empty: InputException "Prefix: " + name + " not found".
        swine_ptr<Fixture> getFixtureEx(const PrefixName &name, std::optional<AccessType> access_type = {},
                                        std::optional<std::uint64_t> page_size = {},
                                        std::optional<std::uint64_t> slab_size = {},
                                        std::optional<std::uint64_t> dram_page_size = {},
                                        std::optional<bool> autocommit = {},
                                        std::optional<LockFlags> lock_flags = {},
                                        std::optional<std::uint64_t> meta_io_step_size = {},
                                        std::optional<std::uint64_t> page_io_step_size = {},
                                        std::optional<bool> restricted = {});

        swine_ptr<Fixture> tryGetFixture(const PrefixName &name, std::optional<AccessType> access_type = {}) override;
        // UUID 0 is the default prefix. A UUID not open is looked up in a rescan of
        // the root when an access type is given.
        swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access_type = {}) override;

        // InternalException "tarvex: no default prefix exists" when there is none.
        swine_ptr<Fixture> getCurrentFixture() override;
        // The fixture getCurrentFixture gives, or null; no reference is taken, for
        // a caller that only compares it with one it met before.
        const Fixture *peekCurrentFixture() const noexcept;
        std::optional<std::uint64_t> getDefaultUUID() const;
        std::optional<std::uint64_t> getUUID(const PrefixName &name) const;
        // Never opens anything.
        swine_ptr<Fixture> tryFindFixture(const PrefixName &name) const override;
        // Open, or its prefix file exists.
        bool hasFixture(const PrefixName &name) const override;
        void forEachFixture(const FixtureFn &fn) const;
        // The open fixtures as memory spaces, so that the page cache's callbacks reach them.
        void forEachMemspace(const std::function<bool(Memspace &)> &fn) override;
        // The names made the default, most recent last.
        const std::vector<std::string> &getDefaultHistory() const { return m_default_history.names(); }

        // Every read/write fixture; true when any commit wrote something. Both
        // forms refuse, committing nothing, a prefix that this thread is changing
        // (code run by the change commits): InputException "tvx.commit cannot run
        // inside a change of prefix: " + name.
        bool commit();
        // InputException "Prefix with name " + name + " not found" when not open;
        // "Prefix: " + name + " is not opened as read/write" when read-only.
        bool commit(const PrefixName &name);
        void flush();
        // Every read-only fixture, or (if_updated) those whose prefix was committed
        // to since their last refresh; true when any took in newer data. A fixture
        // that fails does not stop the others: the first failure is raised after.
        bool refresh(bool if_updated = false);

        // Closes every fixture (a read/write one commits first), then the plain memory
        // spaces. `defunct`: the interpreter is going away, no Python reference is
        // released any more.
        void close(bool defunct, ProcessTimer *timer = nullptr) override;
        // False when the prefix was not open. Records it in the locked sections it was
        // mutated in; closing the default gives it back to the last one still open.
        bool close(const PrefixName &name) override;
        // Closes an open prefix of the name first, then removes its file while holding
        // its lock, taken without waiting: another process's writer makes it fail with
        // the lock's error and keeps the file. IOException "Failed to remove prefix
        // file: " + file when removing fails, the catalogue unchanged.
        bool drop(const PrefixName &name, bool if_exists);

        // Stops and joins the background threads (a caller holding the interpreter
        // lock lets go of it meanwhile) and rethrows a failure one of them stored,
        // the refresh thread's first. Later calls do nothing; no prefix can be
        // opened afterwards (InternalException "Workspace is closed").
        void stopThreads();
        // From the next wait of the auto-commit thread on; nothing once stopped.
        void setAutocommitInterval(std::uint64_t interval_ms);
        // Null once the threads were stopped.
        WorkspaceThreads *getThreads() const { return m_threads.get(); }

        // Atomic sections, over every read/write fixture. Inside one, close(name) and
        // close(false) throw InputException "Cannot close a prefix inside an active
        // atomic section"; close(true) first rolls back every section's frames.
        // The innermost open atomic section, or null.
        AtomicContext *currentAtomicContext() const;
        void preAtomic();
        void beginAtomic(AtomicContext *ctx);
        void endAtomic(AtomicContext *ctx);
        void cancelAtomic(AtomicContext *ctx);
        void detach();
        const std::vector<AtomicContext *> &getAtomicContexts() const;

        // Locked sections: an id per section; endLocked reports each prefix mutated
        // inside it once (closed ones with the state they were closed at).
        std::uint32_t beginLocked();
        void endLocked(std::uint32_t id, const LockedSections::Callback &callback);
        const LockedSections &getLockedSections() const { return m_locked_sections; }

        // Views: the head view (no state numbers) is kept, frozen, until a commit
        // advances a state; a view with state numbers is new at every call. Every view
        // handed out is closed by close(defunct).
        std::shared_ptr<WorkspaceView> getWorkspaceHeadView() const;
        std::shared_ptr<WorkspaceView> getWorkspaceView(
            std::optional<std::uint64_t> state_num,
            const std::unordered_map<std::string, std::uint64_t> &prefix_state_nums) const;
        // InputException "Frozen head snapshot not available" when it is gone.
        std::shared_ptr<WorkspaceView> getFrozenWorkspaceHeadView() const;

        // Clears the page cache, then the language objects nothing else references
        // (which also drops a pending clear).
        void clearCache() const;
        // The page-cache recycler's pass: false while another pass runs or when a
        // fixture refuses. Releases no Python reference here (the pass may run under a
        // collector's or fixture's lock): told false, the language-object cache is
        // marked and cleared at the next commit of any fixture, or by clearCache.
        bool onCacheFlushed(bool flag) const override;
        // Each open fixture flushes its share of the dirty bytes.
        void onFlushDirty(std::uint64_t bytes) override;
        // InputException "tvx." + function + " cannot run inside a change of prefix: "
        // + name when this thread is inside a change of any open fixture, before
        // anything is done to any.
        void refuseInsideAnyChange(const char *function) const;
        // The same for one fixture: a commit or close of it would wait for the
        // change that waits for it.
        void refuseInsideChange(const char *function, const Fixture &fixture) const;

    private:

        std::shared_ptr<Config> m_config;
        FixtureCatalog m_fixture_catalog;
        FixtureInitializer m_initializer;
        // Before the fixtures: their object caches refer to it until they are gone.
        std::unique_ptr<FixedObjectList> m_shared_object_list;
        std::shared_ptr<LangCache> m_lang_cache;
        // The workspace's strong reference to every open fixture, by UUID.
        std::unordered_map<std::uint64_t, swine_ptr<Fixture>> m_fixtures;
        swine_ptr<Fixture> m_default_fixture;
        DefaultHistory m_default_history;
        // The stack of open atomic sections, outermost first.
        std::unique_ptr<AtomicSections> m_atomic_sections;
        bool m_default_restricted = false;
        bool m_default_restricted_ctx = false;
        OnOpenCallback m_on_open_callback;
        LockedSections m_locked_sections;
        mutable std::atomic<bool> m_cache_flush_guard = false;
        mutable std::vector<std::weak_ptr<WorkspaceView>> m_live_views;
        // Reset from the auto-commit thread too, under the API mutex.
        mutable std::weak_ptr<WorkspaceView> m_frozen_head_view;
        // Null once stopped; stopped before the fixtures go.
        std::unique_ptr<WorkspaceThreads> m_threads;

        swine_ptr<Fixture> findOpen(const std::string &name) const;
        // Drops the entries of views that are gone, then adds the view.
        void registerView(const std::shared_ptr<WorkspaceView> &view) const;
        void closeViews(bool defunct);
        void forgetFrozenHeadView() const;
        void refuseInsideAtomic(const char *function) const;
        // Steps after the memory space is open: refusal of a duplicate UUID, the
        // fixture, its flags, the initialiser, the first commit of a new prefix.
        swine_ptr<Fixture> makeFixture(const PrefixName &name, AccessType access_type, bool is_new,
                                       std::optional<bool> restricted, const MemspacePair &memspace);
        // A failed open lets go of what it opened; a prefix file it created is removed.
        void abandonOpen(const PrefixName &name, swine_ptr<Fixture> &fixture, MemspacePair &memspace,
                         bool is_new) noexcept;
    };

}
