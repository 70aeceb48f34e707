"""A seeded program over objects spread across many pages, under a page cache small
enough to evict them and a wrapper cache of 128: assignments of ints and of strings
long and short (records over page boundaries), reads, objects made inside nested
atomic sections (pages first written there) that are approved or cancelled, commits,
snapshots of committed states read beside the head, two prefixes, a reopen, and a
reader process of one prefix that holds wrappers and refreshes. Every read is
checked against a plain model."""

import json
import random

import pytest

import tarvex
from memo_classes import Item
from test_wait import start_talking_child

# Holds wrappers across refreshes; for each line (ids) refreshes and prints what it
# reads of them and its state.
READER = """
import json, sys
import tarvex
from memo_classes import Item
tarvex._init(path=sys.argv[1], config={"cache_size": 1 << 16, "lang_cache_size": 128})
tarvex.open("p", "r")
held = {}
for line in sys.stdin:
    uids = json.loads(line)
    tarvex.refresh()
    seen = {}
    for i, uid in enumerate(uids):
        item = held.get(uid) or tarvex.fetch(uid)
        if i % 3 == 0:
            held[uid] = item
        seen[uid] = [item.a, item.b]
    print(json.dumps({"state": tarvex.get_state_num("p", True), "seen": seen}), flush=True)
"""


def value(rng):
    kind = rng.randrange(4)
    if kind == 0:
        return rng.randrange(-(2**40), 2**40)
    if kind == 1:
        return "s" * rng.randrange(0, 40)
    # Long enough to lie over a page boundary, or to fill pages.
    return chr(97 + rng.randrange(26)) * rng.randrange(500, 9000)


class Program:
    def __init__(self, root, seed):
        self.root = root
        self.rng = random.Random(seed)
        self.model = {}
        self.prefix_of = {}
        self.sections = []
        self.held = {}
        self.committed = {}
        self.reader = None

    def start(self):
        tarvex._init(path=self.root, config={"cache_size": 1 << 16, "lang_cache_size": 128})
        tarvex.open("q", autocommit=False)
        tarvex.open("p", autocommit=False)

    def make(self):
        # New objects go to the prefix opened last.
        prefix = "pq"[self.rng.randrange(3) == 0]
        tarvex.open(prefix, autocommit=False)
        a, b = value(self.rng), value(self.rng)
        item = Item(a, b)
        # Tagged, so that it stays when no wrapper holds it.
        tarvex.tags(item).add("kept")
        uid = tarvex.uuid(item)
        # The fields, and whether the object carries the tag "odd".
        self.model[uid] = [a, b, False]
        self.prefix_of[uid] = prefix
        if self.rng.randrange(3) == 0:
            self.held[uid] = item

    def fetch(self, uid):
        return self.held.get(uid) or tarvex.fetch(uid)

    def check(self, uid):
        item = self.fetch(uid)
        assert [item.a, item.b] == self.model[uid][:2], uid

    def check_found(self):
        for prefix in "pq":
            want = sorted(uid for uid, (_, _, odd) in self.model.items() if odd and self.prefix_of[uid] == prefix)
            assert sorted(map(tarvex.uuid, tarvex.find("odd", prefix=prefix))) == want, prefix

    def step(self):
        rng = self.rng
        op = rng.randrange(21)
        uids = list(self.model)
        if op < 3 or not uids:
            self.make()
        elif op < 9:
            uid = rng.choice(uids)
            name = rng.choice("ab")
            v = value(rng)
            setattr(self.fetch(uid), name, v)
            self.model[uid][name == "b"] = v
            if rng.randrange(2):
                self.check(uid)
        elif op < 13:
            for uid in rng.sample(uids, min(len(uids), 6)):
                self.check(uid)
        elif op == 13 and len(self.sections) < 2:
            self.sections.append((tarvex.begin_atomic(), json.dumps(self.model), set(self.held)))
        elif op == 14 and self.sections:
            section, kept, held = self.sections.pop()
            if rng.randrange(2):
                section.close()
            else:
                # The wrappers of objects the cancel takes back go first.
                for uid in set(self.held) - held:
                    del self.held[uid]
                section.cancel()
                self.model = json.loads(kept)
                for uid in rng.sample(list(self.model), min(len(self.model), 10)):
                    self.check(uid)
                self.check_found()
        elif op == 15 and not self.sections:
            self.commit()
        elif op == 16 and self.committed:
            state = rng.choice(list(self.committed))
            q_state, kept = self.committed[state]
            want = json.loads(kept)
            with tarvex.snapshot({"p": state, "q": q_state}) as snap:
                for uid in rng.sample(list(want), min(len(want), 8)):
                    item = snap.fetch(uid)
                    assert [item.a, item.b] == want[uid][:2], (state, uid)
            for uid in rng.sample(uids, min(len(uids), 4)):
                self.check(uid)
        elif op == 17 and self.committed and self.reader:
            self.ask_reader()
        elif op == 18:
            self.held.clear()
        elif op == 19:
            # Tags live in trees whose nodes are kept mapped between operations.
            for uid in rng.sample(uids, min(len(uids), 3)):
                tags = tarvex.tags(self.fetch(uid))
                if self.model[uid][2]:
                    tags.remove("odd")
                else:
                    tags.add("odd")
                self.model[uid][2] = not self.model[uid][2]
            self.check_found()
        else:
            uid = rng.choice(uids)
            self.check(uid)

    def commit(self):
        tarvex.commit()
        self.committed[tarvex.get_state_num("p", True)] = (tarvex.get_state_num("q", True), json.dumps(self.model))

    def ask_reader(self):
        last = max(self.committed)
        want = json.loads(self.committed[last][1])
        in_p = [uid for uid in want if self.prefix_of[uid] == "p"]
        uids = self.rng.sample(in_p, min(len(in_p), 30))
        self.reader.stdin.write(json.dumps(uids) + "\n")
        self.reader.stdin.flush()
        got = json.loads(self.reader.stdout.readline())
        assert got["state"] == last
        assert got["seen"] == {uid: want[uid][:2] for uid in uids}

    def everything(self):
        for uid in self.model:
            self.check(uid)
        self.check_found()


@pytest.mark.parametrize("seed", [3, 17, 29])
def test_objects_over_many_pages_match_a_plain_model(root, seed):
    prog = Program(root, seed)
    prog.start()
    for _ in range(60):
        prog.make()
    prog.commit()
    prog.reader = start_talking_child(READER, root)
    try:
        for n in range(500):
            prog.step()
            if n == 250:
                # Reopened: what the cache held is read again from the file.
                while prog.sections:
                    prog.sections.pop()[0].close()
                prog.commit()
                prog.held.clear()
                tarvex.close()
                prog.start()
                prog.everything()
        while prog.sections:
            prog.sections.pop()[0].close()
        prog.everything()
        prog.commit()
        prog.ask_reader()
    finally:
        prog.reader.stdin.close()
        prog.reader.wait(timeout=60)
