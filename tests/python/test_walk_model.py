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
