#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tvx
{

    // A node of a FixedList: links to the next older and the next newer node.
    template <typename T> struct FixedListNode
    {
        FixedListNode *m_older = nullptr;
        FixedListNode *m_newer = nullptr;
        T m_value {};
    };

    // A doubly linked least-recently-used list whose nodes come from a pool of its
    // own: no allocation while the pool has a free node. Node pointers stay valid
    // until resize, which moves every entry into a new pool.
    template <typename T> class FixedList
    {
    public:
        using Node = FixedListNode<T>;

        explicit FixedList(std::uint64_t node_count) { resize(node_count); }
        FixedList(const FixedList &) = delete;
        FixedList &operator=(const FixedList &) = delete;

        std::uint64_t size() const { return m_size; }
        bool empty() const { return m_size == 0; }
        std::uint64_t getPoolSize() const { return m_pool.size(); }
        // No free node is left.
        bool full() const { return m_free == nullptr; }
        Node *oldest() const { return m_oldest; }
        Node *newest() const { return m_newest; }

        // Links the value at the newest end. REQUIRES: !full().
        Node *pushNewest(T value)
        {
            Node *node = m_free;
            m_free = node->m_older;
            node->m_value = std::move(value);
            node->m_older = m_newest;
            node->m_newer = nullptr;
            if (m_newest) {
                m_newest->m_newer = node;
            } else {
                m_oldest = node;
            }
            m_newest = node;
            ++m_size;
            return node;
        }

        // REQUIRES: node is linked in this list.
        void moveToNewest(Node *node)
        {
            if (node == m_newest) {
                return;
            }
            unlink(node);
            node->m_older = m_newest;
            node->m_newer = nullptr;
            m_newest->m_newer = node;
            m_newest = node;
        }

        // Unlinks the node, returns it to the free chain and hands its value out.
        // REQUIRES: node is linked in this list.
        T erase(Node *node)
        {
            unlink(node);
            --m_size;
            T value = std::move(node->m_value);
            node->m_value = T {};
            node->m_newer = nullptr;
            node->m_older = m_free;
            m_free = node;
            return value;
        }

        // Drops every value; every node returns to the free chain.
        void clear()
        {
            while (m_oldest) {
                erase(m_oldest);
            }
        }

        // Moves all entries, oldest first, into a new pool of node_count nodes.
        // REQUIRES: node_count >= size().
        void resize(std::uint64_t node_count)
        {
            std::vector<Node> pool(node_count);
            std::uint64_t i = 0;
            for (Node *node = m_oldest; node; node = node->m_newer, ++i) {
                pool[i].m_value = std::move(node->m_value);
                pool[i].m_older = i ? &pool[i - 1] : nullptr;
                pool[i].m_newer = i + 1 < m_size ? &pool[i + 1] : nullptr;
            }
            m_oldest = m_size ? &pool[0] : nullptr;
            m_newest = m_size ? &pool[m_size - 1] : nullptr;
            m_free = nullptr;
            for (std::uint64_t j = node_count; j > m_size; --j) {
                pool[j - 1].m_older = m_free;
                m_free = &pool[j - 1];
            }
            m_pool = std::move(pool);
        }

    private:
        Node *m_newest = nullptr;
        Node *m_oldest = nullptr;
        std::uint64_t m_size = 0;
        std::vector<Node> m_pool;
        // Chained through m_older.
        Node *m_free = nullptr;

        void unlink(Node *node)
        {
            (node->m_older ? node->m_older->m_newer : m_oldest) = node->m_newer;
            (node->m_newer ? node->m_newer->m_older : m_newest) = node->m_older;
        }
    };

}
