// The persistent hash of a 256-character str beside MurmurHash64A over its UTF-8
// bytes: what the type dispatch and reading the interpreter's buffer add.

#include <Python.h>

#include <cstdlib>
#include <string>

#include "bench_pair.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/utils/murmurhash.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::bench
{

    namespace
    {

        // Registers one benchmark pair that hashes the same text twice: through the Python str
        // object, and straight over its bytes. Both cases take their data from input(), so
        // whichever runs first starts the interpreter and builds the string before its timed loop.
        // An iteration is OPS hashes, and countOps gets the total.
        constexpr int OPS = 1000;

        struct HashInput
        {
            PyObject *m_str = nullptr;
            std::string m_utf8;

            HashInput()
            {
                // With 0 Python installs no signal handlers, and the call does nothing if another
                // case has already started the interpreter.
                Py_InitializeEx(0);
                python::PyToolkit::getTypeManager();
                // Yields a, h, o, v, c (i = 4: 28 % 26 = 2) and so on. The letters are ASCII, so
                // 256 characters are also 256 bytes and both hashes cover the same length.
                for (int i = 0; i < 256; ++i) {
                    m_utf8.push_back(static_cast<char>('a' + (i * 7) % 26));
                }
                m_str = PyUnicode_FromStringAndSize(m_utf8.data(), static_cast<Py_ssize_t>(m_utf8.size()));
                if (!m_str) {
                    std::abort();
                }
            }
        };

        // Started on first use and left running (and holding its lock) until exit.
        HashInput &input()
        {
            static HashInput instance;
            return instance;
        }

        void pyHash(benchmark::State &state)
        {
            auto &in = input();
            // Made once, outside the loop, so that its construction is not timed.
            const swine_ptr<Fixture> no_fixture;
            for (auto _ : state) {
                for (int i = 0; i < OPS; ++i) {
                    benchmark::DoNotOptimize(python::getPyHash(no_fixture, in.m_str));
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        void murmur(benchmark::State &state)
        {
            auto &in = input();
            for (auto _ : state) {
                for (int i = 0; i < OPS; ++i) {
                    benchmark::DoNotOptimize(murmurhash64A(in.m_utf8.data(), in.m_utf8.size(), 0));
                }
            }
            countOps(state, state.iterations() * OPS);
        }

        const bool registered = addPair("pyhash.str256", "getPyHash", pyHash, "murmurhash64A", murmur);

    }

}
