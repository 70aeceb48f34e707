/*
 * Gives readers a read-only picture of a workspace, with its prefixes pinned to state numbers. The
 * constructor records a number for each prefix open in the head. Lookups then ask the head for its
 * fixture, take a snapshot at the recorded number and cache it by UUID, with a second map from
 * name to UUID. Closing a view closes its cached snapshots and makes later lookups raise. The last
 * part holds the workspace's side: it tracks views weakly, shares one head view among callers and
 * closes those still alive.
 */
#include "workspace/WorkspaceView.hpp"

#include <algorithm>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/config.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace tvx
{

    namespace
    {
        constexpr const char *SOURCE = "workspace/WorkspaceView";

        [[noreturn]] void internalError(const char *function, int line, const std::string &message)
        {
            throwNow(ThrowIt<InternalException>().fillBasicData(SOURCE, function, line) << message);
        }

        // Keeps "not requested" apart from a requested number, so that callers can fall back to
        // their own default.
        std::optional<std::uint64_t> requestedFor(const WorkspaceView::StateNums &requested, const std::string &name)
        {
            auto it = requested.find(name);
            if (it == requested.end()) {
                return std::nullopt;
            }
            return it->second;
        }
    }

    // The default prefix is settled first: an explicit state_num is used, else the number
    // requested under its name, else the last committed state. The other open prefixes follow,
    // using their requested number or their current one. Owner may be null; the view works through
    // the raw head pointer either way.
    WorkspaceView::WorkspaceView(std::shared_ptr<Workspace> owner, Workspace *head,
                                 std::optional<std::uint64_t> state_num, const StateNums &prefix_state_nums)
        : m_requested(prefix_state_nums)
        , m_lang_cache(std::make_shared<LangCache>())
        , m_workspace(std::move(owner))
        , m_head(head)
        , m_default_uuid(head->getDefaultUUID())
    {
        if (m_default_uuid) {
            if (!state_num) {
                swine_ptr<Fixture> fixture = m_head->getFixture(*m_default_uuid, AccessType::READ_ONLY);
                if (auto requested = requestedFor(m_requested, fixture->getPrefix().getName())) {
                    state_num = requested;
                } else {
                    // The last committed state: a writer's current one is still open.
                    state_num = fixture->getPrefix().getStateNum(false);
                    // For example, a head writing state 8 gives a view at 7, while a read-only
                    // head at state 8 gives 8.
                    if (fixture->getAccessType() == AccessType::READ_WRITE) {
                        --*state_num;
                    }
                }
            }
            swine_ptr<Fixture> fixture = m_head->getFixture(*m_default_uuid, AccessType::READ_ONLY);
            const std::string name = fixture->getPrefix().getName();
            // Can only fail when the caller passed state_num as well, since otherwise the number
            // was itself taken from the request. Equal numbers from both sources are accepted.
            if (auto requested = requestedFor(m_requested, name); requested && *requested != *state_num) {
                internalError("WorkspaceView", __LINE__,
                              "Conflicting state numbers requested for the default fixture: " + name);
            }
            m_state_nums[*m_default_uuid] = *state_num;
        }
        m_head->forEachFixture([&](const Fixture &fixture) {
            const std::uint64_t uuid = fixture.getUUID();
            // Recorded before the default prefix is skipped, so hasFixture() knows that one too.
            m_prefixes_at_creation.insert(uuid);
            if (m_default_uuid && uuid == *m_default_uuid) {
                return true;
            }
            const auto requested = requestedFor(m_requested, fixture.getPrefix().getName());
            m_state_nums[uuid] = requested ? *requested : fixture.getPrefix().getStateNum(true);
            return true;
        });
    }

    // The owner is copied and not moved, because owner.get() stands in the same argument list and
    // the order of evaluation is not fixed.
    WorkspaceView::WorkspaceView(std::shared_ptr<Workspace> owner, std::optional<std::uint64_t> state_num,
                                 const StateNums &prefix_state_nums)
        : WorkspaceView(owner, owner.get(), state_num, prefix_state_nums)
    {
    }

    // Takes no ownership, so the caller must keep the head alive for as long as the view is used.
    WorkspaceView::WorkspaceView(Workspace &head, std::optional<std::uint64_t> state_num,
                                 const StateNums &prefix_state_nums)
        : WorkspaceView(nullptr, &head, state_num, prefix_state_nums)
    {
    }

    WorkspaceView::~WorkspaceView() = default;

    // A number recorded at creation wins over the request map. A prefix opened in the head later
    // has no record, so a request under its name is looked up and remembered. With neither, the
    // result is empty and getSnapshot() is called without a number.
    std::optional<std::uint64_t> WorkspaceView::getSnapshotStateNum(const Fixture &fixture) const
    {
        if (auto it = m_state_nums.find(fixture.getUUID()); it != m_state_nums.end()) {
            return it->second;
        }
        if (auto requested = requestedFor(m_requested, fixture.getPrefix().getName())) {
            m_state_nums[fixture.getUUID()] = *requested;
            return requested;
        }
        return std::nullopt;
    }

    // The closed check comes first, so a closed view reports that whatever access was asked for.
    // An absent access type counts as read-only.
    void WorkspaceView::assureOpen(const char *function, std::optional<AccessType> access_type) const
    {
        if (m_closed) {
            internalError(function, __LINE__, "WorkspaceView is closed");
        }
        if (access_type && *access_type != AccessType::READ_ONLY) {
            internalError(function, __LINE__, "WorkspaceView does not support read/write access");
        }
    }

    // Both tryGetFixture overloads build their snapshots here and cache the result themselves.
    // Type bindings and restriction flags are carried over only when the head has a fixture
    // initializer.
    swine_ptr<Fixture> WorkspaceView::makeFixture(swine_ptr<Fixture> &head_fixture)
    {
        swine_ptr<Fixture> fixture = head_fixture->getSnapshot(*this, getSnapshotStateNum(*head_fixture));
        if (auto initializer = m_head->getFixtureInitializer()) {
            initializer(fixture, false, true, true);
            initSnapshot(head_fixture, fixture);
        }
        return fixture;
    }

    swine_ptr<Fixture> WorkspaceView::tryGetFixture(const PrefixName &name, std::optional<AccessType> access_type)
    {
        assureOpen("tryGetFixture", access_type);
        // A known name goes through the UUID lookup, which returns the cached snapshot or builds a
        // new one if close(name) has removed it.
        if (auto it = m_known_names.find(name.get()); it != m_known_names.end()) {
            return getFixture(it->second);
        }
        swine_ptr<Fixture> head_fixture = m_head->tryGetFixture(name, AccessType::READ_ONLY);
        if (!head_fixture) {
            return {};
        }
        swine_ptr<Fixture> fixture = makeFixture(head_fixture);
        const std::uint64_t uuid = head_fixture->getUUID();
        // Both maps are filled together, so later lookups by name or by UUID reach this same
        // snapshot.
        m_fixtures[uuid] = fixture;
        m_known_names[name.get()] = uuid;
        return fixture;
    }

    swine_ptr<Fixture> WorkspaceView::tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access_type)
    {
        assureOpen("tryGetFixture", access_type);
        // UUID 0 stands for the default prefix and is replaced before the cache is searched, so
        // both spellings share one entry.
        if (uuid == 0) {
            if (!m_default_uuid) {
                internalError("tryGetFixture", __LINE__, "No default fixture");
            }
            uuid = *m_default_uuid;
        }
        if (auto it = m_fixtures.find(uuid); it != m_fixtures.end()) {
            return it->second;
        }
        swine_ptr<Fixture> head_fixture = m_head->tryGetFixture(uuid, AccessType::READ_ONLY);
        if (!head_fixture) {
            return {};
        }
        swine_ptr<Fixture> fixture = makeFixture(head_fixture);
        m_fixtures[uuid] = fixture;
        m_known_names[head_fixture->getPrefix().getName()] = uuid;
        return fixture;
    }

    swine_ptr<Fixture> WorkspaceView::getCurrentFixture()
    {
        if (!m_default_uuid) {
            internalError("getCurrentFixture", __LINE__, "No default fixture");
        }
        return getFixture(*m_default_uuid);
    }

    // Resolves the name through the head's own UUID mapping, not through the names this view has
    // seen. A name the head can't resolve gives an empty pointer.
    swine_ptr<Fixture> WorkspaceView::tryFindFixture(const PrefixName &name) const
    {
        assureOpen("tryFindFixture", std::nullopt);
        const std::optional<std::uint64_t> uuid = m_head->getUUID(name);
        if (!uuid) {
            return {};
        }
        if (auto it = m_fixtures.find(*uuid); it != m_fixtures.end()) {
            return it->second;
        }
        // Building the view's fixture is no change of what the view shows.
        return const_cast<WorkspaceView *>(this)->getFixture(*uuid);
    }

    // Answers from the head's fixture without building a snapshot or recording the name.
    std::optional<std::uint64_t> WorkspaceView::tryGetFixtureUUID(const PrefixName &name) const
    {
        assureOpen("tryGetFixtureUUID", std::nullopt);
        if (auto it = m_known_names.find(name.get()); it != m_known_names.end()) {
            return it->second;
        }
        swine_ptr<Fixture> head_fixture = m_head->tryGetFixture(name, AccessType::READ_ONLY);
        if (!head_fixture) {
            return std::nullopt;
        }
        return head_fixture->getUUID();
    }

    // A prefix opened in the head after this view was created has a UUID but is missing from the
    // creation set, so the answer is false even though tryGetFixture() can still return it.
    bool WorkspaceView::hasFixture(const PrefixName &name) const
    {
        const std::optional<std::uint64_t> uuid = tryGetFixtureUUID(name);
        return uuid && m_prefixes_at_creation.count(*uuid) != 0;
    }

    // Returns false on a closed view, where the lookups raise. It is also false for a name this
    // view has not served or whose snapshot is already closed.
    bool WorkspaceView::close(const PrefixName &name)
    {
        if (m_closed) {
            return false;
        }
        auto known = m_known_names.find(name.get());
        if (known == m_known_names.end()) {
            return false;
        }
        auto it = m_fixtures.find(known->second);
        if (it == m_fixtures.end()) {
            return false;
        }
        it->second->close(false, nullptr);
        // The name and the state number stay recorded, so asking for the prefix again builds a
        // snapshot at the same state.
        m_fixtures.erase(it);
        return true;
    }

    void WorkspaceView::close(bool flag, ProcessTimer *timer)
    {
        if (m_closed) {
            return;
        }
        std::optional<ProcessTimer> sub;
        if (timer) {
            sub.emplace("WorkspaceView::close", timer, false);
        }
        ProcessTimer *sub_timer = sub ? &*sub : nullptr;
        // Each snapshot is erased only after its close returns. If one throws, it and those after
        // it stay cached and the view is not yet marked closed, so another call resumes there.
        for (auto it = m_fixtures.begin(); it != m_fixtures.end();) {
            it->second->close(flag, sub_timer);
            it = m_fixtures.erase(it);
        }
        if (flag) {
            m_lang_cache->clearDefunct();
        }
        // Drops only the view's own reference; a caller that obtained the cache earlier still
        // shares it. getLangCache() returns null from here on.
        m_lang_cache.reset();
        m_closed = true;
    }

    std::shared_ptr<LangCache> WorkspaceView::getLangCache() const { return m_lang_cache; }

    const Snapshot &WorkspaceView::getHeadWorkspace() const { return *m_head; }

    void initSnapshot(const swine_ptr<Fixture> &head_fixture, swine_ptr<Fixture> &snapshot_fixture)
    {
        // The snapshot resolves the Python types the head has bound.
        const auto &head_factory = object_model::getClassFactory(*head_fixture);
        object_model::getClassFactory(*snapshot_fixture).initWith(head_factory);
        // Either flag on the head is enough to mark restricted access as used, and this happens
        // before the snapshot receives the flags.
        for (const bool restricted : {head_fixture->isRestricted(), head_fixture->isRestrictedCtx()}) {
            if (restricted) {
                Settings::markRestrictedAccessUsed();
            }
        }
        snapshot_fixture->setRestricted(head_fixture->isRestricted());
        snapshot_fixture->setRestrictedCtx(head_fixture->isRestrictedCtx());
    }

    // --- the workspace's views ---

    void Workspace::registerView(const std::shared_ptr<WorkspaceView> &view) const
    {
        // Expired entries are dropped on each registration, so the list doesn't keep growing with
        // views that callers have let go.
        m_live_views.erase(std::remove_if(m_live_views.begin(), m_live_views.end(),
                                          [](const std::weak_ptr<WorkspaceView> &entry) { return entry.expired(); }),
                           m_live_views.end());
        m_live_views.push_back(view);
    }

    // The shared head view is held weakly: it lasts as long as some caller keeps it, and until
    // then each call returns the same frozen picture. Once the last holder lets go, the next call
    // builds a view of the head's state at that time.
    std::shared_ptr<WorkspaceView> Workspace::getWorkspaceHeadView() const
    {
        if (auto frozen = m_frozen_head_view.lock()) {
            return frozen;
        }
        auto view = std::make_shared<WorkspaceView>(const_cast<Workspace &>(*this), std::nullopt,
                                                    WorkspaceView::StateNums());
        m_frozen_head_view = view;
        registerView(view);
        return view;
    }

    std::shared_ptr<WorkspaceView> Workspace::getWorkspaceView(std::optional<std::uint64_t> state_num,
                                                               const WorkspaceView::StateNums &prefix_state_nums) const
    {
        // A call without any requested number shares the head view. Any request gets a view of its
        // own, even if an equal one is alive.
        if (!state_num && prefix_state_nums.empty()) {
            return getWorkspaceHeadView();
        }
        auto view = std::make_shared<WorkspaceView>(const_cast<Workspace &>(*this), state_num, prefix_state_nums);
        registerView(view);
        return view;
    }

    // Unlike getWorkspaceHeadView(), this doesn't create a view: it raises when none is alive or
    // the last one was forgotten.
    std::shared_ptr<WorkspaceView> Workspace::getFrozenWorkspaceHeadView() const
    {
        if (auto frozen = m_frozen_head_view.lock()) {
            return frozen;
        }
        throwNow(ThrowIt<InputException>().fillBasicData("workspace/Workspace", "getFrozenWorkspaceHeadView", __LINE__)
                 << "Frozen head snapshot not available");
    }

    // Locking an entry keeps its view alive during the close; entries already expired are skipped.
    // Callers may still hold the closed views, whose lookups then raise.
    void Workspace::closeViews(bool defunct)
    {
        for (const auto &entry : m_live_views) {
            if (auto view = entry.lock()) {
                view->close(defunct, nullptr);
            }
        }
        m_live_views.clear();
    }

    // Only the weak reference goes: callers keep their old view open and unchanged, while the next
    // head view request builds a new one.
    void Workspace::forgetFrozenHeadView() const { m_frozen_head_view.reset(); }

}
