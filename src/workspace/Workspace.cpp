/*
 * Keeps the open fixtures by UUID and takes them through opening, commits, refreshes, sections and
 * closing. A lookup by name goes through the fixture catalog to a UUID and from there to
 * m_fixtures; a miss opens the prefix only when an access type is given. An opened fixture is
 * handed to a background thread, for refresh when read-only, or for autocommit when read/write and
 * not switched off. Closing the workspace follows a fixed order: views, threads, open sections,
 * fixtures, then the base. Two small helpers pick the next default prefix and log the prefixes
 * closed during locked sections.
 */
#include "workspace/Workspace.hpp"

#include <algorithm>

namespace tvx
{

    // Drops the newest name, which stands for the default being closed, then pops further names
    // until is_open accepts one; that one stays in the list. With A, B, C where C is closed and B
    // is no longer open, C and B go and A is returned. An empty list gives no value.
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

    // The id is the counter before the increment. Ids stay distinct among open sections because
    // end() lowers the counter no further than one above the highest open id.
    std::uint32_t LockedSections::begin()
    {
        const std::uint32_t id = m_counter++;
        m_open.insert(id);
        return id;
    }

    void LockedSections::recordClosed(std::uint32_t id, const std::string &name, std::uint64_t state_num)
    {
        // The first record of a name wins: a prefix closed, reopened and closed again within the
        // section keeps the state number of its first close.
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
                // The set arrives holding the names the caller has already passed to the callback,
                // so a prefix that is both reported there and logged here is told once.
                if (reported.insert(name).second) {
                    callback(name, state_num);
                }
            }
        }
        m_open.erase(id);
        // Sections may end out of order. With 0, 1 and 2 open the counter is 3; ending 1 leaves it
        // at 3, and ending 2 then passes over the free 1 as well and brings it to 1, just above
        // the open 0.
        while (m_counter > 0 && !m_open.count(m_counter - 1)) {
            --m_counter;
        }
    }

}

#include <filesystem>
#include <exception>
#include <system_error>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/config.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/FileLayer.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/vspace/FixedObjectList.hpp"
#include "object_model/LangCache.hpp"
#include "workspace/AtomicSections.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/WorkspaceThreads.hpp"

namespace tvx
{

    namespace
    {
        constexpr const char *SOURCE = "workspace/Workspace";

        [[noreturn]] void notFound(const char *function, const std::string &name)
        {
            throwNow(ThrowIt<InputException>().fillBasicData(SOURCE, function, __LINE__)
                     << "Prefix: " << name << " not found");
        }

        void markIfRestricted(bool restricted)
        {
            if (restricted) {
                Settings::markRestrictedAccessUsed();
            }
        }

        // Gives no value both without a config and when the key yields none, so callers handle the
        // two cases alike.
        std::optional<std::uint64_t> configValue(const std::shared_ptr<Config> &config, const char *key)
        {
            if (!config) {
                return std::nullopt;
            }
            const auto value = get<unsigned long long>(*config, key);
            if (!value) {
                return std::nullopt;
            }
            return static_cast<std::uint64_t>(*value);
        }
    }

    Fixture::Fixture(Workspace &workspace, std::shared_ptr<Prefix> prefix, std::shared_ptr<MetaAllocator> meta,
                     int locked_sections)
        : Fixture(static_cast<Snapshot &>(workspace), workspace.getSharedObjectList(), std::move(prefix),
                  std::move(meta), locked_sections)
    {
    }

    Workspace::Workspace(const std::string &root_path, std::optional<std::uint64_t> cache_size,
                         std::optional<std::uint64_t> slab_cache_capacity,
                         std::optional<std::uint64_t> shared_object_list_capacity,
                         std::optional<std::uint64_t> flush_size, FixtureInitializer initializer,
                         std::shared_ptr<Config> config, std::optional<LockFlags> lock_flags)
        : BaseWorkspace(root_path, cache_size, slab_cache_capacity, flush_size, lock_flags)
        , m_config(std::move(config))
        , m_fixture_catalog(m_prefix_catalog)
        , m_initializer(std::move(initializer))
        , m_shared_object_list(std::make_unique<FixedObjectList>(
              static_cast<std::uint32_t>(shared_object_list_capacity.value_or(DEFAULT_SHARED_OBJECT_LIST_CAPACITY))))
        , m_lang_cache(std::make_shared<LangCache>(getLangCacheSize()))
        , m_atomic_sections(std::make_unique<AtomicSections>([this](const std::function<void(Fixture &)> &fn) {
            // The walk reads m_fixtures when it is called, so it covers fixtures opened after this
            // constructor has run.
            for (auto &[uuid, fixture] : m_fixtures) {
                fn(*fixture);
            }
        }))
    {
        // A pass's commit that advanced a state forgets the frozen head view.
        m_threads = std::make_unique<WorkspaceThreads>(DEFAULT_AUTOCOMMIT_INTERVAL_MS,
                                                       [this](Fixture &) { forgetFrozenHeadView(); });
        // The threads start with the default interval and a configured one replaces it. This has
        // to follow their creation, since setAutocommitInterval does nothing without them.
        if (const auto interval = configValue(m_config, "autocommit_interval")) {
            setAutocommitInterval(*interval);
        }
    }

    Workspace::~Workspace()
    {
        // No pass may hold the last handle of a fixture once its caches are gone.
        m_threads.reset();
        // Views left open reach this workspace's object list and caches.
        try {
            closeViews(true);
        } catch (...) {
            // A destructor has nobody to report to.
        }
        // The fixtures go before the shared object list and the cache they refer to.
        m_default_fixture = nullptr;
        m_fixtures.clear();
    }

    void Workspace::setOnOpenCallback(OnOpenCallback callback) { m_on_open_callback = std::move(callback); }

    void Workspace::setDefaultRestricted(bool restricted)
    {
        markIfRestricted(restricted);
        m_default_restricted = restricted;
    }

    void Workspace::setDefaultRestrictedCtx(bool restricted)
    {
        markIfRestricted(restricted);
        m_default_restricted_ctx = restricted;
    }

    std::shared_ptr<LangCache> Workspace::getLangCache() const { return m_lang_cache; }

    std::optional<std::uint64_t> Workspace::getLangCacheSize() const
    {
        return configValue(m_config, "lang_cache_size");
    }

    // --- opening ---

    void Workspace::open(const PrefixName &name, AccessType access_type, std::optional<bool> autocommit,
                         std::optional<std::uint64_t> slab_size, std::optional<LockFlags> lock_flags,
                         std::optional<std::uint64_t> meta_io_step_size,
                         std::optional<std::uint64_t> page_io_step_size, std::optional<bool> restricted)
    {
        swine_ptr<Fixture> fixture = getFixtureEx(name, access_type, {}, slab_size, {}, autocommit, lock_flags,
                                                  meta_io_step_size, page_io_step_size, restricted);
        // Opening the prefix that is the default already pushes nothing, so the history does not
        // grow with repeated opens of the same one.
        if (!m_default_fixture || *m_default_fixture != *fixture) {
            m_default_fixture = fixture;
            m_default_history.push(name.get());
        }
    }

    swine_ptr<Fixture> Workspace::getFixtureEx(const PrefixName &name, std::optional<AccessType> access_type,
                                               std::optional<std::uint64_t> page_size,
                                               std::optional<std::uint64_t> slab_size,
                                               std::optional<std::uint64_t> dram_page_size,
                                               std::optional<bool> autocommit, std::optional<LockFlags> lock_flags,
                                               std::optional<std::uint64_t> meta_io_step_size,
                                               std::optional<std::uint64_t> page_io_step_size,
                                               std::optional<bool> restricted)
    {
        swine_ptr<Fixture> fixture = tryGetFixtureEx(name, access_type, page_size, slab_size, dram_page_size,
                                                     autocommit, lock_flags, meta_io_step_size, page_io_step_size,
                                                     restricted);
        if (!fixture) {
            notFound("getFixtureEx", name.get());
        }
        return fixture;
    }

    // Returns the fixture if it is open; otherwise opens the storage, builds the fixture, lists it
    // and hands it to a thread. For an open prefix only `restricted` takes effect: the access type
    // is not compared, so a caller that needs read/write must check the result. An empty handle
    // means that no access type was given or the prefix was not found; other failures throw after
    // abandonOpen has run.
    swine_ptr<Fixture> Workspace::tryGetFixtureEx(const PrefixName &name, std::optional<AccessType> access_type,
                                                  std::optional<std::uint64_t> page_size,
                                                  std::optional<std::uint64_t> slab_size,
                                                  std::optional<std::uint64_t> dram_page_size,
                                                  std::optional<bool> autocommit,
                                                  std::optional<LockFlags> lock_flags,
                                                  std::optional<std::uint64_t> meta_io_step_size,
                                                  std::optional<std::uint64_t> page_io_step_size,
                                                  std::optional<bool> restricted)
    {
        swine_ptr<Fixture> open_fixture = findOpen(name.get());
        // Read even for an open prefix: a value of the wrong type fails every open.
        if (!autocommit && m_config) {
            autocommit = get<bool>(*m_config, "autocommit");
        }
        if (open_fixture) {
            if (restricted) {
                markIfRestricted(*restricted);
                open_fixture->setRestricted(*restricted);
            }
            return open_fixture;
        }
        if (!access_type) {
            return {};
        }
        if (!m_threads) {
            // Nothing would commit or refresh the fixture any more.
            throwNow(ThrowIt<InternalException>().fillBasicData(SOURCE, "getFixtureEx", __LINE__)
                     << "Workspace is closed");
        }
        bool is_new = false;
        MemspacePair memspace;
        try {
            memspace = openMemspace(name, is_new, *access_type, page_size, slab_size, dram_page_size, lock_flags,
                                    meta_io_step_size, page_io_step_size);
        } catch (const PrefixNotFoundException &) {
            return {};
        }
        swine_ptr<Fixture> fixture;
        try {
            fixture = makeFixture(name, *access_type, is_new, restricted, memspace);
            if (*access_type == AccessType::READ_WRITE) {
                m_atomic_sections->join(*fixture);
            }
            m_fixtures.emplace(fixture->getUUID(), fixture);
            m_fixture_catalog.add(name, fixture->getUUID());
            // A read-only fixture goes to the refresh thread whatever autocommit says. A
            // read/write one goes to the autocommit thread unless autocommit is false; no value
            // from the argument or the config counts as true.
            if (*access_type == AccessType::READ_ONLY) {
                m_threads->getRefreshThread().addFixture(fixture);
            } else if (autocommit.value_or(true)) {
                m_threads->getAutoCommitThread().addFixture(fixture);
            }
            if (m_on_open_callback) {
                m_on_open_callback(fixture, is_new);
            }
        } catch (const PrefixNotFoundException &) {
            abandonOpen(name, fixture, memspace, is_new);
            return {};
        } catch (...) {
            abandonOpen(name, fixture, memspace, is_new);
            throw;
        }
        return fixture;
    }

    // Turns opened storage into a fixture that is not listed yet. The commit of a new prefix comes
    // last, so that what the initializer made in it is committed too, and a throw before that
    // point leaves this commit undone. Nothing is cleaned up here on failure: the caller does it
    // through abandonOpen, which is why the storage pair stays in the caller's hands.
    swine_ptr<Fixture> Workspace::makeFixture(const PrefixName &name, AccessType access_type, bool is_new,
                                              std::optional<bool> restricted, const MemspacePair &memspace)
    {
        const auto &[prefix, meta] = memspace;
        if (is_new) {
            Fixture::formatFixture(Memspace(prefix, meta), *meta);
        }
        // A copy of an open prefix's file would get the open fixture's identity.
        const std::uint64_t uuid = Fixture::getUUID(prefix, *meta);
        if (auto it = m_fixtures.find(uuid); it != m_fixtures.end()) {
            throwNow(ThrowIt<InputException>().fillBasicData(SOURCE, "getFixtureEx", __LINE__)
                     << "Prefix " << name.get() << " has the UUID of the open prefix "
                     << it->second->getPrefix().getName());
        }
        // The counter bounds the locked sections open at this moment: their ids are all below it,
        // and it is 0 when none is open.
        swine_ptr<Fixture> fixture =
            make_swine<Fixture>(*this, prefix, meta, static_cast<int>(m_locked_sections.counter()));
        // An explicit argument wins over the workspace default, even when it is false. The context
        // flag below has no such argument and takes the default.
        const bool fixture_restricted = restricted.value_or(m_default_restricted);
        markIfRestricted(fixture_restricted);
        fixture->setRestricted(fixture_restricted);
        markIfRestricted(m_default_restricted_ctx);
        fixture->setRestrictedCtx(m_default_restricted_ctx);
        if (m_initializer) {
            m_initializer(fixture, is_new, access_type == AccessType::READ_ONLY, false);
        }
        if (is_new) {
            fixture->commit();
        }
        return fixture;
    }

    // Undoes an open that failed at any stage, so each part is tested first: the fixture is empty
    // when makeFixture threw. The fixture handle goes before the storage under it is closed. Being
    // noexcept, it lets the caller rethrow the exception it is handling.
    void Workspace::abandonOpen(const PrefixName &name, swine_ptr<Fixture> &fixture, MemspacePair &memspace,
                                bool is_new) noexcept
    {
        try {
            if (fixture) {
                // The listed handle is compared as well, so another fixture listed under the same
                // UUID would stay.
                if (auto it = m_fixtures.find(fixture->getUUID()); it != m_fixtures.end() && it->second == fixture) {
                    m_fixtures.erase(it);
                }
                fixture = nullptr;
            }
            // Removed while this open still holds its lock: nobody else made it theirs.
            if (is_new) {
                m_fixture_catalog.drop(name.get(), true);
            }
            // Nothing more is committed; the lock goes with the storage.
            if (memspace.first && memspace.second) {
                Memspace(memspace.first, memspace.second).close();
            }
            memspace = {};
        } catch (...) {
            // The open's own failure is the one reported.
        }
    }

    swine_ptr<Fixture> Workspace::tryGetFixture(const PrefixName &name, std::optional<AccessType> access_type)
    {
        return tryGetFixtureEx(name, access_type);
    }

    // UUID 0 stands for the default prefix, and getCurrentFixture throws when there is none. A
    // listed UUID is returned after the access check, which throws when read/write is asked of a
    // read-only fixture. An unlisted one is opened only if an access type is given, by the name
    // the refreshed catalog has for it.
    swine_ptr<Fixture> Workspace::tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access_type)
    {
        swine_ptr<Fixture> fixture;
        if (uuid == 0) {
            fixture = getCurrentFixture();
        } else if (auto it = m_fixtures.find(uuid); it != m_fixtures.end()) {
            fixture = it->second;
        } else {
            if (!access_type) {
                return {};
            }
            m_fixture_catalog.refresh();
            const std::optional<std::string> name = m_fixture_catalog.getPrefixName(uuid);
            if (!name) {
                return {};
            }
            // This throws instead of giving an empty handle if the prefix cannot be found after
            // the catalog has named it.
            return getFixtureEx(*name, access_type);
        }
        assureAccessType(*fixture, access_type);
        return fixture;
    }

    // --- lookup ---

    const Fixture *Workspace::peekCurrentFixture() const noexcept { return m_default_fixture.get(); }

    swine_ptr<Fixture> Workspace::getCurrentFixture()
    {
        if (!m_default_fixture) {
            throwNow(ThrowIt<InternalException>().fillBasicData(SOURCE, "getCurrentFixture", __LINE__)
                     << "tarvex: no default prefix exists");
        }
        return m_default_fixture;
    }

    std::optional<std::uint64_t> Workspace::getDefaultUUID() const
    {
        if (!m_default_fixture) {
            return std::nullopt;
        }
        return m_default_fixture->getUUID();
    }

    std::optional<std::uint64_t> Workspace::getUUID(const PrefixName &name) const
    {
        return m_fixture_catalog.getFixtureUUID(name.get());
    }

    // Takes two steps because the catalog can know the UUID of a prefix that is not open; such a
    // name gives an empty handle, just like an unknown one.
    swine_ptr<Fixture> Workspace::findOpen(const std::string &name) const
    {
        const std::optional<std::uint64_t> uuid = m_fixture_catalog.getFixtureUUID(name);
        if (!uuid) {
            return {};
        }
        auto it = m_fixtures.find(*uuid);
        return it == m_fixtures.end() ? swine_ptr<Fixture>() : it->second;
    }

    swine_ptr<Fixture> Workspace::tryFindFixture(const PrefixName &name) const { return findOpen(name.get()); }

    bool Workspace::hasFixture(const PrefixName &name) const
    {
        return findOpen(name.get()) || hasMemspace(name);
    }

    // A false return from fn stops the walk. Fixtures closed on their own are passed too, unlike
    // in forEachMemspace. The callback must not open or close prefixes, as that changes the map
    // under the walk.
    void Workspace::forEachFixture(const FixtureFn &fn) const
    {
        for (const auto &[uuid, fixture] : m_fixtures) {
            if (!fn(*fixture)) {
                return;
            }
        }
    }

    void Workspace::forEachMemspace(const std::function<bool(Memspace &)> &fn)
    {
        for (auto &[uuid, fixture] : m_fixtures) {
            // A fixture closed on its own stays listed until the workspace closes it.
            if (!fixture->isClosed() && !fn(*fixture)) {
                return;
            }
        }
    }

    // --- commit, flush, refresh ---

    void Workspace::refuseInsideChange(const char *function, const Fixture &fixture) const
    {
        if (FixtureLock::isHeldHere(fixture)) {
            throwNow(ThrowIt<InputException>().fillBasicData(SOURCE, function, __LINE__)
                     << "tvx." << function << " cannot run inside a change of prefix: "
                     << fixture.getPrefix().getName());
        }
    }

    void Workspace::refuseInsideAnyChange(const char *function) const
    {
        for (const auto &[uuid, fixture] : m_fixtures) {
            if (!fixture->isClosed()) {
                refuseInsideChange(function, *fixture);
            }
        }
    }

    bool Workspace::commit()
    {
        // Before any commit: a refused one commits nothing.
        refuseInsideAnyChange("commit");
        bool result = false;
        for (auto &[uuid, fixture] : m_fixtures) {
            if (fixture->getAccessType() == AccessType::READ_WRITE) {
                // The commit stands left of the ||, so each read/write fixture is committed even
                // after one has returned true. The other way round, the short circuit would skip
                // the rest.
                result = fixture->commit() || result;
            }
        }
        if (result) {
            forgetFrozenHeadView();
        }
        return result;
    }

    // Naming a read-only prefix is an error here, while the commit of all prefixes skips those. A
    // name that is not open throws from findFixture.
    bool Workspace::commit(const PrefixName &name)
    {
        swine_ptr<Fixture> fixture = findFixture(name);
        if (fixture->getAccessType() != AccessType::READ_WRITE) {
            throwNow(ThrowIt<InputException>().fillBasicData(SOURCE, "commit", __LINE__)
                     << "Prefix: " << name.get() << " is not opened as read/write");
        }
        refuseInsideChange("commit", *fixture);
        const bool result = fixture->commit();
        if (result) {
            forgetFrozenHeadView();
        }
        return result;
    }

    void Workspace::flush()
    {
        for (auto &[uuid, fixture] : m_fixtures) {
            if (fixture->getAccessType() == AccessType::READ_WRITE) {
                fixture->flush();
            }
        }
    }

    bool Workspace::refresh(bool if_updated)
    {
        bool result = false;
        // One prefix that cannot be refreshed must not keep the others at their old
        // state: its failure is raised once all had their turn.
        std::exception_ptr failure;
        for (auto &[uuid, fixture] : m_fixtures) {
            if (fixture->getAccessType() == AccessType::READ_ONLY) {
                try {
                    result = (if_updated ? fixture->refreshIfUpdated() : fixture->refresh()) || result;
                } catch (...) {
                    // The first failure is kept and later ones are dropped. When it is raised, the
                    // caller does not learn whether other fixtures were refreshed.
                    if (!failure) {
                        failure = std::current_exception();
                    }
                }
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        return result;
    }

    // --- close and drop ---

    void Workspace::close(bool defunct, ProcessTimer *timer)
    {
        // A defunct close skips both checks, so neither an open section nor a running change can
        // refuse it.
        if (!defunct) {
            refuseInsideAtomic("close");
            refuseInsideAnyChange("close");
        }
        std::optional<ProcessTimer> sub;
        if (timer) {
            sub.emplace("Workspace::close", timer, false);
        }
        ProcessTimer *sub_timer = sub ? &*sub : nullptr;
        closeViews(defunct);
        // A failure a thread stored is raised once every fixture is closed: it must
        // not keep the other prefixes' changes from their files.
        std::exception_ptr thread_failure;
        try {
            // Stopped before any fixture is closed, so that no background commit or refresh meets
            // one that is closing.
            stopThreads();
        } catch (...) {
            thread_failure = std::current_exception();
        }
        m_shared_object_list->clear();
        // Closing commits: what open sections changed must not reach the files.
        m_atomic_sections->rollbackAll();
        for (auto it = m_fixtures.begin(); it != m_fixtures.end();) {
            // Without a stored failure, a fixture that fails to close ends the loop with its own
            // exception and stays listed, as do those after it. With one, every fixture gets its
            // turn, and a failure to close gives way to the stored one.
            if (!thread_failure) {
                it->second->close(defunct, sub_timer);
                it = m_fixtures.erase(it);
                continue;
            }
            try {
                it->second->close(defunct, sub_timer);
                it = m_fixtures.erase(it);
            } catch (...) {
                // Most likely the prefix whose commit failed in the thread: it stays open.
                ++it;
            }
        }
        if (defunct) {
            m_lang_cache->clearDefunct();
        }
        m_default_fixture = nullptr;
        m_default_history.clear();
        BaseWorkspace::close(sub_timer);
        // Raised only after the defaults are cleared and the base is closed, so this exception
        // does not mean that the close stopped halfway.
        if (thread_failure) {
            std::rethrow_exception(thread_failure);
        }
    }

    void Workspace::stopThreads()
    {
        if (!m_threads) {
            return;
        }
        // Gone at once, whatever the stop raises.
        const std::unique_ptr<WorkspaceThreads> threads = std::move(m_threads);
        // With m_threads null from here on, a second call returns at once, setAutocommitInterval
        // does nothing and tryGetFixtureEx refuses to open another prefix.
        threads->stop();
    }

    void Workspace::setAutocommitInterval(std::uint64_t interval_ms)
    {
        if (m_threads) {
            m_threads->getAutoCommitThread().setInterval(interval_ms);
        }
    }

    // Closes one prefix and picks a new default if it was the default. The refusals come before
    // anything is changed. False means that no fixture was listed under the name, although the
    // base call has run by then. The close is recorded for the locked sections the fixture was in,
    // so that endLocked can still report a prefix that is no longer listed.
    bool Workspace::close(const PrefixName &name)
    {
        refuseInsideAtomic("close");
        if (const swine_ptr<Fixture> open = findOpen(name.get())) {
            refuseInsideChange("close", *open);
        }
        BaseWorkspace::close(name);
        const std::optional<std::uint64_t> uuid = m_fixture_catalog.getFixtureUUID(name.get());
        if (!uuid) {
            return false;
        }
        auto it = m_fixtures.find(*uuid);
        if (it == m_fixtures.end()) {
            return false;
        }
        swine_ptr<Fixture> fixture = it->second;
        // A fixture closed on its own has no prefix left: only the bookkeeping remains.
        if (!fixture->isClosed()) {
            const std::string prefix_name = fixture->getPrefix().getName();
            const std::uint64_t state_num = fixture->getStateNum();
            fixture->endAllLocked([&](unsigned id) { m_locked_sections.recordClosed(id, prefix_name, state_num); });
            fixture->close(false, nullptr);
            if (fixture->getAccessType() == AccessType::READ_WRITE) {
                // Closing committed it: the frozen head view may be behind now.
                forgetFrozenHeadView();
            }
        }
        // Must come before the search for the next default: findOpen reads this map, so the prefix
        // just closed would still count as open and could be chosen again.
        m_fixtures.erase(it);
        if (m_default_fixture && *m_default_fixture == *fixture) {
            m_default_fixture = nullptr;
            const auto next = m_default_history.closeDefault(
                [&](const std::string &open_name) { return bool(findOpen(open_name)); });
            if (next) {
                m_default_fixture = findOpen(*next);
            }
        }
        return true;
    }

    bool Workspace::drop(const PrefixName &name, bool if_exists)
    {
        // A running change is refused here under the name of drop, before close() could refuse it
        // under its own. An open atomic section is left for close() to refuse.
        if (const swine_ptr<Fixture> open = findOpen(name.get())) {
            refuseInsideChange("drop", *open);
        }
        // Also closes a plain memory space of the name.
        close(name);
        const std::string file = m_prefix_catalog.getFileName(name.get());
        // Held while the file goes: a writer elsewhere makes this fail, file kept.
        std::optional<CFile> lock;
        std::error_code ec;
        // The overload with an error code gives false instead of throwing. Without a file there is
        // nothing to lock, and the catalog's drop is left to deal with if_exists.
        if (std::filesystem::is_regular_file(file, ec)) {
            LockFlags flags = getLockFlags();
            // Not blocking, so a prefix held elsewhere fails at once instead of waiting. Clearing
            // no_lock keeps the workspace's own setting from switching this lock off.
            flags.blocking = false;
            flags.no_lock = false;
            lock.emplace(file, AccessType::READ_WRITE, flags);
        }
        const bool removed = m_fixture_catalog.drop(name.get(), if_exists);
        if (lock) {
            // Removed while held, so no other process held it; one that opens
            // the prefix later makes a new one. A lock file that stays is no harm.
            if (removed) {
                FileLayer::current().remove(file + ".lock");
            }
            lock->close();
        }
        return removed;
    }

    // --- atomic and locked sections ---

    AtomicContext *Workspace::currentAtomicContext() const { return m_atomic_sections->currentAtomicContext(); }

    void Workspace::preAtomic() { m_atomic_sections->preAtomic(); }

    void Workspace::beginAtomic(AtomicContext *ctx) { m_atomic_sections->beginAtomic(ctx); }

    void Workspace::endAtomic(AtomicContext *ctx) { m_atomic_sections->endAtomic(ctx); }

    void Workspace::cancelAtomic(AtomicContext *ctx) { m_atomic_sections->cancelAtomic(ctx); }

    void Workspace::detach() { m_atomic_sections->detach(); }

    const std::vector<AtomicContext *> &Workspace::getAtomicContexts() const { return m_atomic_sections->getStack(); }

    // Any open section refuses the close, whichever prefix is named, because the sections are kept
    // for the workspace and not per prefix.
    void Workspace::refuseInsideAtomic(const char *function) const
    {
        if (!m_atomic_sections->empty()) {
            throwNow(ThrowIt<InputException>().fillBasicData(__FILE__, function, __LINE__)
                     << "Cannot close a prefix inside an active atomic section");
        }
    }

    // One id serves all the read/write fixtures open now. A fixture opened later gets the section
    // counter from makeFixture instead.
    std::uint32_t Workspace::beginLocked()
    {
        const std::uint32_t id = m_locked_sections.begin();
        for (auto &[uuid, fixture] : m_fixtures) {
            if (fixture->getAccessType() == AccessType::READ_WRITE) {
                fixture->beginLocked(id);
            }
        }
        return id;
    }

    void Workspace::endLocked(std::uint32_t id, const LockedSections::Callback &callback)
    {
        std::unordered_set<std::string> reported;
        for (auto &[uuid, fixture] : m_fixtures) {
            // The short circuit keeps read-only fixtures, which beginLocked skipped, from being
            // asked to end the section. A false answer leaves the fixture out of the report.
            if (fixture->getAccessType() != AccessType::READ_WRITE || !fixture->endLocked(id)) {
                continue;
            }
            const std::string name = fixture->getPrefix().getName();
            if (reported.insert(name).second) {
                callback(name, fixture->getStateNum());
            }
        }
        // Comes after the loop to add the prefixes closed during the section. If one was reopened
        // and reported above, its current state number stands and the logged one is passed over.
        m_locked_sections.end(id, reported, callback);
    }

    // --- caches ---

    void Workspace::clearCache() const
    {
        BaseWorkspace::clearCache();
        m_lang_cache->clear(true, false);
    }

    bool Workspace::onCacheFlushed(bool flag) const
    {
        // The exchange sets the flag and reads its old value in one step, so a call that comes
        // while another is running, nested or from another thread, returns false and does nothing.
        if (m_cache_flush_guard.exchange(true)) {
            return false;
        }
        // Clears the flag on every way out, early return and throw included. It is made only after
        // the exchange has won, so a refused call cannot clear the flag of the running one.
        struct Guard
        {
            std::atomic<bool> &m_flag;
            ~Guard() { m_flag.store(false); }
        } guard{m_cache_flush_guard};
        BaseWorkspace::onCacheFlushed(flag);
        for (const auto &[uuid, fixture] : m_fixtures) {
            if (!fixture->onCacheFlushed(flag)) {
                return false;
            }
        }
        if (!flag) {
            // Released at the next commit, outside whatever lock this pass runs under.
            m_lang_cache->markClearPending();
        }
        return true;
    }

    void Workspace::onFlushDirty(std::uint64_t bytes) { BaseWorkspace::onFlushDirty(bytes); }

}
