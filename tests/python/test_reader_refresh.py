"""What a long-lived read-only process sees after it refreshes: a writer process
makes objects, assigns and deletes their fields, deletes objects, renames fields
of their class, tags them and commits; the reader, holding wrappers across every
refresh, must see the last committed state whole: renamed fields under their new
names only, deleted objects gone for every read of every field kind, and `find`
giving exactly the model's objects."""

import ast
import datetime
import os
import random
import subprocess
import sys

import pytest

import tarvex
from conftest import exactly
from held_models import SectionEnds
from memo_classes import Item  # noqa: F401 (the stored class, known to this process too)
from test_wait import child_env

ITEM = "memo_classes._Item"
EXPIRED = ("ReferenceError", "Memo instance expired")

# Both children read one Python literal per line from stdin and answer with one.
WRITER = """
import ast, sys
import tarvex
from memo_classes import Box, Item
tarvex._init(path=sys.argv[1])
tarvex.open("p")
held = {}
def run(op):
    kind = op[0]
    if kind == "make":
        _, key, a, b = op
        held[key] = item = Item(a, b)
        tarvex.tags(item).add("kept")
        return tarvex.uuid(item)
    if kind == "set":
        setattr(held[op[1]], op[2], op[3])
    elif kind == "unset":
        delattr(held[op[1]], op[2])
    elif kind == "delete":
        item = held.pop(op[1])
        for tag in op[2]:
            tarvex.tags(item).remove(tag)
        tarvex.delete(item)
    elif kind == "rename":
        tarvex.rename_field(Item, op[1], op[2])
    elif kind == "tag":
        tarvex.tags(held[op[1]]).add(op[2])
    elif kind == "untag":
        tarvex.tags(held[op[1]]).remove(op[2])
    elif kind == "address":
        return tarvex.get_address(held[op[1]])
    elif kind == "commit":
        tarvex.commit()
        return tarvex.get_state_num("p", True)
    elif kind == "bulk":
        _, prefix, first, count = op
        uids = []
        for i in range(first, first + count):
            held[f"{prefix}{i}"] = item = Item(i, f"text {i}")
            tarvex.tags(item).add("kept")
            uids.append(tarvex.uuid(item))
        return uids
    elif kind == "assign":
        for key, value in op[1]:
            held[key].a = value
    elif kind == "box":
        held[op[1]] = box = Box(op[2])
        tarvex.tags(box).add("kept")
        return tarvex.uuid(box)
    elif kind == "atomic":
        # Sub-steps no auto-commit can split: it commits them all or none.
        section = tarvex.begin_atomic()
        results = [run(each) for each in op[1]]
        section.close()
        return results
    elif kind == "state":
        return tarvex.get_state_num("p", True)
    elif kind == "settle":
        # Until the auto-commit thread has committed past the given state.
        import time
        deadline = time.monotonic() + 20
        while tarvex.get_state_num("p", True) <= op[1] and time.monotonic() < deadline:
            time.sleep(0.01)
        return tarvex.get_state_num("p", True)
    elif kind == "store_dirty":
        # A cache too small for them stores the dirty pages nothing holds, uncommitted.
        tarvex.set_cache_size(1 << 16)
        tarvex.set_cache_size(2 << 30)
for line in sys.stdin:
    print(repr(run(ast.literal_eval(line))), flush=True)
"""

# A writer whose states are only those it commits itself: the default
# auto-commit would commit its changes between them, and a reader's refresh
# thread would take that state in.
EXPLICIT_WRITER = WRITER.replace('tarvex.open("p")', 'tarvex.open("p", autocommit=False)', 1)
# A writer that commits every few milliseconds by itself.
AUTOCOMMIT_WRITER = WRITER.replace(
    "tarvex._init(path=sys.argv[1])", 'tarvex._init(path=sys.argv[1], config={"autocommit_interval": 5})', 1
)
assert EXPLICIT_WRITER != WRITER and AUTOCOMMIT_WRITER != WRITER

READER = """
import ast, datetime, sys
import tarvex
from memo_classes import Item
tarvex._init(path=sys.argv[1])
tarvex.open("p", "r")
held = {}
PLAIN = (int, float, str, bytes, bool, type(None), dict)
def outcome(read):
    try:
        value = read()
    except Exception as e:
        return (type(e).__name__, str(e))
    # A datetime as its text: the answer is a Python literal.
    text = lambda v: v.isoformat() if isinstance(v, datetime.datetime) else v
    value = {k: text(v) for k, v in value.items()} if isinstance(value, dict) else text(value)
    if not isinstance(value, PLAIN):
        value = list(value)
    return ("value", type(value).__name__, value)
def seen(item, names):
    got = {name: outcome(lambda: getattr(item, name)) for name in names}
    got["load()"] = outcome(lambda: tarvex.load(item))
    return got
def run(op):
    kind = op[0]
    if kind == "refresh":
        tarvex.refresh()
    elif kind == "wait":
        return tarvex.wait("p", op[1], 20000)
    elif kind == "hold":
        held[op[1]] = tarvex.fetch(op[2])
    elif kind == "read":
        return {key: seen(item, op[1]) for key, item in held.items()}
    elif kind == "fetch":
        return {uid: seen(tarvex.fetch(uid), op[1]) for uid in op[2]}
    elif kind == "try_fetch":
        # Field a of each, or the refusal; no wrapper is kept.
        return [outcome(lambda: tarvex.fetch(uid).a) for uid in op[1]]
    elif kind == "roads":
        item = held[op[1]]
        return {
            "load": outcome(lambda: tarvex.load(item)),
            "dict": outcome(lambda: item.__dict__),
            "uuid": outcome(lambda: tarvex.uuid(item)),
            "str": outcome(lambda: str(item)),
            "tags": outcome(lambda: list(tarvex.tags(item))),
            "getattr_as": outcome(lambda: tarvex.getattr_as(item, "a", Item)),
            "describe": outcome(lambda: tarvex.describe(item)),
        }
    elif kind == "same":
        return held[op[1]] == tarvex.fetch(op[2])
    elif kind == "find":
        return [sorted(tarvex.uuid(o) for o in tarvex.find(*terms)) for terms in op[1]]
    elif kind == "clear":
        # Every page is read from the file again.
        tarvex.clear_cache()
    elif kind == "walk":
        return {tarvex.uuid(o): (o.a, o.b) for o in tarvex.find(Item)}
for line in sys.stdin:
    print(repr(run(ast.literal_eval(line))), flush=True)
"""


class Child:
    """A long-lived interpreter running one of the scripts above."""

    def __init__(self, script, root):
        self.proc = subprocess.Popen(
            [sys.executable, "-c", script, root],
            cwd=root,
            env=child_env(),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def __call__(self, *op):
        self.proc.stdin.write(repr(op) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            self.proc.kill()
            raise AssertionError(f"child died ({self.proc.wait()}): {self.proc.stderr.read()}")
        return ast.literal_eval(line)

    def close(self):
        self.proc.stdin.close()
        code = self.proc.wait(30)
        assert code == 0, self.proc.stderr.read()


@pytest.fixture
def children(root):
    started = []

    def start(script):
        started.append(Child(script, root))
        return started[-1]

    yield start
    for each in started:
        each.close()


def missing(name):
    return ("AttributeError", f"'{ITEM}' object has no attribute '{name}'")


def value_outcome(value):
    return ("value", type(value).__name__, value)


VALUES = [0, 7, -3, 2**40, -(2**62), 1.5, -0.25, "", "text", "other text", b"", b"\x00raw", True, False, None,
          [1, 2, 3], []]


class Model:
    """The last committed state: each object's fields by name, its tags, and the
    names the class knows; the objects deleted since they were made."""

    def __init__(self):
        self.live = {}  # key -> {"uid", "fields", "tags"}
        self.gone = {}  # key -> uid
        self.names = {"a", "b"}
        self.renamed = set()  # names a rename took away
        self.made = 0
        self.renames = 0

    def probe_names(self):
        return sorted(self.names | self.renamed | {"never"})

    def expected(self, key, name):
        if key in self.gone:
            return EXPIRED
        fields = self.live[key]["fields"]
        if name == "load()":
            # load() takes no bytes: any outcome of it is compared then.
            return value_outcome(fields) if not any(isinstance(v, bytes) for v in fields.values()) else None
        return value_outcome(fields[name]) if name in fields else missing(name)

    def finds(self):
        terms = [("kept",), ("red",), ("blue",)]
        found = [sorted(o["uid"] for o in self.live.values() if t[0] in o["tags"]) for t in terms]
        return terms, found


def writer_step(rng, model, writer):
    """A few changes and a commit; returns the keys made and the state number."""
    made = []
    for _ in range(rng.randint(1, 6)):
        choice = rng.random()
        keys = sorted(model.live)
        if choice < 0.25 or not keys:
            key = f"o{model.made}"
            model.made += 1
            a, b = rng.choice(VALUES), rng.choice(VALUES)
            uid = writer("make", key, a, b)
            model.live[key] = {"uid": uid, "fields": {"a": a, "b": b}, "tags": {"kept"}}
            model.names |= {"a", "b"}
            model.renamed -= {"a", "b"}
            made.append(key)
        elif choice < 0.5:
            key = rng.choice(keys)
            name = rng.choice(sorted(model.names | {"c", "d"}))
            value = rng.choice(VALUES)
            writer("set", key, name, value)
            model.live[key]["fields"][name] = value
            model.names.add(name)
            model.renamed.discard(name)
        elif choice < 0.6:
            key = rng.choice(keys)
            fields = model.live[key]["fields"]
            if fields:
                name = rng.choice(sorted(fields))
                writer("unset", key, name)
                del fields[name]
        elif choice < 0.75:
            key = rng.choice(keys)
            writer("delete", key, sorted(model.live[key]["tags"]))
            model.gone[key] = model.live.pop(key)["uid"]
        elif choice < 0.85:
            old = rng.choice(sorted(model.names))
            new = f"r{model.renames}"
            model.renames += 1
            writer("rename", old, new)
            model.names = (model.names - {old}) | {new}
            model.renamed.add(old)
            for each in model.live.values():
                if old in each["fields"]:
                    each["fields"][new] = each["fields"].pop(old)
        else:
            key = rng.choice(keys)
            tag = rng.choice(["red", "blue"])
            tags = model.live[key]["tags"]
            if tag in tags:
                writer("untag", key, tag)
                tags.discard(tag)
            else:
                writer("tag", key, tag)
                tags.add(tag)
    return made, writer("commit")


def check_reader(model, reader):
    names = model.probe_names()
    seen = reader("read", names)
    for key, outcomes in seen.items():
        for name in names + ["load()"]:
            assert model.expected(key, name) in (outcomes[name], None), (key, name, outcomes[name])
    live_uids = sorted(o["uid"] for o in model.live.values())
    fetched = reader("fetch", names, live_uids)
    for key, each in model.live.items():
        for name in names + ["load()"]:
            assert model.expected(key, name) in (fetched[each["uid"]][name], None), ("fetched", key, name)
    terms, found = model.finds()
    assert reader("find", terms) == found


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.timeout(120)
def test_a_long_lived_reader_sees_each_committed_state_whole(root, children, seed):
    rng = random.Random(seed)
    model = Model()
    writer = children(WRITER)
    made, state = writer_step(rng, model, writer)
    reader = children(READER)
    for step in range(int(os.environ.get("TVX_READER_MODEL_STEPS", "30"))):
        for key in made:
            if key in model.live and rng.random() < 0.7:
                reader("hold", key, model.live[key]["uid"])
        check_reader(model, reader)
        made, state = writer_step(rng, model, writer)
        if step % 3 == 2:
            assert reader("wait", state) is True
        else:
            reader("refresh")
    check_reader(model, reader)


@pytest.fixture
def pair(root, children):
    """A writer with one committed item {"a": 1, "b": "text"}, and a reader holding it."""
    writer = children(WRITER)
    uid = writer("make", "x", 1, "text")
    writer("commit")
    reader = children(READER)
    reader("hold", "x", uid)
    return writer, reader, uid


def take_in(reader, how, state):
    if how == "wait":
        assert reader("wait", state) is True
    else:
        reader("refresh")


@pytest.mark.parametrize("how", ["refresh", "wait"])
def test_a_rename_is_seen_under_the_new_name_only(pair, how):
    writer, reader, uid = pair
    writer("rename", "a", "z")
    take_in(reader, how, writer("commit"))
    expected = {"a": missing("a"), "z": value_outcome(1), "b": value_outcome("text")}
    expected["load()"] = value_outcome({"z": 1, "b": "text"})
    assert reader("read", ["a", "z", "b"]) == {"x": expected}
    assert reader("fetch", ["a", "z", "b"], [uid]) == {uid: expected}


# What a read of each road gives for an instance whose record is gone, as the
# deleting process sees it.
GONE_ROADS = {
    "load": EXPIRED,
    "dict": EXPIRED,
    "uuid": ("RuntimeError", "Cannot get UUID of an uninitialized object\n"),
    "str": ("value", "str", f"<{ITEM} (uninitialized)>"),
    "tags": EXPIRED,
    "getattr_as": EXPIRED,
    "describe": EXPIRED,
}


@pytest.mark.parametrize("value", [5, 2**40, 1.5, "text", b"raw", True, None, [1, 2]])
@pytest.mark.parametrize("how", ["refresh", "wait"])
def test_every_read_of_a_deleted_instance_finds_it_gone(pair, how, value):
    writer, reader, uid = pair
    writer("set", "x", "c", value)
    take_in(reader, how, writer("commit"))
    assert reader("read", ["c"])["x"]["c"] == value_outcome(value)
    writer("delete", "x", ["kept"])
    take_in(reader, how, writer("commit"))
    assert reader("read", ["a", "b", "c", "never"]) == {"x": dict.fromkeys(["a", "b", "c", "never", "load()"], EXPIRED)}
    assert reader("roads", "x") == GONE_ROADS
    assert reader("find", [("kept",)]) == [[]]


def test_a_deleted_instance_stays_gone_when_another_takes_its_place(pair):
    writer, reader, uid = pair
    address = writer("address", "x")
    writer("delete", "x", ["kept"])
    writer("commit")
    made = [writer("make", f"y{i}", i, f"text {i}") for i in range(4)]
    # Freed by the commit, the record's place is taken by one of the new ones.
    addresses = [writer("address", f"y{i}") for i in range(4)]
    assert address in addresses
    writer("commit")
    reader("refresh")
    assert reader("same", "x", made[addresses.index(address)]) is False
    assert reader("read", ["a", "b"]) == {"x": dict.fromkeys(["a", "b", "load()"], EXPIRED)}
    fetched = reader("fetch", ["a", "b"], made)
    assert [fetched[uid]["a"] for uid in made] == [value_outcome(i) for i in range(4)]
    reader("refresh")
    assert reader("roads", "x") == GONE_ROADS


def test_a_deleted_instance_stays_gone_when_a_record_of_another_layout_takes_its_place(pair):
    writer, reader, uid = pair
    # The reader has measured the record: its fields were read.
    assert reader("read", ["a", "b"])["x"]["a"] == value_outcome(1)
    address = writer("address", "x")
    writer("delete", "x", ["kept"])
    writer("commit")
    # A smaller record, of another class, where the item was.
    boxes = [writer("box", f"y{i}", 100 + i) for i in range(4)]
    addresses = [writer("address", f"y{i}") for i in range(4)]
    assert address in addresses
    writer("commit")
    reader("refresh")
    reused = boxes[addresses.index(address)]
    assert reader("same", "x", reused) is False
    assert reader("read", ["a", "b", "value"]) == {"x": dict.fromkeys(["a", "b", "value", "load()"], EXPIRED)}
    fetched = reader("fetch", ["value", "a"], boxes)
    assert [fetched[each]["value"] for each in boxes] == [value_outcome(100 + i) for i in range(4)]
    assert fetched[reused]["load()"] == value_outcome({"value": 100 + addresses.index(address)})
    assert reader("roads", "x") == GONE_ROADS


class ReadsOnRelease:
    """Reads the item's field when released: set on a wrapper only the language
    cache holds, it reads while a refresh lets go of that cache."""

    def __init__(self, item, seen):
        self.item = item
        self.seen = seen

    def __del__(self):
        try:
            self.seen.append(self.item.a)
        except Exception as e:
            self.seen.append((type(e).__name__, str(e)))


def test_a_read_while_a_refresh_runs_does_not_vouch_for_the_record_after_it(root, children):
    writer = children(WRITER)
    uids = [writer("make", "x", 1, "text"), writer("make", "y", 2, "other")]
    writer("commit")
    tarvex._init(path=root)
    tarvex.open("p", "r")
    item = tarvex.fetch(uids[0])
    seen = []
    other = tarvex.fetch(uids[1])
    other._X__reads = ReadsOnRelease(item, seen)
    del other
    writer("delete", "x", ["kept"])
    writer("commit")
    tarvex.refresh()
    # Read from the state the refresh was leaving.
    assert seen == [1]
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        item.a


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.timeout(180)
def test_a_reader_walking_a_large_store_sees_each_refresh_whole(root, children, seed):
    """Records over hundreds of pages (enough that the writer stores pages before
    its first commit and that commit as diffs), then a few changed on many pages
    per commit: the reader's page indexes hold large unsorted nodes, which it
    searches through orders it keeps, and every walk after a refresh reads the
    new state."""
    rng = random.Random(seed)
    writer = children(EXPLICIT_WRITER)
    count = 20000
    uids = writer("bulk", "k", 0, count)
    model = {uid: (i, f"text {i}") for i, uid in enumerate(uids)}
    keys = {uid: f"k{i}" for i, uid in enumerate(uids)}
    state = writer("commit")
    reader = children(READER)
    assert reader("walk") == model
    for step in range(8):
        changes = []
        for uid in rng.sample(sorted(model), 150):
            value = rng.randint(-(10**6), 10**6)
            changes.append((keys[uid], value))
            model[uid] = (value, model[uid][1])
        writer("assign", changes)
        for uid in rng.sample(sorted(model), 5):
            writer("delete", keys.pop(uid), ["kept"])
            del model[uid]
        first = count + step * 20
        for i, uid in enumerate(writer("bulk", "k", first, 20)):
            model[uid] = (first + i, f"text {first + i}")
            keys[uid] = f"k{first + i}"
        # The reader walks the old state once more before it takes in the new one;
        # no state was committed since.
        assert writer("state") == state
        assert len(reader("walk")) == len(model) + 5 - 20
        state = writer("commit")
        take_in(reader, "wait" if step % 2 else "refresh", state)
        assert reader("walk") == model, step


@pytest.mark.parametrize("how", ["refresh", "wait"])
def test_a_reader_that_fetched_every_record_reads_the_deletes_and_new_records_it_takes_in(root, children, how):
    """The reader looks up every record in place, forwards and backwards; the
    writer deletes every seventh and makes new ones, some where those were. After
    taking that in, every fetch reads the new state: nothing the reader learnt of
    the records' places before vouches for a record now."""
    writer = children(EXPLICIT_WRITER)
    uids = writer("bulk", "k", 0, 1500)
    writer("commit")
    reader = children(READER)
    everything = [value_outcome(i) for i in range(1500)]
    assert reader("try_fetch", uids) == everything
    assert reader("try_fetch", uids[::-1]) == everything[::-1]
    for i in range(0, 1500, 7):
        writer("delete", f"k{i}", ["kept"])
    writer("commit")
    made = writer("bulk", "n", 5000, 100)
    take_in(reader, how, writer("commit"))
    gone = ("RuntimeError", "Invalid UUID or object has been deleted\n")
    expected = [gone if i % 7 == 0 else value_outcome(i) for i in range(1500)]
    expected += [value_outcome(5000 + i) for i in range(100)]
    assert reader("try_fetch", uids + made) == expected
    assert reader("try_fetch", (uids + made)[::-1]) == expected[::-1]


def writer_changes(rng, model, keys, first, count):
    """Sub-steps that assign 30 items, delete 5 and make `count` new ones,
    applied to the model and the keys as the writer will apply them."""
    steps = []
    changes = []
    for uid in rng.sample(sorted(model), 30):
        value = rng.randint(-(10**6), 10**6)
        changes.append((keys[uid], value))
        model[uid] = (value, model[uid][1])
    steps.append(("assign", changes))
    for uid in rng.sample(sorted(model), 5):
        steps.append(("delete", keys.pop(uid), ["kept"]))
        del model[uid]
    steps.append(("bulk", "k", first, count))
    return steps


def take_made(model, keys, first, uids):
    for i, uid in enumerate(uids):
        model[uid] = (first + i, f"text {first + i}")
        keys[uid] = f"k{first + i}"


@pytest.mark.parametrize("how", ["refresh", "wait"])
def test_a_reader_reads_its_state_again_from_the_file_past_the_writers_stored_pages(root, children, how):
    """The writer stores all its dirty pages before it commits and the reader
    drops every page it holds: walking again, it reads each page of its state
    from the file, beside the writer's pages of the next state, and sees its
    own state exactly."""
    rng = random.Random(7)
    writer = children(EXPLICIT_WRITER)
    count = 3000
    uids = writer("bulk", "k", 0, count)
    model = {uid: (i, f"text {i}") for i, uid in enumerate(uids)}
    keys = {uid: f"k{i}" for i, uid in enumerate(uids)}
    state = writer("commit")
    reader = children(READER)
    assert reader("walk") == model
    for step in range(3):
        old = dict(model)
        first = count + step * 20
        for each in writer_changes(rng, model, keys, first, 20):
            made = writer(*each)
        take_made(model, keys, first, made)
        writer("store_dirty")
        reader("clear")
        assert reader("walk") == old, step
        state = writer("commit")
        take_in(reader, how, state)
        reader("clear")
        assert reader("walk") == model, step


def test_a_reader_takes_in_each_auto_committed_state_whole(root, children):
    """Between the writer's own commits the reader can see more than its last
    one: the auto-commit thread commits the changes and the reader's refresh
    thread takes them in. Changes made inside an atomic section, which no
    auto-commit splits, are seen all together or not at all."""
    rng = random.Random(3)
    writer = children(AUTOCOMMIT_WRITER)
    count = 2000
    uids = writer("bulk", "k", 0, count)
    model = {uid: (i, f"text {i}") for i, uid in enumerate(uids)}
    keys = {uid: f"k{i}" for i, uid in enumerate(uids)}
    state = writer("commit")
    reader = children(READER)
    assert reader("walk") == model
    for step in range(3):
        first = count + step * 20
        results = writer("atomic", writer_changes(rng, model, keys, first, 20))
        take_made(model, keys, first, results[-1])
        committed = writer("settle", state)
        assert committed > state, step
        state = committed
        # No refresh asked for: the reader's own thread brings it there.
        assert reader("wait", state) is True
        assert reader("walk") == model, step


# Values an assignment stores: held in the word, allocated elsewhere, and ones
# too wide for the word, which are refused.
ASSIGNED = VALUES + [2**63 - 1, -(2**63), 3.25e300, "x" * 300]
REFUSED = [2**64, -(2**70)]


def plain(value):
    # A stored list reads back as the module's list type.
    return value if isinstance(value, (int, float, str, bytes, type(None))) else list(value)


class Assignments(SectionEnds):
    """Committed items held in this process, their fields assigned values of
    changing kinds (the first ones and later ones, new names too), counted up,
    refused, deleted and renamed, inside atomic sections that are cancelled or
    closed; every field of every item reads as the model says after each step,
    and a long-lived reader holding the items sees the last committed state
    after each commit."""

    def __init__(self, seed, reader, count=12):
        self.rng = random.Random(seed)
        self.reader = reader
        self.names = ["a", "b", "c", "d"]
        self.objs = [Item(i, f"text {i}") for i in range(count)]
        self.models = [{"a": i, "b": f"text {i}"} for i in range(count)]
        self.sections = []
        self.commit()
        for i, obj in enumerate(self.objs):
            reader("hold", str(i), tarvex.uuid(obj))
        self.check_reader()

    def commit(self):
        tarvex.commit()
        self.committed = [dict(m) for m in self.models]

    def check_reader(self):
        self.reader("refresh")
        probe = self.names + ["never"]
        seen = self.reader("read", probe)
        for i, fields in enumerate(self.committed):
            for name in probe:
                expected = value_outcome(fields[name]) if name in fields else missing(name)
                assert seen[str(i)][name] == expected, (i, name)

    def check(self, i):
        obj, fields = self.objs[i], self.models[i]
        for name in self.names + ["never"]:
            if name in fields:
                got = plain(getattr(obj, name))
                assert (type(got), got) == (type(fields[name]), fields[name]), (i, name, got)
            else:
                with pytest.raises(AttributeError):
                    getattr(obj, name)

    def step(self, step):
        i = self.rng.randrange(len(self.objs))
        obj, fields = self.objs[i], self.models[i]
        op = self.rng.random()
        outside = not self.sections
        if op < 0.4:
            name = self.rng.choice(self.names)
            value = self.rng.choice(ASSIGNED)
            setattr(obj, name, value)
            fields[name] = value
        elif op < 0.5:
            a = fields.get("a")
            if type(a) is int and abs(a) < 2**62:
                obj.a = obj.a + 1
                fields["a"] = a + 1
        elif op < 0.55:
            with pytest.raises(OverflowError):
                setattr(obj, self.rng.choice(self.names), self.rng.choice(REFUSED))
        elif op < 0.63:
            name = self.rng.choice(sorted(fields)) if fields else None
            if name:
                delattr(obj, name)
                del fields[name]
        elif op < 0.71 and outside:
            self.commit()
            self.check_reader()
        elif op < 0.78 and len(self.sections) < 2:
            self.sections.append((tarvex.begin_atomic(), [dict(m) for m in self.models]))
        elif op < 0.86 and self.sections:
            self.end_section()
        elif op < 0.88 and outside:
            # A name some item holds is one the class has.
            held = [name for name in self.names[2:] if any(name in model for model in self.models)]
            old = self.rng.choice(held) if held else None
            if old:
                new = f"r{step}"
                tarvex.rename_field(Item, old, new)
                self.names[self.names.index(old)] = new
                for model in self.models:
                    if old in model:
                        model[new] = model.pop(old)
        elif op < 0.9:
            self.names.append(f"n{step}")
        self.check(i)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.timeout(120)
def test_assignments_to_held_items_match_a_plain_model_here_and_in_a_reader(workspace, children, seed):
    model = Assignments(seed, children(READER))
    try:
        for step in range(400):
            model.step(step)
        while model.sections:
            model.sections.pop()[0].close()
        model.commit()
        model.check_reader()
        for i in range(len(model.objs)):
            model.check(i)
    finally:
        while model.sections:
            model.sections.pop()[0].cancel()


class Offset(datetime.tzinfo):
    """A zone one hour east whose offset, the first time it is asked (while the
    datetime is stored), runs `hook`."""

    def __init__(self, hook):
        self.hook = hook

    def utcoffset(self, dt):
        hook, self.hook = self.hook, None
        if hook:
            hook()
        return datetime.timedelta(hours=1)

    def dst(self, dt):
        return None


WORDS = [0, 7, -(2**63), 2**63 - 1, 2.5, True, False, None]


class ConvertedAssignments:
    """Committed items assigned word-held values and datetimes whose conversion
    runs code: it reads the item, assigns the field being assigned or another
    one, deletes one, gives another item a new name, renames a field of the
    class or assigns another item a datetime of its own. What the items read
    here before each commit is what a reader reads from the committed records
    after it; every read of a field here gives the same twice."""

    def __init__(self, seed, reader, count=6):
        self.rng = random.Random(seed)
        self.reader = reader
        self.names = ["a", "b", "c", "d"]
        self.objs = [Item(i, f"text {i}") for i in range(count)]
        self.uids = [tarvex.uuid(obj) for obj in self.objs]
        for obj in self.objs:
            tarvex.tags(obj).add("kept")
        self.renames = 0
        tarvex.commit()

    def seen(self, obj):
        got = {}
        for name in self.names + ["never"]:
            try:
                value = getattr(obj, name)
            except AttributeError:
                got[name] = missing(name)
                continue
            got[name] = value_outcome(value if not isinstance(value, datetime.datetime) else value.isoformat())
        return got

    def hook(self, i, name, depth):
        rng = self.rng
        obj = self.objs[i]
        action = rng.randrange(7)
        if action == 0:
            self.seen(obj)
        elif action == 1:
            # Not the field being assigned: test_kept_reads has what that gives.
            setattr(self.objs[rng.choice([j for j in range(len(self.objs)) if j != i])], name, rng.choice(WORDS))
        elif action == 2:
            setattr(obj, rng.choice([n for n in self.names if n != name]), rng.choice(WORDS))
        elif action == 3:
            other = rng.choice([n for n in self.names if n != name])
            if hasattr(obj, other):
                delattr(obj, other)
        elif action == 4:
            new = f"n{len(self.names)}"
            self.names.append(new)
            setattr(self.objs[rng.randrange(len(self.objs))], new, rng.choice(WORDS))
        elif action == 5:
            held = [n for n in self.names[2:] if any(hasattr(o, n) for o in self.objs)]
            if held:
                old = rng.choice(held)
                new = f"r{self.renames}"
                self.renames += 1
                tarvex.rename_field(Item, old, new)
                self.names[self.names.index(old)] = new
        elif depth == 0:
            other = rng.choice([j for j in range(len(self.objs)) if j != i])
            self.assign(other, rng.choice(self.names), depth + 1)

    def assign(self, i, name, depth=0):
        if self.rng.random() < 0.4:
            value = self.rng.choice(WORDS)
        else:
            value = datetime.datetime(2020, 1 + depth, 1 + i, tzinfo=Offset(lambda: self.hook(i, name, depth)))
        setattr(self.objs[i], name, value)

    def step(self):
        i = self.rng.randrange(len(self.objs))
        self.assign(i, self.rng.choice(self.names))
        for obj in self.objs:
            assert self.seen(obj) == self.seen(obj)

    def check_reader(self):
        here = {uid: self.seen(obj) for uid, obj in zip(self.uids, self.objs)}
        tarvex.commit()
        self.reader("refresh")
        there = self.reader("fetch", self.names + ["never"], self.uids)
        for uid in self.uids:
            del there[uid]["load()"]
            assert there[uid] == here[uid], uid


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.timeout(120)
def test_assignments_whose_conversion_changes_the_item_or_its_class_read_as_stored(workspace, children, seed):
    model = ConvertedAssignments(seed, children(READER))
    for step in range(150):
        model.step()
        if step % 10 == 9:
            model.check_reader()
    model.check_reader()
