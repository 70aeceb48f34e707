"""The stored byte array as Python sees it: tarvex.bytearray and the ByteArray
type, its own methods and the methods of bytes it runs on a copy."""

import random

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box

GONE = "Instance of type: tvx::object_model::ByteArray is no longer accessible\n"
READ_ONLY = "Cannot modify read-only prefix: p\n"
NOT_A_BYTE = "byte must be in range(0, 256)"


def content(stored):
    return bytes(list(stored))


SAMPLES = [b"", b"abc", b"Hello World  42\tx\ny", b"a,b,,c", b"  padded  ", b"\x00\xff\x80", b"title case here"]

# (method, argument lists): each is called on the stored copy and on bytes.
FORWARDED = [
    ("capitalize", [()]),
    ("removeprefix", [(b"a",), (b"Hel",), (b"",)]),
    ("removesuffix", [(b"c",), (b"y",)]),
    ("decode", [(), ("latin-1",), ("ascii", "replace")]),
    ("endswith", [(b"c",), ((b"x", b"y"),), (b"", 1, 2)]),
    ("find", [(b"b",), (b"l", 3), (98,), (b"zz",)]),
    ("index", [(b"a",), (b"zz",)]),
    ("join", [([b"1", b"2", b"3"],), ([],)]),
    ("partition", [(b"b",), (b" ",)]),
    ("replace", [(b"a", b"AA"), (b"l", b"", 1), (b"", b"-")]),
    ("rfind", [(b"a",), (b"o", 0, 5)]),
    ("rindex", [(b"a",), (b"zz",)]),
    ("rpartition", [(b",",), (b"q",)]),
    ("startswith", [(b"a",), (b"Hello",)]),
    ("translate", [(bytes(range(255, -1, -1)),), (None, b"aeiou")]),
    ("center", [(9,), (12, b"*")]),
    ("ljust", [(8,), (3, b".")]),
    ("lstrip", [(), (b"a ",)]),
    ("rjust", [(8, b"0"),]),
    ("rstrip", [(), (b"cy",)]),
    ("split", [(), (b",",), (None, 1)]),
    ("strip", [(), (b" a",)]),
    ("expandtabs", [(), (4,)]),
    ("isalnum", [()]),
    ("isalpha", [()]),
    ("isascii", [()]),
    ("isdigit", [()]),
    ("islower", [()]),
    ("isspace", [()]),
    ("istitle", [()]),
    ("isupper", [()]),
    ("lower", [()]),
    ("splitlines", [(), (True,)]),
    ("swapcase", [()]),
    ("title", [()]),
    ("upper", [()]),
    ("zfill", [(6,), (-1,)]),
]
MAKES_ARRAY = {"capitalize", "removeprefix", "removesuffix", "join", "replace", "translate", "center", "ljust",
               "lstrip", "rjust", "rstrip", "strip", "expandtabs", "lower", "swapcase", "title", "upper", "zfill"}


@pytest.mark.parametrize("name, calls", FORWARDED, ids=[name for name, _ in FORWARDED])
def test_methods_of_bytes_give_what_bytes_gives(workspace, name, calls):
    assert len(FORWARDED) == 37
    for data in SAMPLES:
        stored = tarvex.bytearray(data)
        for args in calls:
            try:
                expected = getattr(data, name)(*args)
            except Exception as error:
                with pytest.raises(type(error), match="^" + str(error).replace("(", "\\(").replace(")", "\\)")):
                    getattr(stored, name)(*args)
                continue
            got = getattr(stored, name)(*args)
            if name in MAKES_ARRAY:
                assert type(got) is tarvex.types.ByteArray
                assert content(got) == expected
            else:
                assert type(got) is type(expected)
                assert got == expected
        assert content(stored) == data


def test_forwarded_methods_take_keywords(workspace):
    stored = tarvex.bytearray(b"a-b-c")
    assert stored.split(sep=b"-", maxsplit=1) == [b"a", b"b-c"]
    assert stored.decode(encoding="ascii") == "a-b-c"
    assert content(stored.translate(None, delete=b"-")) == b"abc"
    assert stored.upper.__doc__ == bytes.upper.__doc__


def test_results_of_bytes_methods_go_to_the_current_prefix(workspace):
    box = Box(tarvex.bytearray(b"abc"))
    uuid = tarvex.uuid(box)
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    tarvex.open("q")
    stored = tarvex.fetch(uuid).value
    upper = stored.upper()
    assert content(upper) == b"ABC"
    upper.append(33)
    assert content(upper) == b"ABC!"
    assert content(stored) == b"abc"


@pytest.mark.parametrize("seed", [5, 6])
def test_random_writes_agree_with_a_python_bytearray(workspace, child, seed):
    rng = random.Random(seed)
    stored = tarvex.bytearray(b"seed")
    model = bytearray(b"seed")
    for _ in range(300):
        op = rng.choice(["append", "extend", "extend_self", "insert", "set", "get", "count"])
        if op == "append":
            v = rng.randrange(256)
            stored.append(v)
            model.append(v)
        elif op == "extend":
            vs = bytes(rng.randrange(256) for _ in range(rng.randint(0, 5)))
            stored.extend(vs if rng.random() < 0.5 else list(vs))
            model.extend(vs)
        elif op == "extend_self" and len(model) < 200:
            stored.extend(stored)
            model.extend(bytes(model))
        elif op == "insert":
            i = rng.randint(-len(model) - 3, len(model) + 3)
            v = rng.randrange(256)
            stored.insert(i, v)
            model.insert(i, v)
        elif op == "set" and model:
            i = rng.randrange(-len(model), len(model))
            v = rng.randrange(256)
            stored[i] = v
            model[i] = v
        elif op == "get" and model:
            i = rng.randrange(-len(model), len(model))
            assert stored[i] == model[i]
        elif op == "count":
            pattern = bytes(model[:2])
            assert stored.count(pattern) == bytes(model).count(pattern)
        assert len(stored) == len(model)
        assert content(stored) == bytes(model)
    box = Box(stored)
    tarvex.commit()
    out = child.run(
        """
        import sys
        import tarvex, memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(bytes(list(tarvex.fetch(sys.argv[1]).value)).hex())
        """,
        tarvex.uuid(box),
    ).stdout
    assert bytes.fromhex(out.strip()) == bytes(model)


def test_items_read_as_ints(workspace):
    stored = tarvex.bytearray(b"abc")
    assert len(stored) == 3
    assert stored[0] == 97 and stored[-1] == 99
    assert list(stored) == [97, 98, 99]
    assert 97 in stored and b"a" not in stored
    with pytest.raises(IndexError, match="Index out of range: 3"):
        stored[3]
    with pytest.raises(TypeError):
        stored[0:1]


@pytest.mark.parametrize("value", [256, 300, -1, 2**40])
def test_a_value_outside_a_byte_is_refused(workspace, value):
    stored = tarvex.bytearray(b"ab")
    with exactly(ValueError, NOT_A_BYTE):
        stored.append(value)
    with exactly(ValueError, NOT_A_BYTE):
        stored.insert(0, value)
    with exactly(ValueError, NOT_A_BYTE):
        stored[0] = value
    with exactly(ValueError, NOT_A_BYTE):
        stored.extend([value])
    assert content(stored) == b"ab"


def test_a_value_that_is_no_int_is_refused(workspace):
    stored = tarvex.bytearray(b"ab")
    with exactly(RuntimeError, "Expected an integer object, got str\n"):
        stored.append("a")
    with exactly(RuntimeError, "Expected an integer object, got bytes\n"):
        stored[1] = b"x"
    # What extend appended before the failure stays.
    with exactly(RuntimeError, "Expected an integer object, got str\n"):
        stored.extend([1, "x", 2])
    assert content(stored) == b"ab\x01"


@pytest.mark.parametrize(
    "start, index, expected",
    [(b"ab", 0, b"\x01ab"), (b"ab", 1, b"a\x01b"), (b"ab", 2, b"ab\x01"), (b"ab", 9, b"ab\x01"),
     (b"ab", -1, b"a\x01b"), (b"ab", -9, b"\x01ab"), (b"", 0, b"\x01")],
)
def test_insert_inserts(workspace, start, index, expected):
    stored = tarvex.bytearray(start)
    stored.insert(index, 1)
    assert content(stored) == expected
    native = bytearray(start)
    native.insert(index, 1)
    assert bytes(native) == expected


def test_extending_with_itself_doubles_it(workspace):
    stored = tarvex.bytearray(b"xy")
    stored.extend(stored)
    assert content(stored) == b"xyxy"
    stored.extend(tarvex.bytearray(b"z"))
    assert content(stored) == b"xyxyz"


def test_deleting_an_item_is_refused(workspace):
    stored = tarvex.bytearray(b"abc")
    with exactly(TypeError, "ByteArray object doesn't support item deletion"):
        del stored[0]
    assert content(stored) == b"abc"


def test_count(workspace):
    stored = tarvex.bytearray(b"abcabca")
    assert stored.count(97) == 3
    assert stored.count(b"ab") == 2
    assert stored.count(b"") == 8
    assert stored.count(tarvex.bytearray(b"ca")) == 2
    for value in (256, -1, 2**70):
        with exactly(ValueError, NOT_A_BYTE):
            stored.count(value)
    with exactly(TypeError, "count() takes an integer, bytearray or bytes as argument"):
        stored.count("a")
    with exactly(TypeError, "count() takes exactly one argument"):
        stored.count()


ARGUMENT_FAILURES = [
    (lambda: tarvex.bytearray(), TypeError, "make_bytearray() takes exacly 1 arguments"),
    (lambda: tarvex.bytearray(b"a", b"b"), TypeError, "make_bytearray() takes exacly 1 arguments"),
    (lambda: tarvex.bytearray("a"), TypeError, "bytearray() argument needs to be bytearray"),
    (lambda: tarvex.bytearray(bytearray(b"a")), TypeError, "bytearray() argument needs to be bytearray"),
    (lambda: tarvex.bytearray(b"a").append(), TypeError, "append() takes exactly one argument"),
    (lambda: tarvex.bytearray(b"a").extend(), TypeError, "extend() takes one argument."),
    (lambda: tarvex.bytearray(b"a").extend(5), TypeError, "extend() argument must be iterable."),
    (lambda: tarvex.bytearray(b"a").insert("0", 1), TypeError, "insert() takes an integer as first argument"),
    (lambda: tarvex.bytearray(b"a").insert(0), TypeError, "insert() takes exactly two argument"),
    (lambda: tarvex.bytearray(b"a").insert(0, 1, 2), TypeError, "insert() takes exactly two argument"),
]


@pytest.mark.parametrize("call, error, text", ARGUMENT_FAILURES)
def test_argument_failures(workspace, call, error, text):
    with exactly(error, text):
        call()


def test_comparisons(workspace):
    stored = tarvex.bytearray(b"abc")
    assert stored == tarvex.bytearray(b"abc")
    assert stored != tarvex.bytearray(b"abd")
    assert stored != tarvex.bytearray(b"ab")
    assert not stored == b"abc"
    assert not stored == bytearray(b"abc")
    with pytest.raises(TypeError):
        stored < tarvex.bytearray(b"abd")
    with pytest.raises(TypeError):
        hash(stored)


READ_ONLY_WRITES = [
    lambda b: b.append(1),
    lambda b: b.extend([1]),
    lambda b: b.insert(0, 1),
    lambda b: b.__setitem__(0, 1),
]


@pytest.fixture
def read_only_array(workspace):
    box = Box(tarvex.bytearray(b"abc"))
    uuid = tarvex.uuid(box)
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    return tarvex.fetch(uuid).value


@pytest.mark.parametrize("write", READ_ONLY_WRITES)
def test_writes_to_a_read_only_array_are_refused(read_only_array, write):
    with exactly(RuntimeError, READ_ONLY):
        write(read_only_array)
    assert content(read_only_array) == b"abc"


def test_reads_of_a_read_only_array_work(read_only_array):
    stored = read_only_array
    assert len(stored) == 3 and stored[1] == 98 and stored.count(99) == 1
    assert stored.isalpha() and stored.find(b"c") == 2
    with exactly(RuntimeError, READ_ONLY):
        stored.upper()
    with exactly(RuntimeError, READ_ONLY):
        tarvex.bytearray(b"x")


UNBOUND_CALLS = [
    len,
    list,
    lambda b: b[0],
    lambda b: b.append(1),
    lambda b: b.extend(b"a"),
    lambda b: b.insert(0, 1),
    lambda b: b.count(1),
    lambda b: b.upper(),
    lambda b: b.isalpha(),
    lambda b: b.__setitem__(0, 1),
    lambda b: b == 5,
]


@pytest.mark.parametrize("call", UNBOUND_CALLS)
def test_an_array_made_by_calling_its_type_is_bound_to_nothing(workspace, call):
    with exactly(RuntimeError, GONE):
        call(tarvex.types.ByteArray())


def test_an_array_of_a_closed_prefix_is_refused_not_read(workspace):
    tarvex.open("q")
    stored = tarvex.bytearray(b"ab")
    tarvex.commit()
    tarvex.close("q")
    for call in (
        len,
        list,
        lambda ba: ba[0],
        lambda ba: 97 in ba,
        lambda ba: ba == ba,
        lambda ba: ba.upper(),
        lambda ba: ba.count(97),
        lambda ba: tarvex.bytearray(b"ab").count(ba),
        lambda ba: ba.append(1),
    ):
        with exactly(RuntimeError, "Object instance inaccessible\n"):
            call(stored)
