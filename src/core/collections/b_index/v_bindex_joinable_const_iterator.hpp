#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "core/collections/b_index/v_bindex_iterator.hpp"
#include "core/collections/vector/joinable_const_iterator.hpp"

namespace tvx
{

    // InternalException "joinBound cannot be used with limited iterator, first call
    // joinBound, set limits next".
    [[noreturn]] void throwBIndexJoinBoundOverLimit();

    // Which tree seek last used a join stack.
    enum class join_seek : std::uint8_t
    {
        none,
        forward,
        backward,
        bound,
    };

    // The kind and key of the last tree seek of a join stack. A stack resumes
    // exactly only for a seek of the same kind whose key does not go back behind
    // the last one (forward: not below it; backward and bound: not above it);
    // after any other seek it can miss nodes outside the subtree it kept, so it is
    // started afresh. Keys of any trivially copyable type up to N bytes are kept;
    // a key of another type than the last one, or one the comparison cannot
    // compare with itself, never resumes.
    template <std::size_t N> class join_seek_memo
    {
    public:
        template <typename KeyT, typename Comp> bool resumes(join_seek kind, const KeyT &key, const Comp &comp) const
        {
            if (kind != m_kind || m_type != &s_tag<KeyT>) {
                return false;
            }
            if constexpr (std::is_invocable_r_v<bool, const Comp &, const KeyT &, const KeyT &>) {
                const KeyT last = loadItem<KeyT>(m_key);
                return kind == join_seek::forward ? !comp(key, last) : !comp(last, key);
            } else {
                return false;
            }
        }

        template <typename KeyT> void remember(join_seek kind, const KeyT &key)
        {
            static_assert(sizeof(KeyT) <= N, "a seek key is kept in place");
            storeItem(m_key, key);
            m_type = &s_tag<KeyT>;
            m_kind = kind;
        }

    private:
        template <typename KeyT> static constexpr char s_tag = 0;

        join_seek m_kind = join_seek::none;
        const void *m_type = nullptr;
        std::byte m_key[N] = {};
    };

    // The read-only joinable iterator over every item of one b-index, forward or
    // backward: joins look in the loaded block first and then resume a seek in
    // the tree from the join stack; an exclusive limit; joinBound rewinds to a key;
    // peek looks back without moving; isNextKeyDuplicated looks across blocks.
    //
    // It holds a handle on the index's tree, the node whose block is loaded, that
    // block (opened without a drop hook and checked on its first mapping) and a
    // cursor over it. At the end (stopped, off the index or the limit, over an
    // empty tree) the cursor is at its end; the node, the block, the stack and the
    // limit stay. It writes nothing; the index must not change while it is used.
    // Keys are of any type the comparison accepts against items.
    template <typename T, typename AddrT = AddressType<std::uint64_t>, typename Comp = std::less<T>>
    class v_bindex_joinable_const_iterator
    {
        using traits = bindex_traits<T, AddrT, Comp>;
        using tree_t = typename traits::tree_t;
        using tree_iterator = typename traits::tree_iterator;
        using block_t = typename traits::block_t;
        using node_t = typename traits::node_t;
        using join_stack = typename tree_t::join_stack;
        using algorithms = typename tree_t::algorithms;
        using cursor_t = joinable_const_iterator<T, Comp>;

    public:
        using item_type = T;
        using comp_type = Comp;

        // On the smallest item (direction > 0) or the largest one; at the end over
        // an empty tree. The node capacity is carried along and read by nothing.
        v_bindex_joinable_const_iterator(const tree_t &tree, std::uint32_t node_capacity, int direction)
            : m_tree(tree)
            , m_node_capacity(node_capacity)
            , m_direction(direction)
            , m_first(tree.begin())
            , m_end(tree.end())
            , m_bound_check(direction)
        {
            if (m_first == m_end) {
                m_tree_it = m_end;
                return;
            }
            if (direction > 0) {
                m_tree_it = m_first;
            } else {
                m_tree_it = m_end;
                --m_tree_it;
            }
            load(direction);
        }

        v_bindex_joinable_const_iterator(const v_bindex<T, AddrT, Comp> &index, int direction)
            : v_bindex_joinable_const_iterator(index.getTree(), index.getNodeCapacity(), direction)
        {
        }

        // On the source's item, with its limit and an empty join stack; at the end
        // when the source is.
        v_bindex_joinable_const_iterator(const v_bindex_joinable_const_iterator &other)
            : m_tree(other.m_tree)
            , m_node_capacity(other.m_node_capacity)
            , m_direction(other.m_direction)
            , m_first(other.m_first)
            , m_end(other.m_end)
            , m_tree_it(other.m_tree_it)
            , m_bound_check(other.m_bound_check)
        {
            if (other.isEnd() || m_first == m_end) {
                return;
            }
            load(m_direction);
            join(*other, m_direction);
        }

        v_bindex_joinable_const_iterator &operator=(const v_bindex_joinable_const_iterator &) = delete;

        bool isEnd() const { return m_block_it.isEnd(); }

        // A copy of the current item held by the iterator, valid until it moves.
        // REQUIRES: not at the end.
        const T &operator*() const { return *m_block_it; }
        const T *operator->() const { return &*m_block_it; }

        void stop() { m_block_it.stop(); }

        bool hasLimit() const { return m_bound_check.isActive(); }
        const T &getLimit() const { return m_bound_check.getBound(); }
        int getDirection() const { return m_direction; }
        std::uint32_t getNodeCapacity() const { return m_node_capacity; }
        // The loaded block's items; empty at the end and with a limit.
        ItemWindow window() const { return hasLimit() ? ItemWindow {} : m_block_it.window(); }
        // The block cursor's seat: the loaded node, the join stack and the seek
        // memo stay as a join inside the block leaves them.
        // REQUIRES: item in a window lent since the last move.
        void seat(const std::byte *item) { m_block_it.seat(item); }

        // Sets the limit (its direction is the iterator's). True when the iterator
        // stands on an item inside it; false otherwise, stopping it when it stood
        // on an item outside. The limit stays set in both cases.
        bool limitBy(const T &key)
        {
            m_bound_check.set(key);
            if (isEnd()) {
                return false;
            }
            if (m_bound_check(*m_block_it)) {
                return true;
            }
            stop();
            return false;
        }

        // One item forward in item order. REQUIRES: not at the end.
        v_bindex_joinable_const_iterator &operator++()
        {
            ++m_block_it;
            if (m_block_it.isEnd()) {
                ++m_tree_it;
                if (m_tree_it == m_end) {
                    return *this;
                }
                load(1);
            }
            checkLimit();
            return *this;
        }

        // One item backward in item order. REQUIRES: not at the end.
        v_bindex_joinable_const_iterator &operator--()
        {
            if (m_block_it.position() == m_block_it.beginBytes()) {
                if (m_tree_it == m_first) {
                    stop();
                    return *this;
                }
                --m_tree_it;
                load(-1);
            } else {
                --m_block_it;
            }
            checkLimit();
            return *this;
        }

        // Steps as ++ (up) or -- would until it stands on an item that `accept`
        // takes (the current one first) or at the end. Without a limit each loaded
        // block's items are read in place, one test each, instead of one step each.
        template <typename Accept> void seekAccepted(bool up, const Accept &accept)
        {
            if (hasLimit() || m_block_it.hasLimit()) {
                while (!isEnd() && !accept(**this)) {
                    up ? ++*this : --*this;
                }
                return;
            }
            while (!isEnd() && !m_block_it.seekAccepted(up, accept) && loadNeighbour(up)) {
            }
        }

        // Forward (direction > 0) to the first item not below the key, backward to
        // the last item not above it; never against the direction from an item. A
        // stopped iterator joins from the tree. True when it then stands on an item
        // inside the limit; otherwise it is stopped.
        template <typename KeyT> bool join(const KeyT &key, int direction)
        {
            if (hasLimit() && !m_bound_check(key)) {
                stop();
                return false;
            }
            if (m_first == m_end) {
                return false;
            }
            return direction > 0 ? joinForward(key) : joinBackward(key);
        }

        // Back to the first item not below the key among the items at or before the
        // current one; stays when none reaches it. A key before the loaded node
        // seeks the tree for the node that holds that item (which may bring a
        // stopped iterator back onto an item); a stopped iterator takes no block
        // step, and at the tree's end nothing happens. Refused with a limit set.
        template <typename KeyT> void joinBound(const KeyT &key)
        {
            if (hasLimit()) {
                throwBIndexJoinBoundOverLimit();
            }
            if (m_tree_it == m_end) {
                return;
            }
            if (Comp()(key, traits::keyOf(m_tree_it)) && !(m_tree_it == m_first)) {
                boundNodeStep(key);
            }
            if (!isEnd()) {
                m_block_it.joinBound(key);
            }
        }

        // The greatest item not above the key among the items at or before the
        // current one (all items at the end), with whether it passes the limit (an
        // item outside comes back with false); a zero item and false when there is
        // none or the key itself fails the limit. Moves nothing: the tree seek runs
        // on a copy of the join stack and the block found is opened apart.
        template <typename KeyT> std::pair<T, bool> peek(const KeyT &key) const
        {
            if (hasLimit() && !m_bound_check(key)) {
                return {zeroItem<T>(), false};
            }
            if (!isEnd()) {
                const auto [item, found] = m_block_it.peek(key);
                if (found) {
                    return {item, m_bound_check(item)};
                }
            }
            if (m_first == m_end) {
                return {zeroItem<T>(), false};
            }
            join_stack stack;
            if (m_seek.resumes(join_seek::backward, key, Comp())) {
                stack = m_join_stack;
            }
            if (!m_tree.join(stack, key, m_tree.getComp(), -1)) {
                return {zeroItem<T>(), false};
            }
            const block_t block = traits::openBlock(memspace(), positionOf(stack.back()), {});
            const auto [item, found] = block.record().beginJoin(-1).peek(key);
            if (!found) {
                return {zeroItem<T>(), false};
            }
            return {item, m_bound_check(item)};
        }

        // Whether the neighbour in the iterator's direction (across a block edge
        // too) has the same key; the limit is not consulted. REQUIRES: not at the end.
        bool isNextKeyDuplicated() const
        {
            const T current = *m_block_it;
            const std::byte *at = m_block_it.position();
            T next;
            if (m_direction > 0) {
                if (at + sizeof(T) != m_block_it.endBytes()) {
                    next = loadItem<T>(at + sizeof(T));
                } else {
                    tree_iterator node = m_tree_it;
                    ++node;
                    if (node == m_end) {
                        return false;
                    }
                    const block_t block = traits::openBlock(memspace(), node, {});
                    if (block.record().empty()) {
                        return false;
                    }
                    next = block.record().front();
                }
            } else {
                if (at != m_block_it.beginBytes()) {
                    next = loadItem<T>(at - sizeof(T));
                } else {
                    if (m_tree_it == m_first) {
                        return false;
                    }
                    tree_iterator node = m_tree_it;
                    --node;
                    const block_t block = traits::openBlock(memspace(), node, {});
                    if (block.record().empty()) {
                        return false;
                    }
                    next = block.record().back();
                }
            }
            const Comp comp;
            return !comp(current, next) && !comp(next, current);
        }

    private:
        tree_t m_tree;
        std::uint32_t m_node_capacity;
        int m_direction;
        tree_iterator m_first;
        tree_iterator m_end;
        join_stack m_join_stack;
        join_seek_memo<(sizeof(T) > 32 ? sizeof(T) : 32)> m_seek;
        tree_iterator m_tree_it;
        block_t m_block;
        cursor_t m_block_it;
        BoundCheck<T, Comp> m_bound_check;

        Memspace &memspace() const { return m_tree.getMemspace(); }

        // A tree position on a node met by a seek.
        tree_iterator positionOf(const node_t &node) const
        {
            tree_iterator it = m_end;
            it.node() = node;
            return it;
        }

        // Opens the current node's block and sets the cursor on its first item
        // (direction > 0) or its last one.
        void load(int direction)
        {
            m_block = traits::openBlock(memspace(), m_tree_it, {});
            m_block_it = m_block.record().beginJoin(direction);
        }

        // Past the loaded block's edge in the direction, as ++ or -- there: the
        // neighbouring node loaded at its first item that way; false, staying at
        // the end, when there is none.
        bool loadNeighbour(bool up)
        {
            if (up) {
                ++m_tree_it;
                if (m_tree_it == m_end) {
                    return false;
                }
                load(1);
                return true;
            }
            if (m_tree_it == m_first) {
                return false;
            }
            --m_tree_it;
            load(-1);
            return true;
        }

        void checkLimit()
        {
            if (!isEnd() && hasLimit() && !m_bound_check(*m_block_it)) {
                stop();
            }
        }

        bool settle()
        {
            checkLimit();
            return !isEnd();
        }

        // The tree seek of a join from the join stack, started afresh when the last
        // seek cannot resume.
        template <typename KeyT> bool seek(const KeyT &key, int direction)
        {
            const join_seek kind = direction > 0 ? join_seek::forward : join_seek::backward;
            if (!m_seek.resumes(kind, key, Comp())) {
                m_join_stack.clear();
            }
            const bool found = m_tree.join(m_join_stack, key, m_tree.getComp(), direction);
            m_seek.remember(kind, key);
            return found;
        }

        template <typename KeyT> bool joinForward(const KeyT &key)
        {
            // Only a block searched from the current item on may be passed over.
            const tree_iterator loaded = m_tree_it;
            bool searched = false;
            if (!isEnd()) {
                if (m_block_it.join(key, 1)) {
                    return settle();
                }
                searched = true;
            }
            tree_iterator next = m_end;
            if (!seek(key, 1)) {
                // Every node key is below the key: only the last node may hold it.
                tree_iterator last = m_end;
                --last;
                if (searched && last == loaded) {
                    stop();
                    return false;
                }
                m_tree_it = last;
            } else {
                tree_iterator top = positionOf(m_join_stack.back());
                m_tree_it = top;
                if (Comp()(key, traits::keyOf(top)) && !(top == m_first)) {
                    tree_iterator before = top;
                    --before;
                    if (!(searched && before == loaded)) {
                        // The node before may hold items between the key and top's key.
                        m_tree_it = before;
                        next = top;
                    }
                }
            }
            load(1);
            if (m_block_it.join(key, 1)) {
                return settle();
            }
            if (next == m_end) {
                stop();
                return false;
            }
            // Top's first item is its key, which is not below the key.
            m_tree_it = next;
            load(1);
            if (m_block_it.join(key, 1)) {
                return settle();
            }
            stop();
            return false;
        }

        template <typename KeyT> bool joinBackward(const KeyT &key)
        {
            // A block join that finds nothing stops the cursor: the node stays.
            const bool on_item = !isEnd();
            if (on_item && m_block_it.join(key, -1)) {
                return settle();
            }
            if (on_item && joinPrevNode(key)) {
                return settle();
            }
            if (!seek(key, -1)) {
                stop();
                return false;
            }
            m_tree_it = positionOf(m_join_stack.back());
            load(-1);
            // The node's key, the block's first item, is not above the key.
            if (m_block_it.join(key, -1)) {
                return settle();
            }
            stop();
            return false;
        }

        // A walk down crosses into the node before nearly always: when the key lies
        // strictly between that node's key and the loaded one's, the seek would
        // stop there too (no node has the key), so the node is taken without it.
        // The join stack and its memo stay: they still resume exactly for any key
        // not above the memo's. False, moving nothing, when the key lies elsewhere.
        template <typename KeyT> bool joinPrevNode(const KeyT &key)
        {
            if (m_tree_it == m_first) {
                return false;
            }
            const Comp comp;
            if (!comp(key, traits::keyOf(m_tree_it))) {
                return false;
            }
            tree_iterator before = m_tree_it;
            --before;
            if (!comp(traits::keyOf(before), key)) {
                return false;
            }
            m_tree_it = before;
            load(-1);
            if (m_block_it.join(key, -1)) {
                return true;
            }
            // As after the seek, which would have loaded this node: nothing here.
            stop();
            return true;
        }

        // The node step of joinBound: to the node holding the first item not below
        // the key, loaded at its last item (when it is another node than the
        // current one, or the node before it).
        template <typename KeyT> void boundNodeStep(const KeyT &key)
        {
            if (!m_seek.resumes(join_seek::bound, key, Comp())) {
                m_join_stack.clear();
            }
            if (m_join_stack.empty()) {
                algorithms::beginJoinBackward(m_tree.headNode(), m_join_stack, m_tree.size());
            }
            algorithms::joinBound(m_join_stack, key, m_tree.getComp(), m_tree.size());
            m_seek.remember(join_seek::bound, key);
            if (m_join_stack.empty()) {
                return;
            }
            tree_iterator top = positionOf(m_join_stack.back());
            if (!(top == m_tree_it)) {
                m_tree_it = top;
                load(-1);
            }
            if (m_tree_it == m_first) {
                return;
            }
            tree_iterator before = m_tree_it;
            --before;
            block_t block = traits::openBlock(memspace(), before, {});
            const auto &r = block.record();
            if (!r.empty() && !Comp()(r.back(), key)) {
                m_tree_it = before;
                m_block = std::move(block);
                m_block_it = m_block.record().beginJoin(-1);
            }
        }
    };

}
