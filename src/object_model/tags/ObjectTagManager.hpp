#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "workspace/WeakFixtureVector.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::object_model
{

    class Class;
    class TagIndex;

    // The object behind tags(...): memo objects, possibly of several prefixes,
    // that tags are added to or removed from at once, each through its own
    // prefix's tag index. An object gets its type tags the first time it gets a
    // tag through the manager. Holds each object and its fixture; no lock of its
    // own (callers hold the API mutex).
    class ObjectTagManager
    {
    public:
        using ObjectPtr = PyObject *;

        // One object, its prefix and tag index.
        class ObjectInfo
        {
        public:
            // The failures of extractObjectFixture for a non-memo object.
            explicit ObjectInfo(ObjectPtr memo);

            // Buffers the tags; the first time also its class's type tags, from
            // the class up.
            void add(ObjectPtr const *tags, std::size_t count);
            void remove(ObjectPtr const *tags, std::size_t count);

            const swine_ptr<Fixture> &getFixture() const { return m_fixture; }
            AccessType getAccessType() const { return m_access_type; }
            bool areTypeTagsAssigned() const { return m_type_tags_assigned; }

        private:
            python::py_object m_object;
            swine_ptr<Fixture> m_fixture;
            TagIndex *m_tag_index;
            std::shared_ptr<Class> m_class;
            AccessType m_access_type;
            bool m_is_embedded;
            bool m_type_tags_assigned;
        };

        // A manager of no object: add and remove do nothing.
        ObjectTagManager();
        // One entry per object, in order (borrowed; each held).
        ObjectTagManager(ObjectPtr const *objects, std::size_t count);

        ObjectTagManager(const ObjectTagManager &) = delete;
        ObjectTagManager &operator=(const ObjectTagManager &) = delete;

        // Builds a manager in `at` (empty for count 0).
        static void makeNew(void *at, ObjectPtr const *objects, std::size_t count);

        // Adds the tags to every object in order. InputException "ObjectTagManager:
        // cannot add tags to read-only object" when any object's prefix is not
        // read/write, and "Object is no longer accessible" when one was closed,
        // before anything is buffered. A tag the index refuses stops
        // the walk: earlier objects keep what they buffered, later ones are not
        // touched and no prefix is marked changed.
        void add(ObjectPtr const *tags, std::size_t count);
        // The same with the tags removed (and the same read-only refusal).
        void remove(ObjectPtr const *tags, std::size_t count);
        // Marks each still open prefix of the objects changed.
        void onUpdated();

        bool isEmpty() const { return m_empty; }
        AccessType getAccessType() const { return m_access_mode; }
        std::size_t size() const { return m_first ? 1 + m_others.size() : 0; }

    private:
        bool m_empty;
        std::optional<ObjectInfo> m_first;
        std::vector<ObjectInfo> m_others;
        AccessType m_access_mode = AccessType::READ_WRITE;
        WeakFixtureVector m_fixtures;

        void refuseReadOnly() const;
        // InputException "Object is no longer accessible" when any object's
        // prefix was closed since the manager was made.
        void refuseClosed() const;
    };

}
