"""A seeded model of len() over every query form and slice: objects over several
index blocks carry tags that change between rounds, with and without a commit;
each result's len() must equal what its walk yields and what a plain model
holds, in the head and in a snapshot taken before later changes."""

import random

import pytest

import tarvex
from query_classes import Leaf, Node

TAGS = ["a", "b", "c", "d"]
# Enough objects that a tag's keys lie in several index blocks.
COUNT = 2600


def queries(no):
    """Query forms by name: the find arguments and the test of a model entry."""
    return {
        "a": (("a",), lambda c, t: "a" in t),
        "a&b": ((("a", "b"),), lambda c, t: {"a", "b"} <= t),
        "a&b&c": ((("a", "b", "c"),), lambda c, t: {"a", "b", "c"} <= t),
        "a|d": ((["a", "d"],), lambda c, t: bool({"a", "d"} & t)),
        "a&!b": (("a", no("b")), lambda c, t: "a" in t and "b" not in t),
        "(a|b)&c": ((["a", "b"], "c"), lambda c, t: bool({"a", "b"} & t) and "c" in t),
        "(a|b)&!c&!d": ((["a", "b"], no("c"), no("d")), lambda c, t: bool({"a", "b"} & t) and not {"c", "d"} & t),
        "Leaf&b": ((Leaf, "b"), lambda c, t: c is Leaf and "b" in t),
        "Node&!a": ((Node, no("a")), lambda c, t: not "a" in t),
        "Node&(c|d)&!a": ((Node, ["c", "d"], no("a")), lambda c, t: bool({"c", "d"} & t) and "a" not in t),
    }


def cuts(rnd, size):
    """Slices around the ends, block-sized runs and random places."""
    points = [None, 0, 1, 63, 64, 65, size - 1, size, size + 1]
    out = [slice(rnd.choice(points), rnd.choice(points)) for _ in range(6)]
    for _ in range(6):
        start = rnd.randint(0, max(size, 1))
        out.append(slice(start, start + rnd.choice([1, 2, 63, 64, 65, 129, 700, 5000])))
    out.append(slice(rnd.randint(0, 50), None, rnd.randint(2, 9)))
    out.append(slice(None, rnd.randint(0, size + 2), rnd.randint(2, 70)))
    return [cut for cut in out if cut.start is None or cut.stop is None or cut.start <= cut.stop]


def check(rnd, find, model, objects):
    for name, (args, accepts) in queries(tarvex.no).items():
        expected = {v for v, tags in model.items() if accepts(type(objects[v]), tags)}
        result = find(*args)
        # The count comes before any walk, and again after one.
        first = len(result)
        walked = [o.value for o in result]
        assert (first, len(result), set(walked)) == (len(expected), len(expected), expected), name
        assert len(walked) == len(set(walked)), name
        for cut in cuts(rnd, len(walked)):
            part = result[cut]
            assert len(part) == len(walked[cut]), (name, cut)
            assert [o.value for o in part] == walked[cut], (name, cut)


def change(rnd, model, objects, share):
    for value in rnd.sample(sorted(model), int(len(model) * share)):
        tag = rnd.choice(TAGS)
        if tag in model[value]:
            tarvex.tags(objects[value]).remove(tag)
            model[value].discard(tag)
        else:
            tarvex.tags(objects[value]).add(tag)
            model[value].add(tag)


@pytest.mark.parametrize("seed", [1, 2])
def test_length_of_every_query_form_and_slice_follows_the_walk_and_the_model(manual_workspace, seed):
    rnd = random.Random(seed)
    objects, model = {}, {}
    for value in range(COUNT):
        obj = (Leaf if value % 5 == 0 else Node)(value)
        tags = {tag for tag in TAGS if rnd.random() < 0.55}
        if tags:
            tarvex.tags(obj).add(*tags)
        objects[value], model[value] = obj, tags
    tarvex.commit()
    check(rnd, tarvex.find, model, objects)
    committed = {v: set(t) for v, t in model.items()}
    for round in range(4):
        # A snapshot holds the last commit, not the changes made since.
        kept = committed
        snap = tarvex.snapshot()
        # A result made before the change is counted after it, and again after
        # the flush of another find, as its walk sees it then.
        before = tarvex.find(["a", "c"], tarvex.no("b"))[3:]
        change(rnd, model, objects, rnd.choice([0.01, 0.2]))
        assert len(before) == len(list(before)), round
        check(rnd, tarvex.find, model, objects)
        assert len(before) == len(list(before)), round
        if round % 2 == 0:
            tarvex.commit()
            committed = {v: set(t) for v, t in model.items()}
            check(rnd, tarvex.find, model, objects)
        with snap:
            check(rnd, snap.find, kept, objects)
