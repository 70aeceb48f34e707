// Membership in a packed set of 1,000 small ints beside a frozenset of the same
// ints: half the probes are members.

#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bench_pair.hpp"
#include "object_model/set/o_set.hpp"

namespace tvx::bench
{

    namespace
    {

        using object_model::o_set;
        using Element = object_model::o_tuple_item::Element;

        // Times membership tests on a packed set held in a byte buffer and on a Python frozenset.
        // One input, built once, holds both sets with the ints 0 to 999 and the Python ints for
        // probing. Each pass asks for 0 to 1999 in ascending order, so the first 1,000 are found
        // and the rest are not, and it counts the hits so that the tests cannot be optimized away.
        constexpr int MEMBERS = 1000;
        constexpr int PROBES = 2 * MEMBERS;

        struct SetInput
        {
            std::vector<std::byte> m_packed;
            PyObject *m_frozen = nullptr;
            std::vector<PyObject *> m_probes;

            SetInput()
            {
                o_set::Elements elements;
                for (int i = 0; i < MEMBERS; ++i) {
                    elements.insert(Element::integer(i));
                }
                // The set is built in place in a buffer of exactly the size measured for these
                // elements. The buffer must not be resized afterwards, since packed() reads the
                // object straight from its bytes.
                m_packed.resize(o_set::measure(elements));
                new (m_packed.data()) o_set(elements, m_packed.data() + m_packed.size());

                Py_InitializeEx(0);
                PyObject *list = PyList_New(0);
                for (int i = 0; i < PROBES; ++i) {
                    PyObject *value = PyLong_FromLong(i);
                    // m_probes keeps the reference made above; PyList_Append takes one of its own,
                    // so the frozenset and the probes share the same int objects.
                    m_probes.push_back(value);
                    if (i < MEMBERS) {
                        PyList_Append(list, value);
                    }
                }
                m_frozen = PyFrozenSet_New(list);
                Py_DECREF(list);
                if (!m_frozen) {
                    std::abort();
                }
            }

            const o_set &packed() const { return *reinterpret_cast<const o_set *>(m_packed.data()); }
        };

        // Built on first use and kept (with the interpreter) until exit.
        SetInput &input()
        {
            static SetInput instance;
            return instance;
        }

        void packedContains(benchmark::State &state)
        {
            const o_set &set = input().packed();
            for (auto _ : state) {
                int found = 0;
                for (int i = 0; i < PROBES; ++i) {
                    // The Element is built inside the loop, so its cost counts here, while the
                    // frozenset is probed with ints made beforehand.
                    found += set.contains(Element::integer(i)) ? 1 : 0;
                }
                benchmark::DoNotOptimize(found);
            }
            countOps(state, state.iterations() * PROBES);
        }

        void frozensetContains(benchmark::State &state)
        {
            auto &in = input();
            for (auto _ : state) {
                int found = 0;
                for (PyObject *probe : in.m_probes) {
                    found += PySet_Contains(in.m_frozen, probe);
                }
                benchmark::DoNotOptimize(found);
            }
            countOps(state, state.iterations() * PROBES);
        }

        const bool registered = addPair("packed_set.contains_1000_ints", "o_set::contains", packedContains,
                                        "frozenset", frozensetContains);

    }

}
