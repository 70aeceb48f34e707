"""What a commit records for the objects it wrote that nothing references but
Python: a process that dies holding them leaves them to the next read/write
opening, which deletes them; objects referenced by then stay, with their tags."""

import pytest

MAKE = """
import os, sys
import tarvex
from memo_factory import fields, memo_type
T = memo_type("Dropped", fields("ref"))
tarvex._init(path=".")
tarvex.open("p")
steps = int(sys.argv[1])
kept = T(None)
tarvex.tags(kept).add("kept")
loose = [T(i) for i in range(steps)]
# Referenced just before the commit, after their own last write.
gained = [T(i) for i in range(steps)]
holders = [T(None) for _ in range(steps)]
for holder, target in zip(holders, gained):
    tarvex.tags(holder).add("kept")
    holder.ref = target
# Referenced until just before the commit.
lost = [T(i) for i in range(steps)]
kept.ref = tarvex.list(lost)
kept.ref = None
tarvex.commit()
print(" ".join(",".join(tarvex.uuid(x) for x in group) for group in (loose, gained, holders, lost)))
sys.stdout.flush()
# Dies holding every object.
os._exit(0)
"""

READ = """
import sys
import tarvex
from memo_factory import fields, memo_type
T = memo_type("Dropped", fields("ref"))
tarvex._init(path=".")
tarvex.open("p", sys.argv[1])
groups = [group.split(",") for group in sys.argv[2:]]
print(" ".join(str(sum(tarvex.exists(uid) for uid in group)) for group in groups), len(tarvex.find(T)))
"""


@pytest.mark.parametrize("steps", [1, 700])
def test_a_commit_leaves_to_the_next_opening_what_only_python_held(root, child, steps):
    groups = child.run(MAKE, str(steps)).stdout.split()
    # Read-only, nothing is collected: every object stands.
    assert child.run(READ, "r", *groups).stdout.split() == [str(steps)] * 4 + [str(4 * steps + 1)]
    # The read/write opening deletes what the commit listed.
    expected = ["0", str(steps), str(steps), "0", str(2 * steps + 1)]
    assert child.run(READ, "rw", *groups).stdout.split() == expected
    assert child.run(READ, "r", *groups).stdout.split() == expected
