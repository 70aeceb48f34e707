"""Wrappers evicted by walks on two threads while a third thread takes wrappers
and lets them go outside any call, each release running Python code that loads
an object again: every walk yields the stored objects whole. And a process that
ends with such wrappers cached, or evicted by its last walk, ends cleanly."""

import gc

import pytest

import tarvex
from conftest import on_threads
from memo_factory import fields, memo_type

CACHE = 128
COUNT = 3 * CACHE

Node = memo_type("EvictedThreadNode", fields("value"))


class FetchOnRelease:
    """Dies with the wrapper it is set on, loading another object as it goes."""

    def __init__(self, uid, kept):
        self.uid = uid
        self.kept = kept

    def __del__(self):
        self.kept.append(tarvex.fetch(self.uid).value)


@pytest.mark.timeout(120)
def test_walks_on_two_threads_and_releases_on_a_third(root):
    tarvex._init(path=root, config={"lang_cache_size": CACHE})
    tarvex.open("p")
    uids = []
    for i in range(COUNT):
        node = Node(i)
        tarvex.tags(node).add("kept")
        uids.append(tarvex.uuid(node))
        # Committed in steps: the tags waiting for a commit hold their objects,
        # and a cache that held them all keeps the room it grew to.
        if i % 40 == 39:
            tarvex.commit()
    del node
    tarvex.commit()
    gc.collect()
    tarvex.clear_cache()
    expected = list(range(COUNT))
    errors = []
    kept = []

    def walker():
        try:
            for _ in range(15):
                assert sorted(x.value for x in tarvex.find(Node)) == expected
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    def releaser():
        try:
            for round_ in range(40):
                held = [tarvex.fetch(uids[(round_ * 7 + i) % COUNT]) for i in range(10)]
                for i, x in enumerate(held):
                    x._X__hook = FetchOnRelease(uids[(round_ + i) % COUNT], kept)
                del x
                # Let go here, outside any call of this thread.
                held.clear()
        except BaseException as e:
            errors.append(e)

    assert on_threads(lambda run: run(), [(walker,), (walker,), (releaser,)], 1e-5, timeout=100) == []
    assert errors == []
    gc.collect()
    # Each hook ran once, with its wrapper gone, or stays set on a cached wrapper.
    assert set(kept) <= set(expected)
    assert sorted(x.value for x in tarvex.find(Node)) == expected
    assert tarvex.get_lang_cache_stats()["size"] <= CACHE


EXIT = """
import gc, sys, tarvex
from memo_factory import fields, memo_type
Node = memo_type("EvictedThreadNode", fields("value"))

class FetchOnRelease:
    def __init__(self, uid):
        self.uid = uid
    def __del__(self):
        tarvex.fetch(self.uid).value

tarvex._init(path=".", config={"lang_cache_size": 128})
tarvex.open("p")
uids = [tarvex.uuid(x) for x in tarvex.find(Node)]
held = [tarvex.fetch(uid) for uid in uids[:200]]
for i, x in enumerate(held):
    x._X__hook = FetchOnRelease(uids[-1 - i])
del x
held.clear()
# Half the hooked wrappers evicted by a walk, the rest cached at the exit.
assert sum(1 for _ in tarvex.find(Node)) == len(uids)
print(len(uids), flush=True)
if sys.argv[1] == "exit":
    sys.exit(0)
tarvex.close()
"""


@pytest.mark.parametrize("end", ["exit", "close"])
def test_a_process_ends_with_hooked_wrappers_cached(root, child, end):
    tarvex._init(path=root)
    tarvex.open("p")
    for i in range(COUNT):
        node = Node(i)
        tarvex.tags(node).add("kept")
        if i % 40 == 39:
            tarvex.commit()
    del node
    tarvex.commit()
    tarvex.close()
    out = child.run(EXIT, end)
    assert out.stdout.split() == [str(COUNT)]
    assert out.stderr == ""
