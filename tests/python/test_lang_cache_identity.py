"""Wrappers under the smallest language cache, seeded: fetches, full and partial
walks of two prefixes (whose nodes lie at the same addresses), holds, drops,
reads of references, changes, commits and clears (some inside a walk), and
wrappers whose release runs Python code that fetches and walks. After every
step a wrapper Python holds is the one each fetch and walk gives back, with the
values a plain model holds; once nothing holds any, every wrapper is let go."""

import gc
import os
import random
import weakref

import pytest

import tarvex
from conftest import on_threads
from memo_factory import fields, memo_type

CACHE = 128
# Nodes per prefix: a walk of one prefix passes more than the cache holds.
COUNT = 300
PREFIXES = ["p", "q"]
STEPS = int(os.environ.get("TVX_LANG_CACHE_MODEL_STEPS", "300"))

Node = memo_type("IdentityNode", fields("value", "ref"))


class Mark:
    """Set on a wrapper (a transient attribute): it dies with the wrapper."""


class World:
    def __init__(self, rnd):
        self.rnd = rnd
        self.uids = {}  # prefix -> uids in order of making
        self.values = {}  # uid -> value
        self.refs = {}  # uid -> uid of the node its `ref` names, or None
        self.held = {}  # uid -> the wrapper the test holds
        self.marks = []  # weak references to marks of wrappers made
        self.errors = []  # what a release's own reads saw wrong
        self.releases = 0  # releases that ran their reads

    def same(self, uid, wrapper, where):
        """The wrapper of `uid` as a read gave it: the held one when one is held."""
        if uid in self.held and self.held[uid] is not wrapper:
            self.errors.append((where, "another wrapper", uid))
        if wrapper.value != self.values[uid]:
            self.errors.append((where, "value", uid, wrapper.value, self.values[uid]))

    def mark(self, wrapper):
        mark = Mark()
        wrapper._X__mark = mark
        self.marks.append(weakref.ref(mark))

    def any_uid(self):
        return self.uids[self.rnd.choice(PREFIXES)][self.rnd.randrange(COUNT)]


class ReadsOnRelease:
    """Set on a wrapper only the cache holds: its release (an eviction inside an
    add, a clear) fetches a node and walks a few of the other prefix."""

    def __init__(self, world, uid, prefix):
        self.world = world
        self.uid = uid
        self.prefix = prefix

    def __del__(self):
        world = self.world
        world.releases += 1
        try:
            world.same(self.uid, tarvex.fetch(self.uid), "release fetch")
            for i, x in enumerate(tarvex.find(Node, prefix=self.prefix)):
                world.same(tarvex.uuid(x), x, "release walk")
                if i == 4:
                    break
        except Exception as e:  # reported by the step
            world.errors.append(("release raised", type(e).__name__, str(e)))


def build(world):
    """The nodes, each let go once made and committed in small groups: the
    cache keeps its first slot count, so that walks evict."""
    for prefix in PREFIXES:
        tarvex.open(prefix)
        made = world.uids[prefix] = []
        for i in range(COUNT):
            target = made[world.rnd.randrange(len(made))] if made and i % 3 == 0 else None
            node = Node(f"{prefix}{i}", tarvex.fetch(target) if target else None)
            tarvex.tags(node).add("kept")
            uid = tarvex.uuid(node)
            world.values[uid] = node.value
            world.refs[uid] = target
            made.append(uid)
            del node
            if i % 40 == 39:
                # New wrappers are held until their commit: the slots would grow.
                tarvex.commit()
    tarvex.commit()
    gc.collect()
    tarvex.clear_cache()


def walk(world, prefix, stop=None, inside=None):
    """A walk of the prefix's nodes, held ones compared by identity; `inside`
    runs at item `stop // 2`, and the walk ends at `stop`."""
    count = 0
    for x in tarvex.find(Node, prefix=prefix):
        uid = tarvex.uuid(x)
        world.same(uid, x, "walk")
        if world.rnd.random() < 0.03:
            world.held[uid] = x
        if inside is not None and stop is not None and count == stop // 2:
            inside()
        count += 1
        if stop is not None and count == stop:
            break
    del x
    assert count == (COUNT if stop is None else stop)


def fetch(world):
    uid = world.any_uid()
    x = tarvex.fetch(uid)
    world.same(uid, x, "fetch")
    if world.rnd.random() < 0.4:
        world.held[uid] = x
        if world.rnd.random() < 0.5:
            world.mark(x)


def read_ref(world):
    if not world.held:
        return
    uid = world.rnd.choice(sorted(world.held))
    target = world.refs[uid]
    holder = world.held[uid]
    ref = holder.ref
    if target is None:
        assert ref is None
        return
    world.same(target, ref, "ref")
    # Kept by its holder: fetched, read again or walked, it is the same wrapper.
    assert tarvex.fetch(target) is ref
    assert holder.ref is ref
    if world.rnd.random() < 0.3:
        world.held[target] = ref


def change(world):
    uid = world.any_uid()
    x = world.held.get(uid) or tarvex.fetch(uid)
    x.value = world.values[uid] = world.values[uid] + "+"


def drop(world, every=False):
    if every:
        world.held.clear()
        return
    for uid in world.rnd.sample(sorted(world.held), min(len(world.held), world.rnd.randint(1, 8))):
        del world.held[uid]


def hook(world):
    """A fetched wrapper that runs code when released, let go at once."""
    uid = world.any_uid()
    if uid in world.held:
        return
    x = tarvex.fetch(uid)
    other = world.rnd.choice(PREFIXES)
    x._X__reads = ReadsOnRelease(world, world.any_uid(), other)
    del x


def check_held(world):
    for uid, x in world.held.items():
        assert tarvex.fetch(uid) is x, uid
        assert x.value == world.values[uid]


def assert_cache_clears_to_empty():
    """Clears until the cache holds nothing, as it must once nothing else holds a
    wrapper: a release's reads may cache again what they read."""
    for _ in range(COUNT):
        tarvex.clear_cache()
        if tarvex.get_lang_cache_stats()["size"] == 0:
            break
    assert tarvex.get_lang_cache_stats()["size"] == 0


@pytest.mark.parametrize("seed", range(6))
def test_wrappers_under_the_smallest_cache_keep_identity_while_held(root, seed):
    tarvex._init(path=root, config={"lang_cache_size": CACHE})
    world = World(random.Random(seed))
    build(world)
    actions = [
        (0.20, fetch),
        (0.08, lambda w: walk(w, w.rnd.choice(PREFIXES))),
        (0.10, lambda w: walk(w, w.rnd.choice(PREFIXES), w.rnd.randint(1, COUNT))),
        (0.10, read_ref),
        (0.10, drop),
        (0.03, lambda w: drop(w, every=True)),
        (0.08, hook),
        (0.06, change),
        (0.05, lambda w: tarvex.commit()),
        (0.05, lambda w: tarvex.clear_cache()),
        # A commit or a clear while a walk stands between items.
        (0.05, lambda w: walk(w, w.rnd.choice(PREFIXES), w.rnd.randint(2, COUNT), tarvex.commit)),
        (0.05, lambda w: walk(w, w.rnd.choice(PREFIXES), w.rnd.randint(2, COUNT), tarvex.clear_cache)),
        (0.05, lambda w: tarvex.open(w.rnd.choice(PREFIXES))),
    ]
    total = sum(weight for weight, _ in actions)
    for step in range(STEPS):
        roll = world.rnd.random() * total
        for weight, action in actions:
            roll -= weight
            if roll < 0:
                break
        action(world)
        if len(world.held) > CACHE // 4:
            # Mostly let go, so that the cache stays at its capacity and evicts.
            drop(world)
        assert world.errors == [], step
        check_held(world)
        # Every held wrapper is cached (nothing evicts a referenced one), and with
        # fewer referenced than its capacity the cache never grows past it.
        assert len(world.held) <= tarvex.get_lang_cache_stats()["size"] <= CACHE, step
    # Let go of everything: the cache lets every wrapper go.
    world.held.clear()
    gc.collect()
    assert_cache_clears_to_empty()
    assert [m for m in world.marks if m() is not None] == []
    assert world.errors == []
    assert world.releases > 0
    for prefix in PREFIXES:
        assert sorted(x.value for x in tarvex.find(Node, prefix=prefix)) == sorted(
            world.values[uid] for uid in world.uids[prefix]
        )


@pytest.mark.parametrize("seed", range(2))
def test_threads_sharing_the_smallest_cache_get_one_wrapper_per_node(root, seed):
    """Threads fetch, walk, hold and drop under the interpreter lock, switched
    often (and inside releases that read): two wrappers alive at one time for
    one node are one and the same, whichever thread holds each."""
    tarvex._init(path=root, config={"lang_cache_size": CACHE})
    world = World(random.Random(seed))
    build(world)
    shared = {}  # uid -> a wrapper some thread holds
    failures = []

    def run(rnd):
        mine = {}
        try:
            for step in range(120):
                prefix = rnd.choice(PREFIXES)
                if rnd.random() < 0.5:
                    uid = world.uids[prefix][rnd.randrange(COUNT)]
                    x = tarvex.fetch(uid)
                    pairs = [(uid, x)]
                else:
                    pairs = []
                    for i, x in enumerate(tarvex.find(Node, prefix=prefix)):
                        pairs.append((tarvex.uuid(x), x))
                        if i == rnd.randrange(COUNT):
                            break
                for uid, x in pairs:
                    other = shared.get(uid)
                    if other is not None and other is not x:
                        failures.append((step, uid))
                    if x.value != world.values[uid]:
                        failures.append((step, uid, x.value))
                    if rnd.random() < 0.02:
                        mine[uid] = shared[uid] = x
                    elif rnd.random() < 0.02:
                        x._X__reads = ReadsOnRelease(world, world.uids[prefix][rnd.randrange(COUNT)], prefix)
                del pairs, x
                for uid in [u for u in mine if rnd.random() < 0.2]:
                    # Another thread may drop the entry between the test and the drop.
                    if shared.get(uid) is mine[uid]:
                        shared.pop(uid, None)
                    del mine[uid]
        except Exception as e:  # reported below
            failures.append(("raised", type(e).__name__, str(e)))

    on_threads(run, [(random.Random(seed * 10 + i),) for i in range(4)], 1e-5, timeout=120)
    assert failures == []
    assert world.errors == []
    shared.clear()
    gc.collect()
    # A release's reads cache what they read: clears until none is left.
    assert_cache_clears_to_empty()
    assert world.errors == []


def test_walks_of_thousands_under_the_smallest_cache_give_back_every_held_wrapper(root):
    """Walks many times longer than the cache: each item fetched again while the
    walk holds it is the item itself, and the wrappers held since an earlier walk
    come back as they are, wherever the sweeps left their keys."""
    tarvex._init(path=root, config={"lang_cache_size": CACHE})
    tarvex.open("p")
    many = 3000
    for i in range(many):
        tarvex.tags(Node(i, None)).add("kept")
        if i % 40 == 39:
            tarvex.commit()
    tarvex.commit()
    held = {}
    for i, x in enumerate(tarvex.find(Node)):
        if i % 97 == 0:
            held[tarvex.uuid(x)] = x
    del x
    for _ in range(2):
        seen = 0
        for x in tarvex.find(Node):
            uid = tarvex.uuid(x)
            assert tarvex.fetch(uid) is x
            if uid in held:
                assert held[uid] is x
                seen += 1
        assert seen == len(held)
        assert tarvex.get_lang_cache_stats()["size"] <= CACHE
    del x
    # Every 97th in walk order: distinct nodes, each with its own value.
    values = {x.value for x in held.values()}
    assert len(values) == len(held) == len(range(0, many, 97))
    assert values <= set(range(many))
