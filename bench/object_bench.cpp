// Memo instances: reading an int attribute by name (Object::get, the field found
// each call; the value kept by the handle, and decoded from the record each
// time) beside PyObject_GetAttr on a plain Python instance; making an
// instance with three attributes (a constructor's setPreInit calls, postInit, the
// handle's release dropping the record) beside making a plain instance with three;
// assigning an int to an existing slot (Object::set under a held FixtureLock)
// beside PyObject_SetAttr, and to a late field of an instance whose key-value
// index holds 4 or 40 entries.

#include <Python.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::bench
{

    namespace
    {

        // Times work on stored objects against the same work on plain Python instances.
        // Function-local statics hold what must outlive a single case: the Python objects of the
        // baselines and the memo type. Each object case builds its own MemoPrefix, a scratch
        // directory with an open workspace, gets instances from it and repeats one operation in
        // fixed batches inside the timed loop. Python has to be running before the memo type is
        // made, so the prefix asks for the plain objects first. A static initializer at the end
        // pairs the object cases with their baselines.
        constexpr int GET_OPS = 1000;
        constexpr int MAKE_OPS = 100;
        constexpr int SET_OPS = 1000;

        // A plain heap type registered as a memo type, made once and kept until exit.
        PyTypeObject *memoType()
        {
            // Calls type("BenchHolder", (), {"__module__": "bench"}) through the C API. The module
            // is given outright because type() would otherwise take it from the running Python
            // frame, and there is none here. The interpreter must already be up: MemoPrefix calls
            // plain() before it asks for this type.
            static PyTypeObject *const type = [] {
                PyObject *made = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(){s:s}",
                                                       "BenchHolder", "__module__", "bench");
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

        // The plain instances of the baselines and the values both sides set.
        struct PlainPython
        {
            PyObject *m_instance = nullptr;
            PyObject *m_class = nullptr;
            PyObject *m_name = nullptr;
            PyObject *m_values[3] = {};

            PlainPython()
            {
                startPython();
                PyRun_SimpleString("class BenchPlain:\n"
                                   "    def __init__(self): self.x = 1\n"
                                   "class BenchPlain3:\n"
                                   "    def __init__(self, a, b, c):\n"
                                   "        self.a = a\n"
                                   "        self.b = b\n"
                                   "        self.c = c\n"
                                   "bench_plain = BenchPlain()\n");
                // A borrowed reference, so it is not released; the attributes fetched from it are
                // new references that this struct keeps.
                PyObject *main = PyImport_AddModule("__main__");
                m_instance = PyObject_GetAttrString(main, "bench_plain");
                m_class = PyObject_GetAttrString(main, "BenchPlain3");
                m_name = PyUnicode_InternFromString("x");
                // The ints 1000, 1001 and 1002 are made once here, so no timed loop pays for
                // creating them.
                for (int i = 0; i < 3; ++i) {
                    m_values[i] = PyLong_FromLong(1000 + i);
                }
                python::PyToolkit::getTypeManager();
                if (!m_instance || !m_class || !m_name) {
                    std::abort();
                }
            }
        };

        PlainPython &plain()
        {
            // Built on the first call, which comes from a running case and not from the
            // initializer that registers the pairs. The struct has no destructor, so no Python
            // call is made for it at exit.
            static PlainPython instance;
            return instance;
        }

        // A prefix on real files prepared by the object model's initializer, with
        // the class of the memo type.
        struct MemoPrefix
        {
            // Declared first so that it is destroyed last, after the workspace that has its files
            // open there.
            ScratchDir m_dir;
            // Optional because it can only be built in the constructor body, once plain() has
            // started Python.
            std::optional<Workspace> m_workspace;
            swine_ptr<Fixture> m_fixture;
            std::shared_ptr<object_model::Class> m_class;

            MemoPrefix()
            {
                plain();
                m_workspace.emplace(m_dir.path(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    object_model::initializer());
                m_fixture = m_workspace->getFixtureEx(PrefixName("bench"), AccessType::READ_WRITE);
                FixtureLock lock(m_fixture);
                m_class = object_model::getClassFactory(*m_fixture).getOrCreateType(memoType());
            }

            ~MemoPrefix()
            {
                // The class and fixture handles go before the workspace is closed. Instances from
                // make() must be gone by then too: the cases declare them after the prefix, so
                // they are destroyed before it.
                m_class.reset();
                m_fixture.reset();
                m_workspace->close(false, nullptr);
            }

            // A new instance with the three attributes; its record is written.
            std::unique_ptr<object_model::Object> make()
            {
                auto object = std::make_unique<object_model::Object>(m_class);
                // Taken for each instance, so objectMake counts the lock in its cost. It is gone
                // when the call returns, which lets objectSet take its own lock afterwards.
                FixtureLock lock(m_fixture);
                object->setPreInit("a", plain().m_values[0]);
                object->setPreInit("b", plain().m_values[1]);
                object->setPreInit("c", plain().m_values[2]);
                // Ends the initialization, so the three setPreInit calls have to come before it.
                object->postInit(lock);
                return object;
            }
        };

        void objectGet(benchmark::State &state)
        {
            MemoPrefix prefix;
            auto object = prefix.make();
            for (auto _ : state) {
                for (int i = 0; i < GET_OPS; ++i) {
                    auto value = object->get("b");
                    benchmark::DoNotOptimize(value.get());
                }
            }
            countOps(state, state.iterations() * GET_OPS);
        }

        // The same read decoding the member every time, as the first read after a
        // change does (the handle's kept values left out).
        void objectGetDecoded(benchmark::State &state)
        {
            MemoPrefix prefix;
            auto object = prefix.make();
            using Base = object_model::ObjectImplBase<object_model::o_object, object_model::Object>;
            for (auto _ : state) {
                for (int i = 0; i < GET_OPS; ++i) {
                    // Naming Base picks the base class's tryGet, whatever Object itself declares.
                    // findField stays inside the loop so that this case pays for the name lookup
                    // too.
                    auto value = object->Base::tryGet(object->findField("b"), nullptr);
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
                    PyObject *value = PyObject_GetAttr(py.m_instance, py.m_name);
                    benchmark::DoNotOptimize(value);
                    Py_DECREF(value);
                }
            }
            countOps(state, state.iterations() * GET_OPS);
        }

        void objectMake(benchmark::State &state)
        {
            MemoPrefix prefix;
            for (auto _ : state) {
                for (int i = 0; i < MAKE_OPS; ++i) {
                    // The handle is destroyed at the end of each round, so one operation covers
                    // making and dropping the instance, as the Py_DECREF in pyMake does for the
                    // baseline.
                    auto object = prefix.make();
                    benchmark::DoNotOptimize(object.get());
                }
            }
            countOps(state, state.iterations() * MAKE_OPS);
        }

        void pyMake(benchmark::State &state)
        {
            auto &py = plain();
            for (auto _ : state) {
                for (int i = 0; i < MAKE_OPS; ++i) {
                    PyObject *instance =
                        PyObject_CallFunctionObjArgs(py.m_class, py.m_values[0], py.m_values[1], py.m_values[2], nullptr);
                    benchmark::DoNotOptimize(instance);
                    Py_DECREF(instance);
                }
            }
            countOps(state, state.iterations() * MAKE_OPS);
        }

        void objectSet(benchmark::State &state)
        {
            MemoPrefix prefix;
            auto object = prefix.make();
            // One lock serves the whole loop, so taking it is not measured. It is declared last
            // and therefore released before the object and the prefix go.
            FixtureLock lock(prefix.m_fixture);
            for (auto _ : state) {
                for (int i = 0; i < SET_OPS; ++i) {
                    // The index i & 1 alternates between 1000 and 1001. The attribute starts at
                    // 1001 and a batch of 1,000 steps ends on 1001 again, so each assignment
                    // changes the value, also from one batch to the next.
                    object->set(lock, "b", plain().m_values[i & 1]);
                }
            }
            countOps(state, state.iterations() * SET_OPS);
        }

        // An existing late field of an instance with `late` fields in its index.
        void objectSetLate(benchmark::State &state, int late)
        {
            MemoPrefix prefix;
            auto object = prefix.make();
            FixtureLock lock(prefix.m_fixture);
            std::vector<std::string> names;
            // None of these names is set in make(), so each first assignment adds a field after
            // postInit.
            for (int i = 0; i < late; ++i) {
                names.push_back("late" + std::to_string(i));
                object->set(lock, names.back().c_str(), plain().m_values[0]);
            }
            // Taken only after the vector has stopped growing: a push_back can move the strings
            // and leave an earlier c_str() dangling. With late = 4 this is "late2", with 40 it is
            // "late20".
            const char *name = names[late / 2].c_str();
            for (auto _ : state) {
                for (int i = 0; i < SET_OPS; ++i) {
                    object->set(lock, name, plain().m_values[i & 1]);
                }
            }
            countOps(state, state.iterations() * SET_OPS);
        }

        void pySetAttr(benchmark::State &state)
        {
            auto &py = plain();
            for (auto _ : state) {
                for (int i = 0; i < SET_OPS; ++i) {
                    // The instance is shared with pyGetAttr, so after this case x holds 1001, the
                    // last value written, and not the 1 from its __init__.
                    if (PyObject_SetAttr(py.m_instance, py.m_name, py.m_values[i & 1]) != 0) {
                        std::abort();
                    }
                }
            }
            countOps(state, state.iterations() * SET_OPS);
        }

        // The initializer runs for its side effect, registering the pairs before a case can run. A
        // case takes just the state, so small lambdas fix the number of late fields at 4 and 40.
        const bool registered = [] {
            addPair("object.get", "Object::get", objectGet, "PyObject_GetAttr", pyGetAttr);
            addPair("object.get_decoded", "Object::get, decoded", objectGetDecoded, "PyObject_GetAttr", pyGetAttr);
            addPair("object.make3", "Object postInit", objectMake, "plain instance", pyMake);
            addPair("object.set", "Object::set", objectSet, "PyObject_SetAttr", pySetAttr);
            addPair("object.set_late4", "Object::set, 4 late", [](benchmark::State &state) { objectSetLate(state, 4); },
                    "PyObject_SetAttr", pySetAttr);
            addPair("object.set_late40", "Object::set, 40 late",
                    [](benchmark::State &state) { objectSetLate(state, 40); }, "PyObject_SetAttr", pySetAttr);
            return true;
        }();

    }

}
