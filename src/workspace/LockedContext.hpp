#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "workspace/SectionGate.hpp"

namespace tvx
{

    class Workspace;

    // A locked section: a stretch of code during which no auto-commit runs, at
    // whose end the caller learns which read/write prefixes changed in it and at
    // which state number. Any number may be open, on any threads: each holds the
    // locked-section gate shared; an auto-commit pass needs it exclusively. A
    // section may be closed (or destroyed) on another thread than it was opened on.
    class LockedContext
    {
    public:
        using MutationLog = std::vector<std::pair<std::string, std::uint64_t>>;
        using Callback = std::function<void(const std::string &, std::uint64_t)>;
        using UniqueLock = std::unique_lock<SectionGate>;

        // What a section asks of its workspace: a slot, and at the end the
        // prefixes changed while it was open.
        class Host
        {
        public:
            virtual ~Host() = default;
            virtual std::uint32_t beginLocked() = 0;
            // Calls back once per prefix changed while the slot was open.
            virtual void endLocked(std::uint32_t slot, const Callback &callback) = 0;
        };

        // One shared hold of the locked-section gate, owned by no thread: nested
        // sections of a thread each take one (a waiting pass does not stop them),
        // and any thread may give one back.
        class SharedLock
        {
        public:
            SharedLock() = default;
            SharedLock(SharedLock &&other) noexcept : m_owns(std::exchange(other.m_owns, false)) {}
            SharedLock &operator=(SharedLock &&other) noexcept;
            ~SharedLock();

            SharedLock(const SharedLock &) = delete;
            SharedLock &operator=(const SharedLock &) = delete;

            bool owns_lock() const { return m_owns; }
            // std::system_error (operation not permitted) when nothing is held.
            void unlock();

        private:
            friend class LockedContext;
            bool m_owns = false;
        };

        // The shared hold, waiting while an auto-commit pass runs.
        static SharedLock lockShared();
        // Exclusive, for the auto-commit pass: waits for every open section.
        static UniqueLock lockUnique();
        // Exclusive when free at once, else a lock that owns nothing.
        static UniqueLock tryLockUnique();

        // Opens a section with a hold taken by lockShared(); when the slot request
        // fails the hold stays with the caller.
        LockedContext(std::shared_ptr<Workspace> &workspace, SharedLock &&lock);
        LockedContext(std::shared_ptr<Host> host, SharedLock &&lock);
        // Releases the hold if still owned, without ending the slot.
        ~LockedContext() = default;

        LockedContext(const LockedContext &) = delete;
        LockedContext &operator=(const LockedContext &) = delete;

        // Ends the slot, fills the mutation log, releases the hold. A second close
        // throws std::system_error (resource deadlock would occur) without ending
        // the slot again: by then it may be a newer section's. A failure of the
        // workspace's end propagates with the hold still owned.
        void close();
        // (prefix name, state number) per prefix changed while open; empty before close.
        MutationLog getMutationLog() const { return m_mutation_log; }
        std::uint32_t getSlot() const { return m_slot; }

    private:
        std::shared_ptr<Host> m_host;
        std::uint32_t m_slot = 0;
        MutationLog m_mutation_log;
        SharedLock m_lock;

        static SectionGate m_locked_mutex;
    };

}
