#!/usr/bin/env python3
"""The walk of side_by_side.py's index case, for a profiler: build once, walk in a
new process.

    python3 bench/index_walk_profile.py build DIR [--indexed 200000]
    valgrind --tool=callgrind --toggle-collect='*PyObjectIterator_iternext*' \\
        python3 bench/index_walk_profile.py walk DIR [--indexed 200000] [--walks 1]

build makes --indexed objects, each entered once under its own int key (keys
shuffled, as side_by_side.py does), committed. walk opens that store read-write,
walks the 10% key range once untimed, then --walks more times, and prints the
seconds per walk. With the toggle above callgrind counts only the iterator's
steps (the index walk and the wrapper made per object); without it, the whole
process (the release of each object too)."""

import argparse
import os
import random
import sys
import time

import tarvex


class _Tagged:
    def __init__(self, v):
        self.v = v


class _Holder:
    def __init__(self, index):
        self.index = index


Tagged = tarvex._wrap_memo_type(_Tagged, py_init_vars=["v"])
Holder = tarvex._wrap_memo_type(_Holder, py_init_vars=["index"])


def index_keys(n):
    keys = list(range(n))
    random.Random(7).shuffle(keys)
    low = n * 45 // 100
    return keys, low, low + n // 10 - 1


def build(root, n):
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("index", autocommit=False)
    keys, _, _ = index_keys(n)
    index = tarvex.index()
    for i, key in enumerate(keys, 1):
        index.add(key, Tagged(key))
        if i % 10_000 == 0:
            tarvex.commit()
    # The index is found again through its tagged holder.
    tarvex.tags(Holder(index)).add("walked-index")
    tarvex.commit()
    index = None
    tarvex.close()


def walk(root, n, walks):
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("index", autocommit=False)
    _, low, high = index_keys(n)
    index = next(iter(tarvex.find("walked-index"))).index
    walked = sum(1 for _ in index.select(low, high))
    assert walked == high - low + 1, walked
    for _ in range(walks):
        start = time.perf_counter()
        walked = sum(1 for _ in index.select(low, high))
        seconds = time.perf_counter() - start
        assert walked == high - low + 1, walked
        print(f"{walked:,} objects walked in {seconds:.4f} s")
    index = None
    tarvex.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["build", "walk"])
    parser.add_argument("dir")
    parser.add_argument("--indexed", type=int, default=200_000)
    parser.add_argument("--walks", type=int, default=1)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    if args.mode == "build":
        build(args.dir, args.indexed)
    else:
        walk(args.dir, args.indexed, args.walks)


if __name__ == "__main__":
    sys.exit(main())
