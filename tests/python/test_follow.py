"""Readers that follow a writer in another process: reads through the head and
through snapshots while the refresh thread takes the writer's commits in, and
readers that stop when told while the writer is killed and restarted."""

import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import tarvex
from conftest import HERE

BOXES = 4

# Shared by the writer (run as a child) and the readers: commit k gives one box the
# value of k in every member, so that a state read whole shows each box agreeing.
CLASSES = """
import tarvex

class _Holder:
    def __init__(self):
        self.boxes = []
        self.n = 0

class _FollowBox:
    def __init__(self):
        self.blob = b""
        self.items = []
        self.d = {}
        self.version = 0

Holder = tarvex._wrap_memo_type(_Holder, singleton=True, id="follow.Holder", py_init_vars=["boxes", "n"])
FollowBox = tarvex._wrap_memo_type(_FollowBox, id="follow.Box", py_init_vars=["blob", "items", "d", "version"])

def blob_of(k):
    # One byte repeated: a page of another commit's value differs everywhere.
    size = 60000 + (k * 7919) % 140000
    return k.to_bytes(8, "little") + bytes([k % 251]) * size
"""

# argv: root, seconds (0: only the first state), pause between commits in seconds,
# and "wait" to open only when told. Goes on from the state it finds; the stored
# lists only grow, nothing is deleted.
WRITER = (
    CLASSES
    + """
import sys, time
if len(sys.argv) > 4:
    # Started ahead, imported: opens the moment it is told.
    print("ready", flush=True)
    sys.stdin.readline()
tarvex._init(path=sys.argv[1], config={"autocommit": False})
tarvex.open("p")
if tarvex.exists(Holder):
    h = tarvex.fetch(Holder)
else:
    h = Holder()
    h.boxes = [FollowBox() for _ in range(%d)]
    tarvex.commit()
end = time.monotonic() + float(sys.argv[2])
k = h.n
first = k + 1
while time.monotonic() < end:
    k += 1
    b = h.boxes[k %% len(h.boxes)]
    b.blob = blob_of(k)
    b.items.append(k)
    b.d["k"] = k
    b.d[str(k %% 7)] = k
    b.version = k
    h.n = k
    tarvex.commit()
    if k == first:
        print("committing", flush=True)
    time.sleep(float(sys.argv[3]))
"""
    % BOXES
)

exec(CLASSES)


def child_env():
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(tarvex.__file__))
    env["PYTHONPATH"] = os.pathsep.join([HERE, module_dir])
    return env


def start_writer(root, seconds, pause=0.005, report=False):
    """With `report`, the writer says "ready" and waits for a line on its stdin
    before it opens the prefix, and says "committing" after its first commit."""
    extra = ["wait"] if report else []
    pipe = subprocess.PIPE if report else None
    return subprocess.Popen(
        [sys.executable, "-c", WRITER, root, str(seconds), str(pause)] + extra,
        env=child_env(),
        stdin=pipe,
        stdout=pipe,
        text=True,
    )


def go(writer):
    assert writer.stdout.readline() == "ready\n"
    writer.stdin.write("go\n")
    writer.stdin.flush()


def check_box(b, whole):
    """The box's members as read: each a value some commit gave it; with `whole`
    (a state read at one state number) all of the same commit."""
    blob = bytes(b.blob)
    items = list(b.items)
    d = dict(b.d)
    version = b.version
    tag = int.from_bytes(blob[:8], "little") if blob else 0
    if blob:
        assert blob == blob_of(tag)
    assert items == sorted(set(items))
    if whole:
        assert tag == version == (items[-1] if items else 0) == d.get("k", 0)
    return version


def read_all(holder, whole):
    n = holder.n
    versions = [check_box(b, whole) for b in holder.boxes]
    assert len(versions) == BOXES
    if whole:
        assert max(versions) == n
    return n


@pytest.mark.parametrize("through", ["head", "snapshot"])
def test_readers_beside_the_refresh_thread_see_only_whole_values(root, through):
    subprocess.run([sys.executable, "-c", WRITER, root, "0", "0"], env=child_env(), check=True, timeout=60)
    tarvex._init(path=root)
    tarvex.open("p", "r")
    writer = start_writer(root, 2.5)
    errors = []
    reads = [0]
    seen = set()

    def read_once():
        if through == "head":
            return read_all(tarvex.fetch(Holder), whole=False)
        with tarvex.snapshot() as snap:
            return read_all(snap.fetch(Holder), whole=True)

    def reader():
        while writer.poll() is None:
            try:
                seen.add(read_once())
            except Exception as e:  # noqa: BLE001 - every failure is the finding
                errors.append(repr(e))
            reads[0] += 1
            # Room for the refresh thread, which takes the API mutex only when free.
            time.sleep(0.002)

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert writer.wait(timeout=60) == 0
    assert errors[:5] == [], f"{len(errors)} of {reads[0]} reads failed"
    # The reads went on while the refresh thread took commits in.
    assert len(seen) > 3


# argv: root. Follows "p" through wait(), reading each state it reaches whole,
# until the file "stop" appears in the root; prints the states seen and how a
# refresh that could not take a state in reported it.
FOLLOWER = (
    CLASSES
    + """
import os, sys
tarvex._init(path=sys.argv[1])
tarvex.open("p", "r")
print("ready", flush=True)
states = set()
failure = ""
while not os.path.exists(os.path.join(sys.argv[1], "stop")):
    n = tarvex.get_state_num("p")
    try:
        with tarvex.snapshot() as snap:
            for b in snap.fetch(Holder).boxes:
                assert bytes(b.blob) == (blob_of(b.version) if b.version else b"")
        states.add(n)
        tarvex.wait("p", n + 1, 50)
    except RuntimeError as e:
        failure = str(e).splitlines()[0] if str(e) else ""
        break
print(len(states), repr(failure), flush=True)
"""
)


def test_followers_stop_when_told_while_the_writer_is_killed_and_restarted(root):
    subprocess.run([sys.executable, "-c", WRITER, root, "0", "0"], env=child_env(), check=True, timeout=60)
    followers = [
        subprocess.Popen([sys.executable, "-c", FOLLOWER, root], env=child_env(), stdout=subprocess.PIPE, text=True)
        for _ in range(2)
    ]
    for follower in followers:
        assert follower.stdout.readline() == "ready\n"
    rng = random.Random(7)
    writer = start_writer(root, 30, pause=0, report=True)
    go(writer)
    for _ in range(5):
        assert writer.stdout.readline() == "committing\n"
        # The next writer takes over as soon as this one is dead, while the
        # followers are still some states behind.
        successor = start_writer(root, 30, pause=0, report=True)
        assert successor.stdout.readline() == "ready\n"
        time.sleep(rng.random() * 0.3)
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        writer = successor
        writer.stdin.write("go\n")
        writer.stdin.flush()
    assert writer.stdout.readline() == "committing\n"
    writer.send_signal(signal.SIGKILL)
    writer.wait()
    open(os.path.join(root, "stop"), "w").close()
    told = time.monotonic()
    for follower in followers:
        out, _ = follower.communicate(timeout=60)
        assert follower.returncode == 0
        count, failure = out.split(" ", 1)
        assert int(count) >= 1
        # A refresh that could not take a state in says so; nothing else fails.
        assert failure.strip() == "''" or "not taken in after" in failure, failure
    # Told to stop, each follower stopped (a refresh spinning with the
    # interpreter lock held would keep it from looking).
    assert time.monotonic() - told < 10
    # A new process opens the file at once at the last state.
    tarvex._init(path=root)
    tarvex.open("p", "r")
    read_all(tarvex.fetch(Holder), whole=True)
