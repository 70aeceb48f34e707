#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <numeric>
#include <vector>

namespace tvx
{

    // The ascending order of the items of recently searched unsorted nodes of a
    // read/write lookup tree, carried through the appends the tree makes to them.
    // A node that takes an append before each search (a commit writing ascending
    // pages) is never sorted, so every search would scan its heap; through an
    // order it bisects instead. An order is built on the second search of a node
    // since its entry began and holds only items that all compare distinct, so a
    // search through it finds the very item the scan would (a node with equal
    // items is scanned). An entry is good while the memory space's mapping epoch
    // stands (a load puts other bytes under nodes) and its node's count, layout
    // and sortedness are as the entry says; the tree drops it where it sorts or
    // splits the node, and drops them all at detach. Not thread-safe: a read/write
    // tree's lookups need the exclusion of its inserts anyway. D: the heap's arity.
    template <typename SizeT, int D> class SGB_KeptOrders
    {
    public:
        // Nodes with fewer items are scanned: keeping an order costs more.
        static constexpr std::size_t MIN_ORDERED = 32;
        static constexpr std::size_t SLOTS = 8;

        struct Entry
        {
            std::uint64_t m_address = 0;
            std::uint64_t m_epoch = 0;
            std::size_t m_count = 0;
            bool m_backwards = false;
            // Searches since the entry began; an order is built on the second.
            std::uint32_t m_scans = 0;
            // The items compare equal somewhere: no order for this entry.
            bool m_refused = false;
            // rank -> logical index, and logical index -> rank; empty: not built.
            std::vector<SizeT> m_order;
            std::vector<SizeT> m_rank;

            bool built() const { return !m_order.empty(); }
        };

        // The order of the unsorted node (at least MIN_ORDERED items), null when
        // it is to be scanned; counts the search.
        template <typename NodeT, typename CompT>
        const std::vector<SizeT> *find(const NodeT &node, std::uint64_t address, std::uint64_t slot_key,
                                       std::uint64_t epoch, const CompT &comp)
        {
            Entry &entry = m_entries[slot_key % SLOTS];
            const std::size_t n = node.m_count;
            if (!matches(entry, node, address, epoch)) {
                entry.m_address = address;
                entry.m_epoch = epoch;
                entry.m_count = n;
                entry.m_backwards = node.isBackwards();
                entry.m_scans = 1;
                entry.m_refused = false;
                entry.m_order.clear();
                entry.m_rank.clear();
                return nullptr;
            }
            if (entry.built()) {
                return &entry.m_order;
            }
            if (entry.m_refused || ++entry.m_scans < 2) {
                return nullptr;
            }
            build(entry, node, comp);
            return entry.built() ? &entry.m_order : nullptr;
        }

        // What an append of the item to the node needs from its entry, taken
        // before the append: the entry (null: none to carry) and the item's rank.
        struct Pending
        {
            Entry *m_entry = nullptr;
            std::size_t m_rank = 0;
            bool m_drop = false;
        };

        template <typename NodeT, typename ItemT, typename CompT>
        Pending beforeAppend(const NodeT &node, std::uint64_t address, std::uint64_t slot_key, std::uint64_t epoch,
                             const ItemT &item, const CompT &comp)
        {
            Entry &entry = m_entries[slot_key % SLOTS];
            if (node.isSorted() || !matches(entry, node, address, epoch)) {
                // An append to a sorted node makes a heap no entry describes.
                if (entry.m_address == address) {
                    entry = Entry();
                }
                return {};
            }
            Pending pending{&entry, 0, false};
            if (!entry.built()) {
                return pending;
            }
            const auto &order = entry.m_order;
            const auto at = std::upper_bound(order.begin(), order.end(), item,
                                             [&](const ItemT &key, SizeT i) { return comp(key, *node.at(i)); });
            pending.m_rank = static_cast<std::size_t>(at - order.begin());
            // An item equal to one kept: the scan's pick among equals is not kept.
            pending.m_drop = pending.m_rank > 0 && !comp(*node.at(order[pending.m_rank - 1]), item);
            return pending;
        }

        // Carries the entry through the append, the item having come to rest at
        // logical index `rested` (moving the items on its way down one level).
        template <typename NodeT> void afterAppend(const Pending &pending, const NodeT &node, std::size_t rested)
        {
            Entry *entry = pending.m_entry;
            if (entry == nullptr) {
                return;
            }
            const std::size_t n = entry->m_count;
            entry->m_count = n + 1;
            if (!entry->built()) {
                return;
            }
            if (pending.m_drop || node.m_count != n + 1) {
                *entry = Entry();
                return;
            }
            auto &order = entry->m_order;
            auto &rank = entry->m_rank;
            rank.resize(n + 1);
            // Each parent on the item's way up moved down to the child it passed.
            for (std::size_t x = n; x != rested;) {
                if (x == 0) {
                    // Not on the way up: not the append this entry expects.
                    *entry = Entry();
                    return;
                }
                const std::size_t parent = (x - 1) / D;
                const SizeT r = rank[parent];
                order[r] = static_cast<SizeT>(x);
                rank[x] = r;
                x = parent;
            }
            order.insert(order.begin() + static_cast<std::ptrdiff_t>(pending.m_rank), static_cast<SizeT>(rested));
            for (std::size_t r = pending.m_rank; r <= n; ++r) {
                rank[order[r]] = static_cast<SizeT>(r);
            }
            keepRoom(*entry);
        }

        // The node at the address is sorted, split or left: its entry is stale.
        void drop(std::uint64_t address, std::uint64_t slot_key)
        {
            Entry &entry = m_entries[slot_key % SLOTS];
            if (entry.m_address == address) {
                entry = Entry();
            }
        }

        void clear() { m_entries.fill(Entry()); }

        // For tests: whether every built order has room for one more item.
        bool builtOrdersHaveRoom() const
        {
            return std::all_of(m_entries.begin(), m_entries.end(), [](const Entry &e) {
                return !e.built() ||
                       (e.m_order.capacity() > e.m_order.size() && e.m_rank.capacity() > e.m_rank.size());
            });
        }

        // For tests: how many entries hold a built order.
        std::size_t builtCount() const
        {
            return static_cast<std::size_t>(
                std::count_if(m_entries.begin(), m_entries.end(), [](const Entry &e) { return e.built(); }));
        }

    private:
        std::array<Entry, SLOTS> m_entries;

        // An append carries a built order with the item already in the node, where
        // a failed allocation would leave an order that still matches the node:
        // the room for it is made beforehand, or the order is dropped.
        static void keepRoom(Entry &entry)
        {
            try {
                for (auto *v : {&entry.m_order, &entry.m_rank}) {
                    if (v->capacity() == v->size()) {
                        v->reserve(2 * v->size() + 1);
                    }
                }
            } catch (const std::bad_alloc &) {
                entry = Entry();
            }
        }

        template <typename NodeT>
        static bool matches(const Entry &entry, const NodeT &node, std::uint64_t address, std::uint64_t epoch)
        {
            return entry.m_address == address && entry.m_epoch == epoch && entry.m_count == node.m_count &&
                   entry.m_backwards == node.isBackwards();
        }

        template <typename NodeT, typename CompT> static void build(Entry &entry, const NodeT &node, const CompT &comp)
        {
            const std::size_t n = node.m_count;
            std::vector<SizeT> order(n);
            std::iota(order.begin(), order.end(), SizeT(0));
            std::sort(order.begin(), order.end(), [&](SizeT a, SizeT b) { return comp(*node.at(a), *node.at(b)); });
            for (std::size_t r = 1; r < n; ++r) {
                if (!comp(*node.at(order[r - 1]), *node.at(order[r]))) {
                    entry.m_refused = true;
                    return;
                }
            }
            std::vector<SizeT> rank(n);
            for (std::size_t r = 0; r < n; ++r) {
                rank[order[r]] = static_cast<SizeT>(r);
            }
            // Room for the next append (see keepRoom).
            order.reserve(n + 1);
            rank.reserve(n + 1);
            entry.m_order = std::move(order);
            entry.m_rank = std::move(rank);
        }
    };

}
