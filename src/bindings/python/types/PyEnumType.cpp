#include "bindings/python/types/PyEnumType.hpp"

#include <optional>
#include <string>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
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
        PyObject *PyEnumValue_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        PyObject *PyEnumValueRepr_new(PyTypeObject *type, PyObject *, PyObject *) { return type->tp_alloc(type, 0); }

        PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

        PyTypeObject makeType(const char *name, const char *doc, Py_ssize_t size)
        {
            PyTypeObject type = {};
            Py_SET_REFCNT(&type, 1);
            type.tp_name = name;
            type.tp_doc = doc;
            type.tp_basicsize = size;
            type.tp_flags = Py_TPFLAGS_DEFAULT;
            type.tp_alloc = PyType_GenericAlloc;
            type.tp_free = PyObject_Free;
            return type;
        }

        PyTypeObject makeEnumType()
        {
            PyTypeObject type = makeType("tarvex.Enum", "Enum object", sizeof(PyEnum));
            type.tp_dealloc = reinterpret_cast<destructor>(PyEnum_del);
            return type;
        }

        PyTypeObject makeEnumValueType()
        {
            PyTypeObject type = makeType("tarvex.EnumValue", "Enum value object", sizeof(PyEnumValue));
            type.tp_dealloc = reinterpret_cast<destructor>(PyEnumValue_del);
            type.tp_repr = reinterpret_cast<reprfunc>(PyEnumValue_repr);
            type.tp_hash = reinterpret_cast<hashfunc>(PyAPI_PyEnumValue_hash);
            type.tp_str = reinterpret_cast<reprfunc>(PyEnumValue_str);
            type.tp_richcompare = PyAPI_EnumValue_rq;
            type.tp_methods = no_methods;
            type.tp_new = PyEnumValue_new;
            return type;
        }

        PyTypeObject makeEnumValueReprType()
        {
            PyTypeObject type = makeType("tarvex.EnumValueRepr", "Enum value object", sizeof(PyEnumValueRepr));
            type.tp_dealloc = reinterpret_cast<destructor>(PyEnumValueRepr_del);
            type.tp_repr = reinterpret_cast<reprfunc>(PyEnumValueRepr_repr);
            type.tp_hash = reinterpret_cast<hashfunc>(PyEnumValueRepr_hash);
            type.tp_str = reinterpret_cast<reprfunc>(PyEnumValueRepr_str);
            type.tp_richcompare = PyAPI_EnumValueRepr_rq;
            type.tp_new = PyEnumValueRepr_new;
            return type;
        }
    }

    PyTypeObject PyEnumType = makeEnumType();
    PyTypeObject PyEnumValueType = makeEnumValueType();
    PyTypeObject PyEnumValueReprType = makeEnumValueReprType();

    namespace
    {
        template <typename T> T *allocate(PyTypeObject &type)
        {
            return reinterpret_cast<T *>(type.tp_alloc(&type, 0));
        }

        PyObject *text(const std::string &value)
        {
            return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
        }

        // -1 tells the interpreter that the hash failed.
        Py_hash_t asPyHash(std::uint64_t hash)
        {
            const auto result = static_cast<Py_hash_t>(hash);
            return result == -1 ? -2 : result;
        }

        // As runSafe, for the hash slot: -1 with the Python error set on a failure.
        template <typename F> __attribute__((no_sanitize("null"))) Py_hash_t hashSafe(F &&body)
        {
            try {
                return asPyHash(body());
            } catch (abi::__forced_unwind &) {
                throw;
            } catch (...) {
                detail::setErrorFromCurrentException();
                return -1;
            }
        }

        PyObject *answer(bool equal, int op) { return PyBool_fromBool(op == Py_EQ ? equal : !equal); }

        PyObject *notImplemented() { Py_RETURN_NOTIMPLEMENTED; }

        // "Object no longer available" once the value's prefix is closed, also
        // while something else keeps the closed fixture alive.
        swine_ptr<Fixture> openFixtureOf(const EnumValue &value)
        {
            auto fixture = value.m_fixture.lock();
            if (fixture->isClosed()) {
                throwNow(THROWF(InputException) << "Object no longer available");
            }
            return fixture;
        }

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
            return answer(member && *member == value, op);
        }

        PyObject *compareRepr(PyObject *self, PyObject *other, int op)
        {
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
            obj->makeNew(std::move(type_def), std::string(text));
        }
        return reinterpret_cast<PyObject *>(obj);
    }

    bool PyEnum_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyEnumType; }

    bool PyEnumValue_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyEnumValueType; }

    bool PyEnumValueRepr_Check(PyObject *obj) { return obj && Py_TYPE(obj) == &PyEnumValueReprType; }

    bool PyEnumType_Check(PyTypeObject *type) { return type == &PyEnumType; }

    PyEnum *PyEnumDefault_new() { return allocate<PyEnum>(PyEnumType); }

    PyEnumValue *PyEnumValueDefault_new() { return allocate<PyEnumValue>(PyEnumValueType); }

    PyEnumValueRepr *PyEnumValueReprDefault_new() { return allocate<PyEnumValueRepr>(PyEnumValueReprType); }

    void PyEnum_del(PyEnum *self)
    {
        if (!PyToolkit::isValid()) {
            return;
        }
        auto lock = PyToolkit::lockPyApi();
        self->destroyExt();
        Py_TYPE(self)->tp_free(self);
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
        return runSafe([self] { return text(self->ext().m_str_repr); });
    }

    PyObject *PyEnumValue_repr(PyEnumValue *self)
    {
        return runSafe([self] {
            auto lock = PyToolkit::lockPyApi();
            const auto &value = self->ext();
            const auto fixture = openFixtureOf(value);
            const auto enum_ = factoryOf(fixture).getEnumByUID(value.m_enum_uid);
            return text("<EnumValue " + enum_->getEnumDef().m_name + "." + value.m_str_repr + ">");
        });
    }

    Py_hash_t PyAPI_PyEnumValue_hash(PyEnumValue *self)
    {
        return hashSafe([self] {
            auto lock = PyToolkit::lockPyApi();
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
                return answer(value == reinterpret_cast<PyEnumValue *>(other)->ext(), op);
            }
            if (PyEnumValueRepr_Check(other)) {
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
        return runSafe([self] { return text("<EnumValue ???." + self->ext().m_str_repr + ">"); });
    }

    Py_hash_t PyEnumValueRepr_hash(PyEnumValueRepr *self)
    {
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
