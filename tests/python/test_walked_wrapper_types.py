"""The type of each wrapper a walk makes from its record: the class's own Python
type, each instance holding one reference to it and nothing else keeping one.
Walks of two classes interleaved by a tag, with the cache cleared between them
so that every wrapper is made anew."""

import gc
import sys

import tarvex
from conftest import exactly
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


def walk_tag(tag):
    gc.collect()
    tarvex.clear_cache()
    return sorted((type(x).__name__, x.value) for x in tarvex.find((tag,)))


def test_a_class_gone_with_a_cancelled_section_does_not_name_the_records_of_the_next(workspace):
    # Its class record's place is free again for the class made after it.
    Lost = memo_type("WalkedTypeLost", fields("value"))
    Kept = memo_type("WalkedTypeKept", fields("value"))
    section = tarvex.begin_atomic()
    for i in range(5):
        tarvex.tags(Lost(i)).add("lost")
    assert walk_tag("lost") == [("WalkedTypeLost", i) for i in range(5)]
    section.cancel()
    for i in range(5):
        tarvex.tags(Kept(i)).add("kept")
    tarvex.commit()
    assert walk_tag("kept") == [("WalkedTypeKept", i) for i in range(5)]
    assert walk_tag("lost") == []


def _ordered_init(self, value, b_first):
    # The first instance in a prefix fixes its class's field order there.
    if b_first:
        self.b = -value
        self.a = value
    else:
        self.a = value
        self.b = -value


Ordered = memo_type("WalkedTypeOrdered", _ordered_init)


def walk_values(tag, prefix):
    gc.collect()
    tarvex.clear_cache()
    return sorted((type(x).__name__, x.a, x.b) for x in tarvex.find((tag,), prefix=prefix))


def test_walks_of_two_prefixes_read_each_record_with_its_own_prefix_class(root):
    # One type, a class in each prefix with its fields in another order.
    tarvex._init(path=root)
    for prefix, b_first in (("p", False), ("q", True)):
        tarvex.open(prefix)
        for i in range(1, 6):
            tarvex.tags(Ordered(i * (10 if b_first else 1), b_first)).add("ordered")
        tarvex.commit()
    expected = {
        "p": [("WalkedTypeOrdered", i, -i) for i in range(1, 6)],
        "q": [("WalkedTypeOrdered", 10 * i, -10 * i) for i in range(1, 6)],
    }
    for prefix in ["p", "q", "q", "p", "q"]:
        assert walk_values("ordered", prefix) == expected[prefix]
    # A prefix closed and opened again has a class factory of its own.
    tarvex.close()
    tarvex._init(path=root)
    for prefix in ["q", "p"]:
        tarvex.open(prefix, "r")
        assert walk_values("ordered", prefix) == expected[prefix]


def test_an_address_taken_by_another_class_after_a_delete(workspace):
    gone = First(7)
    tarvex.tags(gone).add("reused")
    address, uid = tarvex.get_address(gone), tarvex.uuid(gone)
    tarvex.commit()
    # Walked: the last class unloaded is the deleted object's.
    assert walk_tag("reused") == [("WalkedTypeFirst", 7)]
    tarvex.tags(gone).remove("reused")
    del gone
    tarvex.commit()
    gc.collect()
    tarvex.clear_cache()
    made = []
    while len(made) < 50:
        made.append(Second(len(made)))
        if tarvex.get_address(made[-1]) == address:
            break
    taker = made[-1]
    assert tarvex.get_address(taker) == address
    tarvex.tags(taker).add("reused")
    taken, value = tarvex.uuid(taker), taker.value
    tarvex.commit()
    del made, taker
    assert walk_tag("reused") == [("WalkedTypeSecond", value)]
    with exactly(RuntimeError, "Invalid UUID or object has been deleted\n"):
        tarvex.fetch(uid)
    assert type(tarvex.fetch(taken)).__name__ == "WalkedTypeSecond"


def test_wrappers_made_inside_a_cancelled_section_give_way_to_the_records_as_they_were(workspace):
    count = make_rows(12)
    gc.collect()
    tarvex.clear_cache()
    section = tarvex.begin_atomic()
    inside = list(tarvex.find(("walked",)))
    assert sorted((type(x).__name__, x.value) for x in inside) == expected(count)
    for x in inside:
        x.value += 100
    section.cancel()
    assert sorted((type(x).__name__, x.value) for x in tarvex.find(("walked",))) == expected(count)
    del inside, x
    assert walk_tag("walked") == expected(count)
