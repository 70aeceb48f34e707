/*
 * Turns a tag product, whose elements are tuples of object addresses, into Python tuples of loaded
 * objects, and prepares the arguments such a product is built from. getJoinParams settles the
 * prefix and makes a query result of each argument; a JoinIterable holds the product, and iter()
 * hands a new walker of it to a JoinIterator. That iterator's next() takes addresses from the
 * walker, loads the objects and applies the filters. The fixture is held weakly, so counting,
 * starting a walk and loading lock it anew and throw once the prefix is closed.
 */
#include "object_model/tags/JoinIterable.hpp"

#include <Python.h>

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/collections/full_text/TagProduct.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/tags/TagIndexQueries.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Snapshot.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;

    namespace
    {
        JoinIterable::LangTypeList held(const std::vector<PyTypeObject *> &types)
        {
            JoinIterable::LangTypeList result;
            for (PyTypeObject *type : types) {
                result.push_back(python::py_type::fromBorrowed(type));
            }
            return result;
        }
    }

    // The fixture must not be null: it is dereferenced here. The class factory is kept as a plain
    // pointer while the fixture is held only weakly, so use it only with a locked fixture at hand,
    // as unloadTuple does.
    JoinIterable::JoinIterable(swine_ptr<Fixture> fixture, std::unique_ptr<Product> &&product, TypeList types,
                               LangTypeList lang_types, FilterList filters)
        : m_fixture(fixture)
        , m_class_factory(&getClassFactory(*fixture))
        , m_product(std::move(product))
        , m_types(std::move(types))
        , m_lang_types(std::move(lang_types))
        , m_filters(std::move(filters))
    {
        postInit();
    }

    JoinIterable::JoinIterable(swine_ptr<Fixture> fixture, std::unique_ptr<Product> &&product, TypeList types,
                               const std::vector<PyTypeObject *> &lang_types, FilterList filters)
        : JoinIterable(std::move(fixture), std::move(product), std::move(types), held(lang_types), std::move(filters))
    {
    }

    JoinIterable::~JoinIterable() = default;

    // With a product of two dimensions and empty lists, both lists end up with two empty entries;
    // longer lists are not cut. A JoinIterator has no m_product, so its dimension is 0 here and
    // its lists stay as they were passed.
    void JoinIterable::postInit()
    {
        const std::size_t dimension = m_product ? m_product->getDimension() : 0;
        if (m_types.size() < dimension) {
            m_types.resize(dimension);
        }
        if (m_lang_types.size() < dimension) {
            m_lang_types.resize(dimension);
        }
    }

    bool JoinIterable::empty() const { return !m_product || m_product->isEnd(); }

    // Walks the whole product, so the cost grows with the result. The filters are not consulted:
    // if one rejects 1 of 2 tuples, this still gives 2 while a walk yields 1.
    std::uint64_t JoinIterable::getSize() const
    {
        if (!m_product) {
            return 0;
        }
        // A new walker positions itself at once: never in a closed prefix.
        getFixture();
        auto walker = m_product->begin();
        std::uint64_t count = 0;
        while (!walker->isEnd()) {
            // Null means advance only: no addresses are collected and no object is loaded.
            walker->next(nullptr);
            ++count;
        }
        return count;
    }

    void JoinIterable::attachContext(PyObject *obj) { m_context = python::py_object::fromBorrowed(obj); }

    swine_ptr<Fixture> JoinIterable::tryGetFixture() const
    {
        swine_ptr<Fixture> fixture = m_fixture.try_lock();
        // Locking alone is not enough: another holder can keep a fixture alive after it was
        // closed.
        if (fixture && fixture->isClosed()) {
            return {};
        }
        return fixture;
    }

    swine_ptr<Fixture> JoinIterable::getFixture() const
    {
        swine_ptr<Fixture> fixture = tryGetFixture();
        if (!fixture) {
            throwNow(THROWF(InputException) << "JoinIterator is no longer accessible (prefix or snapshot closed)");
        }
        return fixture;
    }

    std::shared_ptr<JoinIterator> JoinIterable::iter() const
    {
        // The fixture first: a new walker looks its first tag up at once.
        swine_ptr<Fixture> fixture = getFixture();
        return std::make_shared<JoinIterator>(std::move(fixture), m_product ? m_product->begin() : nullptr, m_types,
                                              m_lang_types, m_filters);
    }

    JoinIterator::JoinIterator(swine_ptr<Fixture> fixture, std::unique_ptr<Product> &&walker, TypeList types,
                               LangTypeList lang_types, FilterList filters)
        : JoinIterable(fixture, nullptr, std::move(types), std::move(lang_types), std::move(filters))
        , m_walker(std::move(walker))
    {
    }

    // One call may step over many product elements, since a rejected tuple is dropped and the walk
    // goes on.
    python::py_object JoinIterator::next()
    {
        if (!m_walker) {
            return {};
        }
        // Called for its throw alone. Standing before the end check, it makes a closed prefix an
        // error instead of an ordinary end of the walk.
        getFixture();
        while (!m_walker->isEnd()) {
            std::vector<UniqueAddress> keys;
            m_walker->next(&keys);
            python::py_object tuple = unloadTuple(keys);
            bool accepted = true;
            // Filters run in list order and the first refusal ends the check; with no filters
            // every tuple passes.
            for (const auto &filter : m_filters) {
                if (!filter(PyToolkit::unpackTuple(tuple.get()))) {
                    accepted = false;
                    break;
                }
            }
            if (accepted) {
                return tuple;
            }
        }
        return {};
    }

    python::py_object JoinIterator::unloadTuple(const std::vector<UniqueAddress> &keys) const
    {
        // Held through the loop, so that the fixture stays alive while the objects are loaded.
        swine_ptr<Fixture> fixture = getFixture();
        std::vector<python::py_object> items;
        items.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const std::uint64_t address = keys[i].getAddress();
            // The bounds checks matter because a JoinIterator's own lists are not padded to the
            // number of keys.
            PyTypeObject *lang_type = i < m_lang_types.size() ? m_lang_types[i].get() : nullptr;
            // A known class loads the item directly, otherwise the class factory is passed
            // instead. With types {C, empty}, item 0 loads through C and item 1 through the
            // factory.
            if (i < m_types.size() && m_types[i]) {
                items.push_back(PyToolkit::unloadObject(fixture, address, m_types[i], lang_type, {}, nullptr));
            } else {
                items.push_back(PyToolkit::unloadObject(fixture, address, *m_class_factory, lang_type, 0, {}));
            }
        }
        return PyToolkit::makeTuple(std::move(items));
    }

    std::uint64_t getJoinFixtureUUID(PyObject *obj)
    {
        // The find rules without their walk through lists: a join argument is one query.
        if (obj && (PyList_Check(obj) || PyTuple_Check(obj))) {
            return 0;
        }
        return getFindFixtureUUID(obj);
    }

    swine_ptr<Fixture> getJoinScope(Snapshot &snapshot, PyObject *const *args, std::size_t count,
                                    const char *prefix_name)
    {
        // A given name decides alone: the arguments are not looked at here, so a result of another
        // prefix is refused only in getJoinParams.
        if (prefix_name) {
            swine_ptr<Fixture> fixture = snapshot.getFixture(PrefixName(prefix_name), AccessType::READ_WRITE);
            // A prefix already open comes back as it was opened, read-only too.
            assureAccessType(*fixture, AccessType::READ_WRITE);
            return fixture;
        }
        // 0 stands for no prefix found yet. Identities 0, 7, 0, 7 select 7, while 0, 7, 9 throw at
        // the 9.
        std::uint64_t uuid = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t next = getJoinFixtureUUID(args[i]);
            if (next == 0) {
                continue;
            }
            if (uuid != 0 && uuid != next) {
                throwNow(THROWF(InputException) << "Inconsistent prefixes in join() query");
            }
            uuid = next;
        }
        return snapshot.getFixture(uuid);
    }

    // The pointers handed out are borrowed, either from the Python arguments or from `owned`, so
    // both must outlive their use. `iterables` is cleared first, but `owned` is only appended to.
    swine_ptr<Fixture> getJoinParams(Snapshot &snapshot, PyObject *const *args, std::size_t count, PyObject *on,
                                     std::vector<const ObjectIterable *> &iterables,
                                     const ObjectIterable *&tag_iterable,
                                     std::vector<std::unique_ptr<ObjectIterable>> &owned, const char *prefix_name)
    {
        swine_ptr<Fixture> fixture = getJoinScope(snapshot, args, count, prefix_name);
        auto &tags = fixture->m_resource_manager.select<TagIndex>();
        ClassFactory &class_factory = tags.getClassFactory();
        const auto convert = [&](PyObject *arg) -> const ObjectIterable * {
            if (PyType_Check(arg)) {
                auto *type = reinterpret_cast<PyTypeObject *>(arg);
                std::shared_ptr<Class> class_ = class_factory.tryGetExistingType(type);
                // The fixture lock is taken only when the class has to be created; a known type
                // needs the lookup alone.
                if (!class_) {
                    FixtureLock lock(fixture);
                    class_ = class_factory.getOrCreateType(type);
                }
                // `owned` stores pointers, so its growth moves no result and addresses returned
                // earlier stay valid.
                owned.push_back(std::make_unique<ObjectIterable>(fixture, tags.makeIterator(*class_), class_,
                                                                 python::py_type::fromBorrowed(type)));
                return owned.back().get();
            }
            if (PyToolkit::isIterable(arg)) {
                // A result names addresses of its own prefix (the tag query too):
                // the product must not read them in another.
                const ObjectIterable &result = PyToolkit::getTypeManager().extractObjectIterable(arg);
                // getJoinScope cannot catch every mismatch: it skips the arguments when a prefix
                // is named and never sees `on`.
                if (result.getFixture()->getUUID() != fixture->getUUID()) {
                    throwNow(THROWF(InputException) << "Inconsistent prefixes in join() query");
                }
                return &result;
            }
            throwNow(THROWF(InputException) << "Invalid argument type in join() query");
        };
        iterables.clear();
        // A throw partway leaves `iterables` partly filled and the results already made in
        // `owned`.
        for (std::size_t i = 0; i < count; ++i) {
            iterables.push_back(convert(args[i]));
        }
        tag_iterable = convert(on);
        return fixture;
    }

}
