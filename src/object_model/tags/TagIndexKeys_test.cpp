/*
 * Pins down which key each kind of tag argument resolves to, and which arguments are refused with
 * which text. Two prefixes, m_a and m_b, are set against each other, because the same object, Tag
 * or enum member can be a short key in one and foreign in the other. Pool sizes and reference
 * counts are compared before and after calls to show which of them touch the string pool. The
 * fixture keeps the Python objects alive, so the tests can pass plain pointers around.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/types/PyClass.hpp"
#include "bindings/python/types/PyClassFieldDef.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "bindings/python/types/PyTag.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/enum/EnumValue.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/PyEval.hpp"
#include "support/TagBench.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::PyToolkit;
        using test::PyRef;

        // Adds an enum definition and an owner for Python objects to the tag bench, with helpers
        // that build one argument of each kind.
        class TagIndexKeysTest : public test::TagBench
        {
        protected:
            void SetUp() override
            {
                TagBench::SetUp();
                // The definition belongs to no prefix; each prefix makes its own Color enum from
                // it, which gives the tests members of equal name but different origin.
                m_color = std::make_shared<EnumTypeDef>(EnumFullDef("Color", "", {"RED", "GREEN"}, nullptr), nullptr);
            }

            void TearDown() override
            {
                m_color.reset();
                TagBench::TearDown();
            }

            static EnumFactory &enumsOf(const swine_ptr<Fixture> &fixture)
            {
                return fixture->m_resource_manager.select<EnumFactory>();
            }

            // A Python member of the prefix's Color enum.
            python::py_object colorOf(const swine_ptr<Fixture> &fixture, const char *text)
            {
                // The enum is created in the given prefix on first use, so asking for a member is
                // enough to set it up there.
                return enumsOf(fixture).getOrCreateEnum(*m_color)->getLangValue(text);
            }

            static std::uint64_t uidOf(PyObject *enum_value)
            {
                // The cast is unchecked: the argument must be an enum value, not a repr.
                return reinterpret_cast<python::PyEnumValue *>(enum_value)->ext().getUID().asULong();
            }

            // The returned pointer is borrowed from m_owned and stays valid as long as the test
            // object does. Its key is uid shifted left by 32 bits, or-ed with field.
            PyObject *fieldDef(std::uint32_t uid, std::uint32_t field)
            {
                PyObject *field_def = python::makeFieldDef(python::FieldDef {uid, field, 0, "f"});
                m_owned.emplace_back(std::make_unique<PyRef>(field_def));
                return field_def;
            }

            // The module and its dict are borrowed references, and the dict takes its own
            // reference to the value, so nothing is released here and the caller keeps what it
            // held.
            static void bind(const char *name, PyObject *value)
            {
                PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), name, value);
            }

            // Takes over a new reference and hands the same pointer back, so a call can be wrapped
            // where the object is made. A borrowed reference must not be passed in, or it would be
            // released once too often.
            PyObject *own(PyObject *obj)
            {
                m_owned.emplace_back(std::make_unique<PyRef>(obj));
                return obj;
            }

            // A prefix opened read-only after it was committed.
            swine_ptr<Fixture> openReadOnly(const char *name)
            {
                m_ws->open(name);
                m_ws->commit();
                m_ws->closePrefix(name);
                return m_ws->open(name, AccessType::READ_ONLY);
            }

            std::shared_ptr<EnumTypeDef> m_color;
            // Held through unique_ptr so that growth of the vector moves pointers and not the
            // PyRef objects themselves.
            std::vector<std::unique_ptr<PyRef>> m_owned;
        };

        TEST_F(TagIndexKeysTest, AStringIsLookedUpWithoutInsertingAndAddedOnlyInAWritablePrefix)
        {
            PyObject *fresh = own(test::pyEval("'fresh-tag'"));
            const std::uint64_t size = poolSize(m_a);
            // Key 0 stands for a string the pool does not hold, and the unchanged size below shows
            // that the lookup did not add it.
            EXPECT_EQ(std::uint64_t(tags().getShortTag(fresh)), 0u);
            EXPECT_EQ(poolSize(m_a), size);
            bool inserted = false;
            const auto [key, ok] = tags().tryAddShortTag(fresh, inserted);
            EXPECT_TRUE(ok);
            EXPECT_TRUE(inserted);
            EXPECT_NE(std::uint64_t(key), 0u);
            EXPECT_EQ(tags().getShortTag(fresh), key);
            // One add, one reference: the lookup just before took none.
            EXPECT_EQ(poolRefs(m_a, "fresh-tag"), 1u);
            // Reset by hand, so that the check after the second add cannot pass or fail on the
            // value left by the first.
            inserted = false;
            EXPECT_EQ(tags().tryAddShortTag(fresh, inserted), std::make_pair(key, true));
            EXPECT_FALSE(inserted);

            swine_ptr<Fixture> read_only = openReadOnly("ro");
            const std::uint64_t ro_size = poolSize(read_only);
            // The string was added to m_a alone, so this prefix's pool does not know it, and being
            // read-only the prefix cannot take it in.
            const auto refused = tagsOf(read_only).tryAddShortTag(fresh, inserted);
            EXPECT_FALSE(refused.second);
            // Still false from the add before: the read-only branch does not write the flag.
            EXPECT_FALSE(inserted);
            EXPECT_EQ(poolSize(read_only), ro_size);
        }

        TEST_F(TagIndexKeysTest, AMemoObjectOfAnotherPrefixIsALongTag)
        {
            PyObject *own_obj = make(m_a);
            PyObject *foreign = make(m_b);
            bool inserted = false;
            EXPECT_EQ(tags().tryAddShortTag(own_obj, inserted), std::make_pair(TagAddress(addressOf(own_obj)), true));
            // The key is the object's address just as for an own object; the flag alone marks it
            // as foreign.
            EXPECT_EQ(tags().tryAddShortTag(foreign, inserted), std::make_pair(TagAddress(addressOf(foreign)), false));
            EXPECT_EQ(std::uint64_t(tags().getShortTag(foreign)), addressOf(foreign));
            // The long key pairs the address with the UUID of the object's own prefix, which makes
            // it meaningful outside that prefix.
            EXPECT_EQ(tags().getLongTag(foreign), TagIndex::LongTagT(m_b->getUUID(), addressOf(foreign)));
            EXPECT_EQ(tags().tryGetCompositeKey(foreign).second, false);
            EXPECT_EQ(test::descOf<InputException>([&] { tags().getCompositeKey(foreign); }),
                      "Unable to resolve foreign composite tag key\n");
            EXPECT_EQ(test::descOf<InputException>([&] { tags().addCompositeKey(foreign); }),
                      "Unable to add foreign composite tag\n");
            // A Tag of the object: short here, long in the other prefix.
            PyObject *tag = own(python::makePyTag(m_b->getUUID(), addressOf(foreign), foreign));
            EXPECT_TRUE(tags().isLongTag(bindings::TypeId::TVX_TAG, tag));
            EXPECT_FALSE(tagsOf(m_b).isLongTag(bindings::TypeId::TVX_TAG, tag));
            EXPECT_EQ(tags().getLongTag(tag), TagIndex::LongTagT(m_b->getUUID(), addressOf(foreign)));
            EXPECT_EQ(tagsOf(m_b).tryAddShortTag(tag, inserted), std::make_pair(TagAddress(addressOf(foreign)), true));
            // In m_a the same Tag names another prefix, so the key is not usable as a short one.
            EXPECT_EQ(tags().tryAddShortTag(tag, inserted).second, false);
        }

        TEST_F(TagIndexKeysTest, OnlyAFieldDefAndAShortTagMakeAScopedTag)
        {
            // Bound by name so that the expressions below can refer to the field def.
            bind("fd", fieldDef(7, 3));
            struct Case
            {
                const char *expression;
                bool scoped;
            };
            // The cases cover wrong length, wrong order, a missing scope and a second item that is
            // no tag. 'ab' is there because a two-character string is also a sequence of length
            // two, and (fd, fd) because a field def can serve as scope and as tag.
            const Case cases[] = {
                {"(fd, 'x')", true},       {"[fd, 'x']", true},      {"(fd, 'x', 'y')", false},
                {"('x', fd)", false},      {"('x', 'y')", false},    {"'ab'", false},
                {"(fd, 5)", false},        {"(fd,)", false},         {"(fd, fd)", true},
            };
            for (const Case &c : cases) {
                PyRef value(test::pyEval(c.expression));
                EXPECT_EQ(tags().isLongTag(value.get()), c.scoped) << c.expression;
            }
            PyRef scoped(test::pyEval("(fd, 'x')"));
            bool inserted = false;
            // Added beforehand, since a string the pool does not hold has no key of its own to
            // compare with.
            const TagAddress x = tags().tryAddShortTag(own(test::pyEval("'x'")), inserted).first;
            // The first half is the field's key, 7 * 2^32 + 3 = 30064771075, and the second is the
            // pool key of 'x'.
            EXPECT_EQ(tags().getLongTag(scoped.get()), TagIndex::LongTagT((std::uint64_t(7) << 32) | 3, std::uint64_t(x)));
        }

        TEST_F(TagIndexKeysTest, EachKindOfArgumentHasItsKey)
        {
            PyObject *red = own(colorOf(m_a, "RED").steal());
            PyObject *red_elsewhere = own(colorOf(m_b, "RED").steal());
            PyObject *green_repr = own(python::makePyEnumValueRepr(m_color, "GREEN"));
            // Read from m_a's own enum, the one the repr has to resolve to when m_a's index is
            // asked.
            const std::uint64_t green_uid = uidOf(colorOf(m_a, "GREEN").get());
            auto type_class = classOf(m_a, type());
            PyObject *class_obj = own(python::makeClass(type_class));
            PyObject *field = fieldDef(0x11, 0x22);

            EXPECT_EQ(std::uint64_t(tags().getShortTag(red)), uidOf(red));
            // Another prefix's member stands for this prefix's member of the name.
            python::py_object found;
            EXPECT_EQ(std::uint64_t(tags().getShortTag(red_elsewhere, &found)), uidOf(red));
            // Compares identity, not just the UID: the lookup hands out the very Python object
            // already held for this prefix's RED.
            EXPECT_EQ(found.get(), red);
            EXPECT_EQ(std::uint64_t(tags().getShortTag(green_repr, &found)), green_uid);
            EXPECT_EQ(uidOf(found.get()), green_uid);
            EXPECT_EQ(tags().tryGetCompositeKey(green_repr), std::make_pair(TagAddress(green_uid), true));
            EXPECT_EQ(std::uint64_t(tags().getShortTag(class_obj)), std::uint64_t(type_class->getAddress()));
            // Expected value 0x1100000022: the uid in the upper 32 bits, the field in the lower.
            EXPECT_EQ(std::uint64_t(tags().getShortTag(field)), (std::uint64_t(0x11) << 32) | 0x22);
            bool inserted = false;
            EXPECT_EQ(tags().tryAddShortTag(class_obj, inserted).second, true);
            EXPECT_EQ(tags().tryAddShortTag(field, inserted).second, true);
            // The adding path migrates as well, so a member of m_b is accepted in m_a under the
            // UID of m_a's member.
            EXPECT_EQ(tags().tryAddShortTag(red_elsewhere, inserted), std::make_pair(TagAddress(uidOf(red)), true));

            // Spelled out here independently of the switch in isShortTag. TVX_CLASS and TVX_TAG
            // are left out on purpose of the rule: both have short keys, yet isShortTag answers
            // false for them.
            const std::vector<bindings::TypeId> short_ids = {bindings::TypeId::STRING, bindings::TypeId::MEMO_OBJECT,
                                                             bindings::TypeId::TVX_ENUM_VALUE,
                                                             bindings::TypeId::TVX_FIELD_DEF,
                                                             bindings::TypeId::TVX_ENUM_VALUE_REPR,
                                                             bindings::TypeId::MEMO_IMMUTABLE_OBJECT};
            // Walks the whole id table and not just the listed ids, so a type id that starts to
            // count as a short tag fails here until the list is extended.
            for (unsigned id = 0; id < bindings::TYPE_ID_TABLE_SIZE; ++id) {
                const auto type_id = bindings::TypeId(id);
                const bool expected = std::find(short_ids.begin(), short_ids.end(), type_id) != short_ids.end();
                EXPECT_EQ(TagIndex::isShortTag(type_id), expected) << id;
            }
        }

        TEST_F(TagIndexKeysTest, RefusedArgumentsFailWithTheirTexts)
        {
            PyObject *number = own(test::pyEval("5"));
            PyObject *plain = own(test::pyEval("object()"));
            PyObject *text = own(test::pyEval("'ab'"));
            // getShortTag accepts a repr, so its refusal below belongs to the adding path alone.
            PyObject *repr = own(python::makePyEnumValueRepr(m_color, "RED"));
            bool inserted = false;
            struct Case
            {
                const char *name;
                std::function<void()> call;
                std::string text;
            };
            // The same kind of argument can fail with different texts. getCompositeKey reports an
            // int as a foreign key, because tryGetCompositeKey returns a false flag for it, while
            // addCompositeKey names the type, because tryAddShortTag throws first. The string
            // passed to getLongTag is iterable and is refused all the same. Each expected text
            // ends with the newline that descOf returns.
            const std::vector<Case> cases = {
                {"getShortTag(int)", [&] { tags().getShortTag(number); },
                 "Unable to interpret object of type: int as a tag\n"},
                {"getShortTag(object)", [&] { tags().getShortTag(plain); },
                 "Unable to interpret object of type: object as a tag\n"},
                {"tryAddShortTag(EnumValueRepr)", [&] { tags().tryAddShortTag(repr, inserted); },
                 "Unable to interpret object of type: tarvex.EnumValueRepr as a tag\n"},
                {"getLongTag(int)", [&] { tags().getLongTag(number); }, "Invalid argument (iterable expected)\n"},
                {"getLongTag(str)", [&] { tags().getLongTag(text); }, "Invalid argument (iterable expected)\n"},
                {"getCompositeKey(int)", [&] { tags().getCompositeKey(number); },
                 "Unable to resolve foreign composite tag key\n"},
                {"addCompositeKey(object)", [&] { tags().addCompositeKey(plain); },
                 "Unable to interpret object of type: object as a tag\n"},
            };
            for (const Case &c : cases) {
                EXPECT_EQ(test::descOf<InputException>(c.call), c.text) << c.name;
            }
        }

        // Only keys inside the pool's range count as strings.
        TEST_F(TagIndexKeysTest, ClassAndObjectKeysTakeNoPoolReference)
        {
            PyObject *obj = make();
            PyObject *other = make();
            PyObject *class_obj = own(python::makeClass(classOf(m_a, type())));
            PyObject *sentinel = own(test::pyEval("'sentinel'"));
            bool inserted = false;
            // Gives the pool one string with a known count of one, which would shift if an address
            // key were mistaken for a string key.
            tags().tryAddShortTag(sentinel, inserted);
            const std::uint64_t size = poolSize(m_a);
            // An object and a class, two arguments whose keys are addresses and not pool entries.
            PyObject *args[] = {other, class_obj};
            tags().addTags(obj, args, 2);
            // Passes the class's address directly as a key, so that this route is covered besides
            // the conversion from a Python argument.
            tags().addTag(obj, TagIndex::Address(classAddressOf(m_a, type())), true);
            EXPECT_TRUE(tags().flush());
            // The address of other serves as the tag, and obj is the value found under it.
            EXPECT_EQ(valuesOrEmpty(m_a, TagAddress(addressOf(other))), std::vector<std::uint64_t> {uniqueOf(obj)});
            EXPECT_EQ(poolSize(m_a), size);
            EXPECT_EQ(poolRefs(m_a, "sentinel"), 1u);
            // Removal is the counterpart to check: releasing a pool reference that was never taken
            // would lower the sentinel's count or shrink the pool.
            tags().removeTags(obj, args, 2);
            tags().flush();
            EXPECT_EQ(poolSize(m_a), size);
            EXPECT_EQ(poolRefs(m_a, "sentinel"), 1u);
        }

    }
}
