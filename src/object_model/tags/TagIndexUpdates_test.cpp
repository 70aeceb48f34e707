#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/TestMemoTypes.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::MemoObject;
        using python::PyToolkit;

        // Memo instances of one read/write prefix and its tag index.
        class TagIndexUpdatesTest : public test::MemoObjectTest
        {
        protected:
            void SetUp() override
            {
                MemoObjectTest::SetUp();
                m_type = std::make_unique<test::RegisteredMemoType>("tagupd.Item");
                m_ws = std::make_unique<test::MemoWorkspace>();
                m_fixture = m_ws->open("tags");
            }

            void TearDown() override
            {
                for (PyObject *obj : m_held) {
                    Py_XDECREF(obj);
                }
                m_fixture.reset();
                m_ws.reset();
                m_type.reset();
                MemoObjectTest::TearDown();
            }

            TagIndex &tags() { return m_fixture->m_resource_manager.select<TagIndex>(); }
            static Object &objectOf(PyObject *obj) { return MemoObject::of(obj)->modifyExt(); }

            // A new instance held by the test; stored unless asked not to.
            PyObject *make(bool stored = true)
            {
                PyObject *obj = test::newTestMemo(type(), m_fixture);
                if (stored) {
                    test::storeTestMemo(obj);
                }
                m_held.push_back(obj);
                return obj;
            }

            std::uint64_t classAddress() { return classOf(m_fixture, type())->getAddress(); }

            std::optional<std::vector<std::uint64_t>> valuesOf(TagAddress key)
            {
                auto list = tags().getBaseIndexShort().tryGetExistingInvertedList(key);
                if (!list) {
                    return std::nullopt;
                }
                std::vector<UniqueAddress> items(list->size());
                items.resize(list->copyAll(items.data()));
                std::vector<std::uint64_t> out;
                for (auto item : items) {
                    out.push_back(item.getValue());
                }
                return out;
            }

            static std::uint32_t tagRefsOf(PyObject *obj) { return objectOf(obj).getData()->base().getRefs().first; }
            static std::uint64_t uniqueOf(PyObject *obj) { return objectOf(obj).getUniqueAddress().getValue(); }

            PyTypeObject *type() const { return *m_type; }

            std::unique_ptr<test::RegisteredMemoType> m_type;
            std::unique_ptr<test::MemoWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            std::vector<PyObject *> m_held;
        };

        TEST_F(TagIndexUpdatesTest, ATypeTagOfAHeldObjectReachesTheClassKeyAndCountsOneTagReference)
        {
            PyObject *obj = make();
            const TagIndex::Address class_address(classAddress());
            tags().addTag(obj, class_address, true);
            EXPECT_FALSE(tags().getBatchOperationTypes().empty());
            EXPECT_TRUE(tags().getBatchOperationShort().empty());
            EXPECT_TRUE(tags().isPendingUpdate(UniqueAddress(uniqueOf(obj))));
            EXPECT_TRUE(tags().flush());
            EXPECT_FALSE(tags().isPendingUpdate(UniqueAddress(uniqueOf(obj))));
            EXPECT_EQ(valuesOf(TagAddress(class_address)), std::vector<std::uint64_t> {uniqueOf(obj)});
            EXPECT_EQ(tagRefsOf(obj), 1u);
            // Buffered again: already applied, no second reference.
            tags().addTag(obj, class_address, true);
            tags().flush();
            EXPECT_EQ(tagRefsOf(obj), 1u);
        }

        // Not yet stored: the change waits in its slot, through flushes, until the
        // record exists.
        TEST_F(TagIndexUpdatesTest, ATagOfAnObjectWithoutRecordWaitsForIt)
        {
            PyObject *obj = make(false);
            const TagIndex::Address class_address(classAddress());
            tags().addTag(obj, class_address, true);
            tags().flush();
            EXPECT_EQ(valuesOf(TagAddress(class_address)), std::nullopt);
            EXPECT_FALSE(tags().empty());
            test::storeTestMemo(obj);
            tags().flush();
            EXPECT_EQ(valuesOf(TagAddress(class_address)), std::vector<std::uint64_t> {uniqueOf(obj)});
            EXPECT_EQ(tagRefsOf(obj), 1u);
            EXPECT_TRUE(tags().empty());
        }

        // Who holds the object at the flush decides whether it gets type tags:
        // the index's own hold and the language cache's (only when it has it)
        // do not count.
        TEST_F(TagIndexUpdatesTest, TypeTagsGoOnlyToObjectsSomeoneHolds)
        {
            struct Case
            {
                const char *name;
                bool test_holds;
                bool cached;
                bool tagged;
            };
            const Case cases[] = {
                {"held and cached", true, true, true},
                {"held, cache cleared", true, false, true},
                {"only the cache", false, true, false},
            };
            const TagIndex::Address class_address(classAddress());
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                PyObject *obj = test::newTestMemo(type(), m_fixture);
                test::storeTestMemo(obj);
                const std::uint64_t unique = uniqueOf(obj);
                if (!c.cached) {
                    m_fixture->getLangCache().erase(objectOf(obj).getAddress());
                }
                tags().addTag(obj, class_address, true);
                test::PyRef keep(c.test_holds ? obj : nullptr);
                if (!c.test_holds) {
                    Py_DECREF(obj);
                }
                tags().flush();
                const auto values = valuesOf(TagAddress(class_address)).value_or(std::vector<std::uint64_t> {});
                EXPECT_EQ(std::find(values.begin(), values.end(), unique) != values.end(), c.tagged);
                EXPECT_TRUE(tags().empty());
            }
        }

    }
}
