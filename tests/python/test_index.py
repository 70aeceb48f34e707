"""The sorted Index made by tarvex.index(): adding, removing, ranges, sorting
query results, its length and the wrapper's life while changes are pending."""

import datetime as dt
import random
import sys
from decimal import Decimal

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box

Index = tarvex.types.Index

UTC = dt.timezone.utc
EAST = dt.timezone(dt.timedelta(hours=9))
WEST = dt.timezone(dt.timedelta(hours=-5))

KEY_TABLE = {
    "int": [5, -3, 10, 0, 2**62, -(2**62), 7],
    "decimal": [Decimal("1.5"), Decimal("-2"), Decimal("1E+10"), Decimal("0.001"), Decimal("-0.25"), Decimal(0)],
    "date": [dt.date(2020, 1, 1), dt.date(1999, 5, 5), dt.date(2030, 2, 2), dt.date(1970, 1, 1), dt.date(2000, 2, 29)],
    "aware datetime": [
        dt.datetime(2024, 1, 1, 12, 0, tzinfo=WEST),
        dt.datetime(2024, 1, 1, 12, 0, tzinfo=UTC),
        dt.datetime(2024, 1, 1, 12, 0, tzinfo=EAST),
        dt.datetime(2024, 1, 1, 20, 59, tzinfo=EAST),
        dt.datetime(2023, 12, 31, 23, 0, tzinfo=WEST),
        dt.datetime(2024, 1, 1, 12, 0, 0, 1, tzinfo=UTC),
    ],
}


def values(result):
    return [obj.value for obj in result]


def filled(keys):
    """A new index holding one Box per key; the boxes' values name their keys."""
    index = tarvex.index()
    pairs = [(key, Box(str(key))) for key in keys]
    for key, obj in pairs:
        index.add(key, obj)
    return index, pairs


# ---- arguments ----


def test_index_takes_no_arguments(workspace):
    with exactly(TypeError, "Index object does not accept arguments"):
        tarvex.index(1)
    assert type(tarvex.index()) is Index


@pytest.mark.parametrize("method", ["add", "remove"])
@pytest.mark.parametrize("count", [0, 1, 3])
def test_add_and_remove_take_two_arguments(workspace, method, count):
    index = tarvex.index()
    with exactly(TypeError, f"{method}() takes exactly two arguments"):
        getattr(index, method)(*[Box(0)] * count)


def test_sort_takes_one_query_result(workspace):
    index, _ = filled([1, 2])
    with exactly(TypeError, "sort() takes exactly one positional argument"):
        index.sort(index.select(), index.select())
    with exactly(TypeError, "sort() takes exactly one positional argument"):
        index.sort()
    with exactly(TypeError, "sort() takes ObjectIterable as an argument"):
        index.sort([Box(1)])


@pytest.mark.parametrize(
    "key, value, error, text",
    [
        (1, 3, RuntimeError, "Expected a memo object\n"),
        (1.5, None, RuntimeError, "Expected an integer object, got float\n"),
        (Decimal(1), None, RuntimeError, "Expected an integer object, got decimal.Decimal\n"),
        (2**64, None, OverflowError, "int too big to convert"),
    ],
)
def test_refused_entries_leave_the_index_as_it_was(workspace, key, value, error, text):
    index, _ = filled([1, 2])
    with exactly(error, text):
        index.add(key, Box(0) if value is None else value)
    assert len(index) == 2


def test_a_member_of_another_prefix_is_refused(workspace):
    index = tarvex.index()
    tarvex.open("q")
    with exactly(RuntimeError, "Index value belongs to another prefix\n"):
        index.add(1, Box(0))
    other = tarvex.index()
    other.add(1, Box(1))
    with exactly(RuntimeError, "Query result belongs to another prefix\n"):
        index.sort(other.select())


def test_zero_decimals_of_any_exponent_are_one_key(workspace):
    zeros = [Decimal("0E+20"), Decimal("-0E+20"), Decimal("0.00"), Decimal("0E-100")]
    index, _ = filled(zeros + [Decimal("-1"), Decimal("1E+16")])
    for zero in zeros:
        assert sorted(values(index.select(zero, zero))) == sorted(str(z) for z in zeros), zero
    assert values(index.sort(index.select()))[0] == "-1"
    assert values(index.sort(index.select()))[-1] == "1E+16"


# ---- against Python's sorted() ----


@pytest.mark.parametrize("kind", list(KEY_TABLE))
def test_sort_follows_pythons_order(workspace, kind):
    keys = KEY_TABLE[kind]
    index, pairs = filled(keys)
    expected = [str(key) for key, _ in sorted(pairs, key=lambda pair: pair[0])]
    assert values(index.sort(index.select())) == expected
    assert values(index.sort(index.select(), desc=True)) == expected[::-1]
    # A keyword of another name is not looked at.
    assert values(index.sort(index.select(), reverse=True)) == expected


@pytest.mark.parametrize("kind", list(KEY_TABLE))
def test_select_holds_the_members_of_its_range(workspace, kind):
    keys = KEY_TABLE[kind]
    index, pairs = filled(keys)
    ordered = sorted(keys)
    low, high = ordered[1], ordered[-2]
    for args, kwargs, keep in [
        ((), {}, lambda k: True),
        ((low, high), {}, lambda k: low <= k <= high),
        ((low,), {}, lambda k: low <= k),
        ((), {"high": high}, lambda k: k <= high),
        ((high, low), {}, lambda k: False),
        ((ordered[2], ordered[2]), {}, lambda k: k == ordered[2]),
    ]:
        expected = sorted(str(k) for k, _ in pairs if keep(k))
        assert sorted(values(index.select(*args, **kwargs))) == expected, (args, kwargs)
        assert sorted(values(index.range(*args, **kwargs))) == expected, (args, kwargs)
        assert len(index.select(*args, **kwargs)) == len(expected)


def test_sort_of_a_select_narrowed_by_another_index(workspace):
    # The members of one index's range, in the other's order.
    by_a = tarvex.index()
    by_b = tarvex.index()
    boxes = [Box(i) for i in range(10)]
    for i, box in enumerate(boxes):
        by_a.add(i, box)
        by_b.add((i * 7) % 10, box)
    ordered = values(by_b.sort(by_a.select(2, 6)))
    assert ordered == sorted(range(2, 7), key=lambda i: (i * 7) % 10)
    # Sorting a sorted result again: equal keys keep the inner order.
    ties = tarvex.index()
    for box in boxes:
        ties.add(1, box)
    assert values(ties.sort(by_b.sort(by_a.select(2, 6)))) == ordered


def test_sort_of_find_results(workspace):
    boxes = {name: Box(name) for name in "abcdef"}
    for name in "abcde":
        tarvex.tags(boxes[name]).add("t")
    index = tarvex.index()
    # f is in the index but not found; e is found but not in the index.
    for key, name in [(3, "a"), (None, "b"), (-1, "c"), (7, "d"), (0, "f")]:
        index.add(key, boxes[name])
    # Nulls sort to the end of the largest keys, or of the smallest with
    # null_first: a descending walk meets them at the other end.
    for kwargs, expected in [
        ({}, "cadb"),
        ({"desc": True}, "bdac"),
        ({"null_first": True}, "bcad"),
        ({"desc": True, "null_first": True}, "dacb"),
        ({"desc": 0, "null_first": ""}, "cadb"),
    ]:
        assert "".join(values(index.sort(tarvex.find("t"), **kwargs))) == expected, kwargs
    # A type as the query, and a result narrowed by tags.
    assert "".join(values(index.sort(tarvex.find(Box)))) == "cfadb"
    assert len(index.sort(tarvex.find("t"))) == 4


def test_a_member_held_only_by_a_pending_add_keeps_its_type_tags(workspace, child):
    index = tarvex.index()
    holder = Box(index)
    kept = Box("kept")
    index.add(1, kept)
    index.add(2, Box("only indexed"))
    index.add(None, Box("only indexed, null key"))
    # A query flushes the tags while the adds are still buffered.
    assert sorted(str(o.value) for o in tarvex.find(Box) if o is not holder) == [
        "kept",
        "only indexed",
        "only indexed, null key",
    ]
    assert len(index) == 3
    assert sorted(str(o.value) for o in tarvex.find(Box) if o is not holder) == [
        "kept",
        "only indexed",
        "only indexed, null key",
    ]
    tarvex.commit()
    tarvex.close()
    out = child.run(
        """
        import tarvex, memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(sorted(str(o.value) for o in tarvex.find(memo_classes.Box) if isinstance(o.value, str)))
        """
    ).stdout
    assert out == "['kept', 'only indexed', 'only indexed, null key']\n"


# ---- null keys ----


def test_null_keys(workspace):
    index = tarvex.index()
    boxes = {name: Box(name) for name in "abcd"}
    for key, name in [(2, "a"), (0, "b"), (1, "c"), (None, "d")]:
        index.add(key, boxes[name])
    assert "".join(values(index.sort(index.select()))) == "bcad"
    assert "".join(values(index.sort(index.select(), null_first=True))) == "dbca"
    assert "".join(values(index.sort(index.select(), desc=True))) == "dacb"
    assert "".join(values(index.sort(index.select(), desc=True, null_first=True))) == "acbd"
    # Nulls belong to an open range on the side they sort to.
    assert sorted(values(index.select())) == list("abcd")
    assert sorted(values(index.select(null_first=True))) == list("abcd")
    assert sorted(values(index.select(1))) == list("acd")
    assert sorted(values(index.select(None, 1))) == list("bc")
    assert sorted(values(index.select(None, 1, True))) == list("bcd")
    assert sorted(values(index.select(1, null_first=True))) == list("ac")
    index.remove(None, boxes["d"])
    assert "".join(values(index.sort(index.select()))) == "bca"


# ---- length and pending changes ----


def test_len_counts_pending_changes(workspace):
    index = tarvex.index()
    a, b = Box(1), Box(2)
    index.add(1, a)
    assert len(index) == 1
    index.add(1, b)
    index.add(2, a)
    index.remove(1, a)
    assert len(index) == 2
    # An add and a remove of one pair cancel while buffered.
    index.add(9, b)
    index.remove(9, b)
    assert len(index) == 2
    index.remove(5, b)
    assert len(index) == 2
    index.clear()
    assert len(index) == 0
    assert values(index.select()) == []


def test_pending_changes_hold_the_wrapper(workspace):
    index = tarvex.index()
    box = Box(1)
    base = sys.getrefcount(index)
    index.add(1, box)
    assert sys.getrefcount(index) == base + 1
    index.add(2, box)
    assert sys.getrefcount(index) == base + 1
    index.flush()
    assert sys.getrefcount(index) == base
    index.add(3, box)
    assert sys.getrefcount(index) == base + 1
    len(index)
    assert sys.getrefcount(index) == base


def test_a_wrapper_outlives_del_until_the_commit(workspace, child):
    holder = Box(None)
    holder.value = tarvex.index()
    member = Box("member")
    index = holder.value
    index.add(42, member)
    address = id(index)
    del index
    # Still the one wrapper: the language cache gives it back.
    assert id(holder.value) == address
    uuid = tarvex.uuid(holder)
    tarvex.commit()
    tarvex.close()
    out = child.run(
        f"""
        import tarvex, memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        index = tarvex.fetch({uuid!r}).value
        print(len(index), [o.value for o in index.select(42, 42)], [o.value for o in index.select(43)])
        """
    ).stdout
    assert out == "1 ['member'] []\n"


def test_a_stored_index_reads_back_in_another_process(workspace, child):
    holder = Box(None)
    index = tarvex.index()
    holder.value = index
    keys = KEY_TABLE["aware datetime"]
    for key in keys:
        index.add(key, Box(key.isoformat()))
    uuid = tarvex.uuid(holder)
    tarvex.commit()
    tarvex.close()
    out = child.run(
        f"""
        import tarvex, memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        index = tarvex.fetch({uuid!r}).value
        for o in index.sort(index.select(), desc=True):
            print(o.value)
        """
    ).stdout
    assert out.split() == [key.isoformat() for key in sorted(keys, reverse=True)]


# ---- read-only prefixes ----


def test_a_read_only_prefix(workspace):
    holder = Box(None)
    index = tarvex.index()
    holder.value = index
    member = Box(1)
    index.add(1, member)
    uuid, member_uuid = tarvex.uuid(holder), tarvex.uuid(member)
    del index, member
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    index = tarvex.fetch(uuid).value
    member = tarvex.fetch(member_uuid)
    text = "Cannot modify read-only prefix: p\n"
    for change in [index.add, index.remove]:
        with exactly(RuntimeError, text):
            change(2, member)
    for method in [index.flush, index.clear]:
        with exactly(RuntimeError, text):
            method()
    # Nothing was buffered: the reads answer.
    assert len(index) == 1
    assert values(index.select()) == [1]
    assert values(index.sort(index.select())) == [1]


# ---- an object made by calling the type ----


def test_direct_construction_gives_an_unbound_index(workspace):
    index = Index()
    text = "Instance of type: tvx::object_model::Index is no longer accessible\n"
    box = Box(1)
    for operation in [
        len,
        lambda i: i.add(1, box),
        lambda i: i.remove(1, box),
        lambda i: i.select(),
        lambda i: i.range(1, 2),
        lambda i: i.sort(tarvex.index().select()),
        lambda i: i.flush(),
        lambda i: i.clear(),
    ]:
        with exactly(RuntimeError, text):
            operation(index)


# ---- an index whose prefix was closed ----


@pytest.mark.parametrize("flushed", [False, True])
def test_an_index_of_a_closed_prefix_refuses_every_operation(workspace, flushed):
    index = tarvex.index()
    member = Box(1)
    index.add(1, member)
    if flushed:
        index.flush()
    tarvex.open("q")
    found = tarvex.find(Box)
    tarvex.close("p")
    text = "Object instance inaccessible\n"
    for operation in [
        len,
        lambda i: i.select(),
        lambda i: i.range(None, 5),
        lambda i: i.sort(found),
        lambda i: i.add(2, Box(2)),
        lambda i: i.remove(1, member),
        lambda i: i.flush(),
        lambda i: i.clear(),
    ]:
        with exactly(RuntimeError, text):
            operation(index)
    del index
    tarvex.commit()


# ---- the order of a range result ----


@pytest.fixture
def nulls_around(workspace):
    """Null-keyed boxes made first and last, boxes keyed 1 and 2 between."""
    index = tarvex.index()
    for key, name in [(None, "null-old"), (1, "a"), (2, "b"), (None, "null-new")]:
        index.add(key, Box(name))
    return index


# The keyed members in the range's own order (descending addresses here), then
# the null-keyed ones; the null-keyed first with null_first. Bounded on the side
# the nulls sort to, a range has none of them.
RANGE_ORDERS = [
    ((), {}, ["b", "a", "null-new", "null-old"], ["a"]),
    ((), {"null_first": True}, ["null-new", "null-old", "b", "a"], ["b", "a"]),
    ((1,), {}, ["b", "a", "null-new", "null-old"], ["a"]),
    ((None, 1), {"null_first": True}, ["null-new", "null-old", "a"], ["b", "a"]),
]


@pytest.mark.parametrize("args, kwargs, expected, bounded", RANGE_ORDERS, ids=str)
def test_a_range_yields_the_keyed_members_and_the_null_keyed_on_their_side(
    nulls_around, args, kwargs, expected, bounded
):
    for method in (nulls_around.select, nulls_around.range):
        result = method(*args, **kwargs)
        assert values(result) == expected
        assert len(result) == len(expected)
        # Slices, picked positions, filters and the bytes of a slice keep the order.
        assert values(result[1:]) == expected[1:]
        assert values(result[::2]) == expected[::2]
        picked = tuple(range(len(expected)))[::-1]
        assert values(result[picked]) == expected[::-1]
        assert values(tarvex.filter(lambda item: True, result)) == expected
        assert values(tarvex.deserialize(tarvex.serialize(result[1:]))) == expected[1:]
        assert values(tarvex.deserialize(tarvex.serialize(result))) == expected
        # As a term of a find the range joins in address order; a sort by the
        # index puts the nulls where it declares them: above the largest keys,
        # so first when descending.
        assert values(tarvex.find(result)) == sorted(expected, key=["null-new", "b", "a", "null-old"].index)
        nulls = [name for name in expected if name.startswith("null")]
        keyed = sorted(name for name in expected if not name.startswith("null"))
        assert values(nulls_around.sort(result, desc=True)) == nulls + keyed[::-1]
        assert values(nulls_around.sort(result)) == keyed + nulls
    high = (None, 1) if not kwargs else (1, None)
    assert values(nulls_around.select(*high, **kwargs)) == bounded


@pytest.mark.parametrize("null_first", [False, True])
def test_ranges_of_an_empty_and_of_an_all_null_index(workspace, null_first):
    empty = tarvex.index()
    assert values(empty.select(null_first=null_first)) == []
    assert values(empty.select(None, 3, null_first=null_first)) == []
    nulls = tarvex.index()
    # The keyed member made on the far side of the nulls from where it belongs.
    first = Box("k") if not null_first else None
    for name in ("x", "y", "z"):
        nulls.add(None, Box(name))
    keyed = first or Box("k")
    assert values(nulls.select(null_first=null_first)) == ["z", "y", "x"]
    assert values(nulls.select(null_first=null_first)[1:]) == ["y", "x"]
    # Bounded on the side the nulls sort to: none of them.
    bounded = (3, None) if null_first else (None, 3)
    assert values(nulls.select(*bounded, null_first=null_first)) == []
    # A first keyed member lands on the side its flag names.
    nulls.add(0, keyed)
    expected = ["z", "y", "x", "k"] if null_first else ["k", "z", "y", "x"]
    assert values(nulls.select(null_first=null_first)) == expected


def test_a_range_walk_sees_the_index_changed_during_it(workspace):
    boxes = [Box(i) for i in range(30)]
    index = tarvex.index()
    for i, box in enumerate(boxes):
        index.add(i, box)
    tarvex.commit()
    walk = iter(index.select(0, 100))
    assert next(walk).value == 29
    index.remove(20, boxes[20])
    # A second entry of one member: the range yields it twice.
    index.add(40, boxes[10])
    assert len(index) == 30
    assert values(walk) == [v for v in values(index.select(0, 100)) if v < 29]
    assert values(walk) == []


@pytest.mark.parametrize("null_first", [False, True])
@pytest.mark.parametrize("commit", [False, True], ids=["flushed", "committed"])
def test_a_range_walk_reaches_members_added_to_its_side_not_yet_walked(workspace, null_first, commit):
    # Walked downwards by address on each side: members made later (higher
    # addresses) come first on their side, which the walk has not reached.
    boxes = [Box(i) for i in range(8)]
    index = tarvex.index()
    for i, box in enumerate(boxes[:5]):
        index.add(i, box)
    for box in boxes[5:]:
        index.add(None, box)
    tarvex.commit()
    walk = iter(index.select(null_first=null_first))
    taken = [next(walk).value for _ in range(2)]
    assert taken == ([7, 6] if null_first else [4, 3])
    late_null, late_keyed = Box(100), Box(101)
    index.add(None, late_null)
    index.add(3, late_keyed)
    if commit:
        tarvex.commit()
    else:
        assert len(index) == 10
    rest = values(walk)
    assert rest == ([5, 101, 4, 3, 2, 1, 0] if null_first else [2, 1, 0, 100, 7, 6, 5])


def test_a_range_walk_releasing_its_members_sees_their_class_change_between_steps(root):
    # A language cache far smaller than the range: each step makes a wrapper
    # anew and releases earlier ones, while the code between the steps changes
    # the class those releases leave mapped: late fields, fields of cancelled
    # sections, commits. Checked against a model of the late fields.
    tarvex._init(path=root, config={"lang_cache_size": 16})
    tarvex.open("p")
    rng = random.Random(58)
    index = tarvex.index()
    for i in range(200):
        index.add(i, Box(i))
    tarvex.commit()
    late = {}
    cancelled = []
    for _ in range(2):
        for step, box in enumerate(index.select(0, 199)):
            fields = late.get(box.value, {})
            assert {name: getattr(box, name) for name in fields} == fields
            assert not any(hasattr(box, name) for name in cancelled[-3:])
            action = rng.randrange(6)
            if action == 0:
                name = f"late{rng.randrange(5)}"
                setattr(box, name, step)
                late.setdefault(box.value, {})[name] = step
            elif action == 1:
                section = tarvex.begin_atomic()
                cancelled.append(f"cancelled{len(cancelled)}")
                setattr(box, cancelled[-1], step)
                section.cancel()
                assert not hasattr(box, cancelled[-1])
            elif action == 2:
                tarvex.commit()
    walked = {box.value: {name: getattr(box, name) for name in late.get(box.value, {})} for box in index.select()}
    assert walked == {key: late.get(key, {}) for key in range(200)}
    assert late and cancelled
    index = None


class WalkModel:
    """What a walk of select(low, high) yields, entries (key, rank) ranked by
    their member's address: in descending rank, and after any change between two
    steps it goes on from the entry it would have yielded next, with the entries
    in range then at or below that rank, less the copies of it already yielded."""

    def __init__(self, entries, low, high):
        self.low, self.high = low, high
        walked = self.walked(entries)
        self.at = walked[0] if walked else None
        self.taken = 0

    def walked(self, entries):
        return sorted((value for key, value in entries if self.low <= key <= self.high), reverse=True)

    def step(self, entries):
        """The value yielded next, None at the end (where it stays)."""
        if self.at is None:
            return None
        walked = self.walked(entries)
        rest = [self.at] * max(0, walked.count(self.at) - self.taken) + [v for v in walked if v < self.at]
        if not rest:
            self.at = None
            return None
        value = rest[0]
        taken = self.taken + 1 if value == self.at else 1
        if walked.count(value) > taken:
            self.at, self.taken = value, taken
        else:
            below = [v for v in walked if v < value]
            self.at, self.taken = (below[0] if below else None), 0
        return value


@pytest.mark.parametrize("seed", range(3))
def test_range_walks_interleaved_with_changes_follow_a_model(workspace, seed):
    # Enough entries for the walks to cross blocks of the range tree's storage;
    # the range takes about a fifth of the keys, so most items are passed over.
    # Each change is applied (len), committed, or made in a cancelled section.
    rng = random.Random(seed)
    boxes = [Box(i) for i in range(400)]
    low, high = 1000, 1599
    pairs = {(key, box.value) for box in boxes for key in rng.sample(range(3000), 3)}
    index = tarvex.index()
    for key, value in pairs:
        index.add(key, boxes[value])
    tarvex.commit()
    # Ranks by address, as a walk of every entry meets the members.
    rank = {}
    for box in index.select():
        rank.setdefault(box.value, -len(rank))
    assert len(rank) == len(boxes)
    member = {r: boxes[value] for value, r in rank.items()}
    entries = {(key, rank[value]) for key, value in pairs}
    walks = []
    for _ in range(600):
        action = rng.randrange(10)
        if action < 5 or not walks:
            if not walks or rng.randrange(8) == 0:
                walks.append((iter(index.select(low, high)), WalkModel(entries, low, high)))
            walk, model = rng.choice(walks)
            for _ in range(rng.randrange(1, 30)):
                expected = model.step(entries)
                got = next(walk, None)
                assert got is (None if expected is None else member[expected])
                if expected is None:
                    walks.remove((walk, model))
                    break
            continue
        changed = set(entries)
        for _ in range(rng.randrange(1, 4)):
            if changed and rng.randrange(2):
                changed.discard(rng.choice(sorted(changed)))
            else:
                changed.add((rng.randrange(900, 1700), rng.choice(list(member))))
        section = tarvex.begin_atomic() if action == 9 else None
        for key, r in entries - changed:
            index.remove(key, member[r])
        for key, r in changed - entries:
            index.add(key, member[r])
        assert len(index) == len(changed)
        if section:
            section.cancel()
            assert len(index) == len(entries)
            continue
        if action == 8:
            tarvex.commit()
        entries = changed
    index = None
