#include "object_model/object/MemberReads.hpp"

#include <Python.h>

#include "bindings/python/PyToolkit.hpp"
#include "object_model/class/MemberID.hpp"

namespace tvx::object_model
{

    MemberReads::~MemberReads()
    {
        if (empty()) {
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
        if (Entry *kept = findEntry(key)) {
            PyObject *old = kept->m_value;
            kept->m_value = Py_NewRef(value);
            Py_DECREF(old);
            return;
        }
        if (m_count >= MAX_VALUES) {
            return;
        }
        const Entry entry {key, Py_NewRef(value)};
        if (m_count < IN_PLACE) {
            m_in_place[m_count] = entry;
        } else {
            m_more.push_back(entry);
        }
        ++m_count;
    }

    void MemberReads::forget()
    {
        m_address = 0;
        // Plain values run no code when they go: nothing can come back here.
        const std::size_t in_place = m_count < IN_PLACE ? m_count : IN_PLACE;
        for (std::size_t i = 0; i < in_place; ++i) {
            Py_DECREF(m_in_place[i].m_value);
            m_in_place[i] = Entry();
        }
        for (const Entry &entry : m_more) {
            Py_DECREF(entry.m_value);
        }
        m_more.clear();
        m_count = 0;
    }

    MemberReads::Entry *MemberReads::findEntry(std::uint64_t key)
    {
        const std::size_t in_place = m_count < IN_PLACE ? m_count : IN_PLACE;
        for (std::size_t i = 0; i < in_place; ++i) {
            if (m_in_place[i].m_key == key) {
                return &m_in_place[i];
            }
        }
        for (Entry &entry : m_more) {
            if (entry.m_key == key) {
                return &entry;
            }
        }
        return nullptr;
    }

    PyObject *MemberReads::findMore(std::uint64_t key) const
    {
        for (const Entry &entry : m_more) {
            if (entry.m_key == key) {
                return entry.m_value;
            }
        }
        return nullptr;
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
