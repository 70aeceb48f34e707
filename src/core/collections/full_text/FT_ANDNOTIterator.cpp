/*
 * Walks the keys of a base iterator and skips those that a negated iterator also holds. The base
 * alone decides the position, the current key and the end. Once positioned, a negated iterator
 * that still has keys is represented in m_heap by a raw pointer and its cached key, and the heap's
 * top is the next key that could exclude a base key. A move steps or joins the base, then asks
 * inResult, which pulls lagging negated iterators up to the base key. detach saves the base key
 * and drops the heap; assureAttached joins the members back to that key before further use.
 */
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/utils/sha256.hpp"

namespace tvx
{

    // Takes ownership of the inner iterators, the first being the base. An empty list is refused
    // before anything reads front(). With defer set the base stays where it stands and the heap
    // stays empty, since position() is what fills it and moves to the first key in the result.
    template <typename KeyT>
    FT_ANDNOTIterator<KeyT>::FT_ANDNOTIterator(std::uint64_t uid, Iterators &&iterators, int direction, bool defer)
        : super_t(uid)
        , m_direction(direction)
        , m_iterators(std::move(iterators))
    {
        iterators.clear();
        if (m_iterators.empty()) {
            THROWF(InputException) << "Needed at least 1 inner-iterator";
        }
        if (!defer) {
            position();
        }
    }

    template <typename KeyT>
    FT_ANDNOTIterator<KeyT>::FT_ANDNOTIterator(Iterators &&iterators, int direction, bool defer)
        : FT_ANDNOTIterator(FT_IteratorBase::nextUID(), std::move(iterators), direction, defer)
    {
    }

    // Forward keeps the smallest key in front, backward the largest.
    template <typename KeyT> bool FT_ANDNOTIterator<KeyT>::before(const HeapItem &a, const HeapItem &b) const
    {
        return m_direction > 0 ? a < b : a > b;
    }

    // Restores the heap order below slot i after that slot's key has moved on or been replaced.
    // Forward, keys [7,3,9] with i = 0 pick child 3, swap to [3,7,9], and stop at slot 1, whose
    // first child would be slot 3, past the end.
    template <typename KeyT> void FT_ANDNOTIterator<KeyT>::siftDown(std::size_t i) const
    {
        const std::size_t n = m_heap.size();
        for (;;) {
            const std::size_t l = 2 * i + 1;
            if (l >= n) {
                return;
            }
            std::size_t c = l;
            if (l + 1 < n && before(m_heap[l + 1], m_heap[l])) {
                c = l + 1;
            }
            if (!before(m_heap[c], m_heap[i])) {
                return;
            }
            std::swap(m_heap[c], m_heap[i]);
            i = c;
        }
    }

    // Fills the heap from the negated iterators that still hold a key, then moves to the first
    // result. A base at its end needs no heap and must not be asked for a key, hence the early
    // return. The raw pointers in the entries stay valid because m_iterators keeps owning those
    // objects and is not changed after construction.
    template <typename KeyT> void FT_ANDNOTIterator<KeyT>::position()
    {
        if (m_iterators.front()->isEnd()) {
            return;
        }
        m_heap.reserve(m_iterators.size() - 1);
        for (std::size_t i = 1; i < m_iterators.size(); ++i) {
            if (!m_iterators[i]->isEnd()) {
                m_heap.push_back({m_iterators[i].get(), m_iterators[i]->getKey()});
            }
        }
        updateWithHeap();
    }

    // Orders the heap anew and makes sure the base stands on a key in the result, stepping on if
    // it does not. The base must not be at its end, because its key is read at once; callers check
    // that or have just joined it successfully. Returns false when the base runs out.
    template <typename KeyT> bool FT_ANDNOTIterator<KeyT>::updateWithHeap() const
    {
        // std::make_heap puts the greatest element in front, so the arguments to before are
        // swapped to get the smallest key there when walking forward and the largest when walking
        // backward, the same order siftDown keeps.
        std::make_heap(m_heap.begin(), m_heap.end(),
                       [this](const HeapItem &a, const HeapItem &b) { return before(b, a); });
        if (inResult(m_iterators.front()->getKey(), m_direction)) {
            return true;
        }
        return next(m_direction);
    }

    // Decides whether no negated iterator holds key, moving only those whose cached key the walk
    // has already passed. Each turn settles the answer, brings the top to key or beyond, or
    // removes an exhausted entry. Backward over base 9,7,5,3 with {7} and {3,4} negated: 9 passes
    // since the top is 7; 7 equals the top and is cut; at 5 the {7} entry fails its join and
    // leaves, and top 4 lets 5 pass; at 3 the other joins to 3 and cuts it.
    template <typename KeyT> bool FT_ANDNOTIterator<KeyT>::inResult(KeyT key, int direction) const
    {
        for (;;) {
            if (m_heap.empty()) {
                return true;
            }
            HeapItem &t = m_heap.front();
            // The matching entry stays in the heap unmoved, so a base that yields the same key
            // again has it rejected again.
            if (t.key == key) {
                return false;
            }
            // The top is the nearest of the cached keys, so once it lies beyond key the other
            // entries do too and need no look.
            if (direction > 0 ? key < t.key : t.key < key) {
                return true;
            }
            // The cached key must be refreshed before sifting, since the heap compares the cached
            // keys and not the iterators.
            if (t.iterator->join(key, direction)) {
                t.key = t.iterator->getKey();
                siftDown(0);
            } else {
                // An exhausted iterator is replaced by the last entry, which then sinks to its
                // place. With a single entry the assignment changes nothing and pop_back empties
                // the heap.
                m_heap.front() = m_heap.back();
                m_heap.pop_back();
                if (m_heap.empty()) {
                    return true;
                }
                siftDown(0);
            }
        }
    }

    // Steps the base at least once, then until its key is in the result or it ends. It works on a
    // const object because the inner iterators are reached through unique_ptr, which does not pass
    // constness on, and the heap is mutable. The base must stand on a key when out is given.
    template <typename KeyT> bool FT_ANDNOTIterator<KeyT>::next(int direction, void *out) const
    {
        IteratorType &base = *m_iterators.front();
        // The key is copied out before the move, so the caller receives the key being left and not
        // the one reached. out needs room for sizeof(KeyT) bytes.
        if (out) {
            const KeyT key = base.getKey();
            std::memcpy(out, &key, sizeof(KeyT));
        }
        for (;;) {
            if (direction > 0) {
                ++base;
            } else {
                --base;
            }
            if (base.isEnd()) {
                return false;
            }
            if (inResult(base.getKey(), direction)) {
                return true;
            }
        }
    }

    // Brings the members back to the saved key after a detach, then on to the first key still in
    // the result. If backward base 9,7,5,3 was left at 5 and a negated list has gained 5
    // meanwhile, the base joins to 5, the heap's top is 5 as well, and the walk resumes at 3.
    template <typename KeyT> void FT_ANDNOTIterator<KeyT>::reattach() const
    {
        m_detached = false;
        m_heap.clear();
        IteratorType &base = *m_iterators.front();
        // No saved key means the base was at its end when detached, so it is ended again instead
        // of starting over.
        if (!m_saved_key) {
            base.stop();
            return;
        }
        if (!base.join(*m_saved_key, m_direction)) {
            base.stop();
            return;
        }
        // The negated iterators join to the saved key even if the base landed further on; inResult
        // moves them the rest of the way when needed. Those with nothing left from there get no
        // entry.
        for (std::size_t i = 1; i < m_iterators.size(); ++i) {
            if (m_iterators[i]->join(*m_saved_key, m_direction) && !m_iterators[i]->isEnd()) {
                m_heap.push_back({m_iterators[i].get(), m_iterators[i]->getKey()});
            }
        }
        updateWithHeap();
    }

    template <typename KeyT> bool FT_ANDNOTIterator<KeyT>::isEnd() const
    {
        assureAttached();
        return m_iterators.front()->isEnd();
    }

    template <typename KeyT> KeyT FT_ANDNOTIterator<KeyT>::getKey() const
    {
        assureAttached();
        return m_iterators.front()->getKey();
    }

    // The untyped step goes backward whatever m_direction holds; operator++ is the forward one.
    template <typename KeyT> void FT_ANDNOTIterator<KeyT>::next(void *out) { next(-1, out); }

    template <typename KeyT> void FT_ANDNOTIterator<KeyT>::operator++()
    {
        assureAttached();
        next(1);
    }

    template <typename KeyT> void FT_ANDNOTIterator<KeyT>::operator--()
    {
        assureAttached();
        next(-1);
    }

    // Forward mirrors backward: the first key at or above `key` that is in the result.
    template <typename KeyT> bool FT_ANDNOTIterator<KeyT>::join(KeyT key, int)
    {
        assureAttached();
        // The direction argument is ignored in favour of the iterator's own, since the heap is
        // ordered for m_direction. Zero counts as backward, as in before.
        const int direction = m_direction > 0 ? 1 : -1;
        if (!m_iterators.front()->join(key, direction)) {
            return false;
        }
        if (inResult(m_iterators.front()->getKey(), direction)) {
            return true;
        }
        return next(direction);
    }

    template <typename KeyT> void FT_ANDNOTIterator<KeyT>::joinBound(KeyT)
    {
        THROWF(InternalException) << "FT_ANDNOTIterator::joinBound not supported";
    }

    template <typename KeyT> std::optional<KeyT> FT_ANDNOTIterator<KeyT>::peek(KeyT) const
    {
        throw std::runtime_error("FT_ANDNOTIterator::peek not implemented");
    }

    template <typename KeyT> bool FT_ANDNOTIterator<KeyT>::isNextKeyDuplicated() const
    {
        return m_iterators.front()->isNextKeyDuplicated();
    }

    template <typename KeyT> bool FT_ANDNOTIterator<KeyT>::limitBy(KeyT key)
    {
        assureAttached();
        const bool r = m_iterators.front()->limitBy(key);
        if (!r) {
            return false;
        }
        // The limit can move or end a negated iterator, so the entries are collected afresh with
        // keys read after the call. One that refuses the limit is dropped, having nothing left to
        // exclude. The new list is in no heap order until updateWithHeap runs.
        std::vector<HeapItem> kept;
        for (const HeapItem &item : m_heap) {
            if (item.iterator->limitBy(key)) {
                kept.push_back({item.iterator, item.iterator->getKey()});
            }
        }
        m_heap = std::move(kept);
        // A base at its end (leaves accept a limit there) has no key to check.
        if (!m_iterators.front()->isEnd()) {
            updateWithHeap();
        }
        return r;
    }

    // Ending the base is enough, because isEnd looks at nothing else. Attaching first matters:
    // otherwise the next isEnd would join the base back to the saved key and undo the stop.
    template <typename KeyT> void FT_ANDNOTIterator<KeyT>::stop()
    {
        assureAttached();
        m_iterators.front()->stop();
    }

    // Searches itself first, then the members depth first in their order; the first match wins and
    // null means no match.
    template <typename KeyT> FT_IteratorBase *FT_ANDNOTIterator<KeyT>::find(std::uint64_t uid)
    {
        assureAttached();
        if (uid == this->getUID()) {
            return this;
        }
        for (auto &inner : m_iterators) {
            if (auto *found = inner->find(uid)) {
                return found;
            }
        }
        return nullptr;
    }

    // Holds only if the predicate accepts this iterator and the whole tree below it; the first
    // refusal ends the search.
    template <typename KeyT> bool FT_ANDNOTIterator<KeyT>::findBy(const Predicate &predicate) const
    {
        if (!predicate(*this)) {
            return false;
        }
        for (const auto &inner : m_iterators) {
            if (!inner->findBy(predicate)) {
                return false;
            }
        }
        return true;
    }

    template <typename KeyT> void FT_ANDNOTIterator<KeyT>::scanQueryTree(const ScanFunction &scan, int depth) const
    {
        scan(this, depth);
        for (const auto &inner : m_iterators) {
            inner->scanQueryTree(scan, depth + 1);
        }
    }

    template <typename KeyT> std::uint64_t FT_ANDNOTIterator<KeyT>::getDepth() const
    {
        std::uint64_t deepest = 0;
        for (const auto &inner : m_iterators) {
            deepest = std::max(deepest, inner->getDepth());
        }
        return 1 + deepest;
    }

    template <typename KeyT>
    void FT_ANDNOTIterator<KeyT>::forNot(const std::function<bool(const IteratorType &)> &visitor) const
    {
        for (std::size_t i = 1; i < m_iterators.size(); ++i) {
            if (!visitor(*m_iterators[i])) {
                return;
            }
        }
    }

    // Offers itself to the mutator first, and passes it down to the base only if the first flag
    // comes back false. The negated iterators are not offered.
    template <typename KeyT>
    std::pair<bool, bool> FT_ANDNOTIterator<KeyT>::mutateInner(const MutateFunction &mutator)
    {
        assureAttached();
        const std::pair<bool, bool> r = mutator(*this);
        if (r.first) {
            return r;
        }
        const std::pair<bool, bool> r2 = m_iterators.front()->mutateInner(mutator);
        if (!r2.first || !r2.second) {
            return r2;
        }
        // The base may now stand on a different key, so that key is checked against the negated
        // ones, and the second flag reports whether a key in the result remains.
        if (inResult(m_iterators.front()->getKey(), m_direction)) {
            return {true, true};
        }
        return {true, next(m_direction)};
    }

    // The copy keeps this iterator's UID, so find locates it under the same number. It is
    // positioned at once from fresh inner iterators in the given direction, which leaves this
    // one's position alone.
    template <typename KeyT>
    std::unique_ptr<typename FT_ANDNOTIterator<KeyT>::super_t> FT_ANDNOTIterator<KeyT>::beginTyped(int direction) const
    {
        assureAttached();
        Iterators copies;
        copies.reserve(m_iterators.size());
        for (const auto &inner : m_iterators) {
            copies.push_back(inner->beginTyped(direction));
        }
        return std::make_unique<FT_ANDNOTIterator>(this->getUID(), std::move(copies), direction, false);
    }

    template <typename KeyT>
    std::unique_ptr<typename FT_ANDNOTIterator<KeyT>::super_t> FT_ANDNOTIterator<KeyT>::beginNot(int direction) const
    {
        FT_ORXIteratorFactory<KeyT, KeyT> factory;
        for (std::size_t i = 1; i < m_iterators.size(); ++i) {
            factory.add(m_iterators[i]->beginTyped(direction));
        }
        return factory.release(direction, false);
    }

    // The key is saved before the members detach, and the heap goes because its cached keys may be
    // outdated on return. A second call in a row returns early, so the key saved by the first one
    // survives.
    template <typename KeyT> void FT_ANDNOTIterator<KeyT>::detach()
    {
        if (m_detached) {
            return;
        }
        m_saved_key.reset();
        if (!m_iterators.front()->isEnd()) {
            m_saved_key = m_iterators.front()->getKey();
        }
        for (auto &inner : m_iterators) {
            inner->detach();
        }
        m_heap.clear();
        m_detached = true;
    }

    template <typename KeyT> std::ostream &FT_ANDNOTIterator<KeyT>::dump(std::ostream &os) const
    {
        assureAttached();
        os << "ANDNOT@" << static_cast<const void *>(this) << "[";
        for (std::size_t i = 0; i < m_iterators.size(); ++i) {
            if (i > 0) {
                os << ",";
            }
            m_iterators[i]->dump(os);
        }
        return os << "]";
    }

    // Hashes the base's signature together with a joint one for the negated iterators, so base and
    // negated ones are not interchangeable. Without negated iterators the range passed is empty.
    template <typename KeyT> void FT_ANDNOTIterator<KeyT>::getSignature(std::vector<std::byte> &signature) const
    {
        std::vector<std::byte> parts;
        m_iterators.front()->getSignature(parts);
        FT_JoinORXIterator<KeyT, KeyT>::getSignature(m_iterators.data() + 1, m_iterators.data() + m_iterators.size(),
                                                     parts);
        serial::sha256(parts, signature);
    }

    template <typename KeyT> double FT_ANDNOTIterator<KeyT>::compareToImpl(const FT_IteratorBase &other) const
    {
        if (other.typeId() != typeId()) {
            return 1.0;
        }
        return compareTo(static_cast<const FT_ANDNOTIterator &>(other));
    }

    // Negated iterators left without a partner (the counts differ) count as unrelated.
    template <typename KeyT> double FT_ANDNOTIterator<KeyT>::compareTo(const FT_ANDNOTIterator &other) const
    {
        const double d0 = m_iterators.front()->compareTo(*other.m_iterators.front());
        const std::size_t na = m_iterators.size() - 1;
        const std::size_t nb = other.m_iterators.size() - 1;
        const std::size_t n = std::max(na, nb);
        if (n == 0) {
            return d0;
        }
        // Each negated iterator takes its closest partner still in the pool, and a partner serves
        // once. The pairing is greedy in member order, not the best overall.
        std::vector<const IteratorType *> pool;
        for (std::size_t i = 1; i < other.m_iterators.size(); ++i) {
            pool.push_back(other.m_iterators[i].get());
        }
        double sum = 0.0;
        for (std::size_t i = 1; i < m_iterators.size(); ++i) {
            if (pool.empty()) {
                sum += 1.0;
                continue;
            }
            auto best = pool.begin();
            double best_distance = std::numeric_limits<double>::max();
            for (auto it = pool.begin(); it != pool.end(); ++it) {
                const double d = m_iterators[i]->compareTo(**it);
                if (d < best_distance) {
                    best_distance = d;
                    best = it;
                }
            }
            sum += best_distance;
            pool.erase(best);
        }
        // Partners left over add 1.0 each. With one negated iterator here and the same one plus
        // another there, sum = 0 + 1 and n = 2, so m = 0.5.
        sum += static_cast<double>(pool.size());
        const double m = sum / static_cast<double>(n);
        // Combines the two distances so that either being 1 gives 1 and both being 0 give 0: d0 =
        // 0.2 and m = 0.5 yield 1 - 0.8 * 0.5 = 0.6.
        return 1.0 - (1.0 - d0) * (1.0 - m);
    }

    // The field order and widths must match what deserialize reads. The UID is not written, so an
    // iterator read back gets a new one.
    template <typename KeyT> void FT_ANDNOTIterator<KeyT>::serializeFTIterator(serial::Buffer &out) const
    {
        serial::write(out, static_cast<std::uint64_t>(serial::typeId<KeyT>()));
        serial::write(out, static_cast<std::int8_t>(m_direction));
        serial::write(out, static_cast<std::uint64_t>(m_iterators.size()));
        for (const auto &inner : m_iterators) {
            inner->serialize(out);
        }
    }

    template <typename KeyT>
    std::unique_ptr<typename FT_ANDNOTIterator<KeyT>::super_t>
    FT_ANDNOTIterator<KeyT>::deserialize(Snapshot &snapshot, serial::const_iterator &at, serial::const_iterator end)
    {
        readKeyType(at, end, serial::typeId<KeyT>());
        std::int8_t direction;
        std::uint64_t count;
        serial::read(at, end, direction);
        serial::read(at, end, count);
        Iterators inner;
        bool base_null = false;
        // Reading goes on after a null base so that at ends up behind all members. A null negated
        // member is left out, as it excludes nothing.
        for (std::uint64_t i = 0; i < count; ++i) {
            auto member = deserializeFT_Iterator<KeyT, KeyT>(snapshot, at, end);
            if (i == 0 && !member) {
                base_null = true;
            }
            if (member && !base_null) {
                // Members walk the join's direction, whatever the bytes gave them.
                inner.push_back(member->beginTyped(direction));
            }
        }
        if (base_null) {
            return nullptr;
        }
        return std::make_unique<FT_ANDNOTIterator>(std::move(inner), direction, false);
    }

    // The member templates are defined in this source file and the header declares this
    // instantiation extern, so another key type needs its own line here to link.
    template class FT_ANDNOTIterator<UniqueAddress>;

}
