"""The stored dict and its views: Python's mapping vocabulary over a dict kept
in a prefix."""

import datetime
import decimal
import random
import re

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box, Item

Dict = tarvex.types.Dict

KEYS = [0, 1, -1, -2, 2**40, "a", "b", "", None, b"k", 1.5, datetime.date(2020, 1, 2)]


def reopen_read_only(workspace):
    tarvex.commit()
    tarvex.close()
    tarvex._init(path=workspace)
    tarvex.open("p", "r")


def test_the_types(workspace):
    d = tarvex.dict()
    assert type(d) is Dict and Dict.__name__ == "Dict"
    assert type(iter(d)) is getattr(tarvex.types, "tarvex.DictIterator")
    assert type(d.keys()).__name__ == "Dict" and type(d.keys()) is not Dict
    with pytest.raises(TypeError, match="unhashable"):
        hash(d)


def test_random_operations_agree_with_a_python_dict(workspace, child):
    rng = random.Random(7)
    stored = tarvex.dict({"a": 1})
    native = {"a": 1}
    for step in range(300):
        op = rng.choice(["set", "del", "get", "pop", "setdefault", "update", "clear"])
        key = rng.choice(KEYS)
        value = rng.choice([1, "v", None, 2.5, b"b", step])
        if op == "set":
            stored[key] = value
            native[key] = value
        elif op == "del":
            if key in native:
                del stored[key]
                del native[key]
            else:
                with exactly(KeyError, repr(key)):
                    del stored[key]
        elif op == "get":
            assert stored.get(key) == native.get(key)
            assert stored.get(key, "d") == native.get(key, "d")
        elif op == "pop":
            if key in native or rng.random() < 0.5:
                assert stored.pop(key, "d") == native.pop(key, "d")
            else:
                with exactly(KeyError, "'not found'"):
                    stored.pop(key)
        elif op == "setdefault":
            assert stored.setdefault(key, value) == native.setdefault(key, value)
        elif op == "update":
            pairs = [(rng.choice(KEYS), step) for _ in range(rng.randint(0, 3))]
            stored.update(pairs, kw=step)
            native.update(pairs, kw=step)
        elif op == "clear" and rng.random() < 0.1:
            stored.clear()
            native.clear()
        assert len(stored) == len(native), step
        assert stored == native and not (stored != native)
        assert (key in stored) == (key in native)
        assert dict(stored.items()) == native
        assert list(stored.keys()) == list(stored) and len(stored.values()) == len(native)
        assert [stored[k] for k in stored] == list(stored.values())

    holder = Item(stored, None)
    tarvex.commit()
    out = child.run(
        """
        import sys, datetime
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        d = tarvex.fetch(sys.argv[1]).a
        print(type(d).__name__, sorted(map(repr, d.items())))
        """,
        tarvex.uuid(holder),
    ).stdout
    assert out == f"Dict {sorted(map(repr, native.items()))}\n"


def test_a_native_dict_stored_as_a_member_becomes_a_stored_dict(workspace):
    holder = Box({"a": 1, "nested": {"b": [1, 2]}})
    d = holder.value
    assert type(d) is Dict and type(d["nested"]) is Dict and d["a"] == 1
    assert type(d["nested"]["b"]).__name__ == "List"


@pytest.mark.parametrize(
    "value",
    [{2**70: 1}, {"a": {2**70: 1}}, {2**70}, {"a": {-(2**70)}}],
    ids=repr,
)
def test_a_native_container_whose_key_is_out_of_range_fails_as_the_key_does(workspace, value):
    holder = Box(None)
    with exactly(OverflowError, "int too big to convert"):
        holder.value = value
    assert holder.value is None


@pytest.mark.parametrize(
    "key",
    [
        None,
        0,
        0.0,
        False,
        -1,
        -2,
        "text",
        b"bytes",
        datetime.date(2020, 5, 17),
        datetime.datetime(2021, 1, 2, 3, 4, 5, 6000),
        datetime.datetime(2021, 1, 2, 3, 4, 5, 6000, tzinfo=datetime.timezone.utc),
        datetime.time(12, 30),
        decimal.Decimal("12.50"),
    ],
    ids=repr,
)
def test_keys_of_every_kind_are_found_and_read_back(workspace, child, key):
    d = tarvex.dict()
    d[key] = "v"
    assert d[key] == "v" and key in d and list(d) == [key]
    holder = Item(d, None)
    tarvex.commit()
    out = child.run(
        """
        import sys, datetime
        from decimal import Decimal
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        d = tarvex.fetch(sys.argv[1]).a
        key = eval(sys.argv[2])
        print(repr(list(d)), d[key])
        """,
        tarvex.uuid(holder),
        repr(key),
    ).stdout
    assert out == f"{[key]!r} v\n"


def test_tuple_keys_are_found_by_value(workspace):
    d = tarvex.dict()
    d[(1, 2)] = "a"
    d[(2, 1)] = "b"
    d[(None, ("x", -1))] = "c"
    assert d[(1, 2)] == "a" and d[(2, 1)] == "b" and d[(None, ("x", -1))] == "c" and len(d) == 3
    del d[(2, 1)]
    assert (2, 1) not in d and d.get((1, 2)) == "a"
    assert d == {(1, 2): "a", (None, ("x", -1)): "c"} and d != {(1, 2): "a"}


def test_memo_objects_as_keys_and_values_also_of_another_prefix(workspace):
    here = Item(1, 2)
    d = tarvex.dict()
    d[here] = "here"
    tarvex.open("q")
    there = Box("there")
    d[there] = there
    tarvex.open("p")
    assert d[here] == "here" and d[there] is there and len(d) == 2
    assert Item(0, 0) not in d


def test_stored_collections_of_another_prefix_as_values(workspace):
    d = tarvex.dict()
    tarvex.open("q")
    empty, full, filled_set = tarvex.dict(), tarvex.dict(a=1), tarvex.set([1])
    d["empty"] = empty
    with exactly(RuntimeError, "Dict with items cannot be moved to another fixture\n"):
        d["full"] = full
    with exactly(RuntimeError, "Set with items cannot be moved to another fixture\n"):
        d["set"] = filled_set
    assert list(d) == ["empty"] and d["empty"] == {} and full == {"a": 1}


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: tarvex.set([1]), "Set with items cannot be moved to another fixture"),
        (lambda: tarvex.dict(a=1), "Dict with items cannot be moved to another fixture"),
        (lambda: tarvex.weak_set([Item(1, 2)]), "WeakSet with items cannot be moved to another fixture"),
    ],
)
def test_a_collection_with_items_is_refused_as_a_member_of_another_prefix(manual_workspace, make, text):
    held = Item(0, 0)
    full = make()
    tarvex.open("q")
    box = Item(None, None)
    with pytest.raises(AttributeError, match=re.escape(text) + r"\n: \n\Z"):
        box.a = full
    assert box.a is None and len(full) == 1 and held.a == 0


def test_a_dict_of_another_prefix_fills_one_with_copies_of_its_tuples(workspace):
    source = tarvex.dict({(1, 2): (3, (4, "x")), "plain": 1})
    holder = Box(source)
    tarvex.open("q")
    made = tarvex.dict(source)
    updated = tarvex.dict()
    updated.update(source)
    for d in (made, updated):
        assert len(d) == 2 and d["plain"] == 1
        assert sorted(type(k).__name__ for k in d) == ["Tuple", "str"]


def test_a_hash_of_minus_one_is_a_hash_like_any_other(workspace):
    d = tarvex.dict()
    d[-1] = "minus one"
    d[-2] = "minus two"
    assert d[-1] == "minus one" and d[-2] == "minus two"
    d[(1, -1)] = 1
    assert d[(1, -1)] == 1


def test_pop_and_clear_take_the_fixture_lock(workspace, child):
    holder = Box(tarvex.dict({"a": 1, "b": 2}))
    uid = tarvex.uuid(holder)
    tarvex.commit()
    tarvex.close()
    # A change by pop reaches the file through the auto-commit alone: the
    # process ends without closing.
    child.run(
        """
        import os, sys, time
        import tarvex
        import memo_classes
        tarvex._init(path=".", config={"autocommit": True, "autocommit_interval": 50})
        tarvex.open("p")
        holder = tarvex.fetch(sys.argv[1])
        assert holder.value.pop("a") == 1
        time.sleep(1.5)
        os._exit(0)
        """,
        uid,
    )
    out = child.run(
        """
        import sys
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(sorted(tarvex.fetch(sys.argv[1]).value.items()))
        """,
        uid,
    ).stdout
    assert out == "[('b', 2)]\n"


def test_read_only_prefix_reads_work_and_writes_are_refused(workspace):
    holder = Box(tarvex.dict({"a": 1, "b": 2}))
    uid = tarvex.uuid(holder)
    reopen_read_only(workspace)
    d = tarvex.fetch(uid).value
    assert d["a"] == 1 and d.get("b") == 2 and d.get("x", 3) == 3 and len(d) == 2 and "a" in d
    assert sorted(d) == ["a", "b"] and sorted(d.items()) == [("a", 1), ("b", 2)] and len(d.values()) == 2
    assert d == {"a": 1, "b": 2} and repr(d) in ("{'a': 1, 'b': 2}", "{'b': 2, 'a': 1}")
    for write in (
        lambda: d.__setitem__("c", 3),
        lambda: d.__delitem__("a"),
        lambda: d.pop("a"),
        lambda: d.clear(),
        lambda: d.update(c=3),
        lambda: d.setdefault("c", 3),
        lambda: d.copy(),
        lambda: tarvex.dict(),
        lambda: d.fromkeys([1]),
    ):
        with exactly(RuntimeError, "Cannot modify read-only prefix: p\n"):
            write()
    assert d.setdefault("a", 5) == 1
    assert sorted(d.items()) == [("a", 1), ("b", 2)]


EDGES = [
    (lambda d: d["missing"], KeyError, "'missing'"),
    (lambda d: d[[1]], KeyError, "'Cannot get hash for key: [1]'"),
    (lambda d: d.__setitem__([1], 1), TypeError, "Unable to find hash function for key of type: list"),
    (lambda d: d.__delitem__([1]), TypeError, "Unable to find hash function for key of type: list"),
    (lambda d: d.__delitem__("x"), KeyError, "'x'"),
    (lambda d: [1] in d, TypeError, "unhashable type: 'list'"),
    (lambda d: d.get([1]), TypeError, "unhashable type: 'list'"),
    (lambda d: d.pop([1], 0), TypeError, "unhashable type: 'list'"),
    (lambda d: d.pop([1]), KeyError, "'not found'"),
    (lambda d: d.pop("x"), KeyError, "'not found'"),
    (lambda d: d.setdefault([1]), KeyError, "'Cannot get hash for key: [1]'"),
    (lambda d: d.get(), TypeError, " get expected at least 1 argument"),
    (lambda d: d.get(1, 2, 3), TypeError, "get expected at most 2 arguments"),
    (lambda d: d.pop(), TypeError, "pop expected at least 1 argument"),
    (lambda d: d.pop(1, 2, 3), TypeError, "pop expected at most 2 arguments"),
    (lambda d: d.fromkeys(), TypeError, " fromkeys expected at least 1 argument"),
    (lambda d: d.fromkeys(1, 2, 3), TypeError, "fromkeys expected at most 2 arguments"),
    (lambda d: d.fromkeys(5), TypeError, "argument must be a sequence or dict"),
    (lambda d: d.setdefault(), TypeError, "setdefault expected at least 1 argument"),
    (lambda d: d.setdefault(1, 2, 3), TypeError, "setdefault expected at most 2 arguments"),
    (lambda d: d.update([1]), ValueError, "dictionary update sequence element #0 has length 1; 2 is required"),
    (lambda d: d.update([(1, 2, 3)]), ValueError, "dictionary update sequence element #0 has length 1; 2 is required"),
    (lambda d: d.update([], []), TypeError, "dict expected at most 1 argument"),
    (lambda d: d.update(5), TypeError, "argument must be a sequence or dict"),
    (lambda d: tarvex.dict([], []), TypeError, "dict expected at most 1 argument"),
    (lambda d: d < {}, TypeError, "'<' not supported between instances of 'Dict' and 'dict'"),
]


@pytest.mark.parametrize("call, exc, text", EDGES)
def test_edges(workspace, call, exc, text):
    d = tarvex.dict(k="v")
    with exactly(exc, text):
        call(d)
    assert d == {"k": "v"}


def test_answers_of_the_edge_list(workspace):
    d = tarvex.dict()
    assert repr(d) == "{}" and d.get("x") is None
    d.update([("a", 1), ("b", 2)], b=3)
    assert d == {"a": 1, "b": 3} and d == tarvex.dict(a=1, b=3)
    assert (d == [1]) is False and d != {"a": 1}
    kept = d.setdefault("l", [1, 2])
    assert type(kept).__name__ == "List" and kept is d["l"]
    made = d.fromkeys(["x", "y"])
    assert made == {"x": None, "y": None} and len(d) == 3
    assert d.fromkeys("ab", 0) == {"a": 0, "b": 0}
    assert str(tarvex.dict(a=1)) == "{'a': 1}"


def test_the_text_of_a_dict_that_holds_itself(workspace):
    d = tarvex.dict()
    d["self"] = d
    assert d["self"] is d and repr(d) == "{'self': {...}}"
    l = tarvex.list([1])
    d = tarvex.dict(l=l)
    l.append(d)
    assert repr(d) == "{'l': [1, {...}]}" and repr(l) == "[1, {'l': [...]}]"


def test_fromkeys_and_the_makers_use_the_current_prefix_and_copy_the_dicts(workspace):
    d = tarvex.dict(a=1)
    tarvex.open("q")
    copy = d.copy()
    made = d.fromkeys([1])
    tarvex.close("p")
    with pytest.raises(RuntimeError):
        len(copy)
    assert len(made) == 1


def test_an_unbound_dict_and_view_refuse_every_use(workspace):
    d = Dict()
    calls = (
        len,
        list,
        repr,
        lambda x: x["a"],
        lambda x: x.get("a"),
        lambda x: x.keys(),
        lambda x: x == 5,
        lambda x: x < {},
        lambda x: x.fromkeys([1]),
    )
    for call in calls:
        with exactly(RuntimeError, "Instance of type: tvx::object_model::Dict is no longer accessible\n"):
            call(d)
    view = type(tarvex.dict().keys())()
    for call in (len, list):
        with exactly(RuntimeError, "Instance of type: tvx::object_model::DictView is no longer accessible\n"):
            call(view)


def test_views_follow_the_dict_and_keep_it_alive(workspace):
    d = tarvex.dict(a=1, b=2)
    keys, values, items = d.keys(), d.values(), d.items()
    d["c"] = 3
    assert len(keys) == 3
    assert list(items) == list(zip(keys, values))
    assert all(type(pair) is tuple and len(pair) == 2 for pair in items)
    assert "a" in keys and ("a", 1) in items
    del d
    assert sorted(keys) == ["a", "b", "c"]


def test_iteration_follows_the_changes(workspace):
    d = tarvex.dict({10: 0, 20: 0, 30: 0})
    seen = []
    for k in d:
        seen.append(k)
        if k == 10:
            d[1000] = 0
    assert seen == [10, 20, 30, 1000]
    seen = []
    for k in d.keys():
        seen.append(k)
        if k == 10:
            d[2000] = 0
    assert seen == [10, 20, 30, 1000, 2000]
    seen = []
    for k in d:
        seen.append(k)
        if k == 10:
            del d[20]
    assert seen[0] == 10 and 20 not in seen


def enum_values_of_prefix_q(name):
    tarvex.open("q")
    enum = tarvex._make_enum(name, ["DARK", "LIGHT"], prefix="q")
    values = enum.DARK, enum.LIGHT
    tarvex.open("p")
    return values


def test_an_enum_value_of_another_prefix_finds_the_same_named_value(workspace):
    dark, light = enum_values_of_prefix_q("DictTestShade")
    d = tarvex.dict()
    d[dark] = "dark"
    assert d[dark] == "dark" and dark in d and d.get(dark) == "dark" and light not in d
    assert d.pop(dark) == "dark" and len(d) == 0


def test_an_enum_value_of_another_prefix_inside_a_tuple_key(workspace):
    dark, light = enum_values_of_prefix_q("DictTestTupleShade")
    d = tarvex.dict()
    d[(light, 1)] = "light"
    assert d[(light, 1)] == "light" and (light, 1) in d and ((light, (dark,)), 2) not in d


def test_a_reader_sees_the_changes_another_process_commits(workspace, child):
    holder = Box(tarvex.dict(a=1, b=2))
    uid = tarvex.uuid(holder)
    reopen_read_only(workspace)
    d = tarvex.fetch(uid).value
    assert d["a"] == 1
    child.run(
        """
        import sys
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p")
        holder = tarvex.fetch(sys.argv[1])
        holder.value["a"] = "new"
        del holder.value["b"]
        tarvex.commit()
        """,
        uid,
    )
    # A read does not look at the file: the commit is taken in by a refresh.
    tarvex.refresh()
    assert d["a"] == "new" and "b" not in d and len(d) == 1 and list(d.items()) == [("a", "new")]


def test_a_loop_over_a_view_goes_on_across_a_commit(workspace):
    d = tarvex.dict({i: str(i) for i in range(50)})
    holder = Box(d)
    it = iter(d.items())
    seen = [next(it) for _ in range(10)]
    tarvex.commit()
    seen += list(it)
    assert sorted(seen) == [(i, str(i)) for i in range(50)]


def test_a_dict_of_a_closed_prefix_is_refused_not_read(workspace):
    tarvex.open("q")
    d = tarvex.dict(a=1)
    keys = d.keys()
    started = [iter(d), iter(d.items()), iter(d.values())]
    tarvex.commit()
    tarvex.close("q")
    calls = [
        len,
        repr,
        list,
        lambda x: x["a"],
        lambda x: "a" in x,
        lambda x: x == {"a": 1},
        lambda x: x.get("a"),
        lambda x: x.keys(),
        lambda x: x.copy(),
        lambda x: x.__setitem__("b", 2),
        lambda x: len(keys),
        lambda x: list(keys),
    ]
    calls += [lambda x, it=it: next(it) for it in started]
    for call in calls:
        with exactly(RuntimeError, "Object instance inaccessible\n"):
            call(d)


TEXT_KEYS = ["", "a", "key-000001", "é", "naïve", "日本語", "emoji \U0001F600", "x" * 300]


def test_text_keys_are_found_by_an_equal_str_and_only_by_it(workspace, child):
    d = tarvex.dict({key: i for i, key in enumerate(TEXT_KEYS)})
    s = tarvex.set(TEXT_KEYS)
    for i, key in enumerate(TEXT_KEYS):
        # A str made anew (not the stored one's object), and near misses.
        same = "".join(list(key))
        assert d[same] == i and same in s
        for other in (key + "!", key[:-1] + "?" if key else "?", key.upper() + "\u0301"):
            if other not in TEXT_KEYS:
                assert other not in d and other not in s
    holder = Item(d, s)
    tarvex.commit()
    out = child.run(
        """
        import sys
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        holder = tarvex.fetch(sys.argv[1])
        keys = eval(sys.argv[2])
        print(all(holder.a[k] == i and k in holder.b for i, k in enumerate(keys)))
        """,
        tarvex.uuid(holder),
        repr(TEXT_KEYS),
    ).stdout
    assert out == "True\n"
