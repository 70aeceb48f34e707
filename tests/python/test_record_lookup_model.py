"""Seeded model of objects of many record sizes made, deleted, fetched by uuid
and walked, with sections cancelled and approved, commits, reopens and a
long-lived reader refreshing: every answer is the one a plain map gives. Records
of many sizes fill many groups of the allocator, and fetches in uuid order after
the wrappers are dropped ask it for run after run of records near each other."""

import gc
import json
import random
import subprocess
import sys
import os

import pytest

import tarvex
from conftest import HERE, closing_sections, exactly, on_threads
from memo_factory import fields, memo_type

DELETED = "Invalid UUID or object has been deleted\n"

READER = r"""
import json, sys
import tarvex
from memo_factory import fields, memo_type
Box = memo_type("Box", fields("v"))
tarvex._init(path=".")
tarvex.open("p", "r")
for line in sys.stdin:
    asked = json.loads(line)
    tarvex.refresh()
    tarvex.clear_cache()
    seen = {tarvex.uuid(o): o.v for o in tarvex.find("k")}
    fetched = {}
    for uid in asked:
        fetched[uid] = tarvex.fetch(uid).v if tarvex.exists(uid) else None
    print(json.dumps([seen, fetched]), flush=True)
"""


@pytest.fixture(autouse=True)
def open_sections(root, monkeypatch):
    yield from closing_sections(monkeypatch)


def value(rng):
    # Lengths over a wide range: records of many unit sizes.
    return "x" * rng.randrange(1, 400) + str(rng.randrange(1000))


def check(live, gone, rng, whole):
    tarvex.clear_cache()
    gc.collect()
    uids = sorted(live) if whole else sorted(rng.sample(sorted(live), min(len(live), 40)))
    for uid in uids:
        assert tarvex.exists(uid), uid
        assert tarvex.fetch(uid).v == live[uid], uid
    for uid in rng.sample(sorted(gone), min(len(gone), 10)):
        assert not tarvex.exists(uid), uid
        with exactly(RuntimeError, DELETED):
            tarvex.fetch(uid)
    if whole:
        assert {tarvex.uuid(o): o.v for o in tarvex.find("k")} == live


@pytest.mark.parametrize("seed", [3, 17])
def test_lookups_follow_makes_deletes_sections_and_a_reader(workspace, seed):
    rng = random.Random(seed)
    Box = memo_type("Box", fields("v"))
    # live: committed-or-pending objects as this process sees them.
    live, gone = {}, set()
    committed = {}
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE, os.path.dirname(os.path.abspath(tarvex.__file__))])
    tarvex.commit()
    reader = subprocess.Popen(
        [sys.executable, "-c", READER], cwd=workspace, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )

    def ask_reader():
        asked = sorted(committed) + sorted(rng.sample(sorted(gone), min(len(gone), 10)))
        reader.stdin.write(json.dumps(asked) + "\n")
        reader.stdin.flush()
        seen, fetched = json.loads(reader.stdout.readline())
        assert seen == committed
        assert fetched == {uid: committed.get(uid) for uid in asked}

    def make(n):
        for _ in range(n):
            o = Box(value(rng))
            tarvex.tags(o).add("k")
            uid = tarvex.uuid(o)
            live[uid] = o.v
            # An object a cancel or a reopen took back may give its uuid again.
            gone.discard(uid)

    def delete(n):
        for uid in rng.sample(sorted(live), min(n, len(live))):
            o = tarvex.fetch(uid)
            tarvex.tags(o).remove("k")
            tarvex.delete(o)
            del o
            del live[uid]
            gone.add(uid)

    def change(n):
        for uid in rng.sample(sorted(live), min(n, len(live))):
            o = tarvex.fetch(uid)
            o.v = value(rng)
            live[uid] = o.v

    try:
        make(150)
        tarvex.commit()
        committed = dict(live)
        for step in range(60):
            kind = rng.randrange(100)
            if kind < 30:
                make(rng.randrange(1, 20))
            elif kind < 50:
                delete(rng.randrange(1, 12))
            elif kind < 60:
                change(rng.randrange(1, 8))
            elif kind < 80:
                # A section cancelled or approved over makes, deletes and changes,
                # with lookups inside it.
                before, before_gone = dict(live), set(gone)
                section = tarvex.begin_atomic()
                make(rng.randrange(0, 10))
                made = set(live) - set(before)
                delete(rng.randrange(0, 8))
                change(rng.randrange(0, 5))
                check(live, gone, rng, whole=False)
                if rng.randrange(2):
                    section.cancel()
                    live, gone = before, before_gone | made
                else:
                    section.close()
            elif kind < 85:
                # A close commits what is pending.
                tarvex.close()
                committed = dict(live)
                tarvex._init(path=workspace)
                tarvex.open("p")
                Box = memo_type("Box", fields("v"))
                ask_reader()
            if kind >= 85 or rng.randrange(4) == 0:
                tarvex.commit()
                committed = dict(live)
                ask_reader()
            check(live, gone, rng, whole=step % 10 == 0)
        tarvex.commit()
        committed = dict(live)
        ask_reader()
        check(live, gone, rng, whole=True)
    finally:
        reader.stdin.close()
        reader.wait(timeout=60)


def test_fetches_on_one_thread_follow_deletes_and_makes_on_another(workspace):
    # Lookups on one thread build copies of the allocator's groups; the other
    # thread frees and takes units between them, the interpreter switching often.
    rng = random.Random(5)
    Box = memo_type("Box", fields("v"))
    stable = {}
    for _ in range(200):
        o = Box(value(rng))
        tarvex.tags(o).add("k")
        stable[tarvex.uuid(o)] = o.v
    doomed = []
    for _ in range(200):
        o = Box(value(rng))
        tarvex.tags(o).add("k")
        doomed.append(tarvex.uuid(o))
    del o
    tarvex.commit()
    deleted = []
    failures = []

    def writer():
        wrng = random.Random(6)
        try:
            for i, uid in enumerate(doomed):
                o = tarvex.fetch(uid)
                tarvex.tags(o).remove("k")
                tarvex.delete(o)
                del o
                deleted.append(uid)
                # New units of many sizes, some in the space just freed.
                n = Box(value(wrng))
                del n
                if i % 25 == 0:
                    tarvex.commit()
        except BaseException as exc:
            failures.append(exc)

    def fetcher():
        frng = random.Random(7)
        try:
            for _ in range(15):
                tarvex.clear_cache()
                for uid in sorted(stable):
                    assert tarvex.fetch(uid).v == stable[uid], uid
                for uid in frng.sample(deleted, min(len(deleted), 20)):
                    assert not tarvex.exists(uid), uid
        except BaseException as exc:
            failures.append(exc)

    on_threads(lambda role: role(), [(writer,), (fetcher,)], 1e-5)
    assert failures == []
    assert len(deleted) == len(doomed)
    tarvex.commit()
    tarvex.clear_cache()
    assert {tarvex.uuid(o): o.v for o in tarvex.find("k")} == stable
