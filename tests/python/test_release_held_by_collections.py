"""A wrapper let go decides its object's fate from the counts as stored, also when
they were changed by stored collections holding the object (a list, a dict, a
set, a tuple, an index: changed, cleared or dropped whole), by a holder that went
and took its references with it, by tags, and by weak references that count for
nothing. A seeded model walks the objects so that their wrappers are made anew
and let go by a small language cache, compares who is alive and how often each
is referenced after every step, and again in a new process."""

import gc
import json
import os
import random

import pytest

import tarvex
from conftest import on_threads
from memo_factory import fields, memo_type
from release_model import SettlingModel, begin_or_end_section, evict_through, open_small_cache

STEPS = int(os.environ.get("TVX_RELEASE_MODEL_STEPS", "150"))

Item = memo_type("HeldItem", fields("value", "ref", "weak"))
Bag = memo_type("HeldBag", fields("lst", "dct", "st", "tup", "ix"))
Pad = memo_type("HeldPad", fields("value"))


@pytest.fixture
def small_cache(root):
    return open_small_cache(root, Pad, "pad")


def evict():
    evict_through(Pad)


def walk():
    """Every item read, its wrapper made anew where the cache let it go."""
    for item in tarvex.find(Item):
        item.value


class Model(SettlingModel):
    """Items with one stored reference each, the bag's collections and tags (all
    counted), weak references (not counted) and the wrappers Python holds; an
    item goes once nothing counts it and no wrapper of it lives, taking its own
    reference with it."""

    def __init__(self):
        self.ref = {}  # uid -> uid it references, or None
        self.lst = []
        self.dct = {}
        self.st = set()
        self.tup = []
        self.ix = set()  # (key, uid)
        self.tagged = set()
        self.held = {}

    def refs(self, uid):
        return (
            sum(1 for target in self.ref.values() if target == uid)
            + self.lst.count(uid)
            + sum(1 for v in self.dct.values() if v == uid)
            + (uid in self.st)
            + self.tup.count(uid)
            + sum(1 for _, v in self.ix if v == uid)
            + (uid in self.tagged)
        )

    def copy(self):
        other = Model()
        other.ref = dict(self.ref)
        other.lst = list(self.lst)
        other.dct = dict(self.dct)
        other.st = set(self.st)
        other.tup = list(self.tup)
        other.ix = set(self.ix)
        other.tagged = set(self.tagged)
        return other

    def expected(self, known):
        return {uid: (self.refs(uid) if uid in self.ref else None) for uid in known}


def observed(known):
    out = {}
    for uid in known:
        out[uid] = tarvex.getrefcount(tarvex.fetch(uid)) if tarvex.exists(uid) else None
    return out


def check(model, known, bag_uid):
    bag = tarvex.fetch(bag_uid)
    # A read of the index takes in the additions and removals it buffers.
    assert sorted((k, tarvex.uuid(v)) for k in range(4) for v in bag.ix.select(k, k)) == sorted(model.ix)
    assert [tarvex.uuid(x) for x in bag.lst] == model.lst
    assert {k: tarvex.uuid(v) for k, v in bag.dct.items()} == model.dct
    assert {tarvex.uuid(x) for x in bag.st} == model.st
    assert [tarvex.uuid(x) for x in bag.tup] == model.tup
    del bag
    gc.collect()
    evict()
    model.settle()
    assert observed(known) == model.expected(known)
    for uid, target in model.ref.items():
        ref = tarvex.fetch(uid).ref
        assert (tarvex.uuid(ref) if ref is not None else None) == target, uid


def step(rng, model, bag_uid, live, counter):
    """One change through the bag's collections, an item, its tags or a wrapper."""
    fetch = tarvex.fetch
    bag = fetch(bag_uid)
    pick = lambda: rng.choice(live)
    action = rng.choice(["make", "make", "hold", "let_go", "let_go", "link", "weak", "list_add", "list_pop",
                         "list_set", "list_clear", "list_new", "dict_set", "dict_del", "dict_clear", "set_add",
                         "set_discard", "set_new", "tuple_new", "index_add", "index_remove", "tag", "untag",
                         "walk", "evict"])
    if action == "make" or not live:
        target = pick() if live and rng.random() < 0.5 else None
        item = Item(next(counter), fetch(target) if target else None, None)
        uid = tarvex.uuid(item)
        model.ref[uid] = target
        where = rng.choice(["held", "tag", "list", "dict"])
        if where == "held":
            model.held.setdefault(uid, []).append(item)
        elif where == "tag":
            tarvex.tags(item).add("t")
            model.tagged.add(uid)
        elif where == "list":
            bag.lst.append(item)
            model.lst.append(uid)
        else:
            key = f"k{next(counter)}"
            bag.dct[key] = item
            model.dct[key] = uid
        return uid
    if action == "hold":
        uid = pick()
        wrapper = fetch(uid)
        wrapper.value
        model.held.setdefault(uid, []).append(wrapper)
    elif action == "let_go":
        holding = [u for u in live if model.held.get(u)]
        if holding:
            uid = rng.choice(holding)
            model.held[uid].pop(rng.randrange(len(model.held[uid])))
    elif action == "link":
        uid = pick()
        target = pick() if rng.random() < 0.7 else None
        fetch(uid).ref = fetch(target) if target else None
        model.ref[uid] = target
    elif action == "weak":
        fetch(pick()).weak = tarvex.weak_proxy(fetch(pick()))
    elif action == "list_add":
        uid = pick()
        bag.lst.append(fetch(uid))
        model.lst.append(uid)
    elif action == "list_pop" and model.lst:
        at = rng.randrange(len(model.lst))
        popped = bag.lst.pop(at)
        # The stored list fills the freed place with its last item.
        last = model.lst.pop()
        if at < len(model.lst):
            last, model.lst[at] = model.lst[at], last
        assert tarvex.uuid(popped) == last
        del popped
    elif action == "list_set" and model.lst:
        at = rng.randrange(len(model.lst))
        uid = pick()
        bag.lst[at] = fetch(uid)
        model.lst[at] = uid
    elif action == "list_clear":
        bag.lst.clear()
        model.lst = []
    elif action == "list_new":
        uids = [pick() for _ in range(rng.randrange(3))]
        bag.lst = tarvex.list([fetch(u) for u in uids])
        model.lst = uids
    elif action == "dict_set":
        key = f"d{rng.randrange(6)}"
        uid = pick()
        bag.dct[key] = fetch(uid)
        model.dct[key] = uid
    elif action == "dict_del" and model.dct:
        key = rng.choice(sorted(model.dct))
        del bag.dct[key]
        del model.dct[key]
    elif action == "dict_clear":
        bag.dct.clear()
        model.dct = {}
    elif action == "set_add":
        uid = pick()
        bag.st.add(fetch(uid))
        model.st.add(uid)
    elif action == "set_discard" and model.st:
        uid = rng.choice(sorted(model.st))
        bag.st.discard(fetch(uid))
        model.st.discard(uid)
    elif action == "set_new":
        uids = {pick() for _ in range(rng.randrange(3))}
        bag.st = tarvex.set([fetch(u) for u in uids])
        model.st = uids
    elif action == "tuple_new":
        uids = [pick() for _ in range(rng.randrange(3))]
        bag.tup = tarvex.tuple([fetch(u) for u in uids])
        model.tup = uids
    elif action == "index_add":
        key, uid = rng.randrange(4), pick()
        if (key, uid) not in model.ix:
            bag.ix.add(key, fetch(uid))
            model.ix.add((key, uid))
    elif action == "index_remove" and model.ix:
        key, uid = rng.choice(sorted(model.ix))
        bag.ix.remove(key, fetch(uid))
        model.ix.discard((key, uid))
    elif action == "tag":
        uid = pick()
        if uid not in model.tagged:
            tarvex.tags(fetch(uid)).add("t")
            model.tagged.add(uid)
    elif action == "untag":
        uid = pick()
        if uid in model.tagged:
            tarvex.tags(fetch(uid)).remove("t")
            model.tagged.discard(uid)
    elif action == "walk":
        walk()
    elif action == "evict":
        evict()
    return None


READER = """
import json, sys
import tarvex
from conftest import on_threads
from memo_factory import fields, memo_type
Item = memo_type("HeldItem", fields("value", "ref", "weak"))
Bag = memo_type("HeldBag", fields("lst", "dct", "st", "tup", "ix"))
tarvex._init(path=".", config={"lang_cache_size": 128})
tarvex.open("p", "r")
out = {}
for uid in json.loads(sys.argv[1]):
    out[uid] = tarvex.getrefcount(tarvex.fetch(uid)) if tarvex.exists(uid) else None
print(json.dumps(out))
"""


@pytest.mark.parametrize("seed", range(4))
def test_releases_follow_a_model_of_objects_held_by_collections(small_cache, child, seed):
    rng = random.Random(seed)
    model = Model()
    bag = Bag(tarvex.list(), tarvex.dict(), tarvex.set(), tarvex.tuple([]), tarvex.index())
    tarvex.tags(bag).add("bag")
    bag_uid = tarvex.uuid(bag)
    del bag
    known = []
    counter = iter(range(10**6))
    section = None
    for _ in range(STEPS):
        model.settle()
        live = sorted(model.ref)
        roll = rng.random()
        if roll < 0.05 and section is None:
            tarvex.commit()
        elif roll < 0.1:
            section, model = begin_or_end_section(rng, section, model)
        else:
            uid = step(rng, model, bag_uid, live, counter)
            if uid:
                known.append(uid)
        if section is None:
            check(model, known, bag_uid)
    if section is not None:
        section[0].close()
    model.held.clear()
    check(model, known, bag_uid)
    tarvex.commit()
    expected = model.expected(known)
    assert observed(known) == expected
    assert json.loads(child.run(READER, json.dumps(known)).stdout) == expected


def _hold_in_list(item, holder):
    holder.ref = tarvex.list([item])


def _hold_in_dict(item, holder):
    holder.ref = tarvex.dict({"k": item})


def _hold_in_set(item, holder):
    holder.ref = tarvex.set([item])


def _hold_in_tuple(item, holder):
    holder.ref = tarvex.tuple([item])


def _hold_in_index(item, holder):
    holder.ref = tarvex.index()
    holder.ref.add(1, item)


def _hold_directly(item, holder):
    holder.ref = item


HOLDS = {
    "list": _hold_in_list,
    "dict": _hold_in_dict,
    "set": _hold_in_set,
    "tuple": _hold_in_tuple,
    "index": _hold_in_index,
    "attribute": _hold_directly,
}


def _clear_it(holder, item):
    kind = type(holder.ref).__name__
    if kind == "Index":
        holder.ref.remove(1, item)
        list(holder.ref.select(1, 1))
    elif kind in ("List", "Dict", "Set"):
        holder.ref.clear()
    else:
        holder.ref = None


def _drop_the_collection(holder, item):
    holder.ref = None


def _drop_the_holder(holder, item):
    tarvex.tags(holder).remove("held")


def _delete_the_holder(holder, item):
    tarvex.tags(holder).remove("held")
    tarvex.delete(holder)


def _point_weakly(holder, item):
    # A weak reference counts for nothing: the strong one goes with the holder.
    holder.weak = tarvex.weak_proxy(item)
    holder.ref = None


def _cancel_a_clear(holder, item):
    section = tarvex.begin_atomic()
    _clear_it(holder, item)
    section.cancel()


def _approve_a_clear(holder, item):
    section = tarvex.begin_atomic()
    _clear_it(holder, item)
    section.close()


CHANGES = [
    (_clear_it, False),
    (_drop_the_collection, False),
    (_drop_the_holder, False),
    (_delete_the_holder, False),
    (_point_weakly, False),
    (_cancel_a_clear, True),
    (_approve_a_clear, False),
]


@pytest.mark.parametrize("hold", sorted(HOLDS))
@pytest.mark.parametrize("change, stays", CHANGES, ids=[c.__name__.strip("_") for c, _ in CHANGES])
@pytest.mark.parametrize("when", ["read_then_change", "read_commit_change", "change_then_read"])
def test_a_wrapper_let_go_after_its_holder_changed(small_cache, hold, change, stays, when):
    item = Item(1, None, None)
    uid = tarvex.uuid(item)
    holder = Item(2, None, None)
    tarvex.tags(holder).add("held")
    holder_uid = tarvex.uuid(holder)
    HOLDS[hold](item, holder)
    del item, holder
    tarvex.commit()
    evict()
    wrapper = None
    if when != "change_then_read":
        wrapper = tarvex.fetch(uid)
        assert wrapper.value == 1
        if when == "read_commit_change":
            tarvex.commit()
    holder = tarvex.fetch(holder_uid)
    change(holder, tarvex.fetch(uid))
    if when == "change_then_read":
        wrapper = tarvex.fetch(uid)
        assert wrapper.value == 1
    # The holder's own wrapper goes (a holder nothing holds takes its references).
    del holder
    gc.collect()
    evict()
    assert tarvex.getrefcount(wrapper) == (1 if stays else 0)
    del wrapper
    gc.collect()
    evict()
    assert tarvex.exists(uid) is stays
    tarvex.commit()
    assert tarvex.exists(uid) is stays


def test_wrappers_let_go_on_another_thread_while_a_list_changes(small_cache):

    items = [Item(i, None, None) for i in range(40)]
    uids = [tarvex.uuid(x) for x in items]
    holder = Bag(tarvex.list(items), None, None, None, None)
    tarvex.tags(holder).add("bag")
    bag_uid = tarvex.uuid(holder)
    del items, holder
    tarvex.commit()
    evict()
    rng = random.Random(7)
    # Which items the list keeps at the end, and the order they leave it in.
    kept = set(rng.sample(range(40), 15))
    leaving = [i for i in range(40) if i not in kept]
    rng.shuffle(leaving)

    def reader(_):
        for _ in range(20):
            for item in tarvex.find(Item):
                item.value
            evict()

    def changer(_):
        for i in leaving:
            bag = tarvex.fetch(bag_uid)
            values = [x.value for x in bag.lst]
            at = values.index(i)
            bag.lst.pop(at)
            del bag

    on_threads(lambda which: reader(which) if which == 0 else changer(which), [(0,), (1,)], 1e-6)
    gc.collect()
    evict()
    assert [tarvex.exists(u) for u in uids] == [i in kept for i in range(40)]
    assert sorted(x.value for x in tarvex.fetch(bag_uid).lst) == sorted(kept)
    assert [tarvex.getrefcount(tarvex.fetch(uids[i])) for i in sorted(kept)] == [1] * len(kept)


def test_wrappers_of_one_type_in_two_prefixes_each_follow_their_own_counts(small_cache):
    # Each prefix has its own collector: a change of counts in one says nothing
    # of the wrappers of the other, whose type is the same.
    made = {}
    for prefix in ("p", "q"):
        tarvex.open(prefix)
        for round_ in range(2):
            item = Item(prefix, None, None)
            holder = Item("holder", tarvex.list([item]), None)
            tarvex.tags(holder).add("held")
            made[prefix, round_] = (tarvex.uuid(item), tarvex.uuid(holder))
            del item, holder
        tarvex.commit()
    # Back to the prefix of the fillers.
    tarvex.open("p")
    assert tarvex._get_current_prefix()[0] == "p"
    evict()
    for round_, (gone, kept) in enumerate((("p", "q"), ("q", "p"))):
        wrappers = {prefix: tarvex.fetch(made[prefix, round_][0]) for prefix in ("p", "q")}
        assert [w.value for w in wrappers.values()] == ["p", "q"]
        tarvex.fetch(made[gone, round_][1]).ref.clear()
        gc.collect()
        evict()
        assert tarvex.getrefcount(wrappers[gone]) == 0
        assert tarvex.getrefcount(wrappers[kept]) == 1
        del wrappers
        gc.collect()
        evict()
        assert not tarvex.exists(made[gone, round_][0])
        assert tarvex.exists(made[kept, round_][0])
        assert tarvex.fetch(made[kept, round_][0]).value == kept
        tarvex.commit()


WALKS = {
    "find_by_type": lambda bag, tag: tarvex.find(Item, tag),
    "find_by_tag": lambda bag, tag: tarvex.find(tag),
    "list": lambda bag, tag: iter(bag.lst),
    "dict_values": lambda bag, tag: iter(bag.dct.values()),
    "set": lambda bag, tag: iter(bag.st),
    "index": lambda bag, tag: bag.ix.select(),
}


@pytest.mark.parametrize("walk_name", sorted(WALKS))
def test_an_object_let_go_in_the_middle_of_a_walk_over_it(small_cache, walk_name):
    # The walk yields an object; its tag and its holder's reference go while the
    # walk goes on; once walk and wrapper are gone, what still holds it decides:
    # the bag's collection for the collection walks, nothing for the finds.
    tag = "walked"
    items = [Item(i, None, None) for i in range(5)]
    holders = [Item(-1, item, None) for item in items]
    for item, holder in zip(items, holders):
        tarvex.tags(item).add(tag)
        tarvex.tags(holder).add("holder")
    in_bag = walk_name not in ("find_by_type", "find_by_tag")
    bag = Bag(tarvex.list(items if walk_name == "list" else []),
              tarvex.dict({str(i): x for i, x in enumerate(items)} if walk_name == "dict_values" else {}),
              tarvex.set(items if walk_name == "set" else []), tarvex.tuple([]), tarvex.index())
    if walk_name == "index":
        for i, item in enumerate(items):
            bag.ix.add(i, item)
    tarvex.tags(bag).add("bag")
    uids = [tarvex.uuid(x) for x in items]
    holder_uids = [tarvex.uuid(x) for x in holders]
    del items, holders, item, holder
    tarvex.commit()
    evict()
    walk = iter(WALKS[walk_name](bag, tag))
    first = next(walk)
    at = uids.index(tarvex.uuid(first))
    tarvex.tags(first).remove(tag)
    tarvex.fetch(holder_uids[at]).ref = None
    del first
    gc.collect()
    evict()
    rest = sorted(x.value for x in walk)
    del walk
    gc.collect()
    evict()
    assert rest == sorted(set(range(5)) - {at})
    assert tarvex.exists(uids[at]) is in_bag
    assert [tarvex.getrefcount(tarvex.fetch(u)) for u in uids if u != uids[at]] == [2 + in_bag] * 4
    if in_bag:
        assert tarvex.getrefcount(tarvex.fetch(uids[at])) == 1
    tarvex.commit()
    assert tarvex.exists(uids[at]) is in_bag
