/*
 * Gives Python its three enum types: a declared enum, a member bound to a prefix, and a member
 * known only by its declared type and text. Lookups on a declared enum first seek the stored enum
 * through findEnum and answer with its bound value, or fall back to a representation built from
 * the declaration. Comparisons that involve a representation meet in compareRepr, whichever side
 * it stands on. Helpers report a Python error by throwing once it is set, and runSafe or
 * numberSafe turns exceptions back into the slot's failure value.
 */
#include "bindings/python/types/PyEnumType.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyPlainType.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/runSafe.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::python
{

    using object_model::EnumValue;
    using object_model::EnumValueRepr;

    namespace
    {
        // Calling the type from Python ignores the arguments and gives an object without a
        // payload, in memory tp_alloc has zeroed. Such an object exists, but fails with a Python
        // error once its payload is asked for.
        PyObject *PyEnum_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        PyObject *PyEnumValue_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        PyObject *PyEnumValueRepr_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        // The first entry is already the terminator, so the type adds no methods of its own.
        PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

        // The cast is needed because the function takes a PyEnum. METH_NOARGS still passes a
        // second argument, which is null and stays unnamed in the function.
        PyMethodDef enum_methods[] = {
            {"values", reinterpret_cast<PyCFunction>(PyAPI_getEnumValues), METH_NOARGS, "Get enum values"},
            {nullptr, nullptr, 0, nullptr}};

        // The null third slot leaves item assignment and deletion unsupported, so E[key] = x
        // raises TypeError.
        PyMappingMethods enum_mapping = {
            reinterpret_cast<lenfunc>(PyAPI_PyEnum_len),
            reinterpret_cast<binaryfunc>(PyAPI_PyEnum_GetItem),
            nullptr,
        };

        PyTypeObject makeEnumType()
        {
            PyTypeObject type = plainType("tarvex.Enum", "Enum object", sizeof(PyEnum));
            type.tp_dealloc = reinterpret_cast<destructor>(PyEnum_del);
            type.tp_as_mapping = &enum_mapping;
            // Replaces the generic lookup, so that E.name can find a member before methods and
            // other attributes are tried.
            type.tp_getattro = reinterpret_cast<getattrofunc>(PyEnum_getattro);
            type.tp_methods = enum_methods;
            type.tp_new = PyEnum_new;
            return type;
        }

        PyTypeObject makeEnumValueType()
        {
            PyTypeObject type = plainType("tarvex.EnumValue", "Enum value object", sizeof(PyEnumValue));
            type.tp_dealloc = reinterpret_cast<destructor>(PyEnumValue_del);
            type.tp_repr = reinterpret_cast<reprfunc>(PyEnumValue_repr);
            // Hash and comparison are set together on this type and on the representation's. A
            // dict or set needs equal objects to hash alike, and a value can equal a
            // representation.
            type.tp_hash = reinterpret_cast<hashfunc>(PyAPI_PyEnumValue_hash);
            type.tp_str = reinterpret_cast<reprfunc>(PyEnumValue_str);
            type.tp_richcompare = PyAPI_EnumValue_rq;
            type.tp_methods = no_methods;
            type.tp_new = PyEnumValue_new;
            return type;
        }

        PyTypeObject makeEnumValueReprType()
        {
            PyTypeObject type = plainType("tarvex.EnumValueRepr", "Enum value object", sizeof(PyEnumValueRepr));
            type.tp_dealloc = reinterpret_cast<destructor>(PyEnumValueRepr_del);
            type.tp_repr = reinterpret_cast<reprfunc>(PyEnumValueRepr_repr);
            type.tp_hash = reinterpret_cast<hashfunc>(PyEnumValueRepr_hash);
            type.tp_str = reinterpret_cast<reprfunc>(PyEnumValueRepr_str);
            type.tp_richcompare = PyAPI_EnumValueRepr_rq;
            type.tp_new = PyEnumValueRepr_new;
            return type;
        }
    }

    // The check functions compare against the addresses of these three objects, so they must stay
    // the only instances. The structs returned by the makers serve just to initialise them.
    PyTypeObject PyEnumType = makeEnumType();
    PyTypeObject PyEnumValueType = makeEnumValueType();
    PyTypeObject PyEnumValueReprType = makeEnumValueReprType();

    namespace
    {
        // The result has no payload until makeNew is called on it. Null means that the allocation
        // failed and the interpreter's error is pending.
        template <typename T> T *allocate(PyTypeObject &type)
        {
            return reinterpret_cast<T *>(type.tp_alloc(&type, 0));
        }

        PyObject *text(const std::string &value)
        {
            // The length is passed along, so a NUL inside the text does not end the str early. A
            // failure gives null with the error pending, which callers may return as it is.
            return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
        }

        // -1 tells the interpreter that the hash failed.
        Py_hash_t asPyHash(std::uint64_t hash)
        {
            // On a 64-bit build the upper half of the unsigned range turns negative:
            // 0xFFFFFFFFFFFFFFFF becomes -1 and is handed out as -2. Every other hash keeps its
            // bits.
            const auto result = static_cast<Py_hash_t>(hash);
            return result == -1 ? -2 : result;
        }

        // As runSafe, for the hash and length slots: -1 with the Python error set
        // on a failure.
        template <typename R, typename F> __attribute__((no_sanitize("null"))) R numberSafe(F &&body)
        {
            try {
                return body();
            } catch (abi::__forced_unwind &) {
                // Thread cancellation unwinds the stack with this exception. It has to travel on,
                // since a handler that swallows it makes the C++ runtime end the process.
                throw;
            } catch (...) {
                // The error has to be set before -1 goes back, because the interpreter takes that
                // value as a promise that one is pending.
                detail::setErrorFromCurrentException();
                return -1;
            }
        }

        template <typename F> Py_hash_t hashSafe(F &&body)
        {
            // The mapping runs inside the guarded body, so a -1 leaving here can only come from
            // the failure branch.
            return numberSafe<Py_hash_t>([&] { return asPyHash(body()); });
        }

        // Sets the Python error, then leaves by a C++ exception, so that locks and references held
        // by the callers are released on the way out to the slot's guard.
        [[noreturn]] void raise(PyObject *type, const char *message)
        {
            PyErr_SetString(type, message);
            PyErrorPending::raise();
        }

        // A new reference from a made value; the maker's pending error otherwise.
        PyObject *newRef(py_object value)
        {
            if (!value) {
                PyErrorPending::raise();
            }
            // The reference moves out to the caller, so the local wrapper does not release it when
            // it goes out of scope.
            return value.steal();
        }

        // The raw-pointer counterpart of newRef, for functions that return null with an error
        // already pending.
        PyObject *checked(PyObject *made)
        {
            if (!made) {
                PyErrorPending::raise();
            }
            return made;
        }

        // The whole UTF-8 text of a str, NULs included.
        std::string textOf(PyObject *str)
        {
            Py_ssize_t size = 0;
            const char *result = PyUnicode_AsUTF8AndSize(str, &size);
            if (!result) {
                PyErrorPending::raise();
            }
            return std::string(result, static_cast<std::size_t>(size));
        }

        // Member names hold no NUL: such a name, cut short at it, would name
        // another member.
        bool namesNoMember(const std::string &name) { return name.find('\0') != std::string::npos; }

        // Meant for == and != only, since every op but Py_EQ is answered as !=. Callers turn the
        // ordering operators away first. With equal true, Py_NE gives False.
        PyObject *answer(bool equal, int op) { return PyBool_fromBool(op == Py_EQ ? equal : !equal); }

        // The macro contains its own return statement, so it needs a function around it. The
        // interpreter then tries the other operand, and in the end compares identity for == and !=
        // or raises TypeError for an ordering.
        PyObject *notImplemented() { Py_RETURN_NOTIMPLEMENTED; }

        // Refused once the value's prefix is closed, also while something else
        // keeps the closed fixture alive.
        swine_ptr<Fixture> openFixtureOf(const EnumValue &value)
        {
            auto fixture = value.m_fixture.try_lock();
            if (!fixture || fixture->isClosed()) {
                throwNow(THROWF(InputException) << "EnumValue is no longer accessible (prefix closed)");
            }
            // The strong reference keeps the fixture alive for as long as the caller holds it. A
            // caller that goes on to use the factory must keep it in a local variable.
            return fixture;
        }

        // The factory belongs to the fixture's resource manager, so the reference may be used only
        // while the fixture is held.
        object_model::EnumFactory &factoryOf(const swine_ptr<Fixture> &fixture)
        {
            return fixture->m_resource_manager.select<object_model::EnumFactory>();
        }

        // The representation against a value: the member of the representation's
        // enum in the value's prefix, if that prefix has (or can make) one.
        PyObject *compareReprWithValue(const EnumValueRepr &repr, const EnumValue &value, int op)
        {
            const auto fixture = openFixtureOf(value);
            const std::optional<EnumValue> member = factoryOf(fixture).tryGetEnumValue(repr);
            // No such member means unequal, not an error: == gives False and != gives True. A
            // representation of Color's RED matches RED of Color in any open prefix, but not RED
            // of Shade.
            return answer(member && *member == value, op);
        }

        // Expects the representation in `self`. The value's slot passes its operands swapped,
        // which changes nothing because only the symmetric == and != get past the first check.
        PyObject *compareRepr(PyObject *self, PyObject *other, int op)
        {
            // Tested before the payload is touched, so an ordering is declined even for an empty
            // object.
            if (op != Py_EQ && op != Py_NE) {
                return notImplemented();
            }
            const auto &repr = reinterpret_cast<PyEnumValueRepr *>(self)->ext();
            if (PyEnumValueRepr_Check(other)) {
                return answer(repr == reinterpret_cast<PyEnumValueRepr *>(other)->ext(), op);
            }
            if (PyEnumValue_Check(other)) {
                return compareReprWithValue(repr, reinterpret_cast<PyEnumValue *>(other)->ext(), op);
            }
            return notImplemented();
        }
    }

    PyObject *makePyEnumValue(const EnumValue &value)
    {
        auto *obj = allocate<PyEnumValue>(PyEnumValueType);
        if (obj) {
            obj->makeNew(value);
        }
        return reinterpret_cast<PyObject *>(obj);
    }

    PyObject *makePyEnumValueRepr(std::shared_ptr<object_model::EnumTypeDef> type_def, const char *text)
    {
        auto *obj = allocate<PyEnumValueRepr>(PyEnumValueReprType);
        if (obj) {
            // The text must not be null, as it is turned into a std::string. The definition is
            // moved on, so the new object takes over the reference passed in.
            obj->makeNew(std::move(type_def), std::string(text));
        }
        return reinterpret_cast<PyObject *>(obj);
    }

    // Null is answered with false here and in the two checks below, so an unchecked result can be
    // passed in.
    bool PyEnum_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyEnumType; }

    bool PyEnumValue_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyEnumValueType; }

    bool PyEnumValueRepr_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyEnumValueReprType; }

    bool PyEnumType_Check(PyTypeObject *type) { return type == &PyEnumType; }

    PyEnum *PyEnumDefault_new() { return allocate<PyEnum>(PyEnumType); }

    PyEnumValue *PyEnumValueDefault_new() { return allocate<PyEnumValue>(PyEnumValueType); }

    PyEnumValueRepr *PyEnumValueReprDefault_new() { return allocate<PyEnumValueRepr>(PyEnumValueReprType); }

    void PyEnum_del(PyEnum *self)
    {
        // Asked before the lock is taken. Once the toolkit is no longer valid the object's memory
        // is simply left alone.
        if (!PyToolkit::isValid()) {
            return;
        }
        auto lock = PyToolkit::lockPyApi();
        // The payload lives inside the object's own memory, so it has to be destroyed before
        // tp_free gives that memory back.
        self->destroyExt();
        Py_TYPE(self)->tp_free(self);
    }

    namespace
    {
        using object_model::Enum;

        // The stored enum of the scope's prefix, found, or made where the prefix
        // allows; null when it cannot give one. Without a workspace the scope is
        // tried (and fails) only when `always` is set.
        std::shared_ptr<Enum> findEnum(PyEnumData &data, bool always)
        {
            // A stored enum found earlier is reused without asking for a workspace or trying to
            // create one.
            if (data.exists()) {
                return data.get();
            }
            // Attribute lookup passes false here, so E.name still answers from the declaration
            // when no workspace is set. Indexing and values() pass true and go on to tryCreate.
            if (!always && !PyToolkit::m_py_workspace.hasWorkspace()) {
                return nullptr;
            }
            return data.tryCreate();
        }

        PyObject *reprOf(const PyEnumData &data, const char *name)
        {
            return checked(makePyEnumValueRepr(data.getEnumTypeDef(), name));
        }

        // The position of an int key in a sequence of `size`, negative ones
        // counted from the end; IndexError "Index out of range" outside it.
        std::size_t positionOf(PyObject *key, std::size_t size)
        {
            int overflow = 0;
            // An int too large for long long, such as 2**70, gives -1 with `overflow` set and no
            // Python error. That is why -1 alone does not count as a failure.
            long long index = PyLong_AsLongLongAndOverflow(key, &overflow);
            if (index == -1 && PyErr_Occurred()) {
                PyErrorPending::raise();
            }
            // Without the overflow test, the -1 of an oversized key would be taken for the last
            // position. With size 3, key -1 becomes 2, while key -4 becomes -1 and is refused
            // below.
            if (index < 0 && !overflow) {
                index += static_cast<long long>(size);
            }
            if (overflow || index < 0 || static_cast<unsigned long long>(index) >= size) {
                raise(PyExc_IndexError, "Index out of range");
            }
            return static_cast<std::size_t>(index);
        }
    }

    Py_ssize_t PyAPI_PyEnum_len(PyEnum *self)
    {
        return numberSafe<Py_ssize_t>([self] {
            auto lock = PyToolkit::lockPyApi();
            // Counts the declared names, so len() neither needs a workspace nor creates a stored
            // enum.
            return static_cast<Py_ssize_t>(self->ext().size());
        });
    }

    PyObject *PyAPI_PyEnum_GetItem(PyEnum *self, PyObject *key)
    {
        return runSafe([self, key]() -> PyObject * {
            auto lock = PyToolkit::lockPyApi();
            // The key's type is settled before findEnum runs, so a key of a wrong type cannot
            // cause an enum to be created. A bool passes as an int: E[True] is position 1.
            if (!PyUnicode_Check(key) && !PyLong_Check(key)) {
                raise(PyExc_TypeError, "Key must be a string or an integer");
            }
            PyEnumData &data = self->modifyExt();
            const auto enum_ = findEnum(data, true);
            if (PyUnicode_Check(key)) {
                const std::string name = textOf(key);
                if (namesNoMember(name)) {
                    // Refused as the module refuses such texts elsewhere.
                    raise(PyExc_ValueError, "embedded null character");
                }
                // With a stored enum, an unknown name is left for getLangValue to refuse. The
                // KeyError below belongs to the case where only the declaration is at hand.
                if (enum_) {
                    return newRef(enum_->getLangValue(name.c_str()));
                }
                if (!data.hasValue(name.c_str())) {
                    raise(PyExc_KeyError, "Key not found");
                }
                return reprOf(data, name.c_str());
            }
            if (enum_) {
                // The position is checked against the sequence it will index: the stored enum's
                // size here, the declaration's size in the fallback.
                const auto index = positionOf(key, enum_->size());
                return newRef(enum_->getLangValue(static_cast<unsigned int>(index)));
            }
            return reprOf(data, data.getValueDefs()[positionOf(key, data.size())].c_str());
        });
    }

    PyObject *PyEnum_getattro(PyEnum *self, PyObject *name)
    {
        return runSafe([self, name]() -> PyObject * {
            auto lock = PyToolkit::lockPyApi();
            PyEnumData &data = self->modifyExt();
            // Every attribute read on the enum passes through here, method names such as `values`
            // included, so whatever is not a member must reach the generic lookup.
            Py_ssize_t size = 0;
            const char *utf8 = PyUnicode_AsUTF8AndSize(name, &size);
            if (!utf8) {
                // No UTF-8 text (a lone surrogate): no member can be named so.
                PyErr_Clear();
                return PyObject_GenericGetAttr(reinterpret_cast<PyObject *>(self), name);
            }
            const std::string text(utf8, static_cast<std::size_t>(size));
            if (namesNoMember(text)) {
                return PyObject_GenericGetAttr(reinterpret_cast<PyObject *>(self), name);
            }
            if (const auto enum_ = findEnum(data, false)) {
                // An empty result is no failure: the name goes on to the generic lookup. The
                // declaration is not asked in that case, as the other branch runs only without a
                // stored enum.
                if (auto value = enum_->tryGetLangValue(text.c_str())) {
                    return value.steal();
                }
            } else if (data.hasValue(text.c_str())) {
                return reprOf(data, text.c_str());
            }
            // Finds the methods, and raises the usual AttributeError for a name nobody knows.
            return PyObject_GenericGetAttr(reinterpret_cast<PyObject *>(self), name);
        });
    }

    PyObject *PyAPI_getEnumValues(PyEnum *self, PyObject *)
    {
        return runSafe([self]() -> PyObject * {
            auto lock = PyToolkit::lockPyApi();
            PyEnumData &data = self->modifyExt();
            const auto enum_ = findEnum(data, true);
            // The members gather in owning wrappers first. If one of them cannot be made, the
            // exception releases those already collected, and no half-filled tuple exists yet.
            std::vector<py_object> items;
            if (enum_) {
                for (const auto &value : enum_->getValues()) {
                    items.push_back(py_object(newRef(enum_->getLangValue(value))));
                }
            } else {
                for (const auto &name : data.getValueDefs()) {
                    items.push_back(py_object(reprOf(data, name.c_str())));
                }
            }
            PyObject *result = checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
            for (std::size_t i = 0; i < items.size(); ++i) {
                // PyTuple_SET_ITEM takes over the reference, and steal() gives it up, so each
                // member is released once, by the tuple.
                PyTuple_SET_ITEM(result, static_cast<Py_ssize_t>(i), items[i].steal());
            }
            return result;
        });
    }

    PyObject *tryLoadEnumValue(const EnumValue &value) { return text(value.m_str_repr); }

    bool isMigrateRequired(const swine_ptr<Fixture> &fixture, const EnumValue &value)
    {
        return factoryOf(fixture).isMigrateRequired(value);
    }

    py_object migratedEnumValue(swine_ptr<Fixture> &fixture, PyEnumValue *value)
    {
        if (!isMigrateRequired(fixture, value->ext())) {
            // The result holds a reference of its own to the same object, and the caller keeps the
            // one it came with.
            return py_object::fromBorrowed(reinterpret_cast<PyObject *>(value));
        }
        return factoryOf(fixture).migrateEnumLangValue(value->ext());
    }

    void PyEnumValue_del(PyEnumValue *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        self->destroyExt();
        Py_TYPE(self)->tp_free(self);
    }

    PyObject *PyEnumValue_str(PyEnumValue *self)
    {
        // Uses just the text copied into the value, so str() goes on working after the prefix is
        // closed.
        return runSafe([self] { return text(self->ext().m_str_repr); });
    }

    PyObject *PyEnumValue_repr(PyEnumValue *self)
    {
        return runSafe([self] {
            auto lock = PyToolkit::lockPyApi();
            const auto &value = self->ext();
            const auto fixture = openFixtureOf(value);
            // The value carries its enum's uid but not the name, so the name has to be looked up
            // in the prefix.
            const auto enum_ = factoryOf(fixture).getEnumByUID(value.m_enum_uid);
            return text("<EnumValue " + enum_->getEnumDef().m_name + "." + value.m_str_repr + ">");
        });
    }

    Py_hash_t PyAPI_PyEnumValue_hash(PyEnumValue *self)
    {
        return hashSafe([self] {
            auto lock = PyToolkit::lockPyApi();
            // Members of different enums with the same text share a hash. The comparison tells
            // them apart.
            return self->ext().getPermHash();
        });
    }

    PyObject *PyAPI_EnumValue_rq(PyObject *self, PyObject *other, int op)
    {
        return runSafe([=]() -> PyObject * {
            auto lock = PyToolkit::lockPyApi();
            if (op != Py_EQ && op != Py_NE) {
                return notImplemented();
            }
            const auto &value = reinterpret_cast<PyEnumValue *>(self)->ext();
            if (PyEnumValue_Check(other)) {
                const auto &other_value = reinterpret_cast<PyEnumValue *>(other)->ext();
                // Both calls are made for their check alone and drop the fixture at once. Two
                // values of one closed prefix are therefore refused too, although their contents
                // could still be compared.
                openFixtureOf(value);
                openFixtureOf(other_value);
                return answer(value == other_value, op);
            }
            if (PyEnumValueRepr_Check(other)) {
                // Operands are swapped so that the representation comes first, as compareRepr
                // expects.
                return compareRepr(other, self, op);
            }
            return notImplemented();
        });
    }

    void PyEnumValueRepr_del(PyEnumValueRepr *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        self->destroyExt();
        Py_TYPE(self)->tp_free(self);
    }

    PyObject *PyEnumValueRepr_str(PyEnumValueRepr *self)
    {
        return runSafe([self] { return text(self->ext().m_str_repr); });
    }

    PyObject *PyEnumValueRepr_repr(PyEnumValueRepr *self)
    {
        // The enum's name is not looked up, so question marks stand in its place and no prefix is
        // needed.
        return runSafe([self] { return text("<EnumValue ???." + self->ext().m_str_repr + ">"); });
    }

    Py_hash_t PyEnumValueRepr_hash(PyEnumValueRepr *self)
    {
        // Must stay the same computation as for the bound value, or a dict filled with one would
        // miss the other.
        return hashSafe([self] { return self->ext().getPermHash(); });
    }

    PyObject *PyAPI_EnumValueRepr_rq(PyObject *self, PyObject *other, int op)
    {
        return runSafe([=] {
            auto lock = PyToolkit::lockPyApi();
            return compareRepr(self, other, op);
        });
    }

}
