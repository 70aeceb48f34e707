/*
 * Builds query results for Python: find, join, filter, split and change selection, and the byte
 * form of queries and enum values. Arguments are checked and resolved to a fixture, the tag index
 * or a source query yields a lazy query, and that is wrapped with its type, observers, filters and
 * context in an iterable for Python. The entry points take the API mutex and run a helper through
 * runSafe; helpers report failure by throwing, or by returning null with a Python error pending.
 * The functions that take a snapshot work for the workspace too, which is passed as one.
 */
#include "bindings/python/module/PyQuery.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/iter/PyJoinIterable.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/Memo.hpp"
#include "bindings/python/module/PySnapshot.hpp"
#include "bindings/python/runSafe.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "core/collections/full_text/TagProduct.hpp"
#include "core/collections/range_tree/SortedIterator.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "object_model/enum/EnumValue.hpp"
#include "object_model/enum/EnumValueRepr.hpp"
#include "object_model/tags/JoinIterable.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/SelectModCandidates.hpp"
#include "object_model/tags/SplitIterable.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/tags/TagIndexQueries.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using bindings::TypeId;
    using object_model::JoinIterable;
    using object_model::ObjectIterable;
    using object_model::TagIndex;

    namespace
    {
        Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        TagIndex &tagIndexOf(Fixture &fixture) { return fixture.m_resource_manager.select<TagIndex>(); }

        // Casts without a test, so PyObjectIterable_Check must have passed first. The reference
        // points into the Python object and is good as long as that object is alive.
        const ObjectIterable &iterableOf(PyObject *obj)
        {
            return reinterpret_cast<PyObjectIterable *>(obj)->ext();
        }

        [[noreturn]] void throwInvalidArgumentType()
        {
            throwNow(THROWF(InputException) << "Invalid argument type");
        }

        // Raises a real TypeError: the Python error is set first, then raise() leaves the C++
        // frames. throwInvalidArgumentType throws an InputException instead, so the two are not
        // interchangeable for Python code that catches by type.
        [[noreturn]] void typeError(const char *message)
        {
            PyErr_SetString(PyExc_TypeError, message);
            PyErrorPending::raise();
        }

        // Hands the iterable to a new Python object. A null result means a Python error is
        // pending, which is turned into a throw so that callers can return the value directly.
        PyObject *wrap(std::shared_ptr<ObjectIterable> iterable)
        {
            PyObject *result = makePyObjectIterable(std::move(iterable));
            if (!result) {
                PyErrorPending::raise();
            }
            return result;
        }

        // The "prefix" keyword of find and join, null when absent; other keywords
        // are not read.
        const char *prefixKeyword(PyObject *kwargs, const char *function)
        {
            // The lookup gives a borrowed reference, so there is nothing to release on any path.
            PyObject *value = kwargs ? PyDict_GetItemString(kwargs, "prefix") : nullptr;
            if (!value) {
                return nullptr;
            }
            const char *name = parseStringLikeArgument(value, function, "prefix");
            if (!name) {
                PyErrorPending::raise();
            }
            return name;
        }

        // Gives the address of the tuple's own item array, so terms can be passed on as pointer
        // and count without a copy. The items are borrowed: args must stay alive while the array
        // is in use. For an empty tuple the count is 0 and the array must not be read.
        PyObject *const *termsOf(PyObject *args) { return &PyTuple_GET_ITEM(args, 0); }
        std::size_t countOf(PyObject *args) { return static_cast<std::size_t>(PyTuple_GET_SIZE(args)); }

        // The callable as the filter a result runs: a call that raises fails with
        // RuntimeError carrying the callable's error text.
        PyObject *callFilter(PyObject *callable, PyObject *item)
        {
            // The callable arrives in the place of self, because tryFilter binds it there when it
            // creates the function object.
            PyObject *result = PyObject_CallOneArg(callable, item);
            if (!result) {
                const std::string text = PyToolkit::getLastError();
                PyErr_SetString(PyExc_RuntimeError, text.c_str());
            }
            return result;
        }

        // Has static lifetime because a function object made from it keeps a pointer to this
        // definition and does not copy it; filters in stored results may be called long after
        // tryFilter has returned.
        PyMethodDef g_filter_def = {"filter", callFilter, METH_O, nullptr};

        // A state number, which has 32 bits: a larger one is refused with
        // ValueError as wait refuses it, never cut; a negative one fails in the
        // conversion (OverflowError).
        std::uint32_t stateNumberOf(PyObject *obj)
        {
            if (!PyLong_Check(obj)) {
                throwInvalidArgumentType();
            }
            // Zero is a valid result here, so failure is recognised by the pending error and not
            // by the returned value.
            const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
            if (PyErr_Occurred()) {
                PyErrorPending::raise();
            }
            // Tested on the 64-bit value before the cast: 4294967295 passes, while 4294967296
            // would otherwise be cut to 0 and select from the wrong state.
            if (value > std::numeric_limits<std::uint32_t>::max()) {
                PyErr_SetString(PyExc_ValueError, "state number exceeds maximum allowed value");
                PyErrorPending::raise();
            }
            return static_cast<std::uint32_t>(value);
        }

        // Regroups a query by tags through the tag index of the query's fixture. The source query
        // is opened with its observers, consumed by the split, and the split's own observer joins
        // the same list. exclusive starts at 1, so leaving it out means true.
        PyObject *trySplitBy(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"tags", "query", "exclusive", nullptr};
            PyObject *tags = nullptr;
            PyObject *query = nullptr;
            int exclusive = 1;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p:split_by", const_cast<char **>(keywords), &tags,
                                             &query, &exclusive)) {
                return nullptr;
            }
            if (!PyObjectIterable_Check(query)) {
                throwInvalidArgumentType();
            }
            // Tags from an iterable of Python code are read first: that code may
            // close the prefix, whose index must not be read after.
            python::py_object listed;
            // A str is iterable too but is passed on whole, not split into characters. Exact lists
            // and tuples are passed as they are, since reading them runs no Python code; a
            // subclass may override iteration and is therefore copied like a generator.
            if (!PyUnicode_Check(tags) && PyToolkit::isIterable(tags) && !PyList_CheckExact(tags) &&
                !PyTuple_CheckExact(tags)) {
                listed = python::py_object(PySequence_List(tags));
                if (!listed) {
                    PyErrorPending::raise();
                }
                // The copy is owned by listed, which lives to the end of the function, so the
                // borrowed pointer in tags remains valid during the split.
                tags = listed.get();
            }
            const ObjectIterable &iterable = iterableOf(query);
            // Held as an owning pointer so that the fixture stays alive while its index is used
            // below.
            swine_ptr<Fixture> fixture = iterable.getFixture();
            ObjectIterable::ObserverList observers;
            auto source = iterable.beginFTQuery(observers, -1);
            auto [split, observer] = tagIndexOf(*fixture).splitBy(tags, std::move(source), exclusive != 0);
            // The new observer goes in with those of the source query, so the result owns both and
            // they live as long as it does.
            observers.push_back(std::move(observer));
            // The derived result takes the source's filters: none added here.
            return wrap(std::make_shared<ObjectIterable>(iterable, std::move(split), std::move(observers),
                                                         ObjectIterable::FilterList {}));
        }

        // Adds one Python callable to a query's filters. The query passed in is reached through a
        // const reference, and the filtered iterable comes back as a separate object.
        PyObject *tryFilter(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"filter", "query", nullptr};
            PyObject *callable = nullptr;
            PyObject *query = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:filter", const_cast<char **>(keywords), &callable,
                                             &query)) {
                return nullptr;
            }
            if (!PyCallable_Check(callable)) {
                throwNow(THROWF(InputException) << "Invalid filter object");
            }
            if (!PyObjectIterable_Check(query)) {
                throwNow(THROWF(InputException) << "Invalid query object");
            }
            // The function object takes its own reference to the callable, as its self, and the
            // filter list owns the function object. The callable thus lives as long as the filter
            // does, even if the caller drops it.
            python::py_object predicate(PyCFunction_New(&g_filter_def, callable));
            if (!predicate) {
                PyErrorPending::raise();
            }
            ObjectIterable::FilterList filters;
            filters.push_back(std::move(predicate));
            return wrap(iterableOf(query).filtered(filters));
        }

        // Narrows a query to candidates for change between two state numbers, given as a (from,
        // to) tuple where to may be None. The result is a new iterable on the same fixture that
        // takes over the source's type, filters and context.
        PyObject *trySelectModCandidates(PyObject *args, PyObject *kwargs)
        {
            static const char *keywords[] = {"query", "scope", nullptr};
            PyObject *query = nullptr;
            PyObject *scope = nullptr;
            if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|:_select_mod_candidates",
                                             const_cast<char **>(keywords), &query, &scope)) {
                return nullptr;
            }
            // The order matters: the size macro does no checking, so the tuple test has to come
            // before it.
            if (!PyObjectIterable_Check(query) || !PyTuple_Check(scope) || PyTuple_GET_SIZE(scope) != 2) {
                throwInvalidArgumentType();
            }
            // Both numbers are checked before the fixture is used, so a malformed scope fails
            // without opening the query.
            const std::uint32_t from = stateNumberOf(PyTuple_GET_ITEM(scope, 0));
            PyObject *upper = PyTuple_GET_ITEM(scope, 1);
            std::optional<std::uint32_t> to;
            if (upper != Py_None) {
                to = stateNumberOf(upper);
            }
            const ObjectIterable &iterable = iterableOf(query);
            swine_ptr<Fixture> fixture = iterable.getFixture();
            Prefix &prefix = fixture->getPrefix();
            // An upper bound of None is replaced by the prefix's own state number. The range test
            // comes after this step so that it covers that case too.
            if (!to) {
                to = prefix.getStateNum(true);
            }
            // Equal bounds are accepted: (5, 5) goes on, (6, 5) is refused. With (6, None) and a
            // prefix at state 5, the call is refused in the same way.
            if (*to < from) {
                throwNow(THROWF(InputException) << "Invalid state range: " << from << " - " << *to);
            }
            ObjectIterable::ObserverList observers;
            auto candidates =
                object_model::selectModCandidates(iterable.beginFTQuery(observers, -1), prefix.getStorage(), from, *to);
            // getLangType gives a borrowed pointer, so fromBorrowed takes a reference of its own
            // for the result; the source keeps the one it has.
            auto result = std::make_shared<ObjectIterable>(fixture, std::move(candidates), iterable.getType(),
                                                           python::py_type::fromBorrowed(iterable.getLangType()),
                                                           std::move(observers), iterable.getFilters());
            result->attachContext(iterable.getContext());
            return wrap(std::move(result));
        }

        // The query's items as each snapshot has them, the query's slice kept:
        // the split changes how items load, not which. The result holds the
        // snapshot objects (so that snapshots made in the call stay open) and
        // the query's own context.
        PyObject *trySplitBySnapshots(PyObject *const *args, Py_ssize_t nargs)
        {
            if (!PyObjectIterable_Check(args[0])) {
                throwInvalidArgumentType();
            }
            for (Py_ssize_t i = 1; i < nargs; ++i) {
                if (!PySnapshot_Check(args[i])) {
                    typeError("Invalid argument type");
                }
            }
            const ObjectIterable &iterable = iterableOf(args[0]);
            swine_ptr<Fixture> fixture = iterable.getFixture();
            ObjectIterable::ObserverList observers;
            auto query = iterable.beginFTQuery(observers, -1);
            object_model::SplitIterable::FixtureList snapshots;
            for (Py_ssize_t i = 1; i < nargs; ++i) {
                // Asks the snapshot for the prefix with the same UUID as the query's, so the ids
                // the query yields refer to the same prefix on both sides. Read-only access is
                // enough, since items are just loaded from it.
                Snapshot &snapshot = reinterpret_cast<PySnapshot *>(args[i])->modifyExt();
                snapshots.emplace_back(snapshot.getFixture(fixture->getUUID(), AccessType::READ_ONLY));
            }
            // A query without a context puts None in the first slot, so the tuple has no null
            // entry.
            PyObject *context = iterable.getContext() ? iterable.getContext() : Py_None;
            // One slot per argument, with the query's place taken by its context. For a query and
            // snapshots a and b, nargs is 3 and the tuple is (context, a, b), which is why the
            // same index serves both arrays in the loop below.
            python::py_object held(PyTuple_New(nargs));
            if (!held) {
                PyErrorPending::raise();
            }
            // PyTuple_SET_ITEM takes over a reference, while context and the arguments are
            // borrowed, so a reference is added before each store.
            Py_INCREF(context);
            PyTuple_SET_ITEM(held.get(), 0, context);
            for (Py_ssize_t i = 1; i < nargs; ++i) {
                Py_INCREF(args[i]);
                PyTuple_SET_ITEM(held.get(), i, args[i]);
            }
            auto split = std::make_shared<object_model::SplitIterable>(
                fixture, std::move(snapshots), iterable.getClassFactory(), std::move(query), nullptr, nullptr,
                std::move(observers), iterable.getFilters(), iterable.getType(),
                python::py_type::fromBorrowed(iterable.getLangType()), iterable.getSlice());
            split->attachContext(held.get());
            return wrap(std::move(split));
        }

        // Writes a 16-bit type id followed by the object's own bytes. tryDeserialize reads the id
        // back to choose a decoder, so a type added here needs a matching case there.
        PyObject *trySerialize(PyObject *obj)
        {
            const TypeId type_id = PyToolkit::getTypeManager().getTypeId(obj);
            const auto id = static_cast<std::uint16_t>(type_id);
            // Sized for the id alone; the serialize calls below receive the same vector and add
            // their data after it. The id is copied in the machine's byte order.
            std::vector<std::byte> bytes(sizeof(id));
            std::memcpy(bytes.data(), &id, sizeof(id));
            switch (type_id) {
                case TypeId::OBJECT_ITERABLE:
                    iterableOf(obj).serialize(bytes);
                    break;
                case TypeId::TVX_ENUM_VALUE:
                    reinterpret_cast<PyEnumValue *>(obj)->ext().serialize(bytes);
                    break;
                case TypeId::TVX_ENUM_VALUE_REPR:
                    reinterpret_cast<PyEnumValueRepr *>(obj)->ext().serialize(bytes);
                    break;
                default:
                    throwNow(THROWF(InputException)
                             << "Unsupported or non-serializable type: " << static_cast<unsigned>(type_id));
            }
            // Copies the buffer, so the vector may go when the function returns. A failed
            // allocation gives null with the Python error already set.
            return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes.data()),
                                             static_cast<Py_ssize_t>(bytes.size()));
        }

        // Runs the search on the workspace with no context. It resolves the workspace inside
        // runSafe, so a failure there is reported like one in the search.
        PyObject *tryFind(PyObject *args, const char *prefix)
        {
            return findIn(workspace(), termsOf(args), countOf(args), nullptr, prefix);
        }
    }

    // The common path of find. getFindParams sorts the terms into tag arguments, memo type and
    // language type, and picks the fixture; the index then builds the query, and the iterable
    // keeps what is needed to load its items.
    PyObject *findIn(Snapshot &snapshot, PyObject *const *terms, std::size_t count, PyObject *context,
                     const char *prefix)
    {
        std::vector<PyObject *> tag_args;
        std::shared_ptr<object_model::Class> type;
        python::py_type lang_type;
        bool no_result = false;
        swine_ptr<Fixture> fixture =
            object_model::getFindParams(snapshot, terms, count, tag_args, type, lang_type, no_result, prefix);
        // Must come before the index is queried, so that the search sees an update of the fixture
        // that has arrived and not the older state.
        fixture->refreshIfUpdated();
        ObjectIterable::ObserverList observers;
        // no_result goes to the index with the other parameters, so a search known to be empty
        // still takes this path and returns an ordinary iterable. The type is passed by copy
        // because the iterable needs it again on the next line.
        auto query = tagIndexOf(*fixture).find(tag_args.data(), tag_args.size(), type, observers, no_result);
        auto iterable = std::make_shared<ObjectIterable>(fixture, std::move(query), type, std::move(lang_type),
                                                         std::move(observers));
        iterable->attachContext(context);
        return wrap(std::move(iterable));
    }

    // Adapts a Python call's tuple and dictionary to the overload above. Errors in the prefix
    // keyword are thrown, so the caller has to run this under runSafe.
    PyObject *findIn(Snapshot &snapshot, PyObject *args, PyObject *kwargs, PyObject *context)
    {
        const char *prefix = prefixKeyword(kwargs, "find");
        return findIn(snapshot, termsOf(args), countOf(args), context, prefix);
    }

    // Joins several queries through the tags of another. getJoinParams resolves the operands and
    // the tag source to one fixture, the index makes the product, and the result records the types
    // of its operands.
    PyObject *joinIn(Snapshot &snapshot, PyObject *const *queries, std::size_t count, PyObject *on,
                     PyObject *context, const char *prefix)
    {
        std::vector<const ObjectIterable *> iterables;
        const ObjectIterable *tag_iterable = nullptr;
        // Iterables created for the call are owned here while the vector above holds plain
        // pointers. It must outlive the product's creation, which reads through those pointers.
        std::vector<std::unique_ptr<ObjectIterable>> owned;
        swine_ptr<Fixture> fixture =
            object_model::getJoinParams(snapshot, queries, count, on, iterables, tag_iterable, owned, prefix);
        JoinIterable::TypeList types;
        std::vector<PyTypeObject *> lang_types;
        // The two lists are filled in step, so entry i in either belongs to operand i. The order
        // follows iterables, the same vector the product is made from.
        for (const ObjectIterable *iterable : iterables) {
            types.push_back(iterable->getType());
            lang_types.push_back(iterable->getLangType());
        }
        fixture->refreshIfUpdated();
        auto product = tagIndexOf(*fixture).makeTagProduct(iterables, *tag_iterable);
        auto join = std::make_shared<JoinIterable>(fixture, std::move(product), std::move(types), lang_types);
        join->attachContext(context);
        // A join has its own Python type, so it goes through its own factory instead of wrap, with
        // the same rule that null means a pending error.
        PyObject *result = makePyJoinIterable(std::move(join));
        if (!result) {
            PyErrorPending::raise();
        }
        return result;
    }

    // The on keyword is required and is tested before the prefix is parsed, so a call that lacks
    // it gets this TypeError even when its prefix is wrong as well.
    PyObject *joinIn(Snapshot &snapshot, PyObject *args, PyObject *kwargs, PyObject *context)
    {
        PyObject *on = kwargs ? PyDict_GetItemString(kwargs, "on") : nullptr;
        if (!on) {
            typeError("join() missing 1 required keyword argument: 'on'");
        }
        const char *prefix = prefixKeyword(kwargs, "join");
        return joinIn(snapshot, termsOf(args), countOf(args), on, context, prefix);
    }

    // The reverse of trySerialize: reads the type id and passes the rest to the decoder for that
    // type. The snapshot decides where the result lives, so the same bytes can be opened against
    // the workspace or against a snapshot.
    PyObject *tryDeserialize(Snapshot &snapshot, PyObject *data)
    {
        if (!PyBytes_Check(data)) {
            typeError("Invalid argument type (expected bytes)");
        }
        const auto *begin = reinterpret_cast<const std::byte *>(PyBytes_AS_STRING(data));
        // The decoders work on vector iterators, so the contents are copied out of the bytes
        // object first. Empty input gives an empty vector, and the read of the id is given the end
        // as its limit.
        const std::vector<std::byte> bytes(begin, begin + PyBytes_GET_SIZE(data));
        swine_ptr<Fixture> fixture = snapshot.getCurrentFixture();
        serial::const_iterator at = bytes.begin();
        std::uint16_t type_id = 0;
        // Moves the iterator past the id, so after two bytes it stands at the object's own data,
        // where the decoders continue.
        serial::read(at, bytes.end(), type_id);
        switch (static_cast<TypeId>(type_id)) {
            case TypeId::OBJECT_ITERABLE:
                // steal() gives up the holder's reference, so the caller receives a new reference
                // that it owns. The other cases do the same.
                return PyToolkit::deserializeObjectIterable(fixture, at, bytes.end()).steal();
            case TypeId::TVX_ENUM_VALUE:
                // An enum value is decoded against the snapshot as a whole, where the other two
                // kinds use its current fixture.
                return object_model::EnumValue::deserialize(snapshot, at, bytes.end()).steal();
            case TypeId::TVX_ENUM_VALUE_REPR:
                return object_model::EnumValueRepr::deserialize(fixture, at, bytes.end()).steal();
            default:
                throwNow(THROWF(InputException) << "Unsupported serialized type id: " << type_id);
        }
    }

    // The prefix keyword is parsed before the mutex is taken and outside runSafe. A bad value is
    // therefore reported by returning null with the error pending, not by a throw as in
    // prefixKeyword.
    PyObject *PyAPI_find(PyObject *, PyObject *args, PyObject *kwargs)
    {
        const char *prefix = nullptr;
        if (kwargs) {
            PyObject *value = PyDict_GetItemString(kwargs, "prefix");
            if (value && !(prefix = parseStringLikeArgument(value, "find", "prefix"))) {
                return nullptr;
            }
        }
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryFind, args, prefix);
    }

    PyObject *PyAPI_join(PyObject *, PyObject *args, PyObject *kwargs)
    {
        auto lock = PyToolkit::lockPyApi();
        // The lambda picks the right joinIn overload and also calls workspace() inside runSafe, so
        // a missing workspace becomes a Python error and does not escape as a C++ exception.
        return runSafe([&] { return joinIn(workspace(), args, kwargs, nullptr); });
    }

    PyObject *PyAPI_serialize(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        auto lock = PyToolkit::lockPyApi();
        // The argument array comes without a Python-side count check, so the count is tested
        // before args[0] is read.
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "serialize requires exactly 1 argument");
            return nullptr;
        }
        return runSafe(trySerialize, args[0]);
    }

    PyObject *PyAPI_deserialize(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        auto lock = PyToolkit::lockPyApi();
        if (nargs != 1) {
            PyErr_SetString(PyExc_TypeError, "deserialize requires exactly 1 argument");
            return nullptr;
        }
        // As in join, the workspace is resolved within the lambda so that its failure is mapped
        // too.
        return runSafe([&] { return tryDeserialize(workspace(), args[0]); });
    }

    PyObject *PyAPI_splitBy(PyObject *, PyObject *args, PyObject *kwargs)
    {
        auto lock = PyToolkit::lockPyApi();
        // A failed parse in the helper comes back as null with Python's own error pending, and
        // that null is the result of the call.
        return runSafe(trySplitBy, args, kwargs);
    }

    PyObject *PyAPI_filter(PyObject *, PyObject *args, PyObject *kwargs)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(tryFilter, args, kwargs);
    }

    PyObject *PyAPI_selectModCandidates(PyObject *, PyObject *args, PyObject *kwargs)
    {
        auto lock = PyToolkit::lockPyApi();
        return runSafe(trySelectModCandidates, args, kwargs);
    }

    PyObject *PyAPI_splitBySnapshots(PyObject *, PyObject *const *args, Py_ssize_t nargs)
    {
        auto lock = PyToolkit::lockPyApi();
        // One query and at least two snapshots. The helper reads args[0] without a test of its
        // own, so this check has to stay ahead of it.
        if (nargs < 3) {
            PyErr_SetString(PyExc_TypeError, "splitBySnapshots requires at least 3 arguments");
            return nullptr;
        }
        return runSafe(trySplitBySnapshots, args, nargs);
    }

}
