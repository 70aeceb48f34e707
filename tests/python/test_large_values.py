"""Large members reassigned, grown and shrunk across commits: every committed state
reads back whole, in the writer after its caches are cleared and in a new process."""

import hashlib
import json
import random

import pytest

import tarvex
from memo_classes import Box, Record

# Reads through snapshots what the writer recorded of each state, in the form the
# test module's function named by the second argument gives, and prints what differs
# with the objects tagged "t" at the head.
CHECK_STATES = """
import json, sys
import tarvex
import test_large_values

form = getattr(test_large_values, sys.argv[2])
states = json.load(open(sys.argv[1]))
tarvex._init(path=".")
tarvex.open("p", "r")
bad = []
for state_num, objects in states.items():
    snap = tarvex.snapshot(int(state_num))
    for uuid, want in objects.items():
        if form(snap.fetch(uuid), want) != want:
            bad.append((state_num, uuid))
    snap.close()
tagged = sorted(tarvex.uuid(r) for r in tarvex.find("t"))
print(json.dumps({"bad": bad, "tagged": tagged}))
"""


def digest(kind, value):
    if kind == "bytes":
        data = bytes(value)
    elif kind == "str":
        data = value.encode()
    elif kind == "list":
        data = repr(list(value)).encode()
    elif kind == "dict":
        data = repr(sorted(dict(value).items())).encode()
    else:
        data = repr(value).encode()
    return hashlib.sha256(data).hexdigest()


def random_bytes(i, size):
    return i.to_bytes(8, "little") + random.Random(i).randbytes(size)


def test_a_large_value_reassigned_across_commits_reads_back_whole(workspace, child):
    # The last page of the large value is shared with what the smaller values
    # left there; a counter beside it changes in every commit.
    class _Holder:
        def __init__(self):
            self.blob = b""
            self.n = 0

    Holder = tarvex._wrap_memo_type(_Holder, singleton=True, id="large.Holder", py_init_vars=["blob", "n"])
    sizes = [175000, 60000, 175000, 60000, 175000, 60000, 175000]
    holder = Holder()
    tarvex.commit()
    for i, size in enumerate(sizes, 1):
        holder.blob = random_bytes(i, size)
        holder.n = i
        tarvex.commit()
    want = random_bytes(len(sizes), sizes[-1])
    tarvex.clear_cache()
    assert bytes(tarvex.fetch(Holder).blob) == want
    tarvex.close()
    code = """
    import hashlib, tarvex
    class _Holder:
        def __init__(self):
            self.blob = b""
            self.n = 0
    Holder = tarvex._wrap_memo_type(_Holder, singleton=True, id="large.Holder", py_init_vars=["blob", "n"])
    tarvex._init(path=".")
    tarvex.open("p", "r")
    print(hashlib.sha256(bytes(tarvex.fetch(Holder).blob)).hexdigest())
    """
    assert child.run(code).stdout.strip() == hashlib.sha256(want).hexdigest()


def value_of(rng, kind, size):
    if kind == "bytes":
        return rng.randbytes(size)
    if kind == "str":
        return "".join(rng.choices("abcdefghij\u00e9\u4e2d", k=size))
    if kind == "list":
        return rng.choices(range(-(2**40), 2**40), k=max(1, size // 8))
    return dict(zip((f"k{i}" for i in range(max(1, size // 24))), rng.choices(range(2**31), k=max(1, size // 24))))


def changed_since(model, last):
    return {uuid: value for uuid, value in model.items() if last.get(uuid) != value}


def size_of(rng):
    # From a byte to 500 KB, most of them small, a few crossing many pages.
    return min(500_000, int(2 ** rng.uniform(0, 19)))


@pytest.mark.parametrize("seed", [1, 2])
def test_members_reassigned_across_commits_match_a_model_in_a_new_process(workspace, child, tmp_path, seed):
    rng = random.Random(seed)
    kinds = ["bytes", "str", "list", "dict"]
    boxes = {}
    model = {}
    last = {}
    states = {}
    for step in range(40):
        for _ in range(rng.randint(1, 4)):
            kind = rng.choice(kinds)
            value = value_of(rng, kind, size_of(rng))
            if not boxes or rng.random() < 0.2:
                box = Box(value)
                uuid = tarvex.uuid(box)
                boxes[uuid] = box
            else:
                uuid = rng.choice(sorted(boxes))
                boxes[uuid].value = value
            model[uuid] = (kind, digest(kind, value))
        if len(boxes) > 3 and rng.random() < 0.15:
            uuid = rng.choice(sorted(boxes))
            tarvex.delete(boxes.pop(uuid))
            del model[uuid]
        tarvex.commit()
        states[tarvex.get_state_num("p", True)] = changed_since(model, last)
        last = dict(model)
        if rng.random() < 0.2:
            tarvex.clear_cache()
        # The writer reads back its newest state through the pages, not kept values.
        if rng.random() < 0.3:
            uuid = rng.choice(sorted(boxes))
            kind, want = model[uuid]
            assert digest(kind, tarvex.fetch(uuid).value) == want, (step, uuid)
    # The newest state whole; before it, what each commit changed.
    states[max(states)] = model
    tarvex.close()
    path = tmp_path / "states.json"
    path.write_text(json.dumps(states))
    seen = json.loads(child.run(CHECK_STATES, str(path), "box_form", timeout=120).stdout)
    assert seen["bad"] == []


def plain_record(record):
    return [record.n, record.text, list(record.items), sorted(dict(record.table).items()), bytes(record.blob).hex()]


def box_form(box, want):
    """A box's value as the model keeps it: its kind, then its digest."""
    return [want[0], digest(want[0], box.value)]


def record_form(record, want):
    """A record's members as the model keeps them, through JSON."""
    return json.loads(json.dumps(plain_record(record)))


@pytest.mark.parametrize("seed", [12])
def test_a_writer_of_every_kind_of_change_matches_a_model_in_a_new_process(workspace, child, tmp_path, seed):
    # New records, updates, deletes, stored-list appends, dict puts, tags and a few
    # values of 60-420 KB that grow and shrink, committed in many transactions.
    rng = random.Random(seed)
    records = {}
    model = {}
    tagged = set()
    states = {}

    def blob():
        return rng.randbytes(rng.choice([rng.randrange(0, 300), rng.randrange(60_000, 420_000)]))

    last = {}
    for step in range(80):
        for _ in range(rng.randint(1, 5)):
            op = rng.random()
            if not records or op < 0.15:
                value = [rng.randrange(2**40), "x" * rng.randrange(0, 200), [rng.randrange(99) for _ in range(3)],
                         {"a": 1}, b"" if rng.random() < 0.7 else blob()]
                record = Record(*value)
                uuid = tarvex.uuid(record)
                records[uuid] = record
                model[uuid] = [value[0], value[1], list(value[2]), sorted(value[3].items()), value[4].hex()]
                continue
            uuid = rng.choice(sorted(records))
            record, want = records[uuid], model[uuid]
            if op < 0.35:
                want[0] = record.n = rng.randrange(-(2**62), 2**62)
            elif op < 0.45:
                want[1] = record.text = "t%d" % rng.randrange(10**6) * rng.randrange(1, 400)
            elif op < 0.6:
                item = rng.randrange(10**9)
                record.items.append(item)
                want[2].append(item)
            elif op < 0.72:
                key, item = "k%d" % rng.randrange(50), rng.randrange(10**9)
                record.table[key] = item
                want[3] = sorted(dict(want[3], **{key: item}).items())
            elif op < 0.8:
                value = blob()
                record.blob = value
                want[4] = value.hex()
            elif op < 0.9:
                tarvex.tags(record).add("t")
                tagged.add(uuid)
            elif len(records) > 4:
                tarvex.tags(record).remove("t")
                tagged.discard(uuid)
                tarvex.delete(records.pop(uuid))
                del model[uuid]
        tarvex.commit()
        now = json.loads(json.dumps(model))
        states[tarvex.get_state_num("p", True)] = changed_since(now, last)
        last = now
        if rng.random() < 0.15:
            tarvex.clear_cache()
            uuid = rng.choice(sorted(records))
            assert json.loads(json.dumps(plain_record(tarvex.fetch(uuid)))) == json.loads(json.dumps(model[uuid]))
    states[max(states)] = last
    tarvex.close()
    path = tmp_path / "states.json"
    path.write_text(json.dumps(states))
    seen = json.loads(child.run(CHECK_STATES, str(path), "record_form", timeout=240).stdout)
    assert seen["bad"] == []
    assert seen["tagged"] == sorted(tagged)
