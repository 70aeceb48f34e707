#include "object_model/object/MemberReads.hpp"

#include <Python.h>

#include "bindings/python/PyToolkit.hpp"
#include "object_model/class/MemberID.hpp"

namespace tvx::object_model
{

    MemberReads::~MemberReads()
    {
        if (m_values.empty()) {
            return;
        }
        if (!python::PyToolkit::isValid()) {
            // The interpreter is going away: its objects are not ours to release now.
            return;
        }
        if (PyGILState_Check()) {
            forget();
            return;
        }
        auto gil = python::PyToolkit::ensureLocked();
        forget();
    }

    void MemberReads::remember(std::uint64_t key, std::uint64_t address, std::uint64_t epoch, PyObject *value)
    {
        if (address == 0 || !isPlainValue(value)) {
            return;
        }
        if (address != m_address || epoch != m_epoch) {
            forget();
            m_address = address;
            m_epoch = epoch;
        }
        for (auto &[kept_key, kept] : m_values) {
            if (kept_key == key) {
                PyObject *old = kept;
                kept = Py_NewRef(value);
                Py_DECREF(old);
                return;
            }
        }
        if (m_values.size() < MAX_VALUES) {
            if (m_values.capacity() == 0) {
                m_values.reserve(4);
            }
            m_values.emplace_back(key, Py_NewRef(value));
        }
    }

    void MemberReads::forget()
    {
        m_address = 0;
        // Plain values run no code when they go: the vector keeps its room.
        for (const auto &entry : m_values) {
            Py_DECREF(entry.second);
        }
        m_values.clear();
    }

    bool MemberReads::isPlainValue(PyObject *value)
    {
        return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
               PyUnicode_CheckExact(value) || PyBytes_CheckExact(value);
    }

    std::uint64_t MemberReads::keyOf(const MemberID &member_id)
    {
        const auto &first = member_id.first();
        return (std::uint64_t(first.first.getValue()) << 8) | (first.second & 0xFF);
    }

}
