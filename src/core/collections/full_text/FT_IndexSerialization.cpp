/*
 * Turns the bytes of an index record back into a leaf of a live tag index. The fields are read
 * strictly in the order they were written, and each type id is checked before the next field is
 * read. The prefix id then selects the fixture from the snapshot, and that fixture's tag index
 * makes the leaf from the keys and direction.
 */
#include "core/collections/full_text/FT_IndexSerialization.hpp"

#include <vector>

#include "core/collections/b_index/mb_index.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/tags/ITagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx
{

    namespace
    {
        // Does not return, so the checks below can go on as if the value matched. The reported
        // function name is fixed text, not the name of this helper.
        [[noreturn]] void mismatch(const char *what, std::uint64_t value, std::uint64_t expected)
        {
            ThrowIt<InternalException> error;
            error.fillBasicData(__FILE__, "deserializeFT_IndexIterator", __LINE__)
                << what << " mismatch: " << value << " != " << expected;
            throwNow(error);
        }
    }

    template <>
    std::unique_ptr<FT_Iterator<UniqueAddress, UniqueAddress>>
    deserializeFT_IndexIterator<MorphingBIndex<UniqueAddress, AddressType<std::uint64_t>, std::less<UniqueAddress>>,
                                UniqueAddress, TagAddress>(Snapshot &snapshot, serial::const_iterator &pos,
                                                           serial::const_iterator end)
    {
        const std::uint64_t index_type = MorphingBIndex<UniqueAddress>::getSerialTypeId();
        const std::uint64_t key_type = serial::typeId<UniqueAddress>();
        const std::uint64_t tag_type = serial::typeId<TagAddress>();
        std::uint64_t value = 0;
        serial::read(pos, end, value);
        if (value != index_type) {
            mismatch("Index type", value, index_type);
        }
        serial::read(pos, end, value);
        if (value != key_type) {
            mismatch("Key type", value, key_type);
        }
        serial::read(pos, end, value);
        // Plain 8-byte integer keys read as tag keys.
        if (value != tag_type && value != serial::typeId<std::uint64_t>()) {
            mismatch("Index key type", value, tag_type);
        }
        std::uint64_t uuid = 0;
        serial::read(pos, end, uuid);
        // Looked up before the direction and the keys are read, so an unknown prefix is reported
        // ahead of damage later in the record.
        swine_ptr<Fixture> fixture = snapshot.getFixture(uuid);
        std::int8_t direction = 0;
        serial::read(pos, end, direction);
        std::uint32_t n = 0;
        serial::read(pos, end, n);
        if (n == 0) {
            throwNow(THROWF(InternalException) << "Serialized FT index iterator is missing index keys");
        }
        // n comes from the bytes: nothing is reserved for keys that are not there.
        if (n > static_cast<std::uint64_t>(end - pos) / sizeof(std::uint64_t)) {
            serial::throwNotEnoughBytes();
        }
        std::vector<TagAddress> keys;
        keys.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint64_t key = 0;
            serial::read(pos, end, key);
            keys.emplace_back(key);
        }
        return fixture->getTagIndex().makeIterator(keys, direction);
    }

}
