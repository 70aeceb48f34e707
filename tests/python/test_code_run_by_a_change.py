"""Python code that runs while a change makes its stored member (the tzinfo's utcoffset of
an aware datetime in the value or key) and changes the very collection being written:
the change lands on the collection as that code left it."""

import datetime

import pytest

import tarvex
from conftest import exactly
from memo_classes import Item


class Hooked(datetime.tzinfo):
    """utcoffset counts its calls and runs the action on the one numbered `at`."""

    calls = 0
    at = None
    action = None

    def utcoffset(self, dt):
        Hooked.calls += 1
        if Hooked.calls == Hooked.at:
            Hooked.action()
        return datetime.timedelta(hours=2)

    def dst(self, dt):
        return datetime.timedelta(0)

    def tzname(self, dt):
        return "hooked"


WHEN = datetime.datetime(2021, 3, 4, 5, 6, 7, tzinfo=Hooked())


def on_last_call(dry_run, action):
    """Arms the action for the last utcoffset call that the change makes, counted by
    making the same change once on a fresh collection."""
    Hooked.at = None
    # The first conversion of a process makes a call more than the later ones.
    for _ in range(2):
        Hooked.calls = 0
        dry_run()
    last = Hooked.calls
    assert last > 0
    Hooked.calls, Hooked.at, Hooked.action = 0, last, action


def ran():
    return Hooked.at is not None and Hooked.calls >= Hooked.at


def fresh_dict():
    return tarvex.dict({"k": [1], "other": 2})


@pytest.mark.parametrize("add_back", [False, True])
def test_a_dict_assignment_lands_after_code_that_deletes_the_key(workspace, add_back):
    def action():
        del d["k"]
        if add_back:
            d["k"] = "added back"

    on_last_call(lambda: fresh_dict().__setitem__("k", {WHEN: 1}), action)
    d = fresh_dict()
    d["k"] = {WHEN: 1}
    assert ran()
    assert len(d) == 2 and sorted(d.keys()) == ["k", "other"]
    assert dict(d["k"]) == {WHEN: 1} and d["other"] == 2


@pytest.mark.parametrize(
    "pops, error, expected",
    [([None, None], "Index out of range: 2", [[0], [1]]), ([2], None, [[0], [1], [WHEN]])],
)
def test_a_list_assignment_checks_the_index_after_code_that_pops(workspace, pops, error, expected):
    def action():
        for index in pops:
            lst.pop() if index is None else lst.pop(index)

    on_last_call(lambda: tarvex.list([[0], [1], [2], [3]]).__setitem__(2, [WHEN]), action)
    lst = tarvex.list([[0], [1], [2], [3]])
    if error:
        with pytest.raises(IndexError, match=error):
            lst[2] = [WHEN]
    else:
        lst[2] = [WHEN]
    assert ran()
    assert [list(item) for item in lst] == expected


def test_a_set_keeps_one_of_two_equal_values_when_code_adds_the_other(workspace):
    on_last_call(lambda: tarvex.set().add((WHEN,)), lambda: s.add((WHEN,)))
    s = tarvex.set()
    s.add((WHEN,))
    assert ran()
    assert len(s) == 1 and list(s) == [(WHEN,)]


def test_an_index_key_goes_by_the_width_that_code_run_by_its_conversion_fixed(workspace):
    first, second = Item(1, 1), Item(2, 2)
    on_last_call(lambda: tarvex.index().add(WHEN, first), lambda: ix.add(5, second))
    ix = tarvex.index()
    with exactly(RuntimeError, "Expected an integer object, got datetime.datetime\n"):
        ix.add(WHEN, first)
    assert ran()
    assert len(ix) == 1 and list(ix.select(5, 5)) == [second]


@pytest.mark.parametrize("stored", ["added", None], ids=["added", "left"])
def test_setdefault_keeps_a_value_that_code_run_by_making_the_default_stored(workspace, stored):
    # As Python's dict, whose default is made before the call: a key there by then keeps its value.
    def action():
        if stored:
            d["new"] = stored

    on_last_call(lambda: fresh_dict().setdefault("new", [WHEN]), action)
    d = fresh_dict()
    got = d.setdefault("new", [WHEN])
    assert ran()
    expected = stored if stored else [WHEN]
    assert (got if stored else list(got)) == expected
    assert (d["new"] if stored else list(d["new"])) == expected
    tarvex.commit()
    assert len(d) == 3


# Commits from inside a change's own conversion, in a child so that a hang fails.
COMMIT_INSIDE = """
import datetime, sys
import tarvex

refused = set()

class Committing(datetime.tzinfo):
    def utcoffset(self, dt):
        try:
            tarvex.commit()
        except Exception as error:
            refused.add(f"{type(error).__name__} {error}")
        return datetime.timedelta(hours=2)

tarvex._init(path=sys.argv[1])
tarvex.open("p")
lst = tarvex.list([[0], [1]])
lst[1] = [datetime.datetime(2021, 3, 4, tzinfo=Committing())]
print(*sorted(refused), sep="\\n")
tarvex.commit()
print(len(lst), lst[1][0].utcoffset())
"""


# A commit run by the conversion would wait for the write lock of its prefix,
# which the change being made holds on the same thread: it is refused instead,
# the change goes on, and the prefix commits afterwards. The child's timeout
# turns a hang into a failure.
def test_a_commit_from_code_run_by_a_change_is_refused(root):
    import subprocess
    import sys

    from test_wait import child_env

    done = subprocess.run(
        [sys.executable, "-c", COMMIT_INSIDE, root], env=child_env(), capture_output=True, text=True, timeout=30
    )
    assert done.returncode == 0, done.stderr
    # The message ends with a new line, as the system's messages do.
    assert done.stdout.splitlines() == ["RuntimeError tvx.commit cannot run inside a change of prefix: p", "", "2 2:00:00"]


# Closes, drops and waits from the iterable a new collection is made from: each would
# wait for the write lock its own change holds. The child's timeout turns a hang into a
# failure; a refusal leaves the collection and the prefix as they were.
WORKSPACE_CALL_INSIDE = """
import sys
import tarvex
from memo_classes import Config

calls = {
    "close p": lambda: tarvex.close("p"),
    "close all": lambda: tarvex.close(),
    "drop p": lambda: tarvex.drop("p"),
    "async_wait p": lambda: tarvex._async_wait(None, "p", 1000),
}
refused = []

def items():
    yield 1
    try:
        calls[sys.argv[2]]()
    except Exception as error:
        refused.append(f"{type(error).__name__} {error}")
    yield 2

tarvex._init(path=sys.argv[1])
tarvex.open("p")
Config(getattr(tarvex, sys.argv[3])(items()))
tarvex.commit()
# The workspace goes on as it was: its threads still run, so a prefix still opens.
tarvex.open("q")
print(*refused, sep="")
tarvex.close()
tarvex._init(path=sys.argv[1])
tarvex.open("p", "r")
print(sorted(tarvex.fetch(Config).name))
"""


@pytest.mark.parametrize("maker", ["set", "list"])
@pytest.mark.parametrize(
    "call, function",
    [("close p", "close"), ("close all", "close"), ("drop p", "drop"), ("async_wait p", "async_wait")],
)
def test_a_workspace_call_from_code_run_by_a_change_is_refused(root, call, function, maker):
    import subprocess
    import sys

    from test_wait import child_env

    done = subprocess.run(
        [sys.executable, "-c", WORKSPACE_CALL_INSIDE, root, call, maker],
        env=child_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    # The message ends with a new line, as the system's messages do.
    assert done.stdout.splitlines() == [
        f"RuntimeError tvx.{function} cannot run inside a change of prefix: p",
        "",
        "[1, 2]",
    ]
