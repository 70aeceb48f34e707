/*
 * Holds references to plain Python values under integer keys, for one address and epoch at a time:
 * the first three in the object itself, later ones in an array made on demand. The lean branches
 * of remember take the short cases and leave the rest to rememberAny, which drops values of
 * another address or epoch before it stores. Entries fill positions 0 to m_count - 1 without gaps,
 * and the searches, the release loops and the removal by key rely on that.
 */
#include "object_model/object/MemberReads.hpp"

#include <Python.h>

#include "bindings/python/PyToolkit.hpp"
#include "object_model/object/PlainValue.hpp"

namespace tvx::object_model
{

    void MemberReads::releaseKept()
    {
        if (!python::PyToolkit::isValid()) {
            // The interpreter is going away: its objects are not ours to release now.
            return;
        }
        if (PyGILState_Check()) {
            forget();
            return;
        }
        // Kept in a local until the function ends, so that the releases in forget run under the
        // lock.
        auto gil = python::PyToolkit::ensureLocked();
        forget();
    }

    bool MemberReads::remember(std::uint32_t key, std::uint64_t address, std::uint64_t epoch, PyObject *value)
    {
        // A further value of the address and epoch kept, with room in place (a
        // constructor's second and later assignments): no value lies past it.
        if (address != 0 && address == m_address && epoch == m_epoch && m_count < IN_PLACE && isPlainValue(value)) {
            for (std::uint32_t i = 0; i < m_count; ++i) {
                if (m_keys[i] == key) {
                    PyObject *old = m_values[i];
                    // The new reference is taken before the old one goes, so remembering the very
                    // object already kept cannot drop its count to zero in between.
                    m_values[i] = Py_NewRef(value);
                    Py_DECREF(old);
                    return true;
                }
            }
            m_keys[m_count] = key;
            m_values[m_count] = Py_NewRef(value);
            ++m_count;
            return true;
        }
        // The first value of a handle that keeps none (a constructor's first
        // assignment): nothing to release or search.
        if (m_count == 0 && address != 0 && isPlainValue(value)) {
            m_address = address;
            m_epoch = epoch;
            keepInPlace(key, Py_NewRef(value));
            return true;
        }
        return rememberAny(key, address, epoch, value);
    }

    bool MemberReads::rememberAny(std::uint32_t key, std::uint64_t address, std::uint64_t epoch, PyObject *value)
    {
        // Refusals come before anything is touched, so the values kept for another address survive
        // a refused call.
        if (address == 0 || !isPlainValue(value)) {
            return false;
        }
        if (address != m_address || epoch != m_epoch) {
            forget();
            m_address = address;
            m_epoch = epoch;
        }
        if (PyObject **kept = findValue(key)) {
            PyObject *old = *kept;
            *kept = Py_NewRef(value);
            Py_DECREF(old);
            return true;
        }
        // Full with 16 other keys: the value is not kept, yet the answer is true, as no older
        // value of this key is left behind.
        if (m_count >= MAX_VALUES) {
            return true;
        }
        if (m_count < IN_PLACE) {
            m_keys[m_count] = key;
            m_values[m_count] = Py_NewRef(value);
        } else {
            if (!m_more) {
                m_more = std::make_unique<Entry[]>(MAX_VALUES - IN_PLACE);
            }
            // The fourth value (m_count 3) goes to m_more[0], the sixteenth to m_more[12], the
            // last of its 13 entries.
            m_more[m_count - IN_PLACE] = {key, Py_NewRef(value)};
        }
        ++m_count;
        return true;
    }

    void MemberReads::forgetKept()
    {
        // Plain values run no code when they go: nothing can come back here.
        const std::size_t in_place = m_count < IN_PLACE ? m_count : IN_PLACE;
        for (std::size_t i = 0; i < in_place; ++i) {
            Py_DECREF(m_values[i]);
            m_keys[i] = 0;
            m_values[i] = nullptr;
        }
        for (std::size_t i = IN_PLACE; i < m_count; ++i) {
            Py_DECREF(m_more[i - IN_PLACE].m_value);
            m_more[i - IN_PLACE] = {};
        }
        // The array in m_more stays allocated, so later values past the third need no new one.
        m_count = 0;
    }

    void MemberReads::forget(std::uint32_t key)
    {
        std::size_t at = 0;
        while (at < m_count && keyAt(at) != key) {
            ++at;
        }
        if (at == m_count) {
            return;
        }
        PyObject *old = valueAt(at);
        // The last entry fills the gap.
        const std::size_t last = m_count - 1;
        // With keys 1, 2, 3, 4 and key 2 forgotten, 4 moves from m_more[0] to position 1 and the
        // count falls to 3. An entry that is itself the last is copied onto itself, then cleared.
        keyAt(at) = keyAt(last);
        valueAt(at) = valueAt(last);
        if (last >= IN_PLACE) {
            m_more[last - IN_PLACE] = {};
        } else {
            m_keys[last] = 0;
            m_values[last] = nullptr;
        }
        --m_count;
        // Released last, once the entries and the count agree again.
        Py_DECREF(old);
    }

    std::uint32_t &MemberReads::keyAt(std::size_t at)
    {
        return at < IN_PLACE ? m_keys[at] : m_more[at - IN_PLACE].m_key;
    }

    PyObject *&MemberReads::valueAt(std::size_t at)
    {
        return at < IN_PLACE ? m_values[at] : m_more[at - IN_PLACE].m_value;
    }

    PyObject **MemberReads::findValue(std::uint32_t key)
    {
        const std::size_t in_place = m_count < IN_PLACE ? m_count : IN_PLACE;
        for (std::size_t i = 0; i < in_place; ++i) {
            if (m_keys[i] == key) {
                return &m_values[i];
            }
        }
        for (std::size_t i = IN_PLACE; i < m_count; ++i) {
            if (m_more[i - IN_PLACE].m_key == key) {
                return &m_more[i - IN_PLACE].m_value;
            }
        }
        return nullptr;
    }

    PyObject *MemberReads::findMore(std::uint32_t key) const
    {
        for (std::size_t i = IN_PLACE; i < m_count; ++i) {
            if (m_more[i - IN_PLACE].m_key == key) {
                return m_more[i - IN_PLACE].m_value;
            }
        }
        return nullptr;
    }

    bool MemberReads::isPlainValue(PyObject *value) { return isPlainObject(value); }

}
