"""An evicted wrapper is freed inside the add that pushed it out. Its release may
run Python code (a transient attribute's __del__) that loads the same object
again: the new wrapper is a wrapper of its own, counted by the cache once, held
while Python holds it and let go by a later eviction once Python does not."""

import gc
import threading
import weakref

import pytest

import tarvex
from memo_factory import fields, memo_type

CACHE = 128
COUNT = 3 * CACHE

Node = memo_type("EvictedNode", fields("value", "ref"))


class Mark:
    """Dies with the wrapper it is set on."""


class RefetchOnRelease:
    """Set on a wrapper only the cache holds: as the wrapper goes, fetches its
    object again and keeps what the fetch gives."""

    def __init__(self, uid, kept):
        self.uid = uid
        self.kept = kept

    def __del__(self):
        self.kept.append(tarvex.fetch(self.uid))


def make_nodes():
    tarvex.open("p")
    uids = []
    for i in range(COUNT):
        node = Node(f"v{i}", None)
        tarvex.tags(node).add("kept")
        uids.append(tarvex.uuid(node))
        del node
        if i % 40 == 39:
            tarvex.commit()
    tarvex.commit()
    gc.collect()
    tarvex.clear_cache()
    return uids


def walk_all():
    n = 0
    for x in tarvex.find(Node):
        x.value
        n += 1
    del x
    return n


def test_a_wrapper_loaded_again_by_the_release_of_its_evicted_one_is_held_then_let_go(root):
    tarvex._init(path=root, config={"lang_cache_size": CACHE})
    uids = make_nodes()
    kept = []
    first = tarvex.fetch(uids[0])
    first._X__hook = RefetchOnRelease(uids[0], kept)
    old_mark = Mark()
    first._X__mark = old_mark
    old = weakref.ref(old_mark)
    del first, old_mark
    # The walk passes more nodes than the cache holds: the first wrapper goes,
    # and its release loads the node again.
    assert walk_all() == COUNT
    assert old() is None
    assert len(kept) == 1
    again = kept[0]
    assert again.value == "v0"
    assert tarvex.uuid(again) == uids[0]
    # Held by Python: walks past the cache leave it in place.
    for _ in range(2):
        assert walk_all() == COUNT
        assert tarvex.fetch(uids[0]) is again
    new_mark = Mark()
    again._X__mark = new_mark
    new = weakref.ref(new_mark)
    del new_mark
    kept.clear()
    del again
    # Held by the cache alone now: the next walks let it go.
    assert new() is not None
    for _ in range(2):
        assert walk_all() == COUNT
    assert new() is None
    assert tarvex.get_lang_cache_stats()["size"] <= CACHE
    assert sorted(x.value for x in tarvex.find(Node)) == sorted(f"v{i}" for i in range(COUNT))


def test_a_wrapper_held_through_walks_is_let_go_once_python_lets_it_go(root):
    """The count of holders the cache adds to a wrapper is given back whether
    the cache lets go of it by eviction or by a clear, held or not."""
    tarvex._init(path=root, config={"lang_cache_size": CACHE})
    uids = make_nodes()
    for release in ("walk", "clear"):
        held = [tarvex.fetch(uid) for uid in uids[:8]]
        marks = []
        for x in held:
            m = Mark()
            x._X__mark = m
            marks.append(weakref.ref(m))
            del m
        del x
        assert walk_all() == COUNT
        assert [tarvex.fetch(uid) for uid in uids[:8]] == held
        assert all(tarvex.fetch(uid) is x for uid, x in zip(uids[:8], held))
        del held
        if release == "walk":
            assert walk_all() == COUNT
            assert walk_all() == COUNT
        else:
            tarvex.clear_cache()
        assert [m for m in marks if m() is not None] == []
        # Loaded again: fresh wrappers with the stored values.
        assert [tarvex.fetch(uid).value for uid in uids[:8]] == [f"v{i}" for i in range(8)]


def approve(section):
    section.close()


def cancel(section):
    section.cancel()


def test_a_wrapper_changed_then_evicted_inside_a_section_leaves_what_the_section_end_keeps(root):
    """Per end of the section: (end, the value kept, the node's tag kept)."""
    tarvex._init(path=root, config={"lang_cache_size": CACHE})
    uids = make_nodes()
    for number, (end, kept) in enumerate([(approve, True), (cancel, False), (approve, True)]):
        uid = uids[number]
        changed = f"changed {number}"
        section = tarvex.begin_atomic()
        x = tarvex.fetch(uid)
        x.value = changed
        tarvex.tags(x).add("touched")
        del x
        # Evicted inside the section, its record changed.
        assert walk_all() == COUNT
        end(section)
        assert walk_all() == COUNT
        again = tarvex.fetch(uid)
        assert again.value == (changed if kept else f"v{number}")
        assert (uid in {tarvex.uuid(t) for t in tarvex.find("touched")}) == kept
        del again
        tarvex.commit()
    # Every other node as made; the changes kept survive a commit and new wrappers.
    tarvex.clear_cache()
    values = {tarvex.uuid(x): x.value for x in tarvex.find(Node)}
    assert values[uids[0]] == "changed 0"
    assert values[uids[1]] == "v1"
    assert values[uids[2]] == "changed 2"
    assert all(values[uid] == f"v{i}" for i, uid in enumerate(uids) if i > 2)


@pytest.mark.timeout(30)
def test_a_wrapper_let_go_outside_any_call_waits_for_another_threads_section(root):
    """Only a release inside a call of its own thread skips the lock: one on a
    thread outside any call takes it, and waits while another thread's section
    is open, as a call would."""
    tarvex._init(path=root, config={"lang_cache_size": CACHE})
    tarvex.open("p")
    x = Node("gone", None)
    tarvex.commit()
    # Deleted: the cache lets go of the wrapper, which Python alone holds now.
    tarvex.delete(x)
    box = [x]
    del x
    section = tarvex.begin_atomic()
    done = threading.Event()

    def let_go():
        box.clear()
        done.set()

    thread = threading.Thread(target=let_go)
    thread.start()
    # Ended before asserting: a failure leaves no section to later tests.
    waited = not done.wait(0.3)
    section.close()
    thread.join(10)
    assert waited
    assert done.is_set()
    assert box == []
