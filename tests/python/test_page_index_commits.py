"""Commits that each change many pages, in a workspace whose page cache is small
enough that the reads between them go to the file: the page indexes answer those
reads from what they kept across the commits (and the commits' own lookups, in
ascending page order). Every read is checked against a plain model, and so are
snapshots of older states and a reader process that opens the file after."""

import json
import random
import subprocess
import sys

import pytest

import tarvex
from memo_classes import Item
from test_wait import child_env

READER = """
import json, sys
import tarvex
from memo_classes import Item
tarvex._init(path=sys.argv[1], config={"cache_size": 1 << 16, "lang_cache_size": 128})
tarvex.open("p", "r")
uids = json.loads(sys.stdin.read())
print(json.dumps([[tarvex.fetch(uid).a, tarvex.fetch(uid).b] for uid in uids]))
"""


def read_all(uids, fetch=tarvex.fetch):
    return {uid: [fetch(uid).a, fetch(uid).b] for uid in uids}


@pytest.mark.parametrize("seed", [3, 4])
def test_commits_of_many_pages_read_back_as_the_model(root, seed):
    rng = random.Random(seed)
    tarvex._init(path=root, config={"cache_size": 1 << 16, "lang_cache_size": 128, "autocommit": False})
    tarvex.open("p", autocommit=False)
    uids = []
    # Enough pages that a commit appends dozens of items to one index node.
    for i in range(30000):
        item = Item(i, "item %d" % i)
        # Tagged, so that it stays when no wrapper holds it.
        tarvex.tags(item).add("kept")
        uids.append(tarvex.uuid(item))
    model = {uid: [i, "item %d" % i] for i, uid in enumerate(uids)}
    tarvex.commit()
    states = {}
    for rnd in range(10):
        # Every page changed, every few, or a few far apart.
        step = rng.choice([1, 2, 5, 17, 300])
        for uid in uids[rng.randrange(step) :: step]:
            item = tarvex.fetch(uid)
            item.a = rng.randrange(-(2**40), 2**40)
            model[uid][0] = item.a
            if rng.random() < 0.1:
                item.b = "b" * rng.randrange(0, 60)
                model[uid][1] = item.b
        tarvex.commit()
        states[tarvex.get_state_num("p", True)] = json.dumps(model)
        sample = rng.sample(uids, 800)
        assert read_all(sample) == {uid: model[uid] for uid in sample}, rnd
    for state in rng.sample(sorted(states), 3):
        want = json.loads(states[state])
        sample = rng.sample(uids, 400)
        with tarvex.snapshot({"p": state}) as snap:
            assert read_all(sample, snap.fetch) == {uid: want[uid] for uid in sample}, state
    assert read_all(uids) == model
    tarvex.close()
    out = subprocess.run(
        [sys.executable, "-c", READER, root],
        input=json.dumps(uids),
        env=child_env(),
        capture_output=True,
        text=True,
        check=True,
        timeout=120,
    ).stdout
    assert json.loads(out) == [model[uid] for uid in uids]
