/*
 * Spreads allocations over many slabs of one prefix and keeps a catalogue of them in two sets, one
 * found by slab id and one ordered by remaining capacity. An allocation tries the active slab of
 * its locality, then slabs found by capacity, then a new one; frees may wait in a set until flush
 * carries them out. Open slabs are found through a map of weak entries and kept alive by the
 * cache, the active slots, the reserved list or the dirty list. Catalogue records lag behind the
 * open slabs until saveDirtySlabs runs, so searches, commits and the start of an atomic section
 * call it first. Atomic sections nest, and cancelling one drops the slabs it touched so they are
 * opened again from the rolled-back catalogue.
 */
#include "core/memory/SlabManager.hpp"

#include <algorithm>
#include <ostream>

#include "core/collections/SGB_Tree/SGB_Tree.hpp"
#include "core/crdt/CRDT_Trees.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    // Prints the id and the remaining capacity; the lost capacity is left out, here and for
    // CapacityItem below.
    std::ostream &operator<<(std::ostream &out, const SlabDef &def)
    {
        return out << "SlabDef(slab=" << def.m_slab << ", capacity=" << def.m_capacity << ")";
    }

    std::ostream &operator<<(std::ostream &out, const CapacityItem &item)
    {
        return out << "CapacityItem(capacity=" << item.m_capacity << ", slab=" << item.m_slab << ")";
    }

    namespace
    {
        // For an id at or past the next one to be given out. It is reported as wrong input, unlike
        // slabNotFound, which treats the id as part of a bad address.
        [[noreturn]] void slabDoesNotExist(std::uint32_t slab_id)
        {
            throwNow(THROWF(InputException) << "Slab " << slab_id << " does not exist");
        }

        [[noreturn]] void slabNotFound(std::uint32_t slab_id)
        {
            throwNow(THROWF(BadAddressException) << "Slab " << slab_id << " not found");
        }

        [[noreturn]] void invalidAddress(std::uint64_t address)
        {
            throwNow(THROWF(BadAddressException) << "Invalid address: " << address);
        }

        // The limit in the message depends on the caller: either the most a slab accepts at all,
        // or the smaller amount that a new slab can serve.
        [[noreturn]] void tooLarge(std::uint64_t size, std::uint64_t max)
        {
            throwNow(THROWF(InternalException)
                     << "Requested allocation size " << size << " is larger than the slab size " << max);
        }
    }

    bool SlabManager::ActiveSlab::contains(std::uint32_t slab_id) const { return find(slab_id) != nullptr; }

    // The null test matters: without it an empty item would equal an empty slot and count as
    // active.
    bool SlabManager::ActiveSlab::contains(const ItemPtr &item) const
    {
        return item && (m_slabs[0] == item || m_slabs[1] == item);
    }

    SlabManager::ItemPtr SlabManager::ActiveSlab::find(std::uint32_t slab_id) const
    {
        for (const auto &slab : m_slabs) {
            if (slab && slab->m_cap_item.m_slab == slab_id) {
                return slab;
            }
        }
        return nullptr;
    }

    // Same search as find, but returns a bare pointer and takes no share. It is valid only while
    // something else holds the slab, so callers use it at once and do not store it.
    SlabItem *SlabManager::ActiveSlab::get(std::uint32_t slab_id) const
    {
        for (const auto &slab : m_slabs) {
            if (slab && slab->m_cap_item.m_slab == slab_id) {
                return slab.get();
            }
        }
        return nullptr;
    }

    // Clears each slot holding the item. An item in neither slot is an error, so callers that are
    // not sure ask contains first.
    void SlabManager::ActiveSlab::erase(const ItemPtr &item)
    {
        if (!contains(item)) {
            throwNow(THROWF(InternalException) << "Slab not found in active slabs.");
        }
        for (auto &slab : m_slabs) {
            if (slab == item) {
                slab.reset();
            }
        }
    }

    // Only stores what it is given and reads nothing from the catalogue. Both address sets are
    // built on the same pool, and flush swaps the one with the other.
    SlabManager::SlabManager(std::shared_ptr<Prefix> prefix, SlabDefSetT &defs, CapacitySetT &capacities,
                             Recycler<SlabItem> *cache, std::uint32_t slab_size, std::uint32_t page_size,
                             SlabAddressFn slab_address, SlabIdFn slab_id, std::uint8_t realm_id, bool deferred_free)
        : m_prefix(std::move(prefix))
        , m_realm_id(realm_id)
        , m_slab_defs(defs)
        , m_capacity_items(capacities)
        , m_slab_cache(cache)
        , m_slab_size(slab_size)
        , m_page_size(page_size)
        , m_slab_address(std::move(slab_address))
        , m_slab_id(std::move(slab_id))
        , m_deferred_free(deferred_free)
        , m_deferred_free_set(m_address_pool)
        , m_flush_set(m_address_pool)
    {
        // The next slab id is looked up at first use: a read-only open never needs it.
    }

    SlabManager::~SlabManager() = default;

    // Ids start at the realm id and rise in steps of two, so they keep its parity: in realm 1 they
    // run 1, 3, 5, and after 5 comes 7. An empty catalogue gives the realm id itself.
    std::uint32_t SlabManager::fetchNextSlabId() const
    {
        const auto last = m_slab_defs.find_max();
        if (last.isEnd()) {
            return m_realm_id;
        }
        return last->m_slab + 2;
    }

    // Looked up once and then kept in step by createNewSlab and erase. A rollback or detach clears
    // the flag, and the next call reads the catalogue again.
    std::uint32_t SlabManager::nextSlabId()
    {
        if (!m_next_slab_id_valid) {
            m_next_slab_id = fetchNextSlabId();
            m_next_slab_id_valid = true;
        }
        return m_next_slab_id;
    }

    // Holds because erase lowers the next id by two for each slab it removes, so it is back at the
    // realm id when the last slab has gone.
    bool SlabManager::empty() { return nextSlabId() == m_realm_id; }

    // Formats the next slab and opens it, but enters it in neither the catalogue nor the map; both
    // callers do that, each with different figures.
    std::pair<std::shared_ptr<SlabAllocator>, std::uint32_t> SlabManager::createNewSlab()
    {
        const std::uint32_t id = nextSlabId();
        m_next_slab_id = id + 2;
        const std::uint64_t address = m_slab_address(id);
        const std::uint64_t capacity = SlabAllocator::formatSlab(m_prefix, address, m_slab_size, m_page_size);
        auto slab = std::make_shared<SlabAllocator>(m_prefix, address, m_slab_size, m_page_size, capacity, 0);
        // The innermost section remembers the address, so that cancelling it can forget a slab
        // whose pages are rolled back.
        if (!m_atomic_frames.empty()) {
            m_atomic_frames.back().m_new_slabs.push_back(address);
        }
        return {std::move(slab), id};
    }

    // Creates a slab that is open to searches: recorded with its real capacities, cached, and made
    // active for the locality. The capacity record and the item's own copy must be equal, as
    // saveItem and erase later use that copy to find the record.
    SlabManager::ItemPtr SlabManager::addNewSlab(std::uint8_t locality)
    {
        auto [slab, id] = createNewSlab();
        const std::uint64_t address = m_slab_address(id);
        const auto rem = static_cast<std::uint32_t>(slab->getRemainingCapacity());
        const auto lost = static_cast<std::uint32_t>(slab->getLostCapacity());
        m_slab_defs.emplace(id, rem, lost);
        m_capacity_items.emplace(rem, lost, id);
        auto item = std::make_shared<SlabItem>(std::move(slab), CapacityItem(rem, lost, id));
        forgetQueried();
        m_slabs[address] = item;
        if (m_slab_cache) {
            m_slab_cache->append(item);
        }
        // Only the lowest bit of the locality counts, so 0 and 2 share a slot, and so do 1 and 3.
        m_active_slab.m_slabs[locality & 1] = item;
        return item;
    }

    // Creates a slab for the caller's use alone. Its records say zero capacity, while a search
    // asks for at least half a slab, so ordinary allocations do not come here.
    std::shared_ptr<SlabAllocator> SlabManager::reserveNewSlab()
    {
        auto [slab, id] = createNewSlab();
        m_slab_defs.emplace(id, 0u, 0u);
        m_capacity_items.emplace(0u, 0u, id);
        // Entered in the map (never cached, never active) so that lookups by
        // address reach this very instance.
        auto item = std::make_shared<SlabItem>(slab, CapacityItem(0, 0, id));
        forgetQueried();
        m_slabs[m_slab_address(id)] = item;
        keepReserved(item);
        m_reserved_slabs.push_back(slab);
        return slab;
    }

    // Holds a share of the item for as long as the slab is reserved, which keeps its map entry
    // from expiring. The id set prevents a second entry when the same slab is opened again.
    void SlabManager::keepReserved(const ItemPtr &item)
    {
        if (m_reserved_ids.insert(item->m_cap_item.m_slab).second) {
            m_reserved_items.push_back(item);
        }
    }

    // Compares addresses of the items and not ids, so another instance of the same slab would be
    // left in the cache.
    void SlabManager::dropFromCache(const SlabItem &item)
    {
        if (m_slab_cache) {
            m_slab_cache->closeOne([&item](const SlabItem &cached) { return &cached == &item; });
        }
    }

    // Returns the live instance for a slab address, or null. An expired entry is removed on the
    // way, and the remembered lookup is cleared whenever the map changes.
    SlabManager::ItemPtr SlabManager::findOpen(Address address)
    {
        const auto it = m_slabs.find(address);
        if (it == m_slabs.end()) {
            return nullptr;
        }
        if (auto item = it->second.lock()) {
            return item;
        }
        forgetQueried();
        m_slabs.erase(it);
        return nullptr;
    }

    // Makes a new instance from a catalogue record without looking for an open one, so callers try
    // findOpen first. Two instances of one slab would each keep their own top and capacity.
    SlabManager::ItemPtr SlabManager::openSlab(const SlabDef &def)
    {
        // Packed fields, perhaps of a mapped node: copied before anything binds them.
        const std::uint32_t id = def.m_slab;
        const std::uint64_t capacity = def.m_capacity;
        const std::uint64_t lost = def.m_lost_capacity;
        const std::uint64_t address = m_slab_address(id);
        // Read at first use: a slot's slab of a prefix only read is never asked.
        auto slab =
            std::make_shared<SlabAllocator>(m_prefix, address, m_slab_size, m_page_size, capacity, lost, true);
        auto item = std::make_shared<SlabItem>(
            std::move(slab),
            CapacityItem(static_cast<std::uint32_t>(capacity), static_cast<std::uint32_t>(lost), id));
        // A live entry stays; an expired one gives way, or the next lookup would
        // open yet another instance beside this one.
        forgetQueried();
        auto &entry = m_slabs[address];
        if (entry.expired()) {
            entry = item;
        }
        if (m_slab_cache) {
            m_slab_cache->append(item);
        }
        return item;
    }

    // The id is checked before the map, so a stale record of a slab past the end is refused
    // instead of opened.
    SlabManager::ItemPtr SlabManager::openExistingSlab(const SlabDef &def)
    {
        if (def.m_slab >= nextSlabId()) {
            slabDoesNotExist(def.m_slab);
        }
        if (auto item = findOpen(m_slab_address(def.m_slab))) {
            return item;
        }
        return openSlab(def);
    }

    // Opens a slab as reserved, or turns one that is already open into a reserved one by entering
    // its id. From then on searches skip it, and erase leaves it even when empty.
    std::shared_ptr<SlabAllocator> SlabManager::openReservedSlab(Address address, std::uint32_t slab_id)
    {
        if (slab_id >= nextSlabId()) {
            slabDoesNotExist(slab_id);
        }
        if (auto item = findOpen(address)) {
            keepReserved(item);
            return item->m_slab;
        }
        // Records are matched by id alone, so the zero capacities in the key have no influence.
        const auto def = m_slab_defs.find_equal(SlabDef(slab_id, 0, 0));
        if (def.isEnd()) {
            throwNow(THROWF(InternalException) << "Slab definition not found: " << slab_id);
        }
        auto item = openSlab(*def);
        keepReserved(item);
        m_reserved_slabs.push_back(item->m_slab);
        return item->m_slab;
    }

    std::shared_ptr<SlabAllocator> SlabManager::openReservedSlab(Address address)
    {
        return openReservedSlab(address, m_slab_id(address));
    }

    // Prefers the open instance, whose figures may be ahead of the catalogue. Null means that no
    // slab is recorded for the address; openSlab turns this into an exception.
    SlabManager::ItemPtr SlabManager::tryOpenSlab(Address address)
    {
        if (auto item = findOpen(address)) {
            return item;
        }
        const auto def = m_slab_defs.find_equal(SlabDef(m_slab_id(address), 0, 0));
        if (def.isEnd()) {
            return nullptr;
        }
        return openSlab(*def);
    }

    SlabManager::ItemPtr SlabManager::openSlab(Address address)
    {
        auto item = tryOpenSlab(address);
        if (!item) {
            throwNow(THROWF(BadAddressException) << "Invalid address accessed");
        }
        return item;
    }

    // Checks the cheap places first: the id limit, then the two active slots, and only then the
    // map and the catalogue. An unknown id gives null; find is the version that throws.
    SlabManager::ItemPtr SlabManager::tryFind(std::uint32_t slab_id)
    {
        if (slab_id >= nextSlabId()) {
            return nullptr;
        }
        if (auto item = m_active_slab.find(slab_id)) {
            return item;
        }
        return tryOpenSlab(m_slab_address(slab_id));
    }

    SlabManager::ItemPtr SlabManager::find(std::uint32_t slab_id)
    {
        auto item = tryFind(slab_id);
        if (!item) {
            slabNotFound(slab_id);
        }
        return item;
    }

    SlabManager::ItemPtr SlabManager::tryGetActiveSlab(std::uint8_t locality) const
    {
        return m_active_slab.m_slabs[locality & 1];
    }

    // A search wants slabs with at least half their size remaining, or more if the request is
    // larger. With 64 MiB slabs a 40-byte request looks for 32 MiB, and one of 40 MiB looks for 40
    // MiB.
    std::uint64_t SlabManager::searchThreshold(std::uint64_t size) const
    {
        return std::max<std::uint64_t>(m_slab_size / 2, size);
    }

    // Refuses a request that a new slab could not serve before the slab is made, so that no
    // useless slab is left in the catalogue.
    SlabManager::ItemPtr SlabManager::addNewSlabFor(std::uint64_t size, bool aligned, std::uint8_t locality)
    {
        const std::uint64_t admin = SlabAllocator::calculateAdminSpaceSize(m_page_size);
        // The same limit that getMaxAllocSize gives for an open slab. With 64 MiB and 4096-byte
        // pages, 10 + 15 pages are taken off, or 100 KiB.
        const std::uint64_t max = m_slab_size - 10 * std::uint64_t(m_page_size) - admin;
        if (size > max) {
            tooLarge(size, max);
        }
        // What the one blank of a new slab serves; an aligned unit may need to skip up to a page.
        std::uint64_t usable = m_slab_size - 20 * std::uint64_t(m_page_size) - admin;
        if (aligned || size > m_page_size) {
            // At most one byte less than a page is skipped to reach a boundary. For 64 MiB and
            // 4096-byte pages the limit falls from 66965504 to 66961409 bytes.
            usable -= m_page_size - 1;
        }
        if (size > usable) {
            tooLarge(size, usable);
        }
        return addNewSlab(locality);
    }

    // Walks through candidates in a fixed order: the active slab, one from findFirst, one from
    // findNext, then a new one. The source records how far it has come, so at most one slab of
    // each kind is tried and the loop ends. With active_failed set, the first round skips the
    // attempt and moves straight on.
    std::optional<SlabManager::Address> SlabManager::tryAllocFrom(std::uint64_t size, bool aligned, bool unique,
                                                                  std::uint16_t &instance_id, std::uint8_t locality,
                                                                  bool active_failed)
    {
        enum class Source { active, first, next, fresh };
        Source source = Source::active;
        // The active slab is tried through its slot, without a reference of its
        // own, until it fails.
        const ItemPtr *candidate = &m_active_slab.m_slabs[locality & 1];
        ItemPtr found;
        if (!*candidate) {
            source = Source::first;
            found = findFirst(size, locality);
            if (!found) {
                source = Source::fresh;
                found = addNewSlabFor(size, aligned, locality);
            }
            candidate = &found;
        }
        for (bool failed = active_failed && *candidate;; failed = false) {
            const ItemPtr &item = *candidate;
            if (!failed) {
                const auto result = item->m_slab->tryAlloc(size, 0, aligned, 0, 0);
                if (result) {
                    // Must precede the id request: the allocation has changed the slab, whether or
                    // not the page still has an id to give.
                    markDirty(item, getAtomicDepth());
                    if (!unique || item->m_slab->tryMakeAddressUnique(*result, instance_id)) {
                        return result;
                    }
                    // The page has no instance id left: the unit goes back at the next flush.
                    deferredFree(*result);
                    // Tries the same slab again. The unit just set aside remains allocated until
                    // the flush, so the next attempt gets another address and cannot meet the same
                    // one for ever.
                    continue;
                }
            }
            // Held from here on: the slot is reset and may take another slab.
            if (candidate != &found) {
                found = item;
                candidate = &found;
            }
            resetActiveSlab(locality);
            const std::uint64_t max = found->m_slab->getMaxAllocSize();
            // The limit comes from the slab and page size, which all slabs here share, so further
            // searching would be useless.
            if (max < size) {
                tooLarge(size, max);
            }
            // A new slab has passed the size checks in addNewSlabFor, so failing here means that
            // those figures and the allocator disagree.
            if (source == Source::fresh) {
                throwNow(THROWF(InternalException) << "Slab is new but cannot allocate " << size);
            }
            ItemPtr next;
            if (source == Source::active) {
                source = Source::first;
                next = findFirst(size, locality);
            } else if (source == Source::first) {
                source = Source::next;
                next = findNext(found, size, locality);
            }
            if (!next) {
                source = Source::fresh;
                next = addNewSlabFor(size, aligned, locality);
            }
            found = std::move(next);
        }
    }

    // Puts the slab found by a search into the locality's slot, so that the following allocations
    // try it first.
    SlabManager::ItemPtr SlabManager::openAsActive(std::uint32_t slab_id, std::uint8_t locality)
    {
        auto item = openSlab(Address(m_slab_address(slab_id)));
        m_active_slab.m_slabs[locality & 1] = item;
        return item;
    }

    // Finds the slab with the most capacity left. The set runs from large to small, so the first
    // item under the threshold ends the search, as those after it are smaller still.
    SlabManager::ItemPtr SlabManager::findFirst(std::uint64_t size, std::uint8_t locality)
    {
        saveDirtySlabs();
        const std::uint64_t threshold = searchThreshold(size);
        for (auto it = m_capacity_items.cbegin(); !it.is_end(); ++it) {
            const CapacityItem item = *it;
            if (item.m_capacity < threshold) {
                return nullptr;
            }
            // Slabs active for either locality are passed over, so the two localities do not end
            // up sharing one.
            if (m_active_slab.contains(item.m_slab) || isReserved(item.m_slab)) {
                continue;
            }
            return openAsActive(item.m_slab, locality);
        }
        return nullptr;
    }

    // Goes on from the slab that has just failed to the next one in capacity order, under the same
    // threshold.
    SlabManager::ItemPtr SlabManager::findNext(const ItemPtr &prev, std::uint64_t size, std::uint8_t locality)
    {
        saveDirtySlabs();
        const std::uint64_t threshold = searchThreshold(size);
        // Read only after the save, which may have moved the slab to another capacity; the older
        // value would start the search at the wrong place.
        CapacityItem key = prev->m_cap_item;
        for (;;) {
            // Ids of one realm lie two apart, so this key comes just behind the slab it was made
            // from, and the search cannot return that slab again.
            key.m_slab += 2;
            const auto it = m_capacity_items.upper_equal_bound(key);
            if (it.isEnd() || it->m_capacity < threshold) {
                return nullptr;
            }
            const CapacityItem found = *it;
            if (m_active_slab.contains(found.m_slab) || isReserved(found.m_slab)) {
                key = found;
                continue;
            }
            return openAsActive(found.m_slab, locality);
        }
    }

    void SlabManager::free(Address address) { free(address, m_slab_id(address)); }

    // Frees at once, without the deferred set. The slab is marked dirty before the emptiness
    // check, and if it is now empty it is removed, provided that it is the last one.
    void SlabManager::_free(Address address, std::uint32_t slab_id)
    {
        auto item = find(slab_id);
        item->m_slab->free(address);
        markDirty(item, getAtomicDepth());
        if (item->m_slab->empty()) {
            erase(item, true);
        }
    }

    void SlabManager::_free(Address address) { _free(address, m_slab_id(address)); }

    // Removes an empty slab at the end of the id range from the map, cache, slots and catalogue.
    // With cascade, earlier slabs that emptied before are removed too: of 0, 2 and 4 with 2
    // already empty, freeing 4 removes both. The caller passes a pointer of its own, since a
    // reference to an active slot would become null half way through.
    void SlabManager::erase(const ItemPtr &item, bool cascade)
    {
        // Slabs in the middle stay even when empty, and so do reserved ones.
        if (item->m_cap_item.m_slab + 2 != nextSlabId() || isReserved(*item)) {
            return;
        }
        const std::uint32_t id = item->m_cap_item.m_slab;
        // The dirty list may still hold the item. With the flag cleared, saveItem passes over it
        // and does not look for records that have been removed.
        item->m_is_dirty = false;
        item->m_atomic_depth = 0;
        forgetQueried();
        m_slabs.erase(m_slab_address(id));
        dropFromCache(*item);
        if (m_active_slab.contains(item)) {
            m_active_slab.erase(item);
        }
        if (!m_slab_defs.erase_equal(SlabDef(id, 0, 0)).first) {
            throwNow(THROWF(InternalException) << "Slab definition not found.");
        }
        if (!m_capacity_items.erase_equal(item->m_cap_item).first) {
            throwNow(THROWF(InternalException) << "Capacity item not found.");
        }
        m_next_slab_id = nextSlabId() - 2;
        if (!cascade) {
            return;
        }
        // Stops at the first slab, counted from the end, that is reserved or still in use.
        while (!empty()) {
            const std::uint32_t last = nextSlabId() - 2;
            if (isReserved(last)) {
                return;
            }
            auto prev = openSlab(Address(m_slab_address(last)));
            if (!prev->m_slab->empty()) {
                return;
            }
            // No cascade here, as this loop already visits the earlier slabs; otherwise each step
            // would start another one.
            erase(prev, false);
        }
    }

    // Returns a bare pointer, or null if the slab is neither active nor the one remembered. Null
    // is no proof that the slab does not exist, so callers go on to tryFindQueried.
    SlabItem *SlabManager::tryPeek(std::uint32_t slab_id)
    {
        if (slab_id >= nextSlabId()) {
            return nullptr;
        }
        // Most lookups land in an active slab or the one asked last: asked
        // without a share of their own (two atomic updates on every record opened).
        if (SlabItem *item = m_active_slab.get(slab_id)) {
            return item;
        }
        // The raw pointer may be used only while the weak one has not expired, which is why this
        // is tested on each call.
        if (m_queried.m_raw && m_queried.m_id == slab_id && !m_queried.m_item.expired()) {
            return m_queried.m_raw;
        }
        return nullptr;
    }

    // Full lookup that also remembers its result for tryPeek. It stores a weak reference, so
    // remembering a slab does not keep it open.
    SlabManager::ItemPtr SlabManager::tryFindQueried(std::uint32_t slab_id)
    {
        auto item = tryFind(slab_id);
        if (item) {
            m_queried = {slab_id, item, item.get()};
        }
        return item;
    }

    // Takes the quick path where it can; otherwise the slab is opened from the catalogue, and a
    // missing one is reported as not found.
    std::uint64_t SlabManager::getAllocSize(Address address, std::uint32_t slab_id)
    {
        if (const SlabItem *item = tryPeek(slab_id)) {
            return item->m_slab->getAllocSize(address);
        }
        auto item = tryFindQueried(slab_id);
        if (!item) {
            slabNotFound(slab_id);
        }
        return item->m_slab->getAllocSize(address);
    }

    std::uint64_t SlabManager::getAllocSize(Address address) { return getAllocSize(address, m_slab_id(address)); }

    bool SlabManager::isAllocated(Address address, std::uint32_t slab_id, std::uint64_t *size_of_result)
    {
        // An address waiting in the deferred set is still allocated in its slab, but for the
        // caller it has already been freed. Here size_of_result is left as it was.
        if (m_deferred_free_set.count(address) != 0) {
            return false;
        }
        if (const SlabItem *item = tryPeek(slab_id)) {
            return item->m_slab->isAllocated(address, size_of_result);
        }
        auto item = tryFindQueried(slab_id);
        return item && item->m_slab->isAllocated(address, size_of_result);
    }

    bool SlabManager::isAllocated(Address address, std::uint64_t *size_of_result)
    {
        return isAllocated(address, m_slab_id(address), size_of_result);
    }

    SlabManager::Address SlabManager::findAllocation(Address address, std::uint32_t slab_id)
    {
        auto item = tryFind(slab_id);
        if (!item) {
            invalidAddress(address);
        }
        const Address start = item->m_slab->findAllocation(address).m_address;
        // The start is looked up, not the address given: the deferred set holds starts of units,
        // and an address inside such a unit would not be found.
        if (m_deferred_free_set.count(start) != 0) {
            invalidAddress(address);
        }
        return start;
    }

    SlabManager::Address SlabManager::findAllocation(Address address)
    {
        return findAllocation(address, m_slab_id(address));
    }

    // An open slab answers for itself, as its record may be out of date until the next save. For a
    // closed slab the record is what counts, and the slab is not opened for it.
    std::uint64_t SlabManager::getRemainingCapacity(std::uint32_t slab_id)
    {
        if (auto item = findOpen(m_slab_address(slab_id))) {
            return item->m_slab->getRemainingCapacity();
        }
        const auto def = m_slab_defs.find_equal(SlabDef(slab_id, 0, 0));
        if (def.isEnd()) {
            throwNow(THROWF(InternalException) << "Slab definition not found.");
        }
        return def->m_capacity;
    }

    SlabManager::Address SlabManager::getFirstAddress() const
    {
        return m_slab_address(m_realm_id) + SlabAllocator::getFirstAddress();
    }

    void SlabManager::forAllSlabs(const std::function<void(const SlabAllocator &, std::uint32_t)> &fn)
    {
        // Copied out first: fn may reach the catalogue.
        std::vector<SlabDef> defs;
        for (auto it = m_slab_defs.cbegin(); !it.is_end(); ++it) {
            defs.push_back(*it);
        }
        for (const auto &def : defs) {
            // The local item keeps the slab open while fn runs, even if the cache lets go of it in
            // the meantime.
            auto item = openExistingSlab(def);
            fn(*item->m_slab, def.m_slab);
        }
    }

    // Keeps an item on the dirty list exactly once while it is dirty or carries an atomic depth.
    // The depth is that of the innermost section that changed it, which is how cancelAtomic finds
    // it.
    void SlabManager::markNewlyDirty(const ItemPtr &item, std::uint64_t depth)
    {
        const std::uint64_t old = item->m_atomic_depth;
        const bool was_dirty = item->m_is_dirty;
        if (depth > 0) {
            // Already noted for this section or a deeper one, and therefore on the list; only the
            // flag may need setting again after a save.
            if (old >= depth) {
                item->m_is_dirty = true;
                return;
            }
            item->m_atomic_depth = depth;
        }
        if (was_dirty) {
            return;
        }
        item->m_is_dirty = true;
        // A save inside a section clears the flag but leaves the item on the list because of its
        // depth. Changed at depth 1, saved, then changed at depth 2, it must not be added a second
        // time.
        if (old > 0) {
            return;
        }
        m_dirty_list.push_back(item);
    }

    // Brings both records of a slab up to date with its instance. The capacity is part of the
    // order of one set, so that record is erased and entered anew; the other is ordered by id and
    // changed in place.
    void SlabManager::saveItem(const ItemPtr &item)
    {
        if (!item->m_is_dirty) {
            return;
        }
        const std::uint32_t id = item->m_cap_item.m_slab;
        // A reserved slab keeps its zero record, so that no search hands it out.
        if (isReserved(id)) {
            item->m_is_dirty = false;
            return;
        }
        const auto rem = static_cast<std::uint32_t>(item->m_slab->getRemainingCapacity());
        const auto lost = static_cast<std::uint32_t>(item->m_slab->getLostCapacity());
        if (!m_capacity_items.erase_equal(item->m_cap_item).first) {
            throwNow(THROWF(InternalException) << "Capacity item not found.");
        }
        m_capacity_items.emplace(rem, lost, id);
        auto def = m_slab_defs.find_equal(SlabDef(id, 0, 0));
        if (def.isEnd()) {
            throwNow(THROWF(InternalException) << "Slab definition not found.");
        }
        SlabDef *stored = crdt::modifyItem<SlabDefSetT>(def);
        stored->m_capacity = rem;
        stored->m_lost_capacity = lost;
        // Set last: until here the old value was needed as the key of the record to erase, and the
        // next save will need the new one.
        item->m_cap_item = CapacityItem(rem, lost, id);
        item->m_is_dirty = false;
    }

    void SlabManager::saveDirtySlabs()
    {
        for (const auto &item : m_dirty_list) {
            saveItem(item);
        }
        // Outside a section everything is saved now, so the list can go. Inside one, items with a
        // depth stay on it even when clean, or cancelAtomic would not know that they were touched.
        if (m_atomic_frames.empty()) {
            m_dirty_list.clear();
            return;
        }
        std::erase_if(m_dirty_list, [](const ItemPtr &item) { return !item->m_is_dirty && item->m_atomic_depth == 0; });
    }

    // Carries out the deferred frees. An address whose slab is gone or that is no longer allocated
    // is passed over without an error.
    void SlabManager::flush()
    {
        if (m_deferred_free_set.empty()) {
            return;
        }
        // Swapped with the set of the last flush (left empty by its drain, even
        // on a throw), so that both keep their buckets from commit to commit
        // instead of growing them again.
        auto &addresses = m_flush_set;
        addresses.swap(m_deferred_free_set);
        // One search per address: the free itself tells whether it was allocated.
        // Runs of addresses share a slab: its item is looked up once per run, and
        // again after an erase, which may drop it or others.
        ItemPtr item;
        addresses.drain([&](const std::uint64_t address) {
            // An address inside the item's slab has the item's slab id.
            if (!item || address - item->m_slab->getAddress() >= m_slab_size) {
                item = tryFind(m_slab_id(Address(address)));
            }
            if (!item || !item->m_slab->tryFree(Address(address))) {
                return;
            }
            markDirty(item, getAtomicDepth());
            if (item->m_slab->empty()) {
                erase(item, true);
                item.reset();
            }
        });
    }

    // Saves first, so that changes made before the section are in the catalogue. Slabs dropped by
    // a cancel are reopened from those records, and unsaved figures would be lost with them.
    void SlabManager::beginAtomic()
    {
        saveDirtySlabs();
        m_atomic_frames.emplace_back();
    }

    // Closes the innermost section and hands its notes to the enclosing one, which may still be
    // cancelled. Without an enclosing section its frees join the ordinary deferred set and wait
    // for the next flush. A section must be open.
    void SlabManager::endAtomic()
    {
        AtomicFrame frame = std::move(m_atomic_frames.back());
        m_atomic_frames.pop_back();
        const std::uint64_t depth = m_atomic_frames.size();
        if (depth == 0) {
            m_deferred_free_set.insert(frame.m_deferred_frees.begin(), frame.m_deferred_frees.end());
            m_section_frees.clear();
        } else {
            auto &outer = m_atomic_frames.back();
            outer.m_deferred_frees.insert(outer.m_deferred_frees.end(), frame.m_deferred_frees.begin(),
                                          frame.m_deferred_frees.end());
            outer.m_new_slabs.insert(outer.m_new_slabs.end(), frame.m_new_slabs.begin(), frame.m_new_slabs.end());
            outer.m_dropped_slabs.insert(outer.m_dropped_slabs.end(), frame.m_dropped_slabs.begin(),
                                         frame.m_dropped_slabs.end());
        }
        for (const auto &item : m_dirty_list) {
            // Changes of the closed section now belong to the one around it: at the end of section
            // 2, items at depth 2 go to 1. At the end of the outermost they reach 0 and the next
            // save takes them off the list.
            if (item->m_atomic_depth == depth + 1) {
                item->m_atomic_depth = depth;
            }
        }
    }

    // Undoes the manager's side of the innermost section: its frees are forgotten, so those units
    // stay allocated, and each slab it touched, made or dropped is removed from memory. Reserved
    // slabs are reloaded in place instead. It expects the pages to be rolled back already, since
    // reload reads them.
    void SlabManager::cancelAtomic()
    {
        AtomicFrame frame = std::move(m_atomic_frames.back());
        m_atomic_frames.pop_back();
        for (const std::uint64_t address : frame.m_deferred_frees) {
            m_section_frees.erase(address);
        }
        // The frame is already popped, so the section being cancelled had the depth of what is
        // left plus one.
        const std::uint64_t cancelled = m_atomic_frames.size() + 1;
        std::vector<std::uint64_t> touched;
        // Collected before any slab is invalidated, because invalidateCachedSlab sets the depth to
        // 0 and the items could no longer be told apart.
        for (const auto &item : m_dirty_list) {
            if (item->m_atomic_depth >= cancelled) {
                touched.push_back(m_slab_address(item->m_cap_item.m_slab));
            }
        }
        // A slab reserved inside the section is gone with the section's pages.
        for (const std::uint64_t address : frame.m_new_slabs) {
            const std::uint32_t id = m_slab_id(address);
            // Has to come before the invalidation below, which leaves reserved slabs in the map
            // and would keep an instance whose pages no longer exist.
            if (m_reserved_ids.erase(id) != 0) {
                std::erase_if(m_reserved_items, [id](const ItemPtr &item) { return item->m_cap_item.m_slab == id; });
                std::erase_if(m_reserved_slabs, [address](const std::shared_ptr<SlabAllocator> &slab) {
                    return slab->getAddress() == address;
                });
            }
        }
        for (const std::uint64_t address : touched) {
            invalidateCachedSlab(Address(address));
        }
        for (const std::uint64_t address : frame.m_new_slabs) {
            invalidateCachedSlab(Address(address));
        }
        for (const std::uint64_t address : frame.m_dropped_slabs) {
            invalidateCachedSlab(Address(address));
        }
        // A slab dropped here may hold changes of an enclosing section too; opened
        // again, it is not on the dirty list: the enclosing frame drops it as well
        // when it is cancelled, or its capacity record would outlive the rollback.
        if (!m_atomic_frames.empty()) {
            auto &outer = m_atomic_frames.back().m_dropped_slabs;
            outer.insert(outer.end(), touched.begin(), touched.end());
            outer.insert(outer.end(), frame.m_dropped_slabs.begin(), frame.m_dropped_slabs.end());
        }
        // Reserved slabs change through their slots, unseen here: each reads its
        // top and admin span again from the rolled-back pages.
        for (const auto &item : m_reserved_items) {
            item->m_is_dirty = false;
            item->m_atomic_depth = 0;
            item->m_slab->reload();
        }
        std::erase_if(m_dirty_list, [](const ItemPtr &item) { return !item->m_is_dirty && item->m_atomic_depth == 0; });
        // The catalogue may have lost slabs in the rollback, so the next id is read from it again
        // at first use.
        if (!touched.empty() || !frame.m_new_slabs.empty()) {
            m_next_slab_id_valid = false;
        }
    }

    // Makes the next lookup open the slab anew from its catalogue record. An address that is not
    // in the map is ignored, so the same one may be passed twice.
    void SlabManager::invalidateCachedSlab(Address address)
    {
        const auto it = m_slabs.find(address);
        if (it == m_slabs.end()) {
            return;
        }
        if (auto item = it->second.lock()) {
            // The dirty list may still hold this instance; clearing both marks keeps its outdated
            // figures from being saved and lets the list drop it.
            item->m_is_dirty = false;
            item->m_atomic_depth = 0;
            // A reserved slab keeps its one instance; cancelAtomic reloads it.
            if (isReserved(*item)) {
                return;
            }
            resetActiveSlab(item);
            dropFromCache(*item);
        }
        forgetQueried();
        m_slabs.erase(it);
    }

    void SlabManager::resetActiveSlab(std::uint8_t locality) { m_active_slab.m_slabs[locality & 1].reset(); }

    // Unlike ActiveSlab::erase, this accepts an item that is not active and then does nothing.
    void SlabManager::resetActiveSlab(const ItemPtr &item)
    {
        for (auto &slab : m_active_slab.m_slabs) {
            if (slab == item) {
                slab.reset();
            }
        }
    }

    // Writes the catalogue records first and then commits each slab that is still open; expired
    // entries have nothing left to commit. Pending frees are not carried out here, as flush is a
    // call of its own.
    void SlabManager::commit()
    {
        saveDirtySlabs();
        for (auto &[address, entry] : m_slabs) {
            if (auto item = entry.lock()) {
                item->commit();
            }
        }
    }

    // Detaches the open slabs but leaves them in the map. The next id is read again afterwards,
    // since the catalogue may have changed by then.
    void SlabManager::detach()
    {
        for (auto &[address, entry] : m_slabs) {
            if (auto item = entry.lock()) {
                item->detach();
            }
        }
        m_next_slab_id_valid = false;
    }

    // Gives up the manager's own shares in its slabs and forgets the map. Instances still held by
    // the cache or by a caller live on, but can no longer be found from here.
    void SlabManager::close()
    {
        resetActiveSlab(std::uint8_t(0));
        resetActiveSlab(std::uint8_t(1));
        // Saved while the reserved ids are known: their records stay zero.
        saveDirtySlabs();
        m_reserved_slabs.clear();
        m_reserved_items.clear();
        m_reserved_ids.clear();
        forgetQueried();
        m_slabs.clear();
    }

}
