#!/usr/bin/env python3
"""tarvex beside ZODB (FileStorage), sqlite3, LMDB (rows pickled) and plain
objects with __slots__, one workload, one run, rates and ratios.

    python3 bench/side_by_side.py [--objects 100000] [--tagged 1000000] [--indexed 1000000] [--dir DIR]
                                  [--memory [N]]

Cases (objects of three attributes: int, str, float):
  add+commit      create the objects and commit them (LMDB: one write
                  transaction putting every row, pickled with protocol 5 under
                  its 8-byte big-endian key)
  update 1/10     change an attribute of every 10th object and commit (LMDB:
                  one write transaction reading, unpickling, changing and
                  putting each row back)
  cold read       a new process opens the store and reads every attribute of
                  every object (tarvex: through find(Item); LMDB: a cursor
                  walk unpickling every row)
  hot read        the same attributes through the objects still held
                  (sqlite3: the SELECT again; LMDB: the cursor walk again)
  make+tag        --tagged objects made, tag "a" on every 2nd and "b" on every
                  10th, committed (sqlite3: a row each in an objects table and
                  a row per tag in a (tag, object) table, both indexes made,
                  committed; ZODB: an OOBTree of IITreeSets of the ids,
                  committed; plain: the objects and two Python sets)
  tag len/walk    over those objects: len() of the objects having both tags,
                  then a walk of them (tarvex: find(("a", "b")); sqlite3: the
                  (tag, object) table indexed both ways and an INTERSECT; ZODB:
                  intersection of the IITreeSets; plain: Python sets; LMDB:
                  n/a, it has no set operations: its intersection would be
                  plain's Python sets)
  index range     over --indexed objects, each entered once under its own int
                  key (keys shuffled), the objects of a 10% key range walked
                  (tarvex: Index.select(low, high); sqlite3: a (key, object)
                  table indexed on (key, object) and a BETWEEN query; ZODB:
                  an IOBTree's values(low, high); LMDB: 8-byte big-endian keys
                  and a cursor from set_range(low)); each system walks once
                  before the timed walk. tarvex holds no Python object of its
                  own here: with a language cache smaller than the range, each
                  walk unloads the objects again (see --lang-cache-size)
  memory          only with --memory: a new process makes and commits N
                  (default 1,000,000) objects, held (tarvex), or inserts as many
                  rows (sqlite3); its peak and current resident size after the
                  commit, and the size of the store's files

Cold reads are timed inside the new process, from the open to the end of the
walk. Every store commits durably (LMDB with its default sync). Nothing here
asserts a speed: it prints what it measured, and whether each goal was met."""

import argparse
import os
import pickle
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import lmdb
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


def resident_sizes():
    """This process's peak resident size and its resident size now, in bytes."""
    # Not getrusage's ru_maxrss: Linux carries the spawning process's resident
    # size over the exec into it, so a child of this big parent would report
    # the parent's. VmHWM is the peak of this program's own memory.
    with open("/proc/self/status") as status:
        peak_kib = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    return peak_kib * 1024, resident_pages * os.sysconf("SC_PAGE_SIZE")


def store_size(path):
    """The bytes of a store's file, or of all files under its directory."""
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(top, name)) for top, _, names in os.walk(path) for name in names)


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
    t_len, count = timed(lambda: len(tarvex.find(("a", "b"))))
    t_walk, walked = timed(lambda: sum(1 for _ in tarvex.find(("a", "b"))))
    assert count == walked == (n + 9) // 10, (count, walked)
    del objs
    tarvex.close()
    return t_build, t_len, t_walk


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
    index = None  # dropped before the close
    tarvex.close()
    return t_walk


def tarvex_memory(root, n):
    tarvex._init(path=root, config=tarvex_config())
    tarvex.open("items", autocommit=False)
    objs = [Item(*values(i)) for i in range(n)]
    tarvex.commit()
    usage = resident_sizes()  # with the objects still held
    del objs
    tarvex.close()
    return usage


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

    def build():
        tags = OOBTree()
        tags["a"] = IITreeSet(range(0, n, 2))
        tags["b"] = IITreeSet(range(0, n, 10))
        conn.root()["tags"] = tags
        transaction.commit()
        return tags

    t_build, tags = timed(build)
    t_len, count = timed(lambda: len(intersection(tags["a"], tags["b"])))
    t_walk, walked = timed(lambda: sum(1 for _ in intersection(tags["a"], tags["b"])))
    assert count == walked == (n + 9) // 10
    conn.close()
    db.close()
    return t_build, t_len, t_walk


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

    def build():
        # tarvex makes an object for each of the n: here a row stands for it.
        db.execute("CREATE TABLE objects (id INTEGER PRIMARY KEY, v INTEGER)")
        db.execute("CREATE TABLE tags (tag TEXT, obj INTEGER)")
        db.executemany("INSERT INTO objects VALUES (?, ?)", ((i, i) for i in range(n)))
        db.executemany("INSERT INTO tags VALUES (?, ?)", (("a", i) for i in range(0, n, 2)))
        db.executemany("INSERT INTO tags VALUES (?, ?)", (("b", i) for i in range(0, n, 10)))
        db.execute("CREATE INDEX tags_by_tag ON tags (tag, obj)")
        db.execute("CREATE INDEX tags_by_obj ON tags (obj, tag)")
        db.commit()

    t_build, _ = timed(build)
    both = "SELECT obj FROM tags WHERE tag = 'a' INTERSECT SELECT obj FROM tags WHERE tag = 'b'"
    t_len, (count,) = timed(lambda: db.execute(f"SELECT COUNT(*) FROM ({both})").fetchone())
    t_walk, walked = timed(lambda: sum(1 for _ in db.execute(both)))
    assert count == walked == (n + 9) // 10
    db.close()
    return t_build, t_len, t_walk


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


def sqlite_memory(path, n):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)")
    db.executemany("INSERT INTO items VALUES (?, ?, ?, ?)", ((i, *values(i)) for i in range(n)))
    db.commit()
    usage = resident_sizes()
    db.close()
    return usage


# ---- LMDB ------------------------------------------------------------------


def lmdb_key(i):
    return i.to_bytes(8, "big")


def lmdb_row(a, b, c):
    return pickle.dumps((a, b, c), protocol=5)


def lmdb_env(path, n):
    # The map is only reserved address space: room for each row many times over.
    return lmdb.open(path, map_size=(64 << 20) + n * 1024)


def lmdb_walk(env):
    count = 0
    with env.begin() as txn:
        for _, row in txn.cursor():
            a, b, c = pickle.loads(row)
            count += 1
    return count


def lmdb_write(path, n):
    env = lmdb_env(path, n)

    def add():
        with env.begin(write=True) as txn:
            for i in range(n):
                txn.put(lmdb_key(i), lmdb_row(*values(i)))

    t_add, _ = timed(add)

    def update():
        with env.begin(write=True) as txn:
            for i in range(0, n, 10):
                key = lmdb_key(i)
                a, b, c = pickle.loads(txn.get(key))
                txn.put(key, lmdb_row(a + 1, b, c))

    t_update, _ = timed(update)
    t_hot, _ = timed(lambda: lmdb_walk(env))
    env.close()
    return t_add, t_update, t_hot


def lmdb_cold(path):
    env = lmdb.open(path, readonly=True)
    count = lmdb_walk(env)
    env.close()
    return count


def lmdb_index(path, n):
    keys, low, high = index_keys(n)
    env = lmdb_env(path, n)
    with env.begin(write=True) as txn:
        for key in keys:
            txn.put(lmdb_key(key), lmdb_key(key))
    low_key, high_key = lmdb_key(low), lmdb_key(high)

    def walk():
        count = 0
        with env.begin() as txn:
            cursor = txn.cursor()
            # An unplaced cursor would walk from the first key.
            if cursor.set_range(low_key):
                for key, _ in cursor:
                    if key > high_key:
                        break
                    count += 1
        return count

    t_walk, walked = hot_walk(walk)
    assert walked == high - low + 1, walked
    env.close()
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
    def build():
        objs = [PlainItem(i, None, None) for i in range(n)]
        return {objs[i] for i in range(0, n, 2)}, {objs[i] for i in range(0, n, 10)}

    t_build, (a, b) = timed(build)
    t_len, count = timed(lambda: len(a & b))
    t_walk, walked = timed(lambda: sum(1 for _ in a & b))
    assert count == walked == (n + 9) // 10
    return t_build, t_len, t_walk


# ---- the run ---------------------------------------------------------------

COLD = {"tarvex": tarvex_cold, "zodb": zodb_cold, "sqlite": sqlite_cold, "lmdb": lmdb_cold}
MEMORY = {"tarvex": tarvex_memory, "sqlite": sqlite_memory}


def run_child(*args):
    """This script run in a new interpreter with args; its output's words."""
    command = [sys.executable, os.path.abspath(__file__), *args]
    if LANG_CACHE_SIZE:
        command += ["--lang-cache-size", str(LANG_CACHE_SIZE)]
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()


def cold_in_child(kind, path):
    """The cold read timed in a new interpreter: (seconds, objects read)."""
    out = run_child("--cold", kind, path)
    return float(out[0]), int(out[1])


def memory_in_child(kind, path, n):
    """(peak RSS, RSS after the commit, bytes on disk) of a new interpreter
    that stored n objects or rows."""
    peak, current = map(int, run_child("--memory-child", kind, path, str(n)))
    return peak, current, store_size(path)


def child_main(kind, path):
    seconds, count = timed(lambda: COLD[kind](path))
    print(seconds, count)


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def fmt_rate(value):
    return f"{value:>12,.0f}/s"


def column(results, i):
    """The i-th time of each system's results (None stays None)."""
    return {system: None if times is None else times[i] for system, times in results.items()}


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


def memory_report(n, sizes):
    """sizes: system -> (peak RSS, RSS after the commit, bytes on disk)."""
    mib = 1 << 20
    print(f"\nmemory: {n:,} objects made and committed in a new process (sqlite3: rows inserted)")
    print(f"  {'':<8} {'peak RSS':>12} {'RSS after commit':>18} {'on disk':>12}")
    for system, (peak, current, disk) in sizes.items():
        print(f"  {system:<8} {peak / mib:>8.1f} MiB {current / mib:>14.1f} MiB {disk / mib:>8.1f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objects", type=int, default=100_000)
    parser.add_argument("--tagged", type=int, default=1_000_000)
    parser.add_argument("--indexed", type=int, default=1_000_000)
    parser.add_argument("--dir", help="where the stores are made (default: a temporary directory)")
    parser.add_argument("--lang-cache-size", type=int, help="tarvex's lang_cache_size (default: the module's)")
    parser.add_argument(
        "--memory", type=int, nargs="?", const=1_000_000, metavar="N",
        help="also measure the memory and disk used to store N objects (default N: 1,000,000)",
    )
    parser.add_argument("--cold", nargs=2, metavar=("KIND", "PATH"), help=argparse.SUPPRESS)
    parser.add_argument("--memory-child", nargs=3, metavar=("KIND", "PATH", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    global LANG_CACHE_SIZE
    LANG_CACHE_SIZE = args.lang_cache_size
    if args.cold:
        child_main(*args.cold)
        return
    if args.memory_child:
        kind, path, count = args.memory_child
        print(*MEMORY[kind](path, int(count)))
        return

    if args.dir and os.path.isdir(args.dir) and os.listdir(args.dir):
        parser.error(f"--dir {args.dir} is not empty")
    base = args.dir or tempfile.mkdtemp(prefix="tarvex-side-by-side-")
    os.makedirs(base, exist_ok=True)
    paths = {
        "tarvex": os.path.join(base, "tarvex"),
        "zodb": os.path.join(base, "items.fs"),
        "sqlite": os.path.join(base, "items.sqlite"),
        "lmdb": os.path.join(base, "items.lmdb"),
    }
    n, tagged, indexed = args.objects, args.tagged, args.indexed
    print(f"Python {sys.version.split()[0]}, stores under {base}, tarvex lang_cache_size {LANG_CACHE_SIZE or 'default'}")
    try:
        written = {
            "tarvex": tarvex_write(paths["tarvex"], n),
            "zodb": zodb_write(paths["zodb"], n),
            "sqlite": sqlite_write(paths["sqlite"], n),
            "lmdb": lmdb_write(paths["lmdb"], n),
            "plain": plain_write(n),
        }
        cold = {}
        for kind in ("tarvex", "zodb", "sqlite", "lmdb"):
            seconds, count = cold_in_child(kind, paths[kind])
            assert count == n, (kind, count)
            cold[kind] = seconds
        cold["plain"] = None
        tags = {
            "tarvex": tarvex_tags(os.path.join(base, "tarvex-tags"), tagged),
            "zodb": zodb_tags(os.path.join(base, "tags.fs"), tagged),
            "sqlite": sqlite_tags(os.path.join(base, "tags.sqlite"), tagged),
            "lmdb": None,
            "plain": plain_tags(tagged),
        }
        ranges = {
            "tarvex": tarvex_index(os.path.join(base, "tarvex-index"), indexed),
            "zodb": zodb_index(os.path.join(base, "index.fs"), indexed),
            "sqlite": sqlite_index(os.path.join(base, "index.sqlite"), indexed),
            "lmdb": lmdb_index(os.path.join(base, "index.lmdb"), indexed),
            "plain": None,
        }
        if args.memory:
            memory = {
                "tarvex": memory_in_child("tarvex", os.path.join(base, "tarvex-memory"), args.memory),
                "sqlite": memory_in_child("sqlite", os.path.join(base, "memory.sqlite"), args.memory),
            }
    finally:
        if not args.dir:
            shutil.rmtree(base, ignore_errors=True)

    add, update, hot = (column(written, i) for i in range(3))
    report("add + commit", n, add, [
        ("at most sqlite3's time", add["tarvex"] <= add["sqlite"]),
    ])
    report("update every 10th + commit", n // 10, update, [
        ("at most sqlite3's time", update["tarvex"] <= update["sqlite"]),
        ("at most a tenth of ZODB's time", 10 * update["tarvex"] <= update["zodb"]),
    ])
    report("cold read in a new process", n, cold, [
        ("at most sqlite3's time", cold["tarvex"] <= cold["sqlite"]),
    ])
    report("hot read of the objects held (sqlite3: the SELECT again; LMDB: the walk again)", n, hot, [
        ("within 2.5x plain objects", hot["tarvex"] <= 2.5 * hot["plain"]),
    ])
    print(f"  tarvex / plain: {hot['tarvex'] / hot['plain']:.2f}x the time")
    built, tag_len, tag_walk = (column(tags, i) for i in range(3))
    report(f"make, tag and commit {tagged:,} objects", tagged, built, [])
    print("  (sqlite3: a row each and their tag rows, both indexes made; ZODB: the two IITreeSets of ids;"
          " plain: the objects and two sets, nothing committed)")
    result = (tagged + 9) // 10
    report(f"tag query len() over {tagged:,} objects", result, tag_len, [
        ("at most ZODB's time", tag_len["tarvex"] <= tag_len["zodb"]),
    ])
    report(f"tag query walk over {tagged:,} objects", result, tag_walk, [
        ("at most ZODB's time", tag_walk["tarvex"] <= tag_walk["zodb"]),
    ])
    report(f"Index.select of a 10% key range over {indexed:,} entries, walked", indexed // 10, ranges, [
        ("at most sqlite3's time", ranges["tarvex"] <= ranges["sqlite"]),
        ("within 2x ZODB's time", ranges["tarvex"] <= 2 * ranges["zodb"]),
    ])
    if args.memory:
        memory_report(args.memory, memory)


if __name__ == "__main__":
    main()
