/*
 * Lets a set stored as one representative key per span act as the set of all unique addresses in
 * those spans. The inner iterator stays on a representative while an optional pinned key records
 * where in that span the outer position is, and reads prefer the pin. Joins and steps set the pin;
 * next, stop and reaching the end clear it. A pin must lie in the span of the inner iterator's
 * current key, because stepping and joining derive the current span from it.
 */
#include "core/collections/full_text/FT_SpanIterator.hpp"

#include <cstring>
#include <ostream>
#include <stdexcept>

namespace tvx
{

    std::uint64_t valueOf(UniqueAddress key) { return key.getValue() >> UniqueAddress::INSTANCE_ID_BITS; }

    // Two keys share a span when their object addresses agree above the low shift bits; instance
    // ids play no part. The shift must stay below 64, the width of the value.
    std::uint64_t spanOf(UniqueAddress key, std::uint32_t shift) { return valueOf(key) >> shift; }

    // With shift 4 and object address 0x25 the span is 2. Direction above 0 gives address 0x20
    // with instance id 0; otherwise it is 0x2F with the instance id bits set, so the bounds
    // enclose every instance of every object in the span.
    UniqueAddress boundOf(UniqueAddress key, std::uint32_t shift, int direction)
    {
        const std::uint64_t s = spanOf(key, shift);
        if (direction > 0) {
            return UniqueAddress((s << shift) << UniqueAddress::INSTANCE_ID_BITS);
        }
        return UniqueAddress(((((s + 1) << shift) - 1) << UniqueAddress::INSTANCE_ID_BITS) |
                             UniqueAddress::INSTANCE_ID_MASK);
    }

    namespace
    {
        // Being noreturn lets the value-returning overrides below consist of this call alone.
        [[noreturn]] void notImplemented() { throw std::runtime_error("Not implemented"); }
    }

    // Takes ownership of the inner iterator, which must not be null: the methods use it unchecked.
    // No key is pinned yet, so the first position is the inner iterator's own.
    template <typename KeyT>
    FT_SpanIterator<KeyT>::FT_SpanIterator(std::unique_ptr<super_t> inner, std::uint32_t shift, int direction)
        : m_inner(std::move(inner))
        , m_shift(shift)
        , m_direction(direction)
    {
    }

    template <typename KeyT> void FT_SpanIterator<KeyT>::next(void *out)
    {
        // The pin stands in for the representative beneath it, so it is handed out in its place.
        if (m_pinned_key) {
            if (out) {
                const KeyT key = *m_pinned_key;
                std::memcpy(out, &key, sizeof(KeyT));
            }
            m_pinned_key.reset();
            // The key has already been written, so the inner iterator only moves on. Without this
            // the same span would be returned again, by its representative.
            m_inner->next(nullptr);
            return;
        }
        m_inner->next(out);
    }

    // Steps through the set the iterator stands for: the neighbouring unique address in
    // the same span, else the near bound of the next present span. An AND's lead must see
    // its key change on every step, or it would run to its end and skip candidates.
    template <typename KeyT> void FT_SpanIterator<KeyT>::step(int direction)
    {
        if (m_inner->isEnd()) {
            m_pinned_key.reset();
            return;
        }
        const KeyT current = getKey();
        const std::uint64_t span = spanOf(current, m_shift);
        if (direction > 0) {
            // While the span has addresses left, only the pin moves, by one unique address, and
            // the inner iterator stays put.
            if (current.getValue() < boundOf(current, m_shift, -1).getValue()) {
                m_pinned_key = KeyT(current.getValue() + 1);
                return;
            }
            // The span is used up. Inner keys that still fall in it, or before it, are passed over
            // so that a step cannot return to addresses already visited.
            do {
                ++(*m_inner);
            } while (!m_inner->isEnd() && spanOf(m_inner->getKey(), m_shift) <= span);
        } else {
            if (current.getValue() > boundOf(current, m_shift, 1).getValue()) {
                m_pinned_key = KeyT(current.getValue() - 1);
                return;
            }
            do {
                --(*m_inner);
            } while (!m_inner->isEnd() && spanOf(m_inner->getKey(), m_shift) >= span);
        }
        if (m_inner->isEnd()) {
            m_pinned_key.reset();
            return;
        }
        // Enters the new span at its near edge. With shift 4, leaving span 2 forward for a
        // representative at 0x57 pins 0x50 with instance id 0; pinning 0x57 would skip the
        // addresses before it.
        m_pinned_key = boundOf(m_inner->getKey(), m_shift, direction);
    }

    template <typename KeyT> void FT_SpanIterator<KeyT>::operator++() { step(1); }

    template <typename KeyT> void FT_SpanIterator<KeyT>::operator--() { step(-1); }

    template <typename KeyT> bool FT_SpanIterator<KeyT>::join(KeyT key, int direction)
    {
        const std::uint64_t s = spanOf(key, m_shift);
        // The inner iterator already stands in the wanted span, so moving the pin is enough,
        // whichever side of the current key the new one is on.
        if (!m_inner->isEnd() && spanOf(getKey(), m_shift) == s) {
            m_pinned_key = key;
            return true;
        }
        // The representative may lie on either side of the key, so the inner join starts from the
        // span's near bound. With shift 4, a forward join to 0x2C must still find a representative
        // at 0x23, which a join from 0x2C itself would pass.
        if (!m_inner->join(boundOf(key, m_shift, direction), direction)) {
            m_pinned_key.reset();
            return false;
        }
        const KeyT inner_key = m_inner->getKey();
        // Landing in the key's span means the key itself belongs to the set; otherwise the
        // position is the representative that was found.
        m_pinned_key = spanOf(inner_key, m_shift) == s ? key : inner_key;
        return true;
    }

    template <typename KeyT> void FT_SpanIterator<KeyT>::stop()
    {
        m_pinned_key.reset();
        m_inner->stop();
    }

    template <typename KeyT> std::unique_ptr<FT_IteratorBase> FT_SpanIterator<KeyT>::begin() const
    {
        return std::make_unique<FT_SpanIterator>(m_inner->beginTyped(-1), m_shift, m_direction);
    }

    template <typename KeyT>
    std::unique_ptr<typename FT_SpanIterator<KeyT>::super_t> FT_SpanIterator<KeyT>::beginTyped(int direction) const
    {
        // The copy starts afresh in the given direction and carries no pin over.
        return std::make_unique<FT_SpanIterator>(m_inner->beginTyped(direction), m_shift, direction);
    }

    template <typename KeyT> std::ostream &FT_SpanIterator<KeyT>::dump(std::ostream &os) const
    {
        os << "SPAN[";
        m_inner->dump(os);
        return os << "]";
    }

    template <typename KeyT> double FT_SpanIterator<KeyT>::compareToImpl(const FT_IteratorBase &other) const
    {
        // The type check must come first, as the cast below holds only for the same instantiation.
        if (other.typeId() != typeId()) {
            return 1.0;
        }
        const auto &span = static_cast<const FT_SpanIterator &>(other);
        // Equal representatives cover different addresses under different shifts, so the inner
        // iterators are compared only when the shifts match.
        if (span.m_shift != m_shift) {
            return 1.0;
        }
        return m_inner->compareTo(*span.m_inner);
    }

    // These overrides throw when called, so a caller has to move through join, the step operators
    // and next.
    template <typename KeyT> void FT_SpanIterator<KeyT>::getSignature(std::vector<std::byte> &) const { notImplemented(); }
    template <typename KeyT> void FT_SpanIterator<KeyT>::joinBound(KeyT) { notImplemented(); }
    template <typename KeyT> std::optional<KeyT> FT_SpanIterator<KeyT>::peek(KeyT) const { notImplemented(); }
    template <typename KeyT> bool FT_SpanIterator<KeyT>::isNextKeyDuplicated() const { notImplemented(); }
    template <typename KeyT> bool FT_SpanIterator<KeyT>::limitBy(KeyT) { notImplemented(); }
    template <typename KeyT> std::uint16_t FT_SpanIterator<KeyT>::getSerialTypeId() const { notImplemented(); }
    template <typename KeyT> void FT_SpanIterator<KeyT>::serializeFTIterator(serial::Buffer &) const { notImplemented(); }

    // Pairs with the extern template in the header: the member definitions live here, so another
    // key type would need its own instantiation.
    template class FT_SpanIterator<UniqueAddress>;

}
