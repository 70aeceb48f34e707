"""Assignments a memo constructor makes to its own instance, before the instance
has a record: what they leave in the record, what they refuse, and how they meet
a prefix closed, an atomic section begun or ended, and another thread, all inside
the constructor."""

import datetime
import threading
import time

import pytest

import tarvex
from conftest import exactly


class _Box:
    def __init__(self, v):
        self.v = v


Box = tarvex._wrap_memo_type(_Box, id="ctor.Box")


class _Steps:
    """Runs ("set", name, value), ("del", name), ("read", name, seen) and
    ("try", name, value, error type, error text) in its constructor."""

    def __init__(self, steps):
        for step in steps:
            if step[0] == "set":
                setattr(self, step[1], step[2])
            elif step[0] == "del":
                delattr(self, step[1])
            elif step[0] == "read":
                assert getattr(self, step[1]) == step[2]
            else:
                with exactly(step[3], step[4]):
                    setattr(self, step[1], step[2])


Steps = tarvex._wrap_memo_type(_Steps, id="ctor.Steps")


def attrs(obj):
    return {name: getattr(obj, name) for name in "abc" if hasattr(obj, name)}


def kinds(values):
    return {name: (type(value), value) for name, value in values.items()}


WHEN = datetime.datetime(2020, 1, 2, 3, 4, 5)

# (steps, the attributes left). Values of a whole slot and of a packed cell
# (bools, None) follow each other in one name, so each assignment takes the place
# of what the other kind left there.
SEQUENCES = [
    ([("set", "a", 1), ("set", "a", 2)], {"a": 2}),
    ([("set", "a", True), ("set", "a", 5)], {"a": 5}),
    ([("set", "a", 5), ("set", "a", None)], {"a": None}),
    ([("set", "a", None), ("set", "a", "s"), ("set", "a", False)], {"a": False}),
    ([("set", "a", 1.5), ("set", "a", True), ("set", "a", 2)], {"a": 2}),
    ([("set", "a", "t"), ("read", "a", "t"), ("set", "a", 3), ("read", "a", 3)], {"a": 3}),
    # A value read back from the instance itself, then one that is not.
    ([("set", "a", 1), ("read", "a", 1), ("set", "a", WHEN), ("read", "a", WHEN)], {"a": WHEN}),
    ([("set", "a", WHEN), ("read", "a", WHEN), ("set", "a", None), ("read", "a", None)], {"a": None}),
    ([("set", "a", True), ("set", "b", None), ("set", "a", 7)], {"a": 7, "b": None}),
    ([("set", "a", 1), ("del", "a")], {}),
    ([("set", "a", True), ("del", "a"), ("set", "a", 4)], {"a": 4}),
    ([("set", "a", 4), ("del", "a"), ("set", "a", False)], {"a": False}),
    ([("set", "a", 1), ("set", "b", 2.5), ("del", "a"), ("set", "c", "x")], {"b": 2.5, "c": "x"}),
    ([("set", "a", 1), ("try", "b", object(), AttributeError, "Unsupported attribute type"), ("set", "c", 3)], {"a": 1, "c": 3}),
    ([("set", "a", True), ("try", "a", object(), AttributeError, "Unsupported attribute type")], {"a": True}),
    ([("set", "a", 9), ("try", "a", 2**64, OverflowError, "int too big to convert")], {"a": 9}),
]


@pytest.mark.parametrize("steps, left", SEQUENCES)
def test_a_constructors_assignments_leave_their_last_values(workspace, child, steps, left):
    obj = Steps(steps)
    assert kinds(attrs(obj)) == kinds(left)
    uid = tarvex.uuid(obj)
    tarvex.commit()
    tarvex.clear_cache()
    assert kinds(attrs(obj)) == kinds(left)
    tarvex.close()
    code = """
        import sys, tarvex
        import test_constructor_assignments as t
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(repr(t.kinds(t.attrs(tarvex.fetch(sys.argv[1])))))
    """
    assert child.run(code, uid).stdout.strip() == repr(kinds(left))


def test_deleting_a_name_the_class_does_not_know_fails_in_the_constructor(workspace):
    with pytest.raises(AttributeError, match="Attribute not found: never"):
        Steps([("set", "a", 1), ("del", "never")])


class _Closing:
    def __init__(self, value):
        self.first = 1
        tarvex.close("p")
        self.a = value


Closing = tarvex._wrap_memo_type(_Closing, id="ctor.Closing")


def failure_of_closing(value):
    tarvex.open("p")
    try:
        Closing(value)
    except AttributeError as e:
        return str(e)
    finally:
        tarvex.open("p")
    raise AssertionError("the assignment was taken")


@pytest.mark.parametrize("value", [5, -1.25, True, False, None, b"x", [1], (2,)])
def test_an_assignment_after_the_prefix_closed_fails_as_a_text_does(workspace, value):
    # A text's member always needed the prefix; every other kind fails just so.
    text = failure_of_closing("s")
    assert text.endswith("Object instance inaccessible\n: \n")
    assert failure_of_closing(value) == text


class _InSection:
    """Begins a section in the constructor, assigns a stored Box and an int, and
    may end the section before it returns."""

    def __init__(self, target, sections, end):
        sections.append(tarvex.begin_atomic())
        self.ref = target
        self.n = 3
        if end == "cancel inside":
            sections.pop().cancel()
        elif end == "approve inside":
            sections.pop().close()
        self.after = 4


InSection = tarvex._wrap_memo_type(_InSection, id="ctor.InSection")

# (how the constructor's section ends, the target's count while the instance
# lives, the instance's attributes or None when it expired)
SECTION_ENDS = [
    ("approve inside", 1, {"ref": True, "n": 3, "after": 4}),
    ("approve after", 1, {"ref": True, "n": 3, "after": 4}),
    ("cancel after", 0, None),
]


def seen_of(obj, target):
    try:
        return {"ref": obj.ref is target, "n": obj.n, "after": obj.after}
    except tarvex.ReferenceError:
        return None


@pytest.mark.parametrize("outer", [False, True])
@pytest.mark.parametrize("end, count, seen", SECTION_ENDS)
def test_a_section_begun_in_a_constructor_sees_its_assignments(workspace, outer, end, count, seen):
    # The reference counts the target once in the section: a cancel takes it
    # back with the instance; an approval keeps both.
    target = Box(1)
    tarvex.commit()
    enclosing = tarvex.begin_atomic() if outer else None
    sections = []
    obj = InSection(target, sections, end)
    if sections:
        section = sections.pop()
        section.cancel() if end == "cancel after" else section.close()
    assert tarvex.getrefcount(target) == count
    assert seen_of(obj, target) == seen
    if enclosing:
        enclosing.close()
    del obj
    tarvex.commit()
    assert tarvex.getrefcount(target) == 0
    assert target.v == 1


class _Counted:
    """Assigns stored Boxes inside a section its caller began: each counts."""

    def __init__(self, targets):
        for i, target in enumerate(targets):
            setattr(self, "abc"[i], target)


Counted = tarvex._wrap_memo_type(_Counted, id="ctor.Counted")


@pytest.mark.parametrize("ending", ["close", "cancel"])
def test_constructors_inside_a_section_count_their_references_until_it_ends(workspace, ending):
    targets = [Box(i) for i in range(3)]
    tarvex.commit()
    section = tarvex.begin_atomic()
    made = [Counted(targets[: n + 1]) for n in range(3)]
    assert [tarvex.getrefcount(t) for t in targets] == [3, 2, 1]
    getattr(section, ending)()
    if ending == "close":
        assert [tarvex.getrefcount(t) for t in targets] == [3, 2, 1]
        assert [attrs(m) == dict(zip("abc", targets[: n + 1])) for n, m in enumerate(made)] == [True] * 3
    else:
        assert [tarvex.getrefcount(t) for t in targets] == [0, 0, 0]
    del made
    tarvex.commit()
    assert [tarvex.getrefcount(t) for t in targets] == [0, 0, 0]


class _Slow:
    """Publishes itself, lets other threads run, then assigns."""

    def __init__(self, value, published):
        self.a = value
        published.append(self)
        time.sleep(0.002)
        self.b = value + 1
        time.sleep(0)
        self.c = str(value)


Slow = tarvex._wrap_memo_type(_Slow, id="ctor.Slow")


def test_other_threads_wait_for_a_constructor_that_lets_them_run(workspace):
    # A constructor that gives the interpreter up keeps the instance its own:
    # another thread's assignment to it lands after the constructor's, on the
    # stored record, and threads making their own instances meanwhile keep theirs.
    published, made, errors = [], [], []

    def make(base):
        try:
            for i in range(40):
                made.append(Slow(base + i, []))
        except Exception as e:
            errors.append(e)

    def meddle():
        try:
            while not published:
                time.sleep(0)
            published[0].c = "theirs"
        except Exception as e:
            errors.append(e)

    others = [threading.Thread(target=make, args=(base,)) for base in (1000, 2000)]
    meddler = threading.Thread(target=meddle)
    meddler.start()
    for thread in others:
        thread.start()
    first = Slow(1, published)
    for thread in others + [meddler]:
        thread.join()
    assert errors == []
    assert attrs(first) == {"a": 1, "b": 2, "c": "theirs"}
    assert sorted(attrs(m)["a"] for m in made) == list(range(1000, 1040)) + list(range(2000, 2040))
    assert all(attrs(m) == {"a": m.a, "b": m.a + 1, "c": str(m.a)} for m in made)
    tarvex.commit()
    tarvex.clear_cache()
    assert attrs(first) == {"a": 1, "b": 2, "c": "theirs"}


class _Sectioned:
    """Assigns, then (`own`) cancels a section of its own around a second
    assignment, telling `entered` once it runs and waiting `pause` seconds."""

    def __init__(self, target, own, entered, pause, order):
        self.a = target
        order.append("made")
        entered.set()
        if own:
            section = tarvex.begin_atomic()
            self.b = target
            time.sleep(pause)
            section.cancel()
        else:
            time.sleep(pause)
        self.c = target
        order.append("returned")


Sectioned = tarvex._wrap_memo_type(_Sectioned, id="ctor.Sectioned")


@pytest.mark.parametrize("own", [False, True])
def test_a_section_of_another_thread_waits_for_a_constructor_and_leaves_its_instance_alone(workspace, own):
    # The copies a section keeps are of every instance still without a record:
    # another thread's constructor holds the API for all of its run, so a section
    # begins and ends only around it, and its cancel takes nothing from that
    # instance (nor from one made inside the section and cancelled with it).
    target = Box(1)
    tarvex.commit()
    made, order, errors = [], [], []
    entered = threading.Event()

    def make():
        try:
            made.append(Sectioned(target, own, entered, 0.2, order))
        except Exception as e:
            errors.append(e)

    other = threading.Thread(target=make)
    other.start()
    entered.wait()
    section = tarvex.begin_atomic()
    order.append("begun")
    inside = Sectioned(target, own, threading.Event(), 0, order)
    section.cancel()
    order.append("cancelled")
    other.join()
    assert errors == []
    assert order == ["made", "returned", "begun", "made", "returned", "cancelled"]
    with pytest.raises(tarvex.ReferenceError):
        inside.a
    seen = {name: getattr(made[0], name) is target for name in "abc" if hasattr(made[0], name)}
    assert seen == {"a": True, "c": True}
    assert tarvex.getrefcount(target) == 2
    tarvex.commit()
    tarvex.clear_cache()
    assert made[0].a is target and made[0].c is target and not hasattr(made[0], "b")
    del made[:], inside
    tarvex.commit()
    assert tarvex.getrefcount(target) == 0


class Offset(datetime.tzinfo):
    """An offset whose utcoffset runs `action` (once) while the value is stored."""

    def __init__(self, action):
        self.action = action

    def utcoffset(self, dt):
        action, self.action = self.action, None
        if action:
            action()
        return datetime.timedelta(hours=1)

    def dst(self, dt):
        return datetime.timedelta(0)

    def tzname(self, dt):
        return "offset"


class _Timed:
    """Assigns an aware time whose conversion runs the action of `hooked`."""

    def __init__(self, hooked):
        self.a = 1
        hooked.append(self)
        self.b = datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=Offset(lambda: hooked[0](hooked)))
        self.c = "after"


Timed = tarvex._wrap_memo_type(_Timed, id="ctor.Timed")


def made_by_conversion(hooked):
    hooked.append(Box(7))


def made_and_assigned_by_conversion(hooked):
    # The instance still in its constructor gets a value from inside its own
    # assignment's conversion.
    hooked.append(Box(8))
    hooked[1].a = hooked[2]


def section_in_conversion(hooked):
    section = tarvex.begin_atomic()
    hooked.append(Box(9))
    hooked[1].a = 2
    section.close()


# (action run by the conversion, the Box values it made, `a` afterwards: None
# for the Box it made)
CONVERSIONS = [
    (made_by_conversion, [7], 1),
    (made_and_assigned_by_conversion, [8], None),
    (section_in_conversion, [9], 2),
]


@pytest.mark.parametrize("action, values, a", CONVERSIONS)
def test_instances_made_by_code_a_constructors_conversion_runs(workspace, action, values, a):
    hooked = [action]
    obj = Timed(hooked)
    made = hooked[2:]
    for _ in range(2):
        assert [m.v for m in made] == values
        assert obj.a is made[0] if a is None else obj.a == a
        assert obj.b == datetime.datetime(2020, 1, 2, 2, 4, 5, tzinfo=datetime.timezone.utc)
        assert obj.c == "after"
        tarvex.commit()
        tarvex.clear_cache()


# A section begun and cancelled inside the constructor: the cancel takes back in
# the store the fields, members and reference counts its assignments made, and
# the instance's pending values with them (else a later field would take the same
# place and release the kept value, or the record would name a field the class
# no longer has and a member the cancel freed).
CANCELLED_INSIDE_CHILD = """
import json, sys
import tarvex
before, inside, after = (json.loads(a) for a in sys.argv[1:4])
tarvex._init(path=".")
tarvex.open("p")

class _Target:
    def __init__(self):
        self.v = 1

Target = tarvex._wrap_memo_type(_Target, id="cancelled.Target")

class _Made:
    def __init__(self, target):
        def assign(values):
            for name, value in values.items():
                setattr(self, name, target if value == "target" else value)
        assign(before)
        section = tarvex.begin_atomic()
        assign(inside)
        section.cancel()
        assign(after)

Made = tarvex._wrap_memo_type(_Made, id="cancelled.Made")

def seen(obj, target):
    names = sorted(set(before) | set(inside) | set(after))
    return {n: "target" if getattr(obj, n) is target else getattr(obj, n) for n in names if hasattr(obj, n)}

target = Target()
tarvex.commit()
out = {}
try:
    made = Made(target)
    out["seen"] = seen(made, target)
    out["count"] = tarvex.getrefcount(target)
    tarvex.commit()
    tarvex.clear_cache()
    out["stored"] = seen(made, target)
    del made
    tarvex.commit()
    out["left"] = tarvex.getrefcount(target)
except Exception as e:
    out["error"] = str(e).splitlines()[0]
tarvex.close()
print(json.dumps(out))
"""

# (assigned before the section, inside it, after it; what the instance holds and
# the target's count while it lives). A user expects the cancel to take back what
# the constructor assigned inside the section, as it does for a stored object.
CANCELLED_INSIDE = [
    ({}, {"ref": "target"}, {"n": 5}, {"n": 5}, 0),
    ({}, {"ref": "target"}, {}, {}, 0),
    ({}, {"l": ["x" * 100, 2, 3]}, {}, {}, 0),
    ({"a": "target"}, {"ref": "target"}, {"n": 5}, {"a": "target", "n": 5}, 1),
    ({"a": "kept"}, {"a": "target"}, {}, {"a": "kept"}, 0),
    ({"ref": None}, {"ref": "target"}, {"n": 5}, {"ref": None, "n": 5}, 0),
]


@pytest.mark.parametrize("before, inside, after, held, count", CANCELLED_INSIDE)
def test_a_section_cancelled_inside_a_constructor_takes_back_its_assignments(
    child, before, inside, after, held, count
):
    import json

    proc = child.run(CANCELLED_INSIDE_CHILD, json.dumps(before), json.dumps(inside), json.dumps(after), check=False)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {"seen": held, "count": count, "stored": held, "left": 0}
    assert "tarvex" not in proc.stderr, proc.stderr


# Plans of sections begun, approved and cancelled around a constructor's
# assignments, in it and in its caller. Steps: ["set", name, value], ["del",
# name], ["tag", tag], ["begin"], ["approve"], ["cancel"] (the newest open
# section, which may be its caller's), ["cancel first"] (the oldest, the newer
# ones still open), ["make", steps] (another instance, in the constructor or at
# the top) and ["raise"]. Values: "target" (a stored object), "long" and
# "longer" (texts with their own records), "list" (a list with its own record)
# or a plain value.
SECTION_PLAN_CHILD = """
import json, sys
import tarvex
plan = json.loads(sys.argv[1])
tarvex._init(path=".")
tarvex.open("p")

class _Target:
    def __init__(self):
        self.v = 1

Target = tarvex._wrap_memo_type(_Target, id="plan.Target")
target = Target()
tarvex.commit()
VALUES = {"target": target, "long": "x" * 100, "longer": "y" * 200, "list": ["z" * 100, 2, 3]}
sections, made, refused = [], [], []

def run(obj, steps):
    for step in steps:
        kind = step[0]
        if kind == "set":
            setattr(obj, step[1], VALUES.get(step[2], step[2]) if isinstance(step[2], str) else step[2])
        elif kind == "del":
            delattr(obj, step[1])
        elif kind == "tag":
            tarvex.tags(obj).add(step[1])
        elif kind == "begin":
            sections.append(tarvex.begin_atomic())
        elif kind == "approve":
            sections.pop().close()
        elif kind == "cancel":
            sections.pop().cancel()
        elif kind == "cancel first":
            sections.pop(0).cancel()
        elif kind == "make":
            try:
                Made(step[1])
            except KeyError:
                refused.append(len(made))
        else:
            raise KeyError("refused")

class _Made:
    def __init__(self, steps):
        run(self, steps)
        made.append(self)

Made = tarvex._wrap_memo_type(_Made, id="plan.Made")

def seen(obj):
    names = ("a", "b", "c", "d", "e", "x", "y")
    shown = {"target": target, "long": VALUES["long"], "longer": VALUES["longer"]}
    def named(value):
        for name, known in shown.items():
            if value is known or (isinstance(value, str) and value == known):
                return name
        return value if not isinstance(value, tarvex.types.List) else ["list", len(value)]
    return {n: named(getattr(obj, n)) for n in names if hasattr(obj, n)}

out = {}
try:
    run(None, plan)
    while sections:
        sections.pop().close()
    out["seen"] = [seen(m) for m in made]
    out["count"] = tarvex.getrefcount(target)
    out["found"] = sorted(t for t in ("red", "green") if any(m in made for m in tarvex.find(t)))
    tarvex.commit()
    tarvex.clear_cache()
    out["stored"] = [seen(m) for m in made]
    out["refused"] = refused
    del made[:]
    tarvex.commit()
    out["left"] = tarvex.getrefcount(target)
    out["tagged"] = sorted(t for t in ("red", "green") if len(tarvex.find(t)))
except Exception as e:
    out["error"] = str(e).splitlines()[0]
tarvex.close()
print(json.dumps(out))
"""

# (the plan, what each instance made holds in the order their constructors
# returned, the target's count while they live, the tags they carry)
SECTION_PLANS = [
    # Approved inside: its assignments stay, counted.
    ([["make", [["set", "a", "target"], ["begin"], ["set", "b", "target"], ["set", "c", "list"], ["approve"], ["set", "d", 5]]]],
     [{"a": "target", "b": "target", "c": ["list", 3], "d": 5}], 2, []),
    # Nested: the inner section cancelled, the outer approved, and the reverse.
    ([["make", [["set", "a", 1], ["begin"], ["set", "b", "target"], ["begin"], ["set", "c", "target"], ["set", "a", 2],
                ["cancel"], ["set", "d", 3], ["approve"]]]],
     [{"a": 1, "b": "target", "d": 3}], 1, []),
    ([["make", [["set", "a", 1], ["begin"], ["set", "b", "target"], ["begin"], ["set", "c", "target"], ["approve"],
                ["set", "d", 3], ["cancel"], ["set", "e", 4]]]],
     [{"a": 1, "e": 4}], 0, []),
    # The outer section cancelled while the inner one is open: both are taken back.
    ([["make", [["set", "a", 1], ["begin"], ["set", "b", "target"], ["begin"], ["set", "c", "long"], ["cancel first"],
                ["set", "d", 2], ["approve"]]]],
     [{"a": 1, "d": 2}], 0, []),
    # Two sections one after the other, both cancelled.
    ([["make", [["begin"], ["set", "a", "target"], ["cancel"], ["begin"], ["set", "b", "target"], ["cancel"],
                ["set", "c", 1]]]],
     [{"c": 1}], 0, []),
    # A text with its own record, deleted or overwritten inside: it comes back.
    ([["make", [["set", "a", "long"], ["begin"], ["del", "a"], ["set", "a", "target"], ["cancel"]]]],
     [{"a": "long"}], 0, []),
    ([["make", [["set", "a", "long"], ["set", "b", True], ["begin"], ["set", "a", "longer"], ["set", "b", None],
                ["del", "b"], ["cancel"]]]],
     [{"a": "long", "b": True}], 0, []),
    # The constructor raises after the cancel: nothing is left of it.
    ([["make", [["set", "a", "target"], ["begin"], ["set", "b", "target"], ["set", "c", "list"], ["cancel"],
                ["raise"]]]],
     [], 0, []),
    # A tag before the section stores the instance; a tag inside is taken back.
    ([["make", [["set", "a", 1], ["tag", "red"], ["begin"], ["tag", "green"], ["set", "b", "target"], ["cancel"],
                ["set", "c", 2]]]],
     [{"a": 1, "c": 2}], 0, ["red"]),
    # Refused after the cancel: the tags it gave before the section are taken
    # back, and the one the cancel took back already stays away.
    ([["make", [["set", "a", 1], ["tag", "red"], ["begin"], ["tag", "green"], ["cancel"], ["raise"]]]],
     [], 0, []),
    # An instance made inside the section whose constructor cancels it: all it
    # assigned goes; the one whose constructor began the section is as it was.
    ([["make", [["set", "a", 1], ["begin"], ["set", "b", "target"],
                ["make", [["set", "x", "target"], ["set", "a", "long"], ["cancel"], ["set", "y", 2]]],
                ["set", "c", 3]]]],
     [{"y": 2}, {"a": 1, "c": 3}], 0, []),
    # The caller's section, cancelled or approved by the constructor; the class
    # is first made inside it.
    ([["begin"], ["make", [["set", "a", "target"], ["set", "b", "long"], ["cancel"], ["set", "c", 1]]]],
     [{"c": 1}], 0, []),
    ([["begin"], ["make", [["set", "a", "target"], ["cancel"]]], ["make", [["set", "b", "target"]]]],
     [{}, {"b": "target"}], 1, []),
    ([["begin"], ["make", [["set", "a", "target"], ["approve"], ["set", "b", 1]]]],
     [{"a": "target", "b": 1}], 1, []),
    # The caller's section cancelled by the constructor, which raises after.
    ([["begin"], ["make", [["set", "a", "target"], ["cancel"], ["set", "b", "target"], ["raise"]]],
      ["make", [["set", "c", "target"]]]],
     [{"c": "target"}], 1, []),
    # Refused with its own sections still open, which its caller ends after: the
    # refusal let go of all it held, and a cancel's rollback brings back what it
    # held at that section's begin, which is let go again.
    ([["make", [["set", "a", "target"], ["begin"], ["set", "b", "target"], ["raise"]]], ["cancel"]],
     [], 0, []),
    ([["make", [["set", "a", "list"], ["set", "b", "long"], ["begin"], ["set", "c", "target"], ["del", "a"],
                ["raise"]]], ["cancel"]],
     [], 0, []),
    ([["make", [["set", "a", "target"], ["begin"], ["set", "b", "target"], ["begin"], ["set", "c", "target"],
                ["raise"]]], ["cancel"], ["cancel"]],
     [], 0, []),
    ([["make", [["set", "a", "target"], ["begin"], ["set", "b", "target"], ["begin"], ["set", "c", "target"],
                ["raise"]]], ["cancel"], ["approve"]],
     [], 0, []),
    ([["make", [["set", "a", "target"], ["begin"], ["set", "b", "target"], ["begin"], ["set", "c", "target"],
                ["raise"]]], ["approve"], ["cancel"]],
     [], 0, []),
    ([["make", [["set", "a", "target"], ["begin"], ["set", "b", "target"], ["begin"], ["set", "c", "target"],
                ["raise"]]], ["cancel first"], ["approve"]],
     [], 0, []),
    # The same inside the caller's section, which stays open and is approved.
    ([["begin"], ["make", [["set", "a", "target"], ["begin"], ["set", "b", "long"], ["raise"]]], ["cancel"],
      ["make", [["set", "c", "target"]]]],
     [{"c": "target"}], 1, []),
]


@pytest.mark.parametrize("plan, held, count, tags", SECTION_PLANS)
def test_sections_ended_inside_constructors_keep_or_take_back_their_assignments(child, plan, held, count, tags):
    import json

    proc = child.run(SECTION_PLAN_CHILD, json.dumps(plan), check=False)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out.get("error") is None, out
    assert (out["seen"], out["count"], out["found"]) == (held, count, tags)
    assert out["stored"] == held
    assert out["left"] == 0
    assert out["tagged"] == tags
    assert "tarvex" not in proc.stderr, proc.stderr


# A refused instance that lives on (held by its error) until a later section:
# freed inside it, it lets go of what it held; the section's cancel brings that
# back in the store, and it is let go again.
REFUSED_FREED_INSIDE_CHILD = """
import sys
import tarvex
tarvex._init(path=".")
tarvex.open("p")

class _Target:
    def __init__(self):
        self.v = 1

Target = tarvex._wrap_memo_type(_Target, id="freed.Target")

class _Refused:
    def __init__(self, target):
        self.a = target
        self.l = ["x" * 100, 2]
        raise KeyError("refused")

Refused = tarvex._wrap_memo_type(_Refused, id="freed.Refused")
target = Target()
tarvex.commit()
try:
    Refused(target)
except KeyError as e:
    error = e
held = tarvex.getrefcount(target)
section = tarvex.begin_atomic()
inner = tarvex.begin_atomic() if sys.argv[1] != "one" else None
del error
if inner is not None:
    (inner.cancel if sys.argv[1] == "inner cancelled" else inner.close)()
section.cancel()
tarvex.commit()
print(held, tarvex.getrefcount(target))
tarvex.close()
"""


@pytest.mark.parametrize("sections", ["one", "inner cancelled", "inner approved"])
def test_a_refused_instance_freed_inside_a_cancelled_section_leaves_no_count(child, sections):
    proc = child.run(REFUSED_FREED_INSIDE_CHILD, sections, check=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["1", "0"]
    assert "tarvex" not in proc.stderr, proc.stderr


# Refused after it tagged itself (which stores it) with a section of its own
# still open: the refusal takes its tags back inside that section, so that no
# query finds it; the section's cancel, after the constructor has gone, must not
# bring them back.
TAGGED_REFUSED_OPEN_SECTION_CHILD = """
import sys
import tarvex
tarvex._init(path=".")
tarvex.open("p")

class _Tagged:
    def __init__(self, sections):
        self.a = 1
        tarvex.tags(self).add("red")
        sections.append(tarvex.begin_atomic())
        raise KeyError("refused")

Tagged = tarvex._wrap_memo_type(_Tagged, id="refused.Tagged")
tarvex.commit()
sections = []
try:
    Tagged(sections)
except KeyError:
    pass
before = [len(tarvex.find(Tagged)), len(tarvex.find("red"))]
section = sections.pop()
section.cancel() if sys.argv[1] == "cancel" else section.close()
tarvex.commit()
print(before + [len(tarvex.find(Tagged)), len(tarvex.find("red"))])
tarvex.close()
"""


@pytest.mark.parametrize("end", ["approve", "cancel"])
def test_a_refused_instance_whose_open_section_ends_after_it_stays_unfound(child, end):
    proc = child.run(TAGGED_REFUSED_OPEN_SECTION_CHILD, end, check=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[0, 0, 0, 0]"


class _TaggedTarget:
    def __init__(self):
        self.v = 1


class _RefusedTagged:
    """Holds `target`, runs ("tag", tag), ("begin",) (a section of its own, left
    open) and ("find",) (a query, which applies the tags given so far), then raises."""

    def __init__(self, target, steps, sections):
        self.a = target
        for step in steps:
            if step[0] == "tag":
                tarvex.tags(self).add(step[1])
            elif step[0] == "begin":
                sections.append(tarvex.begin_atomic())
            else:
                len(tarvex.find("red"))
        raise KeyError("refused")


TaggedTarget = tarvex._wrap_memo_type(_TaggedTarget, id="refused.TaggedTarget")
RefusedTagged = tarvex._wrap_memo_type(_RefusedTagged, id="refused.RefusedTagged")

# (the constructor's steps, how the caller ends the sections it left open,
# innermost first)
REFUSED_TAGGED_SECTIONS = [
    ([("tag", "red"), ("begin",)], ["cancel"]),
    ([("tag", "red"), ("begin",)], ["approve"]),
    ([("tag", "red"), ("begin",), ("begin",)], ["cancel", "cancel"]),
    ([("tag", "red"), ("begin",), ("begin",)], ["approve", "cancel"]),
    ([("tag", "red"), ("begin",), ("begin",)], ["cancel", "approve"]),
    ([("tag", "red"), ("begin",), ("tag", "green"), ("begin",)], ["cancel", "cancel"]),
    ([("tag", "red"), ("find",), ("begin",), ("tag", "green")], ["cancel"]),
    ([("tag", "red"), ("begin",), ("tag", "green"), ("find",)], ["cancel"]),
    ([("begin",), ("tag", "red"), ("begin",)], ["cancel", "cancel"]),
    ([("begin",), ("tag", "red"), ("begin",)], ["cancel", "approve"]),
    ([("begin",), ("tag", "red"), ("find",)], ["cancel"]),
]


REFUSED_TAGGED_QUERIES = [[RefusedTagged], ["red"], ["green"], [RefusedTagged, "red"]]


def refused_tagged_counts():
    return [len(tarvex.find(*query)) for query in REFUSED_TAGGED_QUERIES]


def assert_refused_tagged_never_found(seen, target):
    """Counted once more, then after a commit with the cache cleared: no count
    seen was ever above zero, and nothing references the target any more."""
    seen.append(refused_tagged_counts())
    tarvex.commit()
    tarvex.clear_cache()
    seen.append(refused_tagged_counts())
    assert seen == [[0] * len(REFUSED_TAGGED_QUERIES)] * len(seen)
    assert tarvex.getrefcount(target) == 0


# A refused instance that tagged itself (which stores it) is found by no query
# however the sections it left open end, one by one, inside the program's
# section or not: a cancel that brings back the tags its refusal took back takes
# them back again. Let go, it lets go of what it held.
@pytest.mark.parametrize("steps, ends", REFUSED_TAGGED_SECTIONS)
@pytest.mark.parametrize("program", [None, "approve", "cancel"])
def test_a_refused_tagged_instance_stays_unfound_whatever_its_sections_do(workspace, steps, ends, program):
    target = TaggedTarget()
    tarvex.commit()
    sections = [tarvex.begin_atomic()] if program else []
    seen = []
    try:
        with pytest.raises(KeyError):
            RefusedTagged(target, steps, sections)
        for end in ends + ([program] if program else []):
            seen.append(refused_tagged_counts())
            section = sections.pop()
            section.cancel() if end == "cancel" else section.close()
    finally:
        # A failure leaves no section open for the workspace's close.
        while sections:
            sections.pop().cancel()
    assert_refused_tagged_never_found(seen, target)


# (the constructor's steps, the program's sections around it, then which open
# section ends how, in that order: 0 the outermost; an outer one ended first ends
# the ones inside it with it, which the program ends again afterwards)
REFUSED_TAGGED_OUT_OF_ORDER = [
    ([("tag", "red"), ("begin",), ("begin",)], 0, [(0, "cancel"), (1, "cancel")]),
    ([("tag", "red"), ("begin",), ("begin",)], 0, [(0, "cancel"), (1, "approve")]),
    ([("tag", "red"), ("begin",), ("begin",)], 0, [(0, "approve"), (1, "cancel")]),
    ([("tag", "red"), ("begin",), ("begin",), ("begin",)], 0, [(1, "cancel"), (2, "cancel"), (0, "cancel")]),
    ([("tag", "red"), ("begin",), ("begin",), ("begin",)], 0, [(1, "cancel"), (2, "approve"), (0, "approve")]),
    ([("tag", "red"), ("begin",), ("begin",), ("begin",)], 0, [(1, "approve"), (2, "cancel"), (0, "cancel")]),
    ([("tag", "red"), ("begin",), ("find",), ("begin",)], 0, [(0, "cancel"), (1, "cancel")]),
    ([("tag", "red"), ("begin",), ("tag", "green"), ("begin",)], 0, [(0, "cancel"), (1, "approve")]),
    ([("begin",), ("tag", "red"), ("begin",)], 1, [(0, "cancel"), (1, "cancel"), (2, "cancel")]),
    ([("begin",), ("tag", "red"), ("begin",)], 1, [(1, "cancel"), (2, "cancel"), (0, "approve")]),
    ([("tag", "red"), ("begin",), ("begin",)], 1, [(1, "cancel"), (2, "cancel"), (0, "cancel")]),
    ([("tag", "red"), ("begin",), ("begin",)], 1, [(1, "cancel"), (2, "approve"), (0, "approve")]),
]


# Sections ended outer first: the cancel of an enclosing section rolls back the
# ones inside it too, the refusal's take-back made in an inner one with them; the
# take-back is redone as after the inner section's own cancel.
@pytest.mark.parametrize("steps, program, ends", REFUSED_TAGGED_OUT_OF_ORDER)
def test_a_refused_tagged_instance_stays_unfound_when_an_outer_section_ends_first(workspace, steps, program, ends):
    target = TaggedTarget()
    tarvex.commit()
    sections = [tarvex.begin_atomic() for _ in range(program)]
    seen = []
    try:
        with pytest.raises(KeyError):
            RefusedTagged(target, steps, sections)
        for index, end in ends:
            seen.append(refused_tagged_counts())
            section = sections[index]
            section.cancel() if end == "cancel" else section.close()
    finally:
        for section in reversed(sections):
            section.close()
        del section
        sections.clear()
    assert_refused_tagged_never_found(seen, target)


def flush_inside(kind):
    if kind == "section":
        tarvex.begin_atomic().close()
    elif kind == "find":
        len(tarvex.find("red"))


class _Tagging:
    """Runs ("tag", tags), ("untag", tag), ("flush", kind) and ("inner", tags) (an
    instance made here tags this one) in its constructor, then raises when asked."""

    def __init__(self, steps, refuse, kept):
        self.a = 1
        kept.append(self)
        for step in steps:
            if step[0] == "tag":
                tarvex.tags(self).add(*step[1])
            elif step[0] == "untag":
                tarvex.tags(self).remove(step[1])
            elif step[0] == "flush":
                flush_inside(step[1])
            else:
                TagsOther(self, step[1])
        if refuse:
            raise KeyError("refused")


class _TagsOther:
    def __init__(self, other, tags):
        tarvex.tags(other).add(*tags)


Tagging = tarvex._wrap_memo_type(_Tagging, id="ctor.Tagging")
TagsOther = tarvex._wrap_memo_type(_TagsOther, id="ctor.TagsOther")

TAG_QUERIES = [[Tagging], ["red"], ["green"], ["p"], ["q"], [Tagging, "red"]]

# (the constructor's steps, the queries that find the instance when it returns)
TAGGING = [
    ([("tag", ["red"])], [[Tagging], ["red"], [Tagging, "red"]]),
    ([("tag", ["red"]), ("flush", "section")], [[Tagging], ["red"], [Tagging, "red"]]),
    ([("tag", ["red"]), ("flush", "find")], [[Tagging], ["red"], [Tagging, "red"]]),
    ([("tag", ["red", ["p", "q"]]), ("flush", "section"), ("tag", ["green"])], [[Tagging], ["red"], ["green"], ["p"], ["q"], [Tagging, "red"]]),
    ([("tag", ["red", "green"]), ("flush", "find"), ("untag", "green")], [[Tagging], ["red"], [Tagging, "red"]]),
    ([("tag", ["red"]), ("flush", "find"), ("untag", "red"), ("flush", "section")], [[Tagging]]),
    ([("flush", "section"), ("tag", ["green"]), ("flush", "find"), ("flush", "section")], [[Tagging], ["green"]]),
    ([("inner", ["red"]), ("flush", "find")], [[Tagging], ["red"], [Tagging, "red"]]),
]


def found_of(obj):
    return [query for query in TAG_QUERIES if obj in list(tarvex.find(*query))]


@pytest.mark.parametrize("outer", [False, True])
@pytest.mark.parametrize("refuse", [False, True])
@pytest.mark.parametrize("steps, found", TAGGING)
def test_a_refused_instance_loses_the_tags_a_flush_inside_its_constructor_applied(
    workspace, steps, found, refuse, outer
):
    # A flush inside the constructor (a section begun, a query) applies the tags
    # it gave so far: when the constructor then raises, they are taken back, so
    # the refused instance is found by no query, before and after a commit; when
    # it returns, they stay.
    enclosing = tarvex.begin_atomic() if outer else None
    kept = []
    try:
        if refuse:
            with pytest.raises(KeyError):
                Tagging(steps, refuse, kept)
        else:
            Tagging(steps, refuse, kept)
        seen = [[len(tarvex.find(*query)) for query in TAG_QUERIES]]
    finally:
        if enclosing:
            enclosing.close()
    tarvex.commit()
    seen.append([len(tarvex.find(*query)) for query in TAG_QUERIES])
    want = [0] * len(TAG_QUERIES) if refuse else [int(query in found) for query in TAG_QUERIES]
    assert seen == [want, want]
    if not refuse:
        assert found_of(kept[0]) == found
    # Let go, an instance that kept a tag stays; one left with its type tags goes.
    del kept
    tarvex.commit()
    tarvex.clear_cache()
    tagged = any(isinstance(term, str) for query in found for term in query)
    assert [len(tarvex.find(*query)) for query in TAG_QUERIES] == (want if tagged else [0] * len(TAG_QUERIES))


class _CancelsItsRecord:
    """Holds `target`, begins a section, gets its record inside it (`store`),
    cancels the section, then returns (or, with `after`, first assigns or reads)."""

    def __init__(self, target, store, after):
        self.a = target
        section = tarvex.begin_atomic()
        if store == "materialized":
            tarvex.materialized(self)
        else:
            tarvex.tags(self).add("red")
            len(tarvex.find("red"))
        section.cancel()
        if after == "set":
            self.b = 1
        elif after == "read":
            self.a


CancelsItsRecord = tarvex._wrap_memo_type(_CancelsItsRecord, id="ctor.CancelsItsRecord")


# The cancel takes back the record made inside its section: the instance is gone
# as one made there is, and its constructor fails as its reads do, also when it
# returns without touching it; what it held at the section's begin is let go.
@pytest.mark.parametrize("store", ["materialized", "tagged"])
@pytest.mark.parametrize("after", [None, "set", "read"])
def test_a_constructor_that_cancels_the_section_holding_its_record_fails_as_expired(workspace, store, after):
    target = TaggedTarget()
    tarvex.commit()
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        CancelsItsRecord(target, store, after)
    assert [len(tarvex.find(q)) for q in (CancelsItsRecord, "red")] == [0, 0]
    tarvex.commit()
    assert tarvex.getrefcount(target) == 0


class _StoredBeforeItsSection:
    """Holds `target`, gets its record (`materialized`), begins a section of its
    own and returns with it open; `find` runs a query inside it first."""

    def __init__(self, target, sections, find):
        self.a = target
        tarvex.materialized(self)
        sections.append(tarvex.begin_atomic())
        if find:
            len(tarvex.find("red"))


StoredBeforeItsSection = tarvex._wrap_memo_type(_StoredBeforeItsSection, id="ctor.StoredBeforeItsSection")


# The record is made before the section, so its cancel leaves the instance; its
# type is tagged as the constructor returns, inside the section: the cancel takes
# that back, and the instance, alive and stored, is found by no query of its type.
@pytest.mark.parametrize("find", [False, True])
def test_an_instance_stored_before_the_section_its_constructor_left_open_stays_found_after_its_cancel(workspace, find):
    target = TaggedTarget()
    tarvex.commit()
    sections = []
    made = StoredBeforeItsSection(target, sections, find)
    sections.pop().cancel()
    assert made.a is target
    tarvex.commit()
    assert [len(tarvex.find(StoredBeforeItsSection)), tarvex.exists(tarvex.uuid(made))] == [1, True]


class _RefusedLinked:
    """Links itself from `holder` (which stores it), runs a query when `find`
    (which applies its type tag), then raises."""

    def __init__(self, holder, find):
        self.a = 1
        holder.value = self
        if find:
            len(tarvex.find("red"))
        raise KeyError("refused")


RefusedLinked = tarvex._wrap_memo_type(_RefusedLinked, id="ctor.RefusedLinked")


# A refused instance another object links to stays, kept by the link; whether a
# query of its type finds it must not hang on a flush inside its constructor.
def test_a_refused_linked_instance_is_found_alike_with_or_without_a_flush_in_its_constructor(workspace):
    found = []
    for find in (False, True):
        holder = Box(None)
        tarvex.tags(holder).add("all")
        with pytest.raises(KeyError):
            RefusedLinked(holder, find)
        found.append(len(tarvex.find(RefusedLinked)))
        holder.value = None
        tarvex.commit()
    assert found[0] == found[1]


class _StoredBeforeSections:
    """Gets its record (`materialized`), begins `depth` sections of its own and
    returns with them open."""

    def __init__(self, sections, depth):
        self.a = 1
        tarvex.materialized(self)
        for _ in range(depth):
            sections.append(tarvex.begin_atomic())


StoredBeforeSections = tarvex._wrap_memo_type(_StoredBeforeSections, id="ctor.StoredBeforeSections")


# The type tags given at the return outlive every cancel of a section begun
# after the record, also through an enclosing section begun by the caller and
# through sections opened after the return; a cancel of the caller's section,
# which holds the record, takes the instance with it.
@pytest.mark.parametrize(
    "outer, depth, ends, found",
    [
        (False, 2, ["cancel", "cancel"], 1),
        (False, 2, ["approve", "cancel"], 1),
        (False, 2, ["cancel", "approve"], 1),
        (False, 1, ["query", "cancel"], 1),
        (False, 1, ["begin", "cancel", "cancel"], 1),
        (True, 1, ["cancel", "approve"], 1),
        (True, 1, ["approve", "approve"], 1),
        (True, 1, ["cancel", "cancel"], 0),
    ],
)
def test_type_tags_given_at_a_return_inside_sections_begun_after_the_record_outlive_their_cancels(
    workspace, outer, depth, ends, found
):
    sections = []
    if outer:
        sections.append(tarvex.begin_atomic())
    made = StoredBeforeSections(sections, depth)
    uuid = tarvex.uuid(made) if found else None
    for end in ends:
        if end == "query":
            assert len(tarvex.find(StoredBeforeSections)) == 1
        elif end == "begin":
            sections.append(tarvex.begin_atomic())
        else:
            section = sections.pop()
            section.cancel() if end == "cancel" else section.close()
    assert not sections
    if found:
        assert made.a == 1
    tarvex.commit()
    assert len(tarvex.find(StoredBeforeSections)) == found
    if found:
        assert tarvex.exists(uuid)
        del made
        tarvex.commit()
        tarvex.clear_cache()
        # Found by its type alone, it is let go as any untagged instance.
        assert len(tarvex.find(StoredBeforeSections)) == 0


# Let go inside the section, with nothing referencing it, it gets no type tags
# back after the cancel, as an unheld unreferenced instance gets none.
def test_an_instance_let_go_inside_the_section_its_constructor_left_open_is_not_given_its_type_tags_again(workspace):
    sections = []
    made = StoredBeforeSections(sections, 1)
    del made
    sections.pop().cancel()
    tarvex.commit()
    tarvex.clear_cache()
    assert len(tarvex.find(StoredBeforeSections)) == 0


class _RefusedStored:
    """Gets its record (`how`: materialized, linked from `holder`, or tagged),
    runs a query when `find`, then raises."""

    def __init__(self, holder, how, find):
        self.a = 1
        if how == "materialized":
            tarvex.materialized(self)
        elif how == "linked":
            holder.value = self
        else:
            tarvex.materialized(self)
            tarvex.tags(self).add("red")
        if find:
            len(tarvex.find("red"))
        raise KeyError("refused")


RefusedStored = tarvex._wrap_memo_type(_RefusedStored, id="ctor.RefusedStored")


# A refused instance gets no type tags, whatever stored it and whether or not a
# flush ran in its constructor, also when the refusal comes inside a section
# that is then cancelled or approved; the link still keeps it.
@pytest.mark.parametrize("how", ["materialized", "linked", "tagged"])
@pytest.mark.parametrize("find", [False, True])
@pytest.mark.parametrize("section", [None, "cancel", "approve"])
def test_a_refused_stored_instance_is_found_by_no_query_of_its_type(workspace, how, find, section):
    holder = Box(None)
    tarvex.tags(holder).add("all")
    tarvex.commit()
    opened = tarvex.begin_atomic() if section else None
    with pytest.raises(KeyError):
        RefusedStored(holder, how, find)
    assert [len(tarvex.find(q)) for q in (RefusedStored, "red")] == [0, 0]
    if opened:
        opened.cancel() if section == "cancel" else opened.close()
    assert [len(tarvex.find(q)) for q in (RefusedStored, "red")] == [0, 0]
    tarvex.commit()
    assert [len(tarvex.find(q)) for q in (RefusedStored, "red")] == [0, 0]
    kept = how == "linked" and section != "cancel"
    assert (getattr(holder, "value", None) is not None) == kept
    holder.value = None
    tarvex.commit()
    assert [len(tarvex.find(q)) for q in (RefusedStored, "red")] == [0, 0]


# After a commit a new process sees the refused linked instance as this one does:
# reached through its link, found by no query of its type, flush or not.
@pytest.mark.parametrize("find", [False, True])
def test_a_refused_linked_instance_stays_unfound_by_its_type_in_a_new_process(workspace, child, find):
    holder = Box(None)
    tarvex.tags(holder).add("all")
    with pytest.raises(KeyError):
        RefusedLinked(holder, find)
    tarvex.commit()
    tarvex.clear_cache()
    assert [len(tarvex.find(RefusedLinked)), holder.value.a] == [0, 1]
    uid = tarvex.uuid(holder)
    tarvex.close()
    code = """
        import sys, tarvex
        import test_constructor_assignments as t
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(len(tarvex.find(t.RefusedLinked)), tarvex.fetch(sys.argv[1]).value.a)
    """
    assert child.run(code, uid).stdout.strip() == "0 1"


class _StoredThenOpens:
    """Gets its record (`how`: a tag, a link from `holder`, or `materialized`),
    begins a section and returns with it open."""

    def __init__(self, sections, how, holder):
        self.a = 1
        if how == "tagged":
            tarvex.tags(self).add("red")
        elif how == "linked":
            holder.value = self
        else:
            tarvex.materialized(self)
        sections.append(tarvex.begin_atomic())


StoredThenOpens = tarvex._wrap_memo_type(_StoredThenOpens, id="ctor.StoredThenOpens")


# Let go inside the section it left open while a small language cache turns over
# many wrappers, the instance is found after a cancel of that section as after
# its approval: kept by a tag or a link it has its type tags, kept by nothing it
# has none; a new process agrees.
@pytest.mark.parametrize("how, found", [("tagged", 1), ("linked", 1), ("materialized", 0)])
@pytest.mark.parametrize("end", ["cancel", "approve"])
@pytest.mark.parametrize("others", [0, 200])
def test_an_instance_let_go_in_the_section_its_constructor_left_open_is_found_alike_after_its_end(
    root, child, how, found, end, others
):
    tarvex._init(path=root, config={"lang_cache_size": 16})
    tarvex.open("p")
    holder = Box(None)
    tarvex.tags(holder).add("all")
    tarvex.commit()
    sections = []
    StoredThenOpens(sections, how, holder)
    for i in range(others):
        tarvex.tags(Box(i)).add("other")
    section = sections.pop()
    section.cancel() if end == "cancel" else section.close()
    tarvex.commit()
    assert len(tarvex.find(StoredThenOpens)) == found
    tarvex.clear_cache()
    assert len(tarvex.find(StoredThenOpens)) == found
    tarvex.close()
    code = """
        import tarvex
        import test_constructor_assignments as t
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(len(tarvex.find(t.StoredThenOpens)))
    """
    assert child.run(code).stdout.strip() == str(found)


class _RefusedInItsSection:
    """Links itself from `holder` before or inside a section it begins, runs a
    query when `find`, then raises with the section open."""

    def __init__(self, holder, sections, where, find):
        self.a = 1
        if where == "before":
            holder.v = self
        sections.append(tarvex.begin_atomic())
        if where == "inside":
            holder.v = self
        if find:
            len(tarvex.find("red"))
        raise KeyError("refused")


RefusedInItsSection = tarvex._wrap_memo_type(_RefusedInItsSection, id="ctor.RefusedInItsSection")


# Refused with its own section open, the instance gets no type tags however that
# section ends; its link stays unless the cancel takes back the link made inside.
@pytest.mark.parametrize("where", ["before", "inside"])
@pytest.mark.parametrize("find", [False, True])
@pytest.mark.parametrize("end", ["cancel", "approve"])
def test_an_instance_refused_with_its_own_section_open_gets_no_type_tags_however_it_ends(
    workspace, where, find, end
):
    holder = Box(None)
    tarvex.tags(holder).add("all")
    tarvex.commit()
    sections = []
    with pytest.raises(KeyError):
        RefusedInItsSection(holder, sections, where, find)
    inside = len(tarvex.find(RefusedInItsSection))
    section = sections.pop()
    section.cancel() if end == "cancel" else section.close()
    assert inside == 0
    tarvex.commit()
    tarvex.clear_cache()
    linked = not (where == "inside" and end == "cancel")
    assert [len(tarvex.find(RefusedInItsSection)), holder.v is not None] == [0, linked]
    if linked:
        assert holder.v.a == 1
