#!/usr/bin/env python3
"""tarvex beside ZODB (FileStorage), sqlite3 and plain objects with __slots__,
one workload, one run, rates and ratios.

    python3 bench/side_by_side.py [--objects 100000] [--tagged 1000000] [--indexed 1000000] [--dir DIR]

Cases (objects of three attributes: int, str, float):
  add+commit      create the objects and commit them
  update 1/10     change an attribute of every 10th object and commit
  cold read       a new process opens the store and reads every attribute of
                  every object (tarvex: through find(Item))
  hot read        the same attributes through the objects still held
  tag len/walk    over --tagged objects, tag "a" on every 2nd and "b" on every
                  10th: len() of the objects having both, then a walk of them
                  (tarvex: find(("a", "b")); sqlite3: a (tag, object) table
                  indexed both ways and an INTERSECT; ZODB: an OOBTree of
                  IITreeSets and intersection; plain: Python sets)
  index range     over --indexed objects, each entered once under its own int
                  key (keys shuffled), the objects of a 10% key range walked
                  (tarvex: Index.select(low, high); sqlite3: a (key, object)
                  table indexed on (key, object) and a BETWEEN query; ZODB:
                  an IOBTree's values(low, high)); each system walks once
                  before the timed walk. tarvex holds no Python object of its
                  own here: with a language cache smaller than the range, each
                  walk unloads the objects again (see --lang-cache-size)

Cold reads are timed inside the new process, from the open to the end of the
walk. Nothing here asserts a speed: it prints what it measured.
"""

import argparse
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import persistent
import tarvex


class _Item:
    def __init__(self, a, b, c):
        self.a = a
        self.b = b
        self.c = c


class _Tagged:
    def __init__(self, v):
        self.v = v


# As a user's decorator would declare them.
Item = tarvex._wrap_memo_type(_Item, py_init_vars=["a", "b", "c"])
Tagged = tarvex._wrap_memo_type(_Tagged, py_init_vars=["v"])


class PlainItem:
    __slots__ = ("a", "b", "c")

    def __init__(self, a, b, c):
        self.a = a
        self.b = b
        self.c = c


def values(i):
    return i, f"item {i}", i * 0.5


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def read_all(objects):
    n = 0
    for x in objects:
        x.a
        x.b
        x.c
        n += 1
    return n


# ---- tarvex ----------------------------------------------------------------

LANG_CACHE_SIZE = None



def tarvex_config():
    config = {"autocommit": False}
    if LANG_CACHE_SIZE:
        config["lang_cache_size"] = LANG_CACHE_SIZE
    return config


def tarvex_write(root, n):
    tarvex._init(path=root, config=tarvex_config())
    tarvex.open("items", autocommit=False)

    def add():
        objs = [Item(*values(i)) for i in range(n)]
        tarvex.commit()
        return objs

    t_add, objs = timed(add)

    def update():
        for x in objs[::10]:
            x.a = x.a + 1
        tarvex.commit()

    t_update, _ = timed(update)
    t_hot, _ = timed(lambda: read_all(objs))
    tarvex.close()
    return t_add, t_update, t_hot


def tarvex_cold(root):
    tarvex._init(path=root)
    tarvex.open("items", "r")
    return read_all(tarvex.find(Item))


def tarvex_tags(root, n):
    tarvex._init(path=root, config=tarvex_config())
    tarvex.open("tags", autocommit=False)

    def build():
        # Untagged objects are held here: the store keeps only what is referenced.
        objs = []
        for i in range(n):
            obj = Tagged(i)
            if i % 2 == 0:
                tarvex.tags(obj).add("a")
            if i % 10 == 0:
                tarvex.tags(obj).add("b")
            objs.append(obj)
        tarvex.commit()
        return objs

    t_build, objs = timed(build)
    print(f"  (tarvex: {n:,} objects made, tagged and committed in {t_build:.1f} s)")
    t_len, count = timed(lambda: len(tarvex.find(("a", "b"))))
    t_walk, walked = timed(lambda: sum(1 for _ in tarvex.find(("a", "b"))))
    assert count == walked == (n + 9) // 10, (count, walked)
    del objs
    tarvex.close()
    return t_len, t_walk


def hot_walk(walk):
    """The seconds of a walk made after a first, untimed one, and its count."""
    walk()
    return timed(walk)


def index_keys(n):
    """The keys 0 .. n-1 in a fixed shuffled order, and the bounds (both
    included) of the 10% key range the case selects."""
    keys = list(range(n))
    random.Random(7).shuffle(keys)
    low = n * 45 // 100
    return keys, low, low + n // 10 - 1


def tarvex_index(root, n):
    tarvex._init(path=root, config=tarvex_config())
    tarvex.open("index", autocommit=False)
    keys, low, high = index_keys(n)

    def build():
        index = tarvex.index()
        for i, key in enumerate(keys, 1):
            index.add(key, Tagged(key))
            # The index holds its pending entries' objects until a commit: a
            # language cache full of held objects makes each new one slower.
            if i % 10_000 == 0:
                tarvex.commit()
        tarvex.commit()
        return index

    t_build, index = timed(build)
    print(f"  (tarvex: {n:,} objects made, indexed and committed in {t_build:.1f} s)")
    t_walk, walked = hot_walk(lambda: sum(1 for _ in index.select(low, high)))
    assert walked == high - low + 1, walked
    del index
    tarvex.close()
    return t_walk


# ---- ZODB ------------------------------------------------------------------


def zodb_open(path, read_only=False):
    import ZODB
    import ZODB.FileStorage

    storage = ZODB.FileStorage.FileStorage(path, read_only=read_only)
    # A cache that holds every object: the hot read reads loaded objects, never
    # ghosts the default 400-object cache made at commit.
    db = ZODB.DB(storage, cache_size=10_000_000)
    return db, db.open()


class ZItem(persistent.Persistent):
    def __init__(self, a, b, c):
        self.a = a
        self.b = b
        self.c = c


def zodb_write(path, n):
    import transaction
    from BTrees.IOBTree import IOBTree

    db, conn = zodb_open(path)
    root = conn.root()

    def add():
        tree = IOBTree()
        root["items"] = tree
        objs = []
        for i in range(n):
            obj = ZItem(*values(i))
            tree[i] = obj
            objs.append(obj)
        transaction.commit()
        return objs

    t_add, objs = timed(add)

    def update():
        for x in objs[::10]:
            x.a = x.a + 1
        transaction.commit()

    t_update, _ = timed(update)
    t_hot, _ = timed(lambda: read_all(objs))
    conn.close()
    db.close()
    return t_add, t_update, t_hot


def zodb_cold(path):
    db, conn = zodb_open(path, read_only=True)
    n = read_all(conn.root()["items"].values())
    conn.close()
    db.close()
    return n


def zodb_tags(path, n):
    import transaction
    from BTrees.IIBTree import IITreeSet, intersection
    from BTrees.OOBTree import OOBTree

    db, conn = zodb_open(path)
    tags = OOBTree()
    tags["a"] = IITreeSet(range(0, n, 2))
    tags["b"] = IITreeSet(range(0, n, 10))
    conn.root()["tags"] = tags
    transaction.commit()
    t_len, count = timed(lambda: len(intersection(tags["a"], tags["b"])))
    t_walk, walked = timed(lambda: sum(1 for _ in intersection(tags["a"], tags["b"])))
    assert count == walked == (n + 9) // 10
    conn.close()
    db.close()
    return t_len, t_walk


class ZTagged(persistent.Persistent):
    def __init__(self, v):
        self.v = v


def zodb_index(path, n):
    import transaction
    from BTrees.IOBTree import IOBTree

    keys, low, high = index_keys(n)
    db, conn = zodb_open(path)
    tree = IOBTree()
    for key in keys:
        tree[key] = ZTagged(key)
    conn.root()["index"] = tree
    transaction.commit()
    t_walk, walked = hot_walk(lambda: sum(1 for _ in tree.values(low, high)))
    assert walked == high - low + 1, walked
    conn.close()
    db.close()
    return t_walk


# ---- sqlite3 ---------------------------------------------------------------


def sqlite_write(path, n):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)")

    def add():
        db.executemany("INSERT INTO items VALUES (?, ?, ?, ?)", ((i, *values(i)) for i in range(n)))
        db.commit()

    t_add, _ = timed(add)

    def update():
        db.executemany("UPDATE items SET a = a + 1 WHERE id = ?", ((i,) for i in range(0, n, 10)))
        db.commit()

    t_update, _ = timed(update)

    def hot():
        count = 0
        for a, b, c in db.execute("SELECT a, b, c FROM items"):
            count += 1
        return count

    t_hot, _ = timed(hot)
    db.close()
    return t_add, t_update, t_hot


def sqlite_cold(path):
    db = sqlite3.connect(path)
    count = 0
    for a, b, c in db.execute("SELECT a, b, c FROM items"):
        count += 1
    db.close()
    return count


def sqlite_tags(path, n):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE tags (tag TEXT, obj INTEGER)")
    rows = [("a", i) for i in range(0, n, 2)] + [("b", i) for i in range(0, n, 10)]
    db.executemany("INSERT INTO tags VALUES (?, ?)", rows)
    db.execute("CREATE INDEX tags_by_tag ON tags (tag, obj)")
    db.execute("CREATE INDEX tags_by_obj ON tags (obj, tag)")
    db.commit()
    both = "SELECT obj FROM tags WHERE tag = 'a' INTERSECT SELECT obj FROM tags WHERE tag = 'b'"
    t_len, (count,) = timed(lambda: db.execute(f"SELECT COUNT(*) FROM ({both})").fetchone())
    t_walk, walked = timed(lambda: sum(1 for _ in db.execute(both)))
    assert count == walked == (n + 9) // 10
    db.close()
    return t_len, t_walk


def sqlite_index(path, n):
    keys, low, high = index_keys(n)
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE entries (key INTEGER, obj INTEGER)")
    db.executemany("INSERT INTO entries VALUES (?, ?)", ((key, key) for key in keys))
    # Covering: the range is answered from the index alone.
    db.execute("CREATE INDEX entries_by_key ON entries (key, obj)")
    db.commit()
    query = "SELECT obj FROM entries WHERE key BETWEEN ? AND ?"
    t_walk, walked = hot_walk(lambda: sum(1 for _ in db.execute(query, (low, high))))
    assert walked == high - low + 1, walked
    db.close()
    return t_walk


# ---- plain objects ---------------------------------------------------------


def plain_write(n):
    t_add, objs = timed(lambda: [PlainItem(*values(i)) for i in range(n)])

    def update():
        for x in objs[::10]:
            x.a = x.a + 1

    t_update, _ = timed(update)
    t_hot, _ = timed(lambda: read_all(objs))
    return t_add, t_update, t_hot


def plain_tags(n):
    objs = [PlainItem(i, None, None) for i in range(n)]
    a = {objs[i] for i in range(0, n, 2)}
    b = {objs[i] for i in range(0, n, 10)}
    t_len, count = timed(lambda: len(a & b))
    t_walk, walked = timed(lambda: sum(1 for _ in a & b))
    assert count == walked == (n + 9) // 10
    return t_len, t_walk


# ---- the run ---------------------------------------------------------------

COLD = {"tarvex": tarvex_cold, "zodb": zodb_cold, "sqlite": sqlite_cold}


def cold_in_child(kind, path):
    """The cold read timed in a new interpreter: (seconds, objects read)."""
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--cold", kind, path],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.split()
    return float(out[0]), int(out[1])


def child_main(kind, path):
    seconds, count = timed(lambda: COLD[kind](path))
    print(seconds, count)


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def fmt_rate(value):
    return f"{value:>12,.0f}/s"


def report(title, n, times, goals):
    """times: system -> seconds (None where the case does not apply)."""
    print(f"\n{title} ({n:,} objects)          rate        time   its time / tarvex's")
    t = times["tarvex"]
    for system, seconds in times.items():
        if seconds is None:
            print(f"  {system:<8} {'n/a':>14}")
            continue
        ratio = "" if system == "tarvex" else f"   {seconds / t:8.2f}"
        print(f"  {system:<8} {fmt_rate(rate(n, seconds))}  {seconds:8.3f} s{ratio}")
    for text, met in goals:
        print(f"  goal: {text}: {'met' if met else 'MISSED'}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objects", type=int, default=100_000)
    parser.add_argument("--tagged", type=int, default=1_000_000)
    parser.add_argument("--indexed", type=int, default=1_000_000)
    parser.add_argument("--dir", help="where the stores are made (default: a temporary directory)")
    parser.add_argument("--lang-cache-size", type=int, help="tarvex's lang_cache_size (default: the module's)")
    parser.add_argument("--cold", nargs=2, metavar=("KIND", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cold:
        child_main(*args.cold)
        return
    global LANG_CACHE_SIZE
    LANG_CACHE_SIZE = args.lang_cache_size

    if args.dir and os.path.isdir(args.dir) and os.listdir(args.dir):
        parser.error(f"--dir {args.dir} is not empty")
    base = args.dir or tempfile.mkdtemp(prefix="tarvex-side-by-side-")
    os.makedirs(base, exist_ok=True)
    paths = {
        "tarvex": os.path.join(base, "tarvex"),
        "zodb": os.path.join(base, "items.fs"),
        "sqlite": os.path.join(base, "items.sqlite"),
    }
    n, tagged, indexed = args.objects, args.tagged, args.indexed
    print(f"Python {sys.version.split()[0]}, stores under {base}, tarvex lang_cache_size {LANG_CACHE_SIZE or 'default'}")
    try:
        written = {
            "tarvex": tarvex_write(paths["tarvex"], n),
            "zodb": zodb_write(paths["zodb"], n),
            "sqlite": sqlite_write(paths["sqlite"], n),
            "plain": plain_write(n),
        }
        cold = {}
        for kind in ("tarvex", "zodb", "sqlite"):
            seconds, count = cold_in_child(kind, paths[kind])
            assert count == n, (kind, count)
            cold[kind] = seconds
        cold["plain"] = None
        tags = {
            "tarvex": tarvex_tags(os.path.join(base, "tarvex-tags"), tagged),
            "zodb": zodb_tags(os.path.join(base, "tags.fs"), tagged),
            "sqlite": sqlite_tags(os.path.join(base, "tags.sqlite"), tagged),
            "plain": plain_tags(tagged),
        }
        ranges = {
            "tarvex": tarvex_index(os.path.join(base, "tarvex-index"), indexed),
            "zodb": zodb_index(os.path.join(base, "index.fs"), indexed),
            "sqlite": sqlite_index(os.path.join(base, "index.sqlite"), indexed),
            "plain": None,
        }
    finally:
        if not args.dir:
            shutil.rmtree(base, ignore_errors=True)

    add = {k: v[0] for k, v in written.items()}
    update = {k: v[1] for k, v in written.items()}
    hot = {k: v[2] for k, v in written.items()}
    report("add + commit", n, add, [
        ("at least 10x ZODB", add["zodb"] >= 10 * add["tarvex"]),
        ("within 1.5x of plain objects", add["tarvex"] <= 1.5 * add["plain"]),
    ])
    report("update every 10th + commit", n // 10, update, [
        ("at least 10x ZODB", update["zodb"] >= 10 * update["tarvex"]),
    ])
    report("cold read in a new process", n, cold, [
        ("at least as fast as sqlite3", cold["tarvex"] <= cold["sqlite"]),
    ])
    report("hot read of the objects held (sqlite3: the SELECT again)", n, hot, [
        ("at least as fast as ZODB's loaded objects", hot["tarvex"] <= hot["zodb"]),
    ])
    print(f"  tarvex / plain: {hot['tarvex'] / hot['plain']:.2f}x the time")
    result = (tagged + 9) // 10
    report(f"tag query len() over {tagged:,} objects", result, {k: v[0] for k, v in tags.items()}, [])
    report(f"tag query walk over {tagged:,} objects", result, {k: v[1] for k, v in tags.items()}, [])
    report(f"Index.select of a 10% key range over {indexed:,} entries, walked", indexed // 10, ranges, [])


if __name__ == "__main__":
    main()
