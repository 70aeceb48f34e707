"""First reads of freshly loaded instances: the member read first and those read
ahead with it come back as stored, wherever the record holds them (a whole
value, a packed cell, a tombstone, a table added to later)."""

import math
import random

import pytest

import tarvex
from held_models import FetchedAnew, fetch_anew
from test_memo import memo_type

# Ints are stored in 64 bits: wider ones are refused when assigned.
INTS = [0, 1, -1, 255, 256, 2**31, -(2**31) - 1, 2**32, 2**62, 2**63 - 1, -(2**63)]
TEXTS = ["", "a", "é", "ab", "x" * 127, "y" * 128, "z" * 5000, "żółw", "日本語", "😀", "a\x00b", "mixed ascii ł"]
FLOATS = [0.0, -0.0, 1.5, -2.25, float("inf"), float("-inf"), float("nan"), 5e-324, 1.7976931348623157e308]
OTHERS = [None, True, False, b"", b"\x00bytes", [1, "x"], (2, None)]
VALUES = INTS + TEXTS + FLOATS + OTHERS
NAMES = ["a", "b", "c", "d"]


def same(value, expected):
    if isinstance(expected, float):
        if math.isnan(expected):
            return isinstance(value, float) and math.isnan(value)
        return type(value) is float and value == expected and math.copysign(1, value) == math.copysign(1, expected)
    if isinstance(expected, (list, tuple)):
        return list(value) == list(expected)
    return type(value) is type(expected) and value == expected


def init(self, a, b, c, d):
    self.a, self.b, self.c, self.d = a, b, c, d


def each_read_first(objs, uids):
    """Each field in turn, twice: yields the one to read first after every
    handle in `objs` is dropped and its instances fetched anew."""
    for first in NAMES:
        for _ in range(2):
            fetch_anew(objs, uids)
            yield first


class Instances(FetchedAnew):
    """Instances of one memo type beside dicts of what each holds; `fresh` drops
    every handle, so that the next read of each is its first."""

    def __init__(self, name, rows, **kwargs):
        self.type = memo_type(name, init, **kwargs)
        self.objs = [self.type(*row) for row in rows]
        for obj in self.objs:
            tarvex.tags(obj).add(name)
        self.uids = [tarvex.uuid(obj) for obj in self.objs]
        self.models = [dict(zip(NAMES, row)) for row in rows]

    def check(self, i, order):
        obj, model = self.objs[i], self.models[i]
        for name in order:
            if name not in model:
                with pytest.raises(AttributeError):
                    getattr(obj, name)
                continue
            value = getattr(obj, name)
            assert same(value, model[name]), (i, name, value, model[name], order)

    def check_all_orders(self):
        """Each name read first on fresh handles, the others after it, twice:
        the first pass teaches the class the names, the second reads ahead."""
        for first in NAMES + ["e"]:
            order = [first] + [name for name in NAMES + ["e"] if name != first]
            for _ in range(2):
                self.fresh()
                for i in range(len(self.objs)):
                    self.check(i, order)


# Changes made to stored instances before they are read again: each leaves a
# field in another place of the record.
def to_packed(obj, model):
    obj.a, model["a"] = None, None
    obj.b, model["b"] = True, True


def from_packed(obj, model):
    obj.c, model["c"] = 2**40, 2**40
    obj.d, model["d"] = "now a text", "now a text"


def packed_and_back(obj, model):
    obj.a = False
    obj.a, model["a"] = 1.25, 1.25
    obj.b = "text first"
    obj.b, model["b"] = None, None


def deleted(obj, model):
    del obj.b
    del model["b"]
    del obj.d
    del model["d"]


def deleted_and_set_again(obj, model):
    del obj.a
    obj.a, model["a"] = "back", "back"
    del obj.c
    obj.c, model["c"] = None, None


def added_later(obj, model):
    obj.e, model["e"] = "added", "added"


CHANGES = [None, to_packed, from_packed, packed_and_back, deleted, deleted_and_set_again, added_later]
CONSTRUCTED = [
    (7, "some text", 0.5, None),
    (None, True, False, None),
    (2**63 - 1, "", float("nan"), b"\x00bytes"),
    (-(2**63), "żółw ✓", -0.0, [1, "x"]),
    (True, "x" * 5000, 2**62, (2, None)),
]


@pytest.mark.parametrize("change", CHANGES, ids=lambda c: c.__name__ if c else "as_made")
def test_each_field_read_first_or_ahead_reads_as_stored(workspace, change):
    items = Instances(f"First_{change.__name__ if change else 'as_made'}", CONSTRUCTED)
    if change:
        items.fresh()
        for obj, model in zip(items.objs, items.models):
            change(obj, model)
    items.check_all_orders()


def test_a_declared_field_never_set_is_missing_first_or_ahead(workspace):
    def partial(self, a, b, c, d):
        self.a, self.c = a, c

    T = memo_type("FirstDeclared", partial, py_init_vars=NAMES)
    objs = [T(i, None, f"t{i}", None) for i in range(4)]
    for obj in objs:
        tarvex.tags(obj).add("declared")
    uids = [tarvex.uuid(obj) for obj in objs]
    for first in each_read_first(objs, uids):
        for i, obj in enumerate(objs):
            for name in [first] + NAMES:
                if name in ("b", "d"):
                    with pytest.raises(AttributeError):
                        getattr(obj, name)
                else:
                    assert getattr(obj, name) == (i if name == "a" else f"t{i}")


def test_a_reference_and_a_collection_read_first_or_ahead(workspace):
    T = memo_type("FirstRefs", init)
    target = T(1, 2, 3, 4)
    objs = [T(target, [i, "x"], float(i), (i,)) for i in range(4)]
    for obj in objs:
        tarvex.tags(obj).add("refs")
    uids = [tarvex.uuid(obj) for obj in objs]
    target_uid = tarvex.uuid(target)
    for first in each_read_first(objs, uids):
        for i, obj in enumerate(objs):
            for name in [first] + NAMES:
                getattr(obj, name)
            assert tarvex.uuid(obj.a) == target_uid
            assert list(obj.b) == [i, "x"] and obj.c == float(i) and tuple(obj.d) == (i,)


class RandomFirstReads(Instances):
    """Assignments and deletions of any value on any instance, handles dropped
    often, every step's instance read in a random order after it."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        rows = [tuple(self.rng.choice(VALUES) for _ in NAMES) for _ in range(5)]
        super().__init__(f"RandomFirst{seed}", rows)

    def step(self):
        i = self.rng.randrange(len(self.objs))
        op = self.rng.random()
        names = NAMES + ["e", "f"]
        if op < 0.45:
            name, value = self.rng.choice(names), self.rng.choice(VALUES)
            setattr(self.objs[i], name, value)
            self.models[i][name] = value
        elif op < 0.6:
            name = self.rng.choice(names)
            if name in self.models[i]:
                delattr(self.objs[i], name)
                del self.models[i][name]
        elif op < 0.7:
            tarvex.commit()
        else:
            self.fresh()
        order = self.rng.sample(names, self.rng.randint(1, len(names)))
        self.check(i, order)


@pytest.mark.parametrize("seed", range(4))
def test_first_reads_after_random_changes_match_a_plain_model(workspace, seed):
    model = RandomFirstReads(seed)
    for _ in range(300):
        model.step()
    model.fresh()
    for i in range(len(model.objs)):
        model.check(i, model.rng.sample(NAMES + ["e", "f"], 6))
