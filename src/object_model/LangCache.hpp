#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/memory/Address.hpp"
#include "core/threading/LightSharedMutex.hpp"
#include "core/utils/utils.hpp"
#include "object_model/LangCacheIndex.hpp"

namespace tvx
{

    class Fixture;

    // The workspace's cache of Python wrappers of stored objects, keyed by
    // (fixture id, address): loading a stored object twice gives the same wrapper.
    // Grows by doubling up to its capacity; past it evicts, by a CLOCK sweep with
    // second chance, a wrapper that nothing but the cache references, and grows
    // only when every wrapper is in use: by the step, or by its overflow past the
    // capacity when that is larger, so that sweeps stay linear in all. Every reference it holds carries
    // one external reference of the wrapper. Python references are released only
    // after the cache's lock is (a release may run code that comes back here).
    // The lock orders writers only: readers (get, lookup) rely on the interpreter
    // lock, which every writer of entries holds too.
    // REQUIRES: the interpreter lock and the API mutex around every call (but
    // releaseFixture, which without the interpreter lock only retires the id).
    class LangCache
    {
    public:
        using ObjectPtr = python::shared_py_object<PyObject *, true>;
        using Address = AddressType<std::uint64_t>;

        static constexpr std::uint64_t DEFAULT_CAPACITY = 1024;
        static constexpr std::uint64_t MIN_CAPACITY = 128;
        static constexpr std::uint32_t DEFAULT_STEP = 32;
        static constexpr unsigned ADDRESS_BITS = 50;
        // Fixture ids share the key with 50 address bits: 14 bits, 0 unused.
        static constexpr std::uint16_t ID_LIMIT = 1u << (64 - ADDRESS_BITS);

        // Capacity max(given, 128), 1024 when absent; step 32 when absent.
        explicit LangCache(std::optional<std::uint64_t> capacity = std::nullopt,
                           std::optional<std::uint32_t> step = std::nullopt);
        // Releases every cached wrapper; abandons them when the interpreter is gone.
        virtual ~LangCache();

        LangCache(const LangCache &) = delete;
        LangCache &operator=(const LangCache &) = delete;

        // A new reference (with an external one) to the cached wrapper, or empty.
        // Marks the entry used. Const, but sets the entry's used bit.
        ObjectPtr get(std::uint16_t fixture_id, Address address) const;
        // get() for a walk: a plain new reference (no external one, which the
        // walk would drop at once), and the entry of `ahead`, an address the walk
        // reads later, asked for from memory meanwhile. With `soon`, an address
        // read before that one (its entry asked for earlier), `upcoming` gets its
        // wrapper, borrowed and only to be prefetched: it may be gone by then.
        // Inline: it runs once per item of a walk.
        python::py_object lookup(std::uint16_t fixture_id, Address address, std::optional<Address> ahead,
                                 std::optional<Address> soon = std::nullopt, PyObject **upcoming = nullptr) const
        {
            if (ahead) {
                m_index.prefetch(makeKey(fixture_id, *ahead));
            }
            if (soon && upcoming) {
                const auto *next = m_index.find(makeKey(fixture_id, *soon));
                *upcoming = next ? next->m_object : nullptr;
            }
            // The entry holds the wrapper: the slot array is not touched.
            const auto *entry = m_index.find(makeKey(fixture_id, address));
            if (!entry) {
                return {};
            }
            m_used[entry->m_slot] = true;
            return python::py_object::fromBorrowed(entry->m_object);
        }
        // Caches a borrowed wrapper (taking its own reference); a wrapper already
        // cached under the key is replaced.
        void add(std::uint16_t fixture_id, Address address, PyObject *obj);
        // True when the key is gone afterwards; false (entry kept) when
        // only_unreferenced and something besides the cache references the wrapper.
        // With no_release the external count is dropped and the Python reference
        // abandoned.
        bool erase(std::uint16_t fixture_id, Address address, bool only_unreferenced, bool no_release);
        // Moves an entry of `source` (possibly this cache) to a new key here;
        // nothing when the source has no such entry. Holds one lock at a time.
        void moveFrom(LangCache &source, std::uint16_t source_id, Address source_address, std::uint16_t target_id,
                      Address target_address);
        void clear(bool only_unreferenced, bool no_release);
        // clear() limited to the fixture's entries, under one lock; it walks only
        // them (each fixture's slots are chained together).
        void clearOf(std::uint16_t fixture_id, bool only_unreferenced, bool no_release);
        // The addresses the fixture has cached, in no order.
        std::vector<std::uint64_t> addressesOf(std::uint16_t fixture_id) const;
        // A page-cache pass may run under a collector's or fixture's lock, where no
        // Python reference may be released: it only marks the cache, and the next
        // commit (or clear) drops the unreferenced wrappers.
        void markClearPending() { m_clear_pending.store(true); }
        bool isClearPending() const { return m_clear_pending.load(); }
        // Erases the entries of retired ids, then clear(true, false) when marked.
        void clearIfPending();
        // Drops every entry without touching Python reference counts (only the
        // external ones): for a closing workspace whose interpreter may be gone.
        void clearDefunct();

        std::uint64_t size() const;
        std::uint64_t getCapacity() const;
        // Size equals the slot count.
        bool isFull() const;
        std::uint64_t getSlotCount() const;

        // The fixture's id, assigned on first use (1 up, freed ids first).
        // Throws InternalException "auto_map: capacity exceeded" past 16383 ids.
        std::uint16_t getFixtureId(const Fixture &fixture);
        // Erases every entry of the fixture and frees its id, so that a fixture made
        // later at the same address finds none of them. Called without the
        // interpreter lock (a background thread, or while the interpreter
        // finalises) it never waits for it and changes no entry: the id is retired,
        // still taken, and its entries are erased by the next add or clearIfPending.
        void releaseFixture(const Fixture &fixture);

        void add(const Fixture &fixture, Address address, PyObject *obj);
        bool erase(const Fixture &fixture, Address address, bool only_unreferenced, bool no_release);
        void moveFrom(LangCache &source, const Fixture &source_fixture, Address source_address,
                      const Fixture &target_fixture, Address target_address);

        // REQUIRES: no other call on this cache from the same thread while held.
        std::unique_lock<LightSharedMutex> lockUnique() const;

    private:
        static constexpr std::uint32_t NO_SLOT = ~std::uint32_t(0);

        // An occupied slot is on its fixture's chain (no node of its own: the
        // links are slot numbers).
        struct Slot
        {
            std::uint64_t m_key = 0;
            ObjectPtr m_object;
            std::uint32_t m_prev = NO_SLOT;
            std::uint32_t m_next = NO_SLOT;
        };

        auto_map<const Fixture *, std::uint16_t> m_fixture_ids {1, ID_LIMIT};
        // Ids of fixtures released without the interpreter lock, under the mutex.
        std::vector<std::uint16_t> m_retired;
        std::atomic<bool> m_retired_pending = false;
        std::atomic<bool> m_clear_pending = false;
        // Taken by every add, once per wrapper a walk makes: inline, no library call.
        mutable LightSharedMutex m_mutex;
        std::uint64_t m_capacity;
        std::uint32_t m_step;
        std::uint64_t m_size = 0;
        std::vector<Slot> m_slots;
        // Second-chance bits, a byte each: a sweep reads them one after another,
        // where a packed bit costs a shift and a mask per slot.
        mutable std::vector<std::uint8_t> m_used;
        std::size_t m_evict_hand = 0;
        std::size_t m_empty_hand = 0;
        LangCacheIndex m_index;
        // The first slot of each fixture id's chain (NO_SLOT: none), grown on demand.
        std::vector<std::uint32_t> m_chains;

        static std::uint64_t makeKey(std::uint16_t fixture_id, Address address)
        {
            return (std::uint64_t(fixture_id) << ADDRESS_BITS) | std::uint64_t(address);
        }

        // Erases the entries of retired ids and frees the ids. REQUIRES: the interpreter lock.
        void eraseRetired();
        void resize(std::size_t slot_count);
        // Puts an occupied slot on the chain of its key's fixture, or takes it off.
        void link(std::size_t slot);
        // Room for the chain of fixture id `id`: once per id, out of the add's way.
        [[gnu::noinline]] void growChains(std::size_t id);
        void unlink(std::size_t slot);
        std::size_t takeEmptySlot();
        // A CLOCK sweep, and the second one when the first only cleared used bits:
        // the slot freed (its wrapper moved to `evicted`, its key still mapped), or none.
        std::optional<std::size_t> evictOne(ObjectPtr &evicted);
        // Empties a filled slot, its wrapper moved to `evicted`; the hand stays on it.
        // Its key stays in the index and in the slot: the caller replaces both.
        std::size_t evictAt(std::size_t slot, ObjectPtr &evicted);
        // Empties a slot: with no_release abandons the Python reference, else moves
        // the reference into `released`.
        void takeOut(std::size_t slot, bool no_release, std::vector<ObjectPtr> &released);
    };

    // One fixture's view of the cache: the cache's operations under the fixture's
    // id. Destroying it erases the fixture's entries and frees its id.
    // REQUIRES: one view per fixture and cache; the interpreter lock and the API
    // mutex around every call (destroyed without them, see releaseFixture).
    class LangCacheView
    {
    public:
        using Address = LangCache::Address;

        LangCacheView(const Fixture &fixture, std::shared_ptr<LangCache> cache);
        ~LangCacheView();

        LangCacheView(const LangCacheView &) = delete;
        LangCacheView &operator=(const LangCacheView &) = delete;

        LangCache::ObjectPtr get(Address address) const { return m_cache->get(m_id, address); }
        python::py_object lookup(Address address, std::optional<Address> ahead,
                                 std::optional<Address> soon = std::nullopt, PyObject **upcoming = nullptr) const
        {
            return m_cache->lookup(m_id, address, ahead, soon, upcoming);
        }
        void add(Address address, PyObject *obj) { m_cache->add(m_id, address, obj); }
        void erase(Address address);
        // erase() when nothing but the cache references the wrapper; true when
        // the address is no longer cached.
        bool eraseUnreferenced(Address address);
        // Moves the source view's entry at source_address here, to target_address.
        void moveFrom(LangCacheView &source, Address source_address, Address target_address);
        // With only_unreferenced, addresses whose wrappers are still referenced stay.
        void clear(bool only_unreferenced, bool no_release);

        std::uint16_t getFixtureId() const { return m_id; }
        // The addresses the view has cached now, in no order.
        std::vector<std::uint64_t> getAddresses() const { return m_cache->addressesOf(m_id); }

    private:
        const Fixture &m_fixture;
        std::shared_ptr<LangCache> m_cache;
        std::uint16_t m_id;
    };

}
