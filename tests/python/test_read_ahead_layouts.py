"""First reads, and the values read ahead with them, over records of every layout
a member can take (whole values, packed cells, tombstones, fields another
process added later, references and collections beside plain values): a new
process and a reader refreshing over another process's commits both read what
a plain model says, and each value read ahead holds one reference."""

import datetime
import gc
import json
import random
import subprocess
import sys

import pytest

import tarvex
from test_memo import memo_type
from test_wait import child_env

# Shared by this process and its children: a value's description, equal for
# equal values of the same kind whichever process read it.
DESCRIBE = """
import datetime, decimal
import tarvex

WORDS = (type(None), bool, int, float, str, bytes, datetime.date, datetime.datetime, decimal.Decimal)


def describe(value):
    if isinstance(value, WORDS):
        return [type(value).__name__, repr(value)]
    if type(value).__module__ == "memotests":
        return ["ref", tarvex.uuid(value)]
    if hasattr(value, "keys"):
        return ["map", sorted([repr(k), describe(value[k])] for k in value.keys())]
    return ["seq", [describe(item) for item in value]]
"""
exec(DESCRIBE)

EXPRESSIONS = [
    "None", "True", "False", "0", "7", "-1", "2**40", "-(2**63)", "2**63 - 1",
    "1.5", "-0.0", "float('inf')", "''", "'t'", "'zażółć'", "'x' * 300", "b''", "b'\\x00b'",
    "datetime.date(2024, 2, 29)",
    "datetime.datetime(2024, 2, 29, 23, 59, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))",
    "decimal.Decimal('-123.456')", "[1, 'x']", "(2, None)", "{'k': 1}",
]
# Drawn more often: they pack into cells beside each other.
PACKED = ["None", "True", "False"]

# argv: root, then a list of groups of (record, name, change), each group one
# commit. A change is an expression's index, ("ref", record) or "DELETE"; the
# record -1 makes a record, its fields (the change, a list of (name, index))
# set by its constructor, so held in its positional table. Prints the uuids made.
WRITER = DESCRIBE + """
import ast, decimal, json, sys
from test_memo import memo_type


def init(self, **fields):
    for name, value in fields.items():
        setattr(self, name, value)


kind = memo_type("LayoutModel", init)
tarvex._init(path=sys.argv[1])
tarvex.open("p")
expressions = ast.literal_eval(sys.argv[2])
uids = ast.literal_eval(sys.argv[3])
made = []
for group in ast.literal_eval(sys.argv[4]):
    for record, name, change in group:
        if record == -1:
            obj = kind(**{field: eval(expressions[index]) for field, index in change})
            tarvex.tags(obj).add("kept")
            made.append(tarvex.uuid(obj))
            uids = uids + [made[-1]]
            continue
        obj = tarvex.fetch(uids[record])
        if change == "DELETE":
            delattr(obj, name)
        elif isinstance(change, tuple):
            setattr(obj, name, tarvex.fetch(uids[change[1]]))
        else:
            setattr(obj, name, eval(expressions[change]))
    tarvex.commit()
print(json.dumps(made))
"""

# argv: root, the uuids, one order of names per record. Prints, per record, the
# description of each name read in its order (None for a missing one), each
# record's first read being its handle's first.
READER = DESCRIBE + """
import ast, json, sys
from test_memo import memo_type

memo_type("LayoutModel")
tarvex._init(path=sys.argv[1])
tarvex.open("p", "r")
uids = ast.literal_eval(sys.argv[2])
orders = ast.literal_eval(sys.argv[3])
out = []
for passes in range(2):
    rows = []
    for uid, order in zip(uids, orders):
        obj = tarvex.fetch(uid)
        row = []
        for name in order:
            try:
                row.append(describe(getattr(obj, name)))
            except AttributeError:
                row.append(None)
        rows.append(row)
        del obj
    out.append(rows)
    tarvex.clear_cache()
print(json.dumps(out))
"""


def run(code, root, *args):
    proc = subprocess.run(
        [sys.executable, "-c", code, root, *map(repr, args)], env=child_env(), capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


class Layouts:
    def __init__(self, root, seed, records=6, names=7):
        self.root = root
        self.rng = random.Random(seed)
        self.names = [f"f{i}" for i in range(names)]
        self.models = [{} for _ in range(records)]
        self.uids = []
        made = []
        for i in range(records):
            # Some of the class's fields, in an order of the record's own.
            fields = [name for name in self.names if self.rng.random() < 0.8]
            self.rng.shuffle(fields)
            made.append((-1, "", [(name, self.change(i, name, refs=False)[2]) for name in fields]))
        # Then changed once before any reader comes.
        changes = [self.change(i, name) for i in range(records) for name in self.names if self.rng.random() < 0.3]
        self.uids = run(WRITER, self.root, EXPRESSIONS, [], [made])
        run(WRITER, self.root, EXPRESSIONS, self.uids, [changes])

    def change(self, i, name, refs=True):
        """A random change of the record's field, applied to its model."""
        roll = self.rng.random()
        if roll < 0.1 and refs:
            j = self.rng.randrange(len(self.models))
            self.models[i][name] = ("ref", j)
            return (i, name, ("ref", j))
        if roll < 0.25 and refs and name in self.models[i]:
            del self.models[i][name]
            return (i, name, "DELETE")
        pool = PACKED if roll < 0.5 else EXPRESSIONS
        expression = self.rng.choice(pool)
        self.models[i][name] = describe(eval(expression))
        return (i, name, EXPRESSIONS.index(expression))

    def commit_changes(self, step):
        groups = []
        for _ in range(self.rng.randint(1, 2)):
            group = []
            for _ in range(self.rng.randint(2, 8)):
                i = self.rng.randrange(len(self.uids))
                if self.rng.random() < 0.1:
                    # A field the class never had, on this record only.
                    name = f"g{step}_{len(self.names)}"
                    self.names.append(name)
                else:
                    name = self.rng.choice(self.names)
                group.append(self.change(i, name))
                # Packed, then whole again (or the other way) within one commit.
                if self.rng.random() < 0.2:
                    group.append(self.change(i, name))
            groups.append(group)
        run(WRITER, self.root, EXPRESSIONS, self.uids, groups)

    def orders(self):
        orders = []
        for _ in self.uids:
            order = self.names + ["never"]
            self.rng.shuffle(order)
            orders.append(order)
        return orders

    def expect(self, model, name):
        value = model.get(name)
        # A reference is known by the uuid of the record it names.
        if isinstance(value, tuple):
            return ["ref", self.uids[value[1]]]
        return value

    def expected(self, orders):
        return [[self.expect(model, name) for name in order] for model, order in zip(self.models, orders)]

    def read(self, obj, order):
        row = []
        for name in order:
            try:
                row.append(describe(getattr(obj, name)))
            except AttributeError:
                row.append(None)
        return row


@pytest.mark.parametrize("seed", range(3))
def test_first_reads_of_many_layouts_match_a_plain_model_here_and_in_a_new_process(root, seed):
    """Another process makes records of many layouts and changes them between the
    reader's refreshes; the reader holds some handles (their fields read before
    each change, so read ahead) and fetches the others anew. After each refresh,
    and in a new process, every record reads as the model says, fields read
    first in a random order."""
    memo_type("LayoutModel", init)
    layouts = Layouts(root, seed)
    tarvex._init(path=root)
    tarvex.open("p", "r")
    held = {i: tarvex.fetch(layouts.uids[i]) for i in range(0, len(layouts.uids), 2)}
    for step in range(4):
        for i, obj in held.items():
            order = layouts.orders()[i][: layouts.rng.randint(1, 3)]
            assert layouts.read(obj, order) == [layouts.expect(layouts.models[i], name) for name in order], (seed, i)
        layouts.commit_changes(step)
        tarvex.refresh()
        orders = layouts.orders()
        expected = layouts.expected(orders)
        for i, uid in enumerate(layouts.uids):
            obj = held.get(i) or tarvex.fetch(uid)
            # Twice: the second read of each field is the one kept or read ahead.
            for _ in range(2):
                assert layouts.read(obj, orders[i]) == expected[i], (seed, step, i, orders[i])
            del obj
        assert run(READER, root, layouts.uids, orders) == [expected, expected], (seed, step)


def init(self, **fields):
    for name, value in fields.items():
        setattr(self, name, value)


@pytest.mark.parametrize("count", [2, 4, 9])
def test_each_value_read_ahead_holds_one_reference_that_goes_with_its_handle(workspace, count):
    """Texts and wide ints made at each read: while the handle holds them, one
    reference each is the handle's; once it goes, none is left but ours."""
    names = [f"v{i}" for i in range(count)]
    T = memo_type(f"AheadRefcounts{count}", init)
    rows = [{name: (f"text {i} {name}" if n % 2 else 2**40 + n) for n, name in enumerate(names)} for i in range(3)]
    uids = []
    for row in rows:
        obj = T(**row)
        tarvex.tags(obj).add("kept")
        uids.append(tarvex.uuid(obj))
    del obj
    tarvex.commit()
    # No handle of the making is left: every value below is one unloaded.
    tarvex.clear_cache()
    for first in names:
        for uid, row in zip(uids, rows):
            # First reads teach the class the fields; later ones read ahead.
            obj = tarvex.fetch(uid)
            values = [getattr(obj, first)] + [getattr(obj, name) for name in names if name != first]
            # Counted through the list alone: ours, the call's, the handle's.
            counts = [sys.getrefcount(values[k]) for k in range(len(values))]
            assert counts == [3] * count, (first, values)
            # Compared after counting: an assertion's temporaries hold references.
            assert sorted(map(repr, values)) == sorted(map(repr, row.values()))
            del obj
            tarvex.clear_cache()
            gc.collect()
            counts = [sys.getrefcount(values[k]) for k in range(len(values))]
            assert counts == [2] * count, (first, values)
            del values


def test_a_value_read_ahead_is_let_go_when_its_field_is_assigned_or_deleted(workspace):
    """The values read ahead are dropped one by one as their fields change: each
    change's value reads back and the others stay as read."""
    T = memo_type("AheadThenChanged", init)
    row = {"a": "text a " * 3, "b": 2**41, "c": "text c " * 3, "d": 1.25}
    obj = T(**row)
    tarvex.tags(obj).add("kept")
    uid = tarvex.uuid(obj)
    del obj
    tarvex.commit()
    teach = tarvex.fetch(uid)
    assert [getattr(teach, n) for n in "abcd"] == list(row.values())
    del teach
    tarvex.commit()
    obj = tarvex.fetch(uid)
    assert obj.a == row["a"]
    ahead = obj.b
    assert sys.getrefcount(ahead) == 3
    obj.b = "new b"
    assert sys.getrefcount(ahead) == 2
    assert obj.b == "new b" and obj.c == row["c"] and obj.d == 1.25
    del obj.c
    with pytest.raises(AttributeError):
        obj.c
    assert obj.a == row["a"] and obj.b == "new b" and obj.d == 1.25
    obj.d = None
    assert obj.d is None and obj.a == row["a"]


@pytest.mark.parametrize("seed", range(2))
def test_first_reads_of_records_grown_past_their_tables_match_a_plain_model(workspace, seed):
    """Records made with a few fields in their positional table, then given many
    more (to the index table and past it), some deleted, some set packed and then
    whole: every fresh handle reads as the model says, first and ahead, in any
    order; then again after a commit and a reopen."""
    rng = random.Random(seed)
    T = memo_type(f"AheadGrown{seed}", init)
    late = [f"late{i}" for i in range(40)]
    models = [{name: eval(rng.choice(EXPRESSIONS[:18])) for name in ["a", "b", "c"]} for _ in range(4)]
    objs = [T(**model) for model in models]
    uids = [tarvex.uuid(obj) for obj in objs]
    for obj in objs:
        tarvex.tags(obj).add("kept")
    for _ in range(300):
        i, name = rng.randrange(len(objs)), rng.choice(late + ["a", "b", "c"])
        if rng.random() < 0.15 and name in models[i]:
            delattr(objs[i], name)
            del models[i][name]
        else:
            value = eval(rng.choice(PACKED if rng.random() < 0.4 else EXPRESSIONS))
            setattr(objs[i], name, value)
            models[i][name] = value
    del objs, obj
    names = ["a", "b", "c"] + late

    def check_all():
        for _ in range(3):
            tarvex.commit()
            tarvex.clear_cache()
            for uid, model in zip(uids, models):
                obj = tarvex.fetch(uid)
                order = names[:]
                rng.shuffle(order)
                for name in order + order[:5]:
                    if name in model:
                        assert describe(getattr(obj, name)) == describe(model[name]), (seed, name)
                    else:
                        with pytest.raises(AttributeError):
                            getattr(obj, name)
                del obj

    check_all()
    tarvex.close()
    tarvex._init(path=workspace)
    tarvex.open("p", "r")
    check_all()
