"""Plain values an instance hands out again: a read after a change, a cancelled
section, a rollback or a refresh gives what is stored now."""

import datetime
import subprocess
import sys
import threading
import time

import pytest

import tarvex
from conftest import exactly
from test_wait import child_env
from memo_classes import Box
from test_memo import memo_type

# Sets the box named by argv[2] to argv[3] in "p" of the root argv[1], and commits.
CHANGER = """
import sys
import tarvex
from memo_classes import Box
tarvex._init(path=sys.argv[1])
tarvex.open("p")
tarvex.fetch(sys.argv[2]).value = sys.argv[3]
tarvex.commit()
"""

VALUES = [7, 2**40, 1.5, "some text", b"\x00bytes", True, None]


@pytest.mark.parametrize("value", VALUES)
def test_a_plain_value_read_twice_is_the_same_object(workspace, value):
    box = Box(value)
    first = box.value
    assert first == value and type(first) is type(value)
    assert box.value is first


def test_a_read_after_a_change_gives_the_new_value(workspace):
    box = Box("old")
    assert box.value == "old"
    box.value = "new"
    assert box.value == "new"
    box.value = 3
    assert box.value == 3
    del box.value
    with exactly(AttributeError, "'memo_classes._Box' object has no attribute 'value'"):
        box.value


ASSIGNED = [7, 2**40, -(2**62), 1.5, -0.0, "some text", "zażółć", "", b"\x00bytes", True, False, None]


@pytest.mark.parametrize("value", ASSIGNED)
@pytest.mark.parametrize("field", ["value", "late"])
def test_a_value_assigned_to_a_stored_instance_reads_back_as_stored(workspace, field, value):
    box = Box("before")
    setattr(box, field, "before")
    tarvex.commit()
    assert getattr(box, field) == "before"
    setattr(box, field, value)
    first = getattr(box, field)
    assert first == value and type(first) is type(value) and repr(first) == repr(value)
    tarvex.commit()
    tarvex.clear_cache()
    again = getattr(tarvex.fetch(tarvex.uuid(box)), field)
    assert again == value and type(again) is type(value) and repr(again) == repr(value)


@pytest.mark.parametrize("field", ["value", "late"])
@pytest.mark.parametrize("end, expected", [("close", "inside"), ("cancel", "before")])
@pytest.mark.parametrize("nested", [False, True])
def test_a_value_assigned_inside_a_section_reads_as_its_end_leaves_it(workspace, field, end, expected, nested):
    box = Box("before")
    setattr(box, field, "before")
    tarvex.commit()
    outer = tarvex.begin_atomic() if nested else None
    section = tarvex.begin_atomic()
    setattr(box, field, "inside")
    getattr(section, end)()
    assert getattr(box, field) == expected
    if outer:
        outer.cancel()
        assert getattr(box, field) == "before"


def test_a_late_field_read_after_a_change_gives_the_new_value(workspace):
    # A field the instance did not have when it was made lives outside its record.
    box = Box(1)
    box.late = "first"
    assert box.late == "first"
    box.late = "second"
    assert box.late == "second"
    del box.late
    with exactly(AttributeError, "'memo_classes._Box' object has no attribute 'late'"):
        box.late


@pytest.mark.parametrize("field", ["value", "late"])
def test_a_cancelled_section_takes_back_what_was_read_inside_it(workspace, field):
    box = Box("before")
    setattr(box, field, "before")
    tarvex.commit()
    assert getattr(box, field) == "before"
    section = tarvex.begin_atomic()
    setattr(box, field, "inside")
    assert getattr(box, field) == "inside"
    section.cancel()
    assert getattr(box, field) == "before"


@pytest.mark.timeout(30)
@pytest.mark.parametrize("end, expected", [("close", "inside"), ("cancel", "before")])
def test_another_thread_reading_a_value_kept_inside_a_section_waits_for_its_end(workspace, end, expected):
    box = Box("before")
    tarvex.commit()
    assert box.value == "before"
    section = tarvex.begin_atomic()
    box.value = "inside"
    assert box.value == "inside"
    read = threading.Event()
    seen = []
    reader = threading.Thread(target=lambda: (seen.append(box.value), read.set()))
    reader.start()
    try:
        assert not read.wait(0.3)
    finally:
        getattr(section, end)()
    reader.join(10)
    assert seen == [expected]


@pytest.mark.timeout(30)
def test_a_read_on_another_thread_waits_for_an_assignment_whose_conversion_runs_code(workspace):
    box = Box("old")
    assert box.value == "old"
    converting = threading.Event()

    def hook():
        if not converting.is_set():
            converting.set()
            # Lets the interpreter lock go with the assignment half done.
            time.sleep(0.3)

    when = datetime.datetime(2020, 1, 1, tzinfo=Zone(hook))
    writer = threading.Thread(target=lambda: setattr(box, "value", when))
    writer.start()
    assert converting.wait(10)
    seen = box.value
    writer.join(10)
    assert seen == datetime.datetime(2020, 1, 1, tzinfo=EAST)


def stored_for_a_reader(root, *values):
    """Boxes of the values committed, each tagged to stay stored once nothing else
    refers to it; the prefix then opened again read-only. Their uuids."""
    tarvex._init(path=root)
    tarvex.open("p")
    boxes = [Box(value) for value in values]
    for box in boxes:
        tarvex.tags(box).add("kept")
    uids = [tarvex.uuid(box) for box in boxes]
    tarvex.commit()
    tarvex.close()
    del boxes, box
    tarvex._init(path=root)
    tarvex.open("p", "r")
    return uids


def test_a_reader_sees_a_committed_change_after_refresh(root):
    [uid] = stored_for_a_reader(root, "first")
    box = tarvex.fetch(uid)
    assert box.value == "first"
    assert box.value == "first"
    subprocess.run([sys.executable, "-c", CHANGER, root, uid, "second"], env=child_env(), check=True, timeout=60)
    tarvex.refresh()
    assert tarvex.fetch(uid).value == "second"
    assert box.value == "second"


def test_a_deleted_instance_hands_out_nothing(workspace):
    box = Box("kept")
    assert box.value == "kept"
    tarvex.delete(box)
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        box.value


def made_with(*steps):
    """A memo type whose constructor applies each (name, value) in turn; a value
    of DELETE deletes the name."""

    def init(self):
        for name, value in steps:
            if value is DELETE:
                delattr(self, name)
            else:
                setattr(self, name, value)

    return memo_type("MadeWith", init)


DELETE = object()


def test_the_values_an_instance_was_made_with_are_handed_out_again(workspace):
    text = "made with this"
    made = made_with(("x", text), ("y", 2))()
    assert made.x is text
    assert made.y == 2


@pytest.mark.parametrize(
    "steps, expected",
    [
        ([("x", 1), ("x", 2)], 2),
        ([("x", 1), ("x", "two")], "two"),
        ([("x", 1), ("x", (1, 2))], (1, 2)),
        ([("x", 1), ("x", [1, 2])], [1, 2]),
        ([("x", "one"), ("x", {"k": 1})], {"k": 1}),
        ([("x", 1), ("x", True)], True),
    ],
)
def test_a_value_replaced_in_the_constructor_reads_as_the_last_one(workspace, steps, expected):
    made = made_with(*steps)()
    assert made.x == expected
    tarvex.commit()
    assert made.x == expected


def test_a_value_deleted_in_the_constructor_is_not_handed_out(workspace):
    made = made_with(("x", 1), ("y", "kept"), ("x", DELETE))()
    assert made.y == "kept"
    with exactly(AttributeError, "'memotests.MadeWith' object has no attribute 'x'"):
        made.x


class ReadsOnRelease:
    """Reads `box.value` when released: during a refresh, the language cache lets
    its wrappers go before the prefix moves to the new state."""

    def __init__(self, box, seen):
        self.box = box
        self.seen = seen

    def __del__(self):
        self.seen.append(self.box.value)


def test_a_value_read_while_a_refresh_runs_is_not_handed_out_after_it(root):
    uids = stored_for_a_reader(root, "first", "other")
    box = tarvex.fetch(uids[0])
    assert box.value == "first"
    seen = []
    # Only the language cache holds the other wrapper, and through it the reader.
    other = tarvex.fetch(uids[1])
    other._X__reads = ReadsOnRelease(box, seen)
    del other
    subprocess.run([sys.executable, "-c", CHANGER, root, uids[0], "second"], env=child_env(), check=True, timeout=60)
    tarvex.refresh()
    assert seen == ["first"]
    assert box.value == "second"


WIDE = [f"w{i}" for i in range(12)]


def wide(*late):
    """An instance with fields in its record (a, b, c) and `late` ones outside it,
    each read once so that its value is kept."""
    model = {"a": 1, "b": "two", "c": 3.0}

    def init(obj):
        for name, value in model.items():
            setattr(obj, name, value)

    made = memo_type("Wide", init)()
    for i, name in enumerate(late):
        setattr(made, name, i)
        model[name] = i
    for name in model:
        getattr(made, name)
    return made, model


def same(obj, model):
    for name, expected in model.items():
        value = getattr(obj, name)
        assert value == expected, (name, value, expected)
        # Stored lists and tuples read back as their own types.
        assert isinstance(expected, (list, tuple)) or type(value) is type(expected), (name, value, expected)


@pytest.mark.parametrize(
    "late, name, values",
    [
        ([], "a", [2, True, None, "text", 2**62, b"bytes", False, 0.5, 3]),
        ([], "b", ["x" * 10, "x" * 1000, "x" * 100000, "", b"b" * 5000]),
        (["d", "e"], "d", [True, 7, None, "late", False, [1, 2]]),
        (WIDE, "w5", [True, "x" * 3000, None, -(2**63), 1.0, False]),
        (WIDE, "w0", [False, 1, "w"]),
        (WIDE, "b", [None, 5]),
    ],
)
def test_an_assignment_leaves_the_other_fields_as_they_were(workspace, late, name, values):
    # Types that change the field's cell (packed or whole), values that grow.
    obj, model = wide(*late)
    for value in values:
        setattr(obj, name, value)
        model[name] = value
        same(obj, model)
    tarvex.commit()
    same(obj, model)


@pytest.mark.parametrize("late", [[], ["d"], WIDE])
def test_a_deletion_leaves_the_other_fields_as_they_were(workspace, late):
    obj, model = wide(*late)
    for name in list(model)[::-1]:
        delattr(obj, name)
        del model[name]
        same(obj, model)
        with exactly(AttributeError, f"'memotests.Wide' object has no attribute '{name}'"):
            getattr(obj, name)


def test_new_fields_added_one_by_one_leave_the_others_as_they_were(workspace):
    obj, model = wide()
    for i in range(40):
        name = f"n{i}"
        setattr(obj, name, "v" * i if i % 3 else i % 2 == 0)
        model[name] = getattr(obj, name)
        same(obj, model)


def test_a_field_assigned_by_a_name_made_at_run_time_reads_as_assigned(workspace):
    obj, model = wide("d")
    for name, value in [("a", 10), ("d", "made"), ("b", True)]:
        setattr(obj, "".join(list(name)), value)
        model[name] = value
        same(obj, model)
    tarvex.assign(obj, a=11, c="assigned", d=None)
    model.update(a=11, c="assigned", d=None)
    same(obj, model)


class Zone(datetime.tzinfo):
    """A zone one hour east whose offset, asked while a datetime is stored, runs `hook`."""

    def __init__(self, hook):
        self.hook = hook

    def utcoffset(self, dt):
        self.hook()
        return datetime.timedelta(hours=1)

    def dst(self, dt):
        return None


EAST = datetime.timezone(datetime.timedelta(hours=1))


@pytest.mark.parametrize("late", [[], ["d"], WIDE])
def test_a_conversion_reading_the_instance_being_assigned_keeps_nothing_old(workspace, late):
    obj, model = wide(*late)
    seen = []
    names = list(model)

    def hook():
        # Reads, and so keeps, every field's old value, the assigned one too.
        seen.append({name: getattr(obj, name) for name in names})

    for name in names:
        setattr(obj, name, datetime.datetime(2020, 1, 1, tzinfo=Zone(hook)))
        assert seen.pop() == model
        model[name] = datetime.datetime(2020, 1, 1, tzinfo=EAST)
        same(obj, model)


def test_a_conversion_assigning_other_fields_of_the_instance_is_seen(workspace):
    obj, model = wide("d", *WIDE)

    def hook():
        obj.b = "set by the hook"
        del obj.d
        obj.w3 = True
        obj.w11 = "x" * 5000

    obj.a = [datetime.time(1, 2, tzinfo=Zone(hook))]
    model.update(a=[datetime.time(1, 2, tzinfo=EAST)], b="set by the hook", w3=True, w11="x" * 5000)
    del model["d"]
    same(obj, model)


def test_a_conversion_assigning_the_field_being_assigned_is_overwritten(workspace):
    obj, model = wide("d")

    def hook():
        obj.d = "inner"
        assert obj.d == "inner"

    obj.d = datetime.datetime(2021, 5, 6, tzinfo=Zone(hook))
    model["d"] = datetime.datetime(2021, 5, 6, tzinfo=EAST)
    same(obj, model)


def test_a_failed_assignment_leaves_what_its_conversion_changed(workspace):
    obj, model = wide("d", *WIDE)

    def hook():
        obj.w2 = "changed before the failure"
        # Kept while the failing assignment runs.
        assert obj.a == model["a"]
        raise ValueError("no offset")

    with pytest.raises(AttributeError, match="Failed to call utcoffset method"):
        obj.a = datetime.datetime(2020, 1, 1, tzinfo=Zone(hook))
    model["w2"] = "changed before the failure"
    same(obj, model)
    with pytest.raises(AttributeError):
        obj.d = [1, object()]
    same(obj, model)


def test_a_conversion_renaming_the_field_being_assigned(workspace):
    obj, model = wide("d")
    kind = type(obj)

    def hook():
        assert obj.d == 0
        tarvex.rename_field(kind, "d", "e")

    obj.d = datetime.datetime(2020, 1, 1, tzinfo=Zone(hook))
    # The value went where the name pointed when the assignment began.
    del model["d"]
    model["e"] = datetime.datetime(2020, 1, 1, tzinfo=EAST)
    same(obj, model)
    with pytest.raises(AttributeError):
        obj.d


# A handle's first read of its record also keeps the plain values of the fields
# read before from instances of its class: each change below, made after that
# first read, must reach the reads of the fields that were read ahead then.


def trio(name):
    def init(obj, a, b, c):
        obj.a = a
        obj.b = b
        obj.c = c

    return memo_type(name, init)


def stored(made):
    tarvex.tags(made).add("kept")
    return tarvex.uuid(made)


def fresh(type_):
    """A new handle of a stored instance (1, "b before", 1.5) that has read
    nothing yet, its class having seen a, b and c read from another instance."""
    taught, uid = stored(type_(0, "taught", 0.5)), stored(type_(1, "b before", 1.5))
    # Held by nothing at the commit, both come back with new handles.
    tarvex.commit()
    other = tarvex.fetch(taught)
    assert (other.a, other.b, other.c) == (0, "taught", 0.5)
    return tarvex.fetch(uid)


def in_section(end):
    def change(obj):
        section = tarvex.begin_atomic()
        obj.b = "inside"
        obj.c = 2.5
        getattr(section, end)()

    return change


def on_thread(obj):
    writer = threading.Thread(target=lambda: (setattr(obj, "b", "from a thread"), setattr(obj, "c", 9.5)))
    writer.start()
    writer.join(10)


def renamed(obj):
    tarvex.rename_field(type(obj), "b", "r")
    assert obj.r == "b before"


def deleted(obj):
    tarvex.tags(obj).remove("kept")
    tarvex.delete(obj)


def tags_flushed(obj):
    tarvex.tags(obj).add("other")
    tarvex.commit()


NOTHING = object()
MISSING_B = (AttributeError, "'memotests.Ahead{}' object has no attribute 'b'")

# (change after the first read of a, expected b, expected c)
AHEAD_CHANGES = [
    ("assigned", lambda obj: setattr(obj, "b", "b after"), "b after", 1.5),
    ("assigned another type", lambda obj: (setattr(obj, "b", 42), setattr(obj, "c", "now text")), 42, "now text"),
    ("assigned none", lambda obj: setattr(obj, "b", None), None, 1.5),
    ("field deleted", lambda obj: delattr(obj, "b"), MISSING_B, 1.5),
    ("section closed", in_section("close"), "inside", 2.5),
    ("section cancelled", in_section("cancel"), "b before", 1.5),
    ("another thread", on_thread, "from a thread", 9.5),
    ("commit", lambda obj: tarvex.commit(), "b before", 1.5),
    ("tags flushed", tags_flushed, "b before", 1.5),
    ("renamed", renamed, MISSING_B, 1.5),
    ("instance deleted", deleted, (tarvex.ReferenceError, "Memo instance expired"),
     (tarvex.ReferenceError, "Memo instance expired")),
    ("closed", lambda obj: tarvex.close(), (RuntimeError, "Object is no longer accessible\n"),
     (RuntimeError, "Object is no longer accessible\n")),
]


@pytest.mark.parametrize("what, change, b, c", AHEAD_CHANGES, ids=[row[0] for row in AHEAD_CHANGES])
def test_a_change_after_a_first_read_reaches_the_fields_read_ahead(workspace, what, change, b, c):
    name = "".join(part.title() for part in what.split())
    obj = fresh(trio(f"Ahead{name}"))
    assert obj.a == 1
    change(obj)
    for field, expected in (("b", b), ("c", c)):
        if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], type):
            with exactly(expected[0], expected[1].format(name)):
                getattr(obj, field)
        else:
            value = getattr(obj, field)
            assert value == expected and type(value) is type(expected), (field, value)


def test_a_conversion_making_the_first_read_keeps_nothing_old_of_the_field_assigned(workspace):
    obj = fresh(trio("AheadConverted"))
    seen = []
    when = datetime.datetime(2020, 1, 2)
    # The zone's offset is asked while b is being assigned: the instance's first
    # read of a, inside it, reads b's old value ahead.
    obj.b = when.replace(tzinfo=Zone(lambda: seen.append((obj.a, obj.c))))
    assert seen and seen[0] == (1, 1.5)
    assert obj.b == when.replace(tzinfo=EAST)
    assert obj.c == 1.5


def test_fields_an_instance_does_not_hold_read_as_before_after_its_first_read(workspace):
    """The class read b and c from an instance holding them; another one's first
    read of a finds neither to read ahead: b is the class attribute, c the
    declared initialiser variable it does not hold, and a property stays one."""

    def init(obj, a, b=None, c=None):
        obj.a = a
        if b is not None:
            obj.b = b
        if c is not None:
            obj.c = c

    # The module memo_type names its types by.
    memo_type("AheadNotHeldModule")
    body = {"__module__": "memotests", "__init__": init, "b": "class b", "kind": property(lambda obj: obj.a + 10)}
    type_ = tarvex._wrap_memo_type(type("AheadNotHeld", (), body), py_init_vars=["a", "b", "c"])
    taught, uid = stored(type_(0, "held b", 0.5)), stored(type_(1))
    tarvex.commit()
    other = tarvex.fetch(taught)
    assert (other.a, other.b, other.c) == (0, "held b", 0.5)
    obj = tarvex.fetch(uid)
    assert obj.a == 1
    assert obj.b == "class b"
    with exactly(AttributeError, "'memotests.AheadNotHeld' object has no attribute 'c'"):
        obj.c
    assert obj.kind == 11
    obj.c = 2.5
    assert obj.c == 2.5


def test_a_first_read_of_one_field_of_a_reader_sees_the_others_refreshed(root):
    """A read-only reader's first read of `late` reads `value` ahead; another
    process's commit of `value` is what the reader sees after the refresh."""
    tarvex._init(path=root)
    tarvex.open("p")
    taught, box = Box("taught"), Box("first")
    taught.late, box.late = "t", "late"
    uids = [stored(taught), stored(box)]
    tarvex.commit()
    tarvex.close()
    del taught, box
    tarvex._init(path=root)
    tarvex.open("p", "r")
    other = tarvex.fetch(uids[0])
    assert (other.value, other.late) == ("taught", "t")
    box = tarvex.fetch(uids[1])
    assert box.late == "late"
    subprocess.run([sys.executable, "-c", CHANGER, root, uids[1], "second"], env=child_env(), check=True, timeout=60)
    tarvex.refresh()
    assert box.value == "second"
    assert box.late == "late"


PLAIN = [0, 7, -5, 2**40, -(2**62), 1.5, -0.0, "", "t", "é", "text", "other text", "a\x00b", "x" * 9, "zażółć ✓",
         b"", b"\x00bytes", True, False, None]
NOT_PLAIN = [[1, 2], (1, "x")]


class Modelled:
    """A few instances of one memo type beside dicts holding what each should
    hold: reads, assignments (by names made at run time too, several at once,
    by conversions that read and assign the same instance, failing ones),
    deletions, values of growing size and changing type over many fields,
    interleaved with commits, atomic sections closed or cancelled, renames of a
    field, instances deleted and made anew, instances fetched again with new
    handles and a close and reopen of the prefix.
    Every field of the instance is read after each step, or a few of them."""

    def __init__(self, seed, some_reads=False):
        import random

        self.rng = random.Random(seed)
        # Only a few fields read after each step: the others were read ahead, or not.
        self.some_reads = some_reads
        self.type = memo_type(f"Modelled{seed}{'Some' if some_reads else ''}", lambda obj: setattr(obj, "f0", 0))
        self.objs = [self.make() for _ in range(4)]
        self.uids = [tarvex.uuid(obj) for obj in self.objs]
        self.models = [{"f0": 0} for _ in self.objs]
        self.names = ["f0", "f1", "f2", "f3"] + [f"w{i}" for i in range(10)]
        # The names the class surely has: those assigned outside a section.
        self.stored = {"f0"}
        self.sections = []

    def make(self):
        obj = self.type()
        tarvex.tags(obj).add("kept")
        return obj

    def key(self, name):
        # A new string is found by its text, an interned one by its key.
        return "".join(list(name)) if self.rng.random() < 0.3 else name

    def check(self, i, name):
        obj, model = self.objs[i], self.models[i]
        key = self.key(name)
        if name not in model:
            with pytest.raises(AttributeError):
                getattr(obj, key)
            return
        value, expected = getattr(obj, key), model[name]
        assert value == expected, (name, value, expected)
        if not isinstance(expected, (list, tuple)):
            assert type(value) is type(expected), (name, value, expected)

    def value(self):
        roll = self.rng.random()
        if roll < 0.7:
            return self.rng.choice(PLAIN)
        if roll < 0.85:
            # Growing values: a longer text or bytes takes new storage.
            size = self.rng.choice([1, 50, 700, 5000, 40000])
            return self.rng.choice(["t" * size, "ł" * size, b"b" * size])
        return self.rng.choice(NOT_PLAIN)

    def assigned(self, i, name, value):
        self.models[i][name] = value
        if not self.sections:
            self.stored.add(name)

    def assign(self, i):
        name, value = self.rng.choice(self.names), self.value()
        setattr(self.objs[i], self.key(name), value)
        self.assigned(i, name, value)

    def assign_several(self, i):
        values = {name: self.value() for name in self.rng.sample(self.names, 3)}
        tarvex.assign(self.objs[i], **values)
        for name, value in values.items():
            self.assigned(i, name, value)

    def hook(self, i, assigning, fail=False):
        """A zone whose offset, asked while a datetime is stored, reads every field
        of instance i (as they were: the one being assigned too), may assign
        another one and may fail."""
        other, value = self.rng.choice(self.names), self.value()
        change = fail or self.rng.random() < 0.5

        def run():
            for name in self.names:
                self.check(i, name)
            if change and other != assigning:
                setattr(self.objs[i], other, value)
                self.assigned(i, other, value)
            if fail:
                raise ValueError("no offset")

        return Zone(run)

    def assign_converted(self, i):
        name = self.rng.choice(self.names)
        when = datetime.datetime(2020, 1, 1 + self.rng.randrange(28))
        setattr(self.objs[i], name, when.replace(tzinfo=self.hook(i, name)))
        self.assigned(i, name, when.replace(tzinfo=EAST))

    def assign_failing(self, i):
        name = self.rng.choice(self.names)
        with pytest.raises(AttributeError, match="Failed to call utcoffset method"):
            setattr(self.objs[i], name, datetime.datetime(2020, 1, 1, tzinfo=self.hook(i, name, fail=True)))

    def delete(self, i):
        name = self.rng.choice(self.names)
        if name in self.models[i]:
            delattr(self.objs[i], self.key(name))
            del self.models[i][name]

    def replace(self, i):
        old = self.objs[i]
        tarvex.tags(old).remove("kept")
        tarvex.delete(old)
        with exactly(tarvex.ReferenceError, "Memo instance expired"):
            old.f0
        self.objs[i] = self.make()
        self.uids[i] = tarvex.uuid(self.objs[i])
        self.models[i] = {"f0": 0}

    def end_section(self):
        section, before = self.sections.pop()
        if self.rng.random() < 0.5:
            section.cancel()
            self.models[:] = before
        else:
            section.close()

    def rename(self, step):
        old, new = self.rng.choice(sorted(self.stored)), f"r{step}"
        tarvex.rename_field(self.type, old, new)
        self.names[self.names.index(old)] = new
        self.stored.remove(old)
        self.stored.add(new)
        for model in self.models:
            if old in model:
                model[new] = model.pop(old)

    def reopen(self):
        tarvex.commit()
        self.objs.clear()
        tarvex.close("p")
        tarvex.open("p")
        self.objs.extend(tarvex.fetch(uid) for uid in self.uids)

    def refetch(self):
        # Held by nothing at the commit, the instances come back with new handles
        # that read every member from the record.
        self.objs.clear()
        tarvex.commit()
        self.objs.extend(tarvex.fetch(uid) for uid in self.uids)

    def step(self, step):
        i = self.rng.randrange(len(self.objs))
        op = self.rng.random()
        outside = not self.sections
        if op < 0.4:
            self.check(i, self.rng.choice(self.names))
        elif op < 0.6:
            self.assign(i)
        elif op < 0.64:
            self.assign_several(i)
        elif op < 0.68:
            self.assign_converted(i)
        elif op < 0.7:
            self.assign_failing(i)
        elif op < 0.77:
            self.delete(i)
        elif op < 0.81 and outside:
            tarvex.commit()
        elif op < 0.86 and len(self.sections) < 2:
            self.sections.append((tarvex.begin_atomic(), [dict(m) for m in self.models]))
        elif op < 0.91 and self.sections:
            self.end_section()
        elif op < 0.94 and outside:
            self.rename(step)
        elif op < 0.95 and outside:
            self.reopen()
        elif op < 0.96 and outside:
            self.refetch()
        elif op < 0.98 and outside:
            self.replace(i)
        names = self.rng.sample(self.names, self.rng.randint(1, 3)) if self.some_reads else self.names
        for name in names:
            self.check(i, name)


@pytest.mark.parametrize("some_reads", [False, True])
@pytest.mark.parametrize("seed", range(6))
def test_reads_interleaved_with_changes_match_a_plain_model(workspace, seed, some_reads):
    model = Modelled(seed, some_reads)
    try:
        for step in range(600):
            model.step(step)
    finally:
        # A failed step leaves no section open for the tests after it.
        while model.sections:
            model.sections.pop()[0].cancel()


# Sets the box named by argv[2] to texts counting up to argv[3], one commit each,
# then prints the state number of the last one.
COUNTER = """
import sys, time
import tarvex
from memo_classes import Box
tarvex._init(path=sys.argv[1], config={"autocommit": False})
tarvex.open("p")
box = tarvex.fetch(sys.argv[2])
for k in range(1, int(sys.argv[3]) + 1):
    box.value = "%06d" % k
    tarvex.commit()
    time.sleep(0.002)
print(tarvex.get_state_num("p", True), flush=True)
"""


def test_threads_reading_a_kept_text_beside_the_refresh_thread_never_go_back(root):
    """Each thread reads the same instance over and over (a kept value, handed out
    without the API mutex while nothing else is inside the store) while the
    refresh thread takes another process's commits in: the values a thread sees
    only move forward, and once the last commit is in, every thread sees it."""
    [uid] = stored_for_a_reader(root, "000000")
    box = tarvex.fetch(uid)
    count = 300
    writer = subprocess.Popen(
        [sys.executable, "-c", COUNTER, root, uid, str(count)], env=child_env(), stdout=subprocess.PIPE, text=True
    )
    done = threading.Event()
    errors = []
    seen = [set() for _ in range(3)]

    def reader(mine):
        last = 0
        while not done.is_set():
            value = box.value
            k = int(value)
            if value != "%06d" % k or k < last:
                errors.append((last, value))
            last = k
            mine.add(k)

    threads = [threading.Thread(target=reader, args=(s,)) for s in seen]
    for t in threads:
        t.start()
    out, _ = writer.communicate(timeout=120)
    final = int(out.split()[-1])
    deadline = time.monotonic() + 30
    while tarvex.get_state_num("p") < final and time.monotonic() < deadline:
        time.sleep(0.01)
    done.set()
    for t in threads:
        t.join(30)
    assert writer.returncode == 0
    assert errors[:5] == []
    assert tarvex.get_state_num("p") >= final
    last_reads = []
    read = threading.Thread(target=lambda: last_reads.append(box.value))
    read.start()
    read.join(10)
    assert last_reads == ["%06d" % count]
    assert box.value == "%06d" % count
    # The reads went on while commits came in.
    assert all(len(s) > 1 for s in seen)


@pytest.mark.parametrize("mode", ["rw", "r"])
@pytest.mark.parametrize("how", ["cleared", "evicted by a walk"])
def test_a_kept_value_is_let_go_with_its_wrapper(root, mode, how):
    tarvex._init(path=root, config={"lang_cache_size": 128})
    tarvex.open("p")
    boxes = [Box(f"text {i}") for i in range(300)]
    for box in boxes:
        tarvex.tags(box).add("kept")
    tarvex.commit()
    first = tarvex.uuid(boxes[0])
    del box
    del boxes
    tarvex.close()
    tarvex._init(path=root, config={"lang_cache_size": 128})
    tarvex.open("p", mode)
    box = tarvex.fetch(first)
    value = box.value
    assert box.value is value
    held = sys.getrefcount(value)
    del box
    if how == "cleared":
        tarvex.clear_cache()
    else:
        assert sorted(x.value for x in tarvex.find(Box)) == sorted(f"text {i}" for i in range(300))
    # The instance kept one reference, and gave it back as its wrapper went.
    assert sys.getrefcount(value) == held - 1
    again = tarvex.fetch(first)
    assert again.value == "text 0" and again.value is not value


# Makes boxes of texts made at run time in "p" (argv[1]: "rw", or "r" after a first
# run made them), reads each twice so that its value is kept, and leaves the wrappers
# where argv[2] says when the process ends: their deallocs then run while the
# interpreter finalises, or not at all.
EXIT_HOLDER = """
import gc, sys, threading
import tarvex
from memo_classes import Box
tarvex._init(path=".", config={"lang_cache_size": 128})
tarvex.open("p", sys.argv[1])
if sys.argv[1] == "rw":
    boxes = [Box("text %d" % i) for i in range(200)]
    for box in boxes:
        tarvex.tags(box).add("kept")
    tarvex.commit()
else:
    boxes = list(tarvex.find("kept"))
for box in boxes:
    assert box.value is box.value
where = sys.argv[2]
if where == "a cycle":
    class Holder:
        pass
    holder = Holder()
    holder.me = holder
    holder.boxes = boxes
    del holder
    gc.disable()
elif where == "a thread":
    started = threading.Event()
    def hold(boxes=boxes):
        started.set()
        threading.Event().wait(60)
    threading.Thread(target=hold, daemon=True).start()
    started.wait()
elif where == "after close":
    tarvex.close()
print("ok")
"""


@pytest.mark.parametrize("where", ["a global", "a cycle", "a thread", "after close"])
def test_wrappers_with_kept_values_at_interpreter_exit(root, child, where):
    for mode in ["rw", "r"]:
        proc = child.run(EXIT_HOLDER, mode, where, timeout=60)
        assert proc.stdout == "ok\n", proc.stderr
        assert proc.stderr == ""


def test_kept_values_are_let_go_by_wrappers_dropped_on_other_threads(workspace):
    # Texts made at run time: counted references tell whether each went.
    values = ["text %d" % i for i in range(40)]
    boxes = [Box(v) for v in values]
    for box in boxes:
        tarvex.tags(box).add("kept")
    uids = [tarvex.uuid(box) for box in boxes]
    del box, boxes
    tarvex.commit()
    tarvex.clear_cache()
    held = [sys.getrefcount(v) for v in values]
    errors = []

    def read(part):
        try:
            for _ in range(20):
                boxes = [tarvex.fetch(u) for u in part]
                for box in boxes:
                    assert box.value is box.value
                del box, boxes
                tarvex.clear_cache()
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=read, args=(uids[i::4],)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    tarvex.clear_cache()
    # Every kept reference went with its wrapper, whichever thread dropped it.
    assert [sys.getrefcount(v) for v in values] == held
