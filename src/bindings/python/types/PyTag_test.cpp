/*
 * Checks tags and tag sets from both sides: Python expressions evaluated against names bound in
 * __main__, and direct calls on the C++ values. The first cases cover equality, hashing, objects
 * without payload and reference counts. The later ones use TagDef and CompositeTagDef without a
 * Python wrapper, following a type's tag from unresolved to resolved across prefixes and
 * recomputing a composite hash step by step.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/types/PyTag.hpp"
#include "bindings/python/types/PyTagSet.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/tags/CompositeTagDef.hpp"
#include "object_model/tags/TagDef.hpp"
#include "object_model/tags/TagSet.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{
    namespace
    {

        using object_model::CompositeTagDef;
        using object_model::TagDef;
        using test::PyRef;

        class PyTagTest : public test::MemoObjectTest
        {
        protected:
            // Binds the value to a name in __main__.
            static void bind(const char *name, PyObject *value)
            {
                // The dictionary takes its own reference, so the bound value stays alive after the
                // caller's handle is gone, until the name is rebound or removed.
                PyDict_SetItemString(PyModule_GetDict(PyImport_AddModule("__main__")), name, value);
            }
        };

        TEST_F(PyTagTest, TagsOfOneObjectAreEqualHashAlikeAndDoNotOrder)
        {
            PyRef object(test::pyEval("object()"));
            PyRef a(makePyTag(0x11, 0x2000, object));
            PyRef b(makePyTag(0x11, 0x2000, nullptr));
            PyRef other(makePyTag(0x11, 0x2010, object));
            bind("a", a);
            bind("b", b);
            bind("other", other);
            EXPECT_EQ(Py_TYPE(a.get())->tp_name, std::string("tarvex.Tag"));
            EXPECT_TRUE(PyTag_Check(a));
            EXPECT_EQ(PyToolkit::getTypeManager().getTypeId(a.get()), bindings::TypeId::TVX_TAG);
            // Equal tags, one made without its object.
            const char *const truths[] = {"a == b", "not (a != b)", "hash(a) == hash(b) == (0x11 ^ 0x2000)",
                                          "a != other", "a != 'x'", "not (a == 'x')"};
            // Each expression must give True itself, not merely something truthy. The hash
            // expected for a and b is 0x11 ^ 0x2000 = 0x2011; the object passed for a plays no
            // part in it.
            for (const char *truth : truths) {
                PyRef result(test::pyEval(truth));
                EXPECT_EQ(result.get(), Py_True) << truth;
            }
            // The slot answers NotImplemented for both operands, so the interpreter itself raises
            // the TypeError and returns null.
            PyRef ordered(PyObject_RichCompare(a, b, Py_LT));
            EXPECT_EQ(ordered.get(), nullptr);
            EXPECT_EQ(test::pendingError(), "TypeError: '<' not supported between instances of 'tarvex.Tag' and "
                                            "'tarvex.Tag'");
        }

        TEST_F(PyTagTest, ATagMadeByItsTypeHasZeroFields)
        {
            bind("Tag", reinterpret_cast<PyObject *>(&PyTagType));
            PyRef empty(test::pyEval("Tag()"));
            PyRef zero(makePyTag(0, 0, nullptr));
            ASSERT_TRUE(PyTag_Check(empty));
            // Calling the type allocates without makeNew, so there is no payload. Hash and
            // equality then work on zero fields, which gives the hash 0 ^ 0 = 0.
            EXPECT_FALSE(reinterpret_cast<PyTag *>(empty.get())->hasExt());
            EXPECT_EQ(PyObject_Hash(empty), 0);
            EXPECT_EQ(PyObject_RichCompareBool(empty, zero, Py_EQ), 1);
            EXPECT_EQ(PyObject_RichCompareBool(empty, empty, Py_EQ), 1);
            // Extraction has no fallback to zeros: the type test passes and ext() throws
            // InternalException. None already fails the type test and gives InputException.
            EXPECT_EQ(test::descOf<InternalException>([&] { PyToolkit::getTypeManager().extractTag(empty); }),
                      "Instance of type: tvx::object_model::TagDef is no longer accessible\n");
            EXPECT_EQ(test::descOf<InputException>([&] { PyToolkit::getTypeManager().extractTag(Py_None); }),
                      "Expected a Tag object\n");
        }

        TEST_F(PyTagTest, ATagSetHoldsItsValuesInOrderAndReleasesThemWhenDeallocated)
        {
            PyRef first(test::pyEval("object()"));
            PyRef second(test::pyEval("object()"));
            // The first object is listed twice, so the set must hold one reference per position
            // and not one per distinct object.
            PyObject *values[] = {first.get(), second.get(), first.get()};
            // Read while both handles already exist, so the later rise of two comes from the set
            // alone.
            const Py_ssize_t before = Py_REFCNT(first.get());
            PyObject *set = makePyTagSet(values, 3, true);
            ASSERT_NE(set, nullptr);
            EXPECT_EQ(Py_TYPE(set)->tp_name, std::string("TagSet"));
            EXPECT_EQ(PyToolkit::getTypeManager().getTypeId(set), bindings::TypeId::TVX_TAG_SET);
            EXPECT_EQ(Py_REFCNT(first.get()), before + 2);
            // This refers into the set's payload and must not be used after the Py_DECREF below.
            const object_model::TagSet &content = PyToolkit::getTypeManager().extractTagSet(set);
            ASSERT_EQ(content.size(), 3u);
            EXPECT_TRUE(content.isNegated());
            EXPECT_EQ(content.getArgs()[1].get(), second.get());
            EXPECT_EQ(content.getArgs()[2].get(), first.get());
            // Drops the sole reference, so deallocation runs at once and gives back both
            // references to the first object.
            Py_DECREF(set);
            EXPECT_EQ(Py_REFCNT(first.get()), before);
            // Made by the type: empty, not negated; deallocated without a payload.
            bind("TagSet", reinterpret_cast<PyObject *>(&TagSetType));
            PyRef empty(test::pyEval("TagSet()"));
            EXPECT_TRUE(TagSet_Check(empty));
            EXPECT_EQ(test::descOf<InputException>([&] { PyToolkit::getTypeManager().extractTagSet(first); }),
                      "Expected a TagSet object\n");
        }

        // Unresolved types compare equal only to their own type; resolved, a
        // type's tag keeps the prefix it was first resolved in.
        TEST_F(PyTagTest, ATypesTagResolvesOnceToItsMembersMatrixInTheFirstPrefix)
        {
            test::RegisteredMemoType first_type("tagdef.First");
            test::RegisteredMemoType second_type("tagdef.Second");
            auto *first_obj = reinterpret_cast<PyObject *>(static_cast<PyTypeObject *>(first_type));
            auto *second_obj = reinterpret_cast<PyObject *>(static_cast<PyTypeObject *>(second_type));
            // These are separate definitions of one type. They are equal while both are
            // unresolved, and their hash is the address of the type object.
            const TagDef first(first_obj, true);
            const TagDef again(first_obj, true);
            const TagDef second(second_obj, true);
            EXPECT_NE(first, second);
            EXPECT_NE(first.getHash(), second.getHash());
            EXPECT_EQ(first, again);
            EXPECT_EQ(first.getHash(), reinterpret_cast<std::uintptr_t>(first_obj));
            EXPECT_EQ(first.tryGetFixtureUUID(), 0u);

            test::MemoWorkspace ws;
            auto a = ws.open("a");
            auto b = ws.open("b");
            auto &factory_a = a->m_resource_manager.select<object_model::ClassFactory>();
            auto &factory_b = b->m_resource_manager.select<object_model::ClassFactory>();
            // The class must be absent beforehand; finding it after the next call then proves that
            // getLongAddress created it.
            ASSERT_FALSE(factory_a.tryGetExistingType(first_type));
            const auto [uuid, address] = first.getLongAddress(factory_a);
            const auto made = factory_a.tryGetExistingType(first_type);
            ASSERT_TRUE(made);
            // A type's tag resolves to the address of the class's members matrix, which differs
            // from the address of the class itself.
            EXPECT_EQ(address, std::uint64_t(made->getMembersMatrix().getAddress()));
            EXPECT_NE(address, std::uint64_t(made->getAddress()));
            EXPECT_EQ(uuid, a->getUUID());
            // Asked with the other prefix's factory, the resolved tag repeats the pair from prefix
            // a, and no class is created in b.
            EXPECT_EQ(first.getLongAddress(factory_b), std::make_pair(a->getUUID(), address));
            EXPECT_EQ(first.getAddress(factory_b), address);
            EXPECT_FALSE(factory_b.tryGetExistingType(first_type));
            // One definition now carries a uuid and an address while the other still has zeros, so
            // they differ although they name the same type. The hash depends on the type object's
            // address alone, so resolving leaves it as it was.
            EXPECT_NE(first, again);
            EXPECT_EQ(first.getHash(), again.getHash());

            // In a read-only prefix without the class there is nothing to resolve to.
            ws.commit();
            ws.closePrefix("b");
            // The old handle is dropped before the prefix is opened again with read-only access.
            b.reset();
            auto read_only = ws.open("b", AccessType::READ_ONLY);
            auto &factory_ro = read_only->m_resource_manager.select<object_model::ClassFactory>();
            // This type has not been resolved anywhere, so the call would have to create its
            // class, which the read-only prefix refuses. The failure leaves the tag unresolved,
            // with its uuid still zero.
            EXPECT_EQ(test::descOf<InputException>([&] { second.getLongAddress(factory_ro); }),
                      "Cannot modify read-only prefix: b\n");
            EXPECT_EQ(second.tryGetFixtureUUID(), 0u);
        }

        TEST_F(PyTagTest, CompositeTagsCompareAndHashByTheirItemsIdentities)
        {
            PyRef x(test::pyEval("'x'"));
            PyRef y(test::pyEval("object()"));
            // Wraps the pointers in the shared handles that CompositeTagDef takes, keeping their
            // order.
            auto items = [&](std::vector<PyObject *> objects) {
                std::vector<CompositeTagDef::ObjectSharedPtr> out;
                for (PyObject *obj : objects) {
                    out.push_back(CompositeTagDef::ObjectSharedPtr::fromBorrowed(obj));
                }
                return out;
            };
            const CompositeTagDef empty(items({}));
            // With no items to fold in, the hash is the bare starting value.
            EXPECT_EQ(empty.getHash(), 0x14650fb0739d0383ull);
            const CompositeTagDef xy(items({x, y}));
            // Built from a separate vector with the same two pointers, so equality has to come
            // from the items and not from the container.
            const CompositeTagDef xy_again(items({x, y}));
            const CompositeTagDef yx(items({y, x}));
            const CompositeTagDef x_only(items({x}));
            EXPECT_EQ(xy, xy_again);
            EXPECT_EQ(xy.getHash(), xy_again.getHash());
            EXPECT_NE(xy, yx);
            EXPECT_NE(xy, x_only);
            // Recomputes the hash independently: for each item in order, xor in the object's
            // address, then multiply, wrapping modulo 2 to the 64th. The multiplication between
            // items makes their order matter, unlike a plain xor of the addresses.
            std::uint64_t expected = 0x14650fb0739d0383ull;
            for (PyObject *obj : {x.get(), y.get()}) {
                expected = (expected ^ reinterpret_cast<std::uintptr_t>(obj)) * 0x100000001b3ull;
            }
            EXPECT_EQ(xy.getHash(), expected);
            EXPECT_EQ(xy.size(), 2u);
        }

    }
}
