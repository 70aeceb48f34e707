// Immutable memo instances: reading a field held in the record's value table (an
// int) and one packed inline (a short text, from the record's field map) by name,
// each beside PyObject_GetAttr of a str attribute of a plain Python instance.

#include <Python.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::bench
{

    namespace
    {

        // Lookups per benchmark iteration. The same constant scales the count given to countOps,
        // so the result is per lookup.
        constexpr int GET_OPS = 1000;

        // Makes the class once and registers it with the type manager in the same initializer, so
        // later calls return the same pointer without registering it again. The reference from its
        // creation is never released, which keeps the type alive until the process ends.
        PyTypeObject *immutableType()
        {
            static PyTypeObject *const type = [] {
                // The format builds a name, an empty tuple of bases and a one-entry dict, so this
                // is the call type("BenchFrozen", (), {"__module__": "bench"}).
                PyObject *made = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(){s:s}",
                                                       "BenchFrozen", "__module__", "bench");
                if (!made) {
                    std::abort();
                }
                auto *memo_type = reinterpret_cast<PyTypeObject *>(made);
                python::PyToolkit::getTypeManager().addMemoType(
                    memo_type, nullptr,
                    python::MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
                return memo_type;
            }();
            return type;
        }

        // The plain Python side: one instance with the text attribute t, and the attribute's name
        // as a ready-made string object, so the timed loop builds no strings.
        struct PlainText
        {
            PyObject *m_instance = nullptr;
            PyObject *m_name = nullptr;

            PlainText()
            {
                startPython();
                // An exception in this script is printed and cleared by PyRun_SimpleString; it
                // would then show as a null m_instance in the check below.
                PyRun_SimpleString("class BenchPlainText:\n"
                                   "    def __init__(self): self.t = 'abcdefgh'\n"
                                   "bench_plain_text = BenchPlainText()\n");
                // PyImport_AddModule returns a borrowed reference, so there is nothing to release
                // for it. The two calls after it return new references, which this struct keeps.
                PyObject *main = PyImport_AddModule("__main__");
                m_instance = PyObject_GetAttrString(main, "bench_plain_text");
                // Interned, as attribute names in Python code are, so the dictionary lookup can
                // match the key by pointer instead of comparing characters.
                m_name = PyUnicode_InternFromString("t");
                python::PyToolkit::getTypeManager();
                if (!m_instance || !m_name) {
                    std::abort();
                }
            }
        };

        // The interpreter is started by the first call, whichever benchmark makes it. The struct
        // has no destructor, so its two references stay held until exit.
        PlainText &plain()
        {
            static PlainText instance;
            return instance;
        }

        // One immutable instance with an int in its value table and a short text
        // packed inline, its record written.
        struct FrozenPrefix
        {
            // Declared first and therefore destroyed last, so the directory outlasts the workspace
            // opened on its path.
            ScratchDir m_dir;
            std::optional<Workspace> m_workspace;
            swine_ptr<Fixture> m_fixture;
            std::unique_ptr<object_model::ObjectImmutableImpl> m_object;

            FrozenPrefix()
            {
                // Called for its side effect: Python has to be running before immutableType and
                // the number and text below create objects.
                plain();
                m_workspace.emplace(m_dir.path(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    object_model::initializer());
                m_fixture = m_workspace->getFixtureEx(PrefixName("bench"), AccessType::READ_WRITE);
                // Held to the end of the constructor, so it covers getting the class as well as
                // the postInit call that takes it.
                FixtureLock lock(m_fixture);
                auto type = object_model::getClassFactory(*m_fixture).getOrCreateType(immutableType());
                m_object = std::make_unique<object_model::ObjectImmutableImpl>(type);
                PyObject *number = PyLong_FromLong(1234);
                PyObject *text = PyUnicode_FromString("abcdefgh");
                m_object->setPreInit("n", number);
                m_object->setPreInit("t", text);
                // These give back the references created above, once both values have been passed
                // to the object.
                Py_DECREF(number);
                Py_DECREF(text);
                m_object->postInit(lock);
            }

            // The object goes first, then the fixture handle, and only then is the workspace
            // closed. Leaving this to the member destructors would call close on no path, and
            // would drop the object and fixture only after this body.
            ~FrozenPrefix()
            {
                m_object.reset();
                m_fixture.reset();
                m_workspace->close(false, nullptr);
            }
        };

        // INLINE picks the field: false reads n, the int 1234, and true reads t, the text
        // abcdefgh. Building the prefix stays outside the timed loop.
        template <bool INLINE> void immutableGet(benchmark::State &state)
        {
            FrozenPrefix prefix;
            const char *name = INLINE ? "t" : "n";
            for (auto _ : state) {
                for (int i = 0; i < GET_OPS; ++i) {
                    // The result goes out of scope on each pass, so its release is part of the
                    // measured time, as Py_DECREF is in pyGetAttr.
                    auto value = prefix.m_object->get(name);
                    benchmark::DoNotOptimize(value.get());
                }
            }
            countOps(state, state.iterations() * GET_OPS);
        }

        void pyGetAttr(benchmark::State &state)
        {
            auto &py = plain();
            for (auto _ : state) {
                for (int i = 0; i < GET_OPS; ++i) {
                    // PyObject_GetAttr returns a new reference; without the Py_DECREF below, the
                    // count of the shared text would grow by one per lookup.
                    PyObject *value = PyObject_GetAttr(py.m_instance, py.m_name);
                    benchmark::DoNotOptimize(value);
                    Py_DECREF(value);
                }
            }
            countOps(state, state.iterations() * GET_OPS);
        }

        // Runs during static initialization, before main. The chain stops at the first addPair
        // that yields false. Both entries share one baseline, since the Python side reads the same
        // attribute in each.
        const bool registered =
            addPair("immutable.get_fixed", "ObjectImmutableImpl::get", immutableGet<false>, "PyObject_GetAttr",
                    pyGetAttr) &&
            addPair("immutable.get_inline_text", "ObjectImmutableImpl::get", immutableGet<true>, "PyObject_GetAttr",
                    pyGetAttr);

    }

}
