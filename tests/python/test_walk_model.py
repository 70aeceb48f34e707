"""A seeded model of walks over stored rows: rows kept by a tag (their wrappers let
go, so that a walk makes each anew from its record) and rows Python holds
untagged (a walk takes their cached wrappers), spread over several slabs. Walks
run between commits, changes, deletions, atomic sections closed or cancelled, a
close and reopen, and in a reader that refreshes after another process commits;
each walk must yield exactly what a plain model holds."""

import gc
import json
import os
import random

import pytest

import tarvex
from query_classes import Other
from walk_classes import Row

STEPS = int(os.environ.get("TVX_WALK_MODEL_STEPS", "160"))
# Small slabs: the rows of one walk lie in several.
SLAB_SIZE = 1 << 18


def text_of(value):
    return f"row {value} " + "x" * (value % 7)


def walk():
    """What a walk yields, as (value, text) pairs; every item is read."""
    return sorted((x.value, x.text) for x in tarvex.find(Row))


class Model:
    def __init__(self):
        self.rows = {}  # value -> current value of the row made with it
        self.held = {}  # value it was made with -> wrapper (untagged rows)

    def expected(self):
        return sorted((current, text_of(made)) for made, current in self.rows.items())

    def copy(self):
        other = Model()
        other.rows = dict(self.rows)
        other.held = dict(self.held)
        return other


def make_rows(rnd, model, counter):
    for _ in range(rnd.randint(1, 120)):
        made = next(counter)
        row = Row(made, text_of(made))
        model.rows[made] = made
        if rnd.random() < 0.8:
            tarvex.tags(row).add("kept")
        else:
            model.held[made] = row


def find_row(made):
    """The row made with the value, through a walk."""
    for x in tarvex.find(Row):
        if x.text == text_of(made):
            return x
    raise AssertionError(made)


def change_rows(rnd, model):
    for made in rnd.sample(sorted(model.rows), min(len(model.rows), rnd.randint(1, 5))):
        row = model.held.get(made) or find_row(made)
        row.value = model.rows[made] = model.rows[made] + 1000


def delete_row(rnd, model):
    if not model.held:
        return
    made = rnd.choice(sorted(model.held))
    tarvex.delete(model.held.pop(made))
    del model.rows[made]


def walk_changing_inside(rnd, model, in_section):
    """A walk whose loop commits, or changes rows it yielded already; what it
    yields are the rows as they were when each was reached."""
    seen = []
    for x in tarvex.find(Row):
        seen.append((x.value, x.text))
        op = rnd.random()
        if op < 0.05 and not in_section:
            tarvex.commit()
        elif op < 0.1:
            made = int(x.text.split()[1])
            x.value = model.rows[made] = model.rows[made] + 1000
    return seen


def step(rnd, model, counter, in_section=False):
    op = rnd.random()
    if op < 0.3 or not model.rows:
        make_rows(rnd, model, counter)
    elif op < 0.5:
        change_rows(rnd, model)
    elif op < 0.6 and not in_section:
        delete_row(rnd, model)
    elif op < 0.7:
        before = model.expected()
        seen = walk_changing_inside(rnd, model, in_section)
        assert sorted(seen) == before
    elif op < 0.85 and not in_section:
        tarvex.commit()
    elif not in_section:
        # Let go of some untagged rows' wrappers by tagging them: the next walk
        # makes them anew.
        for made in rnd.sample(sorted(model.held), min(len(model.held), 3)):
            tarvex.tags(model.held.pop(made)).add("kept")
    gc.collect()
    assert walk() == model.expected()


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_walks_follow_the_model_through_commits_deletions_sections_and_reopen(root, seed):
    tarvex._init(path=root)
    tarvex.open("p", slab_size=SLAB_SIZE)
    rnd = random.Random(seed)
    model = Model()
    counter = iter(range(1, 10**9))
    for round_no in range(8):
        for _ in range(STEPS // 16):
            step(rnd, model, counter)
        section = tarvex.begin_atomic()
        before = model.copy()
        for _ in range(STEPS // 32):
            step(rnd, model, counter, in_section=True)
        if rnd.random() < 0.5:
            section.close()
        else:
            section.cancel()
            model = before
        del section, before
        gc.collect()
        assert walk() == model.expected()
        if round_no % 3 == 2:
            # Closed and opened again: every row comes from the file.
            tarvex.commit()
            assert walk() == model.expected()
            for made in list(model.held):
                tarvex.tags(model.held.pop(made)).add("kept")
            tarvex.commit()
            tarvex.close()
            tarvex._init(path=root)
            tarvex.open("p", slab_size=SLAB_SIZE)
            assert walk() == model.expected()
    # The rows lie in more than one slab of their realm (odd ids).
    assert len([slab for slab in tarvex.get_slab_metrics() if slab % 2]) > 1


WRITER = """
import json, sys
import tarvex
from query_classes import Other
from walk_classes import Row
tarvex._init(path=".")
tarvex.open("p", slab_size=%d)
ops = json.loads(sys.argv[1])
for made in ops["make"]:
    tarvex.tags(Row(made, ops["texts"][str(made)])).add("kept")
for x in list(tarvex.find(Row)):
    made = int(x.text.split()[1])
    if made in ops["drop"]:
        tarvex.tags(x).remove("kept")
        tarvex.delete(x)
    elif made in ops["bump"]:
        x.value = x.value + 1000
tarvex.commit()
""" % SLAB_SIZE


@pytest.mark.parametrize("seed", [1, 2])
def test_a_reader_walks_what_another_process_committed_after_each_refresh(root, child, seed):
    rnd = random.Random(seed)
    rows = {}
    counter = iter(range(1, 10**9))
    tarvex._init(path=root)
    tarvex.open("p", slab_size=SLAB_SIZE)
    tarvex.commit()
    tarvex.close()
    tarvex._init(path=root)
    tarvex.open("p", "r")
    held = []
    for _ in range(6):
        made = [next(counter) for _ in range(rnd.randint(200, 800))]
        drop = rnd.sample(sorted(rows), min(len(rows), rnd.randint(0, 20)))
        bump = rnd.sample(sorted(set(rows) - set(drop)), min(len(rows) - len(drop), rnd.randint(0, 20)))
        ops = {"make": made, "drop": drop, "bump": bump, "texts": {str(m): text_of(m) for m in made}}
        child.run(WRITER, json.dumps(ops))
        for m in made:
            rows[m] = m
        for m in drop:
            del rows[m]
        for m in bump:
            rows[m] += 1000
        tarvex.refresh()
        expected = sorted((v, text_of(m)) for m, v in rows.items())
        assert walk() == expected
        # Some wrappers stay held into the next round: its walk takes them from
        # the cache, the rest anew.
        held = [x for x in tarvex.find(Row) if rnd.random() < 0.3]
        assert walk() == expected
    del held
    assert len([slab for slab in tarvex.get_slab_metrics() if slab % 2]) > 1


# Joins of tag lists of every size (an inline short list, a sorted vector, lists
# of several index blocks) with up to four members, beside a class and a NOT:
# their walks read keys in place, dozens ahead of the item yielded.
JOIN_DENSITIES = [0.002, 0.02, 0.5, 0.9]
# Each result from the tag lists applied and the tags that had none when the
# query was made: such a tag stands for nothing in that query's walks, whatever
# it is given later (a new query sees it).
JOIN_QUERIES = {
    "t0&t1": (lambda: tarvex.find("t0", "t1"), lambda t, missing: t["t0"] & t["t1"]),
    "t0&t1&t2": (lambda: tarvex.find("t0", "t1", "t2"), lambda t, missing: t["t0"] & t["t1"] & t["t2"]),
    "all four": (lambda: tarvex.find(("t0", "t1", "t2", "t3")),
                 lambda t, missing: t["t0"] & t["t1"] & t["t2"] & t["t3"]),
    "Other&t1&t2": (lambda: tarvex.find(Other, "t1", "t2"), lambda t, missing: t["t1"] & t["t2"]),
    "t0&t1&not t2": (lambda: tarvex.find("t0", "t1", tarvex.no("t2")),
                     lambda t, missing: (t["t0"] & t["t1"]) - (set() if "t2" in missing else t["t2"])),
}
# Checked whole after the walks: a member of an OR that a flush detaches goes on
# from its own key, so a walk over one may pass over keys added above it.
WHOLE_QUERIES = {
    **JOIN_QUERIES,
    "t2&(t0|t3)": (lambda: tarvex.find("t2", ["t0", "t3"]), lambda t, missing: t["t2"] & (t["t0"] | t["t3"])),
}
JOIN_COUNT = 1200


def next_of(applied, position):
    """The next key of a walk standing at `position` over the applied ranks, and
    the position after it: walks run downwards, one key at a time, and one that
    ran off its last key (position -1) stays at the end."""
    found = [key for key in applied if key <= position]
    if not found:
        return None, position
    key = max(found)
    return key, max((k for k in applied if k < key), default=-1)


def first_of(applied):
    """Where a new walk stands: on its first key from the start."""
    return max(applied, default=-1)


def random_tags(rnd, count, reserved=()):
    tags = {}
    for t in range(4):
        density = rnd.choice(JOIN_DENSITIES)
        tags[f"t{t}"] = {i for i in range(count) if i not in reserved and rnd.random() < density}
    return tags


def ranks_of(objs):
    """Each object's place in a walk's order: descending addresses, ranked
    len - 1 down to 0."""
    rank = {o.value: len(objs) - 1 - r for r, o in enumerate(tarvex.find(Other))}
    assert sorted(rank) == list(range(len(objs)))
    return rank


def walk_joins_against_the_model(seed, queries):
    """A tag change is seen by a walk from the next flush on (a query, a commit,
    a section cancelled: its changes are undone at once); the walk goes on from
    where it stands, as one taking a key at a time would. Untagged objects
    deleted change the class member of a join, not its keys."""
    rnd = random.Random(seed)
    count = JOIN_COUNT
    objs = [Other(i) for i in range(count)]
    tarvex.commit()
    rank = ranks_of(objs)
    by_rank = {r: v for v, r in rank.items()}
    deletable = rnd.sample(range(count), 60)
    reserved = set(deletable)
    tags = random_tags(rnd, count, reserved)
    for tag, members in tags.items():
        if members:
            tarvex.tags(*(objs[i] for i in members)).add(tag)
    tarvex.commit()
    applied = {}

    def flush():
        applied.clear()
        applied.update({tag: set(members) for tag, members in tags.items()})

    def toggle(i, tag):
        if i in tags[tag]:
            tarvex.tags(objs[i]).remove(tag)
            tags[tag].discard(i)
        else:
            tarvex.tags(objs[i]).add(tag)
            tags[tag].add(i)

    section = None
    saved = None
    try:
        for _ in range(8):
            name = rnd.choice(sorted(queries))
            query, expected = queries[name]
            walk = iter(query())
            # A query flushes the tag changes made before it.
            flush()
            missing = {tag for tag, members in applied.items() if not members}
            position = first_of({rank[v] for v in expected(applied, missing)})
            while True:
                op = rnd.random()
                if op < 0.78:
                    key, position = next_of({rank[v] for v in expected(applied, missing)}, position)
                    if key is None:
                        with pytest.raises(StopIteration):
                            next(walk)
                        break
                    assert rank[next(walk).value] == key
                elif op < 0.88:
                    # Mostly about the walk: the object last yielded, the next ones
                    # and those read ahead.
                    near = [by_rank[r] for r in range(max(position - 80, 0), min(position + 2, count))]
                    i = rnd.choice(near) if near and rnd.random() < 0.8 else rnd.randrange(count)
                    if i not in reserved:
                        toggle(i, rnd.choice(sorted(tags)))
                elif op < 0.9 and deletable and section is None:
                    tarvex.delete(objs[deletable.pop()])
                elif op < 0.95:
                    assert len(tarvex.find("t0")) == len(tags["t0"])
                    flush()
                elif op < 0.97 and section is None:
                    tarvex.commit()
                    flush()
                elif section is None:
                    len(tarvex.find("t1"))
                    flush()
                    section = tarvex.begin_atomic()
                    saved = {tag: set(members) for tag, members in tags.items()}
                elif rnd.random() < 0.5:
                    section.close()
                    section = None
                    len(tarvex.find("t1"))
                    flush()
                else:
                    section.cancel()
                    section = None
                    tags = saved
                    flush()
            del walk
        if section is not None:
            section.close()
            section = None
    finally:
        # A failure leaves no section open behind it.
        if section is not None:
            section.cancel()
    for name, (query, expected) in WHOLE_QUERIES.items():
        missing = {tag for tag, members in tags.items() if not members}
        assert [rank[x.value] for x in query()] == sorted((rank[v] for v in expected(tags, missing)),
                                                          reverse=True), name


@pytest.mark.parametrize("seed", range(8))
def test_walks_of_joins_follow_a_model_of_sets_through_flushes_commits_and_sections(manual_workspace, seed):
    walk_joins_against_the_model(seed, JOIN_QUERIES)


JOIN_WRITER = """
import json, sys
import tarvex
from query_classes import Other
tarvex._init(path=".")
tarvex.open("p")
by_value = {x.value: x for x in tarvex.find(Other)}
for value, tag, add in json.loads(sys.argv[1]):
    change = tarvex.tags(by_value[value])
    change.add(tag) if add else change.remove(tag)
tarvex.commit()
"""


@pytest.mark.parametrize("seed", range(2))
def test_a_reader_walking_joins_goes_on_over_each_refresh(root, child, seed):
    # Another process changes tags about where the reader's walk stands; the
    # reader takes each commit in between two items of the walk and goes on from
    # where it stands over the lists committed.
    rnd = random.Random(seed)
    count = JOIN_COUNT
    tarvex._init(path=root)
    tarvex.open("p")
    objs = [Other(i) for i in range(count)]
    # Kept by a tag of their own once this process lets go of them.
    tarvex.tags(*objs).add("kept")
    tarvex.commit()
    tags = random_tags(rnd, count)
    for tag, members in tags.items():
        if members:
            tarvex.tags(*(objs[i] for i in members)).add(tag)
    tarvex.commit()
    rank = ranks_of(objs)
    by_rank = {r: v for v, r in rank.items()}
    del objs
    tarvex.close()
    tarvex._init(path=root)
    tarvex.open("p", "r")
    for _ in range(3):
        name = rnd.choice(sorted(JOIN_QUERIES))
        query, expected = JOIN_QUERIES[name]
        walk = iter(query())
        missing = {tag for tag, members in tags.items() if not members}
        position = first_of({rank[v] for v in expected(tags, missing)})
        for _ in range(3):
            for _ in range(rnd.randint(0, 30)):
                key, position = next_of({rank[v] for v in expected(tags, missing)}, position)
                if key is None:
                    break
                assert rank[next(walk).value] == key
            changes = []
            for _ in range(rnd.randint(1, 40)):
                r = min(max(position + rnd.randint(-70, 2), 0), count - 1)
                value, tag = by_rank[r], rnd.choice(sorted(tags))
                add = value not in tags[tag]
                (tags[tag].add if add else tags[tag].discard)(value)
                changes.append((value, tag, add))
            child.run(JOIN_WRITER, json.dumps(changes))
            tarvex.refresh()
        while True:
            key, position = next_of({rank[v] for v in expected(tags, missing)}, position)
            if key is None:
                with pytest.raises(StopIteration):
                    next(walk)
                break
            assert rank[next(walk).value] == key
        del walk
    for name, (query, expected) in WHOLE_QUERIES.items():
        missing = {tag for tag, members in tags.items() if not members}
        assert [rank[x.value] for x in query()] == sorted((rank[v] for v in expected(tags, missing)),
                                                          reverse=True), name
