/*
 * Adds tags to, or removes them from, a group of memo objects through the tag index of each
 * object's own prefix. Construction gathers one entry per object and settles a single access mode
 * for the group. A change then runs in a fixed order: access check, listing of the tags, closed
 * check, walk over the entries, marking of the prefixes. Failures in the first three steps leave
 * every index untouched, while a failure during the walk skips the marking.
 */
#include "object_model/tags/ObjectTagManager.hpp"

#include <Python.h>

#include <new>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;

    namespace
    {
        // The tags as the objects' indexes read them. An iterable that the store
        // does not know (a generator, a class of Python code) is read into a list
        // first: once for every object, and before any index is touched, since its
        // code may close a prefix.
        class ListedTags
        {
        public:
            // Works on a copy of the pointer array, so the caller's array keeps its own entries. A
            // listed iterable replaces its tag in the same slot, so the number of tags stays
            // `count`.
            ListedTags(ObjectTagManager::ObjectPtr const *tags, std::size_t count) : m_tags(tags, tags + count)
            {
                for (auto &tag : m_tags) {
                    // Strings are tested first because Python strings are iterable too and would
                    // otherwise be split into characters.
                    if (PyToolkit::isString(tag) || !PyToolkit::isIterable(tag) ||
                        PyToolkit::getTypeManager().tryGetTypeId(tag)) {
                        continue;
                    }
                    // PySequence_List runs the iterable to its end and returns a new reference, or
                    // null with a Python error set. A generator is used up by this, which is why
                    // all objects must share the one list.
                    python::py_object listed(PySequence_List(tag));
                    if (!listed) {
                        python::PyErrorPending::raise();
                    }
                    tag = listed.get();
                    // The entry in m_tags is only borrowed, so the list has to be kept here for as
                    // long as the indexes read it.
                    m_held.push_back(std::move(listed));
                }
            }

            ObjectTagManager::ObjectPtr const *data() const { return m_tags.data(); }

        private:
            std::vector<ObjectTagManager::ObjectPtr> m_tags;
            std::vector<python::py_object> m_held;
        };
    }

    // Members are initialised in the order of their declaration, and later ones read earlier ones:
    // the index comes from m_fixture, and the type-tag flag from m_is_embedded. An embedded object
    // starts with the flag false, without its tag references being asked for.
    ObjectTagManager::ObjectInfo::ObjectInfo(ObjectPtr memo)
        : m_object(python::py_object::fromBorrowed(memo))
        , m_fixture(PyToolkit::getTypeManager().extractObjectFixture(memo))
        , m_tag_index(&m_fixture->m_resource_manager.select<TagIndex>())
        , m_class(PyToolkit::getMemoType(memo))
        , m_access_type(m_fixture->getAccessType())
        , m_is_embedded(PyToolkit::isEmbeddedMemoObject(memo))
        , m_type_tags_assigned(m_is_embedded ? false : PyToolkit::hasTagRefs(memo))
    {
    }

    void ObjectTagManager::ObjectInfo::add(ObjectPtr const *tags, std::size_t count)
    {
        // The caller's tags go first. If the index throws on one of them, the flag stays false and
        // a later add still brings the type tags.
        m_tag_index->addTags(m_object.get(), tags, count);
        if (m_type_tags_assigned) {
            return;
        }
        // Walks from the object's class through its bases until there is none. With a class B
        // derived from A, the object gets B's address as a tag, then A's.
        for (const Class *each = m_class.get(); each; each = each->getBaseClassPtr()) {
            m_tag_index->addTag(m_object.get(), TagIndex::Address(each->getAddress()), true);
        }
        m_type_tags_assigned = true;
    }

    // Leaves the type tags and their flag alone, so a remove before the first add doesn't stop
    // that add from giving the type tags.
    void ObjectTagManager::ObjectInfo::remove(ObjectPtr const *tags, std::size_t count)
    {
        m_tag_index->removeTags(m_object.get(), tags, count);
    }

    ObjectTagManager::ObjectTagManager() : m_empty(true) {}

    ObjectTagManager::ObjectTagManager(ObjectPtr const *objects, std::size_t count) : m_empty(count == 0)
    {
        if (count == 0) {
            return;
        }
        m_first.emplace(objects[0]);
        m_others.reserve(count - 1);
        for (std::size_t i = 1; i < count; ++i) {
            m_others.emplace_back(objects[i]);
        }
        // One entry that isn't read/write turns the whole manager read-only, and nothing turns it
        // back. The mode is fixed here, so the later check needs no access to the fixtures.
        const auto note = [this](const ObjectInfo &info) {
            if (info.getAccessType() != AccessType::READ_WRITE) {
                m_access_mode = AccessType::READ_ONLY;
            }
            m_fixtures.add(info.getFixture());
        };
        note(*m_first);
        for (const ObjectInfo &info : m_others) {
            note(info);
        }
    }

    // The memory must be large enough and aligned for a manager, and whoever supplied it must call
    // the destructor. With count 0 `objects` isn't read and may be null.
    void ObjectTagManager::makeNew(void *at, ObjectPtr const *objects, std::size_t count)
    {
        if (count == 0) {
            new (at) ObjectTagManager();
        } else {
            new (at) ObjectTagManager(objects, count);
        }
    }

    void ObjectTagManager::refuseReadOnly() const
    {
        if (m_access_mode != AccessType::READ_WRITE) {
            throwNow(THROWF(InputException) << "ObjectTagManager: cannot add tags to read-only object");
        }
    }

    // A manager kept past the close of a prefix holds a fixture whose pages are gone.
    void ObjectTagManager::refuseClosed() const
    {
        // Reads m_first unconditionally, so callers must have returned for an empty manager before
        // this.
        const auto closed = [](const ObjectInfo &info) { return info.getFixture()->isClosed(); };
        bool any = closed(*m_first);
        for (const ObjectInfo &info : m_others) {
            any = any || closed(info);
        }
        if (any) {
            throwNow(THROWF(InputException) << "Object is no longer accessible");
        }
    }

    void ObjectTagManager::add(ObjectPtr const *tags, std::size_t count)
    {
        if (m_empty) {
            return;
        }
        // Comes before the listing, so a refused call runs no Python code and uses up no
        // generator.
        refuseReadOnly();
        const ListedTags listed(tags, count);
        // Comes after the listing, so that a prefix closed by the iterables' own code is noticed
        // too.
        refuseClosed();
        m_first->add(listed.data(), count);
        for (ObjectInfo &info : m_others) {
            info.add(listed.data(), count);
        }
        onUpdated();
    }

    void ObjectTagManager::remove(ObjectPtr const *tags, std::size_t count)
    {
        if (m_empty) {
            return;
        }
        refuseReadOnly();
        const ListedTags listed(tags, count);
        refuseClosed();
        m_first->remove(listed.data(), count);
        for (ObjectInfo &info : m_others) {
            info.remove(listed.data(), count);
        }
        onUpdated();
    }

    // At every change, not once per manager: a manager used again after a commit
    // must show the prefix changed to the auto-commit thread again.
    void ObjectTagManager::onUpdated()
    {
        for (std::size_t i = 0; i < m_fixtures.size(); ++i) {
            // The vector holds weak references, so a fixture may be gone by now. Such a one, or
            // one already closed, is passed over and the rest are still marked.
            const swine_ptr<Fixture> fixture = m_fixtures[i].try_lock();
            if (fixture && !fixture->isClosed()) {
                fixture->onUpdated();
            }
        }
    }

}
