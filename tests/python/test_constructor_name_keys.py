"""Assignments in a constructor by names the class knows by their key object
(interned names, from the second instance on) against the same assignments by
names made at run time (never kept as keys): the records, their layouts and the
values read back are the same."""

import random
import sys
import types

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box


def memo_type(name):
    sys.modules.setdefault("keytests", types.ModuleType("keytests"))
    return tarvex._wrap_memo_type(type(name, (), {"__module__": "keytests"}))


def fresh(name):
    """The name as a new string object, never interned."""
    made = (name + "!")[:-1]
    assert made == name and made is not sys.intern(name)
    return made


# Steps of a constructor: (name, value) assigns, (name, DELETE) deletes.
DELETE = object()
STEP_TABLES = [
    [("aa", 1), ("bb", "two"), ("cc", 2.5)],
    [("aa", None), ("bb", True), ("cc", False)],
    [("aa", True), ("aa", "now a text")],
    [("aa", "text first"), ("aa", None)],
    [("aa", 1), ("aa", 2), ("bb", b"bytes"), ("bb", 3)],
    [("aa", 7), ("aa", DELETE), ("bb", False), ("bb", DELETE)],
    [("aa", [1, 2]), ("bb", {"k": 1}), ("aa", 4)],
    [("aa", -5), ("bb", "x" * 300), ("cc", None), ("cc", 1.0)],
    # Names that are not ASCII: their text is not the string's own data.
    [("grün", 1), ("grün", "text"), ("naïve", None), ("名前", 2.0)],
]


def run_steps(obj, steps, by_key):
    for name, value in steps:
        key = sys.intern(name) if by_key else fresh(name)
        if value is DELETE:
            delattr(obj, key)
        else:
            setattr(obj, key, value)


def expected_of(steps):
    values = {}
    for name, value in steps:
        if value is DELETE:
            values.pop(name, None)
        else:
            values[name] = value
    return values


def reads(obj, names):
    out = {}
    for name in names:
        try:
            out[name] = getattr(obj, name)
        except AttributeError:
            pass
    return out


@pytest.mark.parametrize("steps", STEP_TABLES, ids=[str(i) for i in range(len(STEP_TABLES))])
def test_kept_and_text_roads_make_the_same_record(workspace, steps):
    names = sorted({name for name, _ in steps})
    made = {}
    for by_key in (True, False):
        T = memo_type(f"Roads{STEP_TABLES.index(steps)}{'K' if by_key else 'T'}")

        def init(self, steps=steps, by_key=by_key):
            run_steps(self, steps, by_key)
            # Read back inside the constructor, before the record exists.
            assert reads(self, names) == expected_of(steps)

        T.__init__ = init
        # The first instance keeps the keys; the next ones find them.
        objs = [T() for _ in range(3)]
        for obj in objs:
            tarvex.tags(obj).add("kept")
        layouts = [tarvex.describe(o)["field_layout"] for o in objs]
        sizes = [tarvex.describe(o)["size_of"] for o in objs]
        assert layouts[1:] == layouts[:-1] and sizes[1:] == sizes[:-1]
        assert all(reads(o, names) == expected_of(steps) for o in objs)
        made[by_key] = (layouts[0], sizes[0], [tarvex.uuid(o) for o in objs])
    assert made[True][:2] == made[False][:2]
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    for _, _, uids in made.values():
        for uid in uids:
            assert reads(tarvex.fetch(uid), names) == expected_of(steps)


MODEL_NAMES = ["aa", "bb", "cc", "dd", "ee", "ff", "gg"]


def test_a_seeded_model_of_constructor_steps(workspace):
    rng = random.Random(20261218)
    kinds = [None, True, False, 0, -3, 2**40, 1.5, "", "short", "y" * 100, b"b", (1, "t")]
    T_key = memo_type("ModelKey")
    T_text = memo_type("ModelText")
    for round_ in range(60):
        steps = []
        for _ in range(rng.randint(1, 8)):
            name = rng.choice(MODEL_NAMES)
            if rng.random() < 0.15:
                steps.append((name, DELETE))
            else:
                steps.append((name, rng.choice(kinds)))
        # A delete of a name the class does not know yet is refused: keep it known.
        steps = [("aa", 0)] + [(n, v) for n, v in steps if v is not DELETE or n == "aa"]
        expected = expected_of(steps)
        pair = []
        for T, by_key in ((T_key, True), (T_text, False)):
            T.__init__ = lambda self, steps=steps, by_key=by_key: run_steps(self, steps, by_key)
            obj = T()
            assert reads(obj, MODEL_NAMES) == expected, (round_, steps)
            pair.append(obj)
        assert reads(pair[0], MODEL_NAMES) == reads(pair[1], MODEL_NAMES)


@pytest.mark.parametrize("name", ["a\x00b", "_X__plain"])
def test_a_name_refused_or_kept_off_the_record_stays_so_when_interned(workspace, name):
    T = memo_type("Interned" + str(len(name)))
    interned = sys.intern(name)

    def init(self):
        self.a = 1
        if "\x00" in name:
            with exactly(AttributeError, "Invalid attribute name"):
                setattr(self, interned, 2)
        else:
            setattr(self, interned, 2)

    T.__init__ = init
    objs = [T() for _ in range(3)]
    for obj in objs:
        assert obj.a == 1
        fields = tarvex.describe(obj)["field_layout"]["pos_vt"]
        assert len(fields) == 1
        if "\x00" not in name:
            assert getattr(obj, interned) == 2


def test_a_rename_inside_the_constructor_moves_the_name_found_by_key(workspace):
    T = memo_type("RenamedInside")
    T.__init__ = lambda self: setattr(self, "a", 1)
    first = T()
    assert first.a == 1

    def init(self):
        self.a = 2
        tarvex.rename_field(T, "a", "z")
        # The key of "a" named the field now called "z": a new field for "a".
        self.a = 3

    T.__init__ = init
    second = T()
    assert (second.z, second.a) == (2, 3)
    assert first.z == 1


def test_an_unstored_value_assigned_by_key_is_stored_and_read_back(workspace):
    T = memo_type("HoldsUnstored")

    def init(self, n):
        self.n = n
        self.box = Box(n)
        self.n = n + 1

    T.__init__ = init
    objs = [T(i) for i in range(4)]
    assert [(o.n, o.box.value) for o in objs] == [(i + 1, i) for i in range(4)]
