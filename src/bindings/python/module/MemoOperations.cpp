/*
 * Carries out the operations on memo instances that lie behind the slot handlers: typed attribute
 * reads, layout descriptions, comparison, deletion, revival after a cancelled section, storing an
 * instance on demand, and loading an instance into Python values. The functions reach the C++
 * object inside a wrapper through objectOf, and refuseDead guards reads of instances that may have
 * expired. Code that changes a stored object takes a FixtureLock, calls beginModify, makes the
 * change and then calls onUpdated. Loading prefers the instance's own __load__ unless load_all is
 * set; otherwise it builds a dict member by member, handing each value to tryLoad with the same
 * visited state. Failures travel in two ways, as C++ exceptions or as null with a Python error
 * pending, and the load functions can use either.
 */
#include "bindings/python/module/MemoOperations.hpp"

#include <memory>
#include <type_traits>

#include "bindings/python/MemoRecordGone.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyFixtureLookup.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "bindings/python/types/PyClass.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/utils/string_utils.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/SectionRevive.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    using object_model::Class;
    using object_model::Object;
    using object_model::ObjectImmutableImpl;

    namespace
    {
        template <typename T> T &objectOf(PyObject *self) { return PyWrapperWithDict<T, true>::of(self)->modifyExt(); }

        Workspace &workspace() { return PyToolkit::m_py_workspace.getWorkspace(); }

        // Takes over a new reference. Null means the call that produced it failed with a Python
        // error pending, which goes on as a C++ exception, so callers can use the result without a
        // check.
        PyToolkit::ObjectSharedPtr own(PyObject *obj)
        {
            if (!obj) {
                PyErrorPending::raise();
            }
            return PyToolkit::ObjectSharedPtr(obj);
        }

        // Consumes the references to both key and value, so freshly created objects can be passed
        // in directly; the dict itself is borrowed.
        void setItem(PyObject *dict, PyObject *key, PyObject *value)
        {
            // Both are held before either is tested: if one is null, the other is still released
            // when the exception leaves.
            PyToolkit::ObjectSharedPtr held_key(key);
            PyToolkit::ObjectSharedPtr held_value(value);
            if (!key || !value || PyDict_SetItem(dict, key, value) < 0) {
                PyErrorPending::raise();
            }
        }

        // As above for a C string key, where the value is the one reference consumed.
        void setItem(PyObject *dict, const char *key, PyObject *value)
        {
            PyToolkit::ObjectSharedPtr held(value);
            if (!value || PyDict_SetItemString(dict, key, value) < 0) {
                PyErrorPending::raise();
            }
        }

        PyObject *storageClassName(object_model::StorageClass storage_class)
        {
            return PyUnicode_FromString(to_string(storage_class).c_str());
        }

        // Maps slot number to storage class name. Pairs with slots 3 and 7 give a dict with the
        // integer keys 3 and 7; a slot that occurs twice keeps the name of its later pair.
        PyObject *slotDict(const std::vector<std::pair<std::uint32_t, object_model::StorageClass>> &fields)
        {
            auto dict = own(PyDict_New());
            for (const auto &[slot, storage_class] : fields) {
                setItem(dict.get(), PyLong_FromUnsignedLong(slot), storageClassName(storage_class));
            }
            return dict.steal();
        }

        // A dropped or defunct instance is neither read nor stored, as the
        // attribute hooks answer for it.
        template <typename T> void refuseDead(PyObject *self)
        {
            expireIfGone<T>(self);
            if (objectOf<T>(self).isDead()) {
                PyErr_SetString(PyToolkit::getTypeManager().getReferenceError(), "Memo instance expired");
                PyErrorPending::raise();
            }
        }

        // The instance its class links as its singleton: one a delete unlinked
        // is a plain object from then on.
        bool isLinkedSingleton(const Object &object)
        {
            // The flag alone does not decide: the class record must also hold this very instance's
            // unique address. An instance flagged as a singleton whose class links another
            // address, or none, gives false.
            return object.isSingleton() &&
                   object.getType().getData()->m_singleton_address == object.getUniqueAddress().getValue();
        }

        [[noreturn]] void classNotFound(PyTypeObject *type)
        {
            throwNow(THROWF(ClassNotFoundException) << "Class not found: " << _PyType_Name(type));
        }

        // The first open prefix other than `skip` whose class factory knows the type.
        std::shared_ptr<Class> findInOpenPrefixes(PyTypeObject *type, const Fixture &skip)
        {
            std::shared_ptr<Class> found;
            // The callback returns true to go on to the next prefix and false to stop, so the walk
            // ends at the first match. With no match the result stays null.
            workspace().forEachFixture([&](const Fixture &fixture) {
                if (&fixture == &skip) {
                    return true;
                }
                found = object_model::getClassFactory(fixture).tryGetExistingType(type);
                return !found;
            });
            return found;
        }
    }

    // Looks the name up among the memo fields first, reading the value as the given type, and
    // falls back to Python's generic lookup for methods, properties and other class attributes.
    // Returns a new reference.
    template <typename T> PyObject *tryGetAttrAs(PyObject *self, PyObject *name, PyTypeObject *type)
    {
        const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        if (!text) {
            // PyUnicode_AsUTF8 leaves its own error for text it cannot encode, such as a lone
            // surrogate. It is dropped so that the caller sees an AttributeError, the same as for
            // a name that is not a string.
            PyErr_Clear();
            PyErr_SetString(PyExc_AttributeError, "Invalid attribute name");
            PyErrorPending::raise();
        }
        // An instance not yet stored has no record that a refresh could change, so it skips this
        // step.
        if (!objectOf<T>(self).isNull()) {
            // The record may be gone in the state the refresh takes in.
            objectOf<T>(self).getFixture()->refreshIfUpdated();
        }
        refuseDead<T>(self);
        const T &object = objectOf<T>(self);
        if (auto value = object.tryGetAs(object.findField(text), type)) {
            return value.steal();
        }
        // An empty value means that the fields did not answer for the name; the generic lookup
        // then either finds it or sets the AttributeError itself.
        return PyObject_GenericGetAttr(self, name);
    }

    // Builds a dict with three entries: pos_vt is a list of storage class names in which the
    // position identifies the field, while index_vt and kv_index are dicts keyed by slot number,
    // since their slots need not be contiguous.
    template <typename T> PyObject *MemoObject_GetFieldLayout(PyObject *self)
    {
        const object_model::FieldLayout layout = objectOf<T>(self).getFieldLayout();
        auto pos_vt = own(PyList_New(0));
        for (const auto storage_class : layout.m_pos_vt_fields) {
            // PyList_Append takes a reference of its own, so this one has to be released on each
            // pass.
            PyToolkit::ObjectSharedPtr name(storageClassName(storage_class));
            if (!name || PyList_Append(pos_vt.get(), name.get()) < 0) {
                PyErrorPending::raise();
            }
        }
        auto result = own(PyDict_New());
        setItem(result.get(), "pos_vt", pos_vt.steal());
        setItem(result.get(), "index_vt", slotDict(layout.m_index_vt_fields));
        setItem(result.get(), "kv_index", slotDict(layout.m_kv_index_fields));
        return result.steal();
    }

    // Gathers layout, id, type name and record size into one dict. The order matters: a dead
    // instance is refused before anything is read, and the layout and size are read after the id
    // has been obtained.
    template <typename T> PyObject *MemoObject_DescribeObject(PyObject *self)
    {
        refuseDead<T>(self);
        // The id first: it stores an instance still in its constructor, whose
        // layout is then the stored one.
        auto uuid = own(tryGetUUID(self));
        auto result = own(PyDict_New());
        setItem(result.get(), "field_layout", MemoObject_GetFieldLayout<T>(self));
        setItem(result.get(), "uuid", uuid.steal());
        const T &object = objectOf<T>(self);
        setItem(result.get(), "type", PyUnicode_FromString(object.getType().getName().c_str()));
        setItem(result.get(), "size_of", PyLong_FromSize_t(object.getRecordSize()));
        return result.steal();
    }

    // Finds the class of a memo type without needing an instance. The prefix the type is bound to
    // is asked first; a scoped type has to be found there, while an unscoped one may be found in
    // another open prefix.
    PyObject *tryGetAttributes(PyTypeObject *memo_type)
    {
        auto &decoration = PyToolkit::getTypeManager().getMemoTypeDecoration(memo_type);
        const std::uint64_t uuid = decoration.getFixtureUUID(AccessType::READ_WRITE);
        auto fixture = workspace().getFixture(uuid, AccessType::READ_ONLY);
        auto &factory = object_model::getClassFactory(*fixture);
        std::shared_ptr<Class> type_class = factory.tryGetExistingType(memo_type);
        // Searching elsewhere could yield a class of the same type from a prefix the scoped type
        // does not belong to, so the lookup ends here.
        if (!type_class && decoration.isScoped()) {
            classNotFound(memo_type);
        }
        if (!type_class) {
            type_class = findInOpenPrefixes(memo_type, *fixture);
        }
        if (!type_class) {
            throwNow(THROWF(InputException) << "Class not found: " << _PyType_Name(memo_type));
        }
        return tryGetClassAttributes(*type_class);
    }

    bool tryCompareMemo(PyObject *a, PyObject *b)
    {
        // The same wrapper equals itself without its record being read or its prefix being opened.
        if (a == b) {
            return true;
        }
        const Object &first = objectOf<Object>(a);
        const Object &second = objectOf<Object>(b);
        // The records are read from their prefixes, which may be closed.
        for (const Object *each : {&first, &second}) {
            // getFixture is called for its effect alone, hence the discarded result. An instance
            // without a record has nothing to read from a prefix.
            if (!each->isNull()) {
                (void)each->getFixture();
            }
        }
        return first.equalTo(second);
    }

    // Deletes an instance, in one of two ways. A linked singleton merely loses its link and stays
    // stored, even if other objects refer to it; any other instance must be free of references,
    // and then its record is dropped and its cache entry erased.
    void MemoObject_drop(PyObject *self)
    {
        Object &object = objectOf<Object>(self);
        // Before its record exists there is nothing stored to drop, nor a
        // singleton link to undo.
        if (object.isNull()) {
            return;
        }
        // Fixture and address are copied out now because the cache entry is erased after
        // dropInstance, when the object no longer stands for a stored record.
        auto fixture = object.getFixture();
        const auto address = object.getAddress();
        // Tested before the reference check, so references do not keep a singleton from being
        // unlinked. A later delete of the same instance takes the ordinary path below.
        if (isLinkedSingleton(object)) {
            FixtureLock lock(fixture);
            object.beginModify(self);
            object.unSingleton(lock);
            fixture->onUpdated();
            // Still stored: its cache entry stays, or a referrer would load a
            // second wrapper of it, and the two would drop it twice.
            return;
        }
        // Held from before the reference check until after the cache is updated, so the check and
        // the drop happen under one lock.
        FixtureLock lock(fixture);
        // A tag buffered for it counts: the record's counts are made current first.
        if (object_model::isObjectPendingUpdate(fixture, object.getUniqueAddress())) {
            fixture->onUpdated();
            fixture->flush();
        }
        // Has to follow the flush above: a reference still in the buffer would not show in the
        // counts, and a referenced record would be dropped.
        if (object.hasRefs()) {
            throwNow(THROWF(InputException) << "Cannot delete a memo object with references");
        }
        object.beginModify(self);
        object.dropInstance(lock);
        fixture->onUpdated();
        // Without this, a lookup by address could still hand out the wrapper of a dropped record.
        fixture->getLangCache().erase(address);
    }

    // Gives a dropped wrapper its record back after the section that dropped it was cancelled. The
    // Python object keeps its identity: just the C++ part inside it is torn down and built again,
    // so references held by Python code become usable again.
    void MemoObject_revive(PyObject *self, Fixture &fixture)
    {
        Object &object = objectOf<Object>(self);
        if (!object.isDropped()) {
            return;
        }
        // The prefix may already be going away, in which case there is nothing left to revive into
        // and the wrapper stays dropped.
        swine_ptr<Fixture> held = fixture_link::tryLock(&fixture);
        if (!held) {
            return;
        }
        // A copy, not a reference: it is needed again in the catch block, after destroyExt has
        // ended the object it came from.
        const UniqueAddress unique_address = object.getUniqueAddress();
        const std::uint64_t address = unique_address.getAddress();
        auto stem = Object::tryUnloadStem(held, address, unique_address.getInstanceId());
        // Made in the cancelled section: gone with it.
        if (stem.isNull()) {
            return;
        }
        // The class is resolved while the stem is still owned here; the makeNew call below moves
        // both stem and type away. The cache option is read early for the same reason.
        auto type = object_model::getClassFactory(*held).getTypeByClassRef(stem.getData()->getClassRef()).m_class;
        const bool cached = !object_model::getAccessOptions(*type)[AccessOptions::no_cache];
        // Saved before destroyExt, which takes the count away together with the object.
        const std::uint32_t ext_refs = object.getExtRefs();
        // Rebuilt in place, as the drop left it: registered with the collector
        // again, so that the cancel does not take the record for one nothing holds.
        auto *memo = MemoObject::of(self);
        // From here on the reference named object must not be used, as it refers to a destroyed
        // object. The code below works from the saved locals and from memo.
        memo->destroyExt();
        try {
            memo->makeNew(held, std::move(stem), std::move(type));
        } catch (...) {
            // Puts the dropped placeholder back with its former address and count, so that the
            // wrapper is not left without a C++ part when the rebuild fails. The exception then
            // goes on to the caller.
            memo->makeNew(Object::tag_as_dropped(), unique_address, ext_refs);
            throw;
        }
        // The holders counted on the placeholder (the section's entry among
        // them) give their counts back to the handle.
        for (std::uint32_t i = 0; i < ext_refs; ++i) {
            // The new object has to be told of each holder one by one: a saved count of 2 makes
            // two calls, a count of 0 none. Skipping this would let the holders' later releases
            // take away more counts than were added.
            memo->ext().addExtRef();
        }
        // The drop erased the cache entry. Restoring it with this same wrapper keeps a later load
        // of the address from creating a second one.
        if (cached) {
            held->getLangCache().add(address, self);
        }
    }

    namespace
    {
        // The constant is there for its constructor, which ties MemoObject_revive to the
        // MEMO_OBJECT type id during static initialisation.
        const ReviveFunctionRegistrar memo_revive(bindings::TypeId::MEMO_OBJECT, MemoObject_revive);
    }

    // Makes sure that the instance has a stored record and returns a new reference to it. An
    // instance already stored comes back unchanged, so repeated calls are harmless; one still in
    // its constructor is stored now, which gives it an address before its initialiser has
    // finished.
    template <typename T> PyObject *materializeMemoObject(PyObject *self)
    {
        expireIfGone<T>(self);
        T &object = objectOf<T>(self);
        if (!object.isNull()) {
            return Py_NewRef(self);
        }
        refuseDead<T>(self);
        auto fixture = object.getFixture();
        FixtureLock lock(fixture);
        object.beginModify(self);
        if constexpr (std::is_same_v<T, ObjectImmutableImpl>) {
            object.setLangObject(self);
        }
        object.postInit(lock);
        // The earlier call came before the record existed; this one is made on the object as
        // stored.
        object.beginModify(self);
        fixture->onUpdated();
        const std::shared_ptr<Class> type_class = object.getClassPtr();
        // Possible only after postInit, as the cache is keyed by the record's address. Classes
        // with the no_cache option stay out of it.
        if (!object_model::getAccessOptions(*type_class)[AccessOptions::no_cache]) {
            fixture->getLangCache().add(object.getAddress(), self);
        }
        if constexpr (std::is_same_v<T, ObjectImmutableImpl>) {
            if (type_class->assignDefaultTags()) {
                auto &tag_index = fixture->m_resource_manager.template select<object_model::TagIndex>();
                // Tags the object with its own class and with each class up the base chain, so
                // that a search by a base class finds it too. For C derived from B derived from A,
                // three tags are added.
                for (const Class *each = type_class.get(); each; each = each->getBaseClassPtr()) {
                    tag_index.addTag(self, object_model::TagIndex::Address(each->getAddress()), true);
                }
            }
        }
        return Py_NewRef(self);
    }

    // Loads an instance through its __load__ method, or member by member into a dict keyed by
    // member name. With load_all the method is not looked up at all. Exclusions apply to this
    // level alone, while kwargs are passed on to nested values.
    template <typename T>
    PyObject *tryLoadMemo(PyObject *self, PyObject *kwargs, PyObject *exclude, LoadVisited &visited, bool load_all)
    {
        if (!load_all) {
            if (PyObject *method = PyObject_GetAttrString(self, "__load__")) {
                PyToolkit::ObjectSharedPtr held(method);
                return executeLoadFunction(method, kwargs, exclude, visited);
            }
            // Only a missing method means "no __load__": any other failure of
            // the lookup is the load's.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                return nullptr;
            }
            PyErr_Clear();
        }
        refuseDead<T>(self);
        const T &object = objectOf<T>(self);
        auto result = own(PyDict_New());
        for (const std::string &text : object.getMembers()) {
            auto name = own(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
            bool error = false;
            // True is also the answer when the membership test failed, so error must be looked at
            // before the member is treated as excluded.
            if (shouldSkipLoadMember(exclude, name.get(), error)) {
                if (error) {
                    return nullptr;
                }
                continue;
            }
            // Reads through the normal attribute path, so the instance's own attribute hook
            // applies to each member.
            auto value = own(PyObject_GetAttr(self, name.get()));
            // The last argument is false, so a nested object uses its own __load__ even when
            // load_all was asked for here.
            PyToolkit::ObjectSharedPtr loaded(tryLoad(value.get(), kwargs, nullptr, visited, false));
            if (!loaded || PyDict_SetItem(result.get(), name.get(), loaded.get()) < 0) {
                return nullptr;
            }
        }
        return result.steal();
    }

    // Null has two meanings: with an error pending the lookup or the load failed; without one
    // there is no callable __load__. Callers have to test PyErr_Occurred to tell them apart.
    PyObject *tryCallLoadMethod(PyObject *obj, PyObject *kwargs, PyObject *exclude, LoadVisited &visited)
    {
        PyObject *method = PyObject_GetAttrString(obj, "__load__");
        if (!method) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
            }
            return nullptr;
        }
        PyToolkit::ObjectSharedPtr held(method);
        return PyCallable_Check(method) ? executeLoadFunction(method, kwargs, exclude, visited) : nullptr;
    }

    // The embedded counterpart of tryLoadMemo: it tries __load__ first unless load_all is set,
    // then collects the members into a dict and loads them through tryLoadDictMembers.
    PyObject *tryLoadEmbeddedMemo(PyObject *view, PyObject *kwargs, PyObject *exclude, LoadVisited &visited,
                                  bool load_all)
    {
        if (!load_all) {
            if (PyObject *loaded = tryCallLoadMethod(view, kwargs, exclude, visited); loaded || PyErr_Occurred()) {
                return loaded;
            }
        }
        // The generic view has no __dict__: its members are read the same way.
        PyToolkit::ObjectSharedPtr dict(Py_TYPE(view) == &EmbeddedObjectType
                                            ? getEmbeddedMemberValues(*tryGetEmbeddedMemoRef(view)).steal()
                                            : PyObject_GetAttrString(view, "__dict__"));
        if (!dict) {
            return nullptr;
        }
        // tryLoadDictMembers uses the dict API directly, and a class can define __dict__ as
        // something else, so the type is checked first.
        if (!PyDict_Check(dict.get())) {
            PyErr_SetString(PyExc_TypeError, "Embedded memo __dict__ did not return a dict");
            return nullptr;
        }
        return tryLoadDictMembers(dict.get(), kwargs, exclude, visited);
    }

    // Calls a __load__ method with those kwargs it accepts, then runs the result through tryLoad,
    // since the method may return objects that need loading themselves. Null kwargs lead to a call
    // without arguments.
    PyObject *executeLoadFunction(PyObject *function, PyObject *kwargs, PyObject *exclude, LoadVisited &visited)
    {
        // The method decides what it returns, so members cannot be left out of it. The test looks
        // at the kind of object and not its length: an empty tuple is refused as well.
        if (exclude && exclude != Py_None && PySequence_Check(exclude)) {
            PyErr_SetString(PyExc_AttributeError, "Cannot exclude values when __load__ is implemented");
            return nullptr;
        }
        PyToolkit::ObjectSharedPtr result;
        if (kwargs) {
            PyToolkit::ObjectSharedPtr accepted(getKwargsForMethod(function, kwargs));
            if (!accepted) {
                return nullptr;
            }
            // PyObject_Call requires a tuple of positional arguments even when there are none.
            PyToolkit::ObjectSharedPtr no_args(PyTuple_New(0));
            if (!no_args) {
                return nullptr;
            }
            result = PyToolkit::ObjectSharedPtr(PyObject_Call(function, no_args.get(), accepted.get()));
        } else {
            result = PyToolkit::ObjectSharedPtr(PyObject_CallNoArgs(function));
        }
        if (!result) {
            return nullptr;
        }
        return tryLoad(result.get(), kwargs, nullptr, visited, false);
    }

    // Returns a new dict with the kwargs whose names match parameters of the function. With kwargs
    // a=1 and b=2 and a method declared as __load__(self, b), the result holds b=2 alone; self is
    // absent from the signature of a bound method. This lets one set of kwargs serve nested
    // objects whose methods take different parameters.
    PyObject *getKwargsForMethod(PyObject *function, PyObject *kwargs)
    {
        PyToolkit::ObjectSharedPtr inspect(PyImport_ImportModule("inspect"));
        if (!inspect) {
            return nullptr;
        }
        PyToolkit::ObjectSharedPtr signature(PyObject_CallMethod(inspect.get(), "signature", "O", function));
        if (!signature) {
            return nullptr;
        }
        PyToolkit::ObjectSharedPtr parameters(PyObject_GetAttrString(signature.get(), "parameters"));
        if (!parameters) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Failed to get parameters");
            return nullptr;
        }
        PyToolkit::ObjectSharedPtr names(PyObject_GetIter(parameters.get()));
        if (!names) {
            PyErr_Clear();
            PyErr_SetString(PyExc_RuntimeError, "Failed to get iterator");
            return nullptr;
        }
        PyToolkit::ObjectSharedPtr accepted(PyDict_New());
        if (!accepted) {
            return nullptr;
        }
        while (PyObject *name = PyIter_Next(names.get())) {
            PyToolkit::ObjectSharedPtr held(name);
            // The value is borrowed. Null without an error means that the caller gave no such
            // argument, and the parameter is left to its default.
            PyObject *value = PyDict_GetItemWithError(kwargs, name);
            if (value && PyDict_SetItem(accepted.get(), name, value) < 0) {
                return nullptr;
            }
            if (PyErr_Occurred()) {
                return nullptr;
            }
        }
        // PyIter_Next returns null both at the end and on failure; the pending error tells the two
        // apart.
        if (PyErr_Occurred()) {
            return nullptr;
        }
        return accepted.steal();
    }

    // Loads the values of a dict into a new dict under the same names, leaving out excluded ones.
    // The source dict is not changed.
    PyObject *tryLoadDictMembers(PyObject *dict, PyObject *kwargs, PyObject *exclude, LoadVisited &visited)
    {
        // The entries first: loading a value runs Python code that may change the dict.
        PyToolkit::ObjectSharedPtr items(PyDict_Items(dict));
        PyToolkit::ObjectSharedPtr result(PyDict_New());
        if (!items || !result) {
            return nullptr;
        }
        for (Py_ssize_t i = 0, size = PyList_GET_SIZE(items.get()); i < size; ++i) {
            // Item and name are borrowed; the items list keeps them alive while the nested load
            // runs.
            PyObject *item = PyList_GET_ITEM(items.get(), i);
            PyObject *name = PyTuple_GET_ITEM(item, 0);
            bool error = false;
            if (shouldSkipLoadMember(exclude, name, error)) {
                if (error) {
                    return nullptr;
                }
                continue;
            }
            PyToolkit::ObjectSharedPtr loaded(tryLoad(PyTuple_GET_ITEM(item, 1), kwargs, nullptr, visited, false));
            if (!loaded || PyDict_SetItem(result.get(), name, loaded.get()) < 0) {
                return nullptr;
            }
        }
        return result.steal();
    }

    // Tells whether a member is excluded; null or None excludes nothing. A failed test, for which
    // PySequence_Contains gives -1, sets error and also returns true. The early return leaves
    // error untouched, so callers set it to false beforehand.
    bool shouldSkipLoadMember(PyObject *exclude, PyObject *name, bool &error)
    {
        if (!exclude || exclude == Py_None) {
            return false;
        }
        const int found = PySequence_Contains(exclude, name);
        error = found < 0;
        return found != 0;
    }

// The template bodies are in this source file, so other translation units link against these
// explicit instantiations. A new template function used elsewhere needs a line here.
#define TVX_MEMO_OPERATIONS(T)                                                                        \
    template PyObject *tryGetAttrAs<T>(PyObject *, PyObject *, PyTypeObject *);                     \
    template PyObject *MemoObject_DescribeObject<T>(PyObject *);                                    \
    template PyObject *MemoObject_GetFieldLayout<T>(PyObject *);                                    \
    template PyObject *materializeMemoObject<T>(PyObject *);                                        \
    template PyObject *tryLoadMemo<T>(PyObject *, PyObject *, PyObject *, LoadVisited &, bool);

    TVX_MEMO_OPERATIONS(Object)
    TVX_MEMO_OPERATIONS(ObjectImmutableImpl)

#undef TVX_MEMO_OPERATIONS

}
