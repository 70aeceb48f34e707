/*
 * Pins down what the fixture and text-id lookups give for plain values, expired references, weak
 * proxies, enum values and serialised bytes. The tests build objects from Python expressions or
 * factory calls, run a lookup and compare its result or the full text of the exception. Ids are
 * checked against fixed text, by decoding the base32 back to the expected bytes, or against each
 * other. The shared base class brings up the interpreter and the type manager before a test body
 * starts.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/python/MemoExpiredRef.hpp"
#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "core/serialization/Serializable.hpp"
#include "core/utils/base32.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "support/EnumWorkspace.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{
    namespace
    {

        class PyFixtureLookupTest : public test::LockedPythonTest
        {
        protected:
            void SetUp() override
            {
                // The type manager is fetched after the base set-up and its result dropped: the
                // call has it in place before a test body runs.
                test::LockedPythonTest::SetUp();
                PyToolkit::getTypeManager();
            }

            // A null str is recorded as a failure and read as empty text, since EXPECT_TRUE lets
            // the test go on. The returned string is a copy and may outlive the Python object.
            static std::string text(PyObject *str)
            {
                EXPECT_TRUE(str && PyUnicode_Check(str));
                return str ? PyUnicode_AsUTF8(str) : "";
            }
        };

        // UUID little-endian, packed unique address (high bit on all but the last
        // byte), then 0x0D for an object reference.
        TEST_F(PyFixtureLookupTest, ExpiredReferenceTextIdDecodesToItsFields)
        {
            struct Case
            {
                std::uint64_t uuid;
                std::uint64_t unique_address;
                const char *text;
                std::vector<unsigned char> address_bytes;
            };
            // From the top, (1234 << 14) | 7 splits into the 7-bit groups 9, 0x52, 0 and 7; the
            // high bit on the first three gives 89 d2 80 07. An all-ones address needs ten groups,
            // as 64 = 9 * 7 + 1, so its first group holds a single bit and becomes 0x81.
            const Case cases[] = {
                {0x1122334455667788ull, (1234ull << 14) | 7, "RB3WMVKEGMRBDCOSQADQ2", {0x89, 0xd2, 0x80, 0x07}},
                {1, 1ull << 14, nullptr, {0x81, 0x80, 0x00}},
                {~0ull, ~0ull, nullptr, {0x81, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
            };
            for (const auto &c : cases) {
                auto ref = MemoExpiredRef_new(c.uuid, c.unique_address);
                ASSERT_TRUE(ref);
                test::PyRef id(tryGetUUID(ref.get()));
                const std::string uuid = text(id);
                // A case with null text is checked by its decoded bytes alone.
                if (c.text) {
                    EXPECT_EQ(uuid, c.text);
                }
                // In the first case 8 + 4 + 1 = 13 bytes make 104 bits, carried by 21 characters
                // of 5 bits (105). 21 * 5 / 8 gives the 13 whole bytes back, and the extra byte
                // leaves room for a partial last one.
                std::vector<unsigned char> bytes(uuid.size() * 5 / 8 + 1);
                base32_decode(uuid.c_str(), bytes.data());
                // Whole bytes only: the unpadded text's last bits are filler.
                bytes.resize(uuid.size() * 5 / 8);
                std::vector<unsigned char> expected;
                // Low byte first: 0x1122334455667788 contributes 88, 77 and so on down to 11.
                for (int i = 0; i < 8; ++i) {
                    expected.push_back(static_cast<unsigned char>(c.uuid >> (8 * i)));
                }
                expected.insert(expected.end(), c.address_bytes.begin(), c.address_bytes.end());
                expected.push_back(0x0D);
                EXPECT_EQ(bytes, expected) << uuid;
            }
        }

        TEST_F(PyFixtureLookupTest, KindsWithoutTextIds)
        {
            struct Case
            {
                const char *expression;
                const char *error;
            };
            // The last case differs in kind: object() has no TypeId of its own, so it fails as an
            // unsupported type and not as a known kind without an id.
            const Case cases[] = {
                {"5", "Unable to generate UUID for: int type\n"},
                {"'abc'", "Unable to generate UUID for: str type\n"},
                {"None", "Unable to generate UUID for: NoneType type\n"},
                {"(1, 2)", "Unable to generate UUID for: tuple type\n"},
                {"object()", "Type unsupported by tarvex: object\n"},
            };
            for (const auto &c : cases) {
                test::PyRef value(test::pyEval(c.expression));
                EXPECT_EQ(test::descOf<InputException>([&] { tryGetUUID(value); }), c.error) << c.expression;
            }
            test::PyRef target(test::pyEval("'abc'"));
            // The message must name the proxy and not str: the id lookup does not see through a
            // proxy to its target.
            test::PyRef proxy(tryWeakProxy(target));
            EXPECT_EQ(test::descOf<InputException>([&] { tryGetUUID(proxy); }),
                      "Unable to generate UUID for: WeakProxy type\n");
        }

        TEST_F(PyFixtureLookupTest, ObjectsOfNoPrefixHaveNoFixture)
        {
            const char *expressions[] = {"5", "'abc'", "None", "int", "(1, 'a')"};
            for (const char *expression : expressions) {
                test::PyRef value(test::pyEval(expression));
                EXPECT_FALSE(getFixtureOf(value)) << expression;
            }
            // The reference carries a fixture UUID (7), yet the answer is an empty pointer and not
            // an exception.
            auto ref = MemoExpiredRef_new(7, 1ull << 14);
            EXPECT_FALSE(getFixtureOf(ref.get()));
            test::PyRef target(test::pyEval("'abc'"));
            test::PyRef proxy(tryWeakProxy(target));
            EXPECT_FALSE(getFixtureOf(proxy));

            // Belonging to no prefix and being of an unknown type are kept apart: the first gives
            // an empty pointer, the second throws.
            test::PyRef unknown(test::pyEval("object()"));
            EXPECT_EQ(test::descOf<InputException>([&] { getFixtureOf(unknown); }),
                      "Type unsupported by tarvex: object\n");
        }

        // Writes its bytes unchanged, with no length or tag, so the digest under test is that of
        // the given text itself.
        class FixedBytes : public serial::Serializable
        {
        public:
            explicit FixedBytes(std::string bytes) : m_bytes(std::move(bytes)) {}
            void serialize(serial::Buffer &out) const override
            {
                for (char c : m_bytes) {
                    out.push_back(static_cast<std::byte>(c));
                }
            }

        private:
            std::string m_bytes;
        };

        TEST_F(PyFixtureLookupTest, SerializableTextIdIsBase32OfTheDigest)
        {
            test::PyRef id(tryGetSerializableUUID(FixedBytes("abc")));
            // The SHA-256 of "abc" starts with the bytes ba 78 16; their first 5-bit groups are
            // 23, 9, 28 and 1, which base32 writes as X, J, 4 and B.
            EXPECT_EQ(text(id), "XJ4BNP4PAHH6UQKBIDPF3LRCEOYAGYNDSYLXVHFUCD7WD4QACWWQ");
            test::PyRef same(tryGetSerializableUUID(FixedBytes("abc")));
            test::PyRef other(tryGetSerializableUUID(FixedBytes("abd")));
            EXPECT_EQ(text(same), text(id));
            EXPECT_NE(text(other), text(id));
        }


        TEST_F(PyFixtureLookupTest, AnEnumValueBelongsToItsPrefixWhileItIsOpen)
        {
            const object_model::EnumFullDef def("Lookup", "", {"on", "off"}, nullptr);
            const auto type_def = std::make_shared<object_model::EnumTypeDef>(def, nullptr);
            test::PyRef repr(makePyEnumValueRepr(type_def, "on"));
            // A representation holds the enum's definition and a text but is tied to no prefix, so
            // it has no fixture even before a workspace exists.
            EXPECT_FALSE(getFixtureOf(repr));

            test::EnumWorkspace ws;
            auto a = ws.open("a");
            py_object value =
                a->m_resource_manager.select<object_model::EnumFactory>().getOrCreateEnum(def)->getLangValue("on");
            EXPECT_EQ(getFixtureOf(value.get()), a);
            // The test gives up its own reference before closing the prefix, while value lives on.
            // A value that outlasts its prefix must make the fixture lookup throw, not return
            // empty.
            a.reset();
            ws.close("a");
            EXPECT_EQ(test::descOf<InputException>([&] { getFixtureOf(value.get()); }),
                      "Object no longer available\n");
            // Here the error is about the kind, so the closed prefix makes no difference to it.
            EXPECT_EQ(test::descOf<InputException>([&] { tryGetUUID(value.get()); }),
                      "Unable to generate UUID for: tarvex.EnumValue type\n");
        }

    }
}
