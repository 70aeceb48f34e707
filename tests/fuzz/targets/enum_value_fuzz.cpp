// Enum value records as a serialised value or query carries them: a value (the
// record, its enum's definition, the sentinel) or a value's representation (the
// definition, the member text, the prefix name, the sentinel). The first byte
// picks which. One that is taken is read: its texts and definition.
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumValueRepr.hpp"
#include "object_model/enum/o_enum_value.hpp"
#include "object_model/enum/o_enum_value_repr.hpp"

// Runs the two enum record readers on arbitrary bytes and touches what they return. fuzzOne copies
// the input after its first byte, hands the reader a cursor into that copy and, once the result
// has been read, checks that the cursor is still within the copy. fuzzSeeds supplies well-formed
// inputs, with kind 0 leading to takeEnumValue and kind 1 to takeEnumValueRepr, so the tags must
// stay in step with the parity test in fuzzOne.
TVX_FUZZ_TARGET(enum_value)

namespace
{
    using namespace tvx;
    using namespace tvx::object_model;

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        if (size == 0) {
            return;
        }
        const auto *begin = reinterpret_cast<const std::byte *>(data + 1);
        // An input of one byte gives an empty vector, so the reader starts with its cursor already
        // at the end.
        const std::vector<std::byte> bytes(begin, begin + size - 1);
        auto at = bytes.cbegin();
        if (data[0] % 2 == 0) {
            const SerialEnumValue taken = takeEnumValue(at, bytes.cend());
            (void)taken.m_value.str_repr();
            (void)taken.m_value.getUID();
            (void)taken.m_enum_def.get();
        } else {
            const o_enum_value_repr &taken = takeEnumValueRepr(at, bytes.cend());
            (void)taken.enum_def().get();
            (void)taken.str_repr().toString();
            // The prefix may be null, as in the first representation seed, so it is turned into a
            // string only after this test.
            if (!taken.prefix_name().isNull()) {
                (void)taken.prefix_name().toString();
            }
        }
        tvx::fuzz::check(at >= bytes.cbegin() && at <= bytes.cend(), "cursor inside the bytes");
    }

    tvx::fuzz::Bytes tagged(std::uint8_t kind, const std::vector<std::byte> &bytes)
    {
        tvx::fuzz::Bytes out {kind};
        tvx::fuzz::append(out, bytes.data(), bytes.size());
        return out;
    }

    std::vector<std::byte> valueBytes(const EnumDef &def, const std::string &text)
    {
        // measure and the constructor must get the same arguments, because the placement new fills
        // a buffer sized by this result.
        std::vector<std::byte> out(o_enum_value::measure(0x1122334455667788ull, 7, 9, text));
        new (out.data()) o_enum_value(0x1122334455667788ull, 7, 9, text);
        def.serialize(out);
        out.push_back(std::byte {0});
        return out;
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        std::vector<tvx::fuzz::Bytes> seeds;
        seeds.push_back(tagged(0, valueBytes(EnumDef("Color", "app", 3980245561u, nullptr), "abc")));
        seeds.push_back(tagged(0, valueBytes(EnumDef("E", "m", 1u, "T"), "")));
        const EnumFullDef full("Color", "app", {"abc", "de"}, "T");
        for (const char *prefix : {static_cast<const char *>(nullptr), "", "p/q"}) {
            std::vector<std::byte> out;
            EnumValueRepr(std::make_shared<EnumTypeDef>(full, prefix), "abc").serialize(out);
            seeds.push_back(tagged(1, out));
        }
        return seeds;
    }
}
