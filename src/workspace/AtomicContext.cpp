#include "workspace/AtomicContext.hpp"

#include <Python.h>

#include <pthread.h>

#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/LangCache.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/SectionHooks.hpp"
#include "workspace/SectionRevive.hpp"
#include "workspace/Workspace.hpp"

namespace tvx
{

    RecursiveGate AtomicContext::m_atomic_mutex;
    std::mutex AtomicContext::m_owner_state_mutex;
    std::atomic<std::int32_t> AtomicContext::m_active_depth = 0;
    AtomicContext::ExecutionIdentity AtomicContext::m_owner_identity;
    thread_local std::int32_t AtomicContext::m_mutating_api_atomic_owner_depth = 0;

    namespace
    {
        const void *currentThreadState()
        {
#if PY_VERSION_HEX >= 0x030D0000
            return PyThreadState_GetUnchecked();
#else
            return _PyThreadState_UncheckedGet();
#endif
        }
    }

    std::unique_lock<RecursiveGate> AtomicContext::lock()
    {
        return std::unique_lock<RecursiveGate>(m_atomic_mutex);
    }

    std::unique_lock<RecursiveGate> AtomicContext::tryLock()
    {
        return std::unique_lock<RecursiveGate>(m_atomic_mutex, std::try_to_lock);
    }

    AtomicContext::ExecutionIdentity AtomicContext::getCurrentExecutionIdentity()
    {
        return {static_cast<std::uint64_t>(pthread_self()), currentThreadState()};
    }

    bool AtomicContext::isSameExecution(const ExecutionIdentity &a, const ExecutionIdentity &b)
    {
        return a.m_thread_id == b.m_thread_id && a.m_thread_state == b.m_thread_state;
    }

    void AtomicContext::beginActiveOwner()
    {
        const auto self = getCurrentExecutionIdentity();
        std::lock_guard<std::mutex> guard(m_owner_state_mutex);
        if (m_active_depth == 0) {
            m_owner_identity = self;
        } else if (!isSameExecution(m_owner_identity, self)) {
            throwNow(THROWF(InternalException) << "tvx atomic owner changed during nested atomic operation");
        }
        ++m_active_depth;
    }

    void AtomicContext::endActiveOwner()
    {
        std::lock_guard<std::mutex> guard(m_owner_state_mutex);
        if (--m_active_depth == 0) {
            m_owner_identity = {};
        }
    }

    AtomicContext::OwnerRelation AtomicContext::getActiveOwnerRelation()
    {
        const auto self = getCurrentExecutionIdentity();
        std::lock_guard<std::mutex> guard(m_owner_state_mutex);
        if (m_active_depth == 0) {
            return NO_OWNER;
        }
        return isSameExecution(m_owner_identity, self) ? CURRENT_OWNER : OTHER_OWNER;
    }

    void AtomicContext::waitIfBlockedByOwnerRelation(OwnerRelation relation)
    {
        if (relation != OTHER_OWNER) {
            return;
        }
        python::WithGIL_Unlocked unlocked;
        std::lock_guard<RecursiveGate> wait(m_atomic_mutex);
    }

    // --- the section ---

    namespace
    {
        // The workspace as a section's host; keeps it alive for the section.
        class WorkspaceHost : public AtomicContext::Host
        {
        public:
            explicit WorkspaceHost(std::shared_ptr<Workspace> workspace) : m_workspace(std::move(workspace)) {}

            AtomicContext *currentAtomicContext() const override { return m_workspace->currentAtomicContext(); }
            void preAtomic() override { m_workspace->preAtomic(); }
            void beginAtomic(AtomicContext *ctx) override { m_workspace->beginAtomic(ctx); }
            void endAtomic(AtomicContext *ctx) override { m_workspace->endAtomic(ctx); }
            void cancelAtomic(AtomicContext *ctx) override { m_workspace->cancelAtomic(ctx); }
            void detach() override { m_workspace->detach(); }

        private:
            std::shared_ptr<Workspace> m_workspace;
        };
    }

    AtomicContext::AtomicContext(std::shared_ptr<Workspace> &workspace, std::unique_lock<RecursiveGate> &&lock)
        : AtomicContext(std::make_shared<WorkspaceHost>(workspace), std::move(lock))
    {
    }

    AtomicContext::AtomicContext(std::shared_ptr<Host> host, std::unique_lock<RecursiveGate> &&lock)
        : m_host(std::move(host))
        , m_lock(std::move(lock))
    {
        begin();
        enrolSection(*this);
    }

    void AtomicContext::begin()
    {
        m_parent = m_host->currentAtomicContext();
        m_identity = getCurrentExecutionIdentity();
        // A refusal here leaves the depth alone; the lock member releases the level.
        beginActiveOwner();
        try {
            if (!m_parent) {
                m_host->preAtomic();
            }
            m_host->beginAtomic(this);
        } catch (...) {
            endActiveOwner();
            throw;
        }
        try {
            sectionBegun(*this);
        } catch (...) {
            try {
                m_host->cancelAtomic(this);
            } catch (...) {
            }
            endActiveOwner();
            throw;
        }
        m_in_workspace = true;
    }

    AtomicContext::~AtomicContext()
    {
        // Left last: a cancel run here still revives what it deleted.
        struct Leave
        {
            const AtomicContext &m_ctx;
            ~Leave() { forgetSection(m_ctx); }
        } leave {*this};
        if (!isActive()) {
            if (!python::PyToolkit::isValid()) {
                for (auto &entry : m_touched) {
                    entry.second.forget();
                }
            }
            return;
        }
        // Python is touched only with its lock: the owner's thread holds it in every
        // call, another thread when Python itself drops the context there.
        const bool owner_thread = m_identity.m_thread_id == static_cast<std::uint64_t>(pthread_self());
        if (python::PyToolkit::isValid() && (owner_thread || PyGILState_Check())) {
            try {
                cancel();
            } catch (...) {
                // cancel ended the section on its way out.
            }
            return;
        }
        dropQuietly();
        endActiveOwner();
        m_lock.unlock();
    }

    void AtomicContext::add(PrefixId prefix, Address address, PyObject *wrapper)
    {
        const TouchedKey key {prefix, address};
        if (m_touched.count(key)) {
            return;
        }
        auto held = wrapper ? python::shared_py_object<PyObject *, true>::fromBorrowed(wrapper)
                            : python::shared_py_object<PyObject *, true>();
        m_touched.emplace(key, std::move(held));
    }

    void AtomicContext::moveFrom(AtomicContext &other, PrefixId from_prefix, Address from, PrefixId to_prefix,
                                 Address to)
    {
        const TouchedKey source {from_prefix, from};
        const TouchedKey target {to_prefix, to};
        auto it = other.m_touched.find(source);
        if (it == other.m_touched.end() || (&other == this && source == target)) {
            return;
        }
        // Taken out before the insert: both may be this map, which an insert rehashes.
        auto node = other.m_touched.extract(it);
        if (!m_touched.count(target)) {
            m_touched.emplace(target, std::move(node.mapped()));
        }
    }

    void AtomicContext::detachTouched()
    {
        for (auto &[key, wrapper] : m_touched) {
            if (wrapper) {
                PyObject *obj = wrapper.get();
                detachObject<python::PyToolkit>(python::PyToolkit::getTypeManager().getTypeId(obj), obj);
            }
        }
    }

    void AtomicContext::approve()
    {
        if (!isActive()) {
            throwNow(THROWF(InternalException) << "atomic 'approve' failed: operation already completed");
        }
        const bool entered = !isMutatingApiAtomicOwner();
        if (entered) {
            enterMutatingApiAtomicOwner();
        }
        try {
            m_host->detach();
            detachTouched();
            // Frames dropped by an enclosing section's end: that section is over,
            // perhaps gone, and takes nothing more.
            const bool hand_over = m_in_workspace && m_parent;
            if (m_in_workspace) {
                m_host->endAtomic(this);
                m_in_workspace = false;
            }
            sectionEnded(*this);
            if (hand_over) {
                for (auto &[key, wrapper] : m_touched) {
                    m_parent->add(key.m_prefix, key.m_address, wrapper.get());
                }
                m_touched.clear();
            } else {
                releaseTouched();
            }
        } catch (...) {
            abandon(entered);
            throw;
        }
        leave(entered);
    }

    namespace
    {
        // The kinds released at once by the language side when their last
        // reference goes: outside a section the wrapper of such a collection goes
        // with it. (An index keeps buffered changes until the commit flushes them.)
        bool releasedWithLastReference(bindings::TypeId type_id)
        {
            switch (type_id) {
            case bindings::TypeId::TVX_LIST:
            case bindings::TypeId::TVX_DICT:
            case bindings::TypeId::TVX_TUPLE:
            case bindings::TypeId::TVX_SET:
            case bindings::TypeId::TVX_BYTEARRAY:
            case bindings::TypeId::TVX_WEAK_SET:
                return true;
            default:
                return false;
            }
        }
    }

    void AtomicContext::releaseTouched()
    {
        // A collection that lost its last reference while this section held its
        // wrapper was kept for the section; once the section's hold goes, the
        // cache alone keeps it, and would until the next commit. Let it go now, as
        // it would have gone outside a section: what it references is released, so
        // that counts and deletion see what the commit will leave.
        std::vector<std::pair<swine_ptr<Fixture>, Address>> releasing;
        for (auto &[key, wrapper] : m_touched) {
            PyObject *obj = wrapper.get();
            if (!obj || !releasedWithLastReference(python::PyToolkit::getTypeManager().getTypeId(obj))) {
                continue;
            }
            // One whose prefix is out of reach is left to the cache: the approve
            // itself has succeeded by now and must not fail here.
            try {
                if (swine_ptr<Fixture> fixture = python::getFixtureOf(obj)) {
                    releasing.emplace_back(std::move(fixture), key.m_address);
                }
            } catch (const std::exception &) {
            }
        }
        m_touched.clear();
        for (auto &[fixture, address] : releasing) {
            fixture->getLangCache().eraseUnreferenced(address);
        }
    }

    void AtomicContext::cancel()
    {
        if (!isActive()) {
            throwNow(THROWF(InternalException) << "atomic 'cancel' failed: operation already completed");
        }
        const bool entered = !isMutatingApiAtomicOwner();
        if (entered) {
            enterMutatingApiAtomicOwner();
        }
        try {
            detachTouched();
            if (m_in_workspace) {
                // Off the stack even when a fixture fails to roll back. The
                // wrappers stay held meanwhile: the fixtures revive deleted ones.
                m_in_workspace = false;
                sectionCancelling(*this);
                m_host->cancelAtomic(this);
                sectionCancelled(*this);
                // The rollback may leave a collection without references that
                // only this section held (one a refused instance's values owned):
                // let it go as an approve would.
                releaseTouched();
            } else {
                sectionEnded(*this);
                m_touched.clear();
            }
        } catch (...) {
            abandon(entered);
            throw;
        }
        leave(entered);
    }

    void AtomicContext::close()
    {
        if (isActive()) {
            approve();
        }
    }

    void AtomicContext::leave(bool entered_depth) noexcept
    {
        if (entered_depth) {
            exitMutatingApiAtomicOwner();
        }
        endActiveOwner();
        m_lock.unlock();
    }

    void AtomicContext::abandon(bool entered_depth) noexcept
    {
        // Each wrapper on its own: one that cannot be detached keeps no other
        // from seeing the rolled-back state.
        for (auto &[key, wrapper] : m_touched) {
            if (wrapper) {
                try {
                    PyObject *obj = wrapper.get();
                    detachObject<python::PyToolkit>(python::PyToolkit::getTypeManager().getTypeId(obj), obj);
                } catch (...) {
                }
            }
        }
        if (m_in_workspace) {
            m_in_workspace = false;
            sectionCancelling(*this);
            bool rolled_back = false;
            try {
                m_host->cancelAtomic(this);
                rolled_back = true;
            } catch (...) {
            }
            rolled_back ? sectionCancelled(*this) : sectionEnded(*this);
        } else {
            sectionEnded(*this);
        }
        m_touched.clear();
        leave(entered_depth);
    }

    void AtomicContext::dropQuietly() noexcept
    {
        for (auto &entry : m_touched) {
            entry.second.forget();
        }
        m_touched.clear();
        if (m_in_workspace) {
            m_in_workspace = false;
            try {
                m_host->cancelAtomic(this);
            } catch (...) {
            }
        }
    }

    // --- detach table ---

    void DetachRegistry::add(bindings::TypeId type_id, DetachFunction function)
    {
        if (static_cast<std::size_t>(type_id) >= bindings::TYPE_ID_TABLE_SIZE) {
            throwNow(THROWF(InternalException) << "Unable to detach object of TypeID: "
                                               << static_cast<unsigned>(type_id));
        }
        m_functions.emplace_back(type_id, function);
    }

    void DetachRegistry::fill(DetachTable &table) const
    {
        table.assign(bindings::TYPE_ID_TABLE_SIZE, nullptr);
        for (const auto &[type_id, function] : m_functions) {
            table[static_cast<std::size_t>(type_id)] = function;
        }
    }

    DetachRegistry &detachRegistry()
    {
        static DetachRegistry registry;
        return registry;
    }

    DetachFunctionRegistrar::DetachFunctionRegistrar(bindings::TypeId type_id, DetachFunction function)
    {
        detachRegistry().add(type_id, function);
    }

    template <typename LangToolkit> void registerDetachFunctions(DetachTable &table) { detachRegistry().fill(table); }

    template <typename LangToolkit> void detachObject(bindings::TypeId type_id, typename LangToolkit::ObjectPtr wrapper)
    {
        static const DetachTable detach_object_functions = [] {
            DetachTable table;
            registerDetachFunctions<LangToolkit>(table);
            return table;
        }();
        const auto index = static_cast<std::size_t>(type_id);
        if (index >= detach_object_functions.size() || !detach_object_functions[index]) {
            throwNow(THROWF(InternalException) << "Unable to detach object of TypeID: " << index);
        }
        detach_object_functions[index](wrapper);
    }

    template void registerDetachFunctions<python::PyToolkit>(DetachTable &table);
    template void detachObject<python::PyToolkit>(bindings::TypeId type_id, PyObject *wrapper);

}
