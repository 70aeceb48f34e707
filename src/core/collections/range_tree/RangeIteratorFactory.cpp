/*
 * Turns a key range over an index into iterators on demand, and carries that range through bytes
 * and back. The factory keeps the index record, a handle to its tree, the range and the null
 * placement, and builds a new iterator with a fresh uid from them on each create call. The bytes
 * hold type ids, the index's location and the range, but not the tree: the reader takes the fields
 * in the order they were written, checks the address, and gets the tree from the opened record.
 */
#include "core/collections/range_tree/RangeIteratorFactory.hpp"

#include "core/collections/full_text/FT_ChainIterator.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "core/collections/range_tree/RT_FTIterator.hpp"
#include "core/collections/range_tree/RT_RangeIterator.hpp"
#include "core/exception/ThrowIt.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx
{

    namespace
    {
        [[noreturn]] void notAnIndex(std::uint64_t address)
        {
            throwNow(THROWF(InternalException) << "Serialized index address is not an index: " << address);
        }

        // Passes the reader's name by hand, so the error names the function that read the bytes
        // and not this helper. Signed bytes read as an unsigned factory give "Key type mismatch: 4
        // != 8".
        [[noreturn]] void typeMismatch(const char *what, std::uint64_t value, std::uint64_t expected)
        {
            ThrowIt<InternalException> error;
            error.fillBasicData(__FILE__, "deserializeRangeIteratorFactory", __LINE__)
                << what << " type mismatch: " << value << " != " << expected;
            throwNow(error);
        }

        template <typename K> constexpr IndexDataType ownDataType()
        {
            return std::is_signed_v<K> ? IndexDataType::Int64 : IndexDataType::UInt64;
        }
    }

    template <typename K, typename V>
    RangeIteratorFactory<K, V>::RangeIteratorFactory(const v_object<o_index> &index, SharedPtrWrapper<TreeT> tree,
                                                     const RT_Range<K> &range, bool null_first)
        : m_index(index)
        , m_tree(std::move(tree))
        , m_range(range)
        , m_null_first(null_first)
    {
    }

    template <typename K, typename V>
    std::unique_ptr<FT_IteratorBase> RangeIteratorFactory<K, V>::createBaseIterator() const
    {
        return std::make_unique<RT_RangeIterator<K, V>>(m_index, FT_IteratorBase::nextUID(), m_tree, m_range,
                                                        m_null_first);
    }

    template <typename K, typename V>
    std::unique_ptr<FT_Iterator<V, V>> RangeIteratorFactory<K, V>::createFTIterator() const
    {
        // The bounds are used twice: makeQuery turns them into the leaves that find the members,
        // and the iterator also carries the range with the index's UUID and address.
        auto inner = RT_FTIterator<K, V>::makeQuery(m_tree, m_range.m_lower, m_range.m_lower_inclusive,
                                                    m_range.m_upper, m_range.m_upper_inclusive, m_null_first);
        return std::make_unique<RT_FTIterator<K, V>>(FT_IteratorBase::nextUID(), std::move(inner), -1,
                                                     m_index.getMemspace().getUUID(), m_index.getAddress(), m_range,
                                                     m_null_first);
    }

    template <typename K, typename V>
    std::unique_ptr<FT_Iterator<V, V>> RangeIteratorFactory<K, V>::createWalkIterator() const
    {
        auto inner = RT_FTIterator<K, V>::makeQuery(m_tree, m_range.m_lower, m_range.m_lower_inclusive,
                                                    m_range.m_upper, m_range.m_upper_inclusive, m_null_first);
        // The null block's leaf comes last, when the range takes the nulls and
        // the tree has them.
        const bool takes_nulls = m_null_first ? !m_range.m_lower : !m_range.m_upper;
        // The range takes the nulls when the end they lie at has no bound: with null_first false,
        // 5 and upwards takes them, 5 to 9 does not. The handle is tested before the tree, and the
        // tree for destruction before its null block is asked for.
        const bool has_nulls = takes_nulls && m_tree && !m_tree->isDestroyed() && m_tree->getNullBlock();
        // With fewer than two leaves there is no keyed part to set apart from the nulls, so the
        // plain iterator will do.
        if (!has_nulls || inner.size() < 2) {
            return createFTIterator();
        }
        typename FT_ChainIterator<V>::Parts parts;
        // Moved out first, because pop_back destroys the slot. At least one keyed leaf stays in
        // inner after the size check.
        std::unique_ptr<FT_Iterator<V, V>> nulls = std::move(inner.back());
        inner.pop_back();
        const std::uint64_t uuid = m_index.getMemspace().getUUID();
        auto keyed = std::make_unique<RT_FTIterator<K, V>>(FT_IteratorBase::nextUID(), std::move(inner), -1, uuid,
                                                           m_index.getAddress(), m_range, m_null_first);
        if (m_null_first) {
            parts.push_back(std::move(nulls));
            parts.push_back(std::move(keyed));
        } else {
            parts.push_back(std::move(keyed));
            parts.push_back(std::move(nulls));
        }
        return std::make_unique<FT_ChainIterator<V>>(FT_IteratorBase::nextUID(), std::move(parts));
    }

    template <typename K, typename V> void RangeIteratorFactory<K, V>::serializeImpl(serial::Buffer &out) const
    {
        // The field order is a contract with deserializeRangeIteratorFactory; a change here needs
        // the same change there.
        serial::write(out, std::uint64_t(serial::typeId<K>()));
        serial::write(out, std::uint64_t(serial::typeId<V>()));
        serial::write(out, std::uint64_t(m_index.getMemspace().getUUID()));
        serial::write(out, std::uint64_t(m_index.getAddress()));
        m_range.serialize(out);
        serial::write(out, std::uint8_t(m_null_first ? 1 : 0));
    }

    template <typename K> v_object<o_index> openSerializedIndex(Memspace &memspace, std::uint64_t address)
    {
        std::uint64_t size = 0;
        // isAddressValid fills size, so size is compared only after that call. An allocation
        // smaller than the record is refused before the record is read.
        if (address == 0 || !memspace.isAddressValid(Memspace::Address(address), 0, &size) || size < sizeof(o_index)) {
            notAnIndex(address);
        }
        v_object<o_index> index(mptr(memspace, address));
        const IndexDataType data_type = index->m_data_type;
        // Auto fits both key types; otherwise an Int64 index opens only for signed K and a UInt64
        // one only for unsigned K.
        if (index->m_type != IndexType::RangeTree ||
            (data_type != IndexDataType::Auto && data_type != ownDataType<K>())) {
            notAnIndex(address);
        }
        return index;
    }

    template <typename K, typename V>
    std::unique_ptr<RangeIteratorFactory<K, V>> deserializeRangeIteratorFactory(Snapshot &snapshot,
                                                                                serial::const_iterator &at,
                                                                                serial::const_iterator end)
    {
        // Both type ids are checked before the prefix is looked up, so bytes for another key type
        // fail without touching the snapshot.
        const std::uint64_t key_type = serial::typeId<K>();
        const std::uint64_t value_type = serial::typeId<V>();
        std::uint64_t value = 0;
        serial::read(at, end, value);
        if (value != key_type) {
            typeMismatch("Key", value, key_type);
        }
        serial::read(at, end, value);
        if (value != value_type) {
            typeMismatch("Value", value, value_type);
        }
        std::uint64_t uuid = 0;
        serial::read(at, end, uuid);
        swine_ptr<Fixture> fixture = snapshot.getFixture(uuid);
        std::uint64_t address = 0;
        serial::read(at, end, address);
        const RT_Range<K> range = RT_Range<K>::deserialize(at, end);
        std::uint8_t null_first = 0;
        serial::read(at, end, null_first);
        // Opened after the last field is read, so a bad address throws with `at` already past the
        // form.
        v_object<o_index> index = openSerializedIndex<K>(*fixture, address);
        SharedPtrWrapper<RangeTree<K, V>> tree(tryGetRangeTree<RangeTree<K, V>>(index));
        return std::make_unique<RangeIteratorFactory<K, V>>(index, std::move(tree), range, null_first != 0);
    }

    // The template bodies live in this source file, so another key type needs its own
    // instantiations here, and ownDataType must map it rightly.
    template class RangeIteratorFactory<long, UniqueAddress>;
    template class RangeIteratorFactory<unsigned long, UniqueAddress>;
    template v_object<o_index> openSerializedIndex<long>(Memspace &, std::uint64_t);
    template v_object<o_index> openSerializedIndex<unsigned long>(Memspace &, std::uint64_t);
    template std::unique_ptr<RangeIteratorFactory<long, UniqueAddress>>
    deserializeRangeIteratorFactory<long, UniqueAddress>(Snapshot &, serial::const_iterator &, serial::const_iterator);
    template std::unique_ptr<RangeIteratorFactory<unsigned long, UniqueAddress>>
    deserializeRangeIteratorFactory<unsigned long, UniqueAddress>(Snapshot &, serial::const_iterator &,
                                                                  serial::const_iterator);

}
