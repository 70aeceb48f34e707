"""The type of each wrapper a walk makes from its record: the class's own Python
type, each instance holding one reference to it and nothing else keeping one.
Walks of two classes interleaved by a tag, with the cache cleared between them
so that every wrapper is made anew."""

import gc
import sys

import tarvex
from memo_factory import fields, memo_type

First = memo_type("WalkedTypeFirst", fields("value"))
Second = memo_type("WalkedTypeSecond", fields("value"))


def make_rows(count):
    rows = []
    for i in range(count):
        row = (First if i % 3 else Second)(i)
        tarvex.tags(row).add("walked")
        rows.append(row)
    tarvex.commit()
    return count


def counts():
    # Named directly: a loop over the types would hold one more of each.
    return sys.getrefcount(First), sys.getrefcount(Second)


def expected(count):
    return sorted(((First if i % 3 else Second).__name__, i) for i in range(count))


def test_walked_wrappers_take_their_class_type_and_hold_it_once_each(workspace):
    count = make_rows(60)
    gc.collect()
    tarvex.clear_cache()
    base = counts()
    for _ in range(3):
        held = list(tarvex.find(("walked",)))
        assert sorted((type(x).__name__, x.value) for x in held) == expected(count)
        # One reference per live instance, none left by the choice of type.
        now = counts()
        assert now[0] - base[0] == sum(type(x) is First for x in held)
        assert now[1] - base[1] == sum(type(x) is Second for x in held)
        del held
        gc.collect()
        tarvex.clear_cache()
        assert counts() == base


def test_a_reader_walking_in_another_process_gives_each_class_its_type(root, child):
    tarvex._init(path=root)
    tarvex.open("p")
    make_rows(30)
    tarvex.close()
    out = child.run(
        """
import gc, sys, tarvex
from memo_factory import fields, memo_type
First = memo_type("WalkedTypeFirst", fields("value"))
Second = memo_type("WalkedTypeSecond", fields("value"))
tarvex._init(path=".")
tarvex.open("p", "r")
def counts():
    return sys.getrefcount(First), sys.getrefcount(Second)
base = counts()
for _ in range(3):
    rows = list(tarvex.find(("walked",)))
    print(sorted((type(x).__name__, x.value) for x in rows) == sorted(
        ("WalkedTypeFirst" if i % 3 else "WalkedTypeSecond", i) for i in range(30)))
    del rows
    gc.collect()
    tarvex.clear_cache()
    print(counts() == base)
"""
    )
    assert out.stdout.splitlines() == ["True"] * 6
