"""The stored tuple as Python sees it: tarvex.tuple, tuples stored as members,
and the Tuple type's vocabulary."""

import datetime
import decimal

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box

GONE = "Instance of type: tvx::object_model::Tuple is no longer accessible\n"

AWARE = datetime.datetime(2021, 3, 4, 5, 6, 7, 891000, tzinfo=datetime.timezone(datetime.timedelta(hours=5)))
KINDS = (None, 0, 0.0, False, -1, -2, "s", b"\x01", (1, -1), [2, 3], datetime.datetime(2020, 1, 2, 3, 4, 5),
         AWARE, datetime.date(2000, 2, 29), datetime.time(1, 2, 3), decimal.Decimal("0.001"))


def test_items_of_every_kind_read_back_equal(workspace, child):
    memo = Box(1)
    stored = tarvex.tuple(KINDS + (memo,))
    assert len(stored) == len(KINDS) + 1
    assert stored[-1] is memo
    for got, expected in zip(stored, KINDS):
        assert got == expected
    box = Box(stored)
    tarvex.commit()
    out = child.run(
        """
        import sys
        import tarvex, memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        got = tarvex.fetch(sys.argv[1]).value
        print(type(got).__name__, len(got), got[-1].value)
        items = [got[i] for i in range(len(got) - 1)]
        print(repr(tuple(list(x) if type(x).__name__ in ("List", "Tuple") else x for x in items)))
        """,
        tarvex.uuid(box),
    ).stdout
    head, items = out.splitlines()
    assert head == f"Tuple {len(KINDS) + 1} 1"
    expected = tuple(list(x) if isinstance(x, (tuple, list)) else x for x in KINDS)
    assert eval(items, {"datetime": datetime, "Decimal": decimal.Decimal}) == expected


def test_a_native_tuple_stored_as_a_member_reads_back_as_a_tuple(workspace):
    box = Box((1, (2, 3), "x"))
    value = box.value
    assert type(value) is tarvex.types.Tuple
    assert type(value[1]) is tarvex.types.Tuple
    assert value == (1, (2, 3), "x")


@pytest.mark.parametrize(
    "argument",
    [[1, 2], (1, 2), (x for x in (1, 2)), iter([1, 2]), {1: "a", 2: "b"}, tarvex.list, "tuple"],
    ids=["list", "tuple", "generator", "iterator", "dict", "List", "Tuple"],
)
def test_making_a_tuple_from_any_iterable(workspace, argument):
    if argument is tarvex.list:
        argument = tarvex.list([1, 2])
    elif argument == "tuple":
        argument = tarvex.tuple([1, 2])
    stored = tarvex.tuple(argument)
    assert stored == (1, 2)
    assert list(stored) == [1, 2]


def test_making_an_empty_tuple(workspace):
    assert tarvex.tuple() == ()
    assert len(tarvex.tuple([])) == 0
    assert repr(tarvex.tuple()) == "()"


class Reports:
    """An iterable whose length says `length` while it yields `items`."""

    def __init__(self, length, items):
        self.length = length
        self.items = items

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.items)


MAKER_FAILURES = [
    ((1, 2), TypeError, "^tuple\\(\\) expected at most 1 argument$"),
    ((5,), TypeError, "'int' object is not iterable"),
    ((Reports(2, [1, 2, 3]),), RuntimeError, "^Index out of range: 2\n$"),
    ((Reports(3, [1]),), RuntimeError, "^tuple\\(\\) argument yielded fewer items than its length$"),
    ((Reports(1, []),), RuntimeError, "^tuple\\(\\) argument yielded fewer items than its length$"),
    # Lengths a tuple's record cannot count; 9 bytes times the second wraps to 2.
    ((Reports(2**32, [1, 2]),), RuntimeError, "^Too many items for a tuple: 4294967296\n$"),
    ((Reports(2049638230412172402, [1, 2]),), RuntimeError, "^Too many items for a tuple: 2049638230412172402\n$"),
]


@pytest.mark.parametrize("args, error, text", MAKER_FAILURES)
def test_maker_failures(workspace, args, error, text):
    with pytest.raises(error, match=text):
        tarvex.tuple(*args)


def test_a_raising_iterable_makes_nothing(workspace):
    def items():
        yield 1
        raise ValueError("stop here")

    with exactly(ValueError, "stop here"):
        tarvex.tuple(items())
    with exactly(ValueError, "stop here"):
        tarvex.tuple(Reports(2, items()))


def test_items_by_index(workspace):
    stored = tarvex.tuple([1, 2, 3])
    assert stored[0] == 1 and stored[-1] == 3 and stored[-3] == 1
    for index in (3, -4, 2**40):
        with exactly(IndexError, "tuple index out of range"):
            stored[index]
    with pytest.raises(TypeError):
        stored[0:1]
    with pytest.raises(TypeError):
        stored[0] = 5


def test_count_and_index_compare_values(workspace):
    stored = tarvex.tuple([1, "abc", 1, 2.5, (1, 2)])
    assert stored.count(1) == 2
    assert stored.index("abc") == 1
    assert stored.count(2.5) == 1
    assert stored.index((1, 2)) == 4
    assert "abc" in stored
    with exactly(RuntimeError, "Item is not in a list \n"):
        stored.index("x")
    with exactly(TypeError, "count() takes one argument."):
        stored.count()
    with exactly(TypeError, "index() takes one argument."):
        stored.index(1, 2)


def test_comparisons(workspace):
    stored = tarvex.tuple([1, 2])
    assert stored == (1, 2)
    assert stored != (1, 2, 3) and stored != (2, 1) and stored != (1,)
    assert stored == tarvex.tuple([1, 2])
    assert stored != tarvex.tuple([1, 3])
    assert not stored == [1, 2]
    assert stored != [1, 2]
    with pytest.raises(TypeError):
        stored < tarvex.tuple([1, 3])
    with pytest.raises(TypeError):
        hash(stored)
    with pytest.raises(TypeError):
        stored + (1,)


def test_text_form(workspace):
    assert repr(tarvex.tuple([1])) == "(1)"
    assert str(tarvex.tuple(["a", 1])) == "('a', 1)"
    assert repr(tarvex.tuple([[1, 2]])) == "([1, 2])"


def test_iteration(workspace):
    stored = tarvex.tuple("abc")
    it = iter(stored)
    assert type(it) is tarvex.types.__dict__["tarvex.TupleIterator"]
    assert iter(it) is it
    assert list(it) == ["a", "b", "c"]
    assert list(it) == []


def test_a_loop_goes_on_across_a_refresh_that_maps_the_tuple_anew(workspace, child):
    box = Box(tarvex.tuple(range(2000)))
    uuid = tarvex.uuid(box)
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    it = iter(tarvex.fetch(uuid).value)
    seen = [next(it) for _ in range(10)]
    child.run(
        """
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p")
        kept = [memo_classes.Box(tarvex.list(range(5000))) for _ in range(200)]
        tarvex.commit()
        """
    )
    tarvex.refresh()
    seen += list(it)
    assert seen == list(range(2000))


def test_a_tuple_in_a_read_only_prefix_reads_and_none_is_made(workspace):
    box = Box(tarvex.tuple([1, 2]))
    uuid = tarvex.uuid(box)
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    stored = tarvex.fetch(uuid).value
    assert len(stored) == 2 and stored[1] == 2 and list(stored) == [1, 2] and stored == (1, 2)
    assert stored.index(2) == 1 and repr(stored) == "(1, 2)"
    with exactly(RuntimeError, "Cannot modify read-only prefix: p\n"):
        tarvex.tuple([1])


UNBOUND_CALLS = [
    len,
    repr,
    list,
    lambda t: t[0],
    lambda t: t.count(1),
    lambda t: t.index(1),
    lambda t: t == (),
    lambda t: t != 5,
]


@pytest.mark.parametrize("call", UNBOUND_CALLS)
def test_a_tuple_made_by_calling_its_type_is_bound_to_nothing(workspace, call):
    with exactly(RuntimeError, GONE):
        call(tarvex.types.Tuple())


def test_an_iterator_made_by_calling_its_type_is_bound_to_nothing(workspace):
    it = tarvex.types.__dict__["tarvex.TupleIterator"]()
    with exactly(RuntimeError, "Instance of type: tvx::object_model::TupleIterator is no longer accessible\n"):
        next(it)


def test_a_tuple_of_a_closed_prefix_is_refused_not_read(workspace):
    tarvex.open("q")
    stored = tarvex.tuple([1, 2])
    started = iter(stored)
    tarvex.commit()
    tarvex.close("q")
    for call in (
        len,
        repr,
        list,
        lambda t: t[0],
        lambda t: 1 in t,
        lambda t: t == (1, 2),
        lambda t: t == t,
        lambda t: t.count(1),
        lambda t: next(started),
    ):
        with exactly(RuntimeError, "Object instance inaccessible\n"):
            call(stored)
