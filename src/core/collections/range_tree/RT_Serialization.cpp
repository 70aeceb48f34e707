/*
 * Rebuilds a sort iterator from its byte form. deserializeSortedIterator reads the kind, looks
 * ahead at the key and value type ids and hands over to the matching deserializeRT_SortIterator,
 * which reads the ids again and then the index, the flags and the source of the items. That source
 * is either another sort, read by a call back into the first function, or an optional full-text
 * query. The position is shared by reference through all these calls, so the fields must be read
 * in exactly the order of the form.
 */
#include "core/collections/range_tree/RT_Serialization.hpp"

#include <type_traits>

#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx
{

    namespace
    {
        constexpr const char *FAILURE_FILE = "core/collections/range_tree/RT_Serialization";
        // The one value type id let through here. The typed reader compares the same field with
        // its own type id for V, so the two have to agree.
        constexpr std::uint64_t VALUE_TYPE_ID = 10;

        // Callers pass a temporary builder, which lives until the end of the full expression. The
        // returned reference has to be used up there, as throwNow does, and not stored.
        template <typename E> ThrowIt<E> &failure(ThrowIt<E> &&builder, const char *function, int line)
        {
            return builder.fillBasicData(FAILURE_FILE, function, line);
        }
    }

    template <typename V>
    std::unique_ptr<SortedIterator<V>> deserializeSortedIterator(Snapshot &snapshot, serial::const_iterator &at,
                                                                 serial::const_iterator end)
    {
        // A sort inside a sort comes back through this function, so one guard is alive for each
        // level still open. The input decides how many there are.
        const FT_SerialNestingGuard guard;
        std::uint16_t type;
        serial::read(at, end, type);
        if (type != 1) {
            throwNow(failure(ThrowIt<InternalException>(), "deserializeSortedIterator", __LINE__)
                     << "Unsupported SortedIterator type: " << type);
        }
        // Looks without moving on: the ids at offsets 0 and 8 stay in the input for the typed
        // reader, which reads them itself.
        const std::uint64_t key_type = serial::peek<std::uint64_t>(at, end, 0);
        const std::uint64_t value_type = serial::peek<std::uint64_t>(at, end, 8);
        if (value_type != VALUE_TYPE_ID) {
            throwNow(failure(ThrowIt<InternalException>(), "deserializeSortedIterator", __LINE__)
                     << "Key type mismatch: " << value_type);
        }
        // The id chosen here must be the one serial::typeId gives for the key type, or the reader
        // rejects the same bytes with an InputException.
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
        // Repeated from the look-ahead because this function can also be called directly, where
        // nobody has matched the bytes to K.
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
        // The address read next has meaning only inside this fixture, as another prefix may hold a
        // different index at the same address.
        const swine_ptr<Fixture> fixture = snapshot.getFixture(uuid);
        bool ascending, null_first, has_inner;
        serial::read(at, end, address);
        serial::read(at, end, ascending);
        serial::read(at, end, null_first);
        serial::read(at, end, has_inner);
        if (has_inner) {
            // In this form no query flag follows; the nested sort takes its place in the input and
            // carries any query itself.
            auto inner = deserializeSortedIterator<V>(snapshot, at, end);
            const v_object<o_index> index = openSerializedIndex<K>(*fixture, address);
            typename Sort::TreeHandle tree(tryGetRangeTree<typename Sort::TreeT>(index));
            // The query of the nested sort becomes this iterator's query as well. Both calls come
            // before inner is handed over to the new object.
            const bool has_query = inner->hasFTQuery();
            auto query = inner->beginFTQuery();
            // The form holds no uid, so a rebuilt iterator gets a fresh one, unlike a copy made by
            // begin().
            return std::make_unique<Sort>(index, FT_IteratorBase::nextUID(), std::move(tree), has_query,
                                          std::move(query), ascending, null_first, std::move(inner));
        }
        bool has_query;
        serial::read(at, end, has_query);
        std::unique_ptr<FT_Iterator<V>> query;
        // Without the flag the input ends here for this iterator, and query stays null.
        if (has_query) {
            query = deserializeFT_Iterator<V>(snapshot, at, end);
        }
        const v_object<o_index> index = openSerializedIndex<K>(*fixture, address);
        typename Sort::TreeHandle tree(tryGetRangeTree<typename Sort::TreeT>(index));
        return std::make_unique<Sort>(index, FT_IteratorBase::nextUID(), std::move(tree), has_query, std::move(query),
                                      ascending, null_first);
    }

    // The templates are defined in this source file, so each combination used elsewhere must be
    // instantiated here. A further key type needs a branch in deserializeSortedIterator as well.
    template std::unique_ptr<SortedIterator<UniqueAddress>>
    deserializeSortedIterator<UniqueAddress>(Snapshot &, serial::const_iterator &, serial::const_iterator);
    template std::unique_ptr<RT_SortIterator<long, UniqueAddress>>
    deserializeRT_SortIterator<long, UniqueAddress>(Snapshot &, serial::const_iterator &, serial::const_iterator);
    template std::unique_ptr<RT_SortIterator<unsigned long, UniqueAddress>>
    deserializeRT_SortIterator<unsigned long, UniqueAddress>(Snapshot &, serial::const_iterator &,
                                                             serial::const_iterator);

}
