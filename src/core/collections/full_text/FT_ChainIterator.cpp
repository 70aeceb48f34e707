/*
 * Walks a list of iterators as one, draining each part before it goes to the following one. m_at
 * is the index of the part being read, and it equals the number of parts once the walk is over.
 * settle keeps the rule the other methods rest on: the part at m_at has a key to give, or the
 * whole chain is at its end. The constructor and both forms of next therefore finish with it.
 */
#include "core/collections/full_text/FT_ChainIterator.hpp"

#include <ostream>
#include <stdexcept>

namespace tvx
{

    namespace
    {
        [[noreturn]] void notImplemented() { throw std::runtime_error("Not implemented"); }
    }

    // Settles at once, so that leading parts without keys are passed before the first getKey. The
    // first part is used at the position it arrives in; only later ones are begun again.
    template <typename KeyT>
    FT_ChainIterator<KeyT>::FT_ChainIterator(std::uint64_t uid, Parts parts)
        : super_t(uid)
        , m_parts(std::move(parts))
    {
        settle();
    }

    // A part that has just been begun again may itself be empty, so the loop tests it too and may
    // pass several in a row.
    template <typename KeyT> void FT_ChainIterator<KeyT>::settle()
    {
        while (m_at < m_parts.size() && m_parts[m_at]->isEnd()) {
            ++m_at;
            if (m_at < m_parts.size()) {
                // A part the walk had not reached begins as it is now: keys its
                // tree took since the chain was made lie ahead of the walk.
                // Walks run downwards.
                m_parts[m_at] = m_parts[m_at]->beginTyped(-1);
            }
        }
    }

    // Must not be called at the end: m_at would then index one past the last part.
    template <typename KeyT> void FT_ChainIterator<KeyT>::next(void *out)
    {
        m_parts[m_at]->next(out);
        settle();
    }

    // Fills one batch across part borders. With n = 4 and parts giving 9, 3 and then 20, 7, 1, the
    // first adds two keys and the second is asked for the remaining two. Returns less than n only
    // when the chain has ended, and 0 if it already had.
    template <typename KeyT> std::size_t FT_ChainIterator<KeyT>::nextKeys(KeyT *out, std::size_t n)
    {
        std::size_t count = 0;
        while (count < n && !isEnd()) {
            count += m_parts[m_at]->nextKeys(out + count, n - count);
            settle();
        }
        return count;
    }

    template <typename KeyT> std::ostream &FT_ChainIterator<KeyT>::dump(std::ostream &os) const
    {
        os << "Chain(";
        for (std::size_t i = 0; i < m_parts.size(); ++i) {
            if (i > 0) {
                os << ", ";
            }
            m_parts[i]->dump(os);
        }
        return os << ")";
    }

    // The chain's own UID is tried first, then each part searches itself, including parts already
    // walked; null means no match.
    template <typename KeyT> FT_IteratorBase *FT_ChainIterator<KeyT>::find(std::uint64_t uid)
    {
        if (uid == this->getUID()) {
            return this;
        }
        for (auto &part : m_parts) {
            if (FT_IteratorBase *found = part->find(uid)) {
                return found;
            }
        }
        return nullptr;
    }

    template <typename KeyT> void FT_ChainIterator<KeyT>::detach()
    {
        for (auto &part : m_parts) {
            part->detach();
        }
    }

    // The current position is not carried over: the copy starts with the first part again, even
    // when this chain has ended.
    template <typename KeyT> std::unique_ptr<typename FT_ChainIterator<KeyT>::super_t>
    FT_ChainIterator<KeyT>::beginTyped(int direction) const
    {
        Parts copies;
        copies.reserve(m_parts.size());
        for (const auto &part : m_parts) {
            copies.push_back(part->beginTyped(direction));
        }
        return std::make_unique<FT_ChainIterator>(this->getUID(), std::move(copies));
    }

    // isEnd looks at m_at alone, so stopping the parts would not be enough without moving it past
    // the last one.
    template <typename KeyT> void FT_ChainIterator<KeyT>::stop()
    {
        for (auto &part : m_parts) {
            part->stop();
        }
        m_at = m_parts.size();
    }

    template <typename KeyT> void FT_ChainIterator<KeyT>::getSignature(std::vector<std::byte> &) const
    {
        notImplemented();
    }

    template <typename KeyT> double FT_ChainIterator<KeyT>::compareToImpl(const FT_IteratorBase &) const
    {
        notImplemented();
    }

    template <typename KeyT> void FT_ChainIterator<KeyT>::operator++() { notImplemented(); }

    template <typename KeyT> void FT_ChainIterator<KeyT>::operator--() { notImplemented(); }

    template <typename KeyT> bool FT_ChainIterator<KeyT>::join(KeyT, int) { notImplemented(); }

    template <typename KeyT> void FT_ChainIterator<KeyT>::joinBound(KeyT) { notImplemented(); }

    template <typename KeyT> std::optional<KeyT> FT_ChainIterator<KeyT>::peek(KeyT) const { notImplemented(); }

    // Looks inside the current part only. An equal key that opens the following part is not
    // reported.
    template <typename KeyT> bool FT_ChainIterator<KeyT>::isNextKeyDuplicated() const
    {
        return !isEnd() && m_parts[m_at]->isNextKeyDuplicated();
    }

    template <typename KeyT> bool FT_ChainIterator<KeyT>::limitBy(KeyT) { notImplemented(); }

    template <typename KeyT> std::uint16_t FT_ChainIterator<KeyT>::getSerialTypeId() const { notImplemented(); }

    template <typename KeyT> void FT_ChainIterator<KeyT>::serializeFTIterator(serial::Buffer &) const
    {
        notImplemented();
    }

    template class FT_ChainIterator<UniqueAddress>;

}
