#include <gtest/gtest.h>

#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectInitializer.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/ChildProcess.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/GC0.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::PyToolkit;
        using test::PyRef;

        // The values a constructor sets in the real-files test, by attribute name.
        const char *const STORED_VALUES = "import datetime, decimal, os\n"
                                          "stored_values = {\n"
                                          "    'n': 42,\n"
                                          "    's': 'a\\0b',\n"
                                          "    'e': '',\n"
                                          "    'z': None,\n"
                                          "    't': True,\n"
                                          "    'f': 1.5,\n"
                                          "    'b': b'\\x00\\xffbytes',\n"
                                          "    'd': datetime.date(2024, 2, 29),\n"
                                          "    'dt': datetime.datetime(2024, 2, 29, 13, 45, 30, 123000,\n"
                                          "        tzinfo=datetime.timezone(datetime.timedelta(hours=2))),\n"
                                          "    'dec': decimal.Decimal('12.5'),\n"
                                          "    'fn': os.path.join,\n"
                                          "}\n"
                                          "def describe(value):\n"
                                          "    if callable(value):\n"
                                          "        return value.__module__ + '.' + value.__qualname__\n"
                                          "    return type(value).__name__ + ' ' + repr(value)\n";

        class ObjectTest : public test::LockedPythonTest
        {
        protected:
            static void SetUpTestSuite()
            {
                test::LockedPythonTest::SetUpTestSuite();
                PyGILState_STATE gil = PyGILState_Ensure();
                PyToolkit::getTypeManager();
                test::pyExec(STORED_VALUES);
                PyGILState_Release(gil);
            }

            static PyObject *stored(const char *name)
            {
                PyRef values(test::pyEval("stored_values"));
                // Borrowed: the dict stays in __main__.
                return PyDict_GetItemString(values, name);
            }

            static std::string describe(PyObject *value)
            {
                PyRef fn(test::pyEval("describe"));
                PyRef text(PyObject_CallOneArg(fn, value));
                return text ? PyUnicode_AsUTF8(text) : "<describe failed>";
            }

            // The free room of the slab that new records of the realm go to, the
            // deferred frees done: the same again when nothing is left allocated.
            static std::uint64_t freeRoom(swine_ptr<Fixture> &fixture, std::uint8_t realm)
            {
                MetaAllocator &meta = fixture->getMetaAllocator();
                const auto probe = fixture->alloc(1, 0, realm);
                fixture->free(probe);
                meta.flush();
                return meta.getRemainingCapacity(meta.getSlabId(probe));
            }

            static std::shared_ptr<Class> classOf(swine_ptr<Fixture> &fixture, PyTypeObject *type)
            {
                FixtureLock lock(fixture);
                return getClassFactory(*fixture).getOrCreateType(type);
            }

            static std::uint32_t objectRefsOf(const Class &type) { return type.getData()->m_ref_counter.get().second; }

            static std::pair<std::uint32_t, std::uint32_t> refsOf(const Object &object)
            {
                return object.getData()->base().getRefs();
            }

            // The word the initializer holds for the name's whole-slot location.
            static Value preInitWord(const Object &object, const char *name)
            {
                Object::Member value {StorageClass::UNDEFINED, 0};
                EXPECT_NE(object.tryGetMember(object.findField(name), value, nullptr), 0u) << name;
                return value.second;
            }

            static std::uint32_t activeInitializers() { return InitManager::instance.getActiveCount(); }
        };

        // ---- real files, another process ----

        // Run by the test below in a fresh process: opens the prefix read-only, the
        // record by address, and prints every attribute as it reads back.
        TEST_F(ObjectTest, DISABLED_ChildReadsTheStoredInstance)
        {
            const char *root = std::getenv("TVX_OBJ_ROOT");
            const char *address = std::getenv("TVX_OBJ_ADDRESS");
            ASSERT_NE(root, nullptr);
            ASSERT_NE(address, nullptr);
            test::RegisteredMemoType type("objrf.Holder", {"declared"}, true);
            test::MemoWorkspace ws(root);
            auto fixture = ws.open("rf", AccessType::READ_ONLY);
            {
                Object object(fixture, std::stoull(address));
                object.setType(object.unloadType());
                for (const char *name : {"n", "s", "e", "z", "t", "f", "b", "d", "dt", "dec", "fn", "declared"}) {
                    auto value = object.get(name);
                    std::cout << "val " << name << " " << describe(value.get()) << "\n";
                }
                std::string error = test::descOf<InputException>([&] { object.get("i"); });
                std::cout << "err i " << error.substr(0, error.find('\n')) << "\n";
                std::cout << "refs " << refsOf(object).first << " " << refsOf(object).second << "\n";
            }
            std::cout.flush();
            fixture.reset();
            ws.close();
        }

        TEST_F(ObjectTest, AnotherProcessReadsBackEveryValueAConstructorStored)
        {
            test::RegisteredMemoType type("objrf.Holder", {"declared"}, true);
            std::vector<std::string> expected;
            test::TempDir dir("tvx-obj-rf");
            const std::string root = dir.path().string();
            std::uint64_t address = 0;
            {
                test::MemoWorkspace ws(root);
                auto fixture = ws.open("rf");
                auto cls = classOf(fixture, type);
                {
                    FixtureLock lock(fixture);
                    Object object(cls);
                    for (const char *name : {"n", "s", "e", "z", "t", "f", "b", "d", "dt", "dec", "fn"}) {
                        object.setPreInit(name, stored(name));
                        expected.push_back(std::string("val ") + name + " " + describe(stored(name)));
                    }
                    PyRef seven(PyLong_FromLong(7));
                    object.setPreInit("i", seven.get());
                    object.removePreInit("i");
                    object.postInit(lock);
                    address = object.getAddress();
                    EXPECT_TRUE(cls->isExistingSingleton());
                }
                expected.push_back("val declared NoneType None");
                expected.push_back("err i Attribute not found: i");
                // The singleton link's own reference keeps the record.
                expected.push_back("refs 0 1");
                ws.commit();
                fixture.reset();
                ws.close();
            }
            setenv("TVX_OBJ_ROOT", root.c_str(), 1);
            setenv("TVX_OBJ_ADDRESS", std::to_string(address).c_str(), 1);
            test::ChildProcess child({"/proc/self/exe", "--gtest_filter=ObjectTest.DISABLED_ChildReadsTheStoredInstance",
                                      "--gtest_also_run_disabled_tests"});
            unsetenv("TVX_OBJ_ROOT");
            unsetenv("TVX_OBJ_ADDRESS");
            std::vector<std::string> lines;
            std::string all;
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                all += line + "\n";
                if (line.rfind("val ", 0) == 0 || line.rfind("err ", 0) == 0 || line.rfind("refs ", 0) == 0) {
                    lines.push_back(line);
                }
            }
            child.closeInput();
            EXPECT_EQ(child.wait(), 0) << all;
            EXPECT_EQ(lines, expected);
        }

    }
}
