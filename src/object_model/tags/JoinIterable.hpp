#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/memory/swine_ptr.hpp"

namespace tvx
{
    class Fixture;
    class Snapshot;
    template <typename KeyT> class TagProduct;
}

namespace tvx::object_model
{

    class Class;
    class ClassFactory;
    class JoinIterator;
    class ObjectIterable;

    // The result of a join: tuples of objects, one per argument query, that are
    // tagged with one object of the tag query. Holds the prefix weakly (InputException
    // "JoinIterator is no longer accessible (prefix or snapshot closed)" once it is
    // gone); no byte form, no signature. Every walk starts a fresh product.
    // REQUIRES: the interpreter lock and the API mutex.
    class JoinIterable
    {
    public:
        using Product = TagProduct<UniqueAddress>;
        using TypeList = std::vector<std::shared_ptr<Class>>;
        using LangTypeList = std::vector<python::py_type>;
        // A predicate on a whole tuple's item array.
        using TupleFilter = std::function<bool(PyObject *const *items)>;
        using FilterList = std::vector<TupleFilter>;

        // Types and language types padded with empty entries to the dimension.
        JoinIterable(swine_ptr<Fixture> fixture, std::unique_ptr<Product> &&product, TypeList types,
                     LangTypeList lang_types, FilterList filters = {});
        JoinIterable(swine_ptr<Fixture> fixture, std::unique_ptr<Product> &&product, TypeList types,
                     const std::vector<PyTypeObject *> &lang_types, FilterList filters = {});
        virtual ~JoinIterable();

        JoinIterable(const JoinIterable &) = delete;
        JoinIterable &operator=(const JoinIterable &) = delete;

        const TypeList &getTypes() const { return m_types; }
        const LangTypeList &getLangTypes() const { return m_lang_types; }
        bool isNull() const { return !m_product; }
        bool empty() const;
        // The product's tuples, counted on a fresh walker.
        std::uint64_t getSize() const;
        void attachContext(PyObject *obj);
        swine_ptr<Fixture> getFixture() const;
        swine_ptr<Fixture> tryGetFixture() const;
        virtual std::shared_ptr<JoinIterator> iter() const;

    protected:
        weak_swine_ptr<Fixture> m_fixture;
        const ClassFactory *m_class_factory;
        std::unique_ptr<Product> m_product;
        TypeList m_types;
        LangTypeList m_lang_types;
        FilterList m_filters;
        python::py_object m_context;

        void postInit();
    };

    // One walk of a join.
    class JoinIterator : public JoinIterable
    {
    public:
        JoinIterator(swine_ptr<Fixture> fixture, std::unique_ptr<Product> &&walker, TypeList types,
                     LangTypeList lang_types, FilterList filters);

        // The next accepted tuple, or empty at the end.
        virtual python::py_object next();
        // The tuple of the objects of one product element, in dimension order.
        virtual python::py_object unloadTuple(const std::vector<UniqueAddress> &keys) const;

    private:
        std::unique_ptr<Product> m_walker;
    };

    // 0 for null and for a Tag; else the prefix the object belongs to (0 for none).
    std::uint64_t getJoinFixtureUUID(PyObject *obj);
    // The named prefix, asked for read/write; else the one of the positional
    // arguments (InputException "Inconsistent prefixes in join() query" for two),
    // else the current one.
    swine_ptr<Fixture> getJoinScope(Snapshot &snapshot, PyObject *const *args, std::size_t count,
                                    const char *prefix_name);
    // The fixture; each argument and `on` as a query result: a query result is
    // used as it is (another iterable: "Expected an ObjectIterable object"), a
    // type gives the objects tagged with its class (the class created when
    // missing, under the fixture lock) in a result kept in `owned`; anything
    // else: InputException "Invalid argument type in join() query".
    swine_ptr<Fixture> getJoinParams(Snapshot &snapshot, PyObject *const *args, std::size_t count, PyObject *on,
                                     std::vector<const ObjectIterable *> &iterables,
                                     const ObjectIterable *&tag_iterable,
                                     std::vector<std::unique_ptr<ObjectIterable>> &owned, const char *prefix_name);

}
