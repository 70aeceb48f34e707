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
