/*
 * Yields the keys that all members of a group share. The group's front leads: its key becomes the
 * candidate m_key, joinAll joins the others to it, and a member that lands beyond it takes over
 * the lead with its own key, until all agree or one runs out. Steps, joins and re-attaching all
 * finish in joinAll, while nextKeys can run the same leapfrog on the members' loaded blocks
 * through readInPlace. Operations that depend on the position re-attach first after a detach,
 * which keeps just the current key. The builder at the end turns collected iterators into one such
 * join.
 */
#include "core/collections/full_text/FT_JoinANDIterator.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <ostream>
#include <type_traits>
#include <utility>

#include "core/collections/b_index/packed_item.hpp"
#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/full_text/sort_signatures.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/utils/sha256.hpp"

namespace tvx
{

    namespace
    {
        // Members a join reads in place; a wider join steps as usual.
        constexpr std::size_t IN_PLACE_MEMBERS = 8;
    }

    // Keeps the UID it is given, as a copy must. With defer the members stay where they stand and
    // m_key is not set, so join() has to come before a key is read.
    template <typename KeyT, bool Unique, typename KeyStorageT>
    FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::FT_JoinANDIterator(std::uint64_t uid, List &&members,
                                                                      int direction, bool defer)
        : super_t(uid)
        , m_direction(direction)
        , m_group(std::move(members))
    {
        position(defer);
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::FT_JoinANDIterator(List &&members, int direction, bool defer)
        : FT_JoinANDIterator(FT_IteratorBase::nextUID(), std::move(members), direction, defer)
    {
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::FT_JoinANDIterator(std::unique_ptr<IteratorType> first,
                                                                      std::unique_ptr<IteratorType> second,
                                                                      int direction, bool defer)
        : super_t(FT_IteratorBase::nextUID())
        , m_direction(direction)
        , m_group(std::move(first), std::move(second))
    {
        position(defer);
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::position(bool defer)
    {
        // Settled before the return for defer, since nextKeys relies on it later. One member that
        // lends no keys turns reading in place off for the whole group.
        m_leaves_only = !m_group.empty();
        for (const auto &item : m_group) {
            m_leaves_only = m_leaves_only && item->lendsKeys();
        }
        if (defer) {
            return;
        }
        // Without members there is no lead to ask; the reader never builds one.
        if (m_group.empty()) {
            m_end = true;
            return;
        }
        // getKey may not be called at the end, and a member without keys leaves nothing in common,
        // so this test comes before the lead is asked.
        for (auto &item : m_group) {
            if (item->isEnd()) {
                m_end = true;
                return;
            }
        }
        m_group.front()->getKey(m_key);
        joinAll();
    }

    // Expects m_key to be the lead's current key. Descending over A {9, 5, 2} and B {8, 5, 1}: the
    // candidate is 9, B lands on 8 and leads, A lands on 5 and leads, B joins 5 and agrees, so
    // m_key is 5. It is const because reattach() calls it from reading operations; the group, the
    // key and the end flag change all the same.
    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::joinAll() const
    {
        auto p = std::next(m_group.begin());
        while (p != m_group.end()) {
            // A member with no key at or beyond the candidate ends the whole join, as no later key
            // can be common.
            if (!(*p)->join(m_key, m_direction)) {
                m_end = true;
                return;
            }
            // swapKey tests and stores in one call: on a difference m_key already holds the
            // member's key. The members that agreed on the old candidate, the former lead
            // included, must then be joined again, so the walk restarts behind the new lead.
            if ((*p)->swapKey(m_key)) {
                p = std::next(m_group.swapFront(p));
            } else {
                ++p;
            }
        }
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::step()
    {
        assureAttached();
        if (m_end) {
            return;
        }
        // A unique join takes the lead past all copies of its key; joinAll then brings the others
        // after it.
        if constexpr (Unique) {
            if (!m_group.front().nextUniqueKey(m_direction, &m_key)) {
                m_end = true;
                return;
            }
        } else {
            // While a member has another copy of the current key, that member alone steps and
            // m_key stays, so the key is yielded again. With A holding 5 three times and B twice,
            // both on their first copy, 5 comes out 1 + 2 + 1 = 4 times, not 3 * 2.
            for (auto &item : m_group) {
                if (item->isNextKeyDuplicated()) {
                    item.nextKey(m_direction);
                    return;
                }
            }
            if (!m_group.front().nextKey(m_direction, &m_key)) {
                m_end = true;
                return;
            }
        }
        joinAll();
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::reattach() const
    {
        m_detached = false;
        // No saved key means that the join was at its end when it was detached.
        if (!m_saved_key) {
            m_end = true;
            return;
        }
        // Cleared before the joins, because joinAll sets the flag but does not clear it.
        m_end = false;
        // If the saved key is gone by now, the lead lands on the next one in the direction, and
        // joinAll looks for a common key from there.
        if (m_group.empty() || !m_group.front()->join(*m_saved_key, m_direction)) {
            m_end = true;
            return;
        }
        m_group.front()->getKey(m_key);
        joinAll();
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    bool FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::isEnd() const
    {
        assureAttached();
        return m_end;
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    KeyT FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::getKey() const
    {
        assureAttached();
        return m_key;
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::next(void *out)
    {
        assureAttached();
        if (out) {
            // Converts the stored key to KeyT first, so the bytes copied are those of the type the
            // caller expects behind out.
            const KeyT key = m_key;
            std::memcpy(out, &key, sizeof(KeyT));
        }
        step();
    }

    // Mixes two ways of stepping: blocks are read in place as far as they reach, and an ordinary
    // next() carries the members over a block's border.
    template <typename KeyT, bool Unique, typename KeyStorageT>
    std::size_t FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::nextKeys(KeyT *out, std::size_t n)
    {
        // Reading in place skips what a join with repeats must yield, and it compares m_key with
        // keys loaded as KeyT and copies it straight to out, so both types must be the same.
        if constexpr (!Unique || !std::is_same_v<KeyT, KeyStorageT>) {
            return super_t::nextKeys(out, n);
        } else {
            if (!m_leaves_only) {
                return super_t::nextKeys(out, n);
            }
            std::size_t count = 0;
            // isEnd() also re-attaches, so the members stand on m_key again before their windows
            // are asked for.
            while (count < n && !isEnd()) {
                const std::size_t read = m_direction > 0 ? readInPlace<true>(out + count, n - count)
                                                         : readInPlace<false>(out + count, n - count);
                count += read;
                // Nothing could be passed in place, so one ordinary step is taken. That makes
                // every round write at least one key, and the next round may find newly loaded
                // blocks.
                if (read == 0) {
                    next(out + count);
                    ++count;
                }
            }
            return count;
        }
    }

    namespace
    {
        // The members' loaded blocks as a join walks them in place, towards larger
        // keys when Up: for each member the item it stands on and the block's last
        // item that way.
        template <typename KeyT, bool Up> class InPlaceWalk
        {
        public:
            // The distance in bytes to the next item of the walk: for a key of 8 bytes, 8 upwards
            // and -8 downwards.
            static constexpr std::ptrdiff_t STEP = Up ? std::ptrdiff_t(sizeof(KeyT)) : -std::ptrdiff_t(sizeof(KeyT));
            // Items a join scans one by one before it gallops: the next common key
            // of two lists of like density lies a few items on.
            static constexpr std::ptrdiff_t SCAN = 8;

            // Set for each member before use.
            const std::byte *m_at[IN_PLACE_MEMBERS];
            const std::byte *m_last[IN_PLACE_MEMBERS];

            static KeyT keyAt(const std::byte *p) { return loadItem<KeyT>(p); }
            // Strict, so a key equal to the candidate is not before it and a join stops there.
            static bool before(const KeyT &key, const KeyT &candidate) { return Up ? key < candidate : candidate < key; }

            // Items of the member's block after p in the direction.
            std::ptrdiff_t room(std::size_t slot, const std::byte *p) const { return (m_last[slot] - p) / STEP; }

            // nextUniqueKey in the block: the first item after the member's with
            // another key; false when the block ends first.
            bool stepPast(std::size_t slot, const KeyT &key)
            {
                const std::byte *p = m_at[slot];
                const std::byte *last = m_last[slot];
                while (p != last) {
                    p += STEP;
                    if (!(keyAt(p) == key)) {
                        m_at[slot] = p;
                        return true;
                    }
                }
                // m_at is written on success alone, so after a failure the member still stands on
                // its old item.
                return false;
            }

            // join in the block: the first item from the member's on not before the
            // candidate, by a short scan, then probes at doubling distances and a
            // bisection; false when the block holds none.
            bool joinTo(std::size_t slot, const KeyT &candidate)
            {
                const std::byte *p = m_at[slot];
                // Already at or beyond the candidate: the member stays, as a join moves forward
                // only.
                if (!before(keyAt(p), candidate)) {
                    return true;
                }
                const std::ptrdiff_t scan = std::min(SCAN, room(slot, p));
                for (std::ptrdiff_t t = 0; t < scan; ++t) {
                    p += STEP;
                    if (!before(keyAt(p), candidate)) {
                        m_at[slot] = p;
                        return true;
                    }
                }
                // Fewer than SCAN items were left and all lie before the candidate, so the block
                // is used up.
                if (scan < SCAN) {
                    return false;
                }
                // p is before the candidate: probe at doubling distances from it.
                const std::ptrdiff_t left = room(slot, p);
                // From here the item at distance lo is before the candidate and the one at hi is
                // not. With 20 items left and the target 11 on, the probes at 1, 2, 4 and 8 fall
                // short and 16 does not: lo is 8, hi 16, and the bisection tries 12, 10 and 11 and
                // ends with hi at 11.
                std::ptrdiff_t lo = 0;
                std::ptrdiff_t t = 1;
                // The distance is compared with left before the item is read, which keeps each
                // probe inside the block.
                while (t <= left && before(keyAt(p + t * STEP), candidate)) {
                    lo = t;
                    t *= 2;
                }
                // When the probes ran off the block, left + 1 stands for an item beyond it. With 5
                // left and 1, 2 and 4 short, hi is 6; if item 5 is short too, hi stays 6 and the
                // join fails below.
                std::ptrdiff_t hi = t <= left ? t : left + 1;
                while (hi - lo > 1) {
                    const std::ptrdiff_t mid = lo + (hi - lo) / 2;
                    if (before(keyAt(p + mid * STEP), candidate)) {
                        lo = mid;
                    } else {
                        hi = mid;
                    }
                }
                if (hi > left) {
                    return false;
                }
                m_at[slot] = p + hi * STEP;
                return true;
            }

            // Whether the item after the member's in the block has its key. The item
            // before it never has: a member reaches an item only from one before
            // its key.
            bool repeated(std::size_t slot) const
            {
                const std::byte *p = m_at[slot];
                // A copy in the next block does not count: what seatInWindow requires is that the
                // window holds the key once.
                return p != m_last[slot] && keyAt(p + STEP) == keyAt(p);
            }

            // The member's item of the key, from where a step given up left it: at
            // or after that item, which its block holds once.
            const std::byte *itemOf(std::size_t slot, const KeyT &key) const
            {
                const std::byte *p = m_at[slot];
                // The loop has no bound of its own. It ends because a step moves members forward
                // from the key's item, which therefore lies at or behind m_at in the same block.
                while (!(keyAt(p) == key)) {
                    p -= STEP;
                }
                return p;
            }
        };
    }

    // The leapfrog of step() and joinAll() run on the members' loaded blocks: the
    // same candidates, the same exchanges of the lead, the same keys. It stops
    // before a step that would leave a block (the members' own steps and joins
    // cross it) and before a key some block holds twice (where a join may land on
    // either copy). Then the group takes the order reached and every member is
    // seated on the current key's item, which its block holds once: where a join
    // to that key would take it, and where the stepping would have left it.
    // Returns the keys passed, 0 when it took none.
    template <typename KeyT, bool Unique, typename KeyStorageT>
    template <bool Up>
    std::size_t FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::readInPlace(KeyT *out, std::size_t n)
    {
        const std::size_t members = m_group.size();
        // A single member has no other to agree with, and more than IN_PLACE_MEMBERS would overrun
        // the arrays below.
        if (members < 2 || members > IN_PLACE_MEMBERS) {
            return 0;
        }
        InPlaceWalk<KeyT, Up> walk;
        IteratorType *member[IN_PLACE_MEMBERS];
        std::size_t order[IN_PLACE_MEMBERS];
        {
            std::size_t slot = 0;
            for (auto &item : m_group) {
                const ItemWindow window = item->keyWindow();
                // Each member must lend a block and stand on m_key, or the walk would start from
                // unequal positions. Nothing has been moved yet, so returning 0 leaves the join as
                // it was.
                if (window.empty() || !(walk.keyAt(window.m_current) == m_key)) {
                    return 0;
                }
                walk.m_at[slot] = window.m_current;
                // The window's end lies one past its last item, so the last item upwards is one
                // key before it; downwards the last item is the window's first.
                walk.m_last[slot] = Up ? window.m_end - sizeof(KeyT) : window.m_begin;
                member[slot] = &*item;
                // A slot names a member for the whole walk, and order says which slot stands at
                // which place of the group. Exchanges of the lead touch order alone.
                order[slot] = slot;
                ++slot;
            }
        }
        KeyT key = m_key;
        std::size_t passed = 0;
        // The order before the first exchange of a step, for a step given up. Its
        // positions past the key are left as they are: itemOf finds the key's again.
        std::size_t kept_order[IN_PLACE_MEMBERS];
        // key is the current common key and is written to out once the next one is found, because
        // the join must be left standing on a key still to be yielded. Upwards over A {5, 7, 9}
        // and B {5, 9}: A steps to 7, B lands on 9 and leads, A follows to 9, and 5 is written. B
        // then has no item left, so the walk stops with 1 key passed and 9 as the current key.
        while (passed < n) {
            if (!walk.stepPast(order[0], key)) {
                break;
            }
            KeyT candidate = walk.keyAt(walk.m_at[order[0]]);
            bool agreed = true;
            bool exchanged = false;
            for (std::size_t q = 1; q < members;) {
                const std::size_t slot = order[q];
                // The block has nothing at or beyond the candidate; whether a later block has is
                // for the member's own join to find out.
                if (!walk.joinTo(slot, candidate)) {
                    agreed = false;
                    break;
                }
                const KeyT k = walk.keyAt(walk.m_at[slot]);
                if (k == candidate) {
                    ++q;
                } else {
                    // Until the first exchange order is still the one the step began with, so a
                    // step without exchanges needs no copy.
                    if (!exchanged) {
                        std::copy(order, order + members, kept_order);
                        exchanged = true;
                    }
                    // As in joinAll, the member that went beyond takes the lead and the others are
                    // asked again from the second place on.
                    candidate = k;
                    std::swap(order[q], order[0]);
                    q = 1;
                }
            }
            // Tested for the new common key in every member, since each of them may have to be
            // seated on it.
            for (std::size_t slot = 0; agreed && slot < members; ++slot) {
                agreed = !walk.repeated(slot);
            }
            if (!agreed) {
                // The exchanges belong to the step given up; the group has to keep the order that
                // goes with key.
                if (exchanged) {
                    std::copy(kept_order, kept_order + members, order);
                }
                break;
            }
            out[passed++] = key;
            key = candidate;
        }
        // No step was completed and order is back as it was, so group, members and m_key need no
        // change.
        if (passed == 0) {
            return 0;
        }
        // Writes the order reached back into the group. The iterators were collected in member
        // beforehand, so overwriting an entry loses none; each is then moved from its old item to
        // the current key's.
        auto position = m_group.begin();
        for (std::size_t i = 0; i < members; ++i, ++position) {
            *position = typename IteratorGroup<KeyT, KeyStorageT>::GroupItem(member[order[i]]);
            (*position)->seatInWindow(walk.itemOf(order[i], key));
        }
        // This key has not been written to out; it is the first one the next call yields.
        m_key = key;
        return passed;
    }

    // Both operators step in m_direction: on a descending join, ++ goes to a smaller key as well.
    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::operator++()
    {
        step();
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::operator--()
    {
        step();
    }

    // Expects the direction the join was built with: the lead is joined with the argument, the
    // others in joinAll with m_direction. A deferred join gets its first key here.
    template <typename KeyT, bool Unique, typename KeyStorageT>
    bool FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::join(KeyT key, int direction)
    {
        assureAttached();
        // An ended join stays ended; no key brings it back.
        if (m_end) {
            return false;
        }
        if (!m_group.front()->join(key, direction)) {
            m_end = true;
            return false;
        }
        m_group.front()->getKey(m_key);
        joinAll();
        return !m_end;
    }

    // Afterwards m_key equals key if every member holds it; otherwise it is what the first member
    // to miss it gave. The members behind that one are not moved and joinAll is not run, so the
    // members may stand on different keys.
    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::joinBound(KeyT key)
    {
        assureAttached();
        for (auto &item : m_group) {
            item->joinBound(key);
            item->getKey(m_key);
            if (!(m_key == key)) {
                break;
            }
        }
    }

    // The leapfrog downwards, whatever m_direction is, on peeks instead of joins. For members {9,
    // 6, 2} and {8, 6, 1} and key 8, the first answers 6, the second is asked for 6 and has it, so
    // the result is 6. m_key stays as it is.
    template <typename KeyT, bool Unique, typename KeyStorageT>
    std::optional<KeyT> FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::peek(KeyT key) const
    {
        assureAttached();
        KeyT k = key;
        // Starts at the front itself, unlike joinAll, because the key comes from the caller and
        // the lead has not confirmed it.
        auto p = m_group.begin();
        while (p != m_group.end()) {
            const std::optional<KeyT> r = (*p)->peek(k);
            if (!r) {
                return std::nullopt;
            }
            if (*r < k) {
                k = *r;
                // This reorders the group of a const join. While the members all stand on m_key,
                // any of them can lead the next step.
                p = std::next(m_group.swapFront(p));
            } else {
                ++p;
            }
        }
        return k;
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    bool FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::isNextKeyDuplicated() const
    {
        assureAttached();
        if constexpr (Unique) {
            return false;
        } else {
            // One member with another copy is enough, in line with step(), which then yields the
            // same key again.
            for (const auto &item : m_group) {
                if (item->isNextKeyDuplicated()) {
                    return true;
                }
            }
            return false;
        }
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    bool FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::limitBy(KeyT key)
    {
        assureAttached();
        for (auto &item : m_group) {
            // The first member left without keys ends the join, and the members after it are not
            // limited any more.
            if (!item->limitBy(key)) {
                m_end = true;
                return false;
            }
        }
        return true;
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::stop()
    {
        // Has to come first: re-attaching later would clear m_end and undo the stop.
        assureAttached();
        m_end = true;
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    FT_IteratorBase *FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::find(std::uint64_t uid)
    {
        assureAttached();
        if (uid == this->getUID()) {
            return this;
        }
        for (auto &item : m_group) {
            if (auto *found = item->find(uid)) {
                return found;
            }
        }
        return nullptr;
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    std::unique_ptr<typename FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::super_t>
    FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::beginTyped(int direction) const
    {
        assureAttached();
        List copies;
        for (const auto &item : m_group) {
            copies.push_back(item->beginTyped(direction));
        }
        // The copy keeps the UID, so find() can match nodes between the two trees. Without defer
        // it stands on its first common key at once, even when this join is still unpositioned.
        return std::make_unique<FT_JoinANDIterator>(this->getUID(), std::move(copies), direction, false);
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::scanQueryTree(const ScanFunction &scan, int depth) const
    {
        scan(this, depth);
        for (const auto &item : m_group) {
            item->scanQueryTree(scan, depth + 1);
        }
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    std::uint64_t FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::getDepth() const
    {
        std::uint64_t deepest = 0;
        for (const auto &item : m_group) {
            deepest = std::max(deepest, item->getDepth());
        }
        return 1 + deepest;
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    bool FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::findBy(const Predicate &predicate) const
    {
        if (!predicate(*this)) {
            return false;
        }
        for (const auto &item : m_group) {
            if (!item->findBy(predicate)) {
                return false;
            }
        }
        return true;
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::forAll(
        const std::function<bool(const IteratorType &)> &callback) const
    {
        for (const auto &item : m_group) {
            // The callback stops the walk by returning false; members of members are not visited.
            if (!callback(*item)) {
                return;
            }
        }
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    std::pair<bool, bool> FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::mutateInner(const MutateFunction &mutator)
    {
        assureAttached();
        const std::pair<bool, bool> own = mutator(*this);
        // When the mutator changed this node itself, its answer stands for the whole subtree and
        // the members are not visited.
        if (own.first) {
            return own;
        }
        bool changed = false;
        for (auto &item : m_group) {
            const std::pair<bool, bool> r = item->mutateInner(mutator);
            changed = changed || r.first;
            // An invalid member leaves nothing in common, so the join ends, and changes made so
            // far are still reported.
            if (!r.second) {
                m_end = true;
                return {changed, false};
            }
        }
        // The mutator may have moved members, so the candidate is taken anew from the lead and the
        // others are joined to it.
        if (!m_group.empty()) {
            m_group.front()->getKey(m_key);
            joinAll();
        }
        return {changed, true};
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::detach()
    {
        if (m_detached) {
            return;
        }
        m_saved_key.reset();
        // Left empty at the end, which reattach() reads as ended.
        if (!m_end) {
            m_saved_key = m_key;
        }
        for (auto &item : m_group) {
            item->detach();
        }
        m_detached = true;
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    std::ostream &FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::dump(std::ostream &os) const
    {
        assureAttached();
        os << "AND@" << static_cast<const void *>(this) << "[";
        bool first = true;
        // Prints the members in the group's current order, which exchanges of the lead change.
        for (const auto &item : m_group) {
            if (!first) {
                os << ",";
            }
            first = false;
            item->dump(os);
        }
        return os << "]";
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::getSignature(std::vector<std::byte> &signature) const
    {
        std::vector<std::byte> members;
        for (const auto &item : m_group) {
            item->getSignature(members);
        }
        // Sorting makes the signature independent of the members' order, which changes as the lead
        // does: A AND B signs like B AND A.
        sortSignatures(members);
        serial::sha256(members, signature);
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    double FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::compareToImpl(const FT_IteratorBase &other) const
    {
        // Equal types also mean an equal Unique, and the cast below relies on this test; a unique
        // and a non-unique join are not matched member by member.
        if (other.typeId() == typeId()) {
            return compareMembers(static_cast<const FT_JoinANDIterator &>(other));
        }
        // A join of one member has the same keys as that member, so the member answers.
        if (m_group.size() == 1) {
            return m_group.front()->compareTo(other);
        }
        return 1.0;
    }

    // The greedy matching: each member takes the nearest member of the other join still
    // free (the first of equal ones); the result is the mean of those distances.
    template <typename KeyT, bool Unique, typename KeyStorageT>
    double FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::compareMembers(const FT_JoinANDIterator &other) const
    {
        if (m_group.size() != other.m_group.size()) {
            return 1.0;
        }
        if (m_group.empty()) {
            return 0.0;
        }
        std::vector<const IteratorType *> pool;
        for (const auto &item : other.m_group) {
            pool.push_back(&*item);
        }
        double sum = 0.0;
        // Greedy, so the order of the members counts. If a1 is 0.2 from b1 and 0.1 from b2, and a2
        // is 0.5 from b1 and 0.0 from b2, then a1 takes b2, a2 is left with b1, and the result is
        // (0.1 + 0.5) / 2 = 0.3.
        for (const auto &item : m_group) {
            auto best = pool.begin();
            double best_distance = std::numeric_limits<double>::max();
            for (auto it = pool.begin(); it != pool.end(); ++it) {
                const double d = item->compareTo(**it);
                if (d < best_distance) {
                    best_distance = d;
                    best = it;
                }
            }
            sum += best_distance;
            // Each partner is used once; as both joins have the same size, one is left for every
            // member still to come.
            pool.erase(best);
        }
        return sum / static_cast<double>(m_group.size());
    }

    // Writes 8 + 1 + 1 + 4 = 14 bytes ahead of the members, each of which adds its own 2-byte type
    // and payload. The position is not written: a join read back starts at its first key.
    // deserialize() must read the fields in this order.
    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::serializeFTIterator(serial::Buffer &out) const
    {
        serial::write(out, static_cast<std::uint64_t>(serial::typeId<KeyT>()));
        serial::write(out, static_cast<std::uint8_t>(Unique ? 1 : 0));
        serial::write(out, static_cast<std::int8_t>(m_direction));
        serial::write(out, static_cast<std::uint32_t>(m_group.size()));
        for (const auto &item : m_group) {
            item->serialize(out);
        }
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    std::unique_ptr<typename FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::super_t>
    FT_JoinANDIterator<KeyT, Unique, KeyStorageT>::deserialize(Snapshot &snapshot, serial::const_iterator &at,
                                                              serial::const_iterator end)
    {
        readKeyType(at, end, serial::typeId<KeyT>());
        std::uint8_t unique;
        std::int8_t direction;
        std::uint32_t count;
        serial::read(at, end, unique);
        serial::read(at, end, direction);
        serial::read(at, end, count);
        // A join without members would read the lead of an empty group.
        if (count == 0) {
            THROWF(InternalException) << "Serialized AND iterator has no inner iterators";
        }
        List members;
        bool has_null = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            auto member = deserializeFT_Iterator<KeyT, KeyStorageT>(snapshot, at, end);
            if (!member) {
                // The remaining members are still read, though not kept, so that at ends up behind
                // this join and an enclosing reader goes on at the right byte.
                has_null = true;
            } else if (!has_null) {
                // Damaged bytes may give the join another direction than its
                // members: joined against the grain, it would never end.
                members.push_back(member->beginTyped(direction));
            }
        }
        // A member that cannot be had makes the whole join null: leaving it out would yield keys
        // that it might have excluded.
        if (has_null) {
            return nullptr;
        }
        // The flag in the bytes picks the class, not the Unique of the class whose deserialize
        // runs; any value but 0 means unique.
        if (unique == 0) {
            return std::make_unique<FT_JoinANDIterator<KeyT, false, KeyStorageT>>(std::move(members), direction);
        }
        return std::make_unique<FT_JoinANDIterator<KeyT, true, KeyStorageT>>(std::move(members), direction);
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    void FT_ANDIteratorFactory<KeyT, Unique, KeyStorageT>::add(std::unique_ptr<IteratorType> &&iterator)
    {
        if (!iterator) {
            // One null is enough for release() to return null, however many other iterators were
            // added.
            m_has_null = true;
            return;
        }
        m_iterators.push_back(std::move(iterator));
    }

    template <typename KeyT, bool Unique, typename KeyStorageT>
    std::unique_ptr<typename FT_ANDIteratorFactory<KeyT, Unique, KeyStorageT>::IteratorType>
    FT_ANDIteratorFactory<KeyT, Unique, KeyStorageT>::release(int direction, bool defer)
    {
        if (m_has_null || m_iterators.empty()) {
            return nullptr;
        }
        // A single iterator needs no join and is handed back as it was added; direction and defer
        // are not applied to it.
        if (m_iterators.size() == 1) {
            // The node goes with its member: a null left behind would become a member
            // of the next join this builder releases.
            auto single = std::move(m_iterators.front());
            m_iterators.clear();
            return single;
        }
        return std::make_unique<FT_JoinANDIterator<KeyT, Unique, KeyStorageT>>(std::move(m_iterators), direction,
                                                                              defer);
    }

    // The member definitions are in this source file, so the forms used elsewhere are instantiated
    // here. Both values of Unique are needed in any case, as deserialize() chooses between them at
    // run time.
    template class FT_JoinANDIterator<UniqueAddress, true, UniqueAddress>;
    template class FT_JoinANDIterator<UniqueAddress, false, UniqueAddress>;
    template class FT_ANDIteratorFactory<UniqueAddress, true, UniqueAddress>;
    template class FT_ANDIteratorFactory<UniqueAddress, false, UniqueAddress>;

}
