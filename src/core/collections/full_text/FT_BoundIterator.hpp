#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/range_tree/RT_Range.hpp"

namespace tvx
{

    // std::runtime_error "Not implemented".
    [[noreturn]] void throwBoundPeekNotImplemented();

    // A range-tree block walked in address order that yields only the items whose
    // range key lies in m_range. Every move, next included, ends on an item inside
    // the range or at the end.
    template <typename K, typename V = UniqueAddress,
              typename Block = v_bindex<BlockItemT<K, V>, AddressType<std::uint64_t>, typename BlockItemT<K, V>::CompT>>
    class FT_BoundIterator : public FT_IndexIterator<Block, V, std::uint64_t>
    {
        using super_t = FT_IndexIterator<Block, V, std::uint64_t>;

    public:
        // Owns the block copy; no index key, so it cannot be serialised.
        FT_BoundIterator(Block &&block, int direction, const RT_Range<K> &range)
            : super_t(std::move(block), direction, std::nullopt, {})
            , m_range(range)
            , m_keys(range)
        {
            position(direction);
        }

        const std::type_info &typeId() const override { return typeid(*this); }

        void next(void *out) override
        {
            const std::optional<V> from = resume();
            super_t::next(out);
            fixDec();
            skipValue(from, false);
        }

        void operator++() override
        {
            const std::optional<V> from = resume();
            super_t::operator++();
            fixInc();
            skipValue(from, true);
        }

        void operator--() override
        {
            const std::optional<V> from = resume();
            super_t::operator--();
            fixDec();
            skipValue(from, false);
        }

        bool join(V key, int direction) override
        {
            if (!super_t::join(key, direction)) {
                return false;
            }
            position(direction);
            if (this->isForcedEnd()) {
                return false;
            }
            auto *cursor = this->getIterator();
            return cursor && !cursor->isEnd();
        }

        void joinBound(V key) override
        {
            super_t::joinBound(key);
            position(this->getDirection());
        }

        std::optional<V> peek(V) const override { throwBoundPeekNotImplemented(); }

        std::unique_ptr<FT_Iterator<V, V>> beginTyped(int direction) const override
        {
            auto *cursor = this->getIterator();
            const Block *block = this->currentIndex();
            (void)cursor;
            if (!block) {
                throwIndexIteratorEnded();
            }
            Block copy = *block;
            return std::make_unique<FT_BoundIterator>(std::move(copy), direction, m_range);
        }

        const RT_Range<K> &getRange() const { return m_range; }

        void fixInc() { fix(true); }
        void fixDec() { fix(false); }

    private:
        RT_Range<K> m_range;
        RT_KeyInterval<K> m_keys;

        void position(int direction) { fix(direction > 0); }

        // A re-attach joins back to an item of the value the iterator stood on, not
        // always the one inside the range: a step from another would meet the same
        // value again, and a walk with a detach between steps would never end. So a
        // step after a re-attach goes past every item of that value.
        std::optional<V> resume()
        {
            if (!this->isDetached() || this->isEnd()) {
                return std::nullopt;
            }
            return this->getKey();
        }

        void skipValue(const std::optional<V> &from, bool up)
        {
            if (!from) {
                return;
            }
            while (!this->isEnd() && this->getKey() == *from) {
                if (up) {
                    super_t::operator++();
                } else {
                    super_t::operator--();
                }
                fix(up);
            }
        }

        // On to the first item inside the range, the current one first: the block's
        // items are read in place, a key test each.
        void fix(bool up)
        {
            if (this->isForcedEnd()) {
                return;
            }
            if (auto *cursor = this->getIterator()) {
                cursor->seekAccepted(up, [keys = m_keys](const auto &item) { return keys.contains(item.key()); });
            }
        }
    };

    extern template class FT_BoundIterator<long>;
    extern template class FT_BoundIterator<std::uint64_t>;

}
