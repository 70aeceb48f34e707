"""The stored set: Python's set vocabulary over a set kept in a prefix."""

import datetime
import decimal
import random

import pytest

import tarvex
from conftest import exactly
from memo_classes import Item

Set = tarvex.types.Set


POOL = [0, 1, 2, 3, -1, -2, 7, 2**40, "a", "b", "", "long text " * 5, None, b"x", b"", 1.5]


def reopen_read_only(workspace):
    tarvex.commit()
    tarvex.close()
    tarvex._init(path=workspace)
    tarvex.open("p", "r")


def test_the_module_function_and_the_types(workspace):
    assert Set.__name__ == "Set"
    assert type(iter(tarvex.set())) is getattr(tarvex.types, "tarvex.SetObjectIterator")
    with pytest.raises(TypeError, match="unhashable"):
        hash(Set())


def test_random_operations_agree_with_a_python_set(workspace, child):
    rng = random.Random(42)
    stored = tarvex.set([1, 2, "a"])
    native = {1, 2, "a"}

    def sample():
        return rng.sample(POOL, rng.randint(0, 5))

    for step in range(300):
        op = rng.choice(
            ["add", "discard", "remove", "pop", "update", "ior", "isub", "ixor", "iand", "clear", "derived"]
        )
        item = rng.choice(POOL)
        other = sample()
        if op == "add":
            stored.add(item)
            native.add(item)
        elif op == "discard":
            assert stored.discard(item) is None
            native.discard(item)
        elif op == "remove":
            if item in native:
                stored.remove(item)
                native.remove(item)
            else:
                with exactly(KeyError, "'Element not found'"):
                    stored.remove(item)
        elif op == "pop":
            if native:
                native.remove(stored.pop())
            else:
                with exactly(KeyError, "'Cannot pop from empty set'"):
                    stored.pop()
        elif op == "update":
            assert stored.update(other) is stored
            native.update(other)
        elif op == "ior":
            before = stored
            stored |= set(other)
            assert stored is before
            native |= set(other)
        elif op == "isub":
            stored -= set(other)
            native -= set(other)
        elif op == "ixor":
            stored ^= set(other)
            native ^= set(other)
        elif op == "iand":
            stored &= set(other)
            native &= set(other)
        elif op == "clear" and rng.random() < 0.2:
            stored.clear()
            native.clear()
        elif op == "derived":
            o = set(other)
            assert set(stored | o) == native | o
            assert set(stored & o) == native & o
            assert set(stored - o) == native - o
            assert set(stored ^ o) == native ^ o
            assert set(o | stored) == o | native and type(o | stored) is set
            assert set(o & stored) == o & native and type(o & stored) is set
            assert set(o - stored) == o - native
            assert set(o ^ stored) == o ^ native
            assert set(stored.union(other, [item])) == native.union(other, [item])
            assert set(stored.intersection(other, POOL)) == native.intersection(other, POOL)
            assert set(stored.difference(other, [item])) == native.difference(other, [item])
            assert set(stored.symmetric_difference(other)) == native.symmetric_difference(other)
            assert stored.issubset(o) == native.issubset(o)
            assert stored.issuperset(other) == native.issuperset(other)
            assert stored.isdisjoint(other) == native.isdisjoint(other)
            ordered = (stored <= o, stored < o, stored >= o, stored > o)
            assert ordered == (native <= o, native < o, native >= o, native > o)
        assert len(stored) == len(native), step
        assert stored == native and not (stored != native)
        assert (item in stored) == (item in native)
        assert sorted(map(repr, stored)) == sorted(map(repr, native))

    holder = Item(stored, None)
    tarvex.commit()
    out = child.run(
        """
        import sys
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        s = tarvex.fetch(sys.argv[1]).a
        print(type(s).__name__, sorted(map(repr, s)))
        """,
        tarvex.uuid(holder),
    ).stdout
    assert out == f"Set {sorted(map(repr, native))}\n"


def test_a_native_set_stored_as_a_member_becomes_a_stored_set(workspace, child):
    holder = Item({1, "a", None}, None)
    assert type(holder.a) is Set and holder.a == {1, "a", None}
    holder.a.add(2)
    tarvex.commit()
    out = child.run(
        """
        import sys
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        s = tarvex.fetch(sys.argv[1]).a
        print(type(s).__name__, sorted(map(repr, s)))
        """,
        tarvex.uuid(holder),
    ).stdout
    assert out == f"Set {sorted(map(repr, {1, 2, 'a', None}))}\n"


def test_a_stored_set_of_one_set_and_another_are_merged_by_hash(workspace):
    a = tarvex.set([1, 2])
    b = tarvex.set([2, 3])
    assert set(a | b) == {1, 2, 3}
    assert a == {1, 2} and a != b
    assert a.union(b, b) == {1, 2, 3}
    assert a.issubset(tarvex.set([1, 2, 5])) and not a.issubset(b)
    assert a.intersection(b) == {2}


@pytest.mark.parametrize(
    "value",
    [
        None,
        0,
        False,
        -1,
        -2,
        2**63 - 1,
        "text",
        b"bytes",
        datetime.date(2020, 5, 17),
        datetime.datetime(2021, 1, 2, 3, 4, 5, 6000),
        datetime.datetime(2021, 1, 2, 3, 4, 5, 6000, tzinfo=datetime.timezone.utc),
        datetime.time(12, 30),
        decimal.Decimal("12.50"),
    ],
    ids=repr,
)
def test_items_of_every_kind_are_found_and_read_back(workspace, child, value):
    s = tarvex.set([value])
    assert value in s and len(s) == 1
    assert list(s) == [value]
    holder = Item(s, None)
    tarvex.commit()
    out = child.run(
        """
        import sys, datetime, decimal
        from decimal import Decimal
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        s = tarvex.fetch(sys.argv[1]).a
        print(repr(list(s)), eval(sys.argv[2]) in s)
        """,
        tarvex.uuid(holder),
        repr(value),
    ).stdout
    assert out == f"{[value]!r} True\n"


@pytest.mark.parametrize("value", [(1, 2), (2, 1), (None, "a", b"b"), ((1, -1), 2.5), ()], ids=repr)
def test_tuples_are_members_found_by_value(workspace, child, value):
    s = tarvex.set([value, (1, 2)])
    flipped = tuple(reversed(value))
    assert value in s and (flipped in s) == (flipped in {value, (1, 2)})
    holder = Item(s, None)
    tarvex.commit()
    out = child.run(
        """
        import sys
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        s = tarvex.fetch(sys.argv[1]).a
        print(eval(sys.argv[2]) in s, len(s))
        """,
        tarvex.uuid(holder),
        repr(value),
    ).stdout
    assert out == f"True {len({value, (1, 2)})}\n"


def test_results_in_another_prefix_take_copies_of_stored_tuples(workspace, child):
    member = Item(1, 2)
    s = tarvex.set([member, (1, (2, "x")), 5])
    holder = Item(s, None)
    tarvex.open("q")
    results = [s - {5}, s ^ {7}, tarvex.set([9]) | s, s.difference([5]), s.symmetric_difference([5])]
    assert [len(r) for r in results] == [2, 4, 4, 2, 2]
    assert all(member in r for r in results)
    kept = Item(results[0], None)
    tarvex.commit()
    out = child.run(
        """
        import sys
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        tarvex.open("q", "r")
        r = tarvex.fetch(sys.argv[1]).a
        print(len(r), sorted(type(x).__name__ for x in r))
        """,
        tarvex.uuid(kept),
    ).stdout
    assert out == "2 ['Tuple', '_Item']\n"


def test_add_takes_a_copy_of_a_tuple_held_in_another_prefix_as_update_does(workspace):
    tarvex.open("q")
    held = Item((1, "a"), None).a
    tarvex.open("p")
    added, updated = tarvex.set(), tarvex.set()
    added.add(held)
    updated.update([held])
    for s in (added, updated):
        assert len(s) == 1 and (1, "a") in s and held in s
        assert type(next(iter(s))).__name__ == "Tuple"


def test_sets_holding_tuples_meet_python_sets(workspace):
    s = tarvex.set([(1, 2), ((3,), 4), 5])
    native = {(1, 2), ((3,), 4), 5}
    assert s == native and s <= native and s >= native and not s < native
    assert len(s - {5}) == 2 and len(s & {(1, 2)}) == 1 and len(s ^ {(1, 2)}) == 2
    assert {0} | s == native | {0} and {(1, 2), 9} - s == {9} and {(1, 2), 9} ^ s == {9, ((3,), 4), 5}
    assert {(1, 2), 9} & s == {(1, 2)}
    assert s.issubset(native) and s.issuperset({(1, 2)}) and not s.isdisjoint({((3,), 4)})


def test_memo_objects_of_this_and_another_prefix_are_members(workspace):
    here = Item(1, 2)
    s = tarvex.set([here])
    tarvex.open("q")
    there = Item(3, 4)
    s.add(there)
    tarvex.open("p")
    assert here in s and there in s and len(s) == 2
    assert Item(5, 6) not in s
    s.remove(there)
    assert list(s) == [here]


def test_a_hash_of_minus_one_is_a_hash_like_any_other(workspace):
    # The interpreter's hash of -1 is -2: two ints under one hash.
    s = tarvex.set([-1, -2])
    assert len(s) == 2 and -1 in s and -2 in s
    s.discard(-1)
    assert list(s) == [-2]


def test_two_stored_sets_that_share_a_hash_but_no_item_are_disjoint(workspace):
    # (1, 2) and (2, 1) hash alike: the items decide.
    left = tarvex.set([(1, 2)])
    right = tarvex.set([(2, 1)])
    assert left.isdisjoint(right)
    assert not left.isdisjoint(tarvex.set([(1, 2)]))
    s = tarvex.set()
    s.add((1, -1))
    assert (1, -1) in s


def test_and_in_place_removes_nothing_when_a_membership_test_fails(workspace):
    class Picky:
        def __contains__(self, item):
            if item == 3:
                raise ValueError("no")
            return False

        def __iter__(self):
            return iter(())

    s = tarvex.set([1, 2, 3])
    with exactly(ValueError, "no"):
        s &= Picky()
    assert s == {1, 2, 3}


def test_results_go_to_the_prefixes_their_operations_name(workspace):
    s = tarvex.set([1, 2])
    tarvex.open("q")
    assert tarvex._get_current_prefix()[0] == "q"
    kept = [s.copy(), s | {3}, s.union(), s.intersection(), s.difference()]
    current = [s & {1}, s - {1}, s ^ {1}, s.intersection([1]), s.difference([1]), s.symmetric_difference([1])]
    tarvex.close("p")
    # The copies lived in p, which is closed now: they can no longer be read.
    for copy in kept:
        with pytest.raises(RuntimeError):
            len(copy)
    assert [len(x) for x in current] == [1, 1, 1, 1, 1, 1]


EDGES = [
    (lambda s: s.add(), TypeError, "add() takes exactly one argument"),
    (lambda s: s.add(1, 2), TypeError, "add() takes exactly one argument"),
    (lambda s: s.add([1]), TypeError, "unhashable type: 'list'"),
    (lambda s: [1] in s, TypeError, "unhashable type: 'list'"),
    (lambda s: s.remove(), TypeError, "remove() takes exactly one argument"),
    (lambda s: s.discard(1, 2), TypeError, "remove() takes exactly one argument"),
    (lambda s: s.remove(99), KeyError, "'Element not found'"),
    (lambda s: s.remove([1]), KeyError, "'Element not found'"),
    (lambda s: s.isdisjoint(), TypeError, "isdisjoint() takes exactly one argument"),
    (lambda s: s.issubset(), TypeError, "issubset() takes exactly one argument"),
    (lambda s: s.issuperset(1, 2), TypeError, "issuperset() takes exactly one argument"),
    (lambda s: s.symmetric_difference(), TypeError, "symmetric_difference() takes exacly 1 argument"),
    (lambda s: s.update(5), TypeError, "argument must be a sequence or set"),
    (lambda s: s.union(5), TypeError, "argument must be a sequence or set"),
    (lambda s: s.intersection(5), TypeError, "argument must be a sequence or set"),
    (lambda s: s.isdisjoint(iter([1])), TypeError, "object of type 'list_iterator' has no len()"),
    (lambda s: s < [1], TypeError, "'<' not supported between instances of 'Set' and 'list'"),
    (lambda s: tarvex.set([1], [2]), TypeError, "set expected at most 1 argument, got 2"),
    (lambda s: tarvex.set(5), TypeError, "'int' object is not iterable"),
    (lambda s: tarvex.set().pop(), KeyError, "'Cannot pop from empty set'"),
    (lambda s: tarvex.set().symmetric_difference(5), RuntimeError, "argument must be a sequence or set\n"),
]


@pytest.mark.parametrize("call, exc, text", EDGES)
def test_edges(workspace, call, exc, text):
    s = tarvex.set([1])
    with exactly(exc, text):
        call(s)
    assert s == {1}


def test_answers_of_the_edge_list(workspace):
    s = tarvex.set([1, 1, 2])
    assert len(s) == 2
    assert repr(tarvex.set()) == "{}" and str(tarvex.set([1])) == "{1}"
    assert s.discard(5) is None and s.discard([1]) is None
    gen = tarvex.set([1, 2, 3])
    # An iterator argument is read once, not used up by the first test.
    assert set(gen.intersection(x for x in [3, 2])) == {2, 3}
    assert set(gen.difference(iter([2, 1]))) == {3}
    assert set(gen.symmetric_difference(iter([3, 4]))) == {1, 2, 4}
    assert gen.issubset(iter([3, 2, 1]))
    gen &= iter([2, 1])
    assert gen == {1, 2}
    assert s.pop(1, 2) in (1, 2) and s.clear(1) is None and len(s) == 0
    assert s == set() and (s == [1]) is False and (s != [1]) is True
    s.update([1, 2])
    assert s.isdisjoint([]) and tarvex.set().isdisjoint([1])
    assert tarvex.set([1]).isdisjoint(frozenset([2]))
    assert not tarvex.set([1]).isdisjoint({1})


def test_in_place_operators_with_the_set_itself(workspace):
    s = tarvex.set([1, 2])
    s |= s
    s &= s
    assert s == {1, 2}
    s ^= s
    assert s == set()
    s.update([1, 2])
    s -= s
    assert len(s) == 0


def test_an_unbound_set_refuses_every_use(workspace):
    s = Set()
    text = "Instance of type: tvx::object_model::Set is no longer accessible\n"
    calls = (
        len,
        list,
        repr,
        lambda x: 1 in x,
        lambda x: x.add(1),
        lambda x: x.pop(),
        lambda x: x == {1},
        lambda x: x == 5,
        lambda x: x < [1],
        lambda x: x | {1},
        lambda x: {1} & x,
        lambda x: x - 5,
        lambda x: x.union(),
    )
    for call in calls:
        with exactly(RuntimeError, text):
            call(s)


def test_an_enum_representation_the_prefix_does_not_know_is_absent(workspace):
    Color = tarvex._make_enum("SetTestColor", ["RED", "GREEN"])
    s = tarvex.set([1])
    assert Color.RED not in s
    assert s.discard(Color.RED) is None


def test_iteration_follows_the_changes(workspace):
    s = tarvex.set([10, 20, 30])
    seen = []
    for x in s:
        seen.append(x)
        if x == 10:
            s.add(1000)
    assert seen == [10, 20, 30, 1000]
    seen = []
    for x in s:
        seen.append(x)
        if x == 10:
            s.remove(20)
    # The item the loop would yield next is gone: it is not yielded.
    assert seen[0] == 10 and 20 not in seen


def test_read_only_prefix_reads_work_and_writes_are_refused(workspace):
    holder = Item(tarvex.set([1, 2, 3]), None)
    holder_id = tarvex.uuid(holder)
    reopen_read_only(workspace)
    s = tarvex.fetch(holder_id).a
    assert len(s) == 3 and 2 in s and sorted(s) == [1, 2, 3] and repr(s) == "{1, 2, 3}"
    assert s.issubset([1, 2, 3, 4]) and s.issuperset([1]) and not s.isdisjoint([3])
    assert s == {1, 2, 3} and s <= {1, 2, 3} and s > {1}
    for write in (
        lambda: s.add(4),
        lambda: s.remove(1),
        lambda: s.discard(1),
        lambda: s.pop(),
        lambda: s.clear(),
        lambda: s.update([4]),
        lambda: s.copy(),
        lambda: s.union([4]),
        lambda: s.__ior__({4}),
        lambda: s.__isub__({1}),
        lambda: s.__ixor__({1}),
        lambda: s.__iand__({1}),
        lambda: tarvex.set(),
        lambda: tarvex.set([1]),
        lambda: s & {1},
        lambda: s.intersection([1]),
        lambda: s.difference([1]),
        lambda: s.symmetric_difference([1]),
    ):
        with exactly(RuntimeError, "Cannot modify read-only prefix: p\n"):
            write()
    assert sorted(s) == [1, 2, 3]


def test_a_reader_sees_the_changes_another_process_commits(workspace, child):
    holder = Item(tarvex.set([1, 2]), None)
    uid = tarvex.uuid(holder)
    reopen_read_only(workspace)
    s = tarvex.fetch(uid).a
    assert len(s) == 2
    child.run(
        """
        import sys
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p")
        holder = tarvex.fetch(sys.argv[1])
        holder.a.add(3)
        holder.a.discard(1)
        tarvex.commit()
        """,
        uid,
    )
    # A read does not look at the file: the commit is taken in by a refresh.
    tarvex.refresh()
    assert len(s) == 2 and 3 in s and 1 not in s and sorted(s) == [2, 3]


def test_a_loop_goes_on_across_a_commit(workspace):
    s = tarvex.set(range(50))
    holder = Item(s, None)
    it = iter(s)
    seen = [next(it) for _ in range(10)]
    tarvex.commit()
    seen += list(it)
    assert sorted(seen) == list(range(50))


def test_a_set_of_a_closed_prefix_is_refused_not_read(workspace):
    tarvex.open("q")
    s = tarvex.set([1, 2])
    started = iter(s)
    tarvex.commit()
    tarvex.close("q")
    for call in (
        len,
        repr,
        list,
        lambda x: 1 in x,
        lambda x: x == {1, 2},
        lambda x: x | {3},
        lambda x: {3} | x,
        lambda x: tarvex.set([1]) | x,
        lambda x: x.isdisjoint([3]),
        lambda x: x.copy(),
        lambda x: x.add(3),
        lambda x: next(started),
    ):
        with exactly(RuntimeError, "Object instance inaccessible\n"):
            call(s)
