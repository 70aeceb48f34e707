/*
 * Supplies the key-independent defaults of a query iterator: UIDs drawn from one shared counter, a
 * lookup that knows this node alone, stepping by count, and a distance that first settles which of
 * the two queries computes it.
 */
#include "core/collections/full_text/FT_IteratorBase.hpp"

namespace tvx
{

    std::atomic<std::uint64_t> FT_IteratorBase::s_next_uid{1};

    FT_IteratorBase::FT_IteratorBase() : m_uid(nextUID()) {}

    FT_IteratorBase::FT_IteratorBase(std::uint64_t uid) : m_uid(uid) {}

    FT_IteratorBase::~FT_IteratorBase() = default;

    std::uint64_t FT_IteratorBase::nextUID() { return s_next_uid.fetch_add(1); }

    FT_IteratorBase *FT_IteratorBase::find(std::uint64_t uid) { return uid == m_uid ? this : nullptr; }

    bool FT_IteratorBase::isSimple() const { return false; }

    double FT_IteratorBase::compareTo(const FT_IteratorBase &other) const
    {
        if (!isSimple()) {
            return compareToImpl(other);
        }
        // A leaf hands itself to a composite: leaf.compareTo(join) runs join.compareToImpl(leaf).
        if (!other.isSimple()) {
            return other.compareToImpl(*this);
        }
        return compareToImpl(other);
    }

    bool FT_IteratorBase::skip(std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            if (isEnd()) {
                return false;
            }
            next(nullptr);
        }
        return true;
    }

    void FT_IteratorBase::detach() {}

}
