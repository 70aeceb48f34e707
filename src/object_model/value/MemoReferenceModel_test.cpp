#include <gtest/gtest.h>

#include <Python.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "support/ChildProcess.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/TestMemoTypes.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::MemoObject;
        using python::PyToolkit;

        const char *const MEMBER_NAMES[] = {"r", "s"};

        // Object::set and remove, once they exist.
        template <typename O>
        constexpr bool HAS_SET = requires(O &object, FixtureLock &lock, PyObject *value) {
            object.set(lock, "r", value);
            object.remove(lock, "r");
        };

        // An assignment after materialisation (a null value deletes).
        template <typename O> void assign(O &object, FixtureLock &lock, const char *name, PyObject *value)
        {
            if constexpr (HAS_SET<O>) {
                if (value) {
                    object.set(lock, name, value);
                } else {
                    object.remove(lock, name);
                }
            }
        }

        // What the store should hold: every instance made, which the test holds,
        // which are still stored, and what each one's members name.
        struct ModelInstance
        {
            std::uint64_t m_address = 0;
            std::uint16_t m_id = 0;
            bool m_held = true;
            bool m_alive = true;
            // Extra object references the test takes itself (roots).
            std::uint32_t m_roots = 0;
            std::map<std::string, std::size_t> m_members;
        };

        class Model
        {
        public:
            std::vector<ModelInstance> m_instances;

            std::uint32_t refsOf(std::size_t target) const
            {
                std::uint32_t count = m_instances[target].m_roots;
                for (const auto &each : m_instances) {
                    if (!each.m_alive) {
                        continue;
                    }
                    for (const auto &[name, named] : each.m_members) {
                        count += named == target ? 1 : 0;
                    }
                }
                return count;
            }

            // Drops what is unheld and unreferenced, until nothing more goes (a
            // dropped instance gives its members' references back).
            void settle()
            {
                for (bool changed = true; changed;) {
                    changed = false;
                    for (std::size_t i = 0; i < m_instances.size(); ++i) {
                        auto &each = m_instances[i];
                        if (each.m_alive && !each.m_held && refsOf(i) == 0) {
                            each.m_alive = false;
                            changed = true;
                        }
                    }
                }
            }

            std::vector<std::size_t> alive() const
            {
                std::vector<std::size_t> found;
                for (std::size_t i = 0; i < m_instances.size(); ++i) {
                    if (m_instances[i].m_alive) {
                        found.push_back(i);
                    }
                }
                return found;
            }
        };

        // The object-reference count of the record at the address with the id;
        // -1 when no such record lives there.
        long storedRefs(swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint16_t id)
        {
            auto stem = Object::tryUnloadStem(fixture, address, id);
            if (stem.isNull()) {
                return -1;
            }
            return stem.getData()->base().getRefs().second;
        }

        class MemoReferenceModelTest : public test::MemoObjectTest, public ::testing::WithParamInterface<unsigned>
        {
        protected:
            static Object &objectOf(PyObject *obj) { return MemoObject::of(obj)->modifyExt(); }
        };

        class MemoReferenceModelChild : public test::MemoObjectTest
        {
        };

        // Run in a fresh process by the test below: prints the object-reference
        // count of every record it was given ("addr:id,..."), -1 for none.
        TEST_F(MemoReferenceModelChild, DISABLED_PrintsTheStoredCounts)
        {
            const char *root = std::getenv("TVX_MODEL_ROOT");
            const char *records = std::getenv("TVX_MODEL_RECORDS");
            ASSERT_NE(root, nullptr);
            ASSERT_NE(records, nullptr);
            test::RegisteredMemoType type("model.Item");
            test::MemoWorkspace ws(root);
            auto fixture = ws.open("model", AccessType::READ_ONLY);
            std::stringstream in(records);
            for (std::string entry; std::getline(in, entry, ',');) {
                const auto colon = entry.find(':');
                const auto address = std::stoull(entry.substr(0, colon));
                const auto id = static_cast<std::uint16_t>(std::stoul(entry.substr(colon + 1)));
                std::cout << "refs " << entry << " " << storedRefs(fixture, address, id) << "\n";
            }
            std::cout.flush();
            fixture.reset();
            ws.close();
        }

        // Seeded random steps over instances of one read/write prefix: create
        // (members naming existing instances, two of them possibly the same),
        // assignments and deletions after materialisation (once Object::set
        // exists), Python references dropped, commits, a create in an atomic
        // section that is cancelled. After every step each
        // record's object-reference count is the number of members naming it,
        // and exactly the unheld, unreferenced instances are gone; at the end a
        // child process reads the same counts from the committed files.
        TEST_P(MemoReferenceModelTest, CountsFollowTheMembersThatNameEachInstance)
        {
            std::mt19937 random(GetParam());
            test::TempDir dir("tvx-model");
            const std::string root = dir.path().string();
            test::RegisteredMemoType type("model.Item");
            Model model;
            std::vector<PyObject *> held;
            {
                test::MemoWorkspace ws(root);
                auto fixture = ws.open("model");
                auto &factory = fixture->m_resource_manager.select<ClassFactory>();
                auto workspace = PyToolkit::m_py_workspace.getWorkspaceSharedPtr();
                auto pick = [&](const std::vector<std::size_t> &from) {
                    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
                };
                // A new reference to the instance's Python object (held or unloaded).
                auto objectFor = [&](std::size_t i) {
                    if (held[i]) {
                        Py_INCREF(held[i]);
                        return held[i];
                    }
                    const auto &each = model.m_instances[i];
                    return PyToolkit::unloadObject(fixture, each.m_address, factory, nullptr, each.m_id, {}).steal();
                };
                // Gives back a reference objectFor made. An instance the test does
                // not hold leaves the language cache too, as a dropped Python
                // reference does (kind 2): a cached, unreferenced instance is
                // dropped only once its Python object dies.
                auto release = [&](std::size_t i, PyObject *obj) {
                    if (!held[i]) {
                        fixture->getLangCache().erase(model.m_instances[i].m_address);
                    }
                    Py_DECREF(obj);
                };
                auto check = [&](int step) {
                    model.settle();
                    for (std::size_t i = 0; i < model.m_instances.size(); ++i) {
                        const auto &each = model.m_instances[i];
                        SCOPED_TRACE("step " + std::to_string(step) + ", instance " + std::to_string(i));
                        const long refs = storedRefs(fixture, each.m_address, each.m_id);
                        ASSERT_EQ(refs, each.m_alive ? long(model.refsOf(i)) : -1);
                    }
                };
                for (int step = 0; step < 160; ++step) {
                    const auto alive = model.alive();
                    const int kind = alive.empty() ? 0 : std::uniform_int_distribution<int>(0, 6)(random);
                    std::unique_ptr<AtomicContext> section;
                    if (kind == 6) {
                        // a create inside a section that is then cancelled
                        section = std::make_unique<AtomicContext>(workspace, test::waitForSection());
                    }
                    if (kind <= 1 || kind == 6) {
                        // create, its members naming existing instances
                        PyObject *obj = test::newTestMemo(type, fixture);
                        ModelInstance made;
                        for (const char *name : MEMBER_NAMES) {
                            if (alive.empty() || random() % 3 == 0) {
                                continue;
                            }
                            const std::size_t target = pick(alive);
                            PyObject *value = objectFor(target);
                            objectOf(obj).setPreInit(name, value);
                            release(target, value);
                            made.m_members[name] = target;
                        }
                        test::storeTestMemo(obj);
                        made.m_address = objectOf(obj).getAddress();
                        made.m_id = objectOf(obj).getUniqueAddress().getInstanceId();
                        if (section) {
                            section->cancel();
                            section.reset();
                            // Its record went with the section (a later instance may
                            // get the same address and id); the Python object is dead.
                            EXPECT_EQ(storedRefs(fixture, made.m_address, made.m_id), -1) << "step " << step;
                            Py_CLEAR(obj);
                        } else {
                            model.m_instances.push_back(made);
                            held.push_back(obj);
                        }
                    } else if (kind == 2) {
                        // drop the test's Python reference (and the cache's)
                        std::vector<std::size_t> holding;
                        for (const std::size_t i : alive) {
                            if (model.m_instances[i].m_held) {
                                holding.push_back(i);
                            }
                        }
                        if (holding.empty()) {
                            continue;
                        }
                        const std::size_t i = pick(holding);
                        fixture->getLangCache().erase(model.m_instances[i].m_address);
                        Py_CLEAR(held[i]);
                        model.m_instances[i].m_held = false;
                    } else if (kind == 3) {
                        ws.commit();
                    } else if (kind <= 5 && HAS_SET<Object>) {
                        // a.r = b, a.r = None, del a.r
                        const std::size_t a = pick(alive);
                        PyObject *a_obj = objectFor(a);
                        const char *name = MEMBER_NAMES[random() % 2];
                        auto &members = model.m_instances[a].m_members;
                        FixtureLock lock(fixture);
                        if (kind == 4) {
                            const std::size_t b = pick(alive);
                            PyObject *b_obj = objectFor(b);
                            assign(objectOf(a_obj), lock, name, b_obj);
                            release(b, b_obj);
                            members[name] = b;
                        } else if (members.count(name) && random() % 2 == 0) {
                            assign(objectOf(a_obj), lock, name, nullptr);
                            members.erase(name);
                        } else {
                            assign(objectOf(a_obj), lock, name, Py_None);
                            members.erase(name);
                        }
                        release(a, a_obj);
                    }
                    check(step);
                    if (HasFatalFailure()) {
                        break;
                    }
                }
                // Roots for what the test still holds, so that it outlives the
                // Python objects; then everything is let go and committed.
                for (std::size_t i = 0; i < held.size(); ++i) {
                    if (held[i]) {
                        objectOf(held[i]).incRef(false);
                        model.m_instances[i].m_roots = 1;
                        fixture->getLangCache().erase(model.m_instances[i].m_address);
                        Py_CLEAR(held[i]);
                        model.m_instances[i].m_held = false;
                    }
                }
                fixture->getLangCache().clear(false, false);
                check(-1);
                ws.commit();
                fixture.reset();
                ws.close();
            }
            std::string records;
            std::vector<std::string> expected;
            for (std::size_t i = 0; i < model.m_instances.size(); ++i) {
                const auto &each = model.m_instances[i];
                const std::string entry = std::to_string(each.m_address) + ":" + std::to_string(each.m_id);
                records += (records.empty() ? "" : ",") + entry;
                expected.push_back("refs " + entry + " " +
                                   std::to_string(each.m_alive ? long(model.refsOf(i)) : -1));
            }
            setenv("TVX_MODEL_ROOT", root.c_str(), 1);
            setenv("TVX_MODEL_RECORDS", records.c_str(), 1);
            test::ChildProcess child({"/proc/self/exe", "--gtest_filter=MemoReferenceModelChild.*",
                                      "--gtest_also_run_disabled_tests"});
            unsetenv("TVX_MODEL_ROOT");
            unsetenv("TVX_MODEL_RECORDS");
            std::vector<std::string> lines;
            std::string all;
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                all += line + "\n";
                if (line.rfind("refs ", 0) == 0) {
                    lines.push_back(line);
                }
            }
            child.closeInput();
            EXPECT_EQ(child.wait(), 0) << all;
            EXPECT_EQ(lines, expected);
        }

        INSTANTIATE_TEST_SUITE_P(Seeds, MemoReferenceModelTest, ::testing::Values(1u, 7u, 2024u));

    }
}
