/*
 * Merges several sorted key iterators into one, giving a shared key once per holder (OR) or just
 * once (ORX), and builds such merges through a factory. m_iterators owns the inner iterators; a
 * heap item points to one of them and caches its current key. The front item gives m_key, and a
 * step or join moves the front's iterator, refreshes its key and sifts it down. Only the heap
 * matching m_direction is filled. detach drops the heaps, while reattach and limitBy rebuild them
 * from the inner iterators.
 */
#include "core/collections/full_text/FT_ORXIterator.hpp"

#include <cstring>
#include <limits>
#include <ostream>

#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/full_text/sort_signatures.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/utils/sha256.hpp"

namespace tvx
{

    // The inner iterators must already walk in the given direction: they are not turned here, and
    // the heap order relies on it. The uid is a parameter so that beginTyped can give a copy the
    // same one. With defer set, nothing is read from the inner iterators until a later call
    // positions the merge.
    template <typename KeyT, typename KeyStorageT>
    FT_JoinORXIterator<KeyT, KeyStorageT>::FT_JoinORXIterator(std::uint64_t uid, Iterators &&iterators, int direction,
                                                             bool orx, bool defer)
        : super_t(uid)
        , m_direction(direction)
        , m_iterators(std::move(iterators))
        , m_forward_heap(direction > 0 ? 4 : 0)
        , m_back_heap(direction > 0 ? 0 : 4)
        , m_orx(orx)
    {
        iterators.clear();
        if (!defer) {
            init(m_direction);
        }
    }

    template <typename KeyT, typename KeyStorageT>
    FT_JoinORXIterator<KeyT, KeyStorageT>::FT_JoinORXIterator(Iterators &&iterators, int direction, bool orx,
                                                             bool defer)
        : FT_JoinORXIterator(FT_IteratorBase::nextUID(), std::move(iterators), direction, orx, defer)
    {
    }

    template <typename KeyT, typename KeyStorageT> FT_JoinORXIterator<KeyT, KeyStorageT>::~FT_JoinORXIterator() = default;

    // Adds an item for each inner iterator that has a key left; direction 0 counts as backward. It
    // appends without clearing, so the heap must be empty beforehand, or an iterator would be in
    // it twice.
    template <typename KeyT, typename KeyStorageT>
    bool FT_JoinORXIterator<KeyT, KeyStorageT>::initHeap(int direction) const
    {
        bool added = false;
        for (const auto &inner : m_iterators) {
            // An ended iterator may have no key to read: FT_MissingIndexIterator throws from
            // getKey.
            if (inner->isEnd()) {
                continue;
            }
            heap_item item;
            item.iterator = inner.get();
            inner->getKey(item.key);
            if (direction > 0) {
                m_forward_heap.push(item);
            } else {
                m_back_heap.push(item);
            }
            added = true;
        }
        return added;
    }

    // Fills the heap and takes m_key from its front. It can set m_end but does not clear it, so
    // reattach resets the flag before calling this.
    template <typename KeyT, typename KeyStorageT>
    void FT_JoinORXIterator<KeyT, KeyStorageT>::init(int direction) const
    {
        initHeap(direction);
        if (direction > 0) {
            if (m_forward_heap.empty()) {
                m_end = true;
            } else {
                m_key = m_forward_heap.front().key;
            }
        } else {
            if (m_back_heap.empty()) {
                m_end = true;
            } else {
                m_key = m_back_heap.front().key;
            }
        }
    }

    // Moves the front's iterator by one and restores the heap order. A step takes the key further
    // along the walk, so the item can only belong lower down and sifting from index 0 is enough.
    // An iterator that ran out loses its item but stays in m_iterators.
    template <typename KeyT, typename KeyStorageT>
    template <typename Heap>
    void FT_JoinORXIterator<KeyT, KeyStorageT>::heapStep(Heap &h, bool forward) const
    {
        heap_item &top = h.front();
        if (forward) {
            ++(*top.iterator);
        } else {
            --(*top.iterator);
        }
        if (top.iterator->isEnd()) {
            top.ended = true;
            h.pop_front();
            return;
        }
        top.iterator->getKey(top.key);
        h.downfix(0);
    }

    // With inner keys 5, 5 and 8 walked forward, OR gives 5, 5, 8, while ORX moves both iterators
    // off 5 in one call and gives 5, 8. When the heap runs out, m_key keeps the last key, so isEnd
    // has to be asked before the key is used.
    template <typename KeyT, typename KeyStorageT>
    template <typename Heap>
    void FT_JoinORXIterator<KeyT, KeyStorageT>::stepIn(Heap &h, bool forward)
    {
        assureAttached();
        if (h.empty()) {
            m_end = true;
            return;
        }
        if (m_orx) {
            // Copied, not referenced, because heapStep overwrites or removes the front item.
            const KeyStorageT k = h.front().key;
            do {
                heapStep(h, forward);
            } while (!h.empty() && h.front().key == k);
        } else {
            heapStep(h, forward);
        }
        if (h.empty()) {
            m_end = true;
        } else {
            m_key = h.front().key;
        }
    }

    template <typename KeyT, typename KeyStorageT> void FT_JoinORXIterator<KeyT, KeyStorageT>::operator++()
    {
        stepIn(m_forward_heap, true);
    }

    template <typename KeyT, typename KeyStorageT> void FT_JoinORXIterator<KeyT, KeyStorageT>::operator--()
    {
        stepIn(m_back_heap, false);
    }

    // Hands out the key it stands on and steps afterwards; a null out just skips the key. The step
    // uses the back heap, which is filled only when direction is 0 or below.
    template <typename KeyT, typename KeyStorageT> void FT_JoinORXIterator<KeyT, KeyStorageT>::next(void *out)
    {
        assureAttached();
        if (out) {
            const KeyT key = m_key;
            std::memcpy(out, &key, sizeof(KeyT));
        }
        stepIn(m_back_heap, false);
    }

    template <typename KeyT, typename KeyStorageT> bool FT_JoinORXIterator<KeyT, KeyStorageT>::isEnd() const
    {
        assureAttached();
        return m_end;
    }

    template <typename KeyT, typename KeyStorageT> KeyT FT_JoinORXIterator<KeyT, KeyStorageT>::getKey() const
    {
        assureAttached();
        return m_key;
    }

    template <typename KeyT, typename KeyStorageT>
    void FT_JoinORXIterator<KeyT, KeyStorageT>::getKey(KeyStorageT &out) const
    {
        assureAttached();
        out = m_key;
    }

    // Sets the flag only and leaves the heaps as they are. The end survives a detach, because
    // detach then saves no key and reattach takes that as the end.
    template <typename KeyT, typename KeyStorageT> void FT_JoinORXIterator<KeyT, KeyStorageT>::stop()
    {
        assureAttached();
        m_end = true;
    }

    // Moves to the first key at or past the given one in walking order. The heap must not be
    // empty, which join checks. Once the front has reached the key, the other items are at least
    // as far along. With forward items 3, 7, 9 and key 6, the iterator on 3 joins, say to 8, sinks
    // below 7, and m_key becomes 7.
    template <typename KeyT, typename KeyStorageT>
    template <typename Heap>
    bool FT_JoinORXIterator<KeyT, KeyStorageT>::joinIn(Heap &h, KeyT key, int direction)
    {
        for (;;) {
            heap_item &top = h.front();
            if (direction > 0 ? !(top.key < key) : !(key < top.key)) {
                m_key = top.key;
                return true;
            }
            if (top.iterator->join(key, direction)) {
                top.iterator->getKey(top.key);
                h.downfix(0);
            } else {
                // This iterator has nothing at or past the key, so its item goes and the search
                // continues with the rest; the merge ends only when the last item is gone.
                top.ended = true;
                h.pop_front();
                if (h.empty()) {
                    m_end = true;
                    return false;
                }
            }
        }
    }

    // The direction argument is ignored; the merge joins the way it was built to walk.
    template <typename KeyT, typename KeyStorageT>
    bool FT_JoinORXIterator<KeyT, KeyStorageT>::join(KeyT key, int)
    {
        assureAttached();
        if (m_direction > 0) {
            if (m_forward_heap.empty()) {
                m_end = true;
                return false;
            }
            return joinIn(m_forward_heap, key, 1);
        }
        // A deferred OR is positioned here, by its first join.
        if (m_back_heap.empty()) {
            initHeap(0);
            if (m_back_heap.empty()) {
                m_end = true;
                return false;
            }
        }
        return joinIn(m_back_heap, key, -1);
    }

    template <typename KeyT, typename KeyStorageT> void FT_JoinORXIterator<KeyT, KeyStorageT>::joinBound(KeyT key)
    {
        assureAttached();
        for (auto &inner : m_iterators) {
            inner->joinBound(key);
            KeyStorageT k;
            inner->getKey(k);
            if (k < m_key) {
                m_key = k;
            }
            if (k == key) {
                break;
            }
        }
    }

    template <typename KeyT, typename KeyStorageT> bool FT_JoinORXIterator<KeyT, KeyStorageT>::limitBy(KeyT key)
    {
        assureAttached();
        for (auto &inner : m_iterators) {
            inner->limitBy(key);
        }
        // The cached keys predate the limit and initHeap only appends, so the heaps are emptied
        // before the refill.
        m_forward_heap.clear();
        m_back_heap.clear();
        // With nothing left it is at its end, or callers would read a stale key.
        if (!initHeap(m_direction)) {
            m_end = true;
            return false;
        }
        return true;
    }

    // Leaves the heaps and m_key alone. An exact hit returns at once; otherwise the largest answer
    // wins, so answers of 4, none and 9 for key 10 give 9.
    template <typename KeyT, typename KeyStorageT>
    std::optional<KeyT> FT_JoinORXIterator<KeyT, KeyStorageT>::peek(KeyT key) const
    {
        assureAttached();
        std::optional<KeyT> best;
        for (const auto &inner : m_iterators) {
            const std::optional<KeyT> r = inner->peek(key);
            if (!r) {
                continue;
            }
            if (*r == key) {
                return key;
            }
            if (!best || *best < *r) {
                best = r;
            }
        }
        return best;
    }

    // Keeps only the current key as a bookmark and drops the heaps, whose items hold keys cached
    // before the detach. An ended merge saves no key, and a second call changes nothing.
    template <typename KeyT, typename KeyStorageT> void FT_JoinORXIterator<KeyT, KeyStorageT>::detach()
    {
        if (m_detached) {
            return;
        }
        m_saved_key.reset();
        if (!m_end) {
            m_saved_key = m_key;
        }
        for (auto &inner : m_iterators) {
            inner->detach();
        }
        m_forward_heap.clear();
        m_back_heap.clear();
        m_detached = true;
    }

    // Finds the place again by joining each inner iterator to m_saved_key and rebuilding the heap.
    // If that key is gone by now, the merge lands on the next one in walking order, for example on
    // 23 after 20 in a forward walk.
    template <typename KeyT, typename KeyStorageT> void FT_JoinORXIterator<KeyT, KeyStorageT>::reattach() const
    {
        m_detached = false;
        m_forward_heap.clear();
        m_back_heap.clear();
        if (!m_saved_key) {
            m_end = true;
            return;
        }
        m_end = false;
        for (const auto &inner : m_iterators) {
            inner->join(*m_saved_key, m_direction);
        }
        init(m_direction);
    }

    template <typename KeyT, typename KeyStorageT>
    template <typename Heap>
    bool FT_JoinORXIterator<KeyT, KeyStorageT>::twoChildrenTest(const Heap &h)
    {
        // An item on the front key has a parent on it too, so the children suffice.
        if (h.size() >= 2 && h[1].key == h.front().key) {
            return true;
        }
        return h.size() >= 3 && h[2].key == h.front().key;
    }

    // ORX steps all iterators off a key together, so no key comes twice. For OR, asking only the
    // front's iterator is enough after the heap test, because without a second item on the key it
    // alone holds it.
    template <typename KeyT, typename KeyStorageT>
    bool FT_JoinORXIterator<KeyT, KeyStorageT>::isNextKeyDuplicated() const
    {
        assureAttached();
        if (m_orx) {
            return false;
        }
        if (m_direction > 0) {
            if (m_forward_heap.empty()) {
                return false;
            }
            return twoChildrenTest(m_forward_heap) || m_forward_heap.front().iterator->isNextKeyDuplicated();
        }
        if (m_back_heap.empty()) {
            return false;
        }
        return twoChildrenTest(m_back_heap) || m_back_heap.front().iterator->isNextKeyDuplicated();
    }

    // Also answers for ORX, and does not ask the inner iterators for repeats of their own. Empty
    // heaps, as after detach, give false.
    template <typename KeyT, typename KeyStorageT> bool FT_JoinORXIterator<KeyT, KeyStorageT>::hasDuplicateKeys() const
    {
        if (!m_forward_heap.empty()) {
            return twoChildrenTest(m_forward_heap);
        }
        return twoChildrenTest(m_back_heap);
    }

    template <typename KeyT, typename KeyStorageT>
    template <typename Heap>
    int FT_JoinORXIterator<KeyT, KeyStorageT>::countOnKey(const Heap &h, const KeyStorageT &key)
    {
        int count = 0;
        for (std::uint64_t i = 0; i < h.size(); ++i) {
            if (h[i].key == key) {
                ++count;
            }
        }
        return count;
    }

    template <typename KeyT, typename KeyStorageT> int FT_JoinORXIterator<KeyT, KeyStorageT>::getJoinCount() const
    {
        assureAttached();
        if (!m_forward_heap.empty()) {
            return countOnKey(m_forward_heap, m_key);
        }
        return countOnKey(m_back_heap, m_key);
    }

    // Gives the UID of the iterator at the front. One heap must hold an item, so an exhausted,
    // detached or still deferred merge must not be asked.
    template <typename KeyT, typename KeyStorageT>
    std::uint64_t FT_JoinORXIterator<KeyT, KeyStorageT>::getInnerUID() const
    {
        if (!m_forward_heap.empty()) {
            return m_forward_heap.front().iterator->getUID();
        }
        return m_back_heap.front().iterator->getUID();
    }

    // Takes the front item out and moves on to the next one. With 5, 5 and 8 forward, the key is 5
    // again after the call, under ORX as well. The iterator itself is not stopped, so a refill by
    // limitBy or reattach takes it in again unless it is at its end.
    template <typename KeyT, typename KeyStorageT> bool FT_JoinORXIterator<KeyT, KeyStorageT>::stopCurrentSimple()
    {
        assureAttached();
        auto drop = [this](auto &h) {
            if (h.empty()) {
                initHeap(m_direction);
            }
            if (!h.empty()) {
                h.pop_front();
            }
            if (h.empty()) {
                m_end = true;
                return false;
            }
            m_key = h.front().key;
            return true;
        };
        if (m_direction > 0) {
            return drop(m_forward_heap);
        }
        return drop(m_back_heap);
    }

    // Steps the other iterators until lead is at the front; lead itself is not moved. The match is
    // by pointer, so lead must still be in the heap, or the loop empties it.
    template <typename KeyT, typename KeyStorageT>
    void FT_JoinORXIterator<KeyT, KeyStorageT>::joinLead(const IteratorType *lead)
    {
        if (m_end) {
            return;
        }
        if (!m_forward_heap.empty()) {
            while (!m_forward_heap.empty() && m_forward_heap.front().iterator != lead) {
                heapStep(m_forward_heap, true);
            }
            return;
        }
        while (!m_back_heap.empty() && m_back_heap.front().iterator != lead) {
            heapStep(m_back_heap, false);
        }
    }

    template <typename KeyT, typename KeyStorageT>
    FT_IteratorBase *FT_JoinORXIterator<KeyT, KeyStorageT>::find(std::uint64_t uid)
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

    // Despite the name this is an all-of test: it is true only if the predicate holds here and
    // findBy is true for each inner iterator, and it stops at the first false.
    template <typename KeyT, typename KeyStorageT>
    bool FT_JoinORXIterator<KeyT, KeyStorageT>::findBy(const Predicate &predicate) const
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

    template <typename KeyT, typename KeyStorageT>
    void FT_JoinORXIterator<KeyT, KeyStorageT>::forAll(const std::function<bool(const IteratorType &)> &visitor) const
    {
        for (const auto &inner : m_iterators) {
            if (!visitor(*inner)) {
                return;
            }
        }
    }

    template <typename KeyT, typename KeyStorageT>
    void FT_JoinORXIterator<KeyT, KeyStorageT>::scanQueryTree(const ScanFunction &scan, int depth) const
    {
        scan(this, depth);
        for (const auto &inner : m_iterators) {
            inner->scanQueryTree(scan, depth + 1);
        }
    }

    template <typename KeyT, typename KeyStorageT> std::uint64_t FT_JoinORXIterator<KeyT, KeyStorageT>::getDepth() const
    {
        std::uint64_t deepest = 0;
        for (const auto &inner : m_iterators) {
            deepest = std::max(deepest, inner->getDepth());
        }
        return 1 + deepest;
    }

    // Offers this node to the mutator first. If the first result is false, the call goes down to
    // the front's iterator alone, not to the other members.
    template <typename KeyT, typename KeyStorageT>
    std::pair<bool, bool> FT_JoinORXIterator<KeyT, KeyStorageT>::mutateInner(const MutateFunction &mutator)
    {
        assureAttached();
        const std::pair<bool, bool> r = mutator(*this);
        if (!r.first) {
            if (m_direction > 0 && !m_forward_heap.empty()) {
                m_forward_heap.front().iterator->mutateInner(mutator);
            } else if (m_direction <= 0 && !m_back_heap.empty()) {
                m_back_heap.front().iterator->mutateInner(mutator);
            }
        }
        return r;
    }

    template <typename KeyT, typename KeyStorageT>
    std::ostream &FT_JoinORXIterator<KeyT, KeyStorageT>::dump(std::ostream &os) const
    {
        assureAttached();
        os << (m_orx ? "ORX" : "OR") << "@" << static_cast<const void *>(this) << "[";
        bool first = true;
        for (const auto &inner : m_iterators) {
            if (!first) {
                os << ",";
            }
            first = false;
            inner->dump(os);
        }
        return os << "]";
    }

    // The copy takes over neither heap nor m_key; its constructor positions it from the inner
    // copies, which are turned to the new direction first. It keeps the UID, so find with the same
    // uid works on it too.
    template <typename KeyT, typename KeyStorageT>
    std::unique_ptr<typename FT_JoinORXIterator<KeyT, KeyStorageT>::super_t>
    FT_JoinORXIterator<KeyT, KeyStorageT>::beginTyped(int direction) const
    {
        assureAttached();
        Iterators copies;
        copies.reserve(m_iterators.size());
        for (const auto &inner : m_iterators) {
            copies.push_back(inner->beginTyped(direction));
        }
        return std::make_unique<FT_JoinORXIterator>(this->getUID(), std::move(copies), direction, m_orx, false);
    }

    template <typename KeyT, typename KeyStorageT>
    double FT_JoinORXIterator<KeyT, KeyStorageT>::compareToImpl(const FT_IteratorBase &other) const
    {
        const bool other_is_or = other.typeId() == typeid(FT_JoinORXIterator);
        // Without inner iterators this is the empty query; its weight 1 / n is undefined.
        if (m_iterators.empty()) {
            return other_is_or && static_cast<const FT_JoinORXIterator &>(other).m_iterators.empty() ? 0.0 : 1.0;
        }
        if (other_is_or) {
            return compareTo(static_cast<const FT_JoinORXIterator &>(other));
        }
        const double n = static_cast<double>(m_iterators.size());
        double best = std::numeric_limits<double>::max();
        for (const auto &inner : m_iterators) {
            best = std::min(best, inner->compareTo(other));
        }
        return (n - 1.0) / n + std::min(1.0, best);
    }

    // Pairs each member of the smaller side with the closest one still free on the larger side,
    // weighted by the larger count. One member against two, with a perfect match, gives 0 * 0.5
    // plus 1 * 0.5 for the one left over, so 0.5. The pairing is greedy in member order, so the
    // total need not be the smallest possible.
    template <typename KeyT, typename KeyStorageT>
    double FT_JoinORXIterator<KeyT, KeyStorageT>::compareTo(const FT_JoinORXIterator &other) const
    {
        const FT_JoinORXIterator *a = this;
        const FT_JoinORXIterator *b = &other;
        // The smaller side must drive the outer loop, so that a free candidate is left for each of
        // its members and erase(best) has something to erase.
        if (b->m_iterators.size() < a->m_iterators.size()) {
            std::swap(a, b);
        }
        // b is the larger side, so both are empty here; returning now also avoids a division by
        // zero below.
        if (b->m_iterators.empty()) {
            return 0.0;
        }
        const double w = 1.0 / static_cast<double>(b->m_iterators.size());
        std::vector<const IteratorType *> candidates;
        for (const auto &inner : b->m_iterators) {
            candidates.push_back(inner.get());
        }
        double total = 0.0;
        for (const auto &inner : a->m_iterators) {
            auto best = candidates.begin();
            double d = std::numeric_limits<double>::max();
            for (auto it = candidates.begin(); it != candidates.end(); ++it) {
                const double value = inner->compareTo(**it);
                if (value < d) {
                    d = value;
                    best = it;
                }
            }
            candidates.erase(best);
            total += d * w;
        }
        return total + static_cast<double>(candidates.size()) * w;
    }

    template <typename KeyT, typename KeyStorageT>
    void FT_JoinORXIterator<KeyT, KeyStorageT>::getSignature(const std::unique_ptr<IteratorType> *first,
                                                            const std::unique_ptr<IteratorType> *last,
                                                            std::vector<std::byte> &out)
    {
        std::vector<std::byte> buffer;
        for (auto it = first; it != last; ++it) {
            if ((*it)->isSimple()) {
                (*it)->getSignature(buffer);
            }
        }
        sortSignatures(buffer);
        if (buffer.size() > 32) {
            buffer.resize(32);
        }
        for (auto it = first; it != last; ++it) {
            if (!(*it)->isSimple()) {
                (*it)->getSignature(buffer);
            }
        }
        // The composite signatures were appended in member order, so a second sort keeps the hash
        // independent of that order.
        sortSignatures(buffer);
        serial::sha256(buffer, out);
    }

    template <typename KeyT, typename KeyStorageT>
    void FT_JoinORXIterator<KeyT, KeyStorageT>::getSignature(std::vector<std::byte> &signature) const
    {
        getSignature(m_iterators.data(), m_iterators.data() + m_iterators.size(), signature);
    }

    // The fields must keep the order and widths that deserialize reads. Neither UID nor position
    // is written, so a merge read back gets a new UID and starts afresh.
    template <typename KeyT, typename KeyStorageT>
    void FT_JoinORXIterator<KeyT, KeyStorageT>::serializeFTIterator(serial::Buffer &out) const
    {
        serial::write(out, static_cast<std::uint64_t>(serial::typeId<KeyT>()));
        serial::write(out, static_cast<std::int8_t>(m_direction));
        serial::write(out, static_cast<std::uint8_t>(m_orx ? 1 : 0));
        serial::write(out, static_cast<std::uint32_t>(m_iterators.size()));
        for (const auto &inner : m_iterators) {
            inner->serialize(out);
        }
    }

    template <typename KeyT, typename KeyStorageT>
    std::unique_ptr<typename FT_JoinORXIterator<KeyT, KeyStorageT>::super_t>
    FT_JoinORXIterator<KeyT, KeyStorageT>::deserialize(Snapshot &snapshot, serial::const_iterator &at,
                                                      serial::const_iterator end)
    {
        std::uint64_t key_type;
        serial::read(at, end, key_type);
        if (key_type != serial::typeId<KeyT>()) {
            THROWF(InternalException) << "Unsupported key type ID: " << key_type;
        }
        std::int8_t direction;
        std::uint8_t orx;
        std::uint32_t count;
        serial::read(at, end, direction);
        serial::read(at, end, orx);
        serial::read(at, end, count);
        Iterators inner;
        for (std::uint32_t i = 0; i < count; ++i) {
            // A member that comes back null is left out, so the merge can hold fewer than count
            // iterators; with none it is at its end from the start.
            if (auto member = deserializeFT_Iterator<KeyT, KeyStorageT>(snapshot, at, end)) {
                // Members walk the join's direction, whatever the bytes gave them.
                inner.push_back(member->beginTyped(direction));
            }
        }
        return std::make_unique<FT_JoinORXIterator>(std::move(inner), direction, orx != 0, false);
    }

    template <typename KeyT, typename KeyStorageT>
    void FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>::add(std::unique_ptr<IteratorType> &&iterator)
    {
        if (iterator) {
            m_iterators.push_back(std::move(iterator));
        }
    }

    // Nothing added gives null, and a single iterator comes back as it is. In that case direction,
    // defer and m_orx have no effect, so it must already walk the right way. The factory is empty
    // afterwards and can be filled again.
    template <typename KeyT, typename KeyStorageT>
    std::unique_ptr<typename FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>::IteratorType>
    FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>::release(int direction, bool defer)
    {
        if (m_iterators.empty()) {
            return nullptr;
        }
        if (m_iterators.size() == 1) {
            auto single = std::move(m_iterators.front());
            m_iterators.clear();
            return single;
        }
        auto result = std::make_unique<FT_JoinORXIterator<KeyT, KeyStorageT>>(std::move(m_iterators), direction, m_orx,
                                                                             defer);
        m_iterators.clear();
        return result;
    }

    // Wraps even a single iterator, so that out can point to a merge. out does not own it: it is
    // valid while the returned object lives, and null if nothing was added.
    template <typename KeyT, typename KeyStorageT>
    std::unique_ptr<typename FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>::IteratorType>
    FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>::releaseSpecial(int direction,
                                                               FT_JoinORXIterator<KeyT, KeyStorageT> *&out, bool defer)
    {
        out = nullptr;
        if (m_iterators.empty()) {
            return nullptr;
        }
        auto result = std::make_unique<FT_JoinORXIterator<KeyT, KeyStorageT>>(std::move(m_iterators), direction, m_orx,
                                                                             defer);
        m_iterators.clear();
        out = result.get();
        return result;
    }

    template class FT_JoinORXIterator<UniqueAddress, UniqueAddress>;
    template class FT_OR_ORXIteratorFactory<UniqueAddress, UniqueAddress>;

}
