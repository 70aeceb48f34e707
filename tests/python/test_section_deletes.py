"""delete inside atomic sections: a cancel leaves the object, its uuid, tags,
`find` results, reference counts and the Python object held as they were before
the section began; an approve keeps the deletion, inside the section too."""

import gc
import json
import os
import random

import pytest

import tarvex
from conftest import closing_sections, exactly
from memo_factory import fields, memo_type

EXPIRED = "Memo instance expired"
DELETED = "Invalid UUID or object has been deleted\n"
REFERENCED = "Cannot delete a memo object with references\n"


@pytest.fixture(autouse=True)
def open_sections(root, monkeypatch):
    yield from closing_sections(monkeypatch)


def gone(uid):
    assert not tarvex.exists(uid)
    with exactly(RuntimeError, DELETED):
        tarvex.fetch(uid)


def expired(obj):
    with exactly(tarvex.ReferenceError, EXPIRED):
        obj.v


def uids(result):
    return sorted(tarvex.uuid(o) for o in result)


# ---- the forms, one table ----


def committed(Box, root):
    y = Box(5)
    tarvex.commit()
    return y


def committed_tagged_untagged_in_the_section(Box, root):
    # The delete flushes the buffered removal inside the section.
    y = Box(5)
    tarvex.tags(y).add("kept")
    tarvex.commit()
    return tarvex.fetch(tarvex.uuid(y))


def uncommitted(Box, root):
    return Box(5)


def fetched_after_a_reopen(Box, root):
    y = Box(5)
    uid = tarvex.uuid(y)
    tarvex.commit()
    tarvex.close()
    del y
    gc.collect()
    tarvex._init(path=root)
    tarvex.open("p")
    return tarvex.fetch(uid)


@pytest.mark.parametrize(
    "make, untag",
    [
        (committed, False),
        (committed_tagged_untagged_in_the_section, True),
        (uncommitted, False),
        (fetched_after_a_reopen, False),
    ],
)
def test_a_cancelled_delete_leaves_everything_as_it_was(workspace, child, make, untag):
    Box = memo_type("Box", fields("v"))
    y = make(Box, workspace)
    uid = tarvex.uuid(y)
    tags_before = uids(tarvex.find("kept"))
    section = tarvex.begin_atomic()
    if untag:
        tarvex.tags(y).remove("kept")
    tarvex.delete(y)
    gone(uid)
    expired(y)
    assert uids(tarvex.find(Box)) == []
    section.cancel()
    assert tarvex.exists(uid)
    assert tarvex.fetch(uid) is y
    assert y.v == 5 and tarvex.uuid(y) == uid
    assert uids(tarvex.find(Box)) == [uid]
    assert uids(tarvex.find("kept")) == tags_before
    assert tarvex.getrefcount(y) == (1 if untag else 0)
    # Usable as before: changed, committed, read back in a new process.
    y.v = 6
    tarvex.commit()
    out = child.run(
        """
        import sys
        import tarvex
        from memo_factory import fields, memo_type
        memo_type("Box", fields("v"))
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(tarvex.fetch(sys.argv[1]).v, len(tarvex.find("kept")))
        """,
        uid,
    )
    assert out.stdout.split() == ["6", str(len(tags_before))]


def test_an_object_back_from_a_cancelled_delete_goes_when_let_go_of(workspace):
    Box = memo_type("Box", fields("v"))
    y = Box(5)
    uid = tarvex.uuid(y)
    tarvex.commit()
    for _ in range(2):
        section = tarvex.begin_atomic()
        tarvex.delete(y)
        section.cancel()
    assert tarvex.getrefcount(y) == 0
    # Held by nothing but Python, as before the sections: the next commit drops it.
    del y
    gc.collect()
    tarvex.commit()
    gone(uid)
    assert len(tarvex.find(Box)) == 0


@pytest.mark.parametrize("sections", [0, 1, 2])
def test_an_object_back_from_a_cancelled_delete_goes_with_its_last_reference(workspace, sections):
    Box = memo_type("Box", fields("v"))
    y, holder = Box(5), Box(None)
    uid = tarvex.uuid(y)
    tarvex.commit()
    for _ in range(sections):
        section = tarvex.begin_atomic()
        tarvex.delete(y)
        section.cancel()
    holder.v = y
    tarvex.commit()
    del y
    gc.collect()
    # Held by Python no more: the reference was its last hold.
    holder.v = None
    gone(uid)


def test_an_approved_delete_is_kept_inside_after_and_in_a_new_process(workspace, child):
    Box = memo_type("Box", fields("v"))
    y, kept = Box(5), Box(6)
    uid = tarvex.uuid(y)
    tarvex.commit()
    section = tarvex.begin_atomic()
    tarvex.delete(y)
    # The record's space waits for the section's end: no new object opens it.
    gone(uid)
    assert uids(tarvex.find(Box)) == [tarvex.uuid(kept)]
    section.close()
    gone(uid)
    expired(y)
    tarvex.commit()
    gone(uid)
    out = child.run(
        """
        import sys
        import tarvex
        from memo_factory import fields, memo_type
        Box = memo_type("Box", fields("v"))
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(tarvex.exists(sys.argv[1]), len(tarvex.find(Box)))
        """,
        uid,
    )
    assert out.stdout.split() == ["False", "1"]


def test_an_object_made_and_deleted_in_a_cancelled_section_stays_gone(workspace):
    Box = memo_type("Box", fields("v"))
    section = tarvex.begin_atomic()
    n = Box(1)
    uid = tarvex.uuid(n)
    tarvex.delete(n)
    section.cancel()
    gone(uid)
    expired(n)
    assert len(tarvex.find(Box)) == 0


# Where an instance a cancel took back may be handed over as a value: each is
# refused as its reads are, and what it would have been stored in is unchanged.
HANDED_OVER = [
    ("a field", lambda holder, n: setattr(holder, "r", n)),
    ("a tuple", lambda holder, n: setattr(holder, "r", (1, n))),
    ("a list", lambda holder, n: setattr(holder, "r", [n])),
    ("a dict", lambda holder, n: setattr(holder, "r", {"k": n})),
    ("a stored list", lambda holder, n: holder.items.append(n)),
    ("a constructor", lambda holder, n: memo_type("Holds", fields("r"))(n)),
]


@pytest.mark.parametrize("where, hand_over", HANDED_OVER, ids=[c[0] for c in HANDED_OVER])
def test_an_object_made_in_a_cancelled_section_is_refused_as_a_value(workspace, where, hand_over):
    Box = memo_type("Box", fields("v"))
    holder = memo_type("Holder", fields("r"))(0)
    holder.items = tarvex.list()
    tarvex.commit()
    section = tarvex.begin_atomic()
    n = Box(1)
    section.cancel()
    with exactly(tarvex.ReferenceError, EXPIRED):
        hand_over(holder, n)
    assert holder.r == 0 and list(holder.items) == []
    tarvex.commit()
    assert len(tarvex.find(Box)) == 0


def test_a_referenced_object_refused_inside_a_section_is_untouched_by_the_cancel(workspace):
    Box = memo_type("Box", fields("v"))
    target = Box(1)
    holder = Box(target)
    uid = tarvex.uuid(target)
    tarvex.commit()
    section = tarvex.begin_atomic()
    with exactly(RuntimeError, REFERENCED):
        tarvex.delete(target)
    # Let go of by its referrer, it may go: the cancel brings both back.
    holder.v = None
    tarvex.delete(target)
    gone(uid)
    section.cancel()
    assert holder.v is target and target.v == 1
    assert tarvex.getrefcount(target) == 1
    with exactly(RuntimeError, REFERENCED):
        tarvex.delete(target)


@pytest.mark.parametrize("inner_end", ["close", "cancel"])
def test_nested_sections(workspace, inner_end):
    Box = memo_type("Box", fields("v"))
    y = Box(5)
    uid = tarvex.uuid(y)
    tarvex.commit()
    # Deleted in the inner section, the outer cancel brings it back either way.
    outer = tarvex.begin_atomic()
    inner = tarvex.begin_atomic()
    tarvex.delete(y)
    getattr(inner, inner_end)()
    if inner_end == "close":
        gone(uid)
    else:
        assert y.v == 5
    outer.cancel()
    assert tarvex.fetch(uid) is y and y.v == 5
    # Deleted in the outer one, an inner cancel leaves it deleted.
    outer = tarvex.begin_atomic()
    tarvex.delete(y)
    inner = tarvex.begin_atomic()
    getattr(inner, inner_end)()
    gone(uid)
    expired(y)
    outer.close()
    gone(uid)
    tarvex.commit()
    gone(uid)


def test_a_singleton_deleted_in_a_cancelled_section_stays_linked(workspace):
    S = memo_type("Single", fields("v"), singleton=True)
    s = S(1)
    tarvex.commit()
    section = tarvex.begin_atomic()
    tarvex.delete(s)
    assert not tarvex.exists(S)
    assert tarvex.getrefcount(s) == 0
    section.cancel()
    assert tarvex.exists(S)
    assert tarvex.find_singleton(S) is s
    assert tarvex.getrefcount(s) == 1 and s.v == 1
    tarvex.commit()
    assert tarvex.find_singleton(S) is s


@pytest.mark.parametrize(
    "make",
    [
        lambda holder: holder.v,
        lambda holder: tarvex.index(),
        lambda holder: 42,
    ],
    ids=["stored list", "index", "int"],
)
def test_kinds_without_a_drop_are_left_alone_by_a_cancelled_delete(workspace, make):
    Box = memo_type("Box", fields("v"))
    holder = Box([1, 2])
    value = make(holder)
    tarvex.commit()
    section = tarvex.begin_atomic()
    assert tarvex.delete(value) is None
    section.cancel()
    assert list(holder.v) == [1, 2]
    assert tarvex.delete(value) is None
    assert list(holder.v) == [1, 2]


# ---- a seeded model ----

TAGS = ["a", "b"]
STEPS = int(os.environ.get("TVX_SECTION_DELETE_STEPS", "160"))


class Model:
    """Each object by its value: its user tags and the value of the object its
    `ref` member refers to. Python holds every object ever made here (so none is
    let go), those deleted included: their wrappers must raise."""

    def __init__(self):
        self.objects = {}  # value -> {"tags": set, "ref": value or None}
        self.deleted = set()

    def copy(self):
        other = Model()
        other.objects = {v: {"tags": set(e["tags"]), "ref": e["ref"]} for v, e in self.objects.items()}
        other.deleted = set(self.deleted)
        return other

    def referenced(self, value):
        return bool(self.objects[value]["tags"]) or any(e["ref"] == value for e in self.objects.values())


def check(model, held, uids, Box):
    for value, entry in model.objects.items():
        obj = held[value]
        uid = tarvex.uuid(obj)
        assert tarvex.exists(uid), value
        assert tarvex.fetch(uid) is obj
        assert obj.value == value
        ref = obj.ref
        assert (ref.value if ref is not None else None) == entry["ref"], value
    live = {uids[v] for v in model.objects}
    for value in model.deleted:
        with exactly(tarvex.ReferenceError, EXPIRED):
            held[value].value
        # A cancel hands out the uids of what it undid again.
        if uids[value] not in live:
            assert not tarvex.exists(uids[value]), value
    assert sorted(o.value for o in tarvex.find(Box)) == sorted(model.objects)
    for tag in TAGS:
        expected = sorted(v for v, e in model.objects.items() if tag in e["tags"])
        assert sorted(o.value for o in tarvex.find(tag)) == expected, tag


def step(rnd, model, held, uids, Box, counter):
    live = sorted(model.objects)
    op = rnd.random()
    if op < 0.25 or not live:
        value = next(counter)
        held[value] = Box(value, None)
        uids[value] = tarvex.uuid(held[value])
        model.objects[value] = {"tags": set(), "ref": None}
    elif op < 0.5:
        value = rnd.choice(live)
        if model.referenced(value):
            with exactly(RuntimeError, REFERENCED):
                tarvex.delete(held[value])
            return
        tarvex.delete(held[value])
        del model.objects[value]
        model.deleted.add(value)
    elif op < 0.7:
        value, tag = rnd.choice(live), rnd.choice(TAGS)
        if rnd.random() < 0.5:
            tarvex.tags(held[value]).add(tag)
            model.objects[value]["tags"].add(tag)
        else:
            tarvex.tags(held[value]).remove(tag)
            model.objects[value]["tags"].discard(tag)
    else:
        value = rnd.choice(live)
        target = rnd.choice(live + [None])
        held[value].ref = held[target] if target is not None else None
        model.objects[value]["ref"] = target


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_sections_with_deletes_follow_the_model(workspace, child, seed):
    Box = memo_type("ModelBox", fields("value", "ref"))
    rnd = random.Random(seed)
    model = Model()
    held, uids = {}, {}
    counter = iter(range(1, 10**9))
    stack = []  # (section, model before it)
    for _ in range(STEPS):
        op = rnd.random()
        if op < 0.1 and len(stack) < 3:
            stack.append((tarvex.begin_atomic(), model.copy()))
        elif op < 0.2 and stack:
            section, before = stack.pop()
            if rnd.random() < 0.5:
                section.close()
            else:
                section.cancel()
                # What the section made is gone with it; its wrappers stay expired.
                made = set(model.objects) | model.deleted
                before.deleted |= made - set(before.objects) - before.deleted
                model = before
        elif op < 0.25 and not stack:
            tarvex.commit()
        else:
            step(rnd, model, held, uids, Box, counter)
        check(model, held, uids, Box)
    while stack:
        stack.pop()[0].close()
    tarvex.commit()
    check(model, held, uids, Box)
    # A cancel hands out the uids of what it undid again: those are not asked.
    live = {v: uids[v] for v in model.objects}
    dead = sorted(set(uids[v] for v in model.deleted) - set(live.values()))
    out = child.run(
        """
        import json
        import sys
        import tarvex
        from memo_factory import fields, memo_type
        Box = memo_type("ModelBox", fields("value", "ref"))
        tarvex._init(path=".")
        tarvex.open("p", "r")
        live, dead = json.loads(sys.argv[1])
        out = {}
        for value, uid in live.items():
            ref = tarvex.fetch(uid).ref
            out[value] = ref.value if ref is not None else None
        found = {tag: sorted(o.value for o in tarvex.find(tag)) for tag in ["a", "b"]}
        print(json.dumps([out, found, len(tarvex.find(Box)), [tarvex.exists(uid) for uid in dead]]))
        """,
        json.dumps([live, dead]),
    )
    stored, found, count, dead_found = json.loads(out.stdout)
    assert stored == {str(v): e["ref"] for v, e in model.objects.items()}
    assert count == len(model.objects)
    assert not any(dead_found)
    for tag in TAGS:
        assert found[tag] == sorted(v for v, e in model.objects.items() if tag in e["tags"])
