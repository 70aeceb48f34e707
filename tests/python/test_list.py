"""The stored list as Python sees it: tarvex.list, lists stored as members, and
the List type's vocabulary, checked against Python's own list."""

import ast
import datetime
import decimal
import random
import time

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box

GONE = "Instance of type: tvx::object_model::List is no longer accessible\n"
READ_ONLY = "Cannot modify read-only prefix: p\n"


def swap_pop(model, i):
    """pop as the stored list does it: the last item fills the freed place."""
    item = model[i]
    last = model.pop()
    if i < len(model):
        model[i] = last
    return item


def native(value):
    """A stored tuple read back, as the native tuple it stands for."""
    if type(value).__name__ == "Tuple":
        return tuple(native(x) for x in value)
    return value


VALUES = [0, 1, -1, -2, 7, 2**40, 1.5, -0.25, "", "abc", "zz", None, True, False, b"", b"xy", (1, 2), ("a", (None, 3))]


def random_steps(rng, stored, model):
    """One random operation applied to both; the results must agree."""
    op = rng.choice(["append", "extend", "extend_self", "extend_gen", "set", "del", "pop", "pop_i", "remove",
                     "get", "slice", "indexes", "clear"])
    if op in ("set", "del", "pop_i", "get", "remove") and not model:
        op = "append"
    if op == "clear" and rng.random() < 0.7:
        op = "append"
    if op == "append":
        v = rng.choice(VALUES)
        stored.append(v)
        model.append(v)
    elif op == "extend":
        vs = rng.sample(VALUES, rng.randint(0, 4))
        stored.extend(vs if rng.random() < 0.5 else tuple(vs))
        model.extend(vs)
    elif op == "extend_self":
        if len(model) < 40:
            stored.extend(stored)
            model.extend(list(model))
    elif op == "extend_gen":
        vs = rng.sample(VALUES, rng.randint(0, 3))
        stored.extend(v for v in vs)
        model.extend(vs)
    elif op == "set":
        i = rng.randrange(-len(model), len(model))
        v = rng.choice(VALUES)
        stored[i] = v
        model[i] = v
    elif op == "del":
        i = rng.randrange(-len(model), len(model))
        del stored[i]
        del model[i]
    elif op == "pop":
        if model:
            assert native(stored.pop()) == model.pop()
    elif op == "pop_i":
        i = rng.randrange(len(model))
        assert native(stored.pop(i)) == swap_pop(model, i)
    elif op == "remove":
        v = rng.choice(model)
        stored.remove(v)
        swap_pop(model, model.index(v))
    elif op == "get":
        i = rng.randrange(-len(model), len(model))
        assert native(stored[i]) == model[i]
    elif op == "slice":
        n = len(model) + 2
        s = slice(rng.randint(-n, n), rng.randint(-n, n), rng.choice([None, 1, 2, -1, -3]))
        got = stored[s]
        assert type(got) is list
        assert [native(x) for x in got] == model[s]
    elif op == "indexes":
        if model:
            idx = tuple(rng.randrange(-len(model), len(model)) for _ in range(rng.randint(0, 4)))
            assert [native(x) for x in stored[idx]] == [model[i] for i in idx]
    elif op == "clear":
        stored.clear()
        model.clear()


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_operations_agree_with_a_python_list(workspace, child, seed):
    rng = random.Random(seed)
    stored = tarvex.list()
    model = []
    for _ in range(300):
        random_steps(rng, stored, model)
        assert len(stored) == len(model)
        assert [native(x) for x in stored] == model
        assert stored == model
    box = Box(stored)
    tarvex.commit()
    out = child.run(
        """
        import sys
        import tarvex, memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        def native(v):
            return tuple(native(x) for x in v) if type(v).__name__ == "Tuple" else v
        print(repr([native(x) for x in tarvex.fetch(sys.argv[1]).value]))
        """,
        tarvex.uuid(box),
    ).stdout
    assert ast.literal_eval(out) == model


AWARE = datetime.datetime(2021, 3, 4, 5, 6, 7, 891000, tzinfo=datetime.timezone(datetime.timedelta(hours=-3)))
KINDS = [None, 0, 0.0, False, True, -1, -2, 2**62, 3.25, "", "text", b"", b"\x00\xff", (1, 2), ((1,), "a"),
         datetime.datetime(2020, 1, 2, 3, 4, 5, 123000), AWARE, datetime.date(1999, 12, 31),
         datetime.time(23, 59, 58), decimal.Decimal("-12.345")]


def test_items_of_every_kind_read_back_equal(workspace, child):
    memo = Box("m")
    stored = tarvex.list(KINDS + [memo])
    assert [native(x) for x in stored[: len(KINDS)]] == KINDS
    assert stored[-1] is memo
    box = Box(stored)
    tarvex.commit()
    out = child.run(
        """
        import sys, datetime, decimal
        import tarvex, memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        def native(v):
            return tuple(native(x) for x in v) if type(v).__name__ == "Tuple" else v
        got = tarvex.fetch(sys.argv[1]).value
        print(repr([native(x) for x in got[:-1]]), got[-1].value)
        """,
        tarvex.uuid(box),
    ).stdout
    items, memo_value = out.rsplit(" ", 1)
    assert eval(items, {"datetime": datetime, "Decimal": decimal.Decimal}) == KINDS
    assert memo_value == "m\n"


@pytest.mark.parametrize("text", ["0E+20", "-0E+20", "0E+999999", "0.00", "0E-63", "-0E-100"])
def test_a_zero_decimal_of_any_exponent_reads_back_equal(workspace, text):
    value = decimal.Decimal(text)
    stored = tarvex.list([value])
    assert stored[0] == value == 0
    box = Box(value)
    tarvex.commit()
    assert box.value == value


def test_a_native_list_stored_as_a_member_reads_back_as_a_list(workspace):
    box = Box([1, [2, 3], (4, 5)])
    value = box.value
    assert type(value) is tarvex.types.List
    assert type(value[1]) is tarvex.types.List
    assert value == [1, [2, 3], (4, 5)]
    assert box.value is value


def test_a_memo_object_of_another_prefix_is_held(workspace):
    tarvex.open("q")
    other = Box("from q")
    tarvex.open("p")
    stored = tarvex.list([other])
    assert stored[0] is other
    assert stored.index(other) == 0


SUBSCRIPTS = [
    (lambda l: l[-1], 3),
    (lambda l: l[True], 2),
    (lambda l: l[1:3], [2, 3]),
    (lambda l: l[::-1], [3, 2, 1]),
    (lambda l: l[-100:100:2], [1, 3]),
    (lambda l: l[(0, 0, 2)], [1, 1, 3]),
    (lambda l: l[(-1, -3)], [3, 1]),
    (lambda l: l[()], []),
]


@pytest.mark.parametrize("read, expected", SUBSCRIPTS)
def test_subscripts(workspace, read, expected):
    assert read(tarvex.list([1, 2, 3])) == expected


SUBSCRIPT_FAILURES = [
    (lambda l: l[3], IndexError, "Index out of range: 3"),
    (lambda l: l[-4], IndexError, "Index out of range: 18446744073709551615"),
    (lambda l: l[(0, 3)], IndexError, "^list index out of range$"),
    (lambda l: l[(0, -4)], IndexError, "^list index out of range$"),
    (lambda l: l[(0, "a")], RuntimeError, "^Expected integer indexes in the tuple\n$"),
    (lambda l: l["a"], RuntimeError, "^Invalid index type: str\n$"),
    (lambda l: l[1.0], RuntimeError, "^Invalid index type: float\n$"),
]


@pytest.mark.parametrize("read, error, text", SUBSCRIPT_FAILURES)
def test_subscript_failures(workspace, read, error, text):
    with pytest.raises(error, match=text):
        read(tarvex.list([1, 2, 3]))


ARGUMENT_COUNTS = [
    ("append", (), "append() takes exactly one argument"),
    ("append", (1, 2), "append() takes exactly one argument"),
    ("extend", (), "extend() takes one argument."),
    ("count", (), "count() takes one argument."),
    ("index", (1, 2), "index() takes one argument."),
    ("remove", (), "remove() takes one argument."),
    ("pop", (0, 1), "pop() takes zero or one argument."),
]


@pytest.mark.parametrize("name, args, text", ARGUMENT_COUNTS)
def test_argument_counts(workspace, name, args, text):
    stored = tarvex.list([1])
    with exactly(TypeError, text):
        getattr(stored, name)(*args)
    assert stored == [1]


def test_making_lists(workspace):
    assert tarvex.list() == []
    assert tarvex.list(x for x in "ab") == ["a", "b"]
    with exactly(TypeError, "list() takes exactly one or zero argument"):
        tarvex.list([1], [2])
    with exactly(TypeError, "extend() argument must be iterable."):
        tarvex.list(5)
    with exactly(TypeError, "extend() argument must be iterable."):
        tarvex.list([1]).extend(5)
    with exactly(TypeError, "extend() argument must be iterable."):
        tarvex.list([1]) + 5


def test_removal_fills_the_place_with_the_last_item(workspace):
    a, b, c, d = Box("a"), Box("b"), Box("c"), Box("d")
    stored = tarvex.list([a, b, c])
    assert stored.pop(0) is a
    assert list(stored) == [c, b]
    stored = tarvex.list([a, b, c, d])
    stored.remove(a)
    assert list(stored) == [d, b, c]
    stored = tarvex.list([a, b, c])
    del stored[0]
    assert list(stored) == [b, c]


@pytest.mark.parametrize("items, call", [([], lambda l: l.pop()), ([1], lambda l: l.pop(-1))])
def test_pop_counts_no_index_from_the_end(workspace, items, call):
    stored = tarvex.list(items)
    with pytest.raises(IndexError, match="Index out of range: 18446744073709551615"):
        call(stored)
    assert stored == items


def test_index_and_count_compare_values(workspace):
    stored = tarvex.list([1, "abc", 1.5, 1.5, (1, 2), 2**62])
    assert stored.index("abc") == 1
    assert stored.count(1.5) == 2
    assert stored.index((1, 2)) == 4
    assert stored.count(2**62) == 1
    assert "abc" in stored
    with exactly(RuntimeError, "Item is not in a list \n"):
        stored.index("x")
    with exactly(RuntimeError, "Item is not in a list \n"):
        stored.remove("x")
    assert stored.count("x") == 0
    assert len(stored) == 6


def test_extending_with_itself_doubles_it(workspace):
    stored = tarvex.list([1, 2])
    stored.extend(stored)
    assert stored == [1, 2, 1, 2]


def test_concatenation_and_repetition(workspace):
    stored = tarvex.list([1, 2])
    assert stored + (4, 5) == [1, 2, 4, 5]
    assert stored + stored == [1, 2, 1, 2]
    assert type(stored + [3]) is tarvex.types.List
    assert stored * 3 == [1, 2] * 3
    assert stored * 1 == [1, 2]
    assert stored * 0 == []
    assert stored * -1 == []
    assert stored == [1, 2]
    copy = stored.copy(1, 2)
    copy.append(3)
    assert stored == [1, 2] and copy == [1, 2, 3]
    with pytest.raises(TypeError):
        3 * stored
    with pytest.raises(TypeError):
        [1] + stored
    with pytest.raises(TypeError):
        stored * "a"


def test_an_empty_list_repeated_any_number_of_times_is_empty_at_once(workspace):
    empty = tarvex.list()
    for count in (10**12, 2**63 - 1):
        repeated = empty * count
        assert type(repeated) is tarvex.types.List and repeated == []


def test_comparisons(workspace):
    stored = tarvex.list([1, 2])
    assert stored == [1, 2]
    assert not stored != [1, 2]
    assert stored != [1, 2, 3]
    assert stored != [1]
    assert stored != [2, 1]
    assert stored == tarvex.list([1, 2])
    assert stored != tarvex.list([1, 2.5])
    assert not stored == (1, 2)
    assert stored != (1, 2)
    assert not stored == "12"
    with pytest.raises(TypeError):
        stored < tarvex.list([1, 3])
    with pytest.raises(TypeError):
        {stored}
    with pytest.raises(TypeError):
        hash(stored)


def test_a_comparison_that_raises_fails_the_equality(workspace):
    class Bad:
        def __ne__(self, other):
            raise ValueError("no comparing")

    with exactly(ValueError, "no comparing"):
        tarvex.list([1]) == [Bad()]


def test_text_form(workspace):
    assert repr(tarvex.list(["a", 1])) == "['a', 1]"
    assert str(tarvex.list()) == "[]"
    assert repr(tarvex.list([[1], (2,)])) == "[[1], (2)]"
    stored = tarvex.list([1])
    stored.append(stored)
    assert repr(stored) == "[1, [...]]"


def test_clear_ignores_its_arguments(workspace):
    stored = tarvex.list([1, 2])
    stored.clear(1, 2)
    assert stored == [] and len(stored) == 0


def test_an_iterator_follows_appends_and_shrinking(workspace):
    stored = tarvex.list([1, 2])
    it = iter(stored)
    assert next(it) == 1
    stored.append(3)
    assert list(it) == [2, 3]
    stored.append(4)
    assert list(it) == []

    stored = tarvex.list([1, 2, 3])
    it = iter(stored)
    assert next(it) == 1
    stored.pop()
    stored.pop()
    assert list(it) == []
    assert type(iter(stored)) is tarvex.types.__dict__["tarvex.ListIterator"]


def test_an_iterator_keeps_its_list(workspace):
    it = iter(tarvex.list([1, 2]))
    assert list(it) == [1, 2]
    assert iter(it) is it


READ_ONLY_WRITES = [
    lambda l: l.append(1),
    lambda l: l.extend([1]),
    lambda l: l.pop(),
    lambda l: l.remove(1),
    lambda l: l.clear(),
    lambda l: l.__setitem__(0, 5),
    lambda l: l.__delitem__(0),
    lambda l: l.copy(),
    lambda l: l + [1],
    lambda l: l * 2,
    lambda l: l * 0,
]


@pytest.fixture
def read_only_list(workspace):
    box = Box(tarvex.list([1, 2, 3]))
    uuid = tarvex.uuid(box)
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    return tarvex.fetch(uuid).value


@pytest.mark.parametrize("write", READ_ONLY_WRITES)
def test_writes_to_a_read_only_list_are_refused(read_only_list, write):
    with exactly(RuntimeError, READ_ONLY):
        write(read_only_list)
    assert read_only_list == [1, 2, 3]


def test_reads_of_a_read_only_list_work(read_only_list):
    stored = read_only_list
    assert len(stored) == 3
    assert stored[0] == 1 and stored[-1] == 3 and stored[1:] == [2, 3] and stored[(2, 0)] == [3, 1]
    assert list(stored) == [1, 2, 3]
    assert stored.index(2) == 1 and stored.count(3) == 1
    assert repr(stored) == "[1, 2, 3]"
    assert 2 in stored


def test_copies_go_to_the_list_s_prefix(read_only_list):
    # The current prefix is writable; the source's is not.
    tarvex.open("q")
    with exactly(RuntimeError, READ_ONLY):
        read_only_list.copy()
    assert tarvex.list(read_only_list) == [1, 2, 3]


UNBOUND_CALLS = [
    len,
    repr,
    list,
    lambda l: l[0],
    lambda l: l[0:1],
    lambda l: l.append(1),
    lambda l: l.extend([1]),
    lambda l: l.pop(),
    lambda l: l.remove(1),
    lambda l: l.clear(),
    lambda l: l.copy(),
    lambda l: l.count(1),
    lambda l: l.index(1),
    lambda l: l.__setitem__(0, 1),
    lambda l: l == [],
    lambda l: l == 5,
    lambda l: l < 5,
    lambda l: l + [1],
    lambda l: l * 2,
]


@pytest.mark.parametrize("call", UNBOUND_CALLS)
def test_a_list_made_by_calling_its_type_is_bound_to_nothing(workspace, call):
    with exactly(RuntimeError, GONE):
        call(tarvex.types.List())


def test_an_iterator_made_by_calling_its_type_is_bound_to_nothing(workspace):
    it = tarvex.types.__dict__["tarvex.ListIterator"]()
    with exactly(RuntimeError, "Instance of type: tvx::object_model::ListIterator is no longer accessible\n"):
        next(it)


def test_an_unbound_list_touches_no_prefix(root):
    # No workspace at all: the failure is still the wrapper's own.
    with exactly(RuntimeError, GONE):
        tarvex.types.List().append(1)


def test_no_list_is_made_in_a_read_only_current_prefix(read_only_list):
    with exactly(RuntimeError, READ_ONLY):
        tarvex.list()


def test_changes_are_committed_by_the_autocommit_thread(root, child):
    tarvex._init(path=root, config={"autocommit": True, "autocommit_interval": 50})
    tarvex.open("p")
    box = Box(tarvex.list([1, 2, 3]))
    tarvex.commit()
    stored = box.value
    stored.append(4)
    stored[0] = "first"
    stored.pop(1)
    seen = None
    for _ in range(20):
        time.sleep(0.1)
        seen = child.run(
            """
            import sys
            import tarvex, memo_classes
            tarvex._init(path=".")
            tarvex.open("p", "r")
            print(list(tarvex.fetch(sys.argv[1]).value))
            """,
            tarvex.uuid(box),
        ).stdout
        if seen == "['first', 4, 3]\n":
            break
    assert seen == "['first', 4, 3]\n"


def test_reads_from_threads_see_whole_items_while_writes_and_autocommits_run(root):
    # A read takes no lock of the list's own: it relies on every user, the
    # auto-commit thread among them, holding the API mutex. Item i is always
    # i plus a multiple of the list's length, whatever write last reached it.
    import threading

    tarvex._init(path=root, config={"autocommit": True, "autocommit_interval": 5})
    tarvex.open("p")
    size = 2000
    stored = tarvex.list(range(size))
    failures = []
    stop = threading.Event()

    def read(seed):
        pick = random.Random(seed)
        while not stop.is_set():
            i = pick.randrange(size)
            item = stored[i]
            if item % size != i:
                failures.append((i, item))

    readers = [threading.Thread(target=read, args=(seed,)) for seed in range(2)]
    for reader in readers:
        reader.start()
    pick = random.Random(7)
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        i = pick.randrange(size)
        stored[i] = i + size * pick.randrange(1, 1000)
        stored.append(-1)
        stored.pop()
    stop.set()
    for reader in readers:
        reader.join()
    assert failures == []
    assert [stored[i] % size for i in range(size)] == list(range(size))


def test_a_list_of_a_closed_prefix_is_refused_not_read(workspace):
    tarvex.open("q")
    stored = tarvex.list([1, 2, 3])
    started = iter(stored)
    next(started)
    tarvex.commit()
    tarvex.close("q")
    # Its record went with the prefix: nothing may be read through it.
    for call in (
        len,
        repr,
        list,
        lambda l: l[0],
        lambda l: l[0:2],
        lambda l: 1 in l,
        lambda l: l == [1, 2, 3],
        lambda l: l == l,
        lambda l: l.index(1),
        lambda l: l.copy(),
        lambda l: l + [4],
        lambda l: l.append(4),
        lambda l: tarvex.list([1]) == l,
        lambda l: next(started),
    ):
        with exactly(RuntimeError, "Object instance inaccessible\n"):
            call(stored)
