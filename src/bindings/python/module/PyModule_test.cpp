/*
 * Tests the tarvex module end to end, by importing it into an embedded interpreter and running
 * Python scripts against a workspace or, for type information, without one. Each EXPECT_EXIT body
 * runs in a child process, where helpers pass objects between C++ and the scripts through
 * attributes of __main__. Assertions inside a script make runWithModule return false, and the
 * child reports the combined result as its exit code, 0 for success. The helpers that touch Python
 * objects need the interpreter lock: some take it themselves, the others rely on the caller.
 */
#include "bindings/python/module/PyModule.hpp"

#include <gtest/gtest.h>

#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/module/Memo.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "support/EmbeddedPython.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::python
{
    namespace
    {
        // Each case runs in a fresh process of this program: importing the module
        // records its memo handlers, which the test memo types of the rest of the
        // suite must not meet. The body runs with the interpreter lock held.
        class PyModuleTest : public ::testing::Test
        {
        protected:
            // In this style gtest starts the program anew for each death test instead of only
            // forking. The child runs the test body again from its top, skips the other death
            // tests and executes its own, so code placed before an EXPECT_EXIT runs in the parent
            // and in the child.
            void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

            // A root shared by the parent and the children it starts (they inherit
            // the environment), removed by the parent at the end.
            static std::string sharedRoot()
            {
                // A child started after the parent made the directory finds the variable here and
                // gets the same path instead of making a second one.
                if (const char *root = std::getenv("TVX_MODULE_TEST_ROOT")) {
                    return root;
                }
                // A writable array and not a pointer to a literal, because mkdtemp replaces the
                // six X characters in place.
                char name[] = "/tmp/tvx-module-XXXXXX";
                const std::string made = mkdtemp(name);
                // Has to be set before the child is started, since a process gets a copy of the
                // environment at its start; a change made later in one does not reach the other.
                setenv("TVX_MODULE_TEST_ROOT", made.c_str(), 1);
                return made;
            }

            // Does nothing when this process has no root set, so it may be called whether or not
            // one was made here.
            static void removeSharedRoot()
            {
                if (const char *root = std::getenv("TVX_MODULE_TEST_ROOT")) {
                    // The directory goes first, because root points into the environment and may
                    // not be valid once the variable is unset. Unsetting it then lets the next
                    // test make a new directory rather than be handed the path of a removed one.
                    std::filesystem::remove_all(root);
                    unsetenv("TVX_MODULE_TEST_ROOT");
                }
            }
        };

        // Python statements in __main__ after `import tarvex`; false when they raised.
        bool runWithModule(const std::string &code)
        {
            // A child may come through here several times. The interpreter and __main__ live on
            // between the calls, so a later script sees the names an earlier one defined, and the
            // repeated import just finds the loaded module.
            test::startEmbeddedPython();
            return test::runPython(("import tarvex\n" + code).c_str());
        }

        // Gives a new reference that the caller must release, or null with AttributeError set when
        // the name is missing. The module pointer is borrowed and is not released. The caller
        // holds the interpreter lock.
        PyObject *mainAttr(const char *name)
        {
            PyObject *main = PyImport_AddModule("__main__");
            return PyObject_GetAttrString(main, name);
        }

        // The attribute takes its own reference and the caller keeps the one it came with, so
        // callers still release the value afterwards. The caller holds the interpreter lock.
        bool setMainAttr(const char *name, PyObject *value)
        {
            PyObject *main = PyImport_AddModule("__main__");
            return PyObject_SetAttrString(main, name, value) == 0;
        }

        // The workspace holder is a static member. Were the module linked with a copy of the core
        // of its own, the script would fill one holder while the C++ side looked at another, still
        // empty. Opening 'p' from Python and finding its fixture from C++ shows there is a single
        // one.
        TEST_F(PyModuleTest, TheBuiltInModuleSharesTheCoresStatics)
        {
            // The result leaves through std::_Exit, which runs no exit handlers or static
            // destructors, so the code depends on the checks alone and not on how interpreter and
            // workspace shut down. hasWorkspace() is asked first, so getWorkspace() is not reached
            // without one.
            EXPECT_EXIT(
                {
                    const bool ok = runWithModule("tarvex._init(path=" + ("'" + sharedRoot() + "'") + ")\n"
                                                  "tarvex.open('p')\n");
                    PyGILState_STATE gil = PyGILState_Ensure();
                    // The workspace the module made is the holder this program sees.
                    const bool shared = PyToolkit::m_py_workspace.hasWorkspace() &&
                                        PyToolkit::m_py_workspace.getWorkspace().hasFixture(PrefixName("p"));
                    PyGILState_Release(gil);
                    std::_Exit(ok && shared ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            removeSharedRoot();
        }

        // The immutable kind through a type made here: the module makes none.
        bool makeImmutableType(const char *name, bool singleton)
        {
            // Takes the lock itself, as the test body calls it between two scripts rather than
            // inside a locked block. The lock is given back at the single exit, which is why
            // failures are carried in ok instead of returning early.
            PyGILState_STATE gil = PyGILState_Ensure();
            // The script must have defined _Frozen before this is called. If it has not, base is
            // null, no type is made and the result is false.
            PyObject *base = mainAttr("_Frozen");
            PyTypeObject *type =
                base ? PyMemoType_FromSpec<object_model::ObjectImmutableImpl>(
                           reinterpret_cast<PyTypeObject *>(base), PyTypeManager::getPooledString(name), singleton)
                     : nullptr;
            bool ok = type != nullptr;
            if (ok) {
                // The type does not pass through tarvex._wrap_memo_type, so it has to be made
                // known to the type manager by hand before a script can make instances of it.
                PyToolkit::getTypeManager().addMemoType(
                    type, nullptr,
                    MemoTypeDecoration(PyImport_AddModule("__main__"), nullptr, nullptr, nullptr, {"a"}, {},
                                       nullptr, {}));
                // Bound as Frozen or FrozenSingle, without the module prefix of the type's name:
                // these are the names the scripts use. __main__ now holds a reference, so the
                // local one can go.
                ok = setMainAttr(singleton ? "FrozenSingle" : "Frozen", reinterpret_cast<PyObject *>(type));
                Py_DECREF(type);
            }
            Py_XDECREF(base);
            PyErr_Print();
            PyGILState_Release(gil);
            return ok;
        }

        // Follows both sides of the rule in one script. f is not stored, so f.c = 3 succeeds. The
        // singleton is stored once constructed, so setting or deleting s.a raises and a stays 2;
        // FrozenSingle(5) gives back the same s and its 5 has no effect.
        TEST_F(PyModuleTest, ImmutableInstancesAreWrittenOnlyBeforeTheyAreStored)
        {
            // The constructor also sets b and deletes it again, so a deletion before storing is
            // covered by the check that f has no b. The name 'a\x00b' checks that a name is not
            // cut at the NUL: cut to 'a', the write would have changed f.a from 1 to 9.
            EXPECT_EXIT(
                {
                    bool ok = runWithModule("tarvex._init(path='" + sharedRoot() + "')\n"
                                            "tarvex.open('p')\n"
                                            "class _Frozen:\n"
                                            "    def __init__(self, a):\n"
                                            "        self.a = a\n"
                                            "        self.b = 'bee'\n"
                                            "        del self.b\n");
                    ok = ok && makeImmutableType("__main__.Frozen", false) &&
                         makeImmutableType("__main__.FrozenSingle", true);
                    ok = ok && runWithModule(R"(
f = Frozen(1)
assert f.a == 1 and not hasattr(f, 'b')
# Nobody references it: it stays unstored, to be embedded later.
assert str(f) == '<__main__.Frozen (uninitialized)>', str(f)
assert hash(f) == hash(f)
f.c = 3
assert f.c == 3 and f.__dict__ == {'a': 1, 'c': 3}, f.__dict__
try:
    setattr(f, 'a\x00b', 9)
except AttributeError as e:
    assert str(e) == 'Invalid attribute name', str(e)
else:
    raise AssertionError('a name holding a NUL was written')
assert f.a == 1
g = Frozen(1)
assert f != g and f == f
assert '__dict__' not in dir(f)
s = FrozenSingle(2)
assert str(s).startswith('<__main__.FrozenSingle instance uuid='), str(s)
assert FrozenSingle(5) is s and s.a == 2
try:
    s.a = 3
except AttributeError as e:
    assert str(e) == 'Cannot modify an immutable memo object', str(e)
else:
    raise AssertionError('a stored immutable object was changed')
try:
    del s.a
except AttributeError as e:
    assert str(e) == 'Cannot modify an immutable memo object', str(e)
else:
    raise AssertionError('a stored immutable object lost a member')
assert s.a == 2
tarvex.close()
)");
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            removeSharedRoot();
        }

        // A section cancelled in an immutable constructor takes back what it
        // assigned inside: the texts and containers it keeps inline, the counted
        // reference to a stored target, fixed values; what came before stays.
        TEST_F(PyModuleTest, AnImmutableConstructorsCancelledSectionTakesBackItsAssignments)
        {
            // With 'cancel', a goes from 1 to 7 and back to 1, b returns to its first 140
            // characters, and t and l are gone. With 'close' the inner values stay, so a is 7 and
            // not the 2 passed in. The holders get both objects stored, and clearing the cache
            // makes the next reads come from storage. The count of target tells whether the
            // cancelled reference was given back: 1 from the approved object alone, where a leaked
            // one would add another, and 0 once everything is deleted and committed.
            EXPECT_EXIT(
                {
                    bool ok = runWithModule("tarvex._init(path='" + sharedRoot() + "')\n"
                                            "tarvex.open('p')\n"
                                            "class _Frozen:\n"
                                            "    def __init__(self, a, ending):\n"
                                            "        self.a = a\n"
                                            "        self.b = 'before ' * 20\n"
                                            "        section = tarvex.begin_atomic()\n"
                                            "        self.a = 7\n"
                                            "        self.b = 'inside ' * 20\n"
                                            "        self.t = target\n"
                                            "        self.l = (1, 'x' * 50)\n"
                                            "        getattr(section, ending)()\n"
                                            "class _Target:\n"
                                            "    def __init__(self): self.v = 1\n"
                                            "class _Holder:\n"
                                            "    def __init__(self, f): self.f = f\n"
                                            "Target = tarvex._wrap_memo_type(_Target, id='frozen.Target')\n"
                                            "Holder = tarvex._wrap_memo_type(_Holder, id='frozen.Holder')\n"
                                            "target = Target()\n"
                                            "tarvex.commit()\n");
                    ok = ok && makeImmutableType("__main__.Frozen", false);
                    ok = ok && runWithModule(R"(
def seen(f):
    return {n: getattr(f, n) for n in ('a', 'b', 't', 'l') if hasattr(f, n)}
cancelled = Frozen(1, 'cancel')
assert seen(cancelled) == {'a': 1, 'b': 'before ' * 20}, seen(cancelled)
approved = Frozen(2, 'close')
assert seen(approved) == {'a': 7, 'b': 'inside ' * 20, 't': target, 'l': (1, 'x' * 50)}, seen(approved)
holders = [Holder(cancelled), Holder(approved)]
tarvex.commit()
tarvex.clear_cache()
assert seen(holders[0].f) == {'a': 1, 'b': 'before ' * 20}, seen(holders[0].f)
assert seen(holders[1].f)['t'] is target
assert tarvex.getrefcount(target) == 1, tarvex.getrefcount(target)
del cancelled, approved, holders
tarvex.commit()
assert tarvex.getrefcount(target) == 0, tarvex.getrefcount(target)
tarvex.close()
)");
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            removeSharedRoot();
        }

        // The stored class's id: the text fetch takes for a class.
        bool publishClassId(const char *type_name)
        {
            // Leaves the id in two places: as class_id in __main__ for the next script of this
            // process, and in a file under the shared root for a process that has no such
            // variable. Needs an open workspace and the root variable set.
            PyGILState_STATE gil = PyGILState_Ensure();
            PyObject *type = mainAttr(type_name);
            bool ok = type != nullptr;
            if (ok) {
                auto fixture = PyToolkit::m_py_workspace.getWorkspace().getCurrentFixture();
                // Looks up a stored class, so the caller has to have made an instance first; the
                // test creates and commits one before it gets here.
                const auto class_ = object_model::getClassFactory(*fixture).getExistingType(
                    reinterpret_cast<PyTypeObject *>(type));
                const std::string id = class_->getClassId().toUUIDString();
                PyObject *text = PyUnicode_FromString(id.c_str());
                // text is null if the string could not be made, and then ok becomes false without
                // touching __main__. The attribute holds its own reference, so the local one is
                // released next.
                ok = text && setMainAttr("class_id", text);
                Py_XDECREF(text);
                // The stream is a temporary, so the file is written out and closed at the end of
                // this statement. That matters because the child ends with std::_Exit, which would
                // not flush a stream still open.
                std::ofstream(std::filesystem::path(std::getenv("TVX_MODULE_TEST_ROOT")) / "class_id") << id;
            }
            Py_XDECREF(type);
            PyErr_Print();
            PyGILState_Release(gil);
            return ok;
        }

        // Covers a stored class seen from two processes. In the first the Python type is wrapped,
        // so the class object leads back to it. In the second only the stored class exists:
        // fetching still works, type_exists() is false and type() raises ClassNotFoundError.
        TEST_F(PyModuleTest, AStoredClassIsFetchedByItsIdAsAClassObject)
        {
            // Called ahead of both death tests, so the parent makes the directory and sets the
            // variable; the children then inherit it and work on the same stored data.
            const std::string root = sharedRoot();
            // Must run before the other child, which reads the committed prefix and the class_id
            // file this one leaves. The module 'clsmod' is put into sys.modules by hand and set as
            // the class's __module__, which is where the 'clsmod' expected in type_info() comes
            // from.
            EXPECT_EXIT(
                {
                    bool ok = runWithModule("tarvex._init(path='" + root + "')\n"
                                            "tarvex.open('p')\n"
                                            "import sys, types\n"
                                            "sys.modules['clsmod'] = types.ModuleType('clsmod')\n"
                                            "class _Item:\n"
                                            "    def __init__(self):\n"
                                            "        self.a = 1\n"
                                            "_Item.__module__ = 'clsmod'\n"
                                            "Item = tarvex._wrap_memo_type(_Item, no_default_tags=True)\n"
                                            "item = Item()\n"
                                            "tarvex.commit()\n");
                    ok = ok && publishClassId("Item") && runWithModule(R"(
c = tarvex.fetch(class_id)
assert type(c) is getattr(tarvex.types, 'tarvex.Class')
assert c.type() is Item and c.type_exists() and c.is_known_type()
flags = {'singleton': False, 'no_default_tags': True, 'access_control': False}
assert c.type_info() == ('_Item', 'clsmod', class_id, flags, None), c.type_info()
assert c.get_type_flags() == flags
assert c.get_attributes() == [('a', 1)]
assert tarvex.exists(class_id)
tarvex.close()
)");
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            // A process that never wrapped the class.
            EXPECT_EXIT(
                {
                    const bool ok = runWithModule("tarvex._init(path='" + root + "')\n"
                                                  "tarvex.open('p', 'r')\n"
                                                  "c = tarvex.fetch(open('" + root + "/class_id').read())\n"
                                                  "assert not c.type_exists()\n"
                                                  "try:\n"
                                                  "    c.type()\n"
                                                  "except tarvex.ClassNotFoundError as e:\n"
                                                  "    assert str(e).endswith('Class not found: _Item\\n: \\n'), "
                                                  "repr(str(e))\n"
                                                  "else:\n"
                                                  "    raise AssertionError('a type for an unwrapped class')\n"
                                                  "tarvex.close()\n");
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            removeSharedRoot();
        }

        // Whether the tag index holds a buffered change for the instance in __main__.
        bool hasPendingTags(const char *name)
        {
            // The caller holds the interpreter lock.
            PyObject *obj = mainAttr(name);
            if (!obj) {
                // A missing name also reads as no pending tags, which would suit the check on the
                // untagged object. The caller therefore asks only after the script that makes both
                // objects has succeeded.
                return false;
            }
            // A reference into the Python object, not a copy: obj has to be kept until the last
            // use of it below.
            const auto &object = MemoObject::of(obj)->ext();
            auto fixture = object.getFixture();
            // The tag index is taken from the fixture the object itself belongs to, so the answer
            // does not depend on which prefix is current.
            auto &tags = fixture->m_resource_manager.select<object_model::TagIndex>();
            const bool pending = tags.isPendingUpdate(object.getUniqueAddress());
            // Released only now that the answer is in a plain bool, as this may be the last step
            // that needs the object alive.
            Py_DECREF(obj);
            return pending;
        }

        // Looks at the buffered tag changes rather than at query results, so type tags are seen at
        // the moment an object is created, before a commit.
        TEST_F(PyModuleTest, NewObjectsGetTheTypeTagsOfTheirClassesUnlessTheTypeSaysNot)
        {
            // Both types wrap the same Python class and differ only in the explicit id and in
            // no_default_tags. With no tags assigned by the script, a pending change for tagged
            // can only come from its type, and untagged must have none.
            EXPECT_EXIT(
                {
                    bool ok = runWithModule("tarvex._init(path='" + sharedRoot() + "')\n"
                                            // No auto-commit: it would flush the pending tags before they are looked at.
                                            "tarvex.open('p', autocommit=False)\n"
                                            "class _Tagged:\n"
                                            "    pass\n"
                                            "Tagged = tarvex._wrap_memo_type(_Tagged)\n"
                                            "Untagged = tarvex._wrap_memo_type(_Tagged, id='tests.Untagged', "
                                            "no_default_tags=True)\n"
                                            "tagged = Tagged()\n"
                                            "untagged = Untagged()\n");
                    PyGILState_STATE gil = PyGILState_Ensure();
                    ok = ok && hasPendingTags("tagged") && !hasPendingTags("untagged");
                    PyGILState_Release(gil);
                    ok = ok && runWithModule("tarvex.close()\n");
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            removeSharedRoot();
        }

        // MemoType_get_info of a type in __main__, as repr of the dict.
        std::string infoOf(const char *name)
        {
            // Needs the interpreter lock, which the test takes around both calls.
            PyObject *type = mainAttr(name);
            PyObject *dict = PyDict_New();
            // Stays "?" when the type, the dict or its repr cannot be had. That equals neither
            // expected text, so a failed lookup fails the test instead of passing unseen.
            std::string text = "?";
            if (type && dict) {
                MemoType_get_info(reinterpret_cast<PyTypeObject *>(type), dict);
                PyObject *repr = PyObject_Repr(dict);
                // The characters belong to the repr object, so they are copied into the string
                // before that object is released.
                text = repr ? PyUnicode_AsUTF8(repr) : "?";
                Py_XDECREF(repr);
            }
            Py_XDECREF(dict);
            Py_XDECREF(type);
            return text;
        }

        // Checks the singleton flag and the prefix of each type, the prefix being '' when none was
        // given. The comparison is on the text of a dict, which prints in insertion order, so it
        // also fixes the order in which the entries are added.
        TEST_F(PyModuleTest, TypeInformationOfWrappedTypes)
        {
            // No workspace is initialized and no prefix opened: the information has to be
            // available from the wrapped type alone, even for a type scoped to a prefix 'q' that
            // does not exist here.
            EXPECT_EXIT(
                {
                    bool ok = runWithModule("class _Info:\n"
                                            "    pass\n"
                                            "Single = tarvex._wrap_memo_type(_Info, singleton=True)\n"
                                            "Scoped = tarvex._wrap_memo_type(_Info, id='tests.Scoped', prefix='q')\n");
                    PyGILState_STATE gil = PyGILState_Ensure();
                    const std::string single = infoOf("Single");
                    const std::string scoped = infoOf("Scoped");
                    PyGILState_Release(gil);
                    ok = ok && single == "{'singleton': True, 'prefix': ''}" &&
                         scoped == "{'singleton': False, 'prefix': 'q'}";
                    if (!ok) {
                        // The exit code says only that something differed. gtest captures the
                        // child's stderr and shows it with the failure, so the two actual texts
                        // are printed there.
                        std::fprintf(stderr, "%s / %s\n", single.c_str(), scoped.c_str());
                    }
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
        }
    }
}
