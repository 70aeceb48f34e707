#include "workspace/GC0.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/MemLock.hpp"
#include "core/memory/Prefix.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/vspace/vtypeless.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx
{

    using object_model::StorageClass;
    using object_model::TypedAddress;

    namespace
    {
        // Bytes of the common header of a uniquely allocated record, and where its
        // instance word lies.
        constexpr std::uint64_t UNIQUE_HEADER_SIZE = 12;
        constexpr std::uint64_t INSTANCE_WORD_OFFSET = 10;
        constexpr std::uint16_t RECORD_KIND_BIT = 0x8000;

        [[noreturn]] void throwLiveInstances()
        {
            throwNow(THROWF(InternalException) << "GC0::collect: cannot collect while there are still live instances");
        }

        [[noreturn]] void throwNoFixture()
        {
            throwNow(THROWF(InternalException) << "GC0::collect: cannot collect without a valid fixture");
        }

        void startTimer(std::optional<ProcessTimer> &timer, const char *name, ProcessTimer *parent)
        {
            if (parent) {
                timer.emplace(name, parent, false);
            }
        }

        // The instance starts with its persistent handle.
        std::uint64_t currentAddress(void *instance) { return static_cast<vtypeless *>(instance)->getAddress(); }

        // Mapped for writing through a lock that still holds the record.
        bool isWriteMapped(void *instance)
        {
            const vtypeless &handle = *static_cast<vtypeless *>(instance);
            return (handle.getFlags() & vtypeless::RESOURCE_WRITE) && !handle.getMemLock().isRetired();
        }

        std::uint16_t readInstanceWord(Fixture &fixture, std::uint64_t address)
        {
            MemLock lock = fixture.getPrefix().mapRange(address + INSTANCE_WORD_OFFSET, sizeof(std::uint16_t),
                                                        AccessOptions::read);
            std::uint16_t word;
            std::memcpy(&word, lock.getBuffer(), sizeof(word));
            return word;
        }

        bool inRange(const Fixture &fixture, std::uint64_t address, std::uint32_t slot)
        {
            try {
                const auto [first, end] = fixture.getAllocator().getRange(slot);
                return address >= first && (!end || address < *end);
            } catch (const AbstractException &) {
                // A slot this prefix does not have holds nothing.
                return false;
            }
        }

        // 2^32 epochs for each collector of the process.
        std::uint64_t firstCountsEpoch()
        {
            static std::atomic<std::uint64_t> collectors {0};
            return (collectors.fetch_add(1, std::memory_order_relaxed) + 1) << 32;
        }

        // The allocator refuses an address of the other realm's slabs outright.
        bool isLiveAllocation(const Fixture &fixture, std::uint64_t address, std::uint8_t realm, std::uint64_t &size)
        {
            try {
                return fixture.isAddressValid(address, realm, &size);
            } catch (const BadAddressException &) {
                return false;
            }
        }
    }

    // --- shared state ---

    GCOps_ID GC0_SharedState::add(std::type_index type, const GC_Ops &ops, const GC_TypeInfo &info)
    {
        const auto known = std::find(m_types.begin(), m_types.end(), type);
        if (known != m_types.end()) {
            return static_cast<GCOps_ID>(known - m_types.begin());
        }
        const auto id = static_cast<GCOps_ID>(m_ops.size());
        m_ops.push_back(ops);
        m_info.push_back(info);
        m_types.push_back(type);
        m_storage_classes[static_cast<std::uint8_t>(info.m_storage_class)].push_back(id);
        if (info.m_slot != 0 && std::find(m_type_slots.begin(), m_type_slots.end(), info.m_slot) == m_type_slots.end()) {
            m_type_slots.push_back(info.m_slot);
        }
        return id;
    }

    std::optional<GCOps_ID> GC0_SharedState::findOps(StorageClass storage_class) const
    {
        const std::vector<GCOps_ID> *all = findAll(storage_class);
        if (!all) {
            return std::nullopt;
        }
        return all->back();
    }

    const std::vector<GCOps_ID> *GC0_SharedState::findAll(StorageClass storage_class) const
    {
        const auto it = m_storage_classes.find(static_cast<std::uint8_t>(storage_class));
        return it == m_storage_classes.end() ? nullptr : &it->second;
    }

    std::shared_ptr<GC0_SharedState> GC0::getGlobalSharedState()
    {
        static const std::shared_ptr<GC0_SharedState> state = std::make_shared<GC0_SharedState>();
        return state;
    }

    // --- construction ---

    GC0::GC0(swine_ptr<Fixture> &fixture)
        : super_t(fixture, static_cast<Memspace &>(*fixture))
        , m_shared_state(getGlobalSharedState())
        , m_counts_epoch(firstCountsEpoch())
    {
    }

    GC0::GC0(swine_ptr<Fixture> &fixture, Address address, bool read_only)
        : super_t(fixture, mptr(*fixture, address))
        , m_shared_state(getGlobalSharedState())
        , m_read_only(read_only)
        , m_counts_epoch(firstCountsEpoch())
    {
    }

    GC0::~GC0() = default;

    GC0::CommitContext::CommitContext(GC0 &gc0) : m_gc0(gc0)
    {
        m_gc0.m_commit_pending = true;
        m_gc0.countsWritten();
    }

    GC0::CommitContext::~CommitContext()
    {
        m_gc0.m_commit_pending = false;
        m_gc0.countsWritten();
    }

    void GC0::CommitContext::commitAllOf(const PointerList &pointers, ProcessTimer *timer)
    {
        m_gc0.commitAllOf(pointers, timer);
    }

    std::unique_ptr<GC0::CommitContext> GC0::beginCommit() { return std::make_unique<CommitContext>(*this); }

    std::size_t GC0::size() const
    {
        std::lock_guard lock(m_mutex);
        return m_live.size();
    }

    // --- registry ---

    void GC0::count(std::uint64_t address)
    {
        if (address != 0 && !m_read_only) {
            ++m_address_count.tryEmplace(address, 0).first->m_value;
        }
    }

    void GC0::uncount(std::uint64_t address)
    {
        if (address == 0 || m_read_only) {
            return;
        }
        CountSlot *it = m_address_count.find(address);
        if (it && --it->m_value == 0) {
            m_address_count.eraseSlot(it);
        }
    }

    bool GC0::listedAt(const void *instance, const Entry &entry) const
    {
        // An approved outermost level let go of its slots, which later levels reuse.
        return entry.m_slot != NO_SLOT && entry.m_slot < m_created.size() && m_created[entry.m_slot].first == instance;
    }

    void GC0::enter(void *instance, GCOps_ID id, Address address, bool in_level)
    {
        auto [it, inserted] = m_live.tryEmplace(keyOf(instance), Entry {id, NO_SLOT, address});
        Entry &entry = it->m_value;
        if (!inserted) {
            uncount(entry.m_address);
            entry.m_id = id;
            entry.m_address = address;
        }
        count(address);
        if (!in_level) {
            return;
        }
        // Listed anew: the earlier slot keeps only its record, for the cancel.
        if (!inserted && listedAt(instance, entry)) {
            m_created[entry.m_slot].first = nullptr;
        }
        entry.m_slot = static_cast<std::uint32_t>(m_created.size());
        m_created.emplace_back(instance, address);
    }

    void GC0::add(void *instance, GCOps_ID id, Address address, bool is_new)
    {
        std::lock_guard lock(m_mutex);
        enter(instance, id, address, is_new && !m_atomic_levels.empty());
        if (m_shared_state->getOps(id).flushOp) {
            m_flush[instance] = id;
        }
    }

    void GC0::forget(LiveSlot *it)
    {
        uncount(it->m_value.m_address);
        // A level must not name memory that another instance may take next.
        if (listedAt(instanceOf(it->m_key), it->m_value)) {
            m_created[it->m_value.m_slot].first = nullptr;
        }
        m_live.eraseSlot(it);
    }

    void GC0::forgetCounted(LiveSlot *it, CountSlot *count)
    {
        if (count && --count->m_value == 0) {
            m_address_count.eraseSlot(count);
        }
        if (listedAt(instanceOf(it->m_key), it->m_value)) {
            m_created[it->m_value.m_slot].first = nullptr;
        }
        m_live.eraseSlot(it);
    }

    bool GC0::countsCurrent(const GC_Ops &ops, void *instance) const
    {
        return ops.countsSeenOp && ops.countsSeenOp(instance) == getCountsEpoch();
    }

    std::optional<GCOps_ID> GC0::eraseLocked(void *instance)
    {
        LiveSlot *it = m_live.find(keyOf(instance));
        if (!it) {
            return std::nullopt;
        }
        std::optional<GCOps_ID> result;
        if (auto flush = m_flush.find(instance); flush != m_flush.end()) {
            result = flush->second;
            m_flush.erase(flush);
        }
        forget(it);
        return result;
    }

    std::optional<GCOps_ID> GC0::erase(void *instance)
    {
        std::lock_guard lock(m_mutex);
        return eraseLocked(instance);
    }

    void GC0::handOver(void *from, void *to)
    {
        std::lock_guard lock(m_mutex);
        LiveSlot *it = m_live.find(keyOf(from));
        if (!it) {
            return;
        }
        const Entry entry = it->m_value;
        if (listedAt(from, entry)) {
            m_created[entry.m_slot].first = to;
        }
        // `it` is spent by the erase: the table moves entries.
        m_live.eraseSlot(it);
        m_live.tryEmplace(keyOf(to), entry);
        if (auto flush = m_flush.find(from); flush != m_flush.end()) {
            const GCOps_ID id = flush->second;
            m_flush.erase(flush);
            m_flush[to] = id;
        }
    }

    bool GC0::tryRemove(void *instance, bool no_drop)
    {
        std::unique_lock lock(m_mutex);
        LiveSlot *it = m_live.find(keyOf(instance));
        if (!it) {
            return false;
        }
        const GC_Ops &ops = m_shared_state->getOps(it->m_value.m_id);
        if (ops.flushOp) {
            m_flush.erase(instance);
        }
        // A read-only collector keeps no counts, drops nothing and records nothing
        // for a cancel: the registration is all there is to end.
        if (m_read_only) {
            forget(it);
            return false;
        }
        // The handle may have moved since registration (a move to this prefix
        // takes the copy's address after it was registered here).
        const std::uint64_t address = currentAddress(instance);
        if (address != it->m_value.m_address) {
            uncount(it->m_value.m_address);
            count(address);
            it->m_value.m_address = address;
        }
        // Found once: nothing below changes the counts table before forgetCounted.
        CountSlot *const counted = address != 0 ? m_address_count.find(address) : nullptr;
        // Another instance of the same record still uses it.
        const bool last = counted && counted->m_value == 1;
        // A closed prefix has no records left to read: instances released after
        // its close only unregister.
        const bool open = !getMemspace().isClosed();
        if (last && open && !m_atomic_levels.empty() && ops.getTypedAddress) {
            // A cancel brings the record back without this instance.
            m_atomic_levels.back().m_released.push_back(object_model::toTypedAddress(ops.getTypedAddress(instance)));
        }
        // The counts may have been changed through another handle (a temporary
        // instance) since this one mapped its record: a page that handle copied
        // for writing is not the one this instance still holds. Only the record
        // is read again: the class's mappings, shared by every instance, stay.
        // Unless nothing wrote any counts since the mapping was made (the epoch
        // stands): then the mapping holds what a new one would.
        const bool ask = ops.hasRefsOp && ops.dropOp && !no_drop && last && open;
        if (ask && !countsCurrent(ops, instance)) {
            if (auto *detach = ops.detachRecordOp ? ops.detachRecordOp : ops.detachOp) {
                detach(instance);
            }
        }
        const bool due = ask && !ops.hasRefsOp(instance);
        // A drop changes the class as well (its counts): from what is stored now.
        if (due && ops.detachRecordOp && ops.detachOp) {
            ops.detachOp(instance);
        }
        if (due && !m_commit_pending) {
            if (m_dropped_log) {
                m_dropped_log->insert(address);
            }
            forgetCounted(it, counted);
            lock.unlock();
            swine_ptr<Fixture> fixture = getFixture();
            fixture->onUpdated();
            FixtureLock fixture_lock(fixture);
            ops.dropOp(instance);
            return true;
        }
        if (due) {
            const auto [unique_address, storage_class] = ops.getTypedAddress(instance);
            m_deferred[unique_address.getValue()] = storage_class;
        }
        forgetCounted(it, counted);
        return false;
    }

    void GC0::move(GC0 &source, void *instance, GCOps_ID id, Address address)
    {
        std::lock_guard lock(m_mutex);
        // The same collector: its own mutex is held already.
        const std::optional<GCOps_ID> flush_id = &source == this ? eraseLocked(instance) : source.erase(instance);
        enter(instance, id, address, false);
        if (flush_id) {
            m_flush[instance] = *flush_id;
        }
    }

    // --- fixture-driven operations ---

    void GC0::flushAllOf(const PointerList &pointers, ProcessTimer *timer)
    {
        std::optional<ProcessTimer> sub;
        startTimer(sub, "GC0::flushAllOf", timer);
        std::vector<std::pair<void *, GCOps_ID>> due;
        {
            std::lock_guard lock(m_mutex);
            for (vtypeless *pointer : pointers) {
                if (auto it = m_flush.find(pointer); it != m_flush.end()) {
                    due.emplace_back(it->first, it->second);
                }
            }
        }
        for (const auto &[instance, id] : due) {
            // An earlier flush of the pass may have released this instance (its
            // wrapper went, and a drop cascaded to it): only a registered one is flushed.
            if (stillFlushed(instance, id)) {
                m_shared_state->getOps(id).flushOp(instance, false);
            }
        }
    }

    bool GC0::stillFlushed(void *instance, GCOps_ID id) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_flush.find(instance);
        return it != m_flush.end() && it->second == id;
    }

    void GC0::commitAllOf(const PointerList &pointers, ProcessTimer *timer)
    {
        std::optional<ProcessTimer> sub;
        startTimer(sub, "GC0::commitAllOf", timer);
        std::vector<std::uint64_t> found;
        {
            std::lock_guard lock(m_mutex);
            // New objects mostly have no references of their own yet: one
            // allocation for all of them, not a doubling per power of two.
            found.reserve(pointers.size());
            static std::atomic<std::uint64_t> last_pass {0};
            struct Pass
            {
                std::uint64_t &m_pass;
                explicit Pass(std::uint64_t &pass) : m_pass(pass) { m_pass = ++last_pass; }
                ~Pass() { m_pass = 0; }
            } pass(m_commit_pass);
            if (++m_last_visit == 0) {
                // Wrapped: no stamp may look like this walk's.
                m_live.forEach([](std::uint64_t, Entry &entry) { entry.m_visit = 0; });
                m_last_visit = 1;
            }
            const std::uint32_t visit = m_last_visit;
            // By index: the list may be the memory space's own, and grow or see
            // its pointers die (null) under the walk.
            for (std::size_t i = 0; i < pointers.size(); ++i) {
                void *instance = pointers[i];
                LiveSlot *it = m_live.find(keyOf(instance));
                if (!it) {
                    continue;
                }
                // Listed again (every write after a commit lists the record anew)
                // and not written since this walk committed it: committing and
                // asking it again would change nothing. Only the commits of other
                // instances ran meanwhile, and they leave its counts alone.
                if (it->m_value.m_visit == visit && !isWriteMapped(instance)) {
                    continue;
                }
                it->m_value.m_visit = visit;
                const GC_Ops &ops = m_shared_state->getOps(it->m_value.m_id);
                const bool ask = ops.hasRefsOp && currentAddress(instance) != 0;
                // A live write mapping shows the counts as they are (every handle
                // that writes the record in this state writes through the same
                // lock): they are read before the commit lets it go. Any other
                // mapping may predate a write through another handle, so the
                // record is mapped afresh after the commit.
                const bool current = ask && isWriteMapped(instance);
                const auto itemOf = [&] {
                    return object_model::toTypedAddress(ops.getTypedAddress(instance)).getValue();
                };
                if (current && !ops.hasRefsOp(instance)) {
                    found.push_back(itemOf());
                }
                if (ops.commitOp) {
                    ops.commitOp(instance);
                }
                if (ask && !current && currentAddress(instance) != 0 && !ops.hasRefsOp(instance)) {
                    found.push_back(itemOf());
                }
            }
        }
        Map<std::uint64_t, StorageClass> deferred;
        {
            std::lock_guard lock(m_mutex);
            deferred.swap(m_deferred);
        }
        // Records mostly come in the order they were made: sorted already, so
        // duplicates (a record listed twice, or through two instances) are
        // neighbours once sorted.
        if (!std::is_sorted(found.begin(), found.end())) {
            std::sort(found.begin(), found.end());
        }
        found.erase(std::unique(found.begin(), found.end()), found.end());
        std::vector<TypedAddress> items;
        items.reserve(found.size() + deferred.size());
        for (const std::uint64_t item : found) {
            items.emplace_back(item);
        }
        for (const auto &[unique_address, storage_class] : deferred) {
            items.push_back(object_model::toTypedAddress({UniqueAddress(unique_address), storage_class}));
        }
        rewriteDropList(items);
        v_bvector<TypedAddress>::commit();
    }

    void GC0::rewriteDropList(const std::vector<TypedAddress> &items)
    {
        // An empty list that stays empty is not written, so a commit with
        // nothing to record leaves the state number alone.
        const std::uint64_t size = dropListSize();
        if (size > items.size()) {
            pop_back(size - items.size());
        } else if (size < items.size()) {
            growBy(static_cast<std::uint32_t>(items.size() - size));
        }
        // Block by block: one mapping of each block for its run of items.
        for (std::uint64_t position = 0; position < items.size();) {
            const std::uint64_t end = std::min<std::uint64_t>(getDataBlockRange(position).second, items.size());
            std::memcpy(modifyItemBytes(position), items.data() + position, (end - position) * sizeof(TypedAddress));
            position = end;
        }
    }

    void GC0::commitAll()
    {
        std::lock_guard lock(m_mutex);
        m_live.forEach([&](std::uint64_t key, const Entry &entry) {
            if (const GC_Ops &ops = m_shared_state->getOps(entry.m_id); ops.commitOp) {
                ops.commitOp(instanceOf(key));
            }
        });
    }

    void GC0::detachAll()
    {
        countsWritten();
        std::lock_guard lock(m_mutex);
        m_live.forEach([&](std::uint64_t key, const Entry &entry) {
            if (const GC_Ops &ops = m_shared_state->getOps(entry.m_id); ops.detachOp) {
                ops.detachOp(instanceOf(key));
            }
        });
    }

    void GC0::detachAllOf(const std::vector<vtypeless *> &pointers)
    {
        countsWritten();
        std::lock_guard lock(m_mutex);
        for (vtypeless *pointer : pointers) {
            const LiveSlot *it = m_live.find(keyOf(pointer));
            if (!it) {
                continue;
            }
            if (const GC_Ops &ops = m_shared_state->getOps(it->m_value.m_id); ops.detachOp) {
                ops.detachOp(pointer);
            }
        }
    }

    // --- atomic levels ---

    void GC0::beginAtomic()
    {
        countsWritten();
        commitAll();
        std::lock_guard lock(m_mutex);
        m_atomic_levels.push_back(Level {m_created.size(), {}});
    }

    void GC0::endAtomic()
    {
        countsWritten();
        std::lock_guard lock(m_mutex);
        Level level = std::move(m_atomic_levels.back());
        m_atomic_levels.pop_back();
        if (m_atomic_levels.empty()) {
            // Nothing can be cancelled any more: the slots are given up.
            m_created.clear();
            return;
        }
        // Its created instances are the enclosing level's last ones already.
        Level &outer = m_atomic_levels.back();
        outer.m_released.insert(outer.m_released.end(), level.m_released.begin(), level.m_released.end());
    }

    void GC0::cancelAtomic()
    {
        countsWritten();
        std::vector<std::pair<void *, GCOps_ID>> flush;
        {
            std::lock_guard lock(m_mutex);
            Level level = std::move(m_atomic_levels.back());
            m_atomic_levels.pop_back();
            m_cancelled_releases.clear();
            auto markDead = [&](void *instance) {
                LiveSlot *it = m_live.find(keyOf(instance));
                if (!it) {
                    return;
                }
                const GC_Ops &ops = m_shared_state->getOps(it->m_value.m_id);
                if (ops.markDeadOp) {
                    ops.markDeadOp(instance);
                }
                if (ops.flushOp) {
                    m_flush.erase(instance);
                }
                forget(it);
            };
            Set<std::uint64_t> created;
            // By index: forget writes the slots of the instances it unregisters.
            for (std::size_t i = level.m_created_from; i < m_created.size(); ++i) {
                const auto [instance, address] = m_created[i];
                if (address != 0) {
                    created.insert(address);
                }
                if (instance) {
                    markDead(instance);
                }
            }
            m_created.resize(level.m_created_from);
            // Instances opened later on a record the level created. Gathered first:
            // every erase moves entries of the table under a walk.
            const bool opened = std::any_of(created.begin(), created.end(),
                                            [&](std::uint64_t address) { return m_address_count.contains(address); });
            std::vector<void *> on_created;
            if (opened) {
                m_live.forEach([&](std::uint64_t key, const Entry &entry) {
                    if (created.count(entry.m_address)) {
                        on_created.push_back(instanceOf(key));
                    }
                });
            }
            for (void *instance : on_created) {
                markDead(instance);
            }
            for (const TypedAddress &item : level.m_released) {
                if (!created.count(item.getAddress())) {
                    m_cancelled_releases.push_back(item);
                }
            }
            flush.assign(m_flush.begin(), m_flush.end());
        }
        for (const auto &[instance, id] : flush) {
            if (stillFlushed(instance, id)) {
                m_shared_state->getOps(id).flushOp(instance, true);
            }
        }
    }

    void GC0::dropReleasedInCancelled()
    {
        std::vector<TypedAddress> items;
        {
            std::lock_guard lock(m_mutex);
            items.swap(m_cancelled_releases);
        }
        swine_ptr<Fixture> fixture = tryGetFixture();
        if (!fixture || m_read_only) {
            return;
        }
        // A record listed twice, or dropped with another one it was referenced
        // by, is opened no more.
        Set<std::uint64_t> dropped;
        struct Log
        {
            GC0 &m_gc0;
            Set<std::uint64_t> &m_dropped;
            Log(GC0 &gc0, Set<std::uint64_t> &log) : m_gc0(gc0), m_dropped(log)
            {
                std::lock_guard lock(m_gc0.m_mutex);
                m_gc0.m_dropped_log = &m_dropped;
            }
            ~Log()
            {
                std::lock_guard lock(m_gc0.m_mutex);
                m_gc0.m_dropped_log = nullptr;
            }
        } log(*this, dropped);
        for (const TypedAddress &item : items) {
            const std::uint64_t address = item.getAddress();
            {
                std::lock_guard lock(m_mutex);
                if (m_address_count.contains(address) || dropped.count(address)) {
                    continue;
                }
            }
            if (const auto id = resolve(*fixture, item)) {
                m_shared_state->getOps(*id).dropByAddr(fixture, address);
            }
        }
    }

    // --- collection ---

    std::optional<GCOps_ID> GC0::resolve(Fixture &fixture, TypedAddress item) const
    {
        const std::uint64_t address = item.getAddress();
        if (item.hasSpareBits() || address == 0) {
            return std::nullopt;
        }
        const std::vector<GCOps_ID> *candidates = m_shared_state->findAll(item.getType());
        if (!candidates) {
            return std::nullopt;
        }
        // Types sharing a storage class are told apart by their records.
        const bool shared = candidates->size() > 1;
        for (auto it = candidates->rbegin(); it != candidates->rend(); ++it) {
            const GC_TypeInfo &info = m_shared_state->getTypeInfo(*it);
            if (info.m_slot != 0) {
                if (!inRange(fixture, address, info.m_slot)) {
                    continue;
                }
            } else if (std::any_of(m_shared_state->getTypeSlots().begin(), m_shared_state->getTypeSlots().end(),
                                   [&](std::uint32_t slot) { return inRange(fixture, address, slot); })) {
                continue;
            }
            std::uint64_t size = 0;
            if (!isLiveAllocation(fixture, address, info.m_realm, size)) {
                continue;
            }
            if (size < std::max(info.m_min_size, shared ? UNIQUE_HEADER_SIZE : 0)) {
                continue;
            }
            if (shared && (readInstanceWord(fixture, address) & RECORD_KIND_BIT) !=
                              (info.m_instance_bits & RECORD_KIND_BIT)) {
                continue;
            }
            return *it;
        }
        return std::nullopt;
    }

    void GC0::collect()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_live.empty()) {
                throwLiveInstances();
            }
        }
        swine_ptr<Fixture> fixture = tryGetFixture();
        if (!fixture) {
            throwNoFixture();
        }
        const Map<std::uint64_t, StorageClass> deferred = m_deferred;
        for (const auto &[unique_address, storage_class] : deferred) {
            const TypedAddress item = object_model::toTypedAddress({UniqueAddress(unique_address), storage_class});
            if (const auto id = resolve(*fixture, item)) {
                m_shared_state->getOps(*id).dropByAddr(fixture, item.getAddress());
            }
        }
        m_deferred.clear();
        const std::uint64_t count = dropListSize();
        for (std::uint64_t i = 0; i < count; ++i) {
            const TypedAddress item = getItem(i);
            if (const auto id = resolve(*fixture, item)) {
                m_shared_state->getOps(*id).dropByAddr(fixture, item.getAddress());
            }
        }
        if (!empty()) {
            pop_back(dropListSize());
        }
    }

}
