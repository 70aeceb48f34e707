"""Attribute names of memo instances after the fields of their class change: a
name read before the change reads what the class holds after it."""

import sys
import types

import pytest

import tarvex
from memo_classes import Box


def memo_type(name):
    sys.modules.setdefault("nametests", types.ModuleType("nametests"))
    return tarvex._wrap_memo_type(type(name, (), {"__module__": "nametests"}))


def missing(obj, name):
    with pytest.raises(AttributeError):
        getattr(obj, name)
    return True


def test_a_field_another_instance_adds(workspace):
    T = memo_type("Later")
    a, b = T(), T()
    assert missing(a, "x")
    b.x = 1
    assert missing(a, "x") and b.x == 1
    a.x = 2
    assert (a.x, b.x) == (2, 1)


def test_a_renamed_field(workspace):
    T = memo_type("Renaming")
    t = T()
    t.a = 1
    assert t.a == 1 and missing(t, "z")
    tarvex.rename_field(T, "a", "z")
    assert missing(t, "a") and t.z == 1


def test_a_field_added_in_a_cancelled_section(workspace):
    T = memo_type("Cancelled")
    t = T()
    t.kept = 0
    tarvex.commit()
    assert missing(t, "n")
    section = tarvex.begin_atomic()
    t.n = 5
    assert t.n == 5
    section.cancel()
    assert missing(t, "n") and t.kept == 0
    t.n = 6
    assert t.n == 6


def test_the_same_name_in_two_prefixes(workspace):
    in_p = Box(1)
    tarvex.open("q")
    in_q = Box(2)
    in_q.extra = "q"
    assert missing(in_p, "extra") and in_q.extra == "q"
    in_p.extra = "p"
    assert (in_p.extra, in_q.extra, in_p.value, in_q.value) == ("p", "q", 1, 2)


def test_names_made_at_run_time(workspace):
    t = Box(0)
    for i in range(50):
        name = "field_" + str(i)
        setattr(t, name, i)
        assert getattr(t, "field_" + str(i)) == i
    assert [getattr(t, sys.intern("field_" + str(i))) for i in range(50)] == list(range(50))


def test_a_reader_finds_a_field_its_writer_added(workspace, child):
    box = Box(1)
    uuid = tarvex.uuid(box)
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    seen = tarvex.fetch(uuid)
    assert seen.value == 1 and missing(seen, "extra")
    child.run(
        """
        import sys
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p")
        box = tarvex.fetch(sys.argv[1])
        box.extra = 5
        box.value = 2
        tarvex.commit()
        """,
        str(uuid),
    )
    tarvex.refresh()
    assert (seen.value, seen.extra) == (2, 5)


def constructed(name):
    """A memo type whose constructor assigns `a` and `b`."""

    def __init__(self, a, b):
        self.a = a
        self.b = b

    sys.modules.setdefault("nametests", types.ModuleType("nametests"))
    return tarvex._wrap_memo_type(type(name, (), {"__module__": "nametests", "__init__": __init__}))


# A constructor's names are found by their key once its class knew them: a
# rename between two constructions leaves that key behind.
def test_a_constructor_after_a_field_of_its_class_is_renamed(workspace):
    T = constructed("CtorRenamed")
    before = T(1, "one")
    tarvex.rename_field(T, "a", "z")
    after = [T(2, "two"), T(True, b"three")]
    assert [(t.a, t.b) for t in after] == [(2, "two"), (True, b"three")]
    ids = [tarvex.uuid(t) for t in [before] + after]
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    old, *new = [tarvex.fetch(i) for i in ids]
    assert [(t.a, t.b) for t in new] == [(2, "two"), (True, b"three")]
    assert (old.z, old.b) == (1, "one") and missing(old, "a")


# A name first given only a packed cell (None, a bool) gains its whole slot when a
# later constructor assigns it an int or a text, after its key was kept.
def test_constructors_move_a_name_between_its_cell_and_its_slot(workspace):
    T = constructed("CtorCells")
    given = [(None, True), (5, None), ("s", False), (True, b"x"), (None, 7), (2**40, "t")]
    made = [T(a, b) for a, b in given]
    assert [(t.a, t.b) for t in made] == given
    ids = [tarvex.uuid(t) for t in made]
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    assert [(tarvex.fetch(i).a, tarvex.fetch(i).b) for i in ids] == given
