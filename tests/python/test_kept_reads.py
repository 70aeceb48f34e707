"""Plain values an instance hands out again: a read after a change, a cancelled
section, a rollback or a refresh gives what is stored now."""

import subprocess
import sys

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


def test_a_reader_sees_a_committed_change_after_refresh(root):
    tarvex._init(path=root)
    tarvex.open("p")
    box = Box("first")
    # A tag keeps it stored once nothing else refers to it.
    tarvex.tags(box).add("kept")
    uid = tarvex.uuid(box)
    tarvex.commit()
    tarvex.close()

    tarvex._init(path=root)
    tarvex.open("p", "r")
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
    tarvex._init(path=root)
    tarvex.open("p")
    boxes = [Box("first"), Box("other")]
    for box in boxes:
        tarvex.tags(box).add("kept")
    uids = [tarvex.uuid(box) for box in boxes]
    tarvex.commit()
    tarvex.close()
    del boxes, box

    tarvex._init(path=root)
    tarvex.open("p", "r")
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


PLAIN = [0, 7, -5, 2**40, -(2**62), 1.5, -0.0, "", "text", "other text", b"", b"\x00bytes", True, False, None]
NOT_PLAIN = [[1, 2], (1, "x")]


class Modelled:
    """A few instances of one memo type beside dicts holding what each should
    hold: reads, assignments and deletions interleaved with commits, atomic
    sections closed or cancelled, renames of a field and a close and reopen of
    the prefix."""

    def __init__(self, seed):
        import random

        self.rng = random.Random(seed)
        self.type = memo_type(f"Modelled{seed}", lambda obj: setattr(obj, "f0", 0))
        self.objs = [self.type() for _ in range(4)]
        for obj in self.objs:
            tarvex.tags(obj).add("kept")
        self.uids = [tarvex.uuid(obj) for obj in self.objs]
        self.models = [{"f0": 0} for _ in self.objs]
        self.names = ["f0", "f1", "f2", "f3"]
        # The names the class surely has: those assigned outside a section.
        self.stored = {"f0"}
        self.sections = []

    def check(self, i, name):
        obj, model = self.objs[i], self.models[i]
        # A new string is found by its text, an interned one by its key.
        key = "".join(list(name)) if self.rng.random() < 0.3 else name
        if name not in model:
            with pytest.raises(AttributeError):
                getattr(obj, key)
            return
        value, expected = getattr(obj, key), model[name]
        assert value == expected, (name, value, expected)
        if not isinstance(expected, (list, tuple)):
            assert type(value) is type(expected), (name, value, expected)

    def assign(self, i):
        name = self.rng.choice(self.names)
        value = self.rng.choice(PLAIN if self.rng.random() < 0.85 else NOT_PLAIN)
        setattr(self.objs[i], name, value)
        self.models[i][name] = value
        if not self.sections:
            self.stored.add(name)

    def delete(self, i):
        name = self.rng.choice(self.names)
        if name in self.models[i]:
            delattr(self.objs[i], name)
            del self.models[i][name]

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

    def step(self, step):
        i = self.rng.randrange(len(self.objs))
        op = self.rng.random()
        outside = not self.sections
        if op < 0.45:
            self.check(i, self.rng.choice(self.names))
        elif op < 0.7:
            self.assign(i)
        elif op < 0.78:
            self.delete(i)
        elif op < 0.83 and outside:
            tarvex.commit()
        elif op < 0.88 and len(self.sections) < 2:
            self.sections.append((tarvex.begin_atomic(), [dict(m) for m in self.models]))
        elif op < 0.93 and self.sections:
            self.end_section()
        elif op < 0.96 and outside:
            self.rename(step)
        elif op < 0.98 and outside:
            self.reopen()
        for name in self.names:
            self.check(i, name)


@pytest.mark.parametrize("seed", range(6))
def test_reads_interleaved_with_changes_match_a_plain_model(workspace, seed):
    model = Modelled(seed)
    try:
        for step in range(600):
            model.step(step)
    finally:
        # A failed step leaves no section open for the tests after it.
        while model.sections:
            model.sections.pop()[0].cancel()
