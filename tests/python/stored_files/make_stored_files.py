"""Writes the prefix kept in this folder, and what it holds (expected.json), with the
module on the path. Run again only to add a new kept store beside the old: a file kept
here is what a build of the past wrote, and must stay as it was."""

import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import tarvex  # noqa: E402
from memo_classes import Box, Item  # noqa: E402
from stored_dump import PREFIX, color, dump  # noqa: E402


def write(path):
    rng = random.Random(20261217)
    tarvex._init(path=path)
    tarvex.open(PREFIX)
    Color = color()
    items = [Item(i, f"item {i}") for i in range(600)]
    for i, item in enumerate(items):
        if i % 3 == 0:
            tarvex.tags(item).add("green")
        if i % 5 == 0:
            tarvex.tags(item).add("blue")
    index = tarvex.index()
    for i, item in enumerate(items):
        index.add(i, item)
    scalars = [None, True, False, 0, -1, 2**62, 2.5, -0.0, "", "text", "ü" * 40, b"", b"\x00\xff" * 30]
    big_set = tarvex.set(rng.sample(range(10**9), 3000) + [f"s{i}" for i in range(500)] + scalars[1:])
    small_set = tarvex.set([1, "two", 3.0, items[0], items[1]])
    table = tarvex.dict({f"k{i}": i * 7 for i in range(1500)})
    table.update({i: Box(f"box {i}") for i in range(200)})
    table.update({"items": tarvex.list(items[:40]), "color": Color.GREEN, "nested": tarvex.dict({"x": small_set})})
    weak = tarvex.weak_set(items[100:400])
    root = Box({
        "first": tarvex.uuid(items[0]),
        "items": tarvex.list(items),
        "scalars": tarvex.tuple(scalars),
        "bytes": tarvex.bytearray(bytes(range(256)) * 3),
        "big_set": big_set,
        "small_set": small_set,
        "table": table,
        "weak": weak,
        "index": index,
        "colors": tarvex.list([Color.RED, Color.BLUE]),
    })
    tarvex.tags(root).add("stored-root")
    tarvex.commit()
    first_state = tarvex.get_state_num(PREFIX, True)
    first = dump()
    # A second state changes each kind, so the first is read from older pages.
    for k in rng.sample(sorted(big_set, key=repr), 400):
        big_set.remove(k)
    big_set.update(range(-1000, 0))
    for i in range(0, 1500, 4):
        del table[f"k{i}"]
    table["color"] = Color.BLUE
    for item in items[100:200]:
        weak.remove(item)
    for i, item in enumerate(items[:300]):
        if i % 3 == 0:
            tarvex.tags(item).remove("green")
        item.a = -i
    for i in range(50):
        index.remove(i, items[i])
    root.value["items"].append(Item(-1, "late"))
    tarvex.commit()
    state = {"first_state": first_state, "first": first, "head": dump()}
    tarvex.close()
    with open(os.path.join(path, "expected.json"), "w") as out:
        json.dump(state, out, separators=(",", ":"), sort_keys=True)


if __name__ == "__main__":
    write(sys.argv[1])
