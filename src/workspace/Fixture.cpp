/*
 * Runs the life of a prefix's object store: formats its root record, opens the string pool, object
 * catalogue and caches from it, and then commits, refreshes, cancels or closes them together with
 * the underlying Memspace. A commit flushes the collector and the handlers first, then commits the
 * handles, and the pages last. A refresh lets go of everything that stands on old pages before it
 * moves to the new state. m_mutex covers the commit and the waiting callbacks; where
 * m_background_mutex is needed too, it is taken first. Nested steps share one iterator detach
 * through the DetachGuard depth.
 */
#include "workspace/Fixture.hpp"

#include <exception>
#include <limits>

#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/Recycler.hpp"
#include "core/memory/SlabManager.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/utils/uuid.hpp"
#include "core/vspace/VObjectCache.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/ObjectCatalogue.hpp"
#include "object_model/tags/ITagIndex.hpp"
#include "workspace/GC0.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/SectionRevive.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx
{

    using RootRecord = v_object<o_fixture, 0, 0>;

    namespace
    {
        // A sub-timer only when the caller passed a timer.
        void startTimer(std::optional<ProcessTimer> &timer, const char *name, ProcessTimer *parent)
        {
            if (parent) {
                timer.emplace(name, parent, false);
            }
        }

        // The pointer leads into the optional, so it may be used only while the caller's local
        // timer lives.
        ProcessTimer *timerOf(std::optional<ProcessTimer> &timer) { return timer ? &*timer : nullptr; }

        // The prefix's own text for a state it does not have.
        [[noreturn]] void unavailableState(const std::string &name, std::uint64_t state_num)
        {
            throwNow(THROWF(InputException) << "Requested state number is not available (" << name
                                            << "): " << state_num);
        }
    }

    o_fixture::o_fixture() : m_UUID(make_UUID()) {}

    // --- detach guard ---

    Fixture::DetachGuard::DetachGuard(Fixture &fixture) : m_fixture(&fixture) { ++fixture.m_detach_depth; }

    // The source is left null, so the depth that was raised once is also lowered once.
    Fixture::DetachGuard::DetachGuard(DetachGuard &&other) noexcept : m_fixture(std::exchange(other.m_fixture, nullptr))
    {
    }

    Fixture::DetachGuard &Fixture::DetachGuard::operator=(DetachGuard &&other) noexcept
    {
        // Without this check a self-move would end the guard it is meant to keep.
        if (this != &other) {
            end();
            m_fixture = std::exchange(other.m_fixture, nullptr);
        }
        return *this;
    }

    Fixture::DetachGuard::~DetachGuard() { end(); }

    // Clearing the pointer first makes a second call do nothing, so end() and the destructor can
    // both run on one guard.
    void Fixture::DetachGuard::end() noexcept
    {
        if (auto *fixture = std::exchange(m_fixture, nullptr)) {
            fixture->endIteratorDetach();
        }
    }

    // --- formatting and opening ---

    void Fixture::formatFixture(Memspace memspace, MetaAllocator &meta)
    {
        // The root must be the very first allocation: later opens find it only through
        // getFirstAddress(). A different address means that something was allocated before it, and
        // formatting stops.
        RootRecord root(memspace);
        if (meta.getFirstAddress() != root.getAddress()) {
            throwNow(THROWF(InternalException) << "Cannot initialize new fixture because the memspace is not empty");
        }
        // Slot 1 is the slab of the string pool. Its address and size go into the root because
        // openSlot needs both to open the slab again.
        auto slab1 = meta.reserveNewSlab(0);
        root.modify().m_slots[slot_index(1)] = {slab1->getAddress(), slab1->getSlabSize()};
        {
            Memspace pool_space(memspace.getPrefixPtr(), slab1);
            pools::RC_LimitedStringPool pool(pool_space, memspace);
            root.modify().m_string_pool_address = pool.getRootAddress();
        }
        // Slot 2 is only reserved and recorded here; the constructor hands it to the slot
        // allocator on each open.
        auto slab2 = meta.reserveNewSlab(0);
        root.modify().m_slots[slot_index(2)] = {slab2->getAddress(), slab2->getSlabSize()};
        object_model::ObjectCatalogue catalogue(memspace);
        root.modify().m_object_catalogue_address = catalogue.getAddress();
    }

    // Builds a temporary memspace to read the root, because the constructor needs the UUID while
    // its own Memspace base does not exist yet.
    std::uint64_t Fixture::getUUID(std::shared_ptr<Prefix> prefix, MetaAllocator &meta)
    {
        Memspace memspace(tag_from_reference(), std::move(prefix), meta);
        RootRecord root(mptr(memspace, meta.getFirstAddress()));
        return root->m_UUID;
    }

    std::uint64_t Fixture::getUUID(MetaAllocator &meta)
    {
        RootRecord root(mptr(*this, meta.getFirstAddress()));
        return root->m_UUID;
    }

    std::shared_ptr<SlabAllocator> Fixture::openSlot(MetaAllocator &meta, const RootRecord &root, unsigned slot)
    {
        const o_fixture_slot &entry = root->m_slots[slot_index(slot)];
        return meta.openReservedSlab(entry.m_address, entry.m_size);
    }

    std::shared_ptr<SlabAllocator> Fixture::openSlot(Memspace &memspace, MetaAllocator &meta, unsigned slot)
    {
        RootRecord root(mptr(memspace, meta.getFirstAddress()));
        return openSlot(meta, root, slot);
    }

    std::unique_ptr<pools::RC_LimitedStringPool> Fixture::openLimitedStringPool(Memspace &memspace,
                                                                               MetaAllocator &meta)
    {
        // The pool works inside the slab of slot 1, but its root address is resolved in the main
        // memspace, which matches how formatFixture created it.
        Memspace pool_space(memspace.getPrefixPtr(), openSlot(memspace, meta, 1));
        RootRecord root(mptr(memspace, meta.getFirstAddress()));
        return std::make_unique<pools::RC_LimitedStringPool>(pool_space, mptr(memspace, root->m_string_pool_address));
    }

    std::unique_ptr<object_model::ObjectCatalogue> Fixture::openObjectCatalogue(MetaAllocator &meta)
    {
        RootRecord root(mptr(*this, meta.getFirstAddress()));
        return std::make_unique<object_model::ObjectCatalogue>(mptr(*this, root->m_object_catalogue_address));
    }

    // The Memspace base is built first, so the initialisers below can already read the root record
    // through *this. The cast to SlotAllocator holds because the base was given one just above.
    // The prefix and meta pointers are copied, not moved, since several initialisers read them.
    Fixture::Fixture(Snapshot &owner, FixedObjectList &objects, std::shared_ptr<Prefix> prefix,
                     std::shared_ptr<MetaAllocator> meta, int locked_sections)
        : Memspace(prefix, std::make_shared<SlotAllocator>(meta), getUUID(prefix, *meta))
        , m_access_type(prefix->getAccessType())
        , m_owner(owner)
        , m_lang_cache(std::make_unique<LangCacheView>(*this, owner.getLangCache()))
        , m_slot_allocator(static_cast<SlotAllocator *>(&getAllocator()))
        , m_meta_allocator(meta.get())
        , m_UUID(Memspace::getUUID())
        , m_string_pool(openLimitedStringPool(*this, *meta))
        , m_object_catalogue(openObjectCatalogue(*meta))
        , m_v_object_cache(std::make_unique<VObjectCache>(*this, objects))
        , m_mutation_log(locked_sections)
    {
        m_slot_allocator->setSlot(2, openSlot(*this, *meta, 2));
    }

    Fixture::~Fixture()
    {
        // Resources go in the order they were added.
        while (!m_dependencies.empty()) {
            m_dependencies.pop_front();
        }
    }

    // Opens another fixture over a view of the same prefix. It gets its own MetaAllocator but
    // shares the slab recycler and the object list with this one. Without a state number the
    // choice of state is left to the prefix.
    swine_ptr<Fixture> Fixture::getSnapshot(Snapshot &owner, std::optional<std::uint64_t> state_num) const
    {
        std::optional<std::uint32_t> state;
        if (state_num) {
            // Prefixes count states in 32 bits: a larger number must not wrap onto
            // a state that exists.
            if (*state_num > std::numeric_limits<std::uint32_t>::max()) {
                unavailableState(getPrefix().getName(), *state_num);
            }
            // In range by now. Without the check above, 4294967301 would be cut to state 5.
            state = static_cast<std::uint32_t>(*state_num);
        }
        std::shared_ptr<Prefix> view = getPrefix().getSnapshot(state);
        auto meta = std::make_shared<MetaAllocator>(view, m_meta_allocator->getSlabRecyclerPtr(), true);
        return make_swine<Fixture>(owner, m_v_object_cache->getSharedObjectList(), view, meta);
    }

    PrefixName Fixture::tryGetPrefixName() const
    {
        std::shared_ptr<Prefix> prefix = getPrefixPtr();
        if (!prefix) {
            // The cast selects the constructor that takes a C string; this is the result for a
            // fixture whose prefix is gone, as after a close.
            return PrefixName(static_cast<const char *>(nullptr));
        }
        return PrefixName(prefix->getName());
    }

    // Subtracts only the low 32 bits, and the unsigned wrap gives the right distance across a 4
    // GiB boundary. With base 0x1FFFFFFF0 and address 0x200000010, the low parts 0x10 and
    // 0xFFFFFFF0 give 0x20. The address must lie less than 4 GiB above the start of the slot, or
    // the offset does not lead back to it.
    std::uint64_t Fixture::makeRelative(std::uint64_t address, unsigned slot_num) const
    {
        const std::uint64_t base = m_slot_allocator->getSlot(slot_num).getAddress();
        return std::uint64_t(static_cast<std::uint32_t>(address) - static_cast<std::uint32_t>(base));
    }

    // Adds the offset to the full 64-bit base, which undoes makeRelative: 0x1FFFFFFF0 plus 0x20 is
    // 0x200000010 again. The same slot number must be used both ways.
    std::uint64_t Fixture::makeAbsolute(std::uint64_t offset, unsigned slot_num) const
    {
        return m_slot_allocator->getSlot(slot_num).getAddress() + static_cast<std::uint32_t>(offset);
    }

    void Fixture::forAllSlabs(const SlabFn &fn) const { m_meta_allocator->forAllSlabs(fn); }

    object_model::ITagIndex &Fixture::getTagIndex() const
    {
        return m_resource_manager.select<object_model::ITagIndex>();
    }

    GC0 &Fixture::createGC0(swine_ptr<Fixture> &fixture)
    {
        // Setting m_gc0 is what turns on the collector's steps in commits, atomic sections,
        // refreshes and detaches.
        m_gc0 = &addResourceAs<GC0>(fixture);
        return *m_gc0;
    }

    GC0 &Fixture::createGC0(swine_ptr<Fixture> &fixture, std::uint64_t address, bool read_only)
    {
        m_gc0 = &addResourceAs<GC0>(fixture, GC0::Address(address), read_only);
        return *m_gc0;
    }

    // Equal pointers settle the answer without a lock. Otherwise both are locked and compared by
    // value, so two different fixture objects can count as the same.
    bool is_same(const weak_swine_ptr<Fixture> &a, const weak_swine_ptr<Fixture> &b)
    {
        if (a.get() == b.get()) {
            return true;
        }
        return *a.lock() == *b.lock();
    }

    bool is_same(const weak_swine_ptr<Fixture> &a, const swine_ptr<Fixture> &b)
    {
        if (a.get() == b.get()) {
            return true;
        }
        return *a.lock() == *b;
    }

    bool is_same(const swine_ptr<Fixture> &a, const weak_swine_ptr<Fixture> &b) { return is_same(b, a); }

    // --- mutation logs ---

    void Fixture::onUpdated()
    {
        m_mutation_log.onDirty();
        // Until this is raised, onAutoCommit and refreshIfUpdated return without doing anything.
        m_updated.store(true);
    }

    // The new log has as many slots as the main one, so a slot number means the same in both. The
    // log stays registered as long as the caller keeps its pointer; after that the next endLocked
    // or endAllLocked removes it.
    std::shared_ptr<MutationLog> Fixture::addMutationHandler()
    {
        auto log = std::make_shared<MutationLog>(static_cast<int>(m_mutation_log.size()));
        m_mutation_handlers.push_back(log);
        return log;
    }

    void Fixture::beginLocked(unsigned slot)
    {
        m_mutation_log.beginLocked(slot);
        for (auto &log : m_mutation_handlers) {
            log->beginLocked(slot);
        }
    }

    bool Fixture::endLocked(unsigned slot)
    {
        bool result = m_mutation_log.endLocked(slot);
        for (auto it = m_mutation_handlers.begin(); it != m_mutation_handlers.end();) {
            // The call stands left of the || so that it runs for each log. The other way round, a
            // true result would skip it and leave the slot open in the remaining logs.
            result = (*it)->endLocked(slot) || result;
            // A count of one means that only this list still holds the log. What it recorded is
            // added to the main log before it goes.
            if (it->use_count() == 1) {
                m_mutation_log.add(**it);
                it = m_mutation_handlers.erase(it);
            } else {
                ++it;
            }
        }
        return result;
    }

    void Fixture::endAllLocked(const std::function<void(unsigned)> &f)
    {
        m_mutation_log.endAllLocked(f);
        for (auto it = m_mutation_handlers.begin(); it != m_mutation_handlers.end();) {
            (*it)->endAllLocked(f);
            // Checked only after the log's own sections have ended, so a log its caller has let go
            // of is still closed properly.
            if (it->use_count() == 1) {
                it = m_mutation_handlers.erase(it);
            } else {
                ++it;
            }
        }
    }

}

namespace tvx
{

    // --- handlers and iterator detach ---
    //
    // The collector's steps (flush, begin/commit, detach of instances and of the
    // drop list) are skipped while m_gc0 is null: a fixture the object model did
    // not prepare, or a view's, has none.

    void Fixture::callCloseHandlers(bool commit)
    {
        // The argument is true when called from a commit, a detach or the start of an atomic
        // section, and false from close.
        for (auto &handler : m_close_handlers) {
            handler(commit);
        }
    }

    void Fixture::callFlushHandlers()
    {
        for (auto &handler : m_flush_handlers) {
            handler();
        }
    }

    void Fixture::callDetachHandlers()
    {
        for (auto &handler : m_detach_handlers) {
            handler();
        }
    }

    // While the returned guard lives, the iterator handlers run at most once, however many nested
    // steps ask for a detach.
    Fixture::DetachGuard Fixture::beginIteratorDetach() { return DetachGuard(*this); }

    void Fixture::endIteratorDetach()
    {
        // Only the end of the outermost guard clears the mark, so the next outer step detaches
        // again.
        if (m_detach_depth > 0 && --m_detach_depth == 0) {
            m_iterators_detached = false;
        }
    }

    // Outside a guard each call runs the handlers; inside one only the first does, and later calls
    // return 0. For example, cancelAtomic detaches at depth 1, then rollback raises the depth to 2
    // and lowers it to 1 again: the mark stays, and a further detach in that cancel would do
    // nothing.
    std::uint64_t Fixture::detachIterators()
    {
        // Returns before the mark is set, so a handler registered later under the same guard still
        // gets its pass.
        if (m_iterator_detach_handlers.empty()) {
            return 0;
        }
        if (m_detach_depth > 0) {
            if (m_iterators_detached) {
                return 0;
            }
            // Set before the handlers run, so that a handler which calls back into here does not
            // start a second pass.
            m_iterators_detached = true;
        }
        ++m_detach_pass;
        std::uint64_t result = 0;
        for (auto &handler : m_iterator_detach_handlers) {
            result += handler(m_detach_pass);
        }
        return result;
    }

    // Sections nest, and the innermost context is the last one pushed.
    AtomicContext *Fixture::tryGetAtomicContext() const
    {
        return m_atomic_context_ptr.empty() ? nullptr : m_atomic_context_ptr.back();
    }

    // --- atomic sections ---

    void Fixture::preAtomic()
    {
        DetachGuard guard(*this);
        flushGC0();
        // Emptied only after the collector has gone through it, so what is added from now on
        // belongs to the section.
        getFlushList().clear();
        // What the transaction bound or counted before the section belongs to the
        // state the section starts from: a cancel's rollback handlers must not
        // forget it (a class made before the section would be opened twice).
        callFlushHandlers();
        callCloseHandlers(true);
    }

    void Fixture::beginAtomic(AtomicContext *ctx)
    {
        // Must come before any frame is opened: what it writes then belongs to the outer state,
        // and a cancel does not take it back.
        preAtomic();
        m_atomic_context_ptr.push_back(ctx);
        // Each flag is raised only after its part has opened a frame, so the catch block cancels
        // just those that did, in reverse order.
        bool meta_begun = false;
        bool gc_begun = false;
        bool cache_begun = false;
        try {
            m_meta_allocator->beginAtomic();
            meta_begun = true;
            if (m_gc0) {
                m_gc0->beginAtomic();
                gc_begun = true;
            }
            // The pool and the catalogue open no frame of their own. They are committed before the
            // Memspace frame opens, and a cancel detaches them.
            m_string_pool->commit();
            m_object_catalogue->commit();
            m_v_object_cache->beginAtomic();
            cache_begun = true;
            // Drops its own frame when it refuses.
            Memspace::beginAtomic();
        } catch (...) {
            // No later end or cancel may meet a half-open frame.
            if (cache_begun) {
                m_v_object_cache->cancelAtomic();
            }
            if (gc_begun) {
                m_gc0->cancelAtomic();
            }
            if (meta_begun) {
                m_meta_allocator->cancelAtomic();
            }
            // The failed section's context goes too, so tryGetAtomicContext names the enclosing
            // section again.
            m_atomic_context_ptr.pop_back();
            throw;
        }
    }

    // The argument is not used: sections end innermost first, so the context to remove is the last
    // one.
    void Fixture::endAtomic(AtomicContext *)
    {
        m_atomic_context_ptr.pop_back();
        m_meta_allocator->endAtomic();
        m_v_object_cache->endAtomic();
        if (m_gc0) {
            m_gc0->endAtomic();
        }
        Memspace::endAtomic();
    }

    void Fixture::cancelAtomic(AtomicContext *ctx)
    {
        DetachGuard guard(*this);
        // Raised wherever earlier reads may have gone stale: here and in refresh, detach and
        // rollback. A cancel raises it a second time through rollback, so only a difference has
        // meaning, not its size.
        m_reads_epoch.fetch_add(1, std::memory_order_relaxed);
        // Live walks stand in pages the cancel takes back (the section may have
        // flushed tag or index changes): they find their place again after it.
        detachIterators();
        m_atomic_context_ptr.pop_back();
        if (m_gc0) {
            m_gc0->cancelAtomic();
        }
        // The frames go back even when a handler fails: a frame left open would
        // hand the cancelled changes to the next commit.
        std::exception_ptr failure;
        // Each step has its own try, so a failing rollback does not keep the detach handlers from
        // running. Only the first failure is kept.
        for (void (Fixture::*step)() : {&Fixture::rollback, &Fixture::callDetachHandlers}) {
            try {
                (this->*step)();
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
        // The handles let go before Memspace::cancelAtomic takes back the pages they may stand on.
        detachHandles();
        m_v_object_cache->cancelAtomic();
        // The result names what the section wrote, so the collector detaches just that, where
        // refresh detaches everything.
        const auto written = Memspace::cancelAtomic();
        if (m_gc0) {
            m_gc0->detachAllOf(written);
        }
        // The meta allocator opened its frame first in beginAtomic, and its frame is the last to
        // close here.
        m_meta_allocator->cancelAtomic();
        // Before the drops: a record deleted in the section is held again by its
        // wrapper, not taken for one that nothing holds.
        try {
            reviveDropped(ctx, *this);
        } catch (...) {
            if (!failure) {
                failure = std::current_exception();
            }
        }
        if (m_gc0) {
            try {
                m_gc0->dropReleasedInCancelled();
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
        // Thrown only now that the frames are closed and both the revival and the drops have been
        // tried. Later failures are discarded in favour of the first.
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    // --- commit ---

    void Fixture::commitHandles()
    {
        m_string_pool->commit();
        m_object_catalogue->commit();
        m_v_object_cache->commit();
    }

    void Fixture::detachHandles()
    {
        m_v_object_cache->detach();
        m_string_pool->detach();
        m_object_catalogue->detach();
    }

    void Fixture::flushGC0()
    {
        if (m_gc0) {
            m_gc0->flushAllOf(getFlushList(), nullptr);
        }
    }

    // Both callers run this before they take m_mutex, since flush handlers and released wrappers
    // can run code from outside this class.
    void Fixture::prepareCommit()
    {
        flushGC0();
        callFlushHandlers();
        m_lang_cache->clear(true, false);
        // Wrappers a page-cache pass left marked are released here, outside every lock.
        m_owner.getLangCache()->clearIfPending();
    }

    bool Fixture::commit()
    {
        DetachGuard guard(*this);
        prepareCommit();
        ExclusiveLock lock(m_mutex);
        const bool result = tryCommit(lock);
        m_updated.store(false);
        StateReachedCallbacks callbacks = collectStateReachedCallbacks();
        // The reached callbacks are already out of the map, so they run with the mutex free. A
        // callback that registers another one here would otherwise wait for the lock its own
        // thread holds.
        lock.unlock();
        executeStateReachedCallbacks(callbacks);
        return result;
    }

    // The unnamed lock argument is never read; it makes callers show that they hold m_mutex.
    // Returns false without writing when the fixture is closed.
    bool Fixture::tryCommit(ExclusiveLock &, ProcessTimer *timer)
    {
        // Keeps m_commit_pending raised for the whole function and lowers it on every way out,
        // exceptions included. While it is up, flush and onCacheFlushed return at once, so neither
        // works in the middle of a commit.
        struct Pending
        {
            std::atomic<bool> &m_flag;
            explicit Pending(std::atomic<bool> &flag) : m_flag(flag) { m_flag.store(true); }
            ~Pending() { m_flag.store(false); }
        } pending(m_commit_pending);
        std::optional<ProcessTimer> sub;
        startTimer(sub, "Fixture::tryCommit", timer);
        // A local owner keeps the prefix alive until the commit is through.
        std::shared_ptr<Prefix> prefix = getPrefixPtr();
        if (!prefix || isClosed()) {
            return false;
        }
        std::unique_ptr<GC0::CommitContext> gc_commit;
        if (m_gc0) {
            gc_commit = m_gc0->beginCommit();
        }
        // The handlers run before getModified() is read below, so what they change is part of what
        // the collector goes through.
        callCloseHandlers(true);
        if (gc_commit) {
            gc_commit->commitAllOf(getModified(), timerOf(sub));
            // Ends the collector's commit here, before the handles and pages are committed, and
            // not at the end of the function.
            gc_commit.reset();
        }
        commitHandles();
        // The pages go last, after the collector and the handles have made their changes.
        return Memspace::commit(timerOf(sub));
    }

    StateReachedCallbacks Fixture::onAutoCommit()
    {
        // A quick way out without a lock when nothing was updated since the last commit.
        if (!m_updated.load()) {
            return {};
        }
        DetachGuard guard(*this);
        // Taken before m_mutex, as in onRefresh and close. Taking the two in the opposite order
        // anywhere could deadlock.
        std::lock_guard<std::mutex> background(m_background_mutex);
        // Tested with the background mutex held, because the fixture may have been closed while
        // this thread waited.
        if (isClosed()) {
            m_updated.store(false);
            return {};
        }
        prepareCommit();
        ExclusiveLock lock(m_mutex);
        tryCommit(lock);
        m_updated.store(false);
        // The callbacks are returned, not run, because both mutexes are still held at this point;
        // the caller has to execute them.
        return collectStateReachedCallbacks();
    }

    // --- refresh ---

    bool Fixture::refresh(ProcessTimer *timer)
    {
        std::optional<ProcessTimer> sub;
        startTimer(sub, "Fixture::refresh", timer);
        // A closed fixture has no prefix left to refresh.
        if (isClosed() || !Memspace::beginRefresh()) {
            return false;
        }
        m_reads_epoch.fetch_add(1, std::memory_order_relaxed);
        // From here to Memspace::detach, everything that stands on pages of the old state lets go.
        // completeRefresh may move to the new state only after that.
        detachIterators();
        m_lang_cache->clear(false, false);
        if (m_gc0) {
            m_gc0->detachAll();
            m_gc0->detach();
        }
        callDetachHandlers();
        detachHandles();
        Memspace::detach();
        // Nothing taken in when the news could not be applied yet (it stays pending).
        const bool taken_in = Memspace::completeRefresh() != 0;
        // Moved on only now: a handle checked against the old state while the steps
        // above ran (code run by a release) is checked again.
        if (taken_in) {
            m_refresh_count.fetch_add(1, std::memory_order_relaxed);
        }
        return taken_in;
    }

    bool Fixture::refreshIfUpdated()
    {
        // On a writable fixture the same flag means that there is something to commit, so it is
        // left for commit and onAutoCommit to lower.
        if (m_access_type != AccessType::READ_ONLY || !m_updated.load(std::memory_order_relaxed)) {
            return false;
        }
        // A view's fixture stays at its state number.
        if (isClosed() || !m_owner.isMutable()) {
            return false;
        }
        // Down before refreshing: a flag raised meanwhile is taken up next time.
        m_updated.store(false);
        return refresh();
    }

    StateReachedCallbacks Fixture::onRefresh()
    {
        std::lock_guard<std::mutex> background(m_background_mutex);
        if (isClosed()) {
            return {};
        }
        ExclusiveLock lock(m_mutex);
        refresh();
        // Collected under m_mutex and handed to the caller, which runs them once the locks are
        // gone.
        return collectStateReachedCallbacks();
    }

    // --- close, detach, flush, rollback ---

    void Fixture::close(bool defunct, ProcessTimer *timer)
    {
        DetachGuard guard(*this);
        std::optional<ProcessTimer> sub;
        startTimer(sub, "Fixture::close", timer);
        m_lang_cache->clear(true, defunct);
        // Only a writable fixture has changes to commit. The background mutex keeps onAutoCommit
        // and onRefresh out until this last commit is done.
        if (m_access_type == AccessType::READ_WRITE) {
            std::lock_guard<std::mutex> background(m_background_mutex);
            if (!isClosed()) {
                flushGC0();
                // Cleared once more after the collector's flush, now with the background steps
                // shut out.
                m_lang_cache->clear(true, defunct);
                ExclusiveLock lock(m_mutex);
                tryCommit(lock, timerOf(sub));
                StateReachedCallbacks callbacks = collectStateReachedCallbacks();
                lock.unlock();
                executeStateReachedCallbacks(callbacks);
            }
        }
        callCloseHandlers(false);
        dropStateReachedCallbacks();
        // A repeated close gets this far: the close handlers run again, but the pool, the slabs
        // and the Memspace are closed only once.
        if (isClosed()) {
            return;
        }
        m_string_pool->close();
        // Has to precede Memspace::close, because it picks the slabs by comparing with the prefix
        // this fixture still holds.
        releaseCachedSlabs();
        Memspace::close(timerOf(sub));
    }

    // Callbacks still waiting at close are destroyed without being executed. They are moved into a
    // local list under the lock and destroyed outside it.
    void Fixture::dropStateReachedCallbacks()
    {
        StateReachedCallbacks dropped;
        {
            ExclusiveLock lock(m_mutex);
            for (auto &[state_num, callbacks] : m_state_callbacks) {
                for (auto &callback : callbacks) {
                    dropped.push_back(std::move(callback));
                }
            }
            m_state_callbacks.clear();
        }
        // Destroyed here, with the mutex free: a waiter's destructor wakes it.
        dropped.clear();
    }

    void Fixture::releaseCachedSlabs()
    {
        // The slot allocator does not pass close on, so the workspace-wide slab
        // cache would keep this prefix's slabs, and through them the closed prefix
        // with its pages, alive until later opens pushed them out.
        Recycler<SlabItem> *cache = m_meta_allocator->getSlabRecyclerPtr();
        if (!cache) {
            return;
        }
        const Prefix *prefix = &getPrefix();
        // Slabs are matched by the address of their prefix, so those of other prefixes stay in the
        // shared cache.
        cache->close([prefix](const SlabItem &item) { return item.m_slab->getPrefix().get() == prefix; });
    }

    void Fixture::detach()
    {
        DetachGuard guard(*this);
        m_reads_epoch.fetch_add(1, std::memory_order_relaxed);
        if (m_gc0) {
            m_gc0->countsWritten();
        }
        callCloseHandlers(true);
        callDetachHandlers();
        if (m_gc0) {
            m_gc0->detach();
        }
        m_object_catalogue->detach();
        m_v_object_cache->detach();
        m_string_pool->detach();
        // The Memspace goes last, after the collector and the handles that work on its pages have
        // detached.
        Memspace::detach();
    }

    void Fixture::flush()
    {
        // A flush asked for while tryCommit runs is dropped, not postponed.
        if (m_commit_pending.load()) {
            return;
        }
        DetachGuard guard(*this);
        callFlushHandlers();
    }

    void Fixture::rollback()
    {
        DetachGuard guard(*this);
        m_reads_epoch.fetch_add(1, std::memory_order_relaxed);
        // The counts written since the commit go back with the pages.
        if (m_gc0) {
            m_gc0->countsWritten();
        }
        for (auto &handler : m_rollback_handlers) {
            handler();
        }
    }

    // --- state-reached callbacks ---

    void Fixture::registerPrefixStateReachedCallback(std::uint32_t state_num,
                                                     std::unique_ptr<StateReachedCallbackBase> callback)
    {
        {
            // The state is compared and the callback stored under one lock, the same one commits
            // hold while they collect, so a state reached in between cannot be missed. At state 7,
            // a callback for 8 waits, while one for 7 runs at once.
            ExclusiveLock lock(m_mutex);
            if (getPrefix().getStateNum(true) < state_num) {
                m_state_callbacks[state_num].push_back(std::move(callback));
                return;
            }
        }
        // Reached already: run with the mutex free, as those that wait are (the
        // callback may call Python, which may release objects of this prefix).
        callback->execute();
    }

    // REQUIRES: m_mutex held, as the map is changed here. The callbacks are only moved out;
    // running them is left until the mutex is free.
    StateReachedCallbacks Fixture::collectStateReachedCallbacks()
    {
        StateReachedCallbacks result;
        std::shared_ptr<Prefix> prefix = getPrefixPtr();
        if (!prefix || isClosed()) {
            return result;
        }
        const std::uint32_t state = prefix->getStateNum(true);
        // Relies on the map being in ascending order of state number: at state 7, with callbacks
        // waiting for 5, 7 and 9, it takes those for 5 and 7 and stops at 9.
        for (auto it = m_state_callbacks.begin(); it != m_state_callbacks.end() && it->first <= state;) {
            for (auto &callback : it->second) {
                result.push_back(std::move(callback));
            }
            it = m_state_callbacks.erase(it);
        }
        return result;
    }

    void Fixture::executeStateReachedCallbacks(const StateReachedCallbacks &callbacks) const
    {
        for (const auto &callback : callbacks) {
            callback->execute();
        }
    }

    bool Fixture::onCacheFlushed(bool flag) const
    {
        // Refuses while a commit is under way and tells the caller so with false; the prefix is
        // not cleaned up then.
        if (m_commit_pending.load()) {
            return false;
        }
        if (std::shared_ptr<Prefix> prefix = getPrefixPtr(); prefix && !isClosed()) {
            prefix->cleanup();
        }
        if (!flag) {
            // Only leaves a mark: releasing wrappers can run Python code, so prepareCommit does it
            // at the next commit.
            m_owner.getLangCache()->markClearPending();
        }
        return true;
    }

}
