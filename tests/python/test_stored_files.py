"""A prefix written by an earlier build (kept in stored_files/) opens and reads the same,
at its head and at its first state, and takes new states."""

import json
import os
import shutil

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
KEPT = sorted(
    os.path.join(HERE, "stored_files", name)
    for name in os.listdir(os.path.join(HERE, "stored_files"))
    if os.path.isdir(os.path.join(HERE, "stored_files", name))
)

READ = """
import json, sys
import tarvex
from stored_dump import PREFIX, color, dump
tarvex._init(path=".")
tarvex.open(PREFIX, sys.argv[1])
color()
with tarvex.snapshot(int(sys.argv[2])) as first:
    print(json.dumps({"first": dump(first), "head": dump()}, sort_keys=True))
"""

WRITE = """
import json
import tarvex
from memo_classes import Box, Item
from stored_dump import PREFIX, color, dump
tarvex._init(path=".")
tarvex.open(PREFIX)
color()
root = next(iter(tarvex.find("stored-root")))
value = root.value
value["big_set"].update(range(5000, 5600))
value["big_set"].remove(-1000)
value["small_set"].add("new")
for i in range(300):
    value["table"][f"new {i}"] = Box(i)
del value["table"]["k1"]
value["weak"].add(value["items"][0])
value["items"].append(Item(1, "after"))
tarvex.tags(value["items"][1]).add("green")
tarvex.commit()
print(json.dumps(dump(), sort_keys=True))
tarvex.close()
"""


@pytest.fixture(params=KEPT, ids=os.path.basename)
def kept(request, root):
    for name in os.listdir(request.param):
        shutil.copy(os.path.join(request.param, name), root)
    with open(os.path.join(root, "expected.json")) as f:
        return json.load(f)


def read(child, mode, state):
    return json.loads(child.run(READ, mode, str(state)).stdout)


@pytest.mark.parametrize("mode", ["r", "rw"])
def test_a_kept_prefix_reads_the_same(child, kept, mode):
    got = read(child, mode, kept["first_state"])
    assert got["head"] == kept["head"]
    assert got["first"] == kept["first"]


def test_a_kept_prefix_takes_new_states_and_keeps_its_old(child, kept):
    written = json.loads(child.run(WRITE).stdout)
    assert written != kept["head"]
    got = read(child, "r", kept["first_state"])
    assert got["head"] == written
    assert got["first"] == kept["first"]
