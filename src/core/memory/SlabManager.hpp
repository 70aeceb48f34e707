#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/memory/Address.hpp"
#include "core/memory/AddressSet.hpp"
#include "core/memory/NodePool.hpp"
#include "core/memory/Recycler.hpp"
#include "core/memory/SlabAllocator.hpp"

namespace tvx
{

    class Prefix;
    class o_null;
    template <typename Item, typename CompT, typename EqualT, typename SizeT, typename PtrT, typename NodeHeader,
              typename TreeHeader>
    class SGB_Tree;

#pragma pack(push, 1)
    // A slab of a realm and the capacities recorded when it was last saved.
    struct SlabDef
    {
        std::uint32_t m_slab = 0;
        std::uint32_t m_capacity = 0;
        std::uint32_t m_lost_capacity = 0;

        SlabDef() = default;
        SlabDef(std::uint32_t slab, std::uint32_t capacity, std::uint32_t lost_capacity)
            : m_slab(slab)
            , m_capacity(capacity)
            , m_lost_capacity(lost_capacity)
        {
        }

        // By slab id.
        struct CompT
        {
            bool operator()(const SlabDef &a, const SlabDef &b) const { return a.m_slab < b.m_slab; }
        };
        struct EqualT
        {
            bool operator()(const SlabDef &a, const SlabDef &b) const { return a.m_slab == b.m_slab; }
        };
    };

    // The free capacity of a slab, as the searches for room see it.
    struct CapacityItem
    {
        std::uint32_t m_capacity = 0;
        std::uint32_t m_lost_capacity = 0;
        std::uint32_t m_slab = 0;

        CapacityItem() = default;
        CapacityItem(std::uint32_t capacity, std::uint32_t lost_capacity, std::uint32_t slab)
            : m_capacity(capacity)
            , m_lost_capacity(lost_capacity)
            , m_slab(slab)
        {
        }

        // Largest capacity first, then by slab id; the lost capacity is not compared.
        struct CompT
        {
            bool operator()(const CapacityItem &a, const CapacityItem &b) const
            {
                return a.m_capacity != b.m_capacity ? a.m_capacity > b.m_capacity : a.m_slab < b.m_slab;
            }
        };
        struct EqualT
        {
            bool operator()(const CapacityItem &a, const CapacityItem &b) const
            {
                return a.m_capacity == b.m_capacity && a.m_slab == b.m_slab;
            }
        };
    };
#pragma pack(pop)

    static_assert(sizeof(SlabDef) == 12 && sizeof(CapacityItem) == 12);

    std::ostream &operator<<(std::ostream &out, const SlabDef &def);
    std::ostream &operator<<(std::ostream &out, const CapacityItem &item);

    using SlabDefSetT =
        SGB_Tree<SlabDef, SlabDef::CompT, SlabDef::EqualT, std::uint16_t, std::uint64_t, o_null, o_null>;
    using CapacitySetT =
        SGB_Tree<CapacityItem, CapacityItem::CompT, CapacityItem::EqualT, std::uint16_t, std::uint64_t, o_null, o_null>;

    // One open slab as its manager tracks it.
    struct SlabItem
    {
        std::shared_ptr<SlabAllocator> m_slab;
        // A copy of the slab's entry in the capacity tree.
        CapacityItem m_cap_item;
        bool m_is_dirty = false;
        // The deepest open atomic section that changed the slab and has not ended.
        std::uint64_t m_atomic_depth = 0;

        SlabItem(std::shared_ptr<SlabAllocator> slab, const CapacityItem &cap_item)
            : m_slab(std::move(slab))
            , m_cap_item(cap_item)
        {
        }

        void commit() { m_slab->commit(); }
        void detach() { m_slab->detach(); }
    };

    // The slabs of one realm of a prefix: their catalogue (definitions by id,
    // capacities largest first, both trees owned by the caller), the open ones,
    // an active slab per locality, and the bookkeeping of changed slabs,
    // deferred frees and atomic sections. Slab ids of realm r are r, r + 2, ...
    // Slabs reserved for numbered slots keep records of capacity 0 and are never
    // searched, dropped or handed to another instance until close.
    // Takes no lock: its callers serialise every call.
    class SlabManager
    {
    public:
        using Address = AddressType<std::uint64_t>;
        using SlabAddressFn = std::function<std::uint64_t(std::uint32_t)>;
        using SlabIdFn = std::function<std::uint32_t(std::uint64_t)>;
        using ItemPtr = std::shared_ptr<SlabItem>;

        struct ActiveSlab
        {
            ItemPtr m_slabs[2];

            bool contains(std::uint32_t slab_id) const;
            bool contains(const ItemPtr &item) const;
            ItemPtr find(std::uint32_t slab_id) const;
            // As find, through the slot's own share: null when no slot holds it.
            SlabItem *get(std::uint32_t slab_id) const;
            // Throws InternalException "Slab not found in active slabs." when no slot holds it.
            void erase(const ItemPtr &item);
        };

        struct AtomicFrame
        {
            std::vector<std::uint64_t> m_new_slabs;
            std::vector<std::uint64_t> m_deferred_frees;
            // Slabs an inner cancelled section dropped (their state read again from
            // the pages of this section): dropped again when this one is cancelled.
            std::vector<std::uint64_t> m_dropped_slabs;
        };

        SlabManager(std::shared_ptr<Prefix> prefix, SlabDefSetT &defs, CapacitySetT &capacities,
                    Recycler<SlabItem> *cache, std::uint32_t slab_size, std::uint32_t page_size,
                    SlabAddressFn slab_address, SlabIdFn slab_id, std::uint8_t realm_id, bool deferred_free);
        SlabManager(const SlabManager &) = delete;
        SlabManager &operator=(const SlabManager &) = delete;
        ~SlabManager();

        // Slab ids and catalogue.
        std::uint32_t fetchNextSlabId() const;
        std::uint32_t nextSlabId();
        bool empty();
        // Formats the next slab; enters nothing in the trees.
        std::pair<std::shared_ptr<SlabAllocator>, std::uint32_t> createNewSlab();
        // A new slab for general allocation, made active for the locality.
        ItemPtr addNewSlab(std::uint8_t locality);
        // A new slab for a numbered slot, recorded with capacity 0.
        std::shared_ptr<SlabAllocator> reserveNewSlab();

        // Opening and lookup.
        ItemPtr openSlab(const SlabDef &def);
        // Throws InputException "Slab <id> does not exist" for an id not handed out.
        ItemPtr openExistingSlab(const SlabDef &def);
        std::shared_ptr<SlabAllocator> openReservedSlab(Address address, std::uint32_t slab_id);
        std::shared_ptr<SlabAllocator> openReservedSlab(Address address);
        ItemPtr tryOpenSlab(Address address);
        // Throws BadAddressException "Invalid address accessed".
        ItemPtr openSlab(Address address);
        ItemPtr tryFind(std::uint32_t slab_id);
        // Throws BadAddressException "Slab <id> not found".
        ItemPtr find(std::uint32_t slab_id);
        ItemPtr tryGetActiveSlab(std::uint8_t locality) const;

        // Allocation and freeing. tryAlloc gives an address or throws.
        std::optional<Address> tryAlloc(std::uint64_t size, std::uint32_t slot_num, bool aligned, bool unique,
                                        std::uint16_t &instance_id, std::uint8_t locality)
        {
            // The active slab serves almost every request, unique or not: tried
            // here, through its slot, without a reference of its own; the rest goes
            // out of line.
            const ItemPtr &active = m_active_slab.m_slabs[locality & 1];
            if (!active) {
                return tryAllocFrom(size, aligned, unique, instance_id, locality, false);
            }
            const auto result = active->m_slab->tryAlloc(size, 0, aligned, 0, 0);
            if (!result) {
                return tryAllocFrom(size, aligned, unique, instance_id, locality, true);
            }
            markDirty(active, getAtomicDepth());
            if (!unique || active->m_slab->tryMakeAddressUnique(*result, instance_id)) {
                return result;
            }
            // The page has no instance id left: the unit goes back at the next
            // flush, and the search goes on from the same slab.
            deferredFree(*result);
            return tryAllocFrom(size, aligned, unique, instance_id, locality, false);
        }
        ItemPtr findFirst(std::uint64_t size, std::uint8_t locality);
        ItemPtr findNext(const ItemPtr &prev, std::uint64_t size, std::uint8_t locality);
        void free(Address address, std::uint32_t slab_id)
        {
            if (m_deferred_free) {
                deferredFree(address);
            } else {
                _free(address, slab_id);
            }
        }
        void free(Address address);
        void _free(Address address, std::uint32_t slab_id);
        void _free(Address address);
        // Drops the realm's last slab when it is empty, and with cascade the empty ones before it.
        void erase(const ItemPtr &item, bool cascade = true);

        // Queries.
        std::uint64_t getAllocSize(Address address, std::uint32_t slab_id);
        std::uint64_t getAllocSize(Address address);
        bool isAllocated(Address address, std::uint32_t slab_id, std::uint64_t *size_of_result);
        bool isAllocated(Address address, std::uint64_t *size_of_result);
        Address findAllocation(Address address, std::uint32_t slab_id);
        Address findAllocation(Address address);
        std::uint64_t getRemainingCapacity(std::uint32_t slab_id);
        Address getFirstAddress() const;
        void forAllSlabs(const std::function<void(const SlabAllocator &, std::uint32_t)> &fn);
        std::size_t getDeferredFreeCount() const { return m_deferred_free_set.size(); }
        // Whether an open section freed the address: the slab still holds it
        // until the outermost section ends (a cancel gives it back), but no
        // record lives there any more.
        bool isFreedInSection(Address address) const
        {
            return !m_section_frees.empty() && m_section_frees.count(address) != 0;
        }

        // Change tracking, atomic sections and life cycle.
        void markDirty(const ItemPtr &item, std::uint64_t depth)
        {
            // Every allocation and free lands here, mostly on a slab already marked.
            if (item->m_is_dirty && item->m_atomic_depth >= depth) {
                return;
            }
            markNewlyDirty(item, depth);
        }
        void saveItem(const ItemPtr &item);
        void saveDirtySlabs();
        void deferredFree(Address address)
        {
            if (m_atomic_frames.empty()) {
                m_deferred_free_set.insert(address);
            } else {
                m_atomic_frames.back().m_deferred_frees.push_back(address);
                m_section_frees.insert(address);
            }
        }
        // Performs the deferred frees.
        void flush();
        void beginAtomic();
        void endAtomic();
        // After the prefix dropped the section's pages.
        void cancelAtomic();
        void invalidateCachedSlab(Address address);
        void resetActiveSlab(std::uint8_t locality);
        void resetActiveSlab(const ItemPtr &item);
        void commit();
        void detach();
        void close();

        std::uint8_t getRealmId() const { return m_realm_id; }
        std::uint32_t getSlabSize() const { return m_slab_size; }
        std::uint32_t getPageSize() const { return m_page_size; }
        std::uint64_t getAtomicDepth() const { return m_atomic_frames.size(); }
        bool isReserved(std::uint32_t slab_id) const { return m_reserved_ids.count(slab_id) != 0; }
        const SlabAddressFn &getSlabAddressFunction() const { return m_slab_address; }
        const SlabIdFn &getSlabIdFunction() const { return m_slab_id; }
        const std::vector<ItemPtr> &getDirtyList() const { return m_dirty_list; }
        const std::vector<AtomicFrame> &getAtomicFrames() const { return m_atomic_frames; }

    private:
        std::shared_ptr<Prefix> m_prefix;
        const std::uint8_t m_realm_id;
        SlabDefSetT &m_slab_defs;
        CapacitySetT &m_capacity_items;
        Recycler<SlabItem> *m_slab_cache;
        const std::uint32_t m_slab_size;
        const std::uint32_t m_page_size;
        std::unordered_map<std::uint64_t, std::weak_ptr<SlabItem>> m_slabs;
        std::vector<std::shared_ptr<SlabAllocator>> m_reserved_slabs;
        ActiveSlab m_active_slab;
        SlabAddressFn m_slab_address;
        SlabIdFn m_slab_id;
        std::uint32_t m_next_slab_id = 0;
        bool m_next_slab_id_valid = false;
        std::vector<AtomicFrame> m_atomic_frames;
        bool m_deferred_free;
        // Every deferred free adds a node to the set and every flush clears it:
        // the nodes of both sets come from one pool, which they swap over.
        NodePool m_address_pool;
        AddressSet m_deferred_free_set;
        // The addresses a flush is performing; kept only for its buckets.
        AddressSet m_flush_set;
        // The frees of the open frames, for isFreedInSection only (the frames'
        // lists keep their order).
        std::unordered_set<std::uint64_t> m_section_frees;
        std::vector<ItemPtr> m_dirty_list;
        // Reserved slabs by id, their items kept alive so that one instance serves each.
        std::unordered_set<std::uint32_t> m_reserved_ids;
        std::vector<ItemPtr> m_reserved_items;
        // The open slab the last query reached outside the active ones, held
        // without a share (queries do not change how long a slab stays open, and
        // so what is saved of it). Dropped wherever the open-slab map changes.
        struct QueriedSlab
        {
            std::uint32_t m_id = 0;
            std::weak_ptr<SlabItem> m_item;
            SlabItem *m_raw = nullptr;
        };
        QueriedSlab m_queried;

        // A live item of the open-slab map; an expired entry is removed.
        ItemPtr findOpen(Address address);
        // The open slab of a query: an active one, or the last one queried while
        // it is still open; null when the map must be asked.
        SlabItem *tryPeek(std::uint32_t slab_id);
        // tryFind for a query; the item found becomes the last one queried.
        ItemPtr tryFindQueried(std::uint32_t slab_id);
        void forgetQueried() { m_queried = {}; }
        bool isReserved(const SlabItem &item) const { return isReserved(item.m_cap_item.m_slab); }
        // tryAlloc from the active slab on; with active_failed, that slab has just
        // refused the request and is not asked again.
        std::optional<Address> tryAllocFrom(std::uint64_t size, bool aligned, bool unique, std::uint16_t &instance_id,
                                            std::uint8_t locality, bool active_failed);
        // Refuses, before a slab is added, a request that no new slab can serve.
        ItemPtr addNewSlabFor(std::uint64_t size, bool aligned, std::uint8_t locality);
        ItemPtr openAsActive(std::uint32_t slab_id, std::uint8_t locality);
        void keepReserved(const ItemPtr &item);
        void markNewlyDirty(const ItemPtr &item, std::uint64_t depth);
        void dropFromCache(const SlabItem &item);
        std::uint64_t searchThreshold(std::uint64_t size) const;
    };

}
