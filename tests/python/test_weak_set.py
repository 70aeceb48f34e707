"""The stored weak set: memo objects held without a reference."""

import gc

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box, Item

WeakSet = tarvex.types.WeakSet


def test_the_types_and_the_empty_set(workspace):
    w = tarvex.weak_set()
    assert type(w) is WeakSet and WeakSet.__name__ == "WeakSet"
    assert type(iter(w)) is getattr(tarvex.types, "tarvex.WeakSetObjectIterator")
    assert len(w) == 0 and repr(w) == "weak_set({})" and str(w) == "weak_set({})"


def test_members_are_held_weakly(workspace):
    a, b = Item(1, 2), Item(3, 4)
    w = tarvex.weak_set([a, b])
    assert len(w) == 2 and a in w and b in w
    assert {id(x) for x in w} == {id(a), id(b)}
    del b
    gc.collect()
    tarvex.commit()
    assert len(w) == 1 and list(w) == [a]


def test_add_remove_discard_clear_and_copy(workspace):
    a, b, c = Box(1), Box(2), Box(3)
    w = tarvex.weak_set([a])
    w.add(b)
    w.add(b)
    assert len(w) == 2
    assert w.discard(c) is None and w.remove(a) is None and list(w) == [b]
    copy = w.copy()
    copy.add(c)
    assert len(w) == 1 and len(copy) == 2 and type(copy) is WeakSet
    w.clear()
    assert len(w) == 0 and len(copy) == 2


def test_a_member_of_another_prefix(workspace):
    here = Box("p")
    w = tarvex.weak_set([here])
    tarvex.open("q")
    there = Box("q")
    w.add(there)
    assert there in w and here in w and len(w) == 2


EDGES = [
    (lambda w, a: tarvex.weak_set([1]), RuntimeError, "weak_set only accepts memo object instances\n"),
    (lambda w, a: w.add(), TypeError, "add() takes exactly one argument"),
    (lambda w, a: w.add(a, a), TypeError, "add() takes exactly one argument"),
    (lambda w, a: w.add("text"), RuntimeError, "weak_set only accepts memo object instances\n"),
    (lambda w, a: w.discard(), TypeError, "remove() takes exactly one argument"),
    (lambda w, a: w.remove(), TypeError, "remove() takes exactly one argument"),
    (lambda w, a: w.remove(Box(0)), KeyError, "'Element not found'"),
    (lambda w, a: w.remove([1]), KeyError, "'Element not found'"),
    (lambda w, a: tarvex.weak_set(5), TypeError, "'int' object is not iterable"),
]


@pytest.mark.parametrize("call, exc, text", EDGES)
def test_edges(workspace, call, exc, text):
    a = Box(1)
    w = tarvex.weak_set([a])
    with exactly(exc, text):
        call(w, a)
    assert list(w) == [a]


def test_an_unbound_weak_set_refuses_every_use(workspace):
    w = WeakSet()
    for call in (len, list, repr, lambda x: x.add(Box(1)), lambda x: x.copy()):
        with exactly(RuntimeError, "Instance of type: tvx::object_model::WeakSet is no longer accessible\n"):
            call(w)


def test_read_only_prefix_reads_work_and_writes_are_refused(workspace):
    a, b = Item(1, 2), Item(3, 4)
    holder = Item(tarvex.weak_set([a]), b)
    uid = tarvex.uuid(holder)
    tarvex.commit()
    tarvex.close()
    tarvex._init(path=workspace)
    tarvex.open("p", "r")
    holder = tarvex.fetch(uid)
    w = holder.a
    assert len(w) == 1 and holder.b not in w
    writes = (
        lambda: w.add(holder.b),
        lambda: w.clear(),
        lambda: w.copy(),
        lambda: tarvex.weak_set(),
        lambda: w.discard(holder.b),
        lambda: w.remove(holder.b),
    )
    for write in writes:
        with exactly(RuntimeError, "Cannot modify read-only prefix: p\n"):
            write()


def test_a_weak_set_of_a_closed_prefix_is_refused_not_read(workspace):
    tarvex.open("q")
    a = Item(1, 2)
    w = tarvex.weak_set([a])
    started = iter(w)
    tarvex.commit()
    tarvex.close("q")
    for call in (
        len,
        repr,
        list,
        lambda x: a in x,
        lambda x: x.copy(),
        lambda x: x.discard(a),
        lambda x: next(started),
    ):
        with exactly(RuntimeError, "Object instance inaccessible\n"):
            call(w)
