"""Instances of one class holding their fields in different places and orders,
read first on new handles after assignments, deletions, renames, sections,
deletions of instances and a refresh: every read gives what a plain model
holds, whatever the class learnt from the instance read before. Also what a
constructor assigns: values of unusual exact types, references within and
across prefixes, on threads switching often, after the workspace closed."""

import math
import random
import re
import subprocess
import sys

import pytest

import tarvex
from conftest import exactly, on_threads
from held_models import FetchedAnew, SectionEnds, StoredRenames
from test_memo import memo_type
from test_wait import child_env

PLAIN = [0, -1, 2**63 - 1, -(2**63), 1.5, -0.0, float("inf"), float("nan"), 5e-324, "", "t", "żółw", "😀x",
         "x" * 300, b"", b"\x00b", True, False, None]
NAMES = ["a", "b", "c", "d", "e", "f"]


def same(value, expected):
    if isinstance(expected, float):
        if math.isnan(expected):
            return type(value) is float and math.isnan(value)
        return type(value) is float and value == expected and math.copysign(1, value) == math.copysign(1, expected)
    if isinstance(expected, list):
        return list(value) == expected
    if isinstance(expected, Ref):
        return tarvex.uuid(value) == expected.uid
    return type(value) is type(expected) and value == expected


class Ref:
    """A reference to a held target in the model, known by its uuid."""

    def __init__(self, uid):
        self.uid = uid

    def __repr__(self):
        return f"Ref({self.uid})"


def made_in_order(self, pairs):
    # The order of the assignments sets each field's place in the record.
    for name, value in pairs:
        setattr(self, name, value)


class Layouts(FetchedAnew, SectionEnds, StoredRenames):
    """Instances of one memo type made with their own subsets and orders of
    fields, of plain values, lists and references; most checks come on new
    handles, so that the field read first changes from step to step while the
    class's list of fields read ahead was learnt on another instance."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.type = memo_type(f"FirstLayouts{seed}", made_in_order)
        self.names = list(NAMES)
        self.targets = [self.type([("a", i)]) for i in range(2)]
        for target in self.targets:
            tarvex.tags(target).add("kept")
        self.objs, self.uids, self.models = [], [], []
        self.sections = []
        # The names the class surely has: those stored outside a section.
        self.stored = set()
        for _ in range(6):
            self.make()

    def value(self):
        roll = self.rng.random()
        if roll < 0.75:
            return self.rng.choice(PLAIN)
        if roll < 0.88:
            return [self.rng.randrange(9), "x"]
        return self.rng.choice(self.targets)

    def modelled(self, value):
        if isinstance(value, list):
            return list(value)
        if tarvex.is_memo(value):
            return Ref(tarvex.uuid(value))
        return value

    def make(self):
        names = self.rng.sample(self.names, self.rng.randint(1, len(self.names)))
        pairs = [(name, self.value()) for name in names]
        obj = self.type(pairs)
        tarvex.tags(obj).add("kept")
        self.objs.append(obj)
        self.uids.append(tarvex.uuid(obj))
        self.models.append({name: self.modelled(value) for name, value in pairs})
        if not self.sections:
            self.stored.update(names)

    def check(self, i, names):
        obj, model = self.objs[i], self.models[i]
        for name in names:
            if name not in model:
                with pytest.raises(AttributeError):
                    getattr(obj, name)
                continue
            value = getattr(obj, name)
            assert same(value, model[name]), (i, name, value, model[name], names)
            if not isinstance(model[name], (list, Ref)):
                # A plain value is handed out again as it was.
                assert getattr(obj, name) is value or isinstance(value, float) and math.isnan(value), (i, name)

    def assign(self, i):
        name, value = self.rng.choice(self.names), self.value()
        setattr(self.objs[i], name, value)
        self.models[i][name] = self.modelled(value)
        if not self.sections:
            self.stored.add(name)

    def delete_field(self, i):
        name = self.rng.choice(self.names)
        if name in self.models[i]:
            delattr(self.objs[i], name)
            del self.models[i][name]

    def delete_instance(self, i):
        obj = self.objs[i]
        tarvex.tags(obj).remove("kept")
        tarvex.delete(obj)
        with exactly(tarvex.ReferenceError, "Memo instance expired"):
            getattr(obj, self.rng.choice(self.names))
        del self.objs[i], self.uids[i], self.models[i]

    def cancel_sections(self):
        while self.sections:
            section, before = self.sections.pop()
            section.cancel()
            self.models[:] = before

    def step(self, step):
        outside = not self.sections
        op = self.rng.random()
        if op < 0.3:
            self.assign(self.rng.randrange(len(self.objs)))
        elif op < 0.4:
            self.delete_field(self.rng.randrange(len(self.objs)))
        elif op < 0.45 and outside and len(self.objs) > 3:
            self.delete_instance(self.rng.randrange(len(self.objs)))
        elif op < 0.5 and outside:
            self.make()
        elif op < 0.55 and outside:
            self.rename(step)
        elif op < 0.62 and len(self.sections) < 2:
            self.sections.append((tarvex.begin_atomic(), [dict(m) for m in self.models]))
        elif op < 0.7 and self.sections:
            self.end_section()
        elif op < 0.75 and outside:
            tarvex.commit()
        if not self.sections and self.rng.random() < 0.7:
            self.fresh()
        # Each instance in turn, its fields in an order of their own: the first
        # read of one is made while the class's list was learnt on another.
        for i in self.rng.sample(range(len(self.objs)), len(self.objs)):
            self.check(i, self.rng.sample(self.names, self.rng.randint(1, len(self.names))))


@pytest.mark.parametrize("seed", range(5))
def test_first_reads_of_instances_of_many_layouts_match_a_plain_model(manual_workspace, seed):
    model = Layouts(seed)
    try:
        for step in range(120):
            model.step(step)
    finally:
        # A failed step leaves no section open for the tests after it.
        model.cancel_sections()
    model.fresh()
    for i in range(len(model.objs)):
        model.check(i, model.names)


def test_a_class_taught_by_one_layout_reads_another_first(workspace):
    """Two instances of one class hold their fields in opposite orders, the
    second a list where the first holds a text: each read first after the other
    gives its own values, and the read-ahead keeps nothing of the other's."""
    T = memo_type("FirstTwoLayouts", made_in_order)
    one = T([("a", 1), ("b", "one b"), ("c", 1.5), ("d", None)])
    two = T([("d", "two d"), ("c", [2]), ("b", 2.5), ("a", True)])
    for obj in (one, two):
        tarvex.tags(obj).add("kept")
    uids = [tarvex.uuid(one), tarvex.uuid(two)]
    want = [{"a": 1, "b": "one b", "c": 1.5, "d": None}, {"a": True, "b": 2.5, "c": [2], "d": "two d"}]
    del one, two
    for first in "abcd" * 3:
        for k in (0, 1, 1, 0):
            tarvex.commit()
            obj = tarvex.fetch(uids[k])
            for name in [first] + [n for n in "abcd" if n != first]:
                assert same(getattr(obj, name), want[k][name]), (k, first, name)
            del obj


@pytest.mark.parametrize("end", ["cancel", "close"])
def test_a_handle_that_kept_nothing_reads_first_after_a_section(manual_workspace, end):
    """A held handle keeps nothing (its fields hold lists, or its plain value was
    replaced by a list); a section changes its fields and ends: its next read,
    a first read of a handle keeping nothing, gives what the section left."""
    T = memo_type("FirstAfterNothing" + end.title(), made_in_order)
    obj = T([("a", [1]), ("b", "b before"), ("c", 3)])
    tarvex.tags(obj).add("kept")
    tarvex.commit()
    assert list(obj.a) == [1]
    assert obj.b == "b before"
    obj.b = [2]
    assert list(obj.b) == [2]
    section = tarvex.begin_atomic()
    obj.c = "c inside"
    obj.b = "b inside"
    getattr(section, end)()
    expected = {"a": [1], "b": "b inside", "c": "c inside"} if end == "close" else {"a": [1], "b": [2], "c": 3}
    for first in ("b", "c", "a"):
        assert same(getattr(obj, first), expected[first]), first
    for name in "abc":
        assert same(getattr(obj, name), expected[name]), name


def test_a_value_read_first_is_held_once_by_its_handle(manual_workspace):
    """A text read first on a new handle is held by that handle and the caller
    only; the handle lets it go when it goes, the read-ahead's values too."""
    T = memo_type("FirstReadRefs", made_in_order)
    made = T([("a", "x" * 40), ("b", "y" * 40), ("c", 2.5)])
    tarvex.tags(made).add("kept")
    uid = tarvex.uuid(made)
    del made
    # Another instance teaches the class its read fields.
    taught = T([("a", "t"), ("b", "u"), ("c", 0.5)])
    assert (taught.a, taught.b, taught.c) == ("t", "u", 0.5)
    tarvex.commit()
    obj = tarvex.fetch(uid)
    first = obj.a
    base = sys.getrefcount(first)
    assert obj.a is first
    ahead = obj.b
    assert obj.b is ahead
    assert sys.getrefcount(first) == base
    held_ahead = sys.getrefcount(ahead)
    del obj
    tarvex.clear_cache()
    assert sys.getrefcount(first) == base - 1
    assert sys.getrefcount(ahead) == held_ahead - 1
    assert first == "x" * 40 and ahead == "y" * 40


# Values of the exact types and of the types the full road decides: each row
# (value, what its assignment raises or None).
UNUSUAL = [
    (2**63 - 1, None),
    (-(2**63), None),
    (2**63, (OverflowError, "int too big to convert")),
    (-(2**64), (OverflowError, "int too big to convert")),
    (True, None),
    (False, None),
    ("", None),
    ("😀 \U0010ffff", None),
    ("é" * 3, None),
    ("a\x00b", None),
    ("\ud800", (AttributeError, "Unable to encode Python string as UTF-8")),
    ("x\udfff", (AttributeError, "Unable to encode Python string as UTF-8")),
    (float("nan"), None),
    (-0.0, None),
    (float("inf"), None),
    (float("-inf"), None),
    (None, None),
]


class _Unusual:
    def __init__(self, before, value, log):
        self.v = before
        try:
            self.v = value
            log.append("taken")
        except (AttributeError, OverflowError) as e:
            log.append((type(e), str(e)))
        log.append(self.v)


Unusual = tarvex._wrap_memo_type(_Unusual, id="firstlayouts.Unusual")


BEFORE = [7, "text before", 1.25, None, True]


def assign_unusual(before, value, refused):
    """An instance given `before` then `value` in its constructor, and the same
    after it on another field, each checked as it goes: the value expected."""
    log = []
    obj = Unusual(before, value, log)
    expected = before if refused else value
    if refused:
        # The message ends with where the store raised it.
        assert log[0][0] is refused[0] and refused[1] in log[0][1], log[0]
    else:
        assert log[0] == "taken"
    assert same(log[1], expected)
    assert same(obj.v, expected)
    obj.w = before
    if refused:
        with pytest.raises(refused[0], match=re.escape(refused[1])):
            obj.w = value
    else:
        obj.w = value
    assert same(obj.w, expected)
    tarvex.tags(obj).add("kept")
    return obj, expected


@pytest.mark.parametrize("before", BEFORE, ids=repr)
@pytest.mark.parametrize("value, refused", UNUSUAL, ids=[ascii(row[0]) for row in UNUSUAL])
def test_an_unusual_value_assigned_in_and_after_the_constructor(manual_workspace, before, value, refused):
    """Taken, it reads back as itself in the constructor, after it and on a new
    handle; refused, the value before stays."""
    obj, expected = assign_unusual(before, value, refused)
    tarvex.commit()
    uid = tarvex.uuid(obj)
    del obj
    tarvex.clear_cache()
    again = tarvex.fetch(uid)
    assert same(again.w, expected) and same(again.v, expected)
    # Read first in the other order too.
    del again
    tarvex.clear_cache()
    again = tarvex.fetch(uid)
    assert same(again.v, expected) and same(again.w, expected)


def test_unusual_values_read_back_in_a_new_process(manual_workspace, child):
    made = {}
    for before in BEFORE:
        for value, refused in UNUSUAL:
            obj, expected = assign_unusual(before, value, refused)
            made[tarvex.uuid(obj)] = ascii((expected, expected))
    tarvex.commit()
    out = child.run(
        """
        import sys, tarvex
        import test_first_read_layouts_model
        tarvex._init(path=".")
        tarvex.open("p", "r")
        for uid in sys.argv[1:]:
            obj = tarvex.fetch(uid)
            print(ascii((obj.v, obj.w)))
        """,
        *made,
    ).stdout.splitlines()
    assert out == list(made.values())


def kinds_of(obj):
    """The storage kinds the record holds, wherever it holds them."""
    layout = tarvex.describe(obj)["field_layout"]
    kinds = list(layout["pos_vt"]) + list(layout["index_vt"].values()) + list(layout["kv_index"].values())
    return sorted(kind for kind in kinds if kind != "UNDEFINED")


def held_by(name, value):
    def init(self, value=None):
        self.n = 1
        if value is not None:
            self.r = value
        self.s = "after"

    return memo_type(name, init)


# (where the target lives, through a weak proxy, the kind of reference stored)
REFERENCES = [
    ("same prefix", False, "OBJECT_REF"),
    ("same prefix", True, "OBJECT_WEAK_REF"),
    ("other prefix", False, "OBJECT_LONG_WEAK_REF"),
    ("other prefix", True, "OBJECT_LONG_WEAK_REF"),
]


@pytest.mark.parametrize("where, proxy, kind", REFERENCES)
def test_a_reference_assigned_in_a_constructor_is_stored_as_one_assigned_after_it(manual_workspace, where, proxy, kind):
    """A reference made in the constructor is stored by where its target lives,
    as one assigned to the stored instance: across prefixes a weak reference."""
    T = held_by("HeldRef" + where.title().replace(" ", "") + ("Weak" if proxy else ""), None)
    if where == "other prefix":
        tarvex.open("q")
    target = T()
    tarvex.tags(target).add("kept")
    tarvex.open("p")
    value = tarvex.weak_proxy(target) if proxy else target
    made = T(value)
    later = T()
    later.r = value
    later.s = "after"
    for obj in (made, later):
        tarvex.tags(obj).add("kept")
    assert kinds_of(made) == kinds_of(later) == sorted(["INT64", "STRING_REF", kind])
    tarvex.commit()
    uids = [tarvex.uuid(made), tarvex.uuid(later)]
    target_uid = tarvex.uuid(target)
    del made, later, value
    tarvex.clear_cache()
    for uid in uids:
        obj = tarvex.fetch(uid)
        assert tarvex.uuid(obj.r) == target_uid and (obj.n, obj.s) == (1, "after")


class _SubInt(int):
    pass


class _SubStr(str):
    pass


class _SubFloat(float):
    pass


class _Threaded:
    def __init__(self, values, target):
        for name, value in values:
            setattr(self, name, value)
        self.ref = target
        self.none = None
        # Read back inside the constructor, another thread running between.
        self.seen = [getattr(self, name) == value or value != value for name, value in values]


Threaded = tarvex._wrap_memo_type(_Threaded, id="firstlayouts.Threaded")


def test_exact_and_derived_values_assigned_on_threads_switching_often(workspace):
    """Threads make instances of one class with exact ints, strs and floats, a
    reference and None, and assign values of derived types (refused) to them,
    the interpreter switching threads every microsecond: each instance holds its
    own values, here and on a new handle."""
    target = Threaded([("a", 0)], None)
    tarvex.tags(target).add("kept")
    made, failures = {}, []

    def run(k):
        rng = random.Random(k)
        for j in range(40):
            values = [("a", rng.randrange(-(2**63), 2**63)), ("b", f"t{k}-{j}-é"), ("c", rng.random() * k)]
            obj = Threaded(values, target)
            try:
                obj.a = rng.choice([_SubInt(1), _SubStr("s"), _SubFloat(1.0)])
                failures.append("taken")
            except AttributeError as e:
                if str(e) != "Unsupported attribute type":
                    failures.append(str(e))
            tarvex.tags(obj).add("kept")
            made[tarvex.uuid(obj)] = (dict(values), list(obj.seen))

    assert on_threads(run, [(k,) for k in range(4)], 1e-6, timeout=120) == []
    assert failures == []
    tarvex.commit()
    tarvex.clear_cache()
    target_uid = tarvex.uuid(target)
    for uid, (values, seen) in made.items():
        assert seen == [True] * 3
        obj = tarvex.fetch(uid)
        assert {name: getattr(obj, name) for name in values} == values
        assert tarvex.uuid(obj.ref) == target_uid and obj.none is None


class _Outer:
    def __init__(self, depth, log):
        self.a = depth
        self.b = f"text {depth}"
        if depth:
            # The inner constructor's initializer takes the first slot meanwhile.
            self.inner = Outer(depth - 1, log)
        self.c = depth + 0.5
        log.append((depth, self.a, self.b, self.c))


Outer = tarvex._wrap_memo_type(_Outer, id="firstlayouts.Outer")


def test_nested_constructors_of_one_class_keep_their_own_values(workspace):
    log = []
    top = Outer(3, log)
    tarvex.tags(top).add("kept")
    assert log == [(d, d, f"text {d}", d + 0.5) for d in range(4)]
    tarvex.commit()
    uid = tarvex.uuid(top)
    del top
    tarvex.clear_cache()
    obj = tarvex.fetch(uid)
    for depth in (3, 2, 1, 0):
        assert (obj.c, obj.a, obj.b) == (depth + 0.5, depth, f"text {depth}")
        if depth:
            obj = obj.inner


# Sets argv[3] of the instance argv[2] to the text argv[4] in "p" of the root
# argv[1], and commits.
SETTER = """
import sys
import tarvex
import test_first_read_layouts_model
tarvex._init(path=sys.argv[1], config={"autocommit": False})
tarvex.open("p")
setattr(tarvex.fetch(sys.argv[2]), sys.argv[3], sys.argv[4])
tarvex.commit()
"""


class _Trio:
    def __init__(self, a, b, c):
        self.a, self.b, self.c = a, b, c


Trio = tarvex._wrap_memo_type(_Trio, id="firstlayouts.Trio")


@pytest.mark.parametrize("changed", ["a", "c", "other"])
def test_a_reader_reading_first_after_a_refresh_lets_the_values_of_before_go(root, changed):
    """A reader's handle keeps the values of the state it read; another process
    commits and the reader refreshes. The handle's next read, of another field,
    is its first of the new state: it gives what the writer left and lets go of
    every value kept before, which no read hands out again."""
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    objs = [Trio("a" * 20, "b" * 20, "c" * 20), Trio(1, 2, 3)]
    for obj in objs:
        tarvex.tags(obj).add("kept")
    uids = [tarvex.uuid(obj) for obj in objs]
    tarvex.commit()
    del obj, objs
    tarvex.close()
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p", "r")
    obj = tarvex.fetch(uids[0])
    before = [obj.a, obj.c]
    assert before == ["a" * 20, "c" * 20] and obj.a is before[0] and obj.c is before[1]
    held = [sys.getrefcount(value) for value in before]
    target, field = (uids[1], "a") if changed == "other" else (uids[0], changed)
    subprocess.run([sys.executable, "-c", SETTER, root, target, field, "new " + field], env=child_env(), check=True,
                   timeout=60)
    tarvex.refresh()
    assert obj.b == "b" * 20
    assert [sys.getrefcount(value) for value in before] == [count - 1 for count in held]
    expected = {"a": "a" * 20, "b": "b" * 20, "c": "c" * 20}
    if changed != "other":
        expected[changed] = "new " + changed
    assert {name: getattr(obj, name) for name in "abc"} == expected
    assert obj.a is not before[0] and obj.c is not before[1]


class _ClosingAll:
    def __init__(self, value, seen):
        self.first = 1
        tarvex.close()
        try:
            self.a = value
        except AttributeError as e:
            # The message's first line names where it was raised: the rest is compared.
            seen.append(str(e).split("\n", 1)[0].rsplit(": ", 1)[-1])
            raise


ClosingAll = tarvex._wrap_memo_type(_ClosingAll, id="firstlayouts.ClosingAll")


@pytest.mark.parametrize("value", [5, "text", 2.5, 2**64, True, None, [1]], ids=repr)
def test_an_assignment_after_the_workspace_closed_in_the_constructor_fails_alike(root, value):
    """The workspace closed inside a constructor: its next assignment fails as
    that of a list does, whatever the value's type, and a workspace opened
    afterwards makes and reads instances again."""
    messages = []
    for each in ([1], value):
        tarvex._init(path=root)
        tarvex.open("p")
        seen = []
        with pytest.raises(AttributeError):
            ClosingAll(each, seen)
        messages.append(seen)
    assert messages[0] == messages[1] and len(messages[0]) == 1
    tarvex._init(path=root)
    tarvex.open("p")
    obj = Trio(value if value != 2**64 else 1, "b", 1.5)
    assert (obj.b, obj.c) == ("b", 1.5)


# Makes instances of argv[1]'s type in "p", its constructor assigning the names
# of argv[2] (comma-separated) in that order, and prints their uuids.
REDECLARED = """
import sys
import tarvex
from test_memo import memo_type
names = sys.argv[2].split(",")

def init(self, k):
    for name in names:
        setattr(self, name, "%s%d" % (name, k) if name != "c" else k + 0.5)

T = memo_type(sys.argv[1], init)
tarvex._init(path=".", config={"autocommit": False})
tarvex.open("p")
for k in range(3):
    obj = T(k)
    tarvex.tags(obj).add("kept")
    print(tarvex.uuid(obj))
tarvex.commit()
"""


def test_instances_made_by_declarations_of_other_orders_read_first_as_made(root, child):
    """Three processes declare one class, their constructors assigning its
    fields in other orders (the last adds one): every instance, read first by
    any field on a new handle, after instances of the others, reads as made."""
    orders = ["a,b,c", "c,a,b", "d,b,c,a"]
    made = {}
    for order in orders:
        names = order.split(",")
        for k, uid in enumerate(child.run(REDECLARED, "FirstRedeclared", order).stdout.split()):
            made[uid] = {name: ("%s%d" % (name, k) if name != "c" else k + 0.5) for name in names}
    # Declared here too, to fetch its instances.
    memo_type("FirstRedeclared", made_in_order)
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p", "r")
    for first in "abcd":
        for uid, want in made.items():
            obj = tarvex.fetch(uid)
            for name in [first] + [n for n in "abcd" if n != first]:
                if name in want:
                    assert same(getattr(obj, name), want[name]), (uid, first, name)
                else:
                    with pytest.raises(AttributeError):
                        getattr(obj, name)
            del obj
            tarvex.clear_cache()
