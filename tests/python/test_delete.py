"""delete(obj): a stored object removed explicitly."""

import gc

import pytest

import tarvex
from conftest import exactly
from memo_factory import fields, memo_type


def reopen(root, mode="rw"):
    tarvex.commit()
    tarvex.close()
    tarvex._init(path=root)
    tarvex.open("p", mode)


def test_an_unreferenced_object_is_removed(workspace, child):
    T = memo_type("Free", fields("a"))
    t, kept = T(1), T(2)
    uid, kept_uid = tarvex.uuid(t), tarvex.uuid(kept)
    assert tarvex.delete(t) is None
    assert not tarvex.exists(uid)
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        t.a
    # A second delete has nothing left to do.
    assert tarvex.delete(t) is None
    # Committed while both are held here: only the deleted one is gone.
    tarvex.commit()
    out = child.run(
        """
        import sys
        import tarvex
        from memo_factory import fields, memo_type
        memo_type("Free", fields("a"))
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(tarvex.exists(sys.argv[1]), tarvex.fetch(sys.argv[2]).a)
        """,
        uid,
        kept_uid,
    )
    assert out.stdout.split() == ["False", "2"]


def test_a_referenced_object_is_refused_and_stays(workspace):
    T = memo_type("Held", fields("ref"))
    target = T("value")
    target_uid = tarvex.uuid(target)
    holder = T(target)
    with exactly(RuntimeError, "Cannot delete a memo object with references\n"):
        tarvex.delete(target)
    assert target.ref == "value" and holder.ref is target
    assert tarvex.exists(target_uid)
    # Without its referrer it goes.
    holder.ref = None
    tarvex.delete(target)
    assert not tarvex.exists(target_uid)


def test_deleting_a_singleton_unlinks_it_from_its_class(workspace):
    def init(self, name):
        self.name = name

    S = memo_type("Single", init, singleton=True)
    s = S("first")
    uid = tarvex.uuid(s)
    assert tarvex.getrefcount(s) == 1
    tarvex.delete(s)
    assert not tarvex.exists(S)
    assert tarvex.find_singleton(S) is None
    # The class gave back its reference; the data stays while Python holds it.
    assert tarvex.getrefcount(s) == 0
    assert s.name == "first"
    assert tarvex.exists(uid)
    del s
    gc.collect()
    tarvex.commit()
    assert not tarvex.exists(uid)
    again = S("second")
    assert again.name == "second" and tarvex.uuid(again) != uid


def test_a_singleton_deleted_again_is_dropped_as_a_plain_object(workspace):
    S = memo_type("Twice", fields("a"), singleton=True)
    old = S(1)
    tarvex.delete(old)
    successor = S(2)
    tarvex.delete(old)
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        old.a
    # The class still links the one made since.
    assert tarvex.find_singleton(S) is successor
    assert tarvex.getrefcount(successor) == 1
    tarvex.delete(successor)
    tarvex.delete(successor)
    assert not tarvex.exists(S)


def test_a_deleted_singleton_still_referenced_keeps_its_one_python_object(workspace):
    S = memo_type("Shared", fields("a"), singleton=True)
    T = memo_type("SharedHolder", fields("ref"))
    s = S(1)
    holder = T(s)
    tarvex.delete(s)
    # Still stored while referenced: read back, it is the object held here.
    assert holder.ref is s
    holder.ref = None
    gc.collect()
    # Dropped once, by this delete: the class keeps only its own reference.
    tarvex.delete(s)
    assert tarvex.get_type_stats(S)["ref_counts"]["objects"] == 1
    successor = S(2)
    assert tarvex.get_type_stats(S)["ref_counts"]["objects"] == 2
    assert successor.a == 2


def test_a_deleted_singleton_stays_unlinked_after_reopening(workspace):
    S = memo_type("Forgotten", fields("a"), singleton=True)
    tarvex.delete(S(1))
    reopen(workspace)
    assert not tarvex.exists(S)
    assert S(2).a == 2


@pytest.mark.parametrize("value", [42, "text", None, 1.5, (1, 2), b"x"])
def test_values_without_a_drop_are_left_alone(workspace, value):
    assert tarvex.delete(value) is None


@pytest.mark.parametrize("singleton", [False, True])
def test_an_object_still_in_its_constructor_is_left_alone(workspace, singleton):
    def init(self):
        self.a = 1
        tarvex.delete(self)

    T = memo_type("Young", init, singleton=singleton)
    t = T()
    assert t.a == 1 and tarvex.exists(tarvex.uuid(t))
    if singleton:
        assert T() is t and tarvex.exists(T)


# Stored in its constructor, then deleted there: the store of the returned
# instance finds it dropped, which is no cancel's take-back (that one fails as
# expired); nothing of it stays.
@pytest.mark.parametrize("store", ["materialized", "uuid"])
def test_an_object_stored_and_deleted_in_its_constructor_fails_as_inaccessible(workspace, store):
    def init(self):
        self.a = 1
        tarvex.materialized(self) if store == "materialized" else tarvex.uuid(self)
        tarvex.delete(self)

    T = memo_type("StoredThenDeleted", init)
    with exactly(RuntimeError, "Object is no longer accessible\n"):
        T()
    tarvex.commit()
    assert len(tarvex.find(T)) == 0


@pytest.mark.parametrize("args", [(), (1, 2)])
def test_argument_errors(workspace, args):
    with exactly(TypeError, "Invalid argument type"):
        tarvex.delete(*args)


def test_a_type_the_store_does_not_know(workspace):
    with exactly(RuntimeError, "Type unsupported by tarvex: object\n"):
        tarvex.delete(object())


def test_a_read_only_prefix_refuses(workspace):
    # A singleton: its class keeps it when nothing here does.
    T = memo_type("Kept", fields("a"), singleton=True)
    uid = tarvex.uuid(T(1))
    reopen(workspace, "r")
    t = tarvex.fetch(uid)
    with exactly(RuntimeError, "Cannot modify read-only prefix: p\n"):
        tarvex.delete(t)
    assert t.a == 1


GONE = ("RuntimeError", "Invalid UUID or object has been deleted\n")


def kept(obj):
    """Tagged, so that it stays stored with no wrapper held."""
    tarvex.tags(obj).add("kept")
    return tarvex.uuid(obj)


def drop(uid):
    obj = tarvex.fetch(uid)
    tarvex.tags(obj).remove("kept")
    tarvex.delete(obj)


def fetched_values(uids):
    """What fetching each uid reads of field `a`: its value or the refusal."""
    out = []
    for uid in uids:
        try:
            out.append(tarvex.fetch(uid).a)
        except Exception as e:
            out.append((type(e).__name__, str(e)))
    return out


# A store walked record by record keeps what it learnt of the records' places;
# each end below changes what lives where, and every fetch after it must read the
# store as it is now. Items 0..N-1 are committed; `end` returns the expected reads.
def deleted_and_committed(T, uids):
    for uid in uids[::7]:
        drop(uid)
    tarvex.commit()
    return [GONE if i % 7 == 0 else i for i in range(len(uids))]


def deleted_in_a_cancelled_section(T, uids):
    section = tarvex.begin_atomic()
    for uid in uids[::7]:
        drop(uid)
    # Read inside the section too: the deleted ones are gone there.
    assert fetched_values(uids[::7][:3]) == [GONE] * 3
    section.cancel()
    return list(range(len(uids)))


def made_in_a_cancelled_section(T, uids):
    section = tarvex.begin_atomic()
    made = [kept(T(1000 + i)) for i in range(300)]
    gc.collect()
    # Fetched from their records inside the section.
    assert fetched_values(made) == [1000 + i for i in range(300)]
    section.cancel()
    uids.extend(made)
    return list(range(len(uids) - 300)) + [GONE] * 300


def deleted_then_made_in_their_place(T, uids):
    for uid in uids[::5]:
        drop(uid)
    tarvex.commit()
    made = [kept(T(2000 + i)) for i in range(len(uids[::5]))]
    tarvex.commit()
    gc.collect()
    expected = [GONE if i % 5 == 0 else i for i in range(len(uids))]
    uids.extend(made)
    return expected + [2000 + i for i in range(len(made))]


@pytest.mark.parametrize(
    "end",
    [deleted_and_committed, deleted_in_a_cancelled_section, made_in_a_cancelled_section,
     deleted_then_made_in_their_place],
)
def test_fetches_after_a_walk_read_the_store_as_it_is_now(workspace, end):
    T = memo_type("Walked", fields("a"))
    uids = [kept(T(i)) for i in range(1500)]
    tarvex.commit()
    gc.collect()
    # In address order and then backwards: every record is looked up in place.
    assert fetched_values(uids) == list(range(1500))
    assert fetched_values(uids[::-1]) == list(range(1500))[::-1]
    gc.collect()
    expected = end(T, uids)
    gc.collect()
    assert fetched_values(uids) == expected
    assert fetched_values(uids[::-1]) == expected[::-1]
