"""A seeded model of tagging: objects of three classes (one derived) made, tagged,
untagged, referenced from a holder's members, let go and made again, some inside
atomic sections that are closed or cancelled; `find` by class, by tag and by joins
of them, and its len(), compared with the model before and after commits and in
a new process after the prefix is reopened. Tags are added whether or not the object has them,
and removed likewise, with no flush between the changes of one pair."""

import gc
import json
import os
import random

import pytest

import tarvex
from conftest import exactly
from query_classes import Holder, Leaf, Node, Other

TAGS = ["a", "b", "c"]
CLASSES = {"Node": Node, "Leaf": Leaf, "Other": Other}
# find(Node) finds a Leaf too.
KINDS = {"Node": {"Node", "Leaf"}, "Leaf": {"Leaf"}, "Other": {"Other"}}
STEPS = int(os.environ.get("TVX_TAG_MODEL_STEPS", "4000"))
SLOTS = 3
# Joins: two tags, a class and a tag (an object never found by a tag is never
# found by these either).
JOINS = {"a&b": (("a", "b"),), "b&c": (("b", "c"),), "Node&a": ("Node", "a"), "Other&c": ("Other", "c")}


class Model:
    """What the store should hold: each object by its value, its class and user
    tags; those Python holds; those the holder's members refer to. An object that
    neither Python, a tag nor a member holds may still be found by its class
    until the next commit (the language cache may keep it, with its type tags,
    past the flush that would have withheld them); it is never found by a tag,
    and nothing else is found. A commit lets the cache go of it: after one the
    store holds exactly what the model holds."""

    def __init__(self):
        self.objects = {}  # value -> [class name, set of tags]
        self.held = {}  # value -> object
        self.refs = [None] * SLOTS  # value each member of the holder refers to
        self.uncertain = set()  # let go of untagged, or made in a cancelled section

    def alive(self):
        return {v: e for v, e in self.objects.items() if v in self.held or e[1] or v in self.refs}

    def by_class(self, name):
        return {v for v, (cls, _) in self.alive().items() if cls in KINDS[name]}

    def by_tag(self, tag):
        return {v for v, (_, tags) in self.alive().items() if tag in tags}

    def expected(self):
        out = {name: sorted(self.by_class(name)) for name in CLASSES}
        out.update({tag: sorted(self.by_tag(tag)) for tag in TAGS})
        for key, args in JOINS.items():
            kept = None
            for arg in args:
                part = self.by_class(arg) if arg in CLASSES else set.intersection(*(self.by_tag(t) for t in arg)) \
                    if isinstance(arg, tuple) else self.by_tag(arg)
                kept = part if kept is None else kept & part
            out[key] = sorted(kept)
        return out

    def check(self, found):
        """Every certain object found, and nothing beyond the uncertain ones."""
        expected = self.expected()
        maybe = {name: {v for v in self.uncertain if self.objects[v][0] in KINDS[name]} for name in CLASSES}
        for key, values in expected.items():
            extra = set(found[key]) - set(values)
            assert set(values) <= set(found[key]), key
            assert extra <= maybe.get(key, set()), key



    def copy(self):
        other = Model()
        other.objects = {v: [cls, set(tags)] for v, (cls, tags) in self.objects.items()}
        other.held = dict(self.held)
        other.refs = list(self.refs)
        other.uncertain = set(self.uncertain)
        return other

    def committed(self, found):
        """After a commit nothing uncertain is left: every check is exact."""
        self.uncertain.clear()
        self.check(found)


def found():
    """What find answers, by class and by tag, as sorted values; len() must agree.
    The walked objects are held until len() is asked: an object nothing else holds
    may be dropped by the store once the walk lets go of it."""
    gc.collect()
    out = {}
    queries = [(name, (cls,)) for name, cls in CLASSES.items()] + [(tag, (tag,)) for tag in TAGS]
    queries += [(key, tuple(CLASSES.get(arg, arg) if isinstance(arg, str) else arg for arg in args))
                for key, args in JOINS.items()]
    for key, args in queries:
        result = tarvex.find(*args)
        walked = list(result)
        values = [o.value for o in walked]
        out[key] = sorted(values)
        assert len(values) == len(set(values)), key
        assert len(result) == len(walked), key
    return out


def let_go(model, value):
    if value not in model.held and not model.objects[value][1] and value not in model.refs:
        model.uncertain.add(value)


def run_model(rnd, steps, model, counter, holder, in_section=False):
    """Random steps on `model`; inside a section nothing is let go, so that a
    cancel has only the section's own objects and tags to undo."""
    for _ in range(steps):
        op = rnd.random()
        held = list(model.held)
        if op < 0.3 or not held:
            name = rnd.choice(list(CLASSES))
            value = next(counter)
            model.held[value] = CLASSES[name](value)
            model.objects[value] = [name, set()]
            if rnd.random() < 0.3:
                tag = rnd.choice(TAGS)
                tarvex.tags(model.held[value]).add(tag)
                model.objects[value][1].add(tag)
        elif op < 0.7:
            # Any tag, whether the object has it or not: what a change does to a
            # pair the store holds (or lacks) must not depend on when it flushes.
            value = rnd.choice(held)
            have = model.objects[value][1]
            tags = rnd.sample(TAGS, rnd.randint(1, 2))
            if op < 0.5:
                tarvex.tags(model.held[value]).add(*tags)
                have.update(tags)
            else:
                tarvex.tags(model.held[value]).remove(*tags)
                have.difference_update(tags)
        elif in_section:
            continue
        elif op < 0.8:
            # A member refers to a held object, or to nothing; the one it referred
            # to may go with it.
            slot = rnd.randrange(SLOTS)
            value = rnd.choice(held) if rnd.random() < 0.7 else None
            setattr(holder, f"slot{slot}", model.held[value] if value is not None else None)
            before, model.refs[slot] = model.refs[slot], value
            if before is not None:
                let_go(model, before)
        else:
            value = rnd.choice(held)
            del model.held[value]
            let_go(model, value)


def in_a_section(rnd, model, steps):
    """Runs the steps in an atomic section that is closed or cancelled; returns the
    model of what is left. The copy kept for a cancel holds objects too, and goes
    with this frame, so that a commit does not find them held."""
    section = tarvex.begin_atomic()
    before = model.copy()
    steps()
    if rnd.random() < 0.5:
        section.close()
        return model
    # The section's objects and their buffered tags are undone; objects made
    # inside are not used again.
    section.cancel()
    made = set(model.objects) - set(before.objects)
    for value in made:
        before.objects[value] = [model.objects[value][0], set()]
    before.uncertain |= made
    return before


def tagged_holder():
    # Kept by a tag of its own, it keeps what its members refer to.
    holder = Holder(0)
    for slot in range(SLOTS):
        setattr(holder, f"slot{slot}", None)
    tarvex.tags(holder).add("holder")
    return holder


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_tags_and_type_tags_follow_the_model_through_sections_commits_and_reopen(workspace, child, seed):
    rnd = random.Random(seed)
    model = Model()
    counter = iter(range(1, 10**9))
    holder = tagged_holder()
    for round_no in range(8):
        run_model(rnd, STEPS // 8, model, counter, holder)
        if rnd.random() < 0.5:
            model = in_a_section(rnd, model, lambda: run_model(rnd, STEPS // 16, model, counter, holder, True))
        model.check(found())
        if rnd.random() < 0.5:
            tarvex.commit()
            model.committed(found())
    tarvex.commit()
    model.committed(found())
    # Let go of, only the tagged and the referenced objects stay.
    model.held.clear()
    gc.collect()
    tarvex.commit()
    model.committed(found())
    del holder
    tarvex.close()
    out = child.run(READER)
    model.check(json.loads(out.stdout))


READER = """
import json
import tarvex
from query_classes import Leaf, Node, Other
JOINS = """ + repr(JOINS) + """
tarvex._init(path=".")
tarvex.open("p", "r")
out = {}
for name, cls in {"Node": Node, "Leaf": Leaf, "Other": Other}.items():
    result = tarvex.find(cls)
    out[name] = sorted(o.value for o in result)
    assert len(result) == len(out[name]), name
for tag in ["a", "b", "c"]:
    result = tarvex.find(tag)
    out[tag] = sorted(o.value for o in result)
    assert len(result) == len(out[tag]), tag
classes = {"Node": Node, "Leaf": Leaf, "Other": Other}
for key, args in JOINS.items():
    result = tarvex.find(*(classes.get(arg, arg) if isinstance(arg, str) else tuple(arg) for arg in args))
    out[key] = sorted(o.value for o in result)
    assert len(result) == len(out[key]), key
print(json.dumps(out))
"""


def burst(rnd, model, counter, holder, in_section):
    """Many objects of one class made in a row (their type tags one run of new
    addresses in one posting list), some tagged with additions and removals of
    the same tags in one batch, some referenced from the holder, and some let go
    before anything flushes; inside a section nothing is let go."""
    name = rnd.choice(list(CLASSES))
    made = []
    for _ in range(rnd.randint(20, 300)):
        value = next(counter)
        model.held[value] = CLASSES[name](value)
        model.objects[value] = [name, set()]
        made.append(value)
    for value in rnd.sample(made, len(made) // 3):
        have = model.objects[value][1]
        added = rnd.sample(TAGS, rnd.randint(1, 3))
        removed = rnd.sample(TAGS, rnd.randint(1, 2))
        tarvex.tags(model.held[value]).add(*added)
        tarvex.tags(model.held[value]).remove(*removed)
        have.update(added)
        have.difference_update(removed)
        if rnd.random() < 0.3:
            again = rnd.choice(TAGS)
            tarvex.tags(model.held[value]).add(again)
            have.add(again)
    if in_section:
        return
    for slot in range(SLOTS):
        if rnd.random() < 0.3:
            value = rnd.choice(made)
            setattr(holder, f"slot{slot}", model.held[value])
            before, model.refs[slot] = model.refs[slot], value
            if before is not None:
                let_go(model, before)
    for value in rnd.sample(made, rnd.randint(0, len(made) // 2)):
        del model.held[value]
        let_go(model, value)


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_bursts_of_one_class_with_deletions_and_batched_tag_changes_follow_the_model(workspace, child, seed):
    rnd = random.Random(seed)
    model = Model()
    counter = iter(range(1, 10**9))
    holder = tagged_holder()
    readers = 0
    for round_no in range(10):
        if rnd.random() < 0.3:
            model = in_a_section(rnd, model, lambda: burst(rnd, model, counter, holder, in_section=True))
        else:
            burst(rnd, model, counter, holder, in_section=False)
        if rnd.random() < 0.5:
            model.check(found())
        if rnd.random() < 0.6:
            tarvex.commit()
            model.committed(found())
            if readers < 3:
                readers += 1
                model.committed(json.loads(child.run(READER).stdout))
    model.held.clear()
    gc.collect()
    tarvex.commit()
    model.committed(found())
    model.committed(json.loads(child.run(READER).stdout))


# The failing walk of the long model run, down to its cause: objects that only
# their type tags and the language cache keep, let go of by the cache while a
# walk loads others into it, are dropped by the store before the walk gets to
# their keys (their type tags leave the index at the next flush only).
LOOSE = 50
KEPT = 300


def loose_below_kept(loose_class, kept_class, held=0):
    """LOOSE objects of loose_class that only the cache holds, at the lowest
    addresses, `held` untagged Others above them that the caller holds, and
    KEPT of kept_class kept by a tag above those, none cached; returns the kept
    values and the held objects. The cache never grows past its capacity of
    128: a walk that loads the kept ones makes it let go of the loose ones."""
    loose = [loose_class(i) for i in range(LOOSE)]
    middle = [Other(-1 - i) for i in range(held)]
    kept = []
    for start in range(1000, 1000 + KEPT, 50):
        chunk = [kept_class(value) for value in range(start, start + 50)]
        for obj in chunk:
            tarvex.tags(obj).add("keep")
        tarvex.commit()
        kept += [obj.value for obj in chunk]
        del chunk, obj
        gc.collect()
        # Their wrappers leave the cache, the loose ones stay (held).
        tarvex.commit()
    del loose
    gc.collect()
    return kept, middle


def small_cache(root):
    tarvex._init(path=root, config={"lang_cache_size": 128})
    tarvex.open("p")


@pytest.mark.parametrize("loose_class, kept_class, query", [
    (Other, Other, Other),
    (Leaf, Node, Node),
    (Leaf, Leaf, Leaf),
    (Other, Other, (Other, tarvex.no("x"))),
], ids=["Other", "Leaf by its base", "Leaf", "Other and not a tag"])
def test_a_walk_passes_the_objects_the_store_drops_ahead_of_it(root, loose_class, kept_class, query):
    small_cache(root)
    kept, _ = loose_below_kept(loose_class, kept_class)
    result = tarvex.find(*query) if isinstance(query, tuple) else tarvex.find(query)
    walked = [obj.value for obj in result]
    # The kept ones first, in descending addresses; of the loose ones, those the
    # store has not dropped yet.
    assert walked[:KEPT] == kept[::-1]
    rest = walked[KEPT:]
    assert rest == sorted(set(rest), reverse=True) and set(rest) <= set(range(LOOSE))
    assert len(rest) < LOOSE
    # Passing a dropped one took its type tags off: the length agrees.
    assert len(result) == len(walked)
    tarvex.commit()
    assert sorted(obj.value for obj in result) == sorted(kept)


def test_a_stepping_walk_passes_the_objects_the_store_drops_ahead_of_it(root):
    # A step of two reads no keys ahead: one key at a time.
    small_cache(root)
    kept, _ = loose_below_kept(Other, Other)
    walked = [obj.value for obj in tarvex.find(Other)[::2]]
    assert walked[:KEPT // 2] == kept[::-1][::2]
    assert set(walked[KEPT // 2:]) <= set(range(LOOSE))


def test_a_walk_passes_the_store_drops_ahead_of_it_and_fails_on_a_deletion(root):
    # Deleted by the program, an object still fails the walk on its key, which
    # the walk meets before the store's drops below it.
    small_cache(root)
    kept, (deleted,) = loose_below_kept(Other, Other, held=1)
    walk = iter(tarvex.find(Other))
    walked = [next(walk).value for _ in range(KEPT)]
    assert walked == kept[::-1]
    tarvex.delete(deleted)
    with exactly(RuntimeError, "Invalid UUID or object has been deleted\n"):
        next(walk)
    rest = [obj.value for obj in walk]
    assert set(rest) <= set(range(LOOSE)) and len(rest) < LOOSE


def cut_attribute(holder):
    holder.value = None


def delete_attribute(holder):
    del holder.value


def delete_holder(holder):
    tarvex.delete(holder)


# Each way the last reference of the walked object goes while the walk is on.
CUTS = [cut_attribute, delete_attribute, delete_holder]


@pytest.mark.parametrize("cut", CUTS, ids=lambda cut: cut.__name__)
@pytest.mark.parametrize("committed", [False, True], ids=["new", "committed"])
@pytest.mark.parametrize("step", [1, 2], ids=["one by one", "stepping"])
def test_a_walk_passes_an_object_whose_last_reference_goes_ahead_of_it(root, cut, committed, step):
    # Only a holder's member and the language cache keep the lowest one: its
    # reference cut mid-walk, the store drops it while its key is still in the
    # index, and the walk that meets the key passes it.
    tarvex._init(path=root)
    tarvex.open("p")
    target = Other(0)
    holder = Holder(target)
    kept = [Other(value) for value in range(1, 7)]
    if committed:
        tarvex.commit()
        # Loaded again: cached, nothing but the cache holding it.
        assert holder.value.value == 0
    del target
    gc.collect()
    result = tarvex.find(Other)[::step]
    walk = iter(result)
    assert next(walk).value == 6
    cut(holder)
    assert [obj.value for obj in walk] == [5, 4, 3, 2, 1][step - 1::step]
    assert sorted(obj.value for obj in tarvex.find(Other)) == [1, 2, 3, 4, 5, 6]
    tarvex.commit()
    assert sorted(obj.value for obj in tarvex.find(Other)) == [1, 2, 3, 4, 5, 6]
    del kept


# Walks with the store changing under them: each walk over one query, between
# its items random steps (objects made, let go, referenced from the holder and
# cut off again, tagged and untagged, deleted, some in sections closed or
# cancelled), under a cache of 128 that lets go of wrappers as the walk loads
# others. A walk never fails but on an object the program deleted, never yields
# one twice, yields every object that something held and the query matched all
# along, and nothing the query never matched.
WALKS = [("Other",), ("Node",), ("a",), ("Other", "a"), ("Node", "b")]
DELETED = "Invalid UUID or object has been deleted\n"


def matching(model, query, alive_only):
    entries = model.alive() if alive_only else model.objects
    out = set()
    for value, (cls, tags) in entries.items():
        if all(cls in KINDS[arg] if arg in CLASSES else arg in tags for arg in query):
            out.add(value)
    return out


def step_mid_walk(rnd, model, counter, holder, deletable):
    """One random step; returns the value deleted, if any."""
    op = rnd.random()
    held = list(model.held)
    if op < 0.08 and deletable:
        # Nothing refers to it and it has no tags: the program may delete it.
        value = rnd.choice(deletable)
        tarvex.delete(model.held.pop(value))
        del model.objects[value]
        return value
    if op < 0.4 or not held:
        name = rnd.choice(list(CLASSES))
        value = next(counter)
        obj = CLASSES[name](value)
        model.objects[value] = [name, set()]
        if rnd.random() < 0.5:
            model.held[value] = obj
        else:
            model.uncertain.add(value)
    elif op < 0.6:
        value = rnd.choice(held)
        tag = rnd.choice(TAGS)
        if rnd.random() < 0.5:
            tarvex.tags(model.held[value]).add(tag)
            model.objects[value][1].add(tag)
        else:
            tarvex.tags(model.held[value]).remove(tag)
            model.objects[value][1].discard(tag)
    elif op < 0.8:
        slot = rnd.randrange(SLOTS)
        value = rnd.choice(held) if rnd.random() < 0.6 else None
        if rnd.random() < 0.5:
            # Read first: the one it referred to is cached as the reference goes.
            getattr(holder, f"slot{slot}")
        setattr(holder, f"slot{slot}", model.held[value] if value is not None else None)
        before, model.refs[slot] = model.refs[slot], value
        if before is not None:
            let_go(model, before)
        if value is not None and rnd.random() < 0.5:
            # Only the member (and the cache) keep it now.
            del model.held[value]
    else:
        value = rnd.choice(held)
        del model.held[value]
        let_go(model, value)
    return None


@pytest.mark.parametrize("seed", range(21, 29))
def test_walks_with_the_store_changing_under_them_follow_the_model(root, seed):
    small_cache(root)
    rnd = random.Random(seed)
    model = Model()
    counter = iter(range(1, 10**9))
    holder = tagged_holder()
    # Objects of every class, some tagged, most let go (the cache alone keeps them).
    for _ in range(400):
        name = rnd.choice(list(CLASSES))
        value = next(counter)
        obj = CLASSES[name](value)
        model.objects[value] = [name, set(rnd.sample(TAGS, rnd.randint(0, 1)))]
        if model.objects[value][1]:
            tarvex.tags(obj).add(*model.objects[value][1])
        if rnd.random() < 0.3:
            model.held[value] = obj
        else:
            model.uncertain.add(value)
        del obj
    # The members refer to old objects that nothing else holds.
    for slot in range(SLOTS):
        value = rnd.choice(list(model.held))
        setattr(holder, f"slot{slot}", model.held.pop(value))
        model.refs[slot] = value
        model.uncertain.discard(value)
    for walk_no in range(12):
        query = rnd.choice(WALKS)
        result = tarvex.find(*(CLASSES.get(arg, arg) for arg in query))
        walk = iter(result)
        must = matching(model, query, True)
        ever = matching(model, query, False)
        walked, deletions, failures = [], 0, 0
        section = None
        for _ in range(2000):
            try:
                obj = next(walk)
            except StopIteration:
                break
            except RuntimeError as error:
                assert str(error) == DELETED
                failures += 1
                continue
            walked.append(obj.value)
            del obj
            if section is None and rnd.random() < 0.05:
                section, before = tarvex.begin_atomic(), model.copy()
            for _ in range(rnd.randint(0, 3)):
                deletable = [v for v in model.held if not model.objects[v][1] and v not in model.refs]
                if section is None:
                    deleted = step_mid_walk(rnd, model, counter, holder, deletable)
                    # Only one the walk may still meet can fail it.
                    if deleted in ever and deleted not in walked:
                        deletions += 1
                elif section is not None:
                    # Inside a section nothing is deleted.
                    step_mid_walk(rnd, model, counter, holder, [])
                must &= matching(model, query, True)
                ever |= matching(model, query, False)
            if section is not None and rnd.random() < 0.2:
                if rnd.random() < 0.5:
                    section.close()
                else:
                    section.cancel()
                    made = set(model.objects) - set(before.objects)
                    for value in made:
                        before.objects[value] = [model.objects[value][0], set()]
                    before.uncertain |= made
                    # What the section touched may have come back as it was.
                    ever |= set(made) | matching(before, query, False)
                    must &= matching(before, query, True)
                    model = before
                # The copy holds objects too.
                section = before = None
        else:
            pytest.fail("a walk that does not end")
        if section is not None:
            section.close()
            section = before = None
        assert failures <= deletions, (query, failures, deletions)
        assert len(walked) == len(set(walked)), query
        assert must <= set(walked), (query, sorted(must - set(walked)))
        assert set(walked) <= ever, (query, sorted(set(walked) - ever))
        del result, walk
        if rnd.random() < 0.4:
            tarvex.commit()
            model.committed(found())
    tarvex.commit()
    model.committed(found())
    del holder
