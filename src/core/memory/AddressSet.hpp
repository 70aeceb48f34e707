#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

#include "core/memory/NodePool.hpp"

namespace tvx
{

    // A set of 64-bit addresses whose iteration order is that of
    // std::unordered_set<std::uint64_t> (the identity hash, prime bucket counts)
    // after the same inserts, clears and swaps: a flush frees in this order, and
    // the order decides how freed space merges and so the stored bytes. It finds
    // the bucket by a multiply instead of a division, which every insert did a few
    // times. Nodes come from a pool shared by sets that swap with each other.
    // Takes no lock.
    class AddressSet
    {
        struct Node
        {
            Node *m_next;
            std::uint64_t m_key;
        };

    public:
        class const_iterator
        {
        public:
            using iterator_category = std::input_iterator_tag;
            using value_type = std::uint64_t;
            using difference_type = std::ptrdiff_t;
            using pointer = const std::uint64_t *;
            using reference = std::uint64_t;

            explicit const_iterator(const Node *node) : m_node(node) {}
            std::uint64_t operator*() const { return m_node->m_key; }
            const_iterator &operator++()
            {
                m_node = m_node->m_next;
                return *this;
            }
            const_iterator operator++(int)
            {
                const_iterator before = *this;
                ++*this;
                return before;
            }
            bool operator==(const const_iterator &other) const { return m_node == other.m_node; }
            bool operator!=(const const_iterator &other) const { return m_node != other.m_node; }

        private:
            const Node *m_node;
        };

        // The pool must outlive the set.
        explicit AddressSet(NodePool &pool);
        AddressSet(const AddressSet &) = delete;
        AddressSet &operator=(const AddressSet &) = delete;
        ~AddressSet();

        // False when the address is in the set already.
        bool insert(std::uint64_t address)
        {
            std::size_t bucket = bucketOf(address);
            if (findIn(bucket, address)) {
                return false;
            }
            if (m_size + 1 > m_next_resize && grow()) {
                bucket = bucketOf(address);
            }
            Node *node = static_cast<Node *>(m_pool->take());
            node->m_key = address;
            link(bucket, node);
            ++m_size;
            return true;
        }

        template <typename It> void insert(It first, It last)
        {
            for (; first != last; ++first) {
                insert(*first);
            }
        }

        std::size_t count(std::uint64_t address) const { return m_size != 0 && findIn(bucketOf(address), address); }
        std::size_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        std::size_t bucket_count() const { return m_bucket_count; }
        // Gives the nodes back to the pool; keeps the buckets.
        void clear() noexcept;
        // Empties the set (as clear) and calls fn with each address in the set's
        // order, each node back in the pool before its call: one walk instead of a
        // walk and a clear. When fn throws, the addresses not yet passed are
        // dropped too.
        template <typename Fn> void drain(Fn &&fn)
        {
            Node *p = m_before_begin.m_next;
            clear(nullptr);
            try {
                while (p != nullptr) {
                    Node *next = p->m_next;
                    const std::uint64_t key = p->m_key;
                    m_pool->give(p);
                    p = next;
                    fn(key);
                }
            } catch (...) {
                giveBack(p);
                throw;
            }
        }
        // The sets must share one pool.
        void swap(AddressSet &other) noexcept;

        const_iterator begin() const { return const_iterator(m_before_begin.m_next); }
        const_iterator end() const { return const_iterator(nullptr); }

    private:
        NodePool *m_pool;
        // Each non-empty bucket holds the node before its first one (perhaps
        // m_before_begin), as the singly linked list of all nodes runs.
        std::unique_ptr<Node *[]> m_buckets;
        std::size_t m_bucket_count = 1;
        // floor((2^64 - 1) / bucket count): the quotient by one multiply, within a few.
        std::uint64_t m_inverse = ~std::uint64_t{0};
        std::size_t m_size = 0;
        // The element count that makes the next insert consult the rehash policy.
        std::size_t m_next_resize = 0;
        Node m_before_begin{nullptr, 0};

        std::size_t bucketOf(std::uint64_t key) const { return bucketOf(key, m_bucket_count, m_inverse); }
        static std::size_t bucketOf(std::uint64_t key, std::size_t count, std::uint64_t inverse)
        {
            __extension__ using u128 = unsigned __int128;
            const auto q = static_cast<std::uint64_t>((u128(key) * inverse) >> 64);
            std::uint64_t r = key - q * count;
            while (r >= count) {
                r -= count;
            }
            return static_cast<std::size_t>(r);
        }

        bool findIn(std::size_t bucket, std::uint64_t key) const
        {
            const Node *before = m_buckets[bucket];
            if (before == nullptr) {
                return false;
            }
            for (const Node *p = before->m_next;; p = p->m_next) {
                if (p->m_key == key) {
                    return true;
                }
                if (p->m_next == nullptr || bucketOf(p->m_next->m_key) != bucket) {
                    return false;
                }
            }
        }

        // A node goes first in its bucket; the first node of an empty bucket goes
        // first in the list.
        void link(std::size_t bucket, Node *node)
        {
            if (m_buckets[bucket] != nullptr) {
                node->m_next = m_buckets[bucket]->m_next;
                m_buckets[bucket]->m_next = node;
                return;
            }
            node->m_next = m_before_begin.m_next;
            m_before_begin.m_next = node;
            if (node->m_next != nullptr) {
                m_buckets[bucketOf(node->m_next->m_key)] = node;
            }
            m_buckets[bucket] = &m_before_begin;
        }

        // Asks the rehash policy about one more element; true when it rehashed.
        bool grow();
        void rehash(std::size_t count);
        void setBuckets(std::unique_ptr<Node *[]> buckets, std::size_t count);
        // Empty buckets and list head, the nodes from `first` on given back.
        void clear(Node *first) noexcept;
        void giveBack(Node *first) noexcept;
    };

}
