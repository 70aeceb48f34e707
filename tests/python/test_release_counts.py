"""A wrapper let go decides its object's fate from the counts as stored, whatever
changed them since it read its record: an assignment elsewhere, a second
reference taken back, a commit, a section cancelled or approved around the
change. A seeded model then mixes these with releases of wrappers the language
cache lets go, drops that cascade through temporary instances, commits and
sections."""

import gc
import os
import random

import pytest

import tarvex
from memo_factory import fields, memo_type
from release_model import SettlingModel, begin_or_end_section, evict_through, open_small_cache

STEPS = int(os.environ.get("TVX_RELEASE_MODEL_STEPS", "150"))

Node = memo_type("ReleaseNode", fields("value", "ref"))
Filler = memo_type("ReleaseFiller", fields("value"))


@pytest.fixture
def small_cache(root):
    return open_small_cache(root, Filler, "filler")


def evict():
    evict_through(Filler)


def made(value, ref=None, tag=None):
    """The uuid of a new node, whose wrapper goes at once (with a tag, it stays)."""
    node = Node(value, ref)
    if tag:
        tarvex.tags(node).add(tag)
    return tarvex.uuid(node)


def read(uid):
    """A wrapper of the node, its record mapped by a read."""
    node = tarvex.fetch(uid)
    assert node.value is not None
    return node


def assign(holder_uid, value):
    """holder.ref = value through a wrapper that goes at once."""
    holder = tarvex.fetch(holder_uid)
    holder.ref = value
    del holder


# Each case: what happens between the wrapper's read and its release (the cache
# letting go of it), and whether the node is still there afterwards. The node
# starts referenced once, by a tagged holder, and committed.
def unref_through_a_temporary(ctx):
    evict()
    assign(ctx["holder"], None)


def unref_after_a_commit(ctx):
    tarvex.commit()
    evict()
    assign(ctx["holder"], None)


def ref_again_elsewhere(ctx):
    evict()
    assign(ctx["holder"], None)
    assign(ctx["other"], tarvex.fetch(ctx["node"]))
    evict()


def unref_in_a_cancelled_section(ctx):
    evict()
    section = tarvex.begin_atomic()
    assign(ctx["holder"], None)
    section.cancel()


def unref_in_an_approved_section(ctx):
    evict()
    section = tarvex.begin_atomic()
    assign(ctx["holder"], None)
    section.close()


def nothing(ctx):
    evict()


CASES = [
    (unref_through_a_temporary, False),
    (unref_after_a_commit, False),
    (ref_again_elsewhere, True),
    (unref_in_a_cancelled_section, True),
    (unref_in_an_approved_section, False),
    (nothing, True),
]


@pytest.mark.parametrize("change, stays", CASES, ids=[c.__name__ for c, _ in CASES])
@pytest.mark.parametrize("committed_read", [False, True], ids=["read", "read_after_commit"])
def test_a_released_wrapper_sees_counts_changed_since_its_read(small_cache, change, stays, committed_read):
    node = made(1)
    holder = made(2, tarvex.fetch(node), tag="held")
    other = made(3, tag="held")
    evict()
    tarvex.commit()
    wrapper = read(node)
    if committed_read:
        tarvex.commit()
    change({"node": node, "holder": holder, "other": other})
    del wrapper
    gc.collect()
    evict()
    assert tarvex.exists(node) is stays
    if stays:
        assert tarvex.fetch(node).value == 1
    tarvex.commit()
    assert tarvex.exists(node) is stays


def test_a_wrapper_read_and_let_go_unchanged_keeps_or_drops_by_its_counts(small_cache):
    # Nothing writes any counts between the reads and the releases: referenced
    # nodes stay, the unreferenced one goes with its wrapper.
    kept = [made(i) for i in range(3)]
    holder = made(10, tarvex.list([tarvex.fetch(uid) for uid in kept]), tag="held")
    loose = Node(20, None)
    loose_uid = tarvex.uuid(loose)
    tarvex.commit()
    evict()
    wrappers = [read(uid) for uid in kept]
    del wrappers
    del loose
    evict()
    assert [tarvex.exists(uid) for uid in kept] == [True] * 3
    assert not tarvex.exists(loose_uid)
    assert [x.value for x in tarvex.fetch(holder).ref] == [0, 1, 2]


class Model(SettlingModel):
    """Nodes with one reference each (to another node or none), tags and the
    wrappers Python holds; a node goes once nothing references it and no
    wrapper of it lives, releasing its own reference."""

    def __init__(self):
        self.ref = {}  # uid -> uid it references, or None
        self.tagged = set()
        self.held = {}  # uid -> list of wrappers Python holds

    def refs(self, uid):
        return sum(1 for target in self.ref.values() if target == uid) + (uid in self.tagged)

    def copy(self):
        """The stored side only: the wrappers stay with whoever holds them."""
        other = Model()
        other.ref = dict(self.ref)
        other.tagged = set(self.tagged)
        return other


def check(model, known):
    gc.collect()
    evict()
    model.settle()
    for uid in known:
        assert tarvex.exists(uid) == (uid in model.ref), uid
    for uid, target in model.ref.items():
        ref = tarvex.fetch(uid).ref
        assert (tarvex.uuid(ref) if ref is not None else None) == target, uid


@pytest.mark.parametrize("seed", range(4))
def test_releases_follow_a_model_of_counts_changed_through_other_handles(small_cache, seed):
    rng = random.Random(seed)
    model = Model()
    known = []
    section = None  # (section, model when it began)
    counter = iter(range(10**6))
    for step in range(STEPS):
        # The store may still keep what the model drops here (a wrapper only the
        # cache holds): the steps take only what neither would have dropped.
        model.settle()
        live = sorted(model.ref)
        action = rng.choice(["make", "make", "hold", "hold", "let_go", "let_go", "link", "link", "unlink",
                             "tag", "untag", "commit", "section", "evict"])
        if action == "make" or not live:
            target = rng.choice(live) if live and rng.random() < 0.5 else None
            node = Node(next(counter), tarvex.fetch(target) if target else None)
            uid = tarvex.uuid(node)
            known.append(uid)
            model.ref[uid] = target
            if rng.random() < 0.5:
                model.held.setdefault(uid, []).append(node)
            else:
                tarvex.tags(node).add("t")
                model.tagged.add(uid)
            del node
        elif action == "hold":
            uid = rng.choice(live)
            wrapper = tarvex.fetch(uid)
            wrapper.value  # mapped by a read
            model.held.setdefault(uid, []).append(wrapper)
            del wrapper
        elif action == "let_go":
            holding = [u for u in live if model.held.get(u)]
            if holding:
                uid = rng.choice(holding)
                model.held[uid].pop(rng.randrange(len(model.held[uid])))
        elif action in ("link", "unlink"):
            uid = rng.choice(live)
            target = rng.choice(live) if action == "link" else None
            assign(uid, tarvex.fetch(target) if target else None)
            model.ref[uid] = target
        elif action in ("tag", "untag"):
            uid = rng.choice(live)
            node = tarvex.fetch(uid)
            if action == "tag" and uid not in model.tagged:
                tarvex.tags(node).add("t")
                model.tagged.add(uid)
            elif action == "untag" and uid in model.tagged:
                tarvex.tags(node).remove("t")
                model.tagged.discard(uid)
            del node
        elif action == "commit" and section is None:
            tarvex.commit()
        elif action == "section":
            section, model = begin_or_end_section(rng, section, model)
        elif action == "evict":
            evict()
        if section is None:
            check(model, known)
    if section is not None:
        section[0].close()
        section = None
    tarvex.commit()
    check(model, known)
