/*
 * Checks a b-index from its stored bytes and lists its items through its iterators in both
 * directions. checkBindex goes from the root record to the head, walks the tree in key order, then
 * examines each node's block, and along the way collects the addresses the index holds to compare
 * them with the live allocations at the end. Faults are gathered into one text so that a single
 * run can report several, but a loop in the tree links ends the check at once.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <sstream>
#include <vector>

#include "support/TestDRAMSpace.hpp"

namespace tvx::test
{

    // The defaults ask for a settled index that is alone in its space; a caller loosens them for
    // an index caught between steps or sharing the space with other records.
    struct BindexCheck
    {
        // Between a predicate erase and compactNodes a block may be empty.
        bool allow_empty_blocks = false;
        // Compare the live allocations with the index's records (plus `also_live`).
        bool check_leaks = true;
        // Addresses the caller holds besides the index. They are checked both ways, so one that is
        // not allocated is reported as well. Unused when check_leaks is off.
        std::vector<std::uint64_t> also_live;
    };

    // Reads a b-index straight from its stored bytes (root, head, nodes, blocks, as
    // docs/records.md lays them out) and checks every invariant the index keeps:
    // the root's reserved bytes and reference counts zero, a sound tree (parent links,
    // extremes, node count), every block within its allocation with size <= capacity,
    // sorted, non-empty, its first item equivalent to the node's key, node keys
    // strictly increasing and equivalent items in one block, the item count the sum of
    // the sizes, and no allocation of the space that the index does not hold.
    template <typename IndexT>
    ::testing::AssertionResult checkBindex(TestDRAMSpace &space, const IndexT &index, const BindexCheck &check = {})
    {
        using T = typename IndexT::item_t;
        using Comp = typename IndexT::comp_t;
        const Comp comp;
        std::ostringstream errors;
        auto read = [&](std::uint64_t address, std::size_t size) { return space.bytesAt(address, size); };
        // Copies with memcpy because fields sit at unaligned offsets, such as 10 and 18 in the
        // root.
        auto u64At = [](const std::vector<std::uint8_t> &b, std::size_t at) {
            std::uint64_t v;
            std::memcpy(&v, b.data() + at, 8);
            return v;
        };
        auto u32At = [](const std::vector<std::uint8_t> &b, std::size_t at) {
            std::uint32_t v;
            std::memcpy(&v, b.data() + at, 4);
            return v;
        };
        const std::uint64_t root_address = index.getAddress();
        // 26 bytes: ten that must be zero, the head's address at 10 and the item count at 18.
        const auto root = read(root_address, 26);
        for (std::size_t i = 0; i < 10; ++i) {
            if (root[i] != 0) {
                errors << "root byte " << i << " is " << int(root[i]) << "; ";
            }
        }
        const std::uint64_t head = u64At(root, 10);
        const std::uint64_t count = u64At(root, 18);
        // Size of a node: parent, left and right links at 0, 8 and 16, the key at 24, then the
        // block's address. A 9-byte item gives 41 bytes with the block address at 33. The head is
        // read at the same size, though only its first 32 bytes are used.
        const std::size_t N = 32 + sizeof(T);
        const auto head_bytes = read(head, N);
        const std::uint64_t tree_root = u64At(head_bytes, 0);
        const std::uint32_t node_count = u32At(head_bytes, 24);
        const std::uint32_t max_count = u32At(head_bytes, 28);
        std::set<std::uint64_t> held = {root_address, head};
        std::vector<std::uint64_t> in_order;
        // An in-order walk that checks parent links and stops on a cycle.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> stack;
        std::uint64_t at = tree_root;
        // The top node's parent link must point to the head, so the walk starts with the head as
        // the expected parent.
        std::uint64_t parent = head;
        std::set<std::uint64_t> seen;
        while (at != 0 || !stack.empty()) {
            while (at != 0) {
                // Stops on an address met twice or on too many nodes. One node beyond the head's
                // count is let through: with a count of 3, a fourth node is left for the count
                // comparison below and a fifth ends the walk.
                if (!seen.insert(at).second || seen.size() > node_count + 1u) {
                    return ::testing::AssertionFailure() << errors.str() << "tree links loop at " << at;
                }
                const auto node = read(at, 24);
                if (u64At(node, 0) != parent) {
                    errors << "node " << at << " parent " << u64At(node, 0) << " not " << parent << "; ";
                }
                // Keeps the right link beside the node, so the node need not be read again once
                // its left subtree is done.
                stack.emplace_back(at, u64At(node, 16));
                parent = at;
                at = u64At(node, 8);
            }
            auto [node, right] = stack.back();
            stack.pop_back();
            in_order.push_back(node);
            // The right child must name this node as its parent, whatever node the walk of the
            // left subtree ended on.
            parent = node;
            at = right;
        }
        if (in_order.size() != node_count) {
            errors << "head counts " << node_count << " nodes, the tree links " << in_order.size() << "; ";
        }
        if (max_count < node_count) {
            errors << "maximum count " << max_count << " below the count; ";
        }
        // In an empty tree the head stands as its own leftmost and rightmost node.
        const std::uint64_t leftmost = in_order.empty() ? head : in_order.front();
        const std::uint64_t rightmost = in_order.empty() ? head : in_order.back();
        if (u64At(head_bytes, 8) != leftmost || u64At(head_bytes, 16) != rightmost) {
            errors << "head extremes wrong; ";
        }
        std::uint64_t total = 0;
        bool have_prev = false;
        T prev_key {};
        T prev_last {};
        for (std::uint64_t node : in_order) {
            held.insert(node);
            const auto bytes = read(node, N);
            T key;
            std::memcpy(static_cast<void *>(&key), bytes.data() + 24, sizeof(T));
            const std::uint64_t block = u64At(bytes, 24 + sizeof(T));
            // Negating the strict order catches equal keys as well as falling ones: 5 followed by
            // 5 is reported.
            if (have_prev && !comp(prev_key, key)) {
                errors << "node keys not increasing at " << node << "; ";
            }
            if (block == 0) {
                errors << "node " << node << " has no block; ";
                // Leaves the previous key as it was, so the next node is compared with the last
                // one whose block passed the checks up to its items. The skipped items are missing
                // from the total, so a count error may follow.
                continue;
            }
            held.insert(block);
            const auto header = read(block, 12);
            const std::uint32_t capacity = u32At(header, 0);
            const std::uint32_t size = u32At(header, 4);
            // Computed in 64 bits so that a damaged capacity cannot wrap around and pass. The 12
            // bytes are the block's header.
            if (12 + std::uint64_t(capacity) * sizeof(T) > TestDRAMSpace::PAGE) {
                errors << "block " << block << " runs past its page; ";
                continue;
            }
            // Must come before the items are read, since the size decides how many bytes that read
            // asks for.
            if (size > capacity) {
                errors << "block " << block << " size " << size << " above capacity " << capacity << "; ";
                continue;
            }
            if (size == 0 && !check.allow_empty_blocks) {
                errors << "block " << block << " is empty; ";
            }
            const auto items = read(block + 12, std::size_t(size) * sizeof(T));
            std::vector<T> block_items(size);
            if (size != 0) {
                std::memcpy(static_cast<void *>(block_items.data()), items.data(), items.size());
            }
            for (std::uint32_t i = 1; i < size; ++i) {
                // Equivalent neighbours are allowed within a block: 3, 3, 5 passes, while 3, 5, 4
                // is reported at index 2.
                if (comp(block_items[i], block_items[i - 1])) {
                    errors << "block " << block << " unsorted at " << i << "; ";
                }
            }
            if (size != 0) {
                // Compares by the index's order, not by bytes, so a key may differ from the first
                // item in parts the comparator ignores.
                if (comp(key, block_items[0]) || comp(block_items[0], key)) {
                    errors << "node " << node << " key not its first item; ";
                }
                // Equivalent items may not be split: if the block before ends in 7 and this one
                // starts with 7, comp(7, 7) is false and the pair is reported.
                if (have_prev && !comp(prev_last, block_items[0])) {
                    errors << "equivalent items in two blocks at " << node << "; ";
                }
                prev_last = block_items[size - 1];
            }
            total += size;
            prev_key = key;
            have_prev = true;
        }
        if (total != count) {
            errors << "count " << count << " but " << total << " items stored; ";
        }
        if (check.check_leaks) {
            // From here the two sets must match exactly: a live address not held is a leak, and a
            // held address not live is a link to a record that is not allocated.
            held.insert(check.also_live.begin(), check.also_live.end());
            const auto live = space.liveAllocations();
            const std::set<std::uint64_t> live_set(live.begin(), live.end());
            for (std::uint64_t a : live_set) {
                if (!held.count(a)) {
                    errors << "record " << a << " leaked; ";
                }
            }
            for (std::uint64_t a : held) {
                if (!live_set.count(a)) {
                    errors << "record " << a << " not allocated; ";
                }
            }
        }
        const std::string text = errors.str();
        // Success is judged by the text alone, so a new check has to append a message for its
        // fault to count.
        if (text.empty()) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << text;
    }

    // The items in iteration order, forward.
    template <typename IndexT> std::vector<typename IndexT::item_t> itemsOf(const IndexT &index)
    {
        std::vector<typename IndexT::item_t> items;
        for (auto it = index.begin(); it != index.end(); ++it) {
            items.push_back(*it);
        }
        return items;
    }

    // The items walked backward from end(), in ascending order again.
    template <typename IndexT> std::vector<typename IndexT::item_t> itemsBackward(const IndexT &index)
    {
        std::vector<typename IndexT::item_t> items;
        auto it = index.end();
        for (;;) {
            --it;
            // Relies on a step back from the first item giving end() again. On an empty index the
            // first step must already do so, and the result is empty.
            if (it == index.end()) {
                break;
            }
            items.push_back(*it);
        }
        std::reverse(items.begin(), items.end());
        return items;
    }

}
