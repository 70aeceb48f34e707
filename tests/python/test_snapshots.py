"""Snapshots: snapshot(), get_snapshot_of() and the Snapshot type."""

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box, Config

Snapshot = tarvex.types.Snapshot

GONE = "Instance of type: tvx::Snapshot is no longer accessible\n"


@pytest.fixture
def history(workspace):
    """A box committed with value 1 at state n1, then with 2 at n2; the head has 3."""
    box = Box(1)
    tarvex.commit()
    n1 = tarvex.get_state_num("p", True)
    box.value = 2
    tarvex.commit()
    n2 = tarvex.get_state_num("p", True)
    box.value = 3
    return box, tarvex.uuid(box), n1, n2


def test_the_type():
    assert Snapshot.__name__ == "Snapshot"
    assert Snapshot.__doc__ == "tarvex state snapshot object"
    docs = {
        "exists": "Check if a specific UUID points to a valid tarvex object instance or if singleton of a given "
        "type exists",
        "fetch": "Fetch tarvex object instance by its ID or type (in case of a singleton)",
        "close": "Close tarvex snapshot",
        "get_state_num": "Get state number of the snapshot",
        "__enter__": "Enter tarvex snapshot context",
        "__exit__": "Exit tarvex snapshot's context",
    }
    for name, doc in docs.items():
        assert getattr(Snapshot, name).__doc__ == doc, name


def test_without_a_workspace(root):
    with exactly(RuntimeError, "tarvex not initialized\n"):
        tarvex.snapshot()


def test_a_value_at_an_earlier_state_after_later_commits(history):
    box, uuid, n1, n2 = history
    old = tarvex.snapshot(n1)
    assert old.get_state_num() == n1
    assert old.get_state_num(prefix="p") == n1
    assert old.fetch(uuid).value == 1
    assert tarvex.snapshot(n2).fetch(uuid).value == 2
    assert box.value == 3
    # The head snapshot reads the last committed state.
    tarvex.commit()
    assert tarvex.snapshot().fetch(uuid).value == 3
    assert old.fetch(uuid).value == 1


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((5,), {}),
        ((), {"state_num": 5}),
        ((), {"prefix_state_nums": 5}),
        (({"p": 5},), {}),
        ((), {"prefix_state_nums": {"p": 5}}),
        ((5, {"p": 5}), {}),
        (("ignored", 5), {}),
        ((None,), {"prefix_state_nums": {"p": 5}}),
    ],
)
def test_the_forms_of_one_request(workspace, args, kwargs):
    box = Box(0)
    for value in range(1, 8):
        tarvex.commit()
        box.value = value
    at_5 = tarvex.snapshot(5)
    expected = at_5.fetch(tarvex.uuid(box)).value
    view = tarvex.snapshot(*args, **kwargs)
    assert view.get_state_num() == 5
    assert view.fetch(tarvex.uuid(box)).value == expected


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((1, 2), {}, TypeError, "Duplicate state_num argument"),
        ((), {"state_num": 1, "prefix_state_nums": 2}, TypeError, "Duplicate state_num argument"),
        (({"p": 3}, {"p": 4}), {}, TypeError, "Conflicting state numbers requested for the same prefix: p"),
        (({"p": 3}, {"/p": 4}), {}, TypeError, "Conflicting state numbers requested for the same prefix: p"),
        (({"p": "3"},), {}, TypeError, "Invalid argument type"),
        (({1: 3},), {}, TypeError, "Invalid argument type"),
        ((1, 2, 3, 4), {}, TypeError, "Invalid arguments"),
        ((), {"nonsense": 1}, TypeError, "Invalid arguments"),
        ((1,), {"frozen": True}, RuntimeError,
         "Frozen snapshot can only be taken for the head state (i.e. no state numbers can be requested)\n"),
        (({"p": 1},), {"frozen": True}, RuntimeError,
         "Frozen snapshot can only be taken for the head state (i.e. no state numbers can be requested)\n"),
    ],
)
def test_argument_errors(history, args, kwargs, error, message):
    with exactly(error, message):
        tarvex.snapshot(*args, **kwargs)


def test_the_same_number_twice_for_a_prefix_is_one_request(history):
    _, uuid, n1, _ = history
    assert tarvex.snapshot({"p": n1}, {"p": n1}).fetch(uuid).value == 1


def test_a_string_argument_is_ignored(history):
    _, uuid, _, _ = history
    assert tarvex.snapshot("5").fetch(uuid).value == 2


def test_frozen_gives_the_head_view_still_alive(history):
    _, uuid, _, _ = history
    with exactly(RuntimeError, "Frozen head snapshot not available\n"):
        tarvex.snapshot(frozen=True)
    head = tarvex.snapshot()
    again = tarvex.snapshot()
    frozen = tarvex.snapshot(frozen=True)
    assert frozen is not head
    assert frozen.get_state_num() == head.get_state_num() == again.get_state_num()
    assert frozen.fetch(uuid).value == 2
    # Closing one closes the view all three hold.
    frozen.close()
    with exactly(RuntimeError, "WorkspaceView is closed\n"):
        head.fetch(uuid)
    # A commit lets the frozen head go: the next head snapshot is new.
    tarvex.commit()
    with exactly(RuntimeError, "Frozen head snapshot not available\n"):
        tarvex.snapshot(frozen=True)
    assert tarvex.snapshot().fetch(uuid).value == 3


def test_membership_and_length(history):
    tarvex.open("q")
    view = tarvex.snapshot()
    assert "p" in view and "q" in view
    assert "never" not in view
    assert len(view) == 2
    with exactly(TypeError, "Prefix name must be a string"):
        1 in view
    head = tarvex.get_snapshot_of(history[0])
    assert len(head) == 2
    assert "q" in head


def test_fetch_takes_the_type_first_or_second(history):
    box, uuid, n1, _ = history
    view = tarvex.snapshot(n1)
    first = view.fetch(uuid, Box)
    assert view.fetch(Box, uuid) is first
    assert view.fetch(id=uuid, type=Box) is first
    assert first.value == 1
    with exactly(TypeError, "Invalid argument type: type"):
        view.fetch(uuid, "Box")
    with exactly(TypeError, "Invalid arguments"):
        view.fetch()
    with exactly(TypeError, "Invalid arguments"):
        view.fetch(uuid, Box, "p", 1)


def test_exists_in_a_snapshot(history):
    box, uuid, n1, _ = history
    before = tarvex.snapshot(n1)
    later = Box("later")
    tarvex.commit()
    assert before.exists(uuid)
    assert before.exists(uuid, Box)
    assert not before.exists(tarvex.uuid(later))
    assert tarvex.snapshot().exists(tarvex.uuid(later))
    assert not before.exists("not an id")
    with exactly(TypeError, "Invalid argument type: type"):
        before.exists(uuid, 1)


def test_a_singleton_read_through_a_snapshot(workspace):
    config = Config("first")
    tarvex.commit()
    n1 = tarvex.get_state_num("p", True)
    config.name = "second"
    tarvex.commit()
    view = tarvex.snapshot(n1)
    assert view.exists(Config)
    assert view.fetch(Config).name == "first"
    assert tarvex.fetch(Config).name == "second"


def test_get_state_num_of_a_prefix(history):
    _, _, n1, _ = history
    view = tarvex.snapshot(n1)
    with exactly(RuntimeError, "Prefix with name q not found\n"):
        view.get_state_num("q")
    with exactly(RuntimeError, "Invalid argument type\n"):
        view.get_state_num(1)


def test_use_after_the_with_block(history):
    _, uuid, n1, _ = history
    with tarvex.snapshot(n1) as view:
        assert view.fetch(uuid).value == 1
        kept = view.fetch(uuid)
    calls = [
        lambda: len(view),
        lambda: "p" in view,
        lambda: view.get_state_num(),
        lambda: view.fetch(uuid),
        lambda: view.exists(uuid),
        lambda: view.close(),
        lambda: view.__enter__(),
    ]
    for call in calls:
        with exactly(RuntimeError, GONE):
            call()
    # Leaving twice lets go of nothing more.
    assert view.__exit__(None, None, None) is None
    # The view ended with its last holder: what was read through it is gone too.
    with exactly(RuntimeError, "Object is no longer accessible\n"):
        kept.value


def test_an_error_inside_the_with_block_passes_through_and_the_snapshot_is_let_go(history):
    _, uuid, n1, _ = history
    with pytest.raises(ValueError, match="^inside$"):
        with tarvex.snapshot(n1) as view:
            assert view.fetch(uuid).value == 1
            raise ValueError("inside")
    with exactly(RuntimeError, GONE):
        view.fetch(uuid)
    assert tarvex.snapshot(n1).fetch(uuid).value == 1


def test_a_snapshot_made_from_python_is_unusable(workspace):
    bare = Snapshot()
    with exactly(RuntimeError, GONE):
        len(bare)
    with exactly(RuntimeError, GONE):
        bare.get_state_num()
    with exactly(RuntimeError, GONE):
        bare.fetch("x")
    with exactly(RuntimeError, GONE):
        with bare:
            pass


def test_get_snapshot_of_an_object_of_the_head_and_its_close(history):
    box, uuid, _, _ = history
    tarvex.open("q")
    head = tarvex.get_snapshot_of(box)
    assert head.fetch(uuid) is box
    head.close()
    # Only the snapshot object let go: every prefix is still open.
    with exactly(RuntimeError, GONE):
        len(head)
    assert sorted(name for name, _ in tarvex._get_mutable_prefixes()) == ["p", "q"]
    box.value = 4
    tarvex.commit("p")
    assert tarvex.fetch(uuid).value == 4
    with tarvex.get_snapshot_of(box) as again:
        again.close()


def test_get_snapshot_of_an_object_read_through_a_view(history):
    _, uuid, n1, _ = history
    view = tarvex.snapshot(n1)
    old = view.fetch(uuid)
    owner = tarvex.get_snapshot_of(old)
    assert owner.get_state_num() == n1
    assert owner.fetch(uuid) is old


def test_get_snapshot_of_argument_errors(workspace):
    with exactly(TypeError, "Invalid argument type (must be a memo object)"):
        tarvex.get_snapshot_of(1)
    with exactly(TypeError, "Invalid argument type (must be a memo object)"):
        tarvex.get_snapshot_of(Box)
    with exactly(TypeError, "get_snapshot_of requires exactly 1 argument"):
        tarvex.get_snapshot_of()
    with exactly(TypeError, "get_snapshot_of requires exactly 1 argument"):
        tarvex.get_snapshot_of(Box(1), Box(2))


def test_a_view_outlives_the_workspace_closed_under_it(history):
    _, uuid, n1, _ = history
    view = tarvex.snapshot(n1)
    tarvex.close()
    with exactly(RuntimeError, "WorkspaceView is closed\n"):
        view.fetch(uuid)
    with exactly(RuntimeError, "WorkspaceView is closed\n"):
        view.get_state_num()


@pytest.mark.timeout(60)
def test_a_reader_reads_an_earlier_state_of_a_writer_in_another_process(root, child):
    made = child.run(
        """
        import tarvex
        from memo_classes import Box
        tarvex._init(path=".")
        tarvex.open("p")
        box = Box("v1")
        tarvex.commit()
        print(tarvex.uuid(box))
        """
    )
    uuid = made.stdout.strip()
    tarvex._init(path=root)
    tarvex.open("p", "r")
    n1 = tarvex.get_state_num("p")
    child.run(
        """
        import sys
        import tarvex
        from memo_classes import Box
        tarvex._init(path=".")
        tarvex.open("p")
        # Held to the end: a stored object nothing refers to goes with its last holder.
        box = tarvex.fetch(sys.argv[1])
        box.value = "v2"
        tarvex.commit()
        """,
        uuid,
    )
    assert tarvex.snapshot(n1).fetch(uuid).value == "v1"
    # The head snapshot is the reader's state: the writer's once the reader refreshed.
    tarvex.refresh()
    assert tarvex.snapshot().fetch(uuid).value == "v2"
    assert tarvex.get_state_num("p") > n1
    assert tarvex.snapshot(n1).fetch(uuid).value == "v1"


def tagged_box(value, *tags):
    box = Box(value)
    tarvex.tags(box).add(*tags)
    return box


def test_find_inside_a_snapshot_sees_the_tags_of_its_state(workspace):
    a = tagged_box("a", "x")
    b = tagged_box("b", "x", "y")
    tarvex.commit()
    n1 = tarvex.get_state_num("p", True)
    tarvex.tags(a).remove("x")
    c = tagged_box("c", "x")
    tarvex.commit()
    view = tarvex.snapshot(n1)
    assert sorted(o.value for o in view.find("x")) == ["a", "b"]
    assert sorted(o.value for o in view.find("x", prefix="p")) == ["a", "b"]
    assert sorted(o.value for o in view.find("x", prefix=b"p")) == ["a", "b"]
    assert [o.value for o in view.find(("x", "y"))] == ["b"]
    assert sorted(o.value for o in view.find(Box)) == ["a", "b"]
    assert sorted(o.value for o in tarvex.find("x")) == ["b", "c"]
    with exactly(TypeError, "find() argument 'prefix' must be str or bytes, not int"):
        view.find("x", prefix=1)
    del c


def test_a_find_result_keeps_its_snapshot_open(workspace):
    box = tagged_box("kept", "x")
    tarvex.commit()
    n1 = tarvex.get_state_num("p", True)
    box.value = "later"
    tarvex.commit()
    result = tarvex.snapshot(n1).find("x")
    assert [o.value for o in result] == ["kept"]
    with tarvex.snapshot(n1) as view:
        inside = view.find("x")
    assert [o.value for o in inside] == ["kept"]


def test_deserialize_within_a_snapshot(workspace):
    box = tagged_box("v1", "x")
    tarvex.commit()
    n1 = tarvex.get_state_num("p", True)
    data = tarvex.serialize(tarvex.find("x"))
    box.value = "v2"
    tarvex.commit()
    view = tarvex.snapshot(n1)
    result = view.deserialize(data)
    assert [o.value for o in result] == ["v1"]
    assert [o.value for o in tarvex.deserialize(data)] == ["v2"]
    with exactly(TypeError, "deserialize requires exactly 1 argument"):
        view.deserialize()
    with exactly(TypeError, "deserialize requires exactly 1 argument"):
        view.deserialize(data, data)
    with exactly(TypeError, "Invalid argument type (expected bytes)"):
        view.deserialize("text")
    view.__exit__(None, None, None)
    # The result keeps the view it was read against.
    assert [o.value for o in result] == ["v1"]
    with exactly(RuntimeError, GONE):
        view.deserialize(data)
    with exactly(RuntimeError, GONE):
        view.find("x")
