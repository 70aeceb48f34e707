/*
 * Checks the embedding rule at its exact turning points, using Python expressions as input. The
 * fixture's helpers evaluate an expression, look up its type id, choose a matching storage class
 * and hand all three to the code under test. One helper returns the final decision and the other
 * the allocation count behind it, so a threshold failure can be told from a counting failure. The
 * remaining tests call the functions directly with mismatched kinds and with sums that overflow.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "object_model/object/EmbeddingDecision.hpp"
#include "object_model/tuple/o_tvx_tuple.hpp"
#include "object_model/value/StorageClass.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"

namespace tvx::object_model
{
    namespace
    {

        using bindings::TypeId;
        using test::PyRef;

        class EmbeddingDecisionTest : public test::MemoObjectTest
        {
        protected:
            // Gives each listed type a class that the measuring code accepts for it, so a refusal
            // in these tests comes from the cost and not from a mismatch.
            static StorageClass classOf(TypeId type_id)
            {
                switch (type_id) {
                    case TypeId::STRING: return StorageClass::STRING_REF;
                    case TypeId::BYTES: return StorageClass::TVX_BYTES;
                    case TypeId::LIST: return StorageClass::TVX_LIST;
                    case TypeId::TUPLE: return StorageClass::TVX_TUPLE;
                    case TypeId::DICT: return StorageClass::TVX_DICT;
                    case TypeId::SET: return StorageClass::TVX_SET;
                    default: return StorageClass::OBJECT_REF;
                }
            }

            static bool embeds(const std::string &expression)
            {
                PyRef value(test::pyEval(expression));
                const TypeId type_id = python::PyToolkit::getTypeManager().getTypeId(value.get());
                return shouldEmbedValue(type_id, classOf(type_id), value.get());
            }

            static std::uint32_t avoided(const std::string &expression)
            {
                PyRef value(test::pyEval(expression));
                const TypeId type_id = python::PyToolkit::getTypeManager().getTypeId(value.get());
                const auto measure = tryMeasureEmbeddingValue(type_id, classOf(type_id), value.get());
                // A value that is no candidate reads as 0, which fails the expectations below
                // because they all ask for at least 1.
                return measure ? measure->m_allocationsAvoided : 0;
            }
        };

        TEST_F(EmbeddingDecisionTest, SmallValuesGoInlineUpToTheirThresholds)
        {
            struct Case
            {
                const char *value;
                bool embeds;
            };
            // The text and bytes limits sit where the inline size reaches 4096 and the surcharge
            // begins. With a two-byte packed length, 4092 letters measure 1 + 2 + 4092 = 4095, and
            // one more letter makes 4096. The accented letter takes two UTF-8 bytes, so 2046 of
            // them match 4092 letters. Bytes add 5, which puts their last accepted length at 4090.
            // The number sequences save one allocation and so must stay under 64 bytes.
            const Case cases[] = {
                {"''", true},
                {"b''", true},
                {"'a' * 4092", true},
                {"'a' * 4093", false},
                {"'\\u00e9' * 2046", true},
                {"'\\u00e9' * 2047", false},
                {"b'x' * 4090", true},
                {"b'x' * 4091", false},
                {"tuple(range(30))", true},
                {"tuple(range(31))", false},
                {"list(range(30))", true},
                {"list(range(31))", false},
                {"{'k': 1}", true},
                {"{1, 2}", true},
            };
            for (const auto &c : cases) {
                EXPECT_EQ(embeds(c.value), c.embeds) << c.value;
            }
        }

        TEST_F(EmbeddingDecisionTest, AvoidedAllocationsCountBlocksPagesAndNestedValues)
        {
            EXPECT_EQ(avoided("[0] * 256"), 1u);
            EXPECT_EQ(avoided("[0] * 257"), 2u);
            EXPECT_EQ(avoided("[]"), 1u);
            // The dict counts 1 and its text key 1; the number adds nothing.
            EXPECT_EQ(avoided("{'k': 1}"), 2u);
            EXPECT_EQ(avoided("{'a', 'b'}"), 3u);
            // In order: the outer tuple's page, the inner tuple's page, its text and bytes, the
            // list's block, and the text in that list.
            EXPECT_EQ(avoided("(('x', b'y'), ['z'])"), 1u + 1 + 2 + 1 + 1);
            // One page per started 4096 bytes of the stored tuple record.
            std::size_t n = 0;
            // Finds the largest length whose record still fits 4096 bytes, so the test depends on
            // the tuple's own measure and not on a fixed item size.
            while (o_tvx_tuple::measure(n + 1) <= 4096) {
                ++n;
            }
            EXPECT_EQ(avoided("(0,) * " + std::to_string(n)), 1u);
            EXPECT_EQ(avoided("(0,) * " + std::to_string(n + 1)), 2u);
        }

        TEST_F(EmbeddingDecisionTest, ValuesOfTheWrongKindAreNoCandidates)
        {
            PyRef text(test::pyEval("'abc'"));
            EXPECT_FALSE(tryMeasureEmbeddingValue(TypeId::STRING, StorageClass::INT64, text.get()));
            EXPECT_FALSE(tryMeasureEmbeddingValue(TypeId::BYTES, StorageClass::STRING_REF, text.get()));
            EXPECT_FALSE(tryMeasureEmbeddingValue(TypeId::STRING, StorageClass::STRING_REF, nullptr));
            // The type id alone rules this out, before the value is looked at as a memo instance.
            EXPECT_FALSE(shouldEmbedValue(TypeId::MEMO_OBJECT, StorageClass::OBJECT_REF, text.get()));
        }

        TEST_F(EmbeddingDecisionTest, CountsSaturate)
        {
            // The true sum is 0x100000010, just past 32 bits.
            EXPECT_EQ(addSaturating(0xFFFFFFF0u, 0x20), 0xFFFFFFFFu);
            EXPECT_EQ(addSaturating(0xFFFFFFFFu, 1), 0xFFFFFFFFu);
            EXPECT_EQ(addSaturating(1, 0x1'0000'0000ull), 0xFFFFFFFFu);
            EXPECT_EQ(addSaturating(2, 3), 5u);
        }

    }
}
