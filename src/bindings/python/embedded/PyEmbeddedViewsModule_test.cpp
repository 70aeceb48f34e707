/*
 * Checks from Python how values packed inside an immutable root read back: instances as views
 * typed by their own class or as a generic view, tuples and lists as one tuple view, sets and
 * dicts as views of their own. Each test hands EXPECT_EXIT a block that calls start(), runs a
 * script in the same interpreter and exits with 0 only if both succeed. start() opens prefix 'p'
 * and defines the helpers that the scripts call, so it has to come first. The directory reaches
 * other processes through an environment variable.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/Memo.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "support/EmbeddedPython.hpp"

namespace tvx::python
{
    namespace
    {
        // Each case runs in a fresh process of this program with the module
        // imported (its memo handlers recorded). The module makes no immutable
        // memo type: `immutable(cls, name)` in __main__ makes one over cls.
        class EmbeddedViewsModuleTest : public ::testing::Test
        {
        protected:
            // In this style gtest runs the program again for the death statement instead of going
            // on in a forked copy. The child therefore repeats the test body up to its own
            // EXPECT_EXIT, and code placed before that statement has to bear running twice.
            void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

            // Looks in the environment first and makes a directory only if none is named there. A
            // static variable would be empty again in the re-executed child, whereas the
            // environment is inherited, so a path taken before EXPECT_EXIT is the same on both
            // sides.
            static std::string sharedRoot()
            {
                if (const char *root = std::getenv("TVX_EMB_MODULE_ROOT")) {
                    return root;
                }
                // mkdtemp writes the final name over the six X characters, so this has to be a
                // writable array and not a pointer to a literal.
                char name[] = "/tmp/tvx-embviews-XXXXXX";
                const std::string made = mkdtemp(name);
                // Set before returning, so that a later call in this process and the children
                // started from now on find this directory.
                setenv("TVX_EMB_MODULE_ROOT", made.c_str(), 1);
                return made;
            }

            // For use after the death statements: a child leaves through std::_Exit and does not
            // come this far. With the variable unset it does nothing.
            static void removeSharedRoot()
            {
                if (const char *root = std::getenv("TVX_EMB_MODULE_ROOT")) {
                    std::filesystem::remove_all(root);
                    // Without this the next test in the process would be given the path of a
                    // directory that has just been deleted.
                    unsetenv("TVX_EMB_MODULE_ROOT");
                }
            }
        };

        // The Python function immutable(cls, name): builds the memo type over cls, registers it
        // with the type manager and returns it. Null means a Python error, for instance one set by
        // the argument parser.
        PyObject *makeImmutable(PyObject *, PyObject *args)
        {
            PyObject *cls = nullptr;
            const char *name = nullptr;
            // "O!" refuses a first argument that is not a type with a TypeError. Both results are
            // borrowed: cls belongs to args, and name points into the buffer of the str argument,
            // which is why the type is given the pooled string and not name itself.
            if (!PyArg_ParseTuple(args, "O!s", &PyType_Type, &cls, &name)) {
                return nullptr;
            }
            PyTypeObject *type = PyMemoType_FromSpec<object_model::ObjectImmutableImpl>(
                reinterpret_cast<PyTypeObject *>(cls), PyTypeManager::getPooledString(name), false);
            if (!type) {
                return nullptr;
            }
            // PyImport_AddModule returns a borrowed reference, so there is nothing to release
            // here. The module is the one decoration given; the others are null or empty.
            PyToolkit::getTypeManager().addMemoType(
                type, nullptr,
                MemoTypeDecoration(PyImport_AddModule("__main__"), nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
            return reinterpret_cast<PyObject *>(type);
        }

        // PyCFunction_New keeps a pointer to this record and does not copy it, so it needs static
        // storage to outlive the function object.
        PyMethodDef immutable_def = {"immutable", makeImmutable, METH_VARARGS, nullptr};

        // The preamble every case runs: the module, a prefix, `immutable`, the
        // classes, and a mutable holder whose members store immutable roots.
        bool start(const std::string &root, const char *mode)
        {
            test::startEmbeddedPython();
            // The C API calls below need the GIL. PyGILState_Ensure works whether or not this
            // thread holds it already, and must be paired with the release further down.
            PyGILState_STATE gil = PyGILState_Ensure();
            PyObject *function = PyCFunction_New(&immutable_def, nullptr);
            // The attribute takes a reference of its own, so the local one is dropped afterwards
            // in either case. The test of function comes first because setting a null value would
            // mean deleting the attribute; Py_XDECREF accepts null.
            const bool made = function && PyObject_SetAttrString(PyImport_AddModule("__main__"), "immutable", function) == 0;
            Py_XDECREF(function);
            PyGILState_Release(gil);
            // The script runs only if the function was installed. root is pasted between single
            // quotes as it is, so it must hold no quote or backslash. In the helpers, fields()
            // serves as __init__ and turns keywords into members, so Point(x=1) has x == 1;
            // declare() puts the finished type into module 'embv'; expect() compares the whole
            // message and lets an exception of another type escape, which fails the script.
            return made && test::runPython(("import tarvex, sys, types\n"
                                            "tarvex._init(path='" + root + "')\n"
                                            "tarvex.open('p', '" + mode + "')\n" + R"PY(
sys.modules['embv'] = types.ModuleType('embv')
def fields(self, **values):
    for name, value in values.items():
        setattr(self, name, value)
def declare(name, maker):
    cls = type(name, (), {'__module__': 'embv', '__init__': fields})
    made = maker(cls)
    setattr(sys.modules['embv'], name, made)
    return made
def frozen(name):
    return declare(name, lambda cls: immutable(cls, 'embv.' + name))
Holder = declare('Holder', lambda cls: tarvex._wrap_memo_type(cls))
def expect(error, text, call, *args):
    try:
        call(*args)
    except error as e:
        assert str(e) == text, repr(str(e))
    else:
        raise AssertionError('no ' + error.__name__)
)PY")
                                               .c_str());
        }

        // The script relies on names that start() left in the interpreter, such as frozen, Holder
        // and expect, hence the order start() && run() in the tests.
        bool run(const char *code) { return test::runPython(code); }

        // The asserts look at the script's own p as well as at q.inner, because the store h.q = q
        // changes the type of an object the script still holds. a and b come from two reads of one
        // record: separate objects that must be equal and have equal hashes.
        TEST_F(EmbeddedViewsModuleTest, AStoredInstanceBecomesAViewOfItsCopy)
        {
            // The hash check shifts the low 14 bits away: for an address of 5000 it accepts hashes
            // from 81920000 to 81936383, since 5000 * 16384 is 81920000. After close() comparing
            // and hashing must still work, while reading a member must raise. The block is a
            // single macro argument, so a comma in it outside parentheses would split it; braces
            // do not protect it.
            EXPECT_EXIT(
                {
                    const bool ok = start(sharedRoot(), "rw") && run(R"PY(
Point = frozen('Point')
Root = frozen('Root')
p = Point(x=1, y='why', flag=True)
q = Root(inner=p, n=5)
h = Holder()
h.q = q
# p is retyped in place: still an instance of its class, reading its copy.
assert type(p).__name__ == '__tarvex_embedded_view__', type(p)
assert repr(type(p)) == "<class 'embv.Point.__tarvex_embedded_view__'>", repr(type(p))
assert isinstance(p, Point) and type(p).__bases__ == (Point,)
# Only the store makes views: the memo type's new would build no view.
shadow = type(p)
expect(TypeError, "cannot create 'embv.Point.__tarvex_embedded_view__' instances", shadow)
expect(TypeError, "cannot create 'embv.Point.__tarvex_embedded_view__' instances", lambda: shadow(1, y=2))
try:
    shadow.__new__(shadow)
except TypeError:
    pass
else:
    raise AssertionError('shadow.__new__ made an instance')
assert (p.x, p.y, p.flag) == (1, 'why', True)
a, b = q.inner, q.inner
assert a is not b and a == b and not (a != b) and hash(a) == hash(b)
assert a == p and hash(a) == hash(p)
assert repr(a) == '<embv.Point embedded instance type=Point>', repr(a)
assert str(a) == repr(a)
# Identity: the root's address plus the record's offset; the hash is the
# unique address, that shifted by 14 bits over the root's instance id.
offset = tarvex.get_address(a) - tarvex.get_address(q)
assert 13 < offset < 200, offset
assert hash(a) >> 14 == tarvex.get_address(a), (hash(a), tarvex.get_address(a))
for name, value in (('x', 2), ('zz', 0)):
    expect(AttributeError, 'Cannot modify an embedded immutable memo object', setattr, a, name, value)
expect(AttributeError, 'Cannot modify an embedded immutable memo object', delattr, a, 'x')
assert a.x == 1
# Two roots: never equal; ordering is not defined.
r = Root(inner=Point(x=1, y='why', flag=True), n=5)
h.r = r
assert r.inner != q.inner and not (r.inner == q.inner)
assert a.__lt__(1) is NotImplemented
expect(TypeError, "'<' not supported between instances of 'embv.Point.__tarvex_embedded_view__' and 'int'",
       lambda: a < 1)
assert a != 1 and not (a == Point)
names = dir(a)
for name in ('x', 'y', 'flag'):
    assert names.count(name) == 1, names
assert a.__dict__ == {'x': 1, 'y': 'why', 'flag': True}, a.__dict__
expect(AttributeError, "'embv.Point.__tarvex_embedded_view__' object has no attribute 'missing'", getattr, a, 'missing')
other = r.inner
tarvex.commit()
assert (a.x, p.y) == (1, 'why')
tarvex.close()
# Compared and hashed by what they noted when made: no closed prefix is asked.
assert a == b and a != other and hash(a) == hash(b)
expect(RuntimeError, 'Object is no longer accessible\n', getattr, a, 'x')
# The class name lives in the closed prefix: repr refuses as reads do.
for show in (repr, str):
    expect(RuntimeError, 'Object is no longer accessible\n', show, a)
)PY");
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            removeSharedRoot();
        }

        // One store has to reach instances at several depths: a member, a member of that member, a
        // tuple item, an item of a list inside the tuple, a set element, and a dict's key and
        // value. Those held by the script's original containers are compared with what r gives
        // back, so both must name the same record.
        TEST_F(EmbeddedViewsModuleTest, NestedInstancesAndContainersAreViewsWithTheSameRoot)
        {
            // Six views go into the offsets: line, its a and b, the two points under pair, and
            // key. A set of fewer than six would mean that two records share an address, and the
            // smallest has to lie more than 13 past the root. std::_Exit ends the child at once,
            // without static destructors or atexit handlers, so that their work cannot change the
            // result.
            EXPECT_EXIT(
                {
                    const bool ok = start(sharedRoot(), "rw") && run(R"PY(
Point = frozen('Point')
Line = frozen('Line')
Root = frozen('Root')
inner = Point(x=3)
line = Line(a=inner, b=Point(x=4))
pair = (Point(x=5), [Point(x=6)])
members = {Point(x=7)}
key = Point(x=8)
mapping = {key: Point(x=9)}
r = Root(line=line, pair=pair, members=members, mapping=mapping)
h = Holder()
h.r = r
for each in (inner, line, key):
    assert type(each).__name__ == '__tarvex_embedded_view__', type(each)
assert inner == r.line.a and inner.x == 3 and line.b.x == 4
assert isinstance(r.line.a, Point) and isinstance(r.line, Line)
assert pair[0] == r.pair[0] and pair[1][0] == r.pair[1][0] and r.pair[1][0].x == 6
element = next(iter(members))
assert type(element).__name__ == '__tarvex_embedded_view__' and element.x == 7
assert element in r.members
stored = r.mapping
assert stored[key].x == 9 and key in stored and next(iter(stored)) == key
offsets = sorted(tarvex.get_address(v) - tarvex.get_address(r)
                 for v in (r.line, r.line.a, r.line.b, r.pair[0], r.pair[1][0], key))
assert len(set(offsets)) == 6 and offsets[0] > 13, offsets
tarvex.close()
)PY");
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            removeSharedRoot();
        }

        // Lists and tuples share one view type, so [1, 'a', (2, 3)] prints as (1, 'a', (2, 3)).
        // seq[-1][1] goes to the last item, (2, 3), and then to 3. With three items the valid
        // indexes run from -3 to 2, which makes 3 and -4 the first ones outside.
        TEST_F(EmbeddedViewsModuleTest, StoredContainersReadBackAsReadOnlyViews)
        {
            // The repr of the set is accepted in both orders, as the order of its elements is not
            // fixed; that of the dict has to be the order of insertion. get() is called with the
            // default 7 to tell a stored None from a missing key: d.get(Real(2.5), 7) must give
            // None. The text of a KeyError is the repr of its key, so a lookup of '1' reports it
            // with its quotes.
            EXPECT_EXIT(
                {
                    const bool ok = start(sharedRoot(), "rw") && run(R"PY(
Root = frozen('Root')
r = Root(one=(5,), none=(), seq=[1, 'a', (2, 3)], empty=set(), s={1.0, 'x'},
         d={1: 'a', 'k': [1, 2], 2.5: None}, flags={True: 'yes', 0: 'zero'})
h = Holder()
h.r = r
types_ = tarvex.types
one = r.one
assert type(one) is getattr(types_, 'tarvex.EmbeddedTuple')
assert repr(one) == '(5,)' and str(r.none) == '()' and len(r.none) == 0
seq = r.seq
assert type(seq) is getattr(types_, 'tarvex.EmbeddedTuple'), type(seq)
assert len(seq) == 3 and seq[0] == 1 and seq[-1][1] == 3 and repr(seq) == "(1, 'a', (2, 3))"
assert type(seq[-1]) is getattr(types_, 'tarvex.EmbeddedTuple')
expect(IndexError, 'tuple index out of range', lambda: seq[3])
expect(IndexError, 'tuple index out of range', lambda: seq[-4])
assert list(seq)[:2] == [1, 'a'] and 'a' in seq
assert seq.count(1) == 1 and seq.count(1.0) == 1 and seq.count('b') == 0 and seq.index('a') == 1
expect(TypeError, 'count() takes one argument.', seq.count, 1, 2)
expect(TypeError, 'count() takes one argument.', seq.count)
expect(TypeError, 'index() takes one argument.', seq.index)
expect(ValueError, 'tuple.index(x): x not in tuple', seq.index, 9)
empty = r.empty
assert type(empty) is getattr(types_, 'tarvex.EmbeddedSet') and repr(empty) == 'set()' and len(empty) == 0
s = r.s
assert len(s) == 2 and 1 in s and 1.0 in s and True in s and 'x' in s and 2 not in s and 'y' not in s
assert sorted(map(repr, s)) == ["'x'", '1.0'] and repr(s) in ("{1.0, 'x'}", "{'x', 1.0}"), repr(s)
it = iter(s)
assert type(it) is getattr(types_, 'tarvex.EmbeddedSetIterator') and iter(it) is it
assert len(list(it)) == 2 and list(it) == []
d = r.d
assert type(d) is getattr(types_, 'tarvex.EmbeddedDict') and len(d) == 3
# Python's dict lookup: 1, 1.0 and True find the same key.
for key in (1, 1.0, True):
    assert d[key] == 'a' and d.get(key) == 'a' and key in d, key
assert d[2.5] is None and 2.5 in d and 'k' in d
assert d['k'][1] == 2 and type(d['k']) is getattr(types_, 'tarvex.EmbeddedTuple')
expect(KeyError, "'1'", lambda: d['1'])
expect(KeyError, '(1, 2)', lambda: d[(1, 2)])
assert d.get('zz') is None and d.get('zz', 7) == 7 and 'zz' not in d and 2 not in d
expect(TypeError, 'get() takes one or two arguments.', d.get)
expect(TypeError, 'get() takes one or two arguments.', d.get, 1, 2, 3)
expect(TypeError, "unhashable type: 'list'", lambda: d[[1]])
expect(TypeError, "unhashable type: 'list'", lambda: [1] in d)
keys = list(d.keys())
assert keys == list(d) == [1, 'k', 2.5], keys
assert [v if not isinstance(v, getattr(types_, 'tarvex.EmbeddedTuple')) else tuple(v) for v in d.values()] == \
    ['a', (1, 2), None]
items = list(d.items())
assert all(type(i) is tuple and len(i) == 2 for i in items) and [k for k, _ in items] == keys
assert type(d.items()) is getattr(types_, 'tarvex.EmbeddedDictIterator')
assert repr(d) == "{1: 'a', 'k': (1, 2), 2.5: None}", repr(d)
flags = r.flags
for key in (1, 1.0, True):
    assert flags[key] == 'yes', key
for key in (0, 0.0, False, -0.0):
    assert flags[key] == 'zero', key
expect(KeyError, '2', lambda: flags[2])
# Keys of subclasses of int, float and str find what their values find, as in a dict.
import enum
class Small(int): pass
class Real(float): pass
class Text(str): pass
class Level(enum.IntEnum):
    ZERO = 0
    ONE = 1
for key, stored, value in ((Small(1), d, 'a'), (Level.ONE, d, 'a'), (Real(1.0), d, 'a'), (Real(2.5), d, None),
                           (Level.ZERO, flags, 'zero'), (Small(1), flags, 'yes'), (Real(0.0), flags, 'zero')):
    assert key in stored and stored[key] == value and stored.get(key, 7) == value, key
assert Text('k') in d and d[Text('k')][0] == 1 and d.get(Text('zz')) is None and Small(3) not in d
# Views are read-only and have no hash of their own beyond identity.
def assign():
    d[1] = 2
expect(TypeError, "'tarvex.EmbeddedDict' object does not support item assignment", assign)
assert hash(d) == hash(d) and d != r.d
tarvex.close()
)PY");
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            removeSharedRoot();
        }

        // Converting an element may run Python code: here making a view's type
        // runs a collection whose callback closes the prefix. The view reads
        // nothing more through the record it had resolved and fails as every
        // read of a closed prefix does; so does a lookup whose key's __hash__
        // closes it.
        TEST_F(EmbeddedViewsModuleTest, AConversionThatClosesThePrefixLeavesNoStaleRead)
        {
            // Taken ahead of the death statement because the script needs the path in its text:
            // session() closes everything and opens the same directory again.
            const std::string root = sharedRoot();
            // Each case commits, reopens and fetches, so the first read of the key still has to
            // make its view type. With a threshold of 1 a collection starts during that read, and
            // on_collect closes the prefix. It pops closing before it calls close(), so a second
            // collection does nothing, and `assert not closing` proves that the callback did run.
            // In the index case None matches only the second item, so the key ahead of it has to
            // be converted first. The finally block removes the callback before the next case.
            EXPECT_EXIT(
                {
                    const bool ok = start(root, "rw") && run((R"PY(
import gc
root = ')PY" + root + R"PY('
Root = frozen('Root')
closing = []
def on_collect(phase, info):
    if phase == 'start' and closing:
        closing.pop()
        tarvex.close('p')
def session():
    tarvex.close()
    tarvex._init(path=root)
    tarvex.open('p', 'rw')
cases = (
    ('items', lambda k: {k: 'one'}, lambda v: v.items(), next),
    ('repr', lambda k: {k: 'one'}, lambda v: v, repr),
    ('keys', lambda k: {k: 'one'}, lambda v: v.keys(), lambda it: next(it).x),
    ('set', lambda k: {k}, iter, lambda it: next(it).x),
    ('count', lambda k: (k, k), lambda v: v, lambda t: t.count(None)),
    ('index', lambda k: (k, None), lambda v: v, lambda t: t.index(None)),
)
for n, (name, fill, make, call) in enumerate(cases):
    # A class of its own each time: its view type is made at the first read.
    Key = frozen('Key%d' % n)
    session()
    h = Holder()
    h.r = Root(v=fill(Key(x=n)))
    tarvex.commit()
    held = tarvex.uuid(h.r)
    session()
    target = make(tarvex.fetch(held).v)
    gc.callbacks.append(on_collect)
    gc.set_threshold(1)
    closing.append(1)
    try:
        expect(RuntimeError, 'Object is no longer accessible\n', call, target)
    finally:
        gc.callbacks.remove(on_collect)
        gc.set_threshold(700)
    assert not closing, name
class Closing:
    def __hash__(self):
        tarvex.close('p')
        return 1
    def __eq__(self, other):
        return False
for lookup in (lambda d: d[Closing()], lambda d: Closing() in d, lambda d: d.get(Closing(), 7)):
    session()
    h = Holder()
    h.r = Root(d={1: 'a', 'k': 'b'})
    expect(RuntimeError, 'Object is no longer accessible\n', lookup, h.r.d)
tarvex.close()
)PY").c_str());
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            removeSharedRoot();
        }

        // What a store refuses, it refuses with the error of the value: nothing
        // is stored.
        TEST_F(EmbeddedViewsModuleTest, AStoreRefusesAValueWithTheValuesOwnError)
        {
            // The values are nested 5000 deep while the interpreter's limit is raised to 100000,
            // so the error has to come from the packing itself, as its text says. The limit goes
            // back to 1000 before the remaining cases. 2**70 is used as a dict key because it does
            // not fit into 64 bits. The last loop offers a view from 'p' to an object of 'other'
            // in four ways: bare, in a new root, in a tuple and as a dict value. After each
            // refusal hasattr shows that no member was left behind.
            EXPECT_EXIT(
                {
                    const bool ok = start(sharedRoot(), "rw") && run(R"PY(
Point = frozen('Point')
Root = frozen('Root')
h = Holder()
q = Root(inner=Point(x=1))
h.q = q
deep = ()
for _ in range(5000):
    deep = (deep,)
listed = []
for _ in range(5000):
    listed = [listed]
mapped = {}
for _ in range(5000):
    mapped = {'a': mapped}
sys.setrecursionlimit(100000)
for name, value in (('deep', deep), ('listed', listed), ('mapped', mapped)):
    expect(RecursionError, 'maximum recursion depth exceeded while packing a value',
           lambda: setattr(h, name, Root(v=value)))
    assert not hasattr(h, name), name
sys.setrecursionlimit(1000)
expect(OverflowError, 'int too big to convert', lambda: setattr(h, 'big', Root(d={2**70: 1})))
assert not hasattr(h, 'big')
tarvex.open('other', 'rw')
elsewhere = Holder()
for make in (lambda: q.inner, lambda: Root(inner=q.inner), lambda: (q.inner,), lambda: {'a': q.inner}):
    try:
        setattr(elsewhere, 'v', make())
    except AttributeError as e:
        assert 'Embedded immutable object references cannot cross prefixes' in str(e), str(e)
    else:
        raise AssertionError('no AttributeError')
    assert not hasattr(elsewhere, 'v')
tarvex.close()
)PY");
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            removeSharedRoot();
        }

        // load() turns a root and its inline values into plain ones: tuples stay
        // tuples, sets become lists, dicts dicts, inline instances dicts.
        TEST_F(EmbeddedViewsModuleTest, LoadTurnsViewsIntoPlainValues)
        {
            // The list made from a set has no fixed order, so the script compares sorted reprs,
            // and in `whole` it sets 's' against itself and checks type and length separately. A
            // list comes back as a tuple, so [9] loads as (9,). The keys of h.keyed.d read back as
            // tuple views, whose hash is their identity, so finding the values by looking those
            // keys up would fail; the loaded dict must have plain tuples as keys.
            EXPECT_EXIT(
                {
                    const bool ok = start(sharedRoot(), "rw") && run(R"PY(
Leaf = frozen('Leaf')
Root = frozen('Root')
r = Root(t=(1, 'a', (2, 3)), s={1.5, 'x'}, d={1: 'a', 'k': (4,)}, leaf=Leaf(n=7))
h = Holder()
h.r = r
r = h.r
t = tarvex.load(r.t)
assert t == (1, 'a', (2, 3)) and type(t) is tuple and type(t[2]) is tuple, t
s = tarvex.load(r.s)
assert type(s) is list and sorted(map(repr, s)) == ["'x'", '1.5'], s
d = tarvex.load(r.d)
assert d == {1: 'a', 'k': (4,)} and type(d) is dict and type(d['k']) is tuple, d
whole = tarvex.load(r)
assert whole == {'t': (1, 'a', (2, 3)), 's': whole['s'], 'd': {1: 'a', 'k': (4,)}, 'leaf': {'n': 7}}, whole
assert type(whole['s']) is list and len(whole['s']) == 2
assert tarvex.load(r, exclude=['s', 'leaf']) == {'t': (1, 'a', (2, 3)), 'd': {1: 'a', 'k': (4,)}}
# Keys that read back as views load by their pairs.
h.keyed = Root(d={(5, 6): 'pair', ((7,), 8): [9]})
assert tarvex.load(h.keyed.d) == {(5, 6): 'pair', ((7,), 8): (9,)}
tarvex.close()
)PY");
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            removeSharedRoot();
        }

        // A second process that never declared the inner class reads it through
        // the generic view.
        TEST_F(EmbeddedViewsModuleTest, AClassWithoutAPythonTypeReadsAsTheGenericView)
        {
            // Called in the parent before either child starts, so both inherit the one path. A
            // first call inside the blocks would give each child a directory of its own, and the
            // second would find nothing to fetch.
            const std::string root = sharedRoot();
            // The commit has to precede the exit, as the second process sees only what is in the
            // files. The file object for root_id is dropped at the end of its statement, and
            // reference counting closes and flushes it there; std::_Exit would not. The joined
            // string is a temporary that lives until run() has returned, so c_str() stays valid
            // for the call.
            EXPECT_EXIT(
                {
                    const bool ok = start(root, "rw") && run((R"PY(
Point = frozen('Point')
Root = frozen('Root')
q = Root(inner=Point(x=1, y='why'), n=5)
h = Holder()
h.q = q
tarvex.commit()
open(')PY" + root + R"PY(/root_id', 'w').write(tarvex.uuid(q))
tarvex.close()
)PY").c_str());
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            // Only Root is declared here, so the name Point in the repr can come only from the
            // stored data. v and w are two objects with one address, which must lie above that of
            // their root. The view cannot be created from Python or written to, and once the
            // prefix is closed its repr fails like a read.
            EXPECT_EXIT(
                {
                    const bool ok = start(root, "r") && run((R"PY(
Root = frozen('Root')
q = tarvex.fetch(open(')PY" + root + R"PY(/root_id').read())
assert type(q) is Root and q.n == 5
v = q.inner
generic = getattr(tarvex.types, 'tarvex.EmbeddedObject')
assert type(v) is generic and repr(v) == '<tarvex.EmbeddedObject type=Point>' and str(v) == repr(v), repr(v)
assert (v.x, v.y) == (1, 'why')
# Loaded by its members as a memo view is.
assert tarvex.load(v) == {'x': 1, 'y': 'why'} and tarvex.load(q) == {'inner': {'x': 1, 'y': 'why'}, 'n': 5}
w = q.inner
assert v is not w and tarvex.get_address(v) == tarvex.get_address(w) > tarvex.get_address(q)
expect(AttributeError, "'tarvex.EmbeddedObject' object has no attribute 'x'", setattr, v, 'x', 2)
expect(AttributeError, "'tarvex.EmbeddedObject' object has no attribute 'zz'", getattr, v, 'zz')
expect(TypeError, "cannot create 'tarvex.EmbeddedObject' instances", generic)
tarvex.close()
for show in (repr, str):
    expect(RuntimeError, 'Object is no longer accessible\n', show, v)
)PY").c_str());
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            // Has to wait for the second child, which reads the prefix and root_id that the first
            // one left here.
            removeSharedRoot();
        }

        // An immutable root of one prefix stored in an object of another is named
        // by a long weak reference, as a mutable instance is: the roots read back
        // as the very roots, and again from the file in another process.
        TEST_F(EmbeddedViewsModuleTest, ARootOfAnotherPrefixIsNamedByALongWeakReference)
        {
            // Both children need this path: the first leaves two prefixes and the file ids in it,
            // and the second opens them again.
            const std::string root = sharedRoot();
            // q and later are stored in 'p' through h before 'other' is opened, so each already
            // has a home when elsewhere refers to it. Equal uuids show that no copy was made in
            // 'other'. The ids are written in the order holder, q, later, which the second script
            // unpacks by position.
            EXPECT_EXIT(
                {
                    const bool ok = start(root, "rw") && run((R"PY(
Point = frozen('Point')
Root = frozen('Root')
h = Holder()
q = Root(inner=Point(x=1), n=5)
h.q = q
later = Root(n=6, t=(1, 'a'))
h.later = later
tarvex.open('other', 'rw')
elsewhere = Holder()
elsewhere.r = q
elsewhere.s = later
assert (tarvex.uuid(elsewhere.r), tarvex.uuid(elsewhere.s)) == (tarvex.uuid(q), tarvex.uuid(later))
got = (elsewhere.r.n, elsewhere.r.inner.x, elsewhere.s.n, tuple(elsewhere.s.t))
assert got == (5, 1, 6, (1, 'a')), got
tarvex.commit()
with open(')PY" + root + R"PY(/ids', 'w') as out:
    out.write(' '.join(tarvex.uuid(x) for x in (elsewhere, q, later)))
tarvex.close()
)PY").c_str());
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            // start() opens 'p' and the script then opens 'other', both for reading; the
            // references can be followed only with the two open. The last fetches go by uuid alone
            // and must find their objects in 'p', although 'other' was opened after it.
            EXPECT_EXIT(
                {
                    const bool ok = start(root, "r") && run((R"PY(
Point = frozen('Point')
Root = frozen('Root')
holder_id, q_id, later_id = open(')PY" + root + R"PY(/ids').read().split()
tarvex.open('other', 'r')
elsewhere = tarvex.fetch(holder_id)
r, s = elsewhere.r, elsewhere.s
assert type(r) is Root and type(s) is Root, (type(r), type(s))
got = (r.n, r.inner.x, s.n, tuple(s.t))
assert got == (5, 1, 6, (1, 'a')), got
assert (tarvex.uuid(r), tarvex.uuid(s)) == (q_id, later_id)
# Both live in the first prefix.
assert (tarvex.fetch(q_id).n, tarvex.fetch(later_id).n) == (5, 6)
tarvex.close()
)PY").c_str());
                    std::_Exit(ok ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
            removeSharedRoot();
        }

    }
}
