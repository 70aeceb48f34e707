"""The collector's registry and the language cache's index past the sizes at
which their tables take pages of their own: long chains let go in one commit
(each drop releases the next record's count while the registry shrinks),
sections that made thousands of objects referencing one another cancelled
(with second instances opened on their records) or approved, wrappers whose
release runs Python code that makes and lets go of objects, and a reader
holding thousands of wrappers across refreshes. A plain model says which
objects are left and what their counts are."""

import gc
import json
import random

import pytest

import tarvex
from conftest import exactly
from memo_factory import fields, memo_type
from test_wait import start_talking_child

Link = memo_type("LargeTablesLink", fields("value", "next"))

# Past both tables' own-pages threshold (a few thousand registered instances,
# twice as many counted records).
COUNT = 9000
EXPIRED = "Memo instance expired"
INSTANCE_GONE = "Object instance inaccessible\n"


class Model:
    """uid -> uids its fields reference (each once per reference); uids Python holds."""

    def __init__(self):
        self.refs = {}
        self.held = set()

    def incoming(self):
        counts = dict.fromkeys(self.refs, 0)
        for targets in self.refs.values():
            for target in targets:
                counts[target] += 1
        return counts

    def settle(self):
        """What nothing references and nothing holds goes, releasing its targets."""
        counts = self.incoming()
        todo = [u for u, c in counts.items() if c == 0 and u not in self.held]
        while todo:
            for target in self.refs.pop(todo.pop()):
                counts[target] -= 1
                if counts[target] == 0 and target not in self.held:
                    todo.append(target)


def let_go():
    """Commit (the type tags let go of new objects), then the cache lets go of
    what only it held; twice, for drops deferred by the first commit."""
    for _ in range(2):
        tarvex.commit()
        gc.collect()
        tarvex.clear_cache()


def check(model, held, rng, sample=200):
    let_go()
    model.settle()
    assert {tarvex.uuid(x) for x in tarvex.find(Link)} == set(model.refs)
    counts = model.incoming()
    for uid in rng.sample(sorted(held), min(sample, len(held))):
        assert tarvex.getrefcount(held[uid]) == counts[uid], uid


def build_chains(rng, model, total):
    """Chains of random lengths, some continuing into the middle of an earlier
    one; only each chain's head stays held."""
    held = {}
    made = []
    while len(made) < total:
        node = None
        if made and rng.random() < 0.3:
            node = tarvex.fetch(rng.choice(made))
        for _ in range(rng.randrange(1, 400)):
            target = tarvex.uuid(node) if node is not None else None
            node = Link(len(made), node)
            uid = tarvex.uuid(node)
            model.refs[uid] = (target,) if target else ()
            made.append(uid)
        held[uid] = node
        model.held.add(uid)
    return held


@pytest.mark.parametrize("seed", [1, 2])
def test_long_chains_let_go_in_one_commit_leave_what_a_model_says(root, seed):
    rng = random.Random(seed)
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    model = Model()
    held = build_chains(rng, model, COUNT)
    check(model, held, rng)
    # A share of the heads let go at once: their chains go in one commit,
    # each drop releasing the count of the next record.
    for uid in rng.sample(sorted(held), len(held) // 2):
        del held[uid]
        model.held.discard(uid)
    check(model, held, rng)
    # Held again from the middle of what is left, then every head let go.
    for uid in rng.sample(sorted(model.refs), min(50, len(model.refs))):
        held[uid] = tarvex.fetch(uid)
        model.held.add(uid)
    check(model, held, rng)
    held.clear()
    model.held.clear()
    check(model, held, rng)
    assert not model.refs


@pytest.mark.parametrize("seed", [3, 4])
@pytest.mark.parametrize("end", ["cancel", "close"])
def test_a_section_making_thousands_of_linked_objects_ends_as_a_model_says(root, seed, end):
    rng = random.Random(seed)
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    model = Model()
    base = {}
    for i in range(300):
        node = Link(-i, None)
        base[tarvex.uuid(node)] = node
        model.refs[tarvex.uuid(node)] = ()
        model.held.add(tarvex.uuid(node))
    let_go()
    before = {uid: tarvex.getrefcount(node) for uid, node in base.items()}
    assert set(before.values()) == {0}
    section = tarvex.begin_atomic()
    made, kept, plain = [], {}, {}
    base_uids = sorted(base)
    for i in range(COUNT):
        if made and rng.random() < 0.7:
            target = rng.choice(made)
            target_wrapper = kept.get(target) or tarvex.fetch(target)
        else:
            target = rng.choice(base_uids)
            target_wrapper = base[target]
        # Some hold base objects through collections of their own, which go
        # with them (or with the cancel).
        picks = rng.sample(base_uids, 2)
        value = {
            0: [base[picks[0]], base[picks[1]], base[picks[0]]],
            3: {"k": base[picks[1]]},
            6: (base[picks[0]],),
        }.get(i % 10, i)
        node = Link(value, target_wrapper)
        uid = tarvex.uuid(node)
        made.append(uid)
        model.refs[uid] = (target,) + {0: (picks[0], picks[1], picks[0]), 3: (picks[1],), 6: (picks[0],)}.get(
            i % 10, ()
        )
        if value == i:
            plain[uid] = i
        if rng.random() < 0.2:
            kept[uid] = node
        del node, target_wrapper, value
    # Fetched again once the cache let go of what only it held (the new
    # objects' wrappers stay, held until the commit), and the collections the
    # section made read through their holders.
    gc.collect()
    tarvex.clear_cache()
    again = {}
    for uid in rng.sample(made, 400):
        if uid not in kept:
            again[uid] = tarvex.fetch(uid)
    assert all(again[uid].value == plain[uid] for uid in again if uid in plain)
    collections = [x.value for uid, x in {**kept, **again}.items() if uid not in plain]
    assert collections and all(len(c) in (1, 3) for c in collections)
    if end == "cancel":
        section.cancel()
        for wrapper in list(kept.values()) + list(again.values()):
            with exactly(tarvex.ReferenceError, EXPIRED):
                wrapper.value
        for c in collections:
            with exactly(RuntimeError, INSTANCE_GONE):
                len(c)
        for uid in made:
            del model.refs[uid]
        kept.clear()
        again.clear()
        assert {uid: tarvex.getrefcount(x) for uid, x in base.items()} == before
    else:
        section.close()
        model.held |= set(kept) | set(again)
    held = {**base, **kept, **again}
    del base, kept, again, collections
    check(model, held, rng, sample=len(held))
    # Half let go: only what nothing references and nothing holds goes.
    for uid in list(held):
        if rng.random() < 0.5:
            del held[uid]
            model.held.discard(uid)
    check(model, held, rng, sample=len(held))


class MakesOnRelease:
    """Set on a wrapper (a transient attribute): its release makes objects, holds
    some, fetches a pinned one and lets go of another it held."""

    def __init__(self, world):
        self.world = world

    def __del__(self):
        world = self.world
        try:
            for _ in range(3):
                node = Link(-1, None)
                world["made"].append(tarvex.uuid(node))
                world["kept"][tarvex.uuid(node)] = node
            fetched = tarvex.fetch(world["rng"].choice(world["stored"]))
            world["seen"].append(fetched.value >= 0)
            if world["kept"]:
                world["kept"].pop(next(iter(world["kept"])))
        except Exception as e:  # reported by the test
            world["errors"].append((type(e).__name__, str(e)))


def is_expired(wrapper):
    try:
        wrapper.value
    except tarvex.ReferenceError as e:
        assert str(e) == EXPIRED
        return True
    return False


def test_releases_running_python_code_make_and_drop_objects_as_the_registry_walks(root):
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    rng = random.Random(5)
    world = {"rng": rng, "made": [], "kept": {}, "seen": [], "errors": [], "stored": []}
    held = []
    for i in range(COUNT):
        node = Link(i, held[-1] if held and i % 2 else None)
        if i < 200:
            # Kept stored: the releases fetch these.
            tarvex.tags(node).add("pinned")
            world["stored"].append(tarvex.uuid(node))
        if i % 3 == 0:
            node._X__hook = MakesOnRelease(world)
        held.append(node)
    tarvex.commit()
    # A section approved, then one cancelled, each letting go of wrappers with hooks.
    for end in ["close", "cancel"]:
        section = tarvex.begin_atomic()
        for i in range(0, len(held), 4):
            held[i] = None
        gc.collect()
        tarvex.clear_cache()
        getattr(section, end)()
        held = [x for x in held if x is not None]
        tarvex.commit()
    # The rest let go in runs, with commits and clears between.
    while held:
        del held[-rng.randrange(1, 2000):]
        tarvex.commit()
        gc.collect()
        tarvex.clear_cache()
    assert world["errors"] == []
    assert world["seen"] and all(world["seen"])
    let_go()
    # What the releases made is stored while held (made in the cancelled
    # section and let go: gone with it), the rest goes once let go.
    live = {u for u, w in world["kept"].items() if not is_expired(w)}
    assert live
    assert {tarvex.uuid(x) for x in tarvex.find(Link) if x.value == -1} == live
    world["kept"].clear()
    let_go()
    assert [x for x in tarvex.find(Link) if x.value == -1] == []


READER = """
import gc, json, sys
import tarvex
from memo_factory import fields, memo_type
Link = memo_type("LargeTablesLink", fields("value", "next"))
tarvex._init(path=sys.argv[1])
tarvex.open("p", "r")

class FetchesOnRelease:
    def __init__(self, uid):
        self.uid = uid
    def __del__(self):
        fetched.append(tarvex.fetch(self.uid).value)

fetched = []
held = {}
for line in sys.stdin:
    uids = json.loads(line)
    tarvex.refresh()
    for i, uid in enumerate(uids):
        if uid not in held:
            held[uid] = tarvex.fetch(uid)
            if i % 5 == 0:
                held[uid]._X__hook = FetchesOnRelease(uids[-1 - i])
    for i, uid in enumerate(list(held)):
        if i % 7 == 0:
            del held[uid]
    gc.collect()
    out = {uid: [held[uid].value, tarvex.uuid(held[uid].next) if held[uid].next else None] for uid in held}
    print(json.dumps({"seen": out, "fetched": len(fetched)}), flush=True)
"""


def test_a_reader_holding_thousands_of_wrappers_sees_each_refresh(root):
    """A read-only process holds thousands of wrappers (its registry past its
    own-pages size), some whose release fetches; every refresh detaches all of
    them, and each read after it gives the writer's last commit."""
    rng = random.Random(6)
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    nodes = []
    for i in range(COUNT):
        nodes.append(Link(i, nodes[-1] if nodes and i % 2 else None))
    for node in nodes:
        tarvex.tags(node).add("kept")
    tarvex.commit()
    uids = [tarvex.uuid(n) for n in nodes]
    values = {uid: i for i, uid in enumerate(uids)}
    nexts = {uid: (uids[i - 1] if i and i % 2 else None) for i, uid in enumerate(uids)}
    reader = start_talking_child(READER, root)
    try:
        for step in range(4):
            if step:
                for i in rng.sample(range(COUNT), 500):
                    nodes[i].value = values[uids[i]] = rng.randrange(10**6)
                    target = rng.randrange(COUNT)
                    nodes[i].next = nodes[target]
                    nexts[uids[i]] = uids[target]
                tarvex.commit()
            reader.stdin.write(json.dumps(rng.sample(uids, 3000)) + "\n")
            reader.stdin.flush()
            answer = json.loads(reader.stdout.readline())
            assert answer["seen"], step
            for uid, (value, target) in answer["seen"].items():
                assert [value, target] == [values[uid], nexts[uid]], (step, uid)
    finally:
        reader.stdin.close()
        assert reader.wait(timeout=60) == 0
