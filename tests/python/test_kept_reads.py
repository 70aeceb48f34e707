"""Plain values an instance hands out again: a read after a change, a cancelled
section, a rollback or a refresh gives what is stored now."""

import datetime
import os
import random
import subprocess
import sys
import threading
import time

import pytest

import tarvex
from conftest import exactly, on_threads
from held_models import FetchedAnew, SectionEnds, StoredRenames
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


# A conversion assigning the field being assigned where the instance holds no
# value for it yet, or a value of another kind (so the inner assignment gives
# it another place than the one the outer one found before it ran): the outer
# value must win, as it does over a value of the same kind.
@pytest.mark.parametrize(
    "late, name, inner",
    [
        ([], "new", 0),
        ([], "new", "inner"),
        ([], "new", None),
        (["d"], "new", 2.5),
        ([], "c", True),
        (["d"], "d", None),
    ],
)
def test_a_conversion_giving_the_field_being_assigned_another_place_is_overwritten(workspace, late, name, inner):
    obj, model = wide(*late)
    tarvex.tags(obj).add("kept")

    def hook():
        setattr(obj, name, inner)

    setattr(obj, name, datetime.datetime(2021, 5, 6, tzinfo=Zone(hook)))
    model[name] = datetime.datetime(2021, 5, 6, tzinfo=EAST)
    same(obj, model)
    # And so it is stored: a new handle reads every member from the record.
    uid = tarvex.uuid(obj)
    del obj
    tarvex.commit()
    same(tarvex.fetch(uid), model)


@pytest.mark.parametrize(
    "late, name, inner",
    [
        # A value of another kind gives the name a location of another fidelity.
        ([], "a", True),
        (["d"], "d", False),
        ([], "c", None),
        # Same kind: the name's locations stay; a new field changes the class only.
        ([], "a", "inner"),
        (["d"], "d", 5),
        ([], "b", ("fresh", 1)),
    ],
)
def test_a_conversion_changing_the_names_under_an_assignment_reads_as_stored(workspace, late, name, inner):
    obj, model = wide(*late)
    tarvex.tags(obj).add("kept")
    held = [obj]

    def hook():
        if isinstance(inner, tuple):
            setattr(held[0], *inner)
        else:
            setattr(held[0], name, inner)

    setattr(obj, name, datetime.datetime(2021, 5, 6, tzinfo=Zone(hook)))
    first = getattr(obj, name)
    assert getattr(obj, name) == first
    others = {other: getattr(obj, other) for other in model if other != name}
    # Held by nothing at the commit, the instance comes back with a new handle
    # that reads every member from the record.
    uid = tarvex.uuid(obj)
    del obj, held[:]
    tarvex.commit()
    fresh = tarvex.fetch(uid)
    again = getattr(fresh, name)
    assert (type(again), again) == (type(first), first)
    assert {other: getattr(fresh, other) for other in others} == others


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
    # The value goes where the name points once the conversion ran: the renamed
    # field keeps what it held, and the name reads what was assigned to it.
    model["e"] = model.pop("d")
    model["d"] = datetime.datetime(2020, 1, 1, tzinfo=EAST)
    same(obj, model)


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


KINDS_BEFORE = {"a": 1, "b": "b before", "c": 1.5, "d": True, "e": None}


def five(name):
    def init(obj, **values):
        for field, value in values.items():
            setattr(obj, field, value)

    return memo_type(name, init)


# (change after the first read, the fields it leaves changed)
KIND_CHANGES = [
    ("assigned", lambda obj: (setattr(obj, "b", 42), setattr(obj, "d", "now text")), {"b": 42, "d": "now text"}),
    ("section cancelled", in_section("cancel"), {}),
    ("section closed", in_section("close"), {"b": "inside", "c": 2.5}),
    ("commit", lambda obj: tarvex.commit(), {}),
]


@pytest.mark.parametrize("first", sorted(KINDS_BEFORE))
@pytest.mark.parametrize("what, change, changed", KIND_CHANGES, ids=[row[0] for row in KIND_CHANGES])
def test_a_first_read_of_any_kind_then_a_change_reaches_every_field(workspace, first, what, change, changed):
    """A handle's first read is of an int, a str, a float, a bool or None, the
    others read ahead with it: after a change each field reads as stored."""
    type_ = five("Kinds" + first.upper() + "".join(part.title() for part in what.split()))
    taught, uid = stored(type_(a=0, b="taught", c=0.5, d=False, e=None)), stored(type_(**KINDS_BEFORE))
    tarvex.commit()
    other = tarvex.fetch(taught)
    assert [getattr(other, field) for field in sorted(KINDS_BEFORE)] == [0, "taught", 0.5, False, None]
    obj = tarvex.fetch(uid)
    read = getattr(obj, first)
    assert read == KINDS_BEFORE[first] and type(read) is type(KINDS_BEFORE[first])
    change(obj)
    expected = dict(KINDS_BEFORE, **changed)
    for field in sorted(expected):
        value = getattr(obj, field)
        assert value == expected[field] and type(value) is type(expected[field]), (field, value)
        # The second read hands out what the first gave.
        assert getattr(obj, field) is value, field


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


class Modelled(FetchedAnew, SectionEnds, StoredRenames):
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

    def reopen(self):
        tarvex.commit()
        self.objs.clear()
        tarvex.close("p")
        tarvex.open("p")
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
            # Held by nothing at the commit, the instances come back with new handles
            # that read every member from the record.
            self.fresh()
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


def read_beside_writer(threads, writer, done):
    """Runs the reader threads while the writer process commits, until this
    process has taken in the writer's last state (or 30 s), then stops them;
    the writer's last state."""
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
    return final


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

    final = read_beside_writer([threading.Thread(target=reader, args=(s,)) for s in seen], writer, done)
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


# Reads ahead under concurrent and outside change, and of records that do not
# decode: what each read gives is what the same read gives with nothing read ahead.

# As COUNTER, with the box's `late` field set to the same text before `value`.
LATE_COUNTER = COUNTER.replace("    box.value = ", '    box.late = "%06d" % k\n    box.value = ')


def test_threads_reading_one_field_first_after_each_refresh_never_go_back(root):
    """Each refresh moves the reads on: a thread's read of `late` after it is a
    first read, which reads `value` ahead. Commits come in meanwhile; the value a
    thread sees never goes back behind the `late` it read just before, and once
    the last commit is in, every thread sees it."""
    tarvex._init(path=root)
    tarvex.open("p")
    taught, box = Box("000000"), Box("000000")
    taught.late = box.late = "000000"
    uids = [stored(taught), stored(box)]
    tarvex.commit()
    tarvex.close()
    del taught, box
    tarvex._init(path=root)
    tarvex.open("p", "r")
    other = tarvex.fetch(uids[0])
    assert (other.late, other.value) == ("000000", "000000")
    box = tarvex.fetch(uids[1])
    count = 200
    writer = subprocess.Popen(
        [sys.executable, "-c", LATE_COUNTER, root, uids[1], str(count)], env=child_env(), stdout=subprocess.PIPE,
        text=True,
    )
    done = threading.Event()
    errors = []

    def reader():
        while not done.is_set():
            late = int(box.late)
            value = int(box.value)
            # `late` is committed before `value`: a value behind it is stale.
            if value < late:
                errors.append((late, value))

    final = read_beside_writer([threading.Thread(target=reader) for _ in range(3)], writer, done)
    assert writer.returncode == 0
    assert errors[:5] == []
    last = []
    read = threading.Thread(target=lambda: last.append((box.late, box.value)))
    read.start()
    read.join(10)
    assert last == [("%06d" % count, "%06d" % count)]


@pytest.mark.timeout(60)
def test_threads_making_first_reads_beside_a_writer_see_its_last_values(workspace):
    """Readers make first reads over and over (a cancelled section moves every
    handle's reads on) while a writer thread assigns b, then c, round by round:
    a reader never sees b behind the c it read before it, nor a field go back a
    round, and after the writer ends every reader sees its last round."""
    type_ = trio("AheadThreads")
    objs = [type_(0, "0", 0.0) for _ in range(4)]
    for obj in objs:
        assert (obj.a, obj.b, obj.c) == (0, "0", 0.0)
    rounds = 150
    done = threading.Event()
    errors = []

    def writer():
        for r in range(1, rounds + 1):
            for obj in objs:
                obj.b = str(r)
                obj.c = float(r)

    def mover():
        while not done.is_set():
            tarvex.begin_atomic().cancel()
            time.sleep(0.001)

    def reader(order):
        last = [(0, 0)] * len(objs)
        while not done.is_set():
            for i, obj in enumerate(objs):
                seen = {name: getattr(obj, name) for name in order}
                b, c = int(seen["b"]), int(seen["c"])
                # A round's b is assigned before its c: read after c, b is not behind it.
                behind = order.index("c") < order.index("b") and b < c
                if seen["a"] != 0 or b < last[i][0] or c < last[i][1] or behind:
                    errors.append((order, last[i], seen))
                last[i] = (b, c)

    readers = [threading.Thread(target=reader, args=(order,)) for order in ("abc", "bca", "cab")]
    threads = readers + [threading.Thread(target=mover)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for t in threads:
            t.start()
        write = threading.Thread(target=writer)
        write.start()
        write.join(60)
    finally:
        done.set()
        for t in threads:
            t.join(30)
        sys.setswitchinterval(interval)
    assert errors[:5] == []
    finals = []
    read = threading.Thread(target=lambda: finals.extend((o.a, o.b, o.c) for o in objs))
    read.start()
    read.join(10)
    assert finals == [(0, str(rounds), float(rounds))] * len(objs)


def stored_patched(root, damage, *values):
    """Items (a, b) of the values, `c` set to 2.5 on each, committed; then the
    stored bytes of the text MARKED (the b of one of them) damaged by `damage`,
    and the prefix opened again read-only. Their uuids."""
    from memo_classes import Item

    tarvex._init(path=root)
    tarvex.open("p")
    items = [Item(*value) for value in values]
    for item in items:
        item.c = 2.5
    uids = [stored(item) for item in items]
    tarvex.commit()
    tarvex.close()
    del items, item
    path = os.path.join(root, "p.tvx")
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at = data.find(MARKED.encode())
    assert at > 0 and data.find(MARKED.encode(), at + 1) < 0
    damage(data, at)
    with open(path, "wb") as f:
        f.write(data)
    tarvex._init(path=root)
    tarvex.open("p", "r")
    return uids


MARKED = "QZ" * 20


def bad_utf8(data, at):
    data[at] = 0xFF


def bad_length(data, at):
    # The length before the text: longer than the text's allocation.
    assert data[at - 1] == len(MARKED)
    data[at - 1] = 0x7F


def length_one_past(data, at):
    # The text's allocation holds its length byte and its text exactly.
    assert data[at - 1] == len(MARKED)
    data[at - 1] = len(MARKED) + 1


@pytest.mark.parametrize(
    "damage, message",
    [
        (bad_utf8, "Failed to convert to string\n"),
        (bad_length, "Data decoding error: corrupt data detected\n"),
        (length_one_past, "Data decoding error: corrupt data detected\n"),
    ],
    ids=["utf8", "length", "length_one_past"],
)
def test_a_damaged_text_fails_at_its_own_read_only(root, damage, message):
    """The class read a, b and c from a sound instance; a damaged one's first read
    of a reads its b ahead and meets the damage: a and c read as stored, and the
    error comes at the read of b, every time, as on a handle that read b first."""
    taught, uid, first = stored_patched(root, damage, (0, "sound"), (1, MARKED), (1, "sound " * 5))
    other = tarvex.fetch(taught)
    assert (other.a, other.b, other.c) == (0, "sound", 2.5)
    damaged = tarvex.fetch(uid)
    assert damaged.a == 1
    assert damaged.c == 2.5
    for _ in range(2):
        with exactly(RuntimeError, message):
            damaged.b
    assert damaged.a == 1
    # The sound instance beside it reads ahead as before.
    again = tarvex.fetch(first)
    assert (again.a, again.b, again.c) == (1, "sound " * 5, 2.5)


def test_what_an_instance_does_not_hold_reads_as_on_an_untaught_class(workspace):
    """An instance whose b is deleted (after the commit that stored it), whose b
    holds a list, or without b at all, reads b as it did before the class learnt
    to read b ahead: the error with its exact text, the list, the class's own
    attribute, whatever a descriptor or __getattr__ gives."""

    class Ahead:
        def __init__(self, a, **more):
            self.a = a
            for name, value in more.items():
                setattr(self, name, value)

        # Not a stored field of any instance below.
        kind = property(lambda self: "kind of " + str(self.a))
        d = "class d"

        def __getattr__(self, name):
            return "dynamic " + name

    Ahead.__module__ = "memotests"
    memo_type("AheadHeldModule")
    type_ = tarvex._wrap_memo_type(Ahead, py_init_vars=["a", "c"])
    made = {
        "taught": type_(0, b="b", c="c", e="e"),
        "deleted": type_(1, b="b", c="c", e="e"),
        "list": type_(2, b=[1, "x"], c="c", e="e"),
        "none": type_(3),
    }
    uids = {name: stored(obj) for name, obj in made.items()}
    del made["deleted"].b, made["deleted"].c
    tarvex.commit()
    made.clear()

    def reads(obj):
        seen = []
        for name in ("a", "b", "c", "d", "e", "kind"):
            try:
                seen.append((name, getattr(obj, name)))
            except AttributeError as error:
                seen.append((name, type(error), str(error)))
        return seen

    untaught = {name: reads(tarvex.fetch(uid)) for name, uid in uids.items() if name != "taught"}
    tarvex.commit()
    assert reads(tarvex.fetch(uids["taught"]))[:3] == [("a", 0), ("b", "b"), ("c", "c")]
    for name, before in untaught.items():
        # Nothing holds them: new handles, whose first read is of a.
        tarvex.commit()
        assert reads(tarvex.fetch(uids[name])) == before, name
    assert untaught["deleted"][1:3] == [
        ("b", AttributeError, "'memotests.Ahead' object has no attribute 'b'"),
        ("c", AttributeError, "'memotests.Ahead' object has no attribute 'c'"),
    ]


def test_instances_of_one_type_in_two_prefixes_read_ahead_their_own_fields(root):
    """The type's fields lie in other cells in each prefix: what its class in one
    prefix learnt is never read from an instance of the other."""
    tarvex._init(path=root)
    tarvex.open("p")

    def init(obj, **fields):
        for name, value in fields.items():
            setattr(obj, name, value)

    type_ = memo_type("AheadTwoPrefixes", init)
    uids = {"p": [stored(type_(a=1, b="p b", c=1.5)) for _ in range(2)]}
    tarvex.open("q")
    uids["q"] = [stored(type_(d="q d", c=2.5, a=2)) for _ in range(2)]
    tarvex.commit("p")
    tarvex.commit("q")
    p, q = tarvex.fetch(uids["p"][0]), tarvex.fetch(uids["q"][0])
    assert (p.a, p.b, p.c) == (1, "p b", 1.5)
    assert (q.c, q.d, q.a) == (2.5, "q d", 2)
    del p, q
    tarvex.commit("p")
    tarvex.commit("q")
    for name, reads in [("p", ["a", "c", "b"]), ("q", ["a", "d", "c"])]:
        for uid in uids[name]:
            obj = tarvex.fetch(uid)
            expected = {"a": 1, "b": "p b", "c": 1.5} if name == "p" else {"a": 2, "c": 2.5, "d": "q d"}
            assert {field: getattr(obj, field) for field in reads} == expected
            missing = "d" if name == "p" else "b"
            with exactly(AttributeError, f"'memotests.AheadTwoPrefixes' object has no attribute '{missing}'"):
                getattr(obj, missing)


# Applies the changes in argv[2] (a list of (uid, name, value) assignments, None
# as the uid for a rename of name to value, DELETE as the value for a deletion)
# to "p" of the root argv[1], committing after each group.
REFRESH_CHANGER = """
import ast, sys
import tarvex
from test_memo import memo_type
kind = memo_type("AheadRefreshModel")
tarvex._init(path=sys.argv[1])
tarvex.open("p")
for group in ast.literal_eval(sys.argv[2]):
    for uid, name, value in group:
        if uid is None:
            tarvex.rename_field(kind, name, value)
        elif value == "DELETE":
            delattr(tarvex.fetch(uid), name)
        else:
            setattr(tarvex.fetch(uid), name, value)
    tarvex.commit()
"""

REFRESH_PLAIN = [0, 7, -(2**62), 1.5, -0.0, "", "t", "text", "zażółć", "x" * 300, b"", b"\x00b", True, False, None]


@pytest.mark.parametrize("seed", range(3))
def test_a_reader_refreshing_over_another_process_changes_matches_a_plain_model(root, seed):
    """A read-only reader holds some instances (their values read, or read ahead,
    before each refresh) and fetches the others anew; another process assigns,
    deletes and renames fields between its refreshes. After each refresh every
    instance reads as the model says, fields read in a random order."""
    import random

    rng = random.Random(seed)
    names = [f"f{i}" for i in range(6)]
    kind = memo_type("AheadRefreshModel")
    tarvex._init(path=root)
    tarvex.open("p")
    models = [{name: rng.choice(REFRESH_PLAIN) for name in names} for _ in range(6)]
    objs = [kind() for _ in models]
    for obj, model in zip(objs, models):
        for name, value in model.items():
            setattr(obj, name, value)
    uids = [stored(obj) for obj in objs]
    tarvex.commit()
    tarvex.close()
    del objs, obj
    tarvex._init(path=root)
    tarvex.open("p", "r")
    held = {i: tarvex.fetch(uids[i]) for i in range(0, len(uids), 2)}

    def check(i, obj, fields):
        for name in fields:
            if name in models[i]:
                value, expected = getattr(obj, name), models[i][name]
                assert value == expected and type(value) is type(expected), (seed, i, name, value, expected)
            else:
                with exactly(AttributeError, f"'memotests.AheadRefreshModel' object has no attribute '{name}'"):
                    getattr(obj, name)

    for step in range(6):
        # Reads before the changes: first reads keep what they read ahead.
        for i, obj in held.items():
            check(i, obj, rng.sample(names, rng.randint(1, 2)))
        groups = []
        for _ in range(rng.randint(1, 2)):
            group = []
            for _ in range(rng.randint(1, 5)):
                i, name, roll = rng.randrange(len(uids)), rng.choice(names), rng.random()
                if roll < 0.1:
                    new = f"{name}r{step}"
                    group.append((None, name, new))
                    names[names.index(name)] = new
                    for model in models:
                        if name in model:
                            model[new] = model.pop(name)
                elif roll < 0.25 and name in models[i]:
                    group.append((uids[i], name, "DELETE"))
                    del models[i][name]
                else:
                    value = rng.choice(REFRESH_PLAIN)
                    group.append((uids[i], name, value))
                    models[i][name] = value
            groups.append(group)
        subprocess.run(
            [sys.executable, "-c", REFRESH_CHANGER, root, repr(groups)], env=child_env(), check=True, timeout=60
        )
        tarvex.refresh()
        for i in range(len(uids)):
            obj = held.get(i) or tarvex.fetch(uids[i])
            order = names[:]
            rng.shuffle(order)
            check(i, obj, order)
            check(i, obj, order)
            del obj


@pytest.mark.parametrize("end, b, c", [("close", "inside", 2.5), ("cancel", "b before", 1.5)])
def test_a_first_read_inside_a_section_reads_ahead_what_its_end_leaves(workspace, end, b, c):
    """Inside a section, after changes to b and c, a cancelled inner section moves
    the reads on: the next read of a is a first read, which reads the section's b
    and c ahead. Once the section ends, b and c read as its end leaves them."""
    obj = fresh(trio(f"AheadInSection{end.title()}"))
    section = tarvex.begin_atomic()
    obj.b = "inside"
    obj.c = 2.5
    tarvex.begin_atomic().cancel()
    assert obj.a == 1
    assert (obj.b, obj.c) == ("inside", 2.5)
    assert obj.a == 1
    getattr(section, end)()
    assert (obj.b, obj.c) == (b, c)
    assert obj.a == 1


def test_a_first_read_while_a_refresh_runs_reads_nothing_ahead_for_after_it(root):
    """As the read while a refresh runs above, this one the box's first read: it
    reads `late` ahead in the state the refresh leaves; after the refresh both
    fields read as the other process committed them."""
    tarvex._init(path=root)
    tarvex.open("p")
    made = [Box("000000") for _ in range(3)]
    for box in made:
        box.late = "000000"
    uids = [stored(box) for box in made]
    tarvex.commit()
    tarvex.close()
    del made, box
    tarvex._init(path=root)
    tarvex.open("p", "r")
    taught = tarvex.fetch(uids[0])
    assert (taught.value, taught.late) == ("000000", "000000")
    # Nothing read from it yet.
    box = tarvex.fetch(uids[1])
    seen = []
    other = tarvex.fetch(uids[2])
    other._X__reads = ReadsOnRelease(box, seen)
    del other
    subprocess.run([sys.executable, "-c", LATE_COUNTER, root, uids[1], "1"], env=child_env(), check=True,
                   timeout=60, stdout=subprocess.DEVNULL)
    tarvex.refresh()
    assert seen == ["000000"]
    assert box.late == "000001"
    assert box.value == "000001"


INSIDE = "tvx.commit cannot run inside a change of prefix: p\n"


@pytest.mark.timeout(60)
def test_assignments_on_threads_know_their_own_changes_only(workspace):
    # Each thread assigns its own objects, word-held values and datetimes whose
    # conversion lets the other threads run and tries a commit (refused: it runs
    # inside that thread's change); lists of datetimes take a second change
    # inside the first. A thread of its own commits meanwhile: no change of
    # another thread is its own, so none is refused.
    objs = [[Box(0) for _ in range(3)] for _ in range(3)]
    tarvex.commit()
    models = [[0] * 3 for _ in range(3)]
    refused = [[] for _ in range(3)]
    done = threading.Event()
    commits = []

    def work(t):
        rng = random.Random(t)

        def hook():
            time.sleep(0)
            try:
                tarvex.commit()
            except RuntimeError as error:
                refused[t].append(str(error))

        for step in range(60):
            i = rng.randrange(3)
            kind = rng.randrange(3)
            if kind == 0:
                value = rng.choice([step, -(2**63), 0.5 * step, True, None])
            elif kind == 1:
                value = datetime.datetime(2020, 1, 1 + step % 28, tzinfo=Zone(hook))
            else:
                value = [datetime.datetime(2021, 2, 1 + step % 28, tzinfo=Zone(hook))]
            objs[t][i].value = value
            models[t][i] = value
            got = objs[t][i].value
            assert (list(got) if kind == 2 else got) == value

    def commit():
        while not done.is_set():
            tarvex.commit()
            commits.append(1)
            time.sleep(0)

    committer = threading.Thread(target=commit)
    committer.start()
    try:
        on_threads(work, [(t,) for t in range(3)], 1e-5)
    finally:
        done.set()
        committer.join()
    tarvex.commit()
    assert commits
    for t in range(3):
        assert refused[t] and set(refused[t]) == {INSIDE}, refused[t][:3]
        for obj, value in zip(objs[t], models[t]):
            got = obj.value
            assert (list(got) if isinstance(value, list) else got) == value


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
