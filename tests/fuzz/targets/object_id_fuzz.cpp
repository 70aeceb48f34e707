// Object ids from text, as a caller passes them in: the input up to its first NUL
// is the text. An id that decodes prints as a text that decodes to it again.
#include <string>

#include "fuzz/fuzz_util.hpp"
#include "object_model/value/ObjectId.hpp"

TVX_FUZZ_TARGET(object_id)

namespace
{
    using tvx::object_model::ObjectId;

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        const std::string text(reinterpret_cast<const char *>(data), size);
        const ObjectId id = ObjectId::tryFromBase32(text.c_str());
        if (!id) {
            return;
        }
        const std::string printed = id.toUUIDString();
        tvx::fuzz::check(printed.size() <= ObjectId::MAX_TEXT, "text length");
        tvx::fuzz::check(ObjectId::fromBase32(printed.c_str()) == id, "id read back from its text");
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        std::vector<tvx::fuzz::Bytes> seeds;
        const std::uint64_t values[][3] = {{1, (5u << 14) | 3, 13},
                                           {0x0123456789ABCDEFull, (0x1234ull << 14) | 0x3FFF, 21},
                                           {~0ull, ~0ull, 255},
                                           {0x42, 1u << 14, 1}};
        for (const auto &v : values) {
            ObjectId id;
            id.m_fixture_uuid = v[0];
            id.m_address = tvx::UniqueAddress(v[1]);
            id.m_storage_class = static_cast<tvx::object_model::StorageClass>(v[2]);
            const std::string text = id.toUUIDString();
            seeds.emplace_back(text.begin(), text.end());
        }
        return seeds;
    }
}
