"""What the stored set, weak set and dict do alike: membership, length,
iteration and text, the shared methods and their refusals, each kind held
against a plain Python model."""

import random

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box
from memo_factory import fields, memo_type


class Kind:
    """One collection type seen through what all three have: members are
    added, removed and cleared; `text` is the repr of the whole from its
    members' reprs in iteration order."""

    def __init__(self, name, make, add, delete, text):
        self.name = name
        self.make = make
        self.add = add
        self.delete = delete
        self.text = text

    def __repr__(self):
        return self.name


def _delete_member(collection, member):
    collection.remove(member)


def _delete_key(collection, key):
    del collection[key]


def _set_text(open_, close):
    return lambda c: open_ + ", ".join(repr(m) for m in c) + close


KINDS = [
    Kind("set", tarvex.set, lambda c, m: c.add(m), _delete_member, _set_text("{", "}")),
    Kind("weak_set", tarvex.weak_set, lambda c, m: c.add(m), _delete_member, _set_text("weak_set({", "})")),
    Kind(
        "dict",
        tarvex.dict,
        lambda c, m: c.__setitem__(m, 0),
        _delete_key,
        lambda c: "{" + ", ".join(repr(k) + ": 0" for k in c) + "}",
    ),
]


@pytest.mark.parametrize("kind", KINDS, ids=repr)
@pytest.mark.parametrize("seed", [3, 17])
def test_random_changes_agree_with_a_python_set_after_every_step(workspace, kind, seed):
    rng = random.Random(seed)
    # Memo objects: the one kind of member all three take.
    pool = [Box(i) for i in range(8)]
    stored = kind.make()
    model = set()
    for _ in range(150):
        step = rng.randrange(6)
        member = rng.choice(pool)
        if step <= 1:
            kind.add(stored, member)
            model.add(member)
        elif step == 2:
            if member in model:
                kind.delete(stored, member)
                model.remove(member)
            else:
                with pytest.raises(KeyError):
                    kind.delete(stored, member)
        elif step == 3 and kind.name != "dict":
            assert stored.discard(member) is None
            model.discard(member)
        elif step == 4 and rng.random() < 0.2:
            assert stored.clear() is None
            model.clear()
        elif step == 5:
            copy = stored.copy()
            assert type(copy) is type(stored) and copy is not stored
            assert {id(m) for m in copy} == {id(m) for m in model}
            stored = copy
        assert len(stored) == len(model)
        assert [m in stored for m in pool] == [m in model for m in pool]
        members = list(stored)
        assert len(members) == len(model) and {id(m) for m in members} == {id(m) for m in model}
        assert repr(stored) == str(stored) == kind.text(stored)


@pytest.mark.parametrize("kind", KINDS, ids=repr)
def test_a_value_that_cannot_be_hashed_is_refused_by_in(workspace, kind):
    stored = kind.make()
    with exactly(TypeError, "unhashable type: 'list'"):
        [1] in stored
    assert len(stored) == 0


@pytest.mark.parametrize("kind", [k for k in KINDS if k.name != "dict"], ids=repr)
@pytest.mark.parametrize(
    "call, answer",
    [
        (lambda c, a: c.discard([1]), None),
        (lambda c, a: c.discard(Box(0)), None),
        (lambda c, a: c.clear(1, 2), None),
    ],
)
def test_what_the_set_and_the_weak_set_answer_alike(workspace, kind, call, answer):
    a = Box(1)
    stored = kind.make([a])
    assert call(stored, a) is answer


@pytest.mark.parametrize("kind", [k for k in KINDS if k.name != "dict"], ids=repr)
@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda c, a: c.add(), TypeError, "add() takes exactly one argument"),
        (lambda c, a: c.add(a, a), TypeError, "add() takes exactly one argument"),
        (lambda c, a: c.remove(a, a), TypeError, "remove() takes exactly one argument"),
        (lambda c, a: c.discard(), TypeError, "remove() takes exactly one argument"),
        (lambda c, a: c.remove([1]), KeyError, "'Element not found'"),
        (lambda c, a: c.remove(Box(0)), KeyError, "'Element not found'"),
    ],
)
def test_what_the_set_and_the_weak_set_refuse_alike(workspace, kind, call, exc, text):
    a = Box(1)
    stored = kind.make([a])
    with exactly(exc, text):
        call(stored, a)
    assert list(stored) == [a]


def _raising_repr(self):
    raise ValueError("no text for " + str(self.n))


def _surrogate_repr(self):
    return "\ud800"


@pytest.mark.parametrize("kind", KINDS, ids=repr)
@pytest.mark.parametrize(
    "method, exc, text",
    [
        (_raising_repr, ValueError, "no text for 1"),
        (_surrogate_repr, UnicodeEncodeError, "'utf-8' codec can't encode character '\\ud800' in position 0: "
         "surrogates not allowed"),
    ],
)
def test_the_text_fails_as_a_member_repr_fails(workspace, kind, method, exc, text):
    Shown = memo_type("Shown" + method.__name__ + kind.name, fields("n"), {"__repr__": method})
    # Held here: the weak set keeps no member alive.
    members = [Box(0), Shown(1)]
    stored = kind.make()
    for member in members:
        kind.add(stored, member)
    for show in (repr, str):
        with exactly(exc, text):
            show(stored)
    assert len(stored) == 2


def _native(value):
    if type(value).__name__ in ("Tuple", "tuple"):
        return tuple(_native(item) for item in value)
    return value


STORED_INSIDE = [
    Kind("set", tarvex.set, lambda c, m: c.add(m), _delete_member, None),
    Kind("dict", tarvex.dict, lambda c, m: c.__setitem__(m, m), _delete_key, None),
]


@pytest.mark.parametrize("kind", STORED_INSIDE, ids=repr)
def test_stored_tuples_of_another_prefix_anywhere_in_a_native_tuple_are_copied(workspace, kind):
    first, second = tarvex.tuple([1, 2]), tarvex.tuple(["a"])
    holder = Box([first, second])
    tarvex.open("q")
    stored = kind.make()
    item = (0, first, 5, (second, first))
    kind.add(stored, item)
    expected = (0, (1, 2), 5, (("a",), (1, 2)))
    assert len(stored) == 1 and expected in stored and item in stored
    assert [_native(m) for m in stored] == [expected]
    if kind.name == "dict":
        assert _native(stored[expected]) == expected
    assert holder.value[0] is first
