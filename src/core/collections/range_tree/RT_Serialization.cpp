#include "core/collections/range_tree/RT_Serialization.hpp"

#include <type_traits>

#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx
{

    namespace
    {
        constexpr const char *FAILURE_FILE = "core/collections/range_tree/RT_Serialization";
        constexpr std::uint64_t VALUE_TYPE_ID = 10;

        template <typename E> ThrowIt<E> &failure(ThrowIt<E> &&builder, const char *function, int line)
        {
            return builder.fillBasicData(FAILURE_FILE, function, line);
        }

        std::uint64_t peekU64(serial::const_iterator at, serial::const_iterator end, std::size_t offset)
        {
            if (end - at < static_cast<std::ptrdiff_t>(offset)) {
                serial::throwNotEnoughBytes();
            }
            at += static_cast<std::ptrdiff_t>(offset);
            std::uint64_t value;
            serial::read(at, end, value);
            return value;
        }

        // The index record at an address read from bytes: a live allocation large
        // enough for the record, of a range-tree index whose data type fits K.
        template <typename K> v_object<o_index> openIndex(Memspace &memspace, std::uint64_t address)
        {
            std::uint64_t size = 0;
            bool valid = address != 0 && memspace.isAddressValid(Memspace::Address(address), 0, &size) &&
                         size >= sizeof(o_index);
            if (valid) {
                v_object<o_index> index(mptr(memspace, address));
                const auto type = static_cast<std::uint16_t>(index->m_type);
                const auto data_type = static_cast<std::uint16_t>(index->m_data_type);
                const auto own = static_cast<std::uint16_t>(std::is_signed_v<K> ? IndexDataType::Int64
                                                                                : IndexDataType::UInt64);
                if (type == static_cast<std::uint16_t>(IndexType::RangeTree) &&
                    (data_type == static_cast<std::uint16_t>(IndexDataType::Auto) || data_type == own)) {
                    return index;
                }
            }
            throwNow(failure(ThrowIt<InternalException>(), "deserializeRT_SortIterator", __LINE__)
                     << "Serialized index address is not an index: " << address);
        }
    }

    template <typename V>
    std::unique_ptr<SortedIterator<V>> deserializeSortedIterator(Snapshot &snapshot, serial::const_iterator &at,
                                                                 serial::const_iterator end)
    {
        const FT_SerialNestingGuard guard;
        std::uint16_t type;
        serial::read(at, end, type);
        if (type != 1) {
            throwNow(failure(ThrowIt<InternalException>(), "deserializeSortedIterator", __LINE__)
                     << "Unsupported SortedIterator type: " << type);
        }
        const std::uint64_t key_type = peekU64(at, end, 0);
        const std::uint64_t value_type = peekU64(at, end, 8);
        if (value_type != VALUE_TYPE_ID) {
            throwNow(failure(ThrowIt<InternalException>(), "deserializeSortedIterator", __LINE__)
                     << "Key type mismatch: " << value_type);
        }
        if (key_type == 8) {
            return deserializeRT_SortIterator<unsigned long, V>(snapshot, at, end);
        }
        if (key_type == 4) {
            return deserializeRT_SortIterator<long, V>(snapshot, at, end);
        }
        throwNow(failure(ThrowIt<InternalException>(), "deserializeSortedIterator", __LINE__)
                 << "RT_SortIterator unsupported key type ID: " << key_type);
    }

    template <typename K, typename V>
    std::unique_ptr<RT_SortIterator<K, V>> deserializeRT_SortIterator(Snapshot &snapshot, serial::const_iterator &at,
                                                                      serial::const_iterator end)
    {
        using Sort = RT_SortIterator<K, V>;
        std::uint64_t key_type, value_type;
        serial::read(at, end, key_type);
        if (key_type != serial::typeId<K>()) {
            throwNow(failure(ThrowIt<InputException>(), "deserializeRT_SortIterator", __LINE__)
                     << "Deserialize: invalid key type");
        }
        serial::read(at, end, value_type);
        if (value_type != serial::typeId<V>()) {
            throwNow(failure(ThrowIt<InputException>(), "deserializeRT_SortIterator", __LINE__)
                     << "Deserialize: invalid value type");
        }
        std::uint64_t uuid, address;
        serial::read(at, end, uuid);
        const swine_ptr<Fixture> fixture = snapshot.getFixture(uuid);
        bool ascending, null_first, has_inner;
        serial::read(at, end, address);
        serial::read(at, end, ascending);
        serial::read(at, end, null_first);
        serial::read(at, end, has_inner);
        if (has_inner) {
            auto inner = deserializeSortedIterator<V>(snapshot, at, end);
            const v_object<o_index> index = openIndex<K>(*fixture, address);
            typename Sort::TreeHandle tree(tryGetRangeTree<typename Sort::TreeT>(index));
            const bool has_query = inner->hasFTQuery();
            auto query = inner->beginFTQuery();
            return std::make_unique<Sort>(index, FT_IteratorBase::nextUID(), std::move(tree), has_query,
                                          std::move(query), ascending, null_first, std::move(inner));
        }
        bool has_query;
        serial::read(at, end, has_query);
        std::unique_ptr<FT_Iterator<V>> query;
        if (has_query) {
            query = deserializeFT_Iterator<V>(snapshot, at, end);
        }
        const v_object<o_index> index = openIndex<K>(*fixture, address);
        typename Sort::TreeHandle tree(tryGetRangeTree<typename Sort::TreeT>(index));
        return std::make_unique<Sort>(index, FT_IteratorBase::nextUID(), std::move(tree), has_query, std::move(query),
                                      ascending, null_first);
    }

    template std::unique_ptr<SortedIterator<UniqueAddress>>
    deserializeSortedIterator<UniqueAddress>(Snapshot &, serial::const_iterator &, serial::const_iterator);
    template std::unique_ptr<RT_SortIterator<long, UniqueAddress>>
    deserializeRT_SortIterator<long, UniqueAddress>(Snapshot &, serial::const_iterator &, serial::const_iterator);
    template std::unique_ptr<RT_SortIterator<unsigned long, UniqueAddress>>
    deserializeRT_SortIterator<unsigned long, UniqueAddress>(Snapshot &, serial::const_iterator &,
                                                             serial::const_iterator);

}
