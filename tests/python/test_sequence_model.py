"""The stored list, tuple and byte array against Python's own list, tuple and
bytearray: seeded runs of random reads and changes, the stored object compared
with the plain model after every step."""

import random
import re

import pytest

import tarvex
from conftest import exactly

SEEDS = range(6)
STEPS = 120
NOT_A_BYTE = "byte must be in range(0, 256)"


def stored_out_of_range(index, size):
    """What the stored list and byte array raise for an index past either end:
    the index, with the size added once to a negative one, printed unsigned."""
    at = index + size if index < 0 else index
    return re.escape("Index out of range: %d\n" % (at % 2**64)) + r"(: \n)?\Z"


def small_ints(rng, most=6):
    # Small ints load as the interpreter's cached objects: count and index,
    # which match by identity, then agree with the model's equality.
    return [rng.randrange(8) for _ in range(rng.randrange(most + 1))]


def yielded(items):
    """An iterable that tells no length."""
    return (item for item in items)


def assert_list_like(stored, model):
    assert len(stored) == len(model)
    assert list(stored) == model
    assert list(reversed(stored)) == model[::-1]  # the item slot, not the subscript
    assert stored == model and not (stored != model)
    assert repr(stored) == repr(model)


def check_list_read(rng, stored, model):
    size = len(model)
    kind = rng.choice(("index", "slice", "tuple", "count", "find", "equal", "repeat", "add"))
    if kind == "index":
        i = rng.randint(-size - 2, size + 1)
        if -size <= i < size:
            assert stored[i] is model[i]
        else:
            with pytest.raises(IndexError, match=stored_out_of_range(i, size)):
                stored[i]
    elif kind == "slice":
        start, stop = rng.randint(-size - 3, size + 3), rng.randint(-size - 3, size + 3)
        step = rng.choice((None, 1, 2, 3, -1, -2, -3))
        got = stored[start:stop:step]
        assert type(got) is list
        assert got == model[start:stop:step]
    elif kind == "tuple":
        keys = tuple(rng.randint(-size - 1, size) for _ in range(rng.randrange(4)))
        if all(-size <= k < size for k in keys):
            assert stored[keys] == [model[k] for k in keys]
        else:
            with exactly(IndexError, "list index out of range"):
                stored[keys]
    elif kind == "count":
        value = rng.randrange(9)
        assert stored.count(value) == model.count(value)
    elif kind == "find":
        value = rng.randrange(9)
        if value in model:
            assert stored.index(value) == model.index(value)
        else:
            with exactly(RuntimeError, "Item is not in a list \n"):
                stored.index(value)
    elif kind == "equal":
        other = small_ints(rng)
        assert (stored == other) is (model == other)
        assert (stored != tarvex.list(other)) is (model != other)
        assert (stored == tuple(model)) is False
    elif kind == "repeat":
        n = rng.randint(-2, 3)
        assert list(stored * n) == model * n
    else:
        other = small_ints(rng)
        assert list(stored + other) == model + other
        assert list(stored + yielded(other)) == model + other


def change_list(rng, stored, model):
    size = len(model)
    kind = rng.choice(("append", "set", "delete", "extend", "extend_self", "extend_unsized"))
    if kind == "append":
        value = rng.randrange(8)
        stored.append(value)
        model.append(value)
    elif kind in ("set", "delete"):
        i = rng.randint(-size - 1, size)
        if not -size <= i < size:
            with pytest.raises(IndexError, match=stored_out_of_range(i, size)):
                if kind == "set":
                    stored[i] = 0
                else:
                    del stored[i]
        elif kind == "set":
            value = rng.randrange(8)
            stored[i] = value
            model[i] = value
        else:
            del stored[i]
            del model[i]
    elif kind == "extend":
        items = small_ints(rng)
        stored.extend(items)
        model.extend(items)
    elif kind == "extend_self":
        stored.extend(stored)
        model.extend(list(model))
    else:
        items = small_ints(rng)
        stored.extend(yielded(items))
        model.extend(items)


@pytest.mark.parametrize("seed", SEEDS)
def test_a_list_reads_and_changes_as_pythons_list(workspace, seed):
    rng = random.Random(seed)
    model = small_ints(rng)
    stored = tarvex.list(model)
    for _ in range(STEPS):
        if rng.random() < 0.5:
            check_list_read(rng, stored, model)
        else:
            change_list(rng, stored, model)
        # Kept short: repetition and self-extension double it.
        if len(model) > 40:
            del model[20:]
            while len(stored) > 20:
                del stored[-1]
        assert_list_like(stored, model)


def tuple_text(model):
    # Unlike Python's, one item shows without a trailing comma.
    return "(" + ", ".join(repr(item) for item in model) + ")"


@pytest.mark.parametrize("seed", SEEDS)
def test_a_tuple_reads_as_pythons_tuple(workspace, seed):
    rng = random.Random(seed)
    for _ in range(STEPS // 4):
        model = tuple(small_ints(rng))
        stored = tarvex.tuple(model if rng.random() < 0.5 else yielded(model))
        size = len(model)
        assert len(stored) == size
        assert tuple(stored) == model
        assert tuple(reversed(stored)) == model[::-1]
        assert repr(stored) == tuple_text(model)
        for _ in range(4):
            i = rng.randint(-size - 2, size + 1)
            if -size <= i < size:
                assert stored[i] is model[i]
            else:
                with exactly(IndexError, "tuple index out of range"):
                    stored[i]
            value = rng.randrange(9)
            assert stored.count(value) == model.count(value)
            if value in model:
                assert stored.index(value) == model.index(value)
            else:
                with exactly(RuntimeError, "Item is not in a list \n"):
                    stored.index(value)
            other = tuple(small_ints(rng))
            assert (stored == other) is (model == other)
            assert (stored != tarvex.tuple(other)) is (model != other)
        assert stored == model and not (stored != model)
        assert (stored == list(model)) is False


def random_bytes(rng, most=6):
    return bytes(rng.randrange(4) for _ in range(rng.randrange(most + 1)))


def check_bytes_read(rng, stored, model):
    size = len(model)
    kind = rng.choice(("index", "count_int", "count_bytes", "count_array", "equal"))
    if kind == "index":
        i = rng.randint(-size - 2, size + 1)
        if -size <= i < size:
            assert stored[i] == model[i]
        else:
            with pytest.raises(IndexError, match=stored_out_of_range(i, size)):
                stored[i]
    elif kind == "count_int":
        value = rng.choice((0, 1, 2, 3, 255, 256, -1))
        if 0 <= value < 256:
            assert stored.count(value) == model.count(value)
        else:
            with exactly(ValueError, NOT_A_BYTE):
                stored.count(value)
    elif kind == "count_bytes":
        pattern = random_bytes(rng, 2)
        assert stored.count(pattern) == model.count(pattern)
    elif kind == "count_array":
        pattern = random_bytes(rng, 2)
        assert stored.count(tarvex.bytearray(pattern)) == model.count(pattern)
    else:
        other = random_bytes(rng)
        assert (stored == tarvex.bytearray(other)) is (bytes(model) == other)
        assert (stored != tarvex.bytearray(bytes(model))) is False
        # Only another ByteArray compares: a native one is not equal.
        assert (stored == bytearray(model)) is False


def change_bytes(rng, stored, model):
    size = len(model)
    kind = rng.choice(("append", "set", "delete", "extend", "extend_self", "extend_bytes", "not_a_byte"))
    if kind == "append":
        value = rng.randrange(256)
        stored.append(value)
        model.append(value)
    elif kind == "set":
        i = rng.randint(-size - 1, size)
        value = rng.randrange(256)
        if -size <= i < size:
            stored[i] = value
            model[i] = value
        else:
            at = (i + size if i < 0 else i) % 2**64
            with exactly(RuntimeError, "Index out of range: %d\n" % at):
                stored[i] = value
    elif kind == "delete":
        with exactly(TypeError, "ByteArray object doesn't support item deletion"):
            del stored[rng.randint(-size - 1, size)]
    elif kind == "extend":
        items = list(random_bytes(rng))
        stored.extend(items)
        model.extend(items)
    elif kind == "extend_self":
        stored.extend(stored)
        model.extend(bytes(model))
    elif kind == "extend_bytes":
        items = random_bytes(rng)
        stored.extend(items)
        model.extend(items)
    else:
        with exactly(ValueError, NOT_A_BYTE):
            stored.append(256)


@pytest.mark.parametrize("seed", SEEDS)
def test_a_byte_array_reads_and_changes_as_pythons_bytearray(workspace, seed):
    rng = random.Random(seed)
    model = bytearray(random_bytes(rng))
    stored = tarvex.bytearray(bytes(model))
    for _ in range(STEPS):
        if len(model) > 40:
            model = bytearray(random_bytes(rng))
            stored = tarvex.bytearray(bytes(model))
        if rng.random() < 0.5:
            check_bytes_read(rng, stored, model)
        else:
            change_bytes(rng, stored, model)
        assert len(stored) == len(model)
        assert bytes(stored) == bytes(model)  # iterates through the item slot
        assert list(reversed(stored)) == list(model[::-1])
