"""A walk takes the class of each record from its class reference. What a class
reference names changes under a run of walks: a class made in a section that a
nested cancel takes back, an allocation failing mid-walk, a reader taking in
another process's classes at a refresh, a type declared again under the same
name before a reopen. Each walk must name the class the record has now."""

import gc
import os
import subprocess
import sys

import pytest

import tarvex
from conftest import HERE
from memo_factory import fields, memo_type

CACHE = 128


def walk_tag(tag, prefix=None):
    gc.collect()
    tarvex.clear_cache()
    kwargs = {} if prefix is None else {"prefix": prefix}
    return sorted((type(x).__name__, x.value) for x in tarvex.find((tag,), **kwargs))


def tagged(cls, values, tag):
    for value in values:
        tarvex.tags(cls(value)).add(tag)


def approve(section):
    section.close()


def cancel(section):
    section.cancel()


@pytest.mark.parametrize(
    "inner_end, outer_end, outer_first",
    [
        (approve, cancel, False),
        (cancel, approve, False),
        (approve, approve, False),
        (approve, cancel, True),
        (cancel, cancel, True),
    ],
)
def test_a_class_made_in_a_nested_section_and_the_class_made_after_its_end(
    workspace, inner_end, outer_end, outer_first
):
    # Declared per case: each test's first object of a class makes its record.
    name = f"{inner_end.__name__}{outer_end.__name__}{outer_first}"
    Inner = memo_type(f"WalkedClassInner{name}", fields("value"))
    After = memo_type(f"WalkedClassAfter{name}", fields("value"))
    Before = memo_type(f"WalkedClassBefore{name}", fields("value"))
    tagged(Before, range(3), "t")
    tarvex.commit()
    outer = tarvex.begin_atomic()
    inner = tarvex.begin_atomic()
    tagged(Inner, range(10, 15), "t")
    # Walked inside: the class of the last record unloaded is the new one.
    inside = [("WalkedClassBefore" + name, i) for i in range(3)]
    inside += [("WalkedClassInner" + name, i) for i in range(10, 15)]
    assert walk_tag("t") == sorted(inside)
    if outer_first:
        outer_end(outer)
        inner_end(inner)
        kept = outer_end is approve and inner_end is approve
    else:
        inner_end(inner)
        assert walk_tag("t") == sorted(inside if inner_end is approve else inside[:3])
        outer_end(outer)
        kept = outer_end is approve and inner_end is approve
    expected = inside if kept else inside[:3]
    assert walk_tag("t") == sorted(expected)
    # A class made now may take the place of the one taken back.
    tagged(After, range(20, 25), "t")
    tarvex.commit()
    expected = sorted(expected + [("WalkedClassAfter" + name, i) for i in range(20, 25)])
    assert walk_tag("t") == expected
    tarvex.close()
    tarvex._init(path=workspace)
    tarvex.open("p", "r")
    assert walk_tag("t") == expected


def test_a_walk_with_its_allocations_failing_part_way_leaves_later_walks_whole(root):
    testcapi = pytest.importorskip("_testcapi")
    First = memo_type("WalkedClassNoMemoryFirst", fields("value"))
    Second = memo_type("WalkedClassNoMemorySecond", fields("value"))
    tarvex._init(path=root, config={"lang_cache_size": CACHE})
    tarvex.open("p")
    for i in range(300):
        tarvex.tags((First if i % 3 else Second)(i)).add("t")
    tarvex.commit()
    expected = sorted(((First if i % 3 else Second).__name__, i) for i in range(300))
    failed = 0
    # From the first allocation of the walk to past its end: the failure meets
    # a wrapper, its object part, a class look-up, the cache.
    for start in range(0, 1200, 7):
        gc.collect()
        tarvex.clear_cache()
        walk = tarvex.find(("t",))
        seen = []
        try:
            testcapi.set_nomemory(start, 0)
            try:
                for x in walk:
                    seen.append((type(x).__name__, x.value))
            finally:
                testcapi.remove_mem_hooks()
        except MemoryError:
            failed += 1
        del walk
        assert len(set(seen)) == len(seen)
        assert set(seen) <= set(expected)
        assert walk_tag("t") == expected
        # Without clearing: the cached wrappers of the failed walk and new ones.
        assert sorted((type(x).__name__, x.value) for x in tarvex.find(("t",))) == expected
    assert failed > 0


READER = """
import gc, sys, tarvex
from memo_factory import fields, memo_type
Old = memo_type("WalkedClassRefreshOld", fields("value"))
New = memo_type("WalkedClassRefreshNew", fields("value"))
tarvex._init(path=".", config={"lang_cache_size": 128})
tarvex.open("p", "r")
def walk():
    gc.collect()
    tarvex.clear_cache()
    return sorted((type(x).__name__, x.value, getattr(x, "extra", None)) for x in tarvex.find(("t",)))
for line in sys.stdin:
    if line.strip() == "refresh":
        tarvex.refresh()
    print(walk(), flush=True)
"""


def test_a_reader_takes_in_classes_another_process_made_at_each_refresh(root):
    Old = memo_type("WalkedClassRefreshOld", fields("value"))
    New = memo_type("WalkedClassRefreshNew", fields("value"))
    tarvex._init(path=root)
    tarvex.open("p")
    tagged(Old, range(200), "t")
    tarvex.commit()
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(tarvex.__file__))
    env["PYTHONPATH"] = os.pathsep.join([HERE, module_dir])
    reader = subprocess.Popen(
        [sys.executable, "-c", READER],
        cwd=root,
        env=env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:

        def ask(line):
            reader.stdin.write(line + "\n")
            reader.stdin.flush()
            return eval(reader.stdout.readline())

        def rows(pairs, extra=()):
            return sorted((name, value, value * 2 if value in extra else None) for name, value in pairs)

        pairs = [("WalkedClassRefreshOld", i) for i in range(200)]
        assert ask("walk") == rows(pairs)
        # New records of a class the reader has not met, interleaved with the old.
        for i in range(200, 400):
            tarvex.tags((New if i % 2 else Old)(i)).add("t")
        tarvex.commit()
        assert ask("walk") == rows(pairs)
        pairs += [((New if i % 2 else Old).__name__, i) for i in range(200, 400)]
        assert ask("refresh") == rows(pairs)
        assert ask("walk") == rows(pairs)
        # A field new to the old class, and records taken out.
        extra = set()
        for x in list(tarvex.find(Old, "t")):
            if x.value % 5 == 0:
                tarvex.tags(x).remove("t")
            elif x.value % 3 == 0:
                x.extra = x.value * 2
                extra.add(x.value)
        del x
        tarvex.commit()
        pairs = [p for p in pairs if p[0] != "WalkedClassRefreshOld" or p[1] % 5]
        assert ask("refresh") == rows(pairs, extra)
        assert ask("walk") == rows(pairs, extra)
    finally:
        reader.stdin.close()
        reader.wait(30)
    assert reader.returncode == 0


def test_a_type_declared_again_under_its_name_names_the_records_after_a_reopen(root):
    First = memo_type("WalkedClassRedeclared", fields("value"))
    tarvex._init(path=root, config={"lang_cache_size": CACHE})
    tarvex.open("p")
    tagged(First, range(200), "t")
    tarvex.commit()
    assert {type(x) for x in tarvex.find(("t",))} == {First}
    tarvex.close()
    Again = memo_type("WalkedClassRedeclared", fields("value"))
    assert Again is not First
    tarvex._init(path=root, config={"lang_cache_size": CACHE})
    tarvex.open("p", "r")
    gc.collect()
    tarvex.clear_cache()
    walked = list(tarvex.find(("t",)))
    assert sorted(x.value for x in walked) == list(range(200))
    assert {type(x) for x in walked} == {Again}


def test_a_class_taken_back_by_a_cancel_then_another_class_looked_up(root):
    """After the cancel, a class stored before this open is entered anew and
    another class takes the freed place of the one taken back: walks of both
    name each record's own class."""
    Stored = memo_type("WalkedClassStoredEarlier", fields("value"))
    Lost = memo_type("WalkedClassLostInCancel", fields("value"))
    Taker = memo_type("WalkedClassTakerAfterCancel", fields("value"))
    tarvex._init(path=root)
    tarvex.open("p")
    tagged(Stored, range(3), "stored")
    tarvex.commit()
    tarvex.close()
    tarvex._init(path=root)
    tarvex.open("p")
    section = tarvex.begin_atomic()
    tagged(Lost, range(5), "walked")
    # The last record a walk unloads is of the class the cancel takes back.
    assert walk_tag("walked") == [("WalkedClassLostInCancel", i) for i in range(5)]
    section.cancel()
    # Looked up without a record unloaded: a walk begun, not taken.
    tarvex.find(Stored)
    tagged(Taker, range(10, 15), "walked")
    tarvex.commit()
    assert walk_tag("walked") == [("WalkedClassTakerAfterCancel", i) for i in range(10, 15)]
    assert walk_tag("stored") == [("WalkedClassStoredEarlier", i) for i in range(3)]
