/*
 * Refuses private and unapproved attributes on memo instances that are in restricted mode, and
 * keeps the workspace's record of which prefixes are in that mode. A read first asks whether the
 * instance's fixture is restricted; tryRestrictedMemoGetattro then hands back a stored public
 * value or searches the class, giving out methods as proxies. Calling a proxy raises a per-thread
 * depth, which is what lets the class's own code reach its private methods.
 * RestrictedContextManager validates a requested level against the current one, stores contexts
 * and levels by prefix name, and pushes the result into open fixtures, whose flags the read path
 * consults.
 */
#include "bindings/python/PyRestrictedMethod.hpp"

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/RestrictedClassCode.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/config.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/RestrictedContextResource.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{

    namespace
    {
        // Both grants are per thread, so an initialiser or method running on one thread opens
        // nothing for code on another.
        thread_local bool g_restricted_memo_init = false;
        // A count rather than a flag, because restricted methods nest: an outer call makes it 1,
        // an inner one 2, and the return of the inner leaves 1, so the outer method keeps its
        // access to private names.
        thread_local unsigned g_restricted_memo_user_code_depth = 0;

        // m_method is an owned reference to the bound method. It is null when the proxy was made
        // by calling the type, since the generic allocator zeroes the object.
        struct RestrictedMethodObject
        {
            PyObject_HEAD
            PyObject *m_method;
        };

        RestrictedMethodObject *proxyOf(PyObject *self) { return reinterpret_cast<RestrictedMethodObject *>(self); }

        // Lets exactly one dunder through, and just while a ScopedRestrictedMemoInit is alive on
        // this thread; isDepthGrant never admits a dunder, so the initialiser hook needs this
        // separate way in.
        bool isInitGrant(const char *name)
        {
            return g_restricted_memo_init && std::strcmp(name, "__post_init__") == 0;
        }

        // A private name reached from a restricted method: only while the class's
        // own code runs on top of the stack, so that a callback, an argument's
        // __eq__ or a filter called from inside the method is not let through.
        bool isDepthGrant(PyObject *self, const char *name)
        {
            // Dunder names stay refused even to the class's own code: at depth 1 "_helper" can
            // pass, while "__dict__" fails here whichever code is running.
            return g_restricted_memo_user_code_depth > 0 && !isDunderName(name) &&
                   isRunningClassCode(Py_TYPE(self));
        }

        // Returns null so that a caller can set the error and leave in one statement.
        PyObject *denied(const char *name)
        {
            PyErr_Format(PyExc_AttributeError, "Restricted memo attribute access denied: %s", name);
            return nullptr;
        }

        // What the class's entry gives restricted code: a new reference; None for
        // "not available".
        PyObject *decideClassEntry(PyObject *self, PyObject *entry, const char *name)
        {
            // Plain Python functions are the one kind of entry a private name can yield. They
            // leave as a proxy, never as the raw function or bound method, so the call is counted
            // in the depth.
            if (PyFunction_Check(entry)) {
                if (!isRestrictedName(name) || isInitGrant(name) || isDepthGrant(self, name)) {
                    return bindRestrictedMethod(self, entry);
                }
                Py_RETURN_NONE;
            }
            // The grants are not consulted for anything but functions: a property named "_x" is
            // unavailable here even while the class's own method runs.
            if (isRestrictedName(name)) {
                Py_RETURN_NONE;
            }
            PyTypeObject *entry_type = Py_TYPE(entry);
            // Having both slots marks a data descriptor, such as a property. Static and class
            // methods have a getter but no setter, so they fall through to None, as do plain class
            // constants.
            if (entry_type->tp_descr_get && entry_type->tp_descr_set) {
                // A property getter is class code too; without the scope it would run at the
                // caller's depth and could be refused the private methods it calls.
                ScopedRestrictedMemoUserCode scope;
                return entry_type->tp_descr_get(entry, self, reinterpret_cast<PyObject *>(Py_TYPE(self)));
            }
            Py_RETURN_NONE;
        }

        // The checks run from cheapest to dearest. The process-wide flag spares programs that
        // never use the feature a fixture lookup on each read, and the context comes last because
        // resolving it calls into Python and may throw.
        template <typename T> bool shouldUseRestricted(PyObject *self)
        {
            if (!Settings::hasRestrictedAccessEverBeenUsed()) {
                return false;
            }
            const swine_ptr<Fixture> fixture = PyWrapperWithDict<T, true>::of(self)->ext().tryGetFixture();
            if (!fixture) {
                return false;
            }
            // The static flag settles the answer without looking at the context, so a context that
            // currently yields false cannot lift a static restriction.
            if (fixture->isRestricted()) {
                return true;
            }
            return fixture->isRestrictedCtx() && resolveRestrictedCtx(*fixture);
        }

        PyObject *PyRestrictedMethod_call(PyObject *self, PyObject *args, PyObject *kwargs)
        {
            PyObject *method = proxyOf(self)->m_method;
            if (!method) {
                PyErr_SetString(PyExc_TypeError, "Restricted method is not bound");
                return nullptr;
            }
            // Must be alive for the whole call: the depth it adds is what isDepthGrant tests when
            // the method body reads a private name. The bound method supplies self, so the
            // arguments pass through unchanged.
            ScopedRestrictedMemoUserCode scope;
            return PyObject_Call(method, args, kwargs);
        }

        // Refuses every name, because a bound method's usual attributes, such as __self__ and
        // __func__, would lead back to the unwrapped instance and function.
        PyObject *PyRestrictedMethod_getattro(PyObject *, PyObject *name)
        {
            // The "%U" below needs a str object, so any other kind of name gets a message that
            // doesn't print it.
            if (!PyUnicode_Check(name)) {
                PyErr_SetString(PyExc_AttributeError, "Invalid attribute name");
                return nullptr;
            }
            PyErr_Format(PyExc_AttributeError, "Restricted method attribute access denied: %U", name);
            return nullptr;
        }

        // dir() looks up __dir__ on the type and so bypasses tp_getattro; without this entry it
        // would reach the version inherited from object.
        PyObject *PyRestrictedMethod_dir(PyObject *, PyObject *)
        {
            PyErr_SetString(PyExc_AttributeError, "Restricted method directory access denied");
            return nullptr;
        }

        // Py_CLEAR nulls the field before dropping the reference, so code run by that release
        // finds no dangling pointer, and it accepts the null of an unbound proxy.
        void PyRestrictedMethod_dealloc(PyObject *self)
        {
            Py_CLEAR(proxyOf(self)->m_method);
            Py_TYPE(self)->tp_free(self);
        }

        PyMethodDef restricted_method_methods[] = {
            {"__dir__", PyRestrictedMethod_dir, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr},
        };

        PyTypeObject makeRestrictedMethodType()
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = "RestrictedMethod";
            type.tp_doc = "restricted tarvex memo method proxy";
            type.tp_basicsize = sizeof(RestrictedMethodObject);
            // Without Py_TPFLAGS_BASETYPE, Python code cannot derive from the proxy and override
            // its refusals. Without Py_TPFLAGS_HAVE_GC, instances come from the plain object
            // allocator, which is why tp_free is PyObject_Free; adding that flag would require
            // changing the free function as well.
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_new = PyType_GenericNew;
            type.tp_free = PyObject_Free;
            type.tp_call = PyRestrictedMethod_call;
            type.tp_getattro = PyRestrictedMethod_getattro;
            type.tp_dealloc = PyRestrictedMethod_dealloc;
            type.tp_methods = restricted_method_methods;
            return type;
        }

        // A null pointer and None both mean "no context" throughout the manager.
        bool isReal(PyObject *context) { return context && context != Py_None; }

        [[noreturn]] void failWeakened()
        {
            throwNow(THROWF(InputException) << "restricted mode cannot be weakened");
        }

        // Keys are names as the workspace holds them (leading separators dropped).
        std::string keyOf(const std::string &prefix_name) { return PrefixName(prefix_name).get(); }

        // Both steps are needed: shouldUseRestricted answers false until the process-wide mark is
        // set, whatever the fixture's own flag says.
        void markStatic(Fixture &fixture)
        {
            Settings::markRestrictedAccessUsed();
            fixture.setRestricted(true);
        }

        // Copies the names so that callers can change fixtures and release contexts, which may run
        // Python code, with no walk over the workspace's fixtures in progress.
        std::vector<std::string> openNames(Workspace &workspace)
        {
            std::vector<std::string> names;
            workspace.forEachFixture([&](const Fixture &fixture) {
                names.push_back(fixture.getPrefix().getName());
                return true;
            });
            return names;
        }
    }

    // An empty name is not restricted: its first character is the terminating zero.
    bool isRestrictedName(const char *name) { return name[0] == '_'; }

    bool isDunderName(const char *name)
    {
        const std::size_t length = std::strlen(name);
        // The length test comes first to keep the indexes from the end in range. "____" (length 4)
        // counts as dunder, while "___" (length 3) does not and is treated as an ordinary private
        // name.
        return length >= 4 && name[0] == '_' && name[1] == '_' && name[length - 2] == '_' && name[length - 1] == '_';
    }

    bool isRestrictedMemoContextActive()
    {
        return g_restricted_memo_init || g_restricted_memo_user_code_depth > 0;
    }

    // Saves the earlier value instead of assuming false, so that when one restricted initialiser
    // creates another memo, the end of the inner scope leaves the outer one's grant in place.
    ScopedRestrictedMemoInit::ScopedRestrictedMemoInit() : m_saved(g_restricted_memo_init)
    {
        g_restricted_memo_init = true;
    }

    ScopedRestrictedMemoInit::~ScopedRestrictedMemoInit() { g_restricted_memo_init = m_saved; }

    ScopedRestrictedMemoUserCode::ScopedRestrictedMemoUserCode() : m_saved(g_restricted_memo_user_code_depth)
    {
        ++g_restricted_memo_user_code_depth;
    }

    ScopedRestrictedMemoUserCode::~ScopedRestrictedMemoUserCode() { g_restricted_memo_user_code_depth = m_saved; }

    bool resolveRestrictedContextVar(PyObject *context)
    {
        if (!context) {
            return false;
        }
        shared_py_object<PyObject *> value(PyObject_CallMethod(context, "get", nullptr));
        if (!value) {
            // An unset context variable raises LookupError. The match covers its subclasses too,
            // so a KeyError from a custom get() also reads as false.
            if (PyErr_ExceptionMatches(PyExc_LookupError)) {
                PyErr_Clear();
                return false;
            }
            // The Python error is cleared before throwing, so that the C++ exception is the single
            // report of the failure and no stale error stays pending in the interpreter.
            PyErr_Clear();
            throwNow(THROWF(InputException) << "restricted_context.get() failed");
        }
        const int truth = PyObject_IsTrue(value.get());
        if (truth < 0) {
            PyErr_Clear();
            throwNow(THROWF(InputException) << "restricted_context truthiness check failed");
        }
        return truth != 0;
    }

    bool resolveRestrictedCtx(const Fixture &fixture)
    {
        const auto *resource = fixture.m_resource_manager.trySelect<RestrictedContextResource>();
        return resource && resolveRestrictedContextVar(resource->get());
    }

    template <typename T> bool shouldUseRestrictedMemoInit(PyObject *self) { return shouldUseRestricted<T>(self); }

    template <typename T> bool shouldUseRestrictedMemoGetattro(PyObject *self)
    {
        return shouldUseRestricted<T>(self);
    }

    // The template bodies live in this source file, so other translation units can link against
    // these two instance types and no others; supporting a further type means adding its lines
    // here.
    template bool shouldUseRestrictedMemoInit<object_model::Object>(PyObject *);
    template bool shouldUseRestrictedMemoInit<object_model::ObjectImmutableImpl>(PyObject *);
    template bool shouldUseRestrictedMemoGetattro<object_model::Object>(PyObject *);
    template bool shouldUseRestrictedMemoGetattro<object_model::ObjectImmutableImpl>(PyObject *);

    PyObject *tryRestrictedMemoGetattro(PyObject *self, PyObject *name_object, const char *name,
                                        shared_py_object<PyObject *> held_value)
    {
        if (isRestrictedName(name)) {
            // A private name needs a grant before anything is looked up, and held_value is then
            // ignored: even a granted name is answered from the class alone.
            if (!isInitGrant(name) && !isDepthGrant(self, name)) {
                return denied(name);
            }
        } else if (held_value) {
            return held_value.steal();
        }
        PyObject *value = tryGetRestrictedClassAttr(self, name_object, name);
        // Null passes through here as well, so an error raised by the lookup or by a getter
        // reaches the caller instead of being replaced by the "denied" message.
        if (value != Py_None) {
            return value;
        }
        Py_DECREF(value);
        return denied(name);
    }

    // Walks the method resolution order by hand and reads each class dict directly, so
    // decideClassEntry sees the raw entry before any binding takes place.
    PyObject *tryGetRestrictedClassAttr(PyObject *self, PyObject *name_object, const char *name)
    {
        PyObject *mro = Py_TYPE(self)->tp_mro;
        if (!mro || !PyTuple_Check(mro)) {
            Py_RETURN_NONE;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            PyObject *base = PyTuple_GET_ITEM(mro, i);
            PyObject *dict = PyType_Check(base) ? reinterpret_cast<PyTypeObject *>(base)->tp_dict : nullptr;
            if (!dict || !PyDict_Check(dict)) {
                continue;
            }
            PyObject *entry = PyDict_GetItemWithError(dict, name_object);
            if (!entry) {
                // A null result can mean either "absent" or "lookup failed"; only a pending error
                // tells them apart, and searching on with one set would hide it.
                if (PyErr_Occurred()) {
                    return nullptr;
                }
                continue;
            }
            // Held: a getter may change the dict it came from.
            shared_py_object<PyObject *> held = shared_py_object<PyObject *>::fromBorrowed(entry);
            // The first class that has the name decides, even when the answer is None: a
            // subclass's constant hides a base class's method of the same name, as in ordinary
            // lookup.
            return decideClassEntry(self, held.get(), name);
        }
        Py_RETURN_NONE;
    }

    PyTypeObject PyRestrictedMethodType = makeRestrictedMethodType();

    PyObject *makeRestrictedMethod(PyObject *method)
    {
        PyObject *proxy = PyRestrictedMethodType.tp_alloc(&PyRestrictedMethodType, 0);
        if (proxy) {
            // The reference is taken only once the allocation has succeeded, so the failure path
            // has nothing to undo.
            Py_INCREF(method);
            proxyOf(proxy)->m_method = method;
        }
        return proxy;
    }

    PyObject *bindRestrictedMethod(PyObject *self, PyObject *function)
    {
        // The local reference to the bound method is dropped on return; the proxy keeps its own,
        // taken in makeRestrictedMethod.
        shared_py_object<PyObject *> method(PyMethod_New(function, self));
        return method ? makeRestrictedMethod(method.get()) : nullptr;
    }

    bool setFixtureRestrictedContext(Fixture &fixture, PyObject *context)
    {
        const bool stored = isReal(context);
        if (auto *resource = fixture.m_resource_manager.trySelect<RestrictedContextResource>()) {
            // An existing resource is overwritten even when the context is null or None, which
            // releases the old context. With no resource and nothing to store, none is created.
            resource->set(context);
        } else if (stored) {
            fixture.addResourceAs<RestrictedContextResource>(context);
        }
        fixture.setRestrictedCtx(stored);
        if (stored) {
            Settings::markRestrictedAccessUsed();
        }
        return stored;
    }

    RestrictedContextManager::~RestrictedContextManager()
    {
        // With the interpreter gone, dropping a reference would touch freed Python state, so the
        // pointers are abandoned. Otherwise the lock is taken first, because clear() releases
        // Python objects.
        if (!PyToolkit::isValid()) {
            m_default_context.forget();
            for (auto &entry : m_prefix_contexts) {
                entry.second.forget();
            }
            return;
        }
        auto gil = PyToolkit::ensureLocked();
        clear();
    }

    void RestrictedContextManager::setDefaultContext(Workspace &workspace, PyObject *context)
    {
        if (isReal(context)) {
            Settings::markRestrictedAccessUsed();
            m_default_context = Ref::fromBorrowed(context);
            workspace.setDefaultRestrictedCtx(true);
            return;
        }
        m_default_context.reset();
        workspace.setDefaultRestrictedCtx(false);
    }

    // A null configuration, or one without a dict, is skipped silently; a failed write is raised
    // as the pending Python error.
    void RestrictedContextManager::setConfigRestricted(const Config *config, bool flag)
    {
        if (!config || !config->getRawConfig()) {
            return;
        }
        if (PyDict_SetItemString(config->getRawConfig(), "restricted", flag ? Py_True : Py_False) < 0) {
            PyErrorPending::raise();
        }
    }

    // Turns the caller's arguments into a level: True gives STATIC_RESTRICTED, a real context
    // alone gives CONTEXT_RESTRICTED, and neither gives UNRESTRICTED. An explicit False is refused
    // here without looking at the current level.
    RestrictedContextManager::RestrictionLevel
    RestrictedContextManager::getRequestedLevel(std::optional<bool> restricted, PyObject *context, bool context_given)
    {
        if (restricted && *restricted) {
            if (context_given && isReal(context)) {
                throwNow(THROWF(InputException) << "restricted=True cannot be combined with restricted_context");
            }
            return STATIC_RESTRICTED;
        }
        if (restricted) {
            failWeakened();
        }
        return context_given && isReal(context) ? CONTEXT_RESTRICTED : UNRESTRICTED;
    }

    // Permits staying level or moving up. From CONTEXT_RESTRICTED (1), a request for
    // STATIC_RESTRICTED (2) passes every test; a request for UNRESTRICTED (0) throws, and so does
    // another context. Contexts are compared by identity, so giving the same object again is
    // accepted.
    void RestrictedContextManager::validateUpgrade(RestrictionLevel current, PyObject *current_context,
                                                   RestrictionLevel requested, PyObject *requested_context)
    {
        if (requested == UNRESTRICTED) {
            if (current != UNRESTRICTED) {
                failWeakened();
            }
            return;
        }
        if (current == STATIC_RESTRICTED && requested == CONTEXT_RESTRICTED) {
            throwNow(THROWF(InputException) << "static restricted mode cannot be changed to context restricted mode");
        }
        if (current == CONTEXT_RESTRICTED && requested == CONTEXT_RESTRICTED && requested_context != current_context) {
            throwNow(THROWF(InputException) << "restricted_context cannot be replaced");
        }
    }

    void RestrictedContextManager::validateOpenRestricted(Workspace &workspace, const std::string &prefix_name,
                                                          std::optional<bool> restricted, PyObject *context,
                                                          bool context_given) const
    {
        const std::string name = keyOf(prefix_name);
        if (restricted && *restricted) {
            // Static restriction is an upgrade from anything; the context is ignored.
            return;
        }
        // The value can only be false here, since true has returned above.
        if (restricted && getLevelByName(workspace, name) != UNRESTRICTED) {
            failWeakened();
        }
        if (!context_given) {
            return;
        }
        // A prefix seen for the first time may take a context of its own.
        if (!workspace.tryFindFixture(PrefixName(name)) && !isKnown(name)) {
            return;
        }
        const bool real = isReal(context);
        // An explicit None counts as a request for UNRESTRICTED, so it is refused once the prefix
        // is at any higher level.
        validateUpgrade(getLevelByName(workspace, name), getContextByName(name),
                        real ? CONTEXT_RESTRICTED : UNRESTRICTED, real ? context : Py_None);
    }

    PyObject *RestrictedContextManager::getPrefixContext(const std::string &prefix_name) const
    {
        auto it = m_prefix_contexts.find(keyOf(prefix_name));
        return it == m_prefix_contexts.end() ? nullptr : it->second.get();
    }

    // The prefix's own context wins over the default. Unlike getPrefixContext, this falls back,
    // and it expects a name already passed through keyOf.
    PyObject *RestrictedContextManager::getContextByName(const std::string &name) const
    {
        auto it = m_prefix_contexts.find(name);
        return it != m_prefix_contexts.end() ? it->second.get() : m_default_context.get();
    }

    PyObject *RestrictedContextManager::getEffectiveContext(const Fixture &fixture) const
    {
        return getContextByName(fixture.getPrefix().getName());
    }

    RestrictedContextManager::RestrictionLevel RestrictedContextManager::getDefaultLevel(const Workspace &workspace)
    {
        if (workspace.isDefaultRestricted()) {
            return STATIC_RESTRICTED;
        }
        return workspace.isDefaultRestrictedCtx() ? CONTEXT_RESTRICTED : UNRESTRICTED;
    }

    RestrictedContextManager::RestrictionLevel RestrictedContextManager::getFixtureLevel(const Fixture &fixture)
    {
        if (fixture.isRestricted()) {
            return STATIC_RESTRICTED;
        }
        return fixture.isRestrictedCtx() ? CONTEXT_RESTRICTED : UNRESTRICTED;
    }

    bool RestrictedContextManager::isKnown(const std::string &name) const
    {
        return m_prefix_levels.count(name) != 0 || m_prefix_contexts.count(name) != 0;
    }

    // Takes the highest of what is known, relying on the enum's numeric order. A closed prefix
    // that once reached STATIC_RESTRICTED (2) in a workspace with an unrestricted default (0)
    // gives max(2, 0) = 2. For an open prefix its fixture's level takes the place of the
    // default's.
    RestrictedContextManager::RestrictionLevel RestrictedContextManager::getLevelByName(const Workspace &workspace,
                                                                                        const std::string &name) const
    {
        RestrictionLevel reached = UNRESTRICTED;
        if (auto it = m_prefix_levels.find(name); it != m_prefix_levels.end()) {
            reached = it->second;
        }
        if (m_prefix_contexts.count(name)) {
            reached = std::max(reached, CONTEXT_RESTRICTED);
        }
        if (auto fixture = workspace.tryFindFixture(PrefixName(name))) {
            return std::max(reached, getFixtureLevel(*fixture));
        }
        return std::max(reached, getDefaultLevel(workspace));
    }

    void RestrictedContextManager::remember(const std::string &name, RestrictionLevel level)
    {
        // A new map entry starts at zero, which is UNRESTRICTED, so the first call needs no
        // special case. The maximum means a later sync at a lower level cannot erase what was
        // reached.
        auto &reached = m_prefix_levels[name];
        reached = std::max(reached, level);
    }

    void RestrictedContextManager::setPrefixContext(Workspace &workspace, const std::string &prefix_name,
                                                    PyObject *context)
    {
        const std::string name = keyOf(prefix_name);
        if (isReal(context)) {
            Settings::markRestrictedAccessUsed();
            m_prefix_contexts[name] = Ref::fromBorrowed(context);
        } else {
            // Moved out first: the release may run Python code that comes back here.
            auto it = m_prefix_contexts.find(name);
            if (it != m_prefix_contexts.end()) {
                Ref released = std::move(it->second);
                m_prefix_contexts.erase(it);
            }
        }
        // Runs for both branches: after a removal the fixture falls back to the default context,
        // or to none.
        syncFixture(workspace, name);
    }

    // Sets up the fixture without recording a level; that is left to syncFixture.
    void RestrictedContextManager::initFixture(Fixture &fixture)
    {
        const std::string &name = fixture.getPrefix().getName();
        auto it = m_prefix_levels.find(name);
        if (it != m_prefix_levels.end() && it->second == STATIC_RESTRICTED && !fixture.isRestricted()) {
            markStatic(fixture);
        }
        setFixtureRestrictedContext(fixture, getEffectiveContext(fixture));
    }

    // Brings an open fixture in line with the record, and does nothing for a closed one. The order
    // matters: the static flag is restored first because it decides whether a context is stored,
    // and the level is recorded last so that it reflects the final flags.
    void RestrictedContextManager::syncFixture(Workspace &workspace, const std::string &prefix_name)
    {
        const std::string name = keyOf(prefix_name);
        auto fixture = workspace.tryFindFixture(PrefixName(name));
        if (!fixture) {
            return;
        }
        auto it = m_prefix_levels.find(name);
        if (it != m_prefix_levels.end() && it->second == STATIC_RESTRICTED && !fixture->isRestricted()) {
            markStatic(*fixture);
        }
        setFixtureRestrictedContext(*fixture, fixture->isRestricted() ? nullptr : getEffectiveContext(*fixture));
        remember(name, getFixtureLevel(*fixture));
    }

    void RestrictedContextManager::syncAllFixtures(Workspace &workspace)
    {
        for (const auto &name : openNames(workspace)) {
            syncFixture(workspace, name);
        }
    }

    // Works on one open prefix or, without a prefix, on the workspace default and all open
    // fixtures. Validation comes before any change in both cases. A request that resolves to
    // UNRESTRICTED changes nothing, and it is refused if the current level is higher.
    void RestrictedContextManager::setRestricted(Workspace &workspace, const Config *config,
                                                 std::optional<bool> restricted, PyObject *context,
                                                 bool context_given, const std::optional<std::string> &prefix)
    {
        const RestrictionLevel level = getRequestedLevel(restricted, context, context_given);
        if (prefix) {
            const std::string name = keyOf(*prefix);
            auto fixture = workspace.tryFindFixture(PrefixName(name));
            if (!fixture) {
                throwNow(THROWF(InputException) << "Prefix is not open: " << *prefix);
            }
            validateUpgrade(getLevelByName(workspace, name), getEffectiveContext(*fixture), level, context);
            if (level == STATIC_RESTRICTED) {
                // Marked before the context is removed, so that the sync inside setPrefixContext
                // sees a static fixture, stores no context and records STATIC_RESTRICTED.
                markStatic(*fixture);
                setPrefixContext(workspace, name, nullptr);
            } else if (level == CONTEXT_RESTRICTED) {
                setPrefixContext(workspace, name, context);
            }
            return;
        }
        validateUpgrade(getDefaultLevel(workspace), m_default_context.get(), level, context);
        if (level == STATIC_RESTRICTED) {
            workspace.setDefaultRestricted(true);
            setDefaultContext(workspace, nullptr);
            setConfigRestricted(config, true);
            // The default alone does not raise fixtures that are already open, and syncFixture
            // restores the static flag just for prefixes recorded as static, so each one is marked
            // here before the sync.
            for (const auto &name : openNames(workspace)) {
                if (auto fixture = workspace.tryFindFixture(PrefixName(name))) {
                    markStatic(*fixture);
                }
            }
            syncAllFixtures(workspace);
        } else if (level == CONTEXT_RESTRICTED) {
            setDefaultContext(workspace, context);
            // A prefix with a context of its own keeps it, since the lookup prefers that to the
            // new default.
            syncAllFixtures(workspace);
        }
    }

    // The step after a prefix is opened, paired with validateOpenRestricted before it. Without a
    // context argument it just syncs, which also records the level the prefix now has.
    void RestrictedContextManager::applyOpenRestrictedContext(Workspace &workspace, const std::string &prefix_name,
                                                              PyObject *context, bool context_given,
                                                              bool newly_opened)
    {
        const std::string name = keyOf(prefix_name);
        if (!context_given) {
            syncFixture(workspace, name);
            return;
        }
        auto fixture = workspace.tryFindFixture(PrefixName(name));
        if (!fixture) {
            return;
        }
        // A prefix open before, in this workspace, is checked as if it had stayed open.
        const bool check = !newly_opened || isKnown(name);
        const bool real = isReal(context);
        // A prefix seen for the first time skips the check, so it can take its own context even
        // where the default is a different one.
        if (check) {
            validateUpgrade(getLevelByName(workspace, name), getEffectiveContext(*fixture),
                            real ? CONTEXT_RESTRICTED : UNRESTRICTED, real ? context : Py_None);
        }
        if (real) {
            setPrefixContext(workspace, name, context);
        } else {
            syncFixture(workspace, name);
        }
    }

    void RestrictedContextManager::clear()
    {
        // Moved out first: a release may run Python code that comes back here.
        Ref default_context = std::move(m_default_context);
        auto contexts = std::move(m_prefix_contexts);
        // A moved-from map is valid but its contents are unspecified, so it is emptied explicitly.
        // The locals release their references at the end of the function, when the members are
        // already empty.
        m_prefix_contexts.clear();
        m_prefix_levels.clear();
    }

}
