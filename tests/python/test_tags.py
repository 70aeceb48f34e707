"""Tagging from Python: tags(...) and its manager, no(...), as_tag(...), Tag and TagSet."""

import gc
import sys
import time

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box, Item

TagsType = getattr(tarvex.types, "tarvex.Tags")
TagType = getattr(tarvex.types, "tarvex.Tag")
TagSetType = tarvex.types.TagSet


def kept_after_commit(ids):
    """Which of the objects survive once Python lets go: a tag keeps a stored object."""
    gc.collect()
    tarvex.commit()
    return [tarvex.exists(i) for i in ids]


def ids_of(*objs):
    return [tarvex.uuid(o) for o in objs]


def test_add_tags_every_object_and_remove_only_the_named_ones(workspace):
    a, b, c = Box(1), Box(2), Box(3)
    ids = ids_of(a, b, c)
    manager = tarvex.tags(a, b)
    assert type(manager) is TagsType
    assert manager.add("x", "y") is None
    tarvex.tags(a).remove("x", "y")
    del a, b, c, manager
    assert kept_after_commit(ids) == [False, True, False]


def test_one_of_two_tags_removed_still_keeps_the_object(workspace):
    a = Box(1)
    ids = ids_of(a)
    tarvex.tags(a).add("x", "y")
    tarvex.tags(a).remove("x")
    del a
    assert kept_after_commit(ids) == [True]


def test_the_operators_return_the_same_manager(workspace):
    a = Box(1)
    ids = ids_of(a)
    t = tarvex.tags(a)
    same = t
    t += "x"
    assert t is same
    del a
    assert kept_after_commit(ids) == [True]
    t -= "x"
    assert t is same
    del t, same
    assert kept_after_commit(ids) == [False]


def test_tags_stay_in_the_stored_prefix(workspace, child):
    a = Box(1)
    tarvex.tags(a).add("kept")
    uid = tarvex.uuid(a)
    del a
    gc.collect()
    tarvex.commit()
    tarvex.close()
    out = child.run(
        """
        import gc, sys, tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p")
        print(tarvex.exists(sys.argv[1]))
        tarvex.tags(tarvex.fetch(sys.argv[1])).remove("kept")
        gc.collect()
        tarvex.commit()
        print(tarvex.exists(sys.argv[1]))
        """,
        uid,
    )
    assert out.stdout.split() == ["True", "False"]



def tag_green(obj):
    tarvex.tags(obj).add("green")


def tag_green_and_take_it_back(obj):
    tarvex.tags(obj).add("green")
    tarvex.tags(obj).remove("green")


def tag_with_an_object_of_another_prefix(obj):
    tarvex.open("q")
    other = Box("there")
    tarvex.open("p")
    tarvex.tags(obj).add(other)
    # For the caller to hold: the tag itself does not.
    return other


# The last member reference of an object goes while a tag added to it still
# waits for the flush: that tag keeps it, through the commit and a reopen.
@pytest.mark.parametrize(
    "tag, kept, found",
    [
        pytest.param(tag_green, True, 1, id="buffered-tag"),
        pytest.param(tag_with_an_object_of_another_prefix, True, 0, id="buffered-long-tag"),
        pytest.param(tag_green_and_take_it_back, False, 0, id="added-and-removed"),
        pytest.param(lambda obj: None, False, 0, id="type-tags-only"),
    ],
)
@pytest.mark.parametrize("committed_first", [True, False], ids=["committed", "new"])
def test_a_buffered_tag_keeps_an_object_whose_last_reference_goes(workspace, child, tag, kept, found, committed_first):
    holder = Box(None)
    tarvex.tags(holder).add("holder")
    x = Box(1)
    holder.value = x
    if committed_first:
        tarvex.commit()
    held = tag(x)
    uid = tarvex.uuid(x)
    del x
    holder.value = None
    assert tarvex.exists(uid) == kept
    assert len(tarvex.find("green")) == found
    assert kept_after_commit([uid]) == [kept]
    tarvex.close()
    out = child.run(
        """
        import sys, tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(tarvex.exists(sys.argv[1]), [o.value for o in tarvex.find("green")])
        """,
        uid,
    )
    assert out.stdout.split(" ", 1) == [str(kept), f"{[1] * found}\n"]
    del held


def test_a_tag_buffered_in_the_initialiser_keeps_the_object_whose_reference_goes(workspace):
    class _Early:
        def __init__(self):
            tarvex.tags(self).add("early")

    Early = tarvex._wrap_memo_type(_Early)
    holder = Box(Early())
    uid = tarvex.uuid(holder.value)
    holder.value = None
    assert tarvex.exists(uid)
    assert kept_after_commit([uid]) == [True]
    assert [tarvex.uuid(o) for o in tarvex.find("early")] == [uid]



# Of an add and a remove of one tag before a flush the later one decides,
# whether or not the object had the tag: an add of a tag it has did nothing, so
# a remove after it still removes.
@pytest.mark.parametrize("stored", [True, False], ids=["stored", "absent"])
@pytest.mark.parametrize("last", ["add", "remove"])
def test_the_later_of_an_add_and_a_remove_decides(workspace, stored, last):
    a = Box(1)
    if stored:
        tarvex.tags(a).add("a")
        tarvex.commit()
    first = "remove" if last == "add" else "add"
    getattr(tarvex.tags(a), first)("a")
    getattr(tarvex.tags(a), last)("a")
    expected = [1] if last == "add" else []
    assert [o.value for o in tarvex.find("a")] == expected
    tarvex.commit()
    assert [o.value for o in tarvex.find("a")] == expected


# An object found by its class, then given a tag change that does not keep it,
# loses its last reference before the flush: it is deleted, and its type tags
# with it, or a query would name a record that is gone.
@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda t: t.remove("c"), id="removal-of-a-tag-it-lacks"),
        pytest.param(lambda t: (t.add("c"), t.remove("c")), id="add-then-remove"),
    ],
)
def test_an_object_deleted_with_a_buffered_tag_change_leaves_no_type_tag(workspace, child, change):
    holder = Item(None, None)
    tarvex.tags(holder).add("holder")
    x = Box(1)
    assert len(tarvex.find(Box)) == 1
    holder.a = x
    change(tarvex.tags(x))
    uid = tarvex.uuid(x)
    del x
    holder.a = None
    assert not tarvex.exists(uid)
    assert [o.value for o in tarvex.find(Box)] == [] and len(tarvex.find(Box)) == 0
    tarvex.commit()
    tarvex.close()
    out = child.run(
        """
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print([o.value for o in tarvex.find(memo_classes.Box)], len(tarvex.find(memo_classes.Box)))
        """
    )
    assert out.stdout == "[] 0\n"


@pytest.mark.parametrize(
    "make_tag",
    [
        pytest.param(lambda other: other, id="object"),
        pytest.param(lambda other: tarvex.as_tag(other), id="as_tag"),
        pytest.param(lambda other: tarvex.as_tag(Box), id="type"),
        pytest.param(lambda other: ("x", other), id="pair"),
    ],
)
def test_objects_tags_and_pairs_as_tags(workspace, make_tag):
    a, other = Box(1), Box(2)
    ids = ids_of(a)
    tarvex.tags(a).add(make_tag(other))
    del a
    assert kept_after_commit(ids) == [True]
    tarvex.tags(tarvex.fetch(ids[0])).remove(make_tag(other))
    assert kept_after_commit(ids) == [False]


def test_an_empty_manager_does_nothing(workspace):
    empty = tarvex.tags()
    assert empty.add("x") is None and empty.remove("x") is None
    empty += "x"
    assert type(empty) is TagsType


def test_tags_stores_an_object_still_in_its_initialiser(workspace):
    seen = []

    class _Tagged:
        def __init__(self):
            tarvex.tags(self).add("early")
            seen.append(tarvex.uuid(self))
            self.value = 1

    Tagged = tarvex._wrap_memo_type(_Tagged)
    t = Tagged()
    assert seen == [tarvex.uuid(t)] and t.value == 1
    del t
    assert kept_after_commit(seen) == [True]
    assert tarvex.fetch(seen[0]).value == 1


def test_an_instance_whose_initialiser_failed_is_not_tagged(workspace):
    made = []

    class _Failing:
        def __init__(self):
            made.append(self)
            self.a = 1
            raise KeyError("k")

    Failing = tarvex._wrap_memo_type(_Failing)
    with pytest.raises(KeyError):
        Failing()
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        tarvex.tags(Box(1), made[0])


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda a: tarvex.tags(a, key=1), "Unknown keyword argument for tarvex.tags\n"),
        (lambda a: tarvex.tags(a, 5), "All arguments must be tarvex memo objects\n"),
        (lambda a: tarvex.tags("a"), "All arguments must be tarvex memo objects\n"),
        (lambda a: tarvex.tags(Box), "All arguments must be tarvex memo objects\n"),
    ],
)
def test_tags_argument_errors(workspace, call, text):
    a = Box(1)
    with exactly(RuntimeError, text):
        call(a)


def test_a_refused_tag_keeps_the_earlier_changes(workspace):
    a, b = Box(1), Box(2)
    ids = ids_of(a, b)
    with pytest.raises(RuntimeError):
        tarvex.tags(a, b).add("x", object())
    del a, b
    # "x" went on the first object before the refusal stopped the walk.
    assert kept_after_commit(ids)[0] is True


def test_no_tags_through_a_read_only_prefix(workspace):
    a = Box(1)
    uid = tarvex.uuid(a)
    tarvex.tags(a).add("x")
    del a
    gc.collect()
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    a = tarvex.fetch(uid)
    manager = tarvex.tags(a)
    for call in (lambda: manager.add("y"), lambda: manager.remove("x")):
        with exactly(RuntimeError, "ObjectTagManager: cannot add tags to read-only object\n"):
            call()


def test_a_manager_kept_past_the_close_of_its_prefix_refuses_its_calls(workspace):
    tarvex.open("q")
    a = Box(1)
    manager = tarvex.tags(a)
    manager.add("x")
    tarvex.close("q")
    tarvex.open("q")
    calls = (lambda: manager.add("y"), lambda: manager.remove("x"), lambda: manager + "y", lambda: manager - "x")
    for call in calls:
        with exactly(RuntimeError, "Object is no longer accessible\n"):
            call()


def test_tags_from_a_generator_reach_every_object(workspace):
    a, b = Box(1), Box(2)
    tarvex.tags(a, b).add(t for t in ["x", "y"])
    for tag in ("x", "y"):
        assert sorted(o.value for o in tarvex.find(tag)) == [1, 2]
    tarvex.tags(a, b).remove(t for t in ["x"])
    assert list(tarvex.find("x")) == []
    assert sorted(o.value for o in tarvex.find("y")) == [1, 2]


def test_tags_from_a_generator_that_closes_the_prefix(workspace):
    tarvex.open("q")
    a = Box(1)

    def closing():
        yield "x"
        tarvex.close("q")
        yield "y"

    with exactly(RuntimeError, "Object is no longer accessible\n"):
        tarvex.tags(a).add(closing())


def test_a_manager_used_again_after_a_commit_is_committed_by_the_autocommit_thread(root, child):
    tarvex._init(path=root, config={"autocommit": True, "autocommit_interval": 50})
    tarvex.open("p")
    manager = tarvex.tags(Box(1))
    manager.add("first")
    tarvex.commit()
    manager.add("second")
    seen = None
    for _ in range(20):
        time.sleep(0.1)
        seen = child.run(
            """
            import tarvex, memo_classes
            tarvex._init(path=".")
            tarvex.open("p", "r")
            print(len(tarvex.find("first")), len(tarvex.find("second")))
            """
        ).stdout
        if seen == "1 1\n":
            break
    assert seen == "1 1\n"


def test_a_manager_made_by_its_type_fails_its_calls(workspace):
    bare = TagsType()
    text = "Instance of type: tvx::object_model::ObjectTagManager is no longer accessible\n"
    with exactly(RuntimeError, text):
        bare.add("x")
    with exactly(RuntimeError, text):
        bare - "x"
    del bare


def test_the_manager_on_the_right_is_not_an_operand(workspace):
    t = tarvex.tags(Box(1))
    with pytest.raises(TypeError):
        1 + t
    with pytest.raises(TypeError):
        1 - t


def test_the_managers_own_surface():
    assert TagsType.__doc__ == "tarvex tag manager object"
    assert TagsType.add.__doc__ == "Assign tags to an instance."
    assert TagsType.remove.__doc__ == "Remove tags from an instance."
    assert tarvex.no.__doc__ == "Tag negation function"
    assert tarvex.as_tag.__doc__ == "Returns tag of a @tvx.memo object"
    assert tarvex.tags.__doc__ is None


def test_no_makes_a_negated_set_holding_its_values():
    held = object()
    before = sys.getrefcount(held)
    negated = tarvex.no("x", held)
    assert type(negated) is TagSetType
    assert sys.getrefcount(held) == before + 1
    del negated
    assert sys.getrefcount(held) == before
    assert type(tarvex.no()) is TagSetType
    assert type(TagSetType()) is TagSetType


def test_as_tag_equality_and_hash(workspace):
    a, b = Box(1), Box(2)
    assert tarvex.as_tag(a) == tarvex.as_tag(a)
    assert hash(tarvex.as_tag(a)) == hash(tarvex.as_tag(a))
    assert tarvex.as_tag(a) != tarvex.as_tag(b)
    assert not (tarvex.as_tag(a) == tarvex.as_tag(b))
    assert tarvex.as_tag(Box) == tarvex.as_tag(Box)
    assert tarvex.as_tag(Box) != tarvex.as_tag(a)
    first = hash(tarvex.as_tag(Box))
    gc.collect()
    assert hash(tarvex.as_tag(Box)) == first
    assert tarvex.as_tag(a) != "x" and not (tarvex.as_tag(a) == "x")
    with pytest.raises(TypeError):
        tarvex.as_tag(a) < tarvex.as_tag(b)
    assert len({tarvex.as_tag(a), tarvex.as_tag(a), tarvex.as_tag(b)}) == 2


def test_as_tag_holds_its_object(workspace):
    a = Box(1)
    before = sys.getrefcount(a)
    tag = tarvex.as_tag(a)
    assert type(tag) is TagType
    assert sys.getrefcount(a) == before + 1
    del tag
    assert sys.getrefcount(a) == before


def test_as_tag_of_an_expired_reference_is_the_tag_of_its_object(workspace):
    target, other = Box(None), Box(2)
    holder = Box(tarvex.weak_proxy(target))
    before = tarvex.as_tag(target)
    tarvex.tags(other).add(target)
    tarvex.delete(target)
    ref = holder.value
    assert type(ref).__name__ == "MemoExpiredRef"
    tag = tarvex.as_tag(ref)
    assert type(tag) is TagType
    assert tag == before and hash(tag) == hash(before)
    assert [o.value for o in tarvex.find(tag)] == [2]
    tarvex.tags(other).remove(tag)
    assert list(tarvex.find(before)) == []


@pytest.mark.parametrize(
    "args, text",
    [
        ((), "as_tag: Expected at least 1 argument"),
        ((1, 2), "as_tag: Expected exactly 1 argument"),
        ((5,), "as_tag: Expected a memo object"),
        ((int,), "as_tag: Expected a memo object"),
        (("x",), "as_tag: Expected a memo object"),
    ],
)
def test_as_tag_errors(args, text):
    with exactly(TypeError, text):
        tarvex.as_tag(*args)


def test_a_tag_made_by_its_type_is_empty_but_usable():
    bare = TagType()
    assert hash(bare) == hash(TagType())
    assert bare == TagType() and bare != "x"
    del bare
