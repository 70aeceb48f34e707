#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "core/collections/b_index/bindex_erase_iterator.hpp"
#include "core/collections/b_index/bindex_insert_iterator.hpp"
#include "core/collections/b_index/heap.hpp"
#include "core/collections/b_index/v_bindex_iterator.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/memory/config.hpp"

namespace tvx
{

    // What calculateStorageSize counts: the head record, the nodes (each node's record,
    // plus the head once more), and each block's whole record (its capacity).
    struct bindex_storage_size
    {
        std::uint64_t head_bytes = 0;
        std::uint64_t node_count = 0;
        std::uint64_t node_bytes = 0;
        std::uint64_t block_bytes = 0;
    };

    // The b-index: a persistent ordered collection of fixed-size items. A 26-byte root
    // record (item count, tree address) and a scapegoat tree whose nodes each hold a
    // lower bound and the address of a block, a sorted vector of up to the node
    // capacity items. The blocks in node order form one non-decreasing sequence; each
    // node's key is its block's first item; equivalent items never lie in two blocks,
    // so node keys strictly increase; no block is empty.
    //
    // The handle holds the root's pointer, the tree handle, the node capacity (from
    // the node bytes given, else the page size: (bytes - 12) / sizeof(T), 0 for 12
    // bytes or fewer) and an item-drop hook called with each item that leaves through
    // an erase or clear. It owns no record: destroying it writes and frees nothing.
    //
    // Operations that fail part-way leave a sound index whose item count is the number
    // of items stored: an allocation that fails frees what the operation allocated and
    // leaves the items as they were (a bulk call keeps the nodes it finished); a
    // throwing hook or callback keeps what was done before it. One thread at a time.
    template <typename T, typename AddrT = AddressType<std::uint64_t>, typename Comp = std::less<T>>
    class v_bindex : public v_object<typename bindex_types<T, AddrT, Comp>::bindex_container>
    {
    public:
        using traits = bindex_traits<T, AddrT, Comp>;
        using item_t = T;
        using addr_t = AddrT;
        using comp_t = Comp;
        using container_t = typename traits::container_t;
        using tree_t = typename traits::tree_t;
        using tree_iterator = typename traits::tree_iterator;
        using block_t = typename traits::block_t;
        using hook_t = typename traits::hook_t;
        using callback_t = typename traits::callback_t;
        using iterator = v_bindex_iterator<T, AddrT, Comp>;
        using const_iterator = v_bindex_const_iterator<T, AddrT, Comp>;
        using insert_iterator = bindex_insert_iterator<v_bindex>;
        template <typename KeyT> using erase_iterator = bindex_erase_iterator<v_bindex, KeyT>;

        static constexpr std::uint32_t NEW_BLOCK_CAPACITY = 8;
        // The size of a node record and of the head: links, a key and a block address.
        static constexpr std::uint64_t NODE_BYTES = sizeof(typename tree_t::head_t);

        // Creates an empty index: the root record (zeroed, both reference counts 0),
        // then the tree's head. A node capacity below 3 raises InternalException
        // "Block index node capacity below 3: " + n before anything is allocated.
        explicit v_bindex(Memspace &memspace, std::optional<std::uint64_t> node_bytes = {}, hook_t hook = {})
            : super_t(refuseSmallCapacity(memspace, nodeCapacity(memspace, node_bytes)))
            , m_node_capacity(nodeCapacity(memspace, node_bytes))
            , m_hook(std::move(hook))
        {
            attachTree([&] { return tree_t(memspace); });
        }

        // Opens an index: the root record is mapped at once. A root without a tree is
        // corrupt data.
        explicit v_bindex(mptr ptr, std::optional<std::uint64_t> node_bytes = {}, hook_t hook = {})
            : super_t(ptr)
            , m_node_capacity(nodeCapacity(ptr.m_memspace, node_bytes))
            , m_hook(std::move(hook))
        {
            const std::uint64_t tree = (*this)->m_sgtree_ptr;
            if (tree == 0) {
                Settings::decodeError();
            }
            m_tree = tree_t(ptr.m_memspace, tree);
        }

        // Opens the index at the address with the page's node capacity and no hook.
        explicit v_bindex(std::pair<Memspace *, AddrT> at)
            : v_bindex(mptr(*at.first, static_cast<std::uint64_t>(at.second)))
        {
        }

        // A new index in the vector's memory space holding the vector's items; the
        // vector is left alone.
        template <typename VectorAddrT>
        explicit v_bindex(const v_sorted_vector<T, VectorAddrT, Comp> &vector)
            : v_bindex(vector.getMemspace(), vector.getMemspace().getPageSize())
        {
            fill([&] {
                const auto &r = vector.record();
                bulkPushBack(r.begin(), r.end());
            });
        }

        // A new index holding the items of [begin, end), ascending (a small array of a
        // morphing index's inline forms).
        v_bindex(Memspace &memspace, const T *begin, const T *end) : v_bindex(memspace, memspace.getPageSize())
        {
            fill([&] { bulkPushBack(begin, end); });
        }

        // A copy of `source` in `target`: a new root with the source's item count, the
        // tree and every block copied whole; the node capacity and hook of the source
        // handle. The source is not written.
        v_bindex(Memspace &target, const v_bindex &source)
            : super_t(refuseSmallCapacity(target, source.m_node_capacity), std::uint64_t(0), source.size())
            , m_node_capacity(source.m_node_capacity)
            , m_hook(source.m_hook)
        {
            attachTree([&] { return tree_t(target, source.m_tree); });
        }

        // A second handle on the same index.
        v_bindex(const v_bindex &) = default;
        v_bindex &operator=(const v_bindex &) = default;

        Memspace &getMemspace() const { return super_t::getMemspace(); }
        std::uint64_t size() const { return (*this)->m_size; }
        bool empty() const { return m_tree.size() == 0; }
        std::uint32_t getNodeCapacity() const { return m_node_capacity; }
        const tree_t &getTree() const { return m_tree; }
        const hook_t &getHook() const { return m_hook; }

        // Raise or lower the item count by n (nothing written for 0), for callers that
        // drive the per-node steps themselves: a predicate erase leaves it to them.
        void addCount(std::uint64_t n)
        {
            if (n != 0) {
                this->modify().m_size += n;
            }
        }

        void subCount(std::uint64_t n)
        {
            if (n != 0) {
                this->modify().m_size -= n;
            }
        }

        // Drops the mappings of the root and the tree head, so that the next use maps
        // them afresh; nothing persistent changes.
        void detach() const
        {
            super_t::detach();
            m_tree.detach();
        }

        void commit() const
        {
            super_t::commit();
            m_tree.commit();
        }

        // Adds one item into the block of the node that covers it, before an
        // equivalent item the search meets. A block that reaches the node capacity is
        // split at the first boundary between different items above its middle (in
        // the last node, within its last 3 items); a full block without such a
        // boundary grows past the capacity.
        void insert(const T &item)
        {
            tree_iterator node = m_tree.lower_equal_bound(item);
            if (node == m_tree.end()) {
                if (m_tree.size() == 0) {
                    block_t block(getMemspace(), &item, &item + 1, NEW_BLOCK_CAPACITY, sv_state::plain, m_hook);
                    insertNode(item, block);
                    addCount(1);
                    return;
                }
                node = m_tree.begin();
            }
            block_t block = traits::openBlock(getMemspace(), node, m_hook);
            insertInto(node, block, item);
            addCount(1);
        }

        // Removes the item at `it` (the index's hook sees it first; a throwing hook
        // changes nothing): an emptied node goes, a lone node's block is compacted,
        // else the next block is appended when it fits. `it` is spent afterwards.
        // REQUIRES: `it` at an item of this index.
        void erase(iterator &it)
        {
            const bool empty = it.removeCurrent(m_hook);
            subCount(1);
            it.compactCurrent();
            if (empty) {
                it.m_block = block_t();
                removeNode(it.m_node);
                it.m_node = tree_iterator();
                return;
            }
            if (m_tree.size() == 1) {
                compactBlock(it.m_node, it.m_block);
                return;
            }
            tree_iterator next = it.m_node;
            ++next;
            if (!(next == m_tree.end())) {
                mergeNext(it.m_block, next);
            }
        }

        // Appends an ascending run whose first item is not below any stored item. Blocks
        // fill up to the node capacity; a new block starts only between an item and a
        // greater one and with one item at least, so a run of equivalent items stays in
        // one block (growing past the capacity). Nothing is compared against the
        // stored items or searched. REQUIRES: forward iterators.
        template <typename It> void bulkPushBack(It begin, It end)
        {
            if (begin == end) {
                return;
            }
            std::uint64_t remaining = std::uint64_t(std::distance(begin, end));
            std::uint64_t appended = 0;
            try {
                tree_iterator node;
                block_t block;
                if (m_tree.size() == 0) {
                    const std::uint64_t n = pushNode(begin, remaining, node, block);
                    appended += n;
                    remaining -= n;
                } else {
                    node = m_tree.end();
                    --node;
                    block = traits::openBlock(getMemspace(), node, m_hook);
                }
                while (remaining != 0) {
                    const auto &r = block.record();
                    const std::int64_t free = std::int64_t(m_node_capacity) - std::int64_t(r.size());
                    std::uint64_t n;
                    if (free >= 1) {
                        n = std::min<std::uint64_t>(std::uint64_t(free), remaining);
                        append(node, block, begin, n, m_node_capacity);
                    } else if (r.empty() || !Comp()(r.back(), *begin)) {
                        n = 1;
                        append(node, block, begin, n, std::nullopt);
                    } else {
                        n = pushNode(begin, remaining, node, block);
                    }
                    appended += n;
                    remaining -= n;
                }
            } catch (...) {
                addCount(appended);
                throw;
            }
            addCount(appended);
        }

        iterator begin() { return iterator(getMemspace(), m_tree.begin(), m_tree.begin(), m_tree.end()); }
        iterator end() { return iterator(getMemspace(), m_tree.end(), m_tree.begin(), m_tree.end()); }
        const_iterator begin() const
        {
            return const_iterator(getMemspace(), m_tree.begin(), m_tree.begin(), m_tree.end());
        }
        const_iterator end() const { return const_iterator(getMemspace(), m_tree.end(), m_tree.begin(), m_tree.end()); }

        // The stored item equivalent to the key, or end(). The key is an item, or what
        // an item is made from (a key_value's bare key; a signed hash as its unsigned
        // pattern). Only the covering node's block is searched. The block carries the
        // index's hook, so an erase through the result calls it.
        template <typename KeyT> iterator find(KeyT key) { return at<iterator>(itemOfKey<T>(key)); }
        template <typename KeyT> const_iterator find(KeyT key) const { return at<const_iterator>(itemOfKey<T>(key)); }

        // Copies the stored item equivalent to `item` (every byte) over it; false, and
        // `item` untouched, when there is none.
        bool findOne(T &item) const
        {
            auto [node, block, index] = lookup(item, false);
            if (block.isNull()) {
                return false;
            }
            item = block.at(index);
            return true;
        }

        // The greatest item not greater than the key within the node that covers it,
        // or end() (also when every item of that node is greater: earlier nodes are
        // not looked at).
        template <typename KeyT> iterator findLowerEqualBound(KeyT key)
        {
            const T probe = itemOfKey<T>(key);
            tree_iterator node = m_tree.lower_equal_bound(probe);
            if (node == m_tree.end()) {
                return end();
            }
            block_t block = traits::openBlock(getMemspace(), node, m_hook);
            const auto &r = block.record();
            const std::uint64_t i = sorted_search::lastNotAbove<T>(r.items(), 0, r.size(), probe, Comp(), r.size());
            if (i == r.size()) {
                return end();
            }
            return iterator(getMemspace(), node, m_tree.begin(), m_tree.end(), std::move(block),
                            static_cast<std::uint32_t>(i));
        }

        // Overwrites the stored item equivalent to `item` with it, in place (after
        // copying the old one through `old` when given); false, and nothing written,
        // when there is none. Node keys, sizes and the count stay; no hook runs.
        bool updateExisting(const T &item, T *old = nullptr)
        {
            auto [node, block, index] = lookup(item, false);
            if (block.isNull()) {
                return false;
            }
            if (old) {
                *old = block.at(index);
            }
            block.modifyRecord().set(index, item);
            return true;
        }

        bool isLastNode(tree_iterator node) const
        {
            ++node;
            return node == m_tree.end();
        }

        // Inserts the items of [begin, end), in any order, through a heap (input already
        // ascending is taken as it is): one insert iterator per node reached takes all
        // the items of that node at once.
        // Returns (items given, items inserted); the count grows by the inserted ones.
        // With `unique` items equivalent to stored ones or to each other go in once
        // (`update`: a stored item whose bytes differ is overwritten, uncounted).
        template <typename It>
        std::pair<std::uint32_t, std::uint32_t> bulkInsert(It begin, It end, bool unique, bool update,
                                                           callback_t *callback)
        {
            std::vector<T> input;
            for (; begin != end; ++begin) {
                input.push_back(*begin);
            }
            const auto given = static_cast<std::uint32_t>(input.size());
            std::uint32_t inserted = 0;
            try {
                // Input already in order needs no heap: it comes out the same way.
                if (std::is_sorted(input.begin(), input.end(), Comp())) {
                    sorted_run items {input};
                    insertAll(items, unique, update, callback, inserted);
                } else {
                    heap<T, Comp> items(16);
                    for (const T &item : input) {
                        items.push(item);
                    }
                    insertAll(items, unique, update, callback, inserted);
                }
            } catch (...) {
                addCount(inserted);
                throw;
            }
            addCount(inserted);
            return {given, inserted};
        }

        // Erases the stored items equivalent to the keys of [begin, end), in any order,
        // one erase iterator per node reached; keys below the first node or not stored
        // are dropped. The key pointer only names the key type. Returns the number
        // erased, taken off the count.
        template <typename It, typename KeyT = T>
        std::uint64_t bulkErase(It begin, It end, const KeyT * = nullptr, callback_t *callback = nullptr)
        {
            heap<KeyT, Comp> keys(16);
            for (; begin != end; ++begin) {
                keys.push(*begin);
            }
            std::uint64_t erased = 0;
            try {
                while (!keys.empty()) {
                    const std::uint64_t before = keys.size();
                    erase_iterator<KeyT> at(*this, keys.front());
                    if (at.isEnd()) {
                        keys.pop_front();
                        continue;
                    }
                    erased += at.bulkErase(keys, callback);
                    progressed(before, keys.size());
                }
            } catch (...) {
                subCount(erased);
                throw;
            }
            subCount(erased);
            return erased;
        }

        // After predicate erases: drops the nodes with empty blocks, then appends each
        // block to the one before it wherever it fits, left to right. Keys,
        // capacities and the count stay; no block is reallocated.
        void compactNodes()
        {
            for (tree_iterator it = m_tree.begin(); !(it == m_tree.end());) {
                tree_iterator next = it;
                ++next;
                if (traits::blockAddress(it) != 0 && traits::openBlock(getMemspace(), it, {}).record().empty()) {
                    removeNode(it);
                }
                it = next;
            }
            if (m_tree.size() == 0) {
                return;
            }
            tree_iterator current = m_tree.begin();
            tree_iterator next = current;
            ++next;
            while (!(next == m_tree.end())) {
                block_t block = traits::openBlock(getMemspace(), current, m_hook);
                if (mergeNext(block, next)) {
                    next = current;
                } else {
                    current = next;
                }
                ++next;
            }
        }

        // Removes every item: all hooks run first (a throwing hook changes nothing),
        // then every node and block is freed and the head written empty (its maximum
        // count kept). The root record and the head stay; the count becomes 0.
        void clear()
        {
            if (m_hook) {
                for (auto it = m_tree.begin(); !(it == m_tree.end()); ++it) {
                    if (traits::blockAddress(it) == 0) {
                        continue;
                    }
                    const block_t block = traits::openBlock(getMemspace(), it, {});
                    const auto &r = block.record();
                    for (std::uint64_t i = 0; i < r.size(); ++i) {
                        m_hook(r.at(i));
                    }
                }
            }
            dropNodes();
            this->modify().m_size = 0;
        }

        bindex_storage_size calculateStorageSize() const
        {
            bindex_storage_size result;
            result.head_bytes = NODE_BYTES;
            for (auto it = m_tree.begin(); !(it == m_tree.end()); ++it) {
                ++result.node_count;
                result.node_bytes += NODE_BYTES;
                if (traits::blockAddress(it) != 0) {
                    const block_t block = traits::openBlock(getMemspace(), it, {});
                    result.block_bytes += block_t::record_t::measure(block.capacity());
                }
            }
            result.node_bytes += NODE_BYTES;
            return result;
        }

    private:
        using super_t = v_object<container_t>;

        template <typename> friend class bindex_insert_iterator;
        template <typename, typename> friend class bindex_erase_iterator;

        tree_t m_tree;
        std::uint32_t m_node_capacity = 0;
        hook_t m_hook;

        static std::uint32_t nodeCapacity(Memspace &memspace, std::optional<std::uint64_t> node_bytes)
        {
            const auto bytes = static_cast<std::uint32_t>(node_bytes ? *node_bytes : memspace.getPageSize());
            return bytes > 12 ? (bytes - 12) / sizeof(T) : 0;
        }

        // Single inserts split a block only once it holds 3 items or more: below that
        // a block would grow without end.
        static Memspace &refuseSmallCapacity(Memspace &memspace, std::uint32_t capacity)
        {
            if (capacity < 3) {
                throwBlockIndexCapacity(capacity);
            }
            return memspace;
        }

        // Makes the tree and stores its address in the root; a failure frees the root.
        template <typename MakeTree> void attachTree(MakeTree &&make)
        {
            try {
                m_tree = make();
            } catch (...) {
                freeRoot();
                throw;
            }
            this->modify().m_sgtree_ptr = m_tree.getAddress();
        }

        // Runs the filling of a new index; a failure frees every record of it.
        template <typename Fill> void fill(Fill &&run)
        {
            try {
                run();
            } catch (...) {
                dropNodes();
                const std::uint64_t head = m_tree.getAddress();
                m_tree = tree_t();
                getMemspace().free(head);
                freeRoot();
                throw;
            }
        }

        void freeRoot()
        {
            Memspace &memspace = getMemspace();
            const std::uint64_t address = this->getAddress();
            this->m_mem_lock.release();
            this->m_address = 0;
            this->clearState();
            memspace.free(address);
        }

        // Frees every node and block (no hook) and writes the head empty.
        void dropNodes()
        {
            typename tree_t::node_t root = tree_t::traits::get_parent(m_tree.headNode());
            if (root.isNull() || root.getAddress() == m_tree.getAddress()) {
                return;
            }
            m_tree.destroyNode(root, m_tree.getAddress());
            m_tree.setEmpty();
        }


        // A bulk step that took nothing from its heap would repeat for ever: only
        // damaged nodes (keys out of order) lead there.
        static void progressed(std::uint64_t before, std::uint64_t after)
        {
            if (after >= before) {
                Settings::decodeError();
            }
        }

        // Ascending items taken front first, as from a heap.
        struct sorted_run
        {
            const std::vector<T> &m_items;
            std::uint64_t m_next = 0;

            bool empty() const { return m_next == m_items.size(); }
            std::uint64_t size() const { return m_items.size() - m_next; }
            const T &front() const { return m_items[m_next]; }
            void pop_front() { ++m_next; }
        };

        // One insert iterator per node reached until the source is empty; `inserted`
        // grows with each finished node.
        template <typename Source>
        void insertAll(Source &items, bool unique, bool update, callback_t *callback, std::uint32_t &inserted)
        {
            while (!items.empty()) {
                const std::uint64_t before = items.size();
                insert_iterator at(*this, items.front());
                inserted += at.bulkInsert(items, unique, update, callback);
                progressed(before, items.size());
            }
        }

        struct found
        {
            tree_iterator node;
            block_t block;
            std::uint32_t index = 0;
        };

        // The covering node and the index of an item equivalent to the key in its
        // block; a null block when there is none.
        found lookup(const T &key, bool with_hook) const
        {
            tree_iterator node = m_tree.lower_equal_bound(key);
            if (node == m_tree.end()) {
                return {};
            }
            block_t block = traits::openBlock(getMemspace(), node, with_hook ? m_hook : hook_t());
            const auto &r = block.record();
            const std::uint64_t i = r.find(key);
            if (i == r.size()) {
                return {};
            }
            return {node, std::move(block), static_cast<std::uint32_t>(i)};
        }

        template <typename It> It at(const T &key) const
        {
            auto [node, block, index] = lookup(key, true);
            if (block.isNull()) {
                return It(getMemspace(), m_tree.end(), m_tree.begin(), m_tree.end());
            }
            return It(getMemspace(), node, m_tree.begin(), m_tree.end(), std::move(block), index);
        }

        // Links a node keyed by `key` holding `block`; a failure frees the block.
        tree_iterator insertNode(const T &key, block_t &block)
        {
            try {
                return m_tree.insert_equal(key, AddrT(block.getAddress()));
            } catch (...) {
                freeBlock(block);
                throw;
            }
        }

        // Frees a block record without calling any hook.
        void freeBlock(block_t &block)
        {
            block.setHook({});
            block.destroy();
        }

        void insertInto(tree_iterator &node, block_t &block, const T &item)
        {
            const std::uint32_t size = block.record().size();
            const bool full = size >= m_node_capacity;
            if (block.growVector(std::uint64_t(size) + 1,
                                 full ? std::nullopt : std::optional<std::uint32_t>(m_node_capacity))) {
                traits::setBlock(node, block.getAddress());
            }
            auto &r = block.modifyRecord();
            const std::uint64_t pos = r.search(item);
            r.insertAt(pos, item);
            if (r.size() >= m_node_capacity) {
                try {
                    split(node, block);
                } catch (...) {
                    block.modifyRecord().eraseAt(pos);
                    throw;
                }
            }
            if (Comp()(item, traits::keyOf(node))) {
                traits::setKey(node, item);
            }
        }

        // Splits a full block at the first boundary between different items above
        // its middle (4 items from the end in the last node); no boundary, no split.
        // The old block is cut only once the new node holds the new block.
        void split(tree_iterator &node, block_t &block)
        {
            const Comp comp;
            const auto &r = block.record();
            const std::uint32_t size = r.size();
            const std::uint32_t s = isLastNode(node) && size > 4 ? size - 4 : size / 2;
            std::uint32_t k = s + 1;
            while (k < size && !comp(r.at(k - 1), r.at(k))) {
                ++k;
            }
            if (k >= size) {
                return;
            }
            block_t fresh(tag_create(), getMemspace(), r.itemAt(k), size - k, r.capacity(), r.state(), m_hook);
            insertNode(r.at(k), fresh);
            block.modifyRecord().m_size = k;
        }

        // Takes a node out of the tree and frees it with its block (no hook).
        void removeNode(tree_iterator &node)
        {
            m_tree.unlink(node.node());
            node.node().destroy();
        }

        // As the iterator's compaction: a smaller block that cannot be made leaves
        // the block as it is.
        void compactBlock(tree_iterator &node, block_t &block)
        {
            bool moved = false;
            try {
                moved = block.compact();
            } catch (...) {
                return;
            }
            if (moved) {
                traits::setBlock(node, block.getAddress());
            }
        }

        // Appends the next node's block to `block` when its free slots hold it, and
        // frees the next node with its block; true when merged.
        bool mergeNext(block_t &block, tree_iterator &next)
        {
            block_t other = traits::openBlock(getMemspace(), next, {});
            const auto &from = other.record();
            const auto &r = block.record();
            if (std::uint32_t(r.capacity() - r.size()) < from.size()) {
                return false;
            }
            block.modifyRecord().append(from.items(), from.size());
            other = block_t();
            removeNode(next);
            return true;
        }

        // Starts a new last node with the next items: up to the node capacity, one at
        // least, in a block of 8 slots grown as appends would grow it.
        template <typename It> std::uint64_t pushNode(It &begin, std::uint64_t remaining, tree_iterator &node,
                                                     block_t &block)
        {
            const std::uint64_t n = std::min<std::uint64_t>(std::max<std::uint32_t>(m_node_capacity, 1), remaining);
            std::vector<T> items;
            items.reserve(n);
            for (std::uint64_t i = 0; i < n; ++i, ++begin) {
                items.push_back(*begin);
            }
            const std::uint64_t capacity =
                n <= NEW_BLOCK_CAPACITY ? NEW_BLOCK_CAPACITY : block_t::grownCapacity(NEW_BLOCK_CAPACITY, n, m_node_capacity);
            block_t fresh(getMemspace(), items.data(), items.data() + n, capacity, sv_state::plain, m_hook);
            node = insertNode(items.front(), fresh);
            block = std::move(fresh);
            return n;
        }

        // Copies the next n items behind the block's items, growing it up to the limit.
        template <typename It>
        void append(tree_iterator &node, block_t &block, It &begin, std::uint64_t n,
                    std::optional<std::uint32_t> limit)
        {
            const std::uint64_t size = block.record().size();
            if (block.growVector(size + n, limit)) {
                traits::setBlock(node, block.getAddress());
            }
            auto &r = block.modifyRecord();
            r.checkRoom(n);
            for (std::uint64_t i = 0; i < n; ++i, ++begin) {
                r.set(size + i, *begin);
            }
            r.m_size += static_cast<std::uint32_t>(n);
        }
    };

}
