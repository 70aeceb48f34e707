/*
 * Implements a query member that is at its end from the start, so a walk or join gets no key from
 * it, while its serialized form still names the index keys it stands for. The constructor takes
 * over the key list, beginTyped copies it into a new iterator and serializeFTIterator writes it
 * out. Nothing changes after construction, as the stepping methods have no position to move.
 */
#include "core/collections/full_text/FT_MissingIndexIterator.hpp"

#include <ostream>

#include "core/collections/b_index/mb_index.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    template <typename K, typename IdxKey>
    FT_MissingIndexIterator<K, IdxKey>::FT_MissingIndexIterator(std::uint64_t prefix_uuid, int direction,
                                                                std::vector<IdxKey> &&index_keys)
        : m_prefix_uuid(prefix_uuid)
        , m_direction(direction)
        , m_index_keys(std::move(index_keys))
    {
    }

    template <typename K, typename IdxKey>
    std::ostream &FT_MissingIndexIterator<K, IdxKey>::dump(std::ostream &os) const
    {
        return os << "FTMissingIndex@" << static_cast<const void *>(this);
    }

    template <typename K, typename IdxKey>
    void FT_MissingIndexIterator<K, IdxKey>::getSignature(std::vector<std::byte> &signature) const
    {
        serial::getSignature(*this, signature);
    }

    // Compares the type only: two of these with different prefixes or index keys still give 0.0,
    // and another type gives 1.0.
    template <typename K, typename IdxKey>
    double FT_MissingIndexIterator<K, IdxKey>::compareToImpl(const FT_IteratorBase &other) const
    {
        return other.typeId() == typeId() ? 0.0 : 1.0;
    }

    template <typename K, typename IdxKey> K FT_MissingIndexIterator<K, IdxKey>::getKey() const
    {
        throwNow(THROWF(InputException) << "Missing index iterator has no key");
    }

    template <typename K, typename IdxKey>
    std::unique_ptr<FT_Iterator<K, K>> FT_MissingIndexIterator<K, IdxKey>::beginTyped(int direction) const
    {
        // The constructor takes its keys by rvalue, so a copy is moved in and this iterator keeps
        // its own list.
        std::vector<IdxKey> keys = m_index_keys;
        return std::make_unique<FT_MissingIndexIterator>(m_prefix_uuid, direction, std::move(keys));
    }

    template <typename K, typename IdxKey>
    void FT_MissingIndexIterator<K, IdxKey>::serializeFTIterator(serial::Buffer &out) const
    {
        // Tested before the first write, so a failure leaves nothing of this record in the buffer.
        if (m_index_keys.empty()) {
            throwNow(THROWF(InternalException) << "Missing index iterator is missing index keys");
        }
        serial::write(out, std::uint64_t(MorphingBIndex<K>::getSerialTypeId()));
        serial::write(out, std::uint64_t(serial::typeId<K>()));
        serial::write(out, std::uint64_t(serial::typeId<IdxKey>()));
        serial::write(out, m_prefix_uuid);
        serial::write(out, static_cast<std::int8_t>(m_direction));
        serial::write(out, static_cast<std::uint32_t>(m_index_keys.size()));
        for (const IdxKey &key : m_index_keys) {
            serial::write(out, key);
        }
    }

    template class FT_MissingIndexIterator<UniqueAddress, TagAddress>;

}
