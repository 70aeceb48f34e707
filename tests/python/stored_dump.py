"""What a prefix written by an earlier build holds, as plain values: the files kept
in stored_files/ were written by make_stored_files.py, and the test reads them back
through this same walk."""

import tarvex
from memo_classes import Box, Item

PREFIX = "stored"
COLORS = ["RED", "GREEN", "BLUE"]


def color():
    return tarvex._make_enum("StoredColor", COLORS)


def plain(value):
    """A JSON form of a stored value; a memo object by its uuid."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, (bytes, bytearray, tarvex.types.ByteArray)):
        return {"bytes": bytes(value).hex()}
    if tarvex.is_enum_value(value):
        return {"enum": str(value)}
    if isinstance(value, (Box, Item)):
        return {type(value).__name__: tarvex.uuid(value)}
    if isinstance(value, tarvex.types.Dict):
        return {"dict": sorted(([plain(k), plain(v)] for k, v in value.items()), key=repr)}
    if isinstance(value, tarvex.types.WeakSet):
        return {"weak_set": sorted(tarvex.uuid(m) for m in value)}
    if isinstance(value, tarvex.types.Set):
        return {"set": sorted((plain(m) for m in value), key=repr)}
    if isinstance(value, tarvex.types.Tuple):
        return {"tuple": [plain(m) for m in value]}
    if isinstance(value, tarvex.types.List):
        return {"list": [plain(m) for m in value]}
    if isinstance(value, tarvex.types.Index):
        return {"index": [tarvex.uuid(m) for m in value.select()]}
    raise TypeError(f"no plain form for {type(value)!r}")


def members(obj):
    if isinstance(obj, Box):
        return {"value": plain(obj.value)}
    return {"a": plain(obj.a), "b": plain(obj.b)}


def dump(reader=None):
    """Every object's members, and the tag, class and index queries, at `reader` (a
    snapshot) or the head."""
    fetch = reader.fetch if reader else tarvex.fetch
    find = reader.find if reader else tarvex.find
    root = next(iter(find("stored-root")))
    index = root.value["index"]
    return {
        "objects": {tarvex.uuid(x): members(x) for x in [*find(Item), *find(Box)]},
        "green": sorted(tarvex.uuid(x) for x in find("green")),
        "green and blue": sorted(tarvex.uuid(x) for x in find("green", "blue")),
        "items": len(find(Item)),
        "boxes": len(find(Box)),
        "range": [tarvex.uuid(x) for x in index.select(100, 199)],
        "fetched": plain(fetch(root.value["first"], Item)),
    }
