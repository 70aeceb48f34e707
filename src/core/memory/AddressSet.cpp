/*
 * Implements the growing, emptying and swapping of a hash set whose nodes form one singly linked
 * list, with each used bucket pointing at the node before its first. Resize decisions come from
 * the libstdc++ rehash policy and the relinking follows its list order, because callers depend on
 * the iteration order. Nodes move between the list and the pool, while the bucket array belongs to
 * the set.
 */
#include "core/memory/AddressSet.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace tvx
{

    namespace
    {
        // The policy std::unordered_set grows by, with its state (the next resize) held outside.
        using Policy = std::__detail::_Prime_rehash_policy;

        // Rounded down, so the quotient in bucketOf can be too small but not too large, and its
        // loop makes up the rest. With count 13 and key 26 the multiply gives 1 instead of 2,
        // leaving 13, which one subtraction turns into bucket 0. The count must not be 0.
        std::uint64_t inverseOf(std::size_t count) { return ~std::uint64_t{0} / count; }
    }

    AddressSet::AddressSet(NodePool &pool)
        : m_pool(&pool)
    {
        // As a std::unordered_set made with no bucket hint.
        Policy policy;
        policy._M_next_resize = m_next_resize;
        const std::size_t count = policy._M_next_bkt(0);
        m_next_resize = policy._M_next_resize;
        setBuckets(std::make_unique<Node *[]>(count), count);
    }

    AddressSet::~AddressSet() { clear(); }

    // Array, count and inverse change together, since bucketOf would pick wrong buckets with an
    // inverse of another count.
    void AddressSet::setBuckets(std::unique_ptr<Node *[]> buckets, std::size_t count)
    {
        m_buckets = std::move(buckets);
        m_bucket_count = count;
        m_inverse = inverseOf(count);
    }

    bool AddressSet::grow()
    {
        Policy policy;
        policy._M_next_resize = m_next_resize;
        const auto [needed, count] = policy._M_need_rehash(m_bucket_count, m_size, 1);
        // Stored before the early return: the policy may raise the threshold without asking for a
        // rehash.
        m_next_resize = policy._M_next_resize;
        if (!needed) {
            return false;
        }
        rehash(count);
        return true;
    }

    void AddressSet::rehash(std::size_t count)
    {
        // Allocated before the list is touched, so a failed allocation leaves the links whole.
        auto buckets = std::make_unique<Node *[]>(count);
        const std::uint64_t inverse = inverseOf(count);
        Node *p = m_before_begin.m_next;
        m_before_begin.m_next = nullptr;
        std::size_t first_bucket = 0;
        while (p != nullptr) {
            Node *next = p->m_next;
            const std::size_t bucket = bucketOf(p->m_key, count, inverse);
            if (buckets[bucket] == nullptr) {
                p->m_next = m_before_begin.m_next;
                m_before_begin.m_next = p;
                buckets[bucket] = &m_before_begin;
                if (p->m_next != nullptr) {
                    // The node that was first in the list now follows p, so its bucket must point
                    // at p. first_bucket remembers which bucket that is.
                    buckets[first_bucket] = p;
                }
                first_bucket = bucket;
            } else {
                p->m_next = buckets[bucket]->m_next;
                buckets[bucket]->m_next = p;
            }
            p = next;
        }
        setBuckets(std::move(buckets), count);
    }

    void AddressSet::giveBack(Node *first) noexcept
    {
        for (Node *p = first; p != nullptr;) {
            // Read before the node is given back, as the pool may reuse its memory.
            Node *next = p->m_next;
            m_pool->give(p);
            p = next;
        }
    }

    // drain passes null to detach the chain and then gives the nodes back itself.
    void AddressSet::clear(Node *first) noexcept
    {
        giveBack(first);
        std::fill_n(m_buckets.get(), m_bucket_count, nullptr);
        m_before_begin.m_next = nullptr;
        m_size = 0;
    }

    void AddressSet::clear() noexcept
    {
        // An empty set's buckets are empty already.
        if (m_before_begin.m_next != nullptr) {
            clear(m_before_begin.m_next);
        }
    }

    void AddressSet::swap(AddressSet &other) noexcept
    {
        std::swap(m_pool, other.m_pool);
        std::swap(m_buckets, other.m_buckets);
        std::swap(m_bucket_count, other.m_bucket_count);
        std::swap(m_inverse, other.m_inverse);
        std::swap(m_size, other.m_size);
        std::swap(m_next_resize, other.m_next_resize);
        std::swap(m_before_begin.m_next, other.m_before_begin.m_next);
        // The bucket of each first node points at its own set's list head.
        if (m_before_begin.m_next != nullptr) {
            // Needs the count and inverse already swapped, as bucketOf uses them.
            m_buckets[bucketOf(m_before_begin.m_next->m_key)] = &m_before_begin;
        }
        if (other.m_before_begin.m_next != nullptr) {
            other.m_buckets[other.bucketOf(other.m_before_begin.m_next->m_key)] = &other.m_before_begin;
        }
    }

}
