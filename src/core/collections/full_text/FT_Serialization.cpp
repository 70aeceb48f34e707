/*
 * Rebuilds live query iterators from serialised bytes. A 2-byte type picks the reader, and the
 * type ids behind it are only peeked here, so the chosen reader still finds its payload whole.
 * Joins read their members by coming back through deserializeFT_Iterator, so the input decides how
 * deep the recursion goes; a counter per thread, raised and lowered by FT_SerialNestingGuard,
 * bounds it. Bad ids, unknown types and excess depth end in InternalException.
 */
#include "core/collections/full_text/FT_Serialization.hpp"

#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_ORXIterator.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/collections/full_text/FT_IndexSerialization.hpp"
#include "core/collections/b_index/mb_index.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"

namespace tvx
{

    namespace
    {

        constexpr std::uint64_t POSTING_LIST_INDEX_TYPE_ID = 0xA00090001ull;
        // Leaves count too: 255 ANDs around one fixed-key leaf make 256 levels and pass, while 256
        // ANDs make 257 and fail.
        constexpr int MAX_NESTING = 256;

        // Levels of deserializeFT_Iterator open on this thread: hostile bytes would
        // otherwise nest joins until the stack overflows.
        thread_local int t_nesting = 0;
    }

    void readKeyType(serial::const_iterator &at, serial::const_iterator end, std::uint64_t expected)
    {
        std::uint64_t key_type;
        serial::read(at, end, key_type);
        if (key_type != expected) {
            THROWF(InternalException) << "Key type mismatch: " << key_type << " != " << expected;
        }
    }

    FT_SerialNestingGuard::FT_SerialNestingGuard()
    {
        // The test comes before the increment because a constructor that throws gets no destructor
        // call; counting first would leave this thread one level too high for good.
        if (t_nesting >= MAX_NESTING) {
            THROWF(InternalException) << "Serialized query exceeds the nesting limit of " << MAX_NESTING;
        }
        ++t_nesting;
    }

    FT_SerialNestingGuard::~FT_SerialNestingGuard()
    {
        // Stack unwinding runs this too, so a read that fails deep inside a query brings the count
        // back to where it started.
        --t_nesting;
    }

    template <typename KeyT, typename KeyStorageT>
    std::unique_ptr<FT_Iterator<KeyT, KeyStorageT>> deserializeFT_Iterator(Snapshot &snapshot,
                                                                           serial::const_iterator &at,
                                                                           serial::const_iterator end)
    {
        // Taken before a byte is read, so a leaf uses up a level just as a join does.
        const FT_SerialNestingGuard guard;
        std::uint16_t type;
        serial::read(at, end, type);
        const std::uint64_t key_type_id = serial::typeId<KeyT>();
        switch (type) {
            case 1: {
                // The offsets count from the end of the type: three 8-byte ids at 0, 8 and 16.
                // Peeking leaves `at` on the first of them for the index reader.
                const std::uint64_t index_type = serial::peek<std::uint64_t>(at, end, 0);
                const std::uint64_t key_type = serial::peek<std::uint64_t>(at, end, 8);
                const std::uint64_t index_key_type = serial::peek<std::uint64_t>(at, end, 16);
                if (index_type != POSTING_LIST_INDEX_TYPE_ID) {
                    THROWF(InternalException) << "Unsupported index type ID: " << index_type;
                }
                if (key_type != key_type_id) {
                    THROWF(InternalException) << "Unsupported key type ID: " << key_type;
                }
                if (index_key_type != 8 && index_key_type != 14) {
                    THROWF(InternalException) << "Unsupported index key type ID: " << index_key_type;
                }
                return deserializeFT_IndexIterator<
                    MorphingBIndex<UniqueAddress, AddressType<std::uint64_t>, std::less<UniqueAddress>>, UniqueAddress,
                    TagAddress>(snapshot, at, end);
            }
            case 2: {
                // The joinable range iterator writes its factory's form after the type.
                const std::uint64_t key_type = serial::peek<std::uint64_t>(at, end, 0);
                // This id is for the key of the range tree, not for KeyT, which is passed on as
                // the value type; so it is not compared with key_type_id.
                if (key_type == serial::typeId<std::uint64_t>()) {
                    // The factory is a temporary that dies at the end of this statement, so the
                    // iterator it creates must not refer back to it.
                    return deserializeRangeIteratorFactory<std::uint64_t, KeyT>(snapshot, at, end)->createFTIterator();
                }
                if (key_type == serial::typeId<std::int64_t>()) {
                    return deserializeRangeIteratorFactory<std::int64_t, KeyT>(snapshot, at, end)->createFTIterator();
                }
                throwNow(THROWF(InternalException) << "Unsupported key type ID: " << key_type);
            }
            case 3:
            case 4:
            case 5:
            case 6: {
                const std::uint64_t key_type = serial::peek<std::uint64_t>(at, end, 0);
                if (key_type != key_type_id) {
                    THROWF(InternalException) << "Unsupported key type ID: " << key_type;
                }
                switch (type) {
                    case 3:
                        // The `true` only names the class whose static reader is called: a unique
                        // flag of 0 in the payload gives an FT_JoinANDIterator with `false`.
                        return FT_JoinANDIterator<KeyT, true, KeyStorageT>::deserialize(snapshot, at, end);
                    case 4:
                        return FT_JoinORXIterator<KeyT, KeyStorageT>::deserialize(snapshot, at, end);
                    case 5:
                        return FT_ANDNOTIterator<KeyT>::deserialize(snapshot, at, end);
                    default:
                        return FT_FixedKeyIterator<KeyT>::deserialize(snapshot, at, end);
                }
            }
            default:
                break;
        }
        throwNow(THROWF(InternalException) << "Unsupported FT_Iterator type: " << type);
    }

    template <typename V>
    std::unique_ptr<IteratorFactory<V>> deserializeIteratorFactory(Snapshot &snapshot, serial::const_iterator &at,
                                                                   serial::const_iterator end)
    {
        std::uint16_t type;
        serial::read(at, end, type);
        // These type numbers are separate from those of deserializeFT_Iterator: 1 is a range
        // factory here and an index leaf there.
        if (type == 1) {
            const std::uint64_t key_type = serial::peek<std::uint64_t>(at, end, 0);
            if (key_type == serial::typeId<std::uint64_t>()) {
                return deserializeRangeIteratorFactory<std::uint64_t, V>(snapshot, at, end);
            }
            if (key_type == serial::typeId<std::int64_t>()) {
                return deserializeRangeIteratorFactory<std::int64_t, V>(snapshot, at, end);
            }
            throwNow(THROWF(InternalException) << "Unsupported key type ID: " << key_type);
        }
        throwNow(THROWF(InternalException) << "Unsupported IteratorFactory type: " << type);
    }

    // The template bodies are visible only in this source file, so another value type needs its
    // own line here and an extern one in the header.
    template std::unique_ptr<IteratorFactory<UniqueAddress>>
    deserializeIteratorFactory<UniqueAddress>(Snapshot &, serial::const_iterator &, serial::const_iterator);

    template std::unique_ptr<FT_Iterator<UniqueAddress, UniqueAddress>>
    deserializeFT_Iterator<UniqueAddress, UniqueAddress>(Snapshot &, serial::const_iterator &, serial::const_iterator);

}
