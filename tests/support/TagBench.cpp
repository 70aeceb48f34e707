/*
 * Sets up a workspace with two prefixes and lets tests look straight into the tag state: posting
 * lists, reference counts, addresses and the string pool. SetUp builds the type, the workspace and
 * then the prefixes; TearDown drops the held instances first and undoes the rest in reverse. The
 * static readers take a fixture or an object, so they serve either prefix.
 */
#include "support/TagBench.hpp"

#include <Python.h>

#include "bindings/python/PyMemoObject.hpp"
#include "core/collections/pools/RC_LimitedStringPool.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/TestMemoTypes.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::test
{

    using object_model::Object;
    using object_model::TagIndex;

    namespace
    {
        // Takes `obj` as a mutable memo without a check, and goes through modifyExt even where the
        // callers only read.
        Object &objectOf(PyObject *obj) { return python::MemoObject::of(obj)->modifyExt(); }
    }

    void TagBench::SetUp()
    {
        MemoObjectTest::SetUp();
        m_type = std::make_unique<RegisteredMemoType>("tagbench.Item");
        m_ws = std::make_unique<MemoWorkspace>();
        // "a" is opened last and is the prefix the header describes as current, so keep this
        // order.
        m_b = m_ws->open("b");
        m_a = m_ws->open("a");
    }

    void TagBench::TearDown()
    {
        // The instances go while their prefixes, workspace and type still exist. Py_XDECREF
        // accepts the null that m_held gets when an unstored instance could not be allocated.
        for (PyObject *obj : m_held) {
            Py_XDECREF(obj);
        }
        m_held.clear();
        m_a.reset();
        m_b.reset();
        m_ws.reset();
        m_type.reset();
        MemoObjectTest::TearDown();
    }

    TagIndex &TagBench::tagsOf(const swine_ptr<Fixture> &fixture)
    {
        return fixture->m_resource_manager.select<TagIndex>();
    }

    PyObject *TagBench::make(swine_ptr<Fixture> &fixture, bool stored)
    {
        PyObject *obj = newTestMemo(type(), fixture);
        if (stored) {
            storeTestMemo(obj);
        }
        // The bench owns the only reference taken here, so the returned pointer is borrowed and
        // callers must not release it.
        m_held.push_back(obj);
        return obj;
    }

    std::uint64_t TagBench::classAddressOf(swine_ptr<Fixture> &fixture, PyTypeObject *type)
    {
        return classOf(fixture, type)->getAddress();
    }

    std::optional<std::vector<std::uint64_t>> TagBench::valuesOf(const swine_ptr<Fixture> &fixture, TagAddress key)
    {
        auto list = tagsOf(fixture).getBaseIndexShort().tryGetExistingInvertedList(key);
        // No entry for the key gives no value, which differs from an entry whose list is empty;
        // valuesOrEmpty drops that difference.
        if (!list) {
            return std::nullopt;
        }
        std::vector<UniqueAddress> items(list->size());
        // The buffer is sized by the list's count, then cut to the number copyAll reports.
        items.resize(list->copyAll(items.data()));
        std::vector<std::uint64_t> out;
        for (auto item : items) {
            out.push_back(item.getValue());
        }
        return out;
    }

    std::vector<std::uint64_t> TagBench::valuesOrEmpty(const swine_ptr<Fixture> &fixture, TagAddress key)
    {
        return valuesOf(fixture, key).value_or(std::vector<std::uint64_t> {});
    }

    // Takes the first count of the pair that getRefs returns and ignores the second.
    std::uint32_t TagBench::tagRefsOf(PyObject *obj) { return objectOf(obj).getData()->base().getRefs().first; }

    std::uint64_t TagBench::uniqueOf(PyObject *obj) { return objectOf(obj).getUniqueAddress().getValue(); }

    std::uint64_t TagBench::addressOf(PyObject *obj) { return objectOf(obj).getAddress(); }

    std::uint32_t TagBench::poolRefs(const swine_ptr<Fixture> &fixture, const std::string &text)
    {
        const auto &pool = fixture->getLimitedStringPool();
        auto it = pool.getMap().find(text);
        if (it == pool.getMap().end()) {
            return 0;
        }
        // The count is kept in the map node's value, next to the string it was found by.
        return pools::RC_LimitedStringPool::node_traits::getValue(*it).m_ref_count;
    }

    std::uint64_t TagBench::poolSize(const swine_ptr<Fixture> &fixture)
    {
        return fixture->getLimitedStringPool().getMap().size();
    }

}
