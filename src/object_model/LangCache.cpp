#include "object_model/LangCache.hpp"

#include <Python.h>

#include <algorithm>
#include <shared_mutex>

#include "bindings/python/PyToolkit.hpp"

namespace tvx
{

    namespace
    {
        // hasAnyLangRefs(obj, 1), inline: a sweep asks it of every slot it passes.
        bool referencedElsewhere(PyObject *obj) { return Py_REFCNT(obj) > 1; }

        // A wrapper the cache held the last reference to is freed here: its
        // external count, which only the living wrapper answers, is left as it is.
        void releaseEvicted(LangCache::ObjectPtr &evicted)
        {
            PyObject *obj = evicted.get();
            if (obj && !referencedElsewhere(obj)) {
                evicted.forget();
                Py_DECREF(obj);
            }
        }

        // Out of line, so that the search for an empty slot inlines into add.
        [[noreturn, gnu::noinline]] void throwNoEmptySlot()
        {
            throwNow(THROWF(InternalException) << "LangCache: no empty slot");
        }

        // A thread that may change what readers see: it holds the lock they rely on.
        bool holdsInterpreterLock() { return python::PyToolkit::isValid() && PyGILState_Check(); }
    }

    LangCache::LangCache(std::optional<std::uint64_t> capacity, std::optional<std::uint32_t> step)
        : m_capacity(capacity ? std::max(*capacity, MIN_CAPACITY) : DEFAULT_CAPACITY)
        , m_step(step.value_or(DEFAULT_STEP))
    {
        resize(MIN_CAPACITY);
    }

    LangCache::~LangCache()
    {
        if (!python::PyToolkit::isValid()) {
            // The interpreter freed the wrappers already.
            for (auto &slot : m_slots) {
                slot.m_object.forget();
            }
            return;
        }
        auto gil = python::PyToolkit::ensureLocked();
        m_slots.clear();
    }

    void LangCache::resize(std::size_t slot_count)
    {
        m_slots.resize(slot_count);
        m_used.resize(slot_count, false);
    }

    void LangCache::growChains(std::size_t id) { m_chains.resize(id + 1, NO_SLOT); }

    void LangCache::link(std::size_t slot)
    {
        auto &entry = m_slots[slot];
        const std::size_t id = entry.m_key >> ADDRESS_BITS;
        if (id >= m_chains.size()) [[unlikely]] {
            growChains(id);
        }
        entry.m_prev = NO_SLOT;
        entry.m_next = m_chains[id];
        if (entry.m_next != NO_SLOT) {
            m_slots[entry.m_next].m_prev = static_cast<std::uint32_t>(slot);
        }
        m_chains[id] = static_cast<std::uint32_t>(slot);
    }

    void LangCache::unlink(std::size_t slot)
    {
        auto &entry = m_slots[slot];
        if (entry.m_prev != NO_SLOT) {
            m_slots[entry.m_prev].m_next = entry.m_next;
        } else {
            m_chains[entry.m_key >> ADDRESS_BITS] = entry.m_next;
        }
        if (entry.m_next != NO_SLOT) {
            m_slots[entry.m_next].m_prev = entry.m_prev;
        }
        entry.m_prev = NO_SLOT;
        entry.m_next = NO_SLOT;
    }

    std::size_t LangCache::takeEmptySlot()
    {
        // From the hand on, wrapping (the slots never shrink: the hand is below the count).
        const std::size_t count = m_slots.size();
        std::size_t slot = m_empty_hand;
        for (std::size_t i = 0; i < count; ++i) {
            if (!m_slots[slot].m_object) {
                m_empty_hand = slot;
                return slot;
            }
            if (++slot == count) {
                slot = 0;
            }
        }
        // Unreachable while size < slot count, which every caller ensures.
        throwNoEmptySlot();
    }

    std::optional<std::size_t> LangCache::evictOne(ObjectPtr &evicted)
    {
        if (m_size == 0) {
            return std::nullopt;
        }
        const std::size_t count = m_slots.size();
        const std::size_t start = m_evict_hand;
        std::size_t hand = start;
        // A second sweep after this one finds every used bit clear and no count
        // changed (no code runs between): it evicts the first entry whose bit this
        // one cleared that nothing else references. This sweep remembers it.
        std::size_t spared = NO_SLOT;
        do {
            if (++hand == count) {
                hand = 0;
            }
            // A used bit is set only on a filled slot: its wrapper is read only
            // while no spared entry is known.
            if (m_used[hand]) {
                m_used[hand] = false;
                if (spared == NO_SLOT && !referencedElsewhere(m_slots[hand].m_object.get())) {
                    spared = hand;
                }
                continue;
            }
            PyObject *obj = m_slots[hand].m_object.get();
            if (!obj || referencedElsewhere(obj)) {
                continue;
            }
            return evictAt(hand, evicted);
        } while (hand != start);
        if (spared != NO_SLOT) {
            return evictAt(spared, evicted);
        }
        return std::nullopt;
    }

    std::size_t LangCache::evictAt(std::size_t slot, ObjectPtr &evicted)
    {
        auto &entry = m_slots[slot];
        m_evict_hand = slot;
        unlink(slot);
        evicted = std::move(entry.m_object);
        --m_size;
        return slot;
    }

    void LangCache::takeOut(std::size_t slot, bool no_release, std::vector<ObjectPtr> &released)
    {
        auto &entry = m_slots[slot];
        m_index.erase(entry.m_key);
        unlink(slot);
        if (no_release) {
            // Drops the external count; the Python reference is abandoned.
            entry.m_object.steal();
        } else {
            released.push_back(std::move(entry.m_object));
        }
        m_used[slot] = false;
        --m_size;
    }

    LangCache::ObjectPtr LangCache::get(std::uint16_t fixture_id, Address address) const
    {
        // Readers take no lock: the interpreter lock they hold keeps out every writer.
        const auto *entry = m_index.find(makeKey(fixture_id, address));
        if (!entry) {
            return {};
        }
        m_used[entry->m_slot] = true;
        return ObjectPtr::fromBorrowed(entry->m_object);
    }

    void LangCache::add(std::uint16_t fixture_id, Address address, PyObject *obj)
    {
        if (m_retired_pending.load()) [[unlikely]] {
            eraseRetired();
        }
        ObjectPtr taken = ObjectPtr::fromBorrowed(obj);
        // Released after the lock: a replaced wrapper, an evicted one.
        ObjectPtr dropped;
        ObjectPtr evicted;
        std::unique_lock lock(m_mutex);
        const std::uint64_t key = makeKey(fixture_id, address);
        const LangCacheIndex::Probe found = m_index.probe(key);
        if (found.m_found) {
            // A second entry under one key would leave the first one unreachable.
            found.m_found->m_object = obj;
            dropped = std::exchange(m_slots[found.m_found->m_slot].m_object, std::move(taken));
            m_used[found.m_found->m_slot] = true;
            lock.unlock();
            return;
        }
        std::optional<std::size_t> slot;
        if (m_size == m_slots.size()) {
            if (m_slots.size() < m_capacity) {
                resize(std::min<std::uint64_t>(2 * m_slots.size(), m_capacity));
            } else {
                slot = evictOne(evicted);
                if (!slot) {
                    // The overflow past the capacity at least doubles: a fixed step makes
                    // every later add sweep the whole array, quadratic when the program
                    // holds all its objects.
                    resize(m_slots.size() + std::max<std::uint64_t>(m_step, m_slots.size() - m_capacity));
                }
            }
        }
        if (slot) {
            // The evicted key is still mapped (the probe holds): it leaves as the new one comes.
            m_index.replaceAt(found, key, static_cast<std::uint32_t>(*slot), obj, m_slots[*slot].m_key);
        } else {
            slot = takeEmptySlot();
            m_index.insertAt(found, key, static_cast<std::uint32_t>(*slot), obj);
        }
        auto &entry = m_slots[*slot];
        entry.m_key = key;
        entry.m_object = std::move(taken);
        m_used[*slot] = true;
        link(*slot);
        ++m_size;
        lock.unlock();
        releaseEvicted(evicted);
    }

    bool LangCache::erase(std::uint16_t fixture_id, Address address, bool only_unreferenced, bool no_release)
    {
        std::vector<ObjectPtr> released;
        std::unique_lock lock(m_mutex);
        const auto *entry = m_index.find(makeKey(fixture_id, address));
        if (!entry) {
            return true;
        }
        if (only_unreferenced && referencedElsewhere(entry->m_object)) {
            return false;
        }
        takeOut(entry->m_slot, no_release, released);
        lock.unlock();
        return true;
    }

    void LangCache::moveFrom(LangCache &source, std::uint16_t source_id, Address source_address,
                             std::uint16_t target_id, Address target_address)
    {
        ObjectPtr moved;
        {
            auto lock = source.lockUnique();
            const std::uint64_t key = makeKey(source_id, source_address);
            const auto *found = source.m_index.find(key);
            if (!found) {
                return;
            }
            const std::size_t slot = found->m_slot;
            source.m_index.erase(key);
            source.unlink(slot);
            moved = std::move(source.m_slots[slot].m_object);
            source.m_used[slot] = false;
            --source.m_size;
        }
        add(target_id, target_address, moved.get());
    }

    void LangCache::clearIfPending()
    {
        eraseRetired();
        if (m_clear_pending.load()) {
            clear(true, false);
        }
    }

    void LangCache::clear(bool only_unreferenced, bool no_release)
    {
        if (!no_release) {
            m_clear_pending.store(false);
        }
        std::vector<ObjectPtr> released;
        std::unique_lock lock(m_mutex);
        for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
            const auto &entry = m_slots[slot];
            if (!entry.m_object || (only_unreferenced && referencedElsewhere(entry.m_object.get()))) {
                continue;
            }
            takeOut(slot, no_release, released);
        }
        lock.unlock();
    }

    void LangCache::clearOf(std::uint16_t fixture_id, bool only_unreferenced, bool no_release)
    {
        std::vector<ObjectPtr> released;
        std::unique_lock lock(m_mutex);
        std::uint32_t slot = fixture_id < m_chains.size() ? m_chains[fixture_id] : NO_SLOT;
        while (slot != NO_SLOT) {
            // Taking the slot out unlinks it: its successor is read first.
            const std::uint32_t next = m_slots[slot].m_next;
            if (!only_unreferenced || !referencedElsewhere(m_slots[slot].m_object.get())) {
                takeOut(slot, no_release, released);
            }
            slot = next;
        }
        lock.unlock();
    }

    std::vector<std::uint64_t> LangCache::addressesOf(std::uint16_t fixture_id) const
    {
        std::vector<std::uint64_t> addresses;
        std::shared_lock lock(m_mutex);
        std::uint32_t slot = fixture_id < m_chains.size() ? m_chains[fixture_id] : NO_SLOT;
        for (; slot != NO_SLOT; slot = m_slots[slot].m_next) {
            addresses.push_back(m_slots[slot].m_key & ((std::uint64_t(1) << ADDRESS_BITS) - 1));
        }
        return addresses;
    }

    void LangCache::clearDefunct()
    {
        std::vector<ObjectPtr> none;
        std::unique_lock lock(m_mutex);
        for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
            if (m_slots[slot].m_object) {
                takeOut(slot, true, none);
            }
        }
    }

    std::uint64_t LangCache::size() const
    {
        std::shared_lock lock(m_mutex);
        return m_size;
    }

    std::uint64_t LangCache::getCapacity() const
    {
        std::shared_lock lock(m_mutex);
        return m_capacity;
    }

    bool LangCache::isFull() const
    {
        std::shared_lock lock(m_mutex);
        return m_size == m_slots.size();
    }

    std::uint64_t LangCache::getSlotCount() const
    {
        std::shared_lock lock(m_mutex);
        return m_slots.size();
    }

    std::uint16_t LangCache::getFixtureId(const Fixture &fixture)
    {
        std::unique_lock lock(m_mutex);
        return m_fixture_ids.addUnique(&fixture);
    }

    void LangCache::releaseFixture(const Fixture &fixture)
    {
        // Only a holder of the interpreter lock erases. Any other thread would wait
        // for the lock inside a destructor, where finalisation may end it (which
        // ends the process); and while the interpreter finalises, the finalising
        // thread may be reading. It retires the id instead: no view reads under it.
        if (!holdsInterpreterLock()) {
            std::unique_lock lock(m_mutex);
            if (const auto id = m_fixture_ids.forget(&fixture)) {
                m_retired.push_back(*id);
                m_retired_pending.store(true);
            }
            return;
        }
        std::vector<ObjectPtr> released;
        std::unique_lock lock(m_mutex);
        const auto id = m_fixture_ids.find(&fixture);
        if (!id) {
            return;
        }
        std::uint32_t slot = *id < m_chains.size() ? m_chains[*id] : NO_SLOT;
        while (slot != NO_SLOT) {
            const std::uint32_t next = m_slots[slot].m_next;
            takeOut(slot, false, released);
            slot = next;
        }
        m_fixture_ids.release(&fixture);
        lock.unlock();
        released.clear();
    }

    void LangCache::eraseRetired()
    {
        if (!m_retired_pending.load()) {
            return;
        }
        std::vector<ObjectPtr> released;
        std::unique_lock lock(m_mutex);
        m_retired_pending.store(false);
        std::vector<bool> retired(ID_LIMIT, false);
        for (const std::uint16_t id : m_retired) {
            retired[id] = true;
        }
        for (std::size_t slot = 0; slot < m_slots.size(); ++slot) {
            const auto &entry = m_slots[slot];
            if (entry.m_object && retired[entry.m_key >> ADDRESS_BITS]) {
                takeOut(slot, false, released);
            }
        }
        for (const std::uint16_t id : m_retired) {
            m_fixture_ids.reuse(id);
        }
        m_retired.clear();
        lock.unlock();
        released.clear();
    }

    void LangCache::add(const Fixture &fixture, Address address, PyObject *obj)
    {
        add(getFixtureId(fixture), address, obj);
    }

    bool LangCache::erase(const Fixture &fixture, Address address, bool only_unreferenced, bool no_release)
    {
        return erase(getFixtureId(fixture), address, only_unreferenced, no_release);
    }

    void LangCache::moveFrom(LangCache &source, const Fixture &source_fixture, Address source_address,
                             const Fixture &target_fixture, Address target_address)
    {
        moveFrom(source, source.getFixtureId(source_fixture), source_address, getFixtureId(target_fixture),
                 target_address);
    }

    std::unique_lock<LightSharedMutex> LangCache::lockUnique() const { return std::unique_lock(m_mutex); }

    LangCacheView::LangCacheView(const Fixture &fixture, std::shared_ptr<LangCache> cache)
        : m_fixture(fixture)
        , m_cache(std::move(cache))
        , m_id(m_cache->getFixtureId(fixture))
    {
    }

    LangCacheView::~LangCacheView() { m_cache->releaseFixture(m_fixture); }

    void LangCacheView::erase(Address address) { m_cache->erase(m_id, address, false, false); }

    bool LangCacheView::eraseUnreferenced(Address address) { return m_cache->erase(m_id, address, true, false); }

    void LangCacheView::moveFrom(LangCacheView &source, Address source_address, Address target_address)
    {
        m_cache->moveFrom(*source.m_cache, source.m_id, source_address, m_id, target_address);
    }

    void LangCacheView::clear(bool only_unreferenced, bool no_release)
    {
        m_cache->clearOf(m_id, only_unreferenced, no_release);
    }

}
