"""Thousands of new objects held at once, let go in runs, taken again, some
referencing others, through commits and sections approved or cancelled: the
collector's registry grows and shrinks over many entries (and the language
cache with it). A seeded model says after every step what the counts of the
held objects are, and at the checks which objects are still there."""

import os
import random

import pytest

import tarvex
from memo_factory import fields, memo_type

STEPS = int(os.environ.get("TVX_MANY_HELD_STEPS", "40"))

Node = memo_type("ManyHeldNode", fields("value", "ref"))


class Model:
    def __init__(self):
        self.ref = {}  # uid -> uid it references, or None
        self.held = {}  # uid -> wrappers Python holds

    def refs(self, uid):
        return sum(1 for r in self.ref.values() if r == uid)

    def settle(self):
        """What nothing references and nothing holds goes, and with it its
        reference."""
        while True:
            gone = [u for u in self.ref if not self.held.get(u) and self.refs(u) == 0]
            if not gone:
                return
            for uid in gone:
                del self.ref[uid]
                self.held.pop(uid, None)

    def copy(self):
        other = Model()
        other.ref = dict(self.ref)
        other.held = {u: list(w) for u, w in self.held.items()}
        return other


def check_counts(rng, model, everything=False):
    uids = [u for u, w in model.held.items() if w]
    if not everything:
        uids = rng.sample(uids, min(len(uids), 40))
    for uid in uids:
        assert tarvex.getrefcount(model.held[uid][0]) == model.refs(uid), uid


def check_present(model):
    """After the commit and the cache let go of what only they held: the
    objects found by type are the model's."""
    tarvex.commit()
    tarvex.clear_cache()
    model.settle()
    found = {tarvex.uuid(node) for node in tarvex.find(Node)}
    assert found == set(model.ref)


def make(rng, model, count):
    live = list(model.ref)
    for i in range(count):
        target = rng.choice(live) if live and rng.random() < 0.3 else None
        target_wrapper = tarvex.fetch(target) if target else None
        node = Node(i, target_wrapper)
        uid = tarvex.uuid(node)
        model.ref[uid] = target
        model.held[uid] = [node]
        live.append(uid)


def release(rng, model, share):
    """Lets go of a share of the wrappers; the commit lets go of what the type
    tags of new objects held until then, the cache of the rest."""
    for uid in list(model.held):
        if model.held[uid] and rng.random() < share:
            model.held[uid].pop()
    model.held = {u: w for u, w in model.held.items() if w}
    tarvex.commit()
    tarvex.clear_cache()
    model.settle()


def hold_again(rng, model, count):
    for uid in rng.sample(list(model.ref), min(count, len(model.ref))):
        model.held.setdefault(uid, []).append(tarvex.fetch(uid))


@pytest.mark.parametrize("seed", range(2))
def test_many_held_objects_follow_a_model_of_counts_and_drops(root, seed):
    rng = random.Random(seed)
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    model = Model()
    section = None
    try:
        make(rng, model, 5000)
        check_counts(rng, model, everything=True)
        for step in range(STEPS):
            op = rng.choice(["make", "make", "release", "hold", "commit", "section"])
            if op == "make":
                make(rng, model, rng.randrange(1, 800))
            elif op == "release" and section is None:
                release(rng, model, rng.choice([0.1, 0.5, 0.9]))
            elif op == "hold":
                hold_again(rng, model, rng.randrange(1, 300))
            elif op == "commit" and section is None:
                tarvex.commit()
            elif op == "section":
                if section is None:
                    section = (tarvex.begin_atomic(), model.copy())
                elif rng.random() < 0.5:
                    section[0].close()
                    section = None
                else:
                    section[0].cancel()
                    # What Python held before keeps being held; what was made in
                    # the section is gone with it.
                    before = section[1]
                    before.held = {u: w for u, w in model.held.items() if u in before.ref}
                    model = before
                    section = None
            check_counts(rng, model)
            if section is None and step % 10 == 9:
                check_present(model)
        if section is not None:
            section[0].close()
            section = None
        check_counts(rng, model, everything=True)
        check_present(model)
        model.held.clear()
        release(rng, model, 1.0)
        check_present(model)
        assert not model.ref
    finally:
        if section is not None:
            section[0].cancel()
