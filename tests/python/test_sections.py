"""Atomic and locked sections: begin_atomic, begin_locked and their contexts."""

import json
import random
import threading
import time

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box

AtomicContext = getattr(tarvex.types, "tarvex.AtomicContext")
LockedContext = getattr(tarvex.types, "tarvex.LockedContext")

ATOMIC_DONE = "atomic 'cancel' failed: operation already completed\n"


def run_in_thread(fn):
    """Starts fn on a thread; returns (thread, finished event, results list)."""
    done = threading.Event()
    results = []

    def body():
        try:
            results.append(fn())
        except Exception as e:  # checked by the caller
            results.append(e)
        done.set()

    thread = threading.Thread(target=body)
    thread.start()
    return thread, done, results


def test_the_types_and_their_docstrings():
    assert AtomicContext.__module__ + "." + AtomicContext.__name__ == "tarvex.AtomicContext"
    assert LockedContext.__module__ + "." + LockedContext.__name__ == "tarvex.LockedContext"
    assert AtomicContext.__doc__ == "tarvex atomic operation context"
    assert LockedContext.__doc__ == "tarvex locked operation context"
    assert [AtomicContext.close.__doc__, AtomicContext.cancel.__doc__] == [
        "Close/commit atomic operation",
        "Cancel/rollback atomic operation",
    ]
    assert [LockedContext.close.__doc__, LockedContext.get_mutation_log.__doc__] == [
        "Close/exit the locked context",
        "Retrieve state numbers of all modified prefixes",
    ]


@pytest.mark.parametrize(
    "begin, message",
    [(tarvex.begin_atomic, "beginAtomic requires no arguments"), (tarvex.begin_locked, "beginLocked allows no arguments")],
)
def test_no_arguments_are_taken(workspace, begin, message):
    with exactly(TypeError, message):
        begin(1)
    with exactly(TypeError, message):
        begin(None, None)


@pytest.mark.timeout(30)
@pytest.mark.parametrize("begin", [tarvex.begin_atomic, tarvex.begin_locked])
def test_without_a_workspace_nothing_stays_locked(root, begin):
    with exactly(RuntimeError, "tarvex not initialized\n"):
        begin()
    tarvex._init(path=root)
    tarvex.open("p")
    # Another thread gets its own section at once: the failed begin kept no lock.
    thread, done, results = run_in_thread(lambda: (begin().close(), Box(1).value)[1])
    thread.join(10)
    assert results == [1]


@pytest.mark.parametrize("Context", [AtomicContext, LockedContext])
def test_a_context_made_from_python_holds_no_section(workspace, Context):
    bare = Context()
    name = "tvx::AtomicContext" if Context is AtomicContext else "tvx::LockedContext"
    text = "Instance of type: " + name + " is no longer accessible\n"
    methods = ["close", "cancel"] if Context is AtomicContext else ["close", "get_mutation_log"]
    for method in methods:
        with exactly(RuntimeError, text):
            getattr(bare, method)()
    del bare
    # Nothing was locked by it.
    assert tarvex.begin_atomic().close() is None


def test_nested_sections_on_one_thread_and_commit_refused_inside(workspace):
    box = Box(1)
    tarvex.commit()
    state = tarvex.get_state_num("p")
    outer = tarvex.begin_atomic()
    box.value = 2
    inner = tarvex.begin_atomic()
    box.value = 3
    with exactly(RuntimeError, "tvx.commit cannot run inside an active tvx.atomic\n"):
        tarvex.commit()
    with exactly(RuntimeError, "tvx.commit cannot run inside an active tvx.atomic\n"):
        tarvex.commit("p")
    inner.close()
    assert box.value == 3
    outer.close()
    assert tarvex.get_state_num("p") == state
    tarvex.commit()
    assert box.value == 3
    assert tarvex.get_state_num("p") == state + 1


def test_an_inner_cancel_undoes_only_the_inner_changes(workspace):
    box = Box(1)
    outer = tarvex.begin_atomic()
    box.value = 2
    inner = tarvex.begin_atomic()
    box.value = 3
    inner.cancel()
    assert box.value == 2
    outer.close()
    assert box.value == 2


def test_cancel_restores_values_in_every_prefix(workspace):
    in_p = Box("p1")
    tarvex.open("q")
    in_q = Box("q1")
    tarvex.commit()
    section = tarvex.begin_atomic()
    in_p.value = "p2"
    in_q.value = "q2"
    added = Box("new")
    assert (in_p.value, in_q.value, added.value) == ("p2", "q2", "new")
    section.cancel()
    assert (in_p.value, in_q.value) == ("p1", "q1")
    tarvex.commit()
    assert (in_p.value, in_q.value) == ("p1", "q1")


@pytest.mark.parametrize(
    "steps, fails",
    [
        (["close", "close"], False),
        (["close", "cancel"], True),
        (["cancel", "close"], False),
        (["cancel", "cancel"], True),
    ],
)
def test_a_finished_section(workspace, steps, fails):
    box = Box(1)
    section = tarvex.begin_atomic()
    box.value = 2
    getattr(section, steps[0])()
    if fails:
        with exactly(RuntimeError, ATOMIC_DONE):
            getattr(section, steps[1])()
    else:
        assert getattr(section, steps[1])() is None
    assert box.value == (2 if steps[0] == "close" else 1)


@pytest.mark.timeout(30)
def test_another_thread_waits_until_the_sections_end(workspace):
    box = Box(1)
    outer = tarvex.begin_atomic()
    inner = tarvex.begin_atomic()
    box.value = 2

    def second():
        section = tarvex.begin_atomic()
        seen = box.value
        box.value = 3
        section.close()
        return seen

    thread, done, results = run_in_thread(second)
    reader, read, values = run_in_thread(lambda: Box(10).value)
    assert not done.wait(0.3)
    assert not read.is_set()
    inner.close()
    assert not done.wait(0.3)
    outer.close()
    thread.join(10)
    reader.join(10)
    assert results == [2]
    assert values == [10]
    assert box.value == 3


@pytest.mark.timeout(30)
def test_a_dropped_active_section_is_cancelled(workspace):
    box = Box(1)
    tarvex.commit()
    section = tarvex.begin_atomic()
    box.value = 2
    made = Box("made inside")
    del section
    assert box.value == 1
    # The mutex is free: another thread proceeds.
    thread, done, results = run_in_thread(lambda: (tarvex.begin_atomic().close(), box.value)[1])
    thread.join(10)
    assert results == [1]
    tarvex.commit()
    assert box.value == 1
    del made


def test_a_dropped_finished_section_changes_nothing(workspace):
    box = Box(1)
    section = tarvex.begin_atomic()
    box.value = 2
    section.close()
    del section
    assert box.value == 2


def test_the_mutation_log_is_filled_by_close(workspace):
    box = Box(1)
    tarvex.open("q")
    tarvex.commit()
    section = tarvex.begin_locked()
    assert section.get_mutation_log() == []
    box.value = 2
    assert section.get_mutation_log() == []
    section.close()
    log = section.get_mutation_log()
    assert log == [("p", tarvex.get_state_num("p"))]
    assert section.get_mutation_log() == log
    # A section in which nothing changed logs nothing.
    quiet = tarvex.begin_locked()
    quiet.close()
    assert quiet.get_mutation_log() == []


def test_a_second_close_of_a_locked_section_is_refused(workspace):
    section = tarvex.begin_locked()
    section.close()
    with exactly(RuntimeError, "Resource deadlock avoided"):
        section.close()


@pytest.mark.timeout(30)
def test_locked_sections_of_two_threads_are_open_at_once(workspace):
    first = tarvex.begin_locked()
    opened = threading.Event()
    release = threading.Event()

    def second():
        section = tarvex.begin_locked()
        opened.set()
        release.wait(10)
        section.close()
        return section.get_mutation_log()

    thread, done, results = run_in_thread(second)
    assert opened.wait(10)
    first.close()
    release.set()
    thread.join(10)
    assert results == [[]]


@pytest.mark.timeout(30)
def test_a_locked_section_may_be_ended_on_another_thread(root):
    tarvex._init(path=root, config={"autocommit_interval": 20})
    tarvex.open("p")
    tarvex.commit()
    state = tarvex.get_state_num("p")
    mine = tarvex.begin_locked()
    thread, done, results = run_in_thread(tarvex.begin_locked)
    thread.join(10)
    handed = results[0]
    mine.close()
    again = tarvex.begin_locked()
    handed.close()
    del handed
    box = Box(1)
    time.sleep(0.3)
    # This thread's second section still keeps the auto-commit out.
    assert tarvex.get_state_num("p") == state
    again.close()
    deadline = time.monotonic() + 10
    while tarvex.get_state_num("p") == state and time.monotonic() < deadline:
        time.sleep(0.02)
    assert tarvex.get_state_num("p") == state + 1
    assert box.value == 1


@pytest.mark.timeout(30)
def test_no_auto_commit_runs_while_a_locked_section_is_open(root):
    tarvex._init(path=root, config={"autocommit_interval": 20})
    tarvex.open("p")
    tarvex.commit()
    state = tarvex.get_state_num("p")
    section = tarvex.begin_locked()
    box = Box(1)
    time.sleep(0.4)
    assert tarvex.get_state_num("p") == state
    section.close()
    assert section.get_mutation_log() == [("p", state)]
    deadline = time.monotonic() + 10
    while tarvex.get_state_num("p") == state and time.monotonic() < deadline:
        time.sleep(0.02)
    assert tarvex.get_state_num("p") == state + 1
    assert box.value == 1


def on_daemon_thread(fn):
    """Runs fn on a daemon thread (one that hangs keeps no exit waiting); waits up
    to 10 s and returns its results: [] when it has not finished."""
    thread, done, results = None, threading.Event(), []

    def body():
        try:
            results.append(fn())
        except Exception as e:  # checked by the caller
            results.append(e)
        done.set()

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    done.wait(10)
    return results


@pytest.mark.timeout(60)
@pytest.mark.parametrize("end, kept", [("close", True), ("cancel", False), ("drop", False)])
def test_an_atomic_section_may_be_ended_on_another_thread(workspace, end, kept):
    box = Box(1)
    tarvex.commit()
    handed = [tarvex.begin_atomic()]
    box.value = 2

    def finish():
        section = handed.pop()
        if end != "drop":
            getattr(section, end)()
        del section
        return "ended"

    assert on_daemon_thread(finish) == ["ended"]
    assert box.value == (2 if kept else 1)
    # Nobody owns a section any more: this thread commits, another begins one.
    tarvex.commit()
    assert box.value == (2 if kept else 1)
    assert on_daemon_thread(lambda: (tarvex.begin_atomic().close(), box.value)[1]) == [box.value]


@pytest.mark.timeout(60)
def test_nested_sections_ended_across_threads(workspace):
    box = Box(1)
    tarvex.commit()
    outer = tarvex.begin_atomic()
    box.value = 2
    handed = [tarvex.begin_atomic()]
    box.value = 3
    # The inner section ends elsewhere; the outer one is still this thread's.
    assert on_daemon_thread(lambda: handed.pop().cancel()) == [None]
    assert box.value == 2
    with exactly(RuntimeError, "tvx.commit cannot run inside an active tvx.atomic\n"):
        tarvex.commit()
    blocked = threading.Event()
    thread, done, results = run_in_thread(lambda: (blocked.set(), tarvex.begin_atomic().close(), box.value)[2])
    assert blocked.wait(10)
    assert not done.wait(0.3)
    outer.close()
    thread.join(10)
    assert results == [2]
    # The outer section ended elsewhere while the inner one is open here: the
    # inner one's changes stay with the outer's end, and its own end frees the mutex.
    handed.append(tarvex.begin_atomic())
    box.value = 4
    inner = tarvex.begin_atomic()
    box.value = 5
    assert on_daemon_thread(lambda: handed.pop().close()) == [None]
    assert box.value == 5
    inner.close()
    assert on_daemon_thread(lambda: (tarvex.begin_atomic().close(), box.value)[1]) == [5]


# ---- late fields across sections ----

LATE = ["f0", "f1", "f2", "f3", "f4", "f5"]


def late_reprs(obj, names):
    """repr of each attribute, or "missing": True and 1 stay apart."""
    return {name: repr(getattr(obj, name)) if hasattr(obj, name) else "missing" for name in names}


def model_reprs(model, names):
    return {name: repr(model[name]) if name in model else "missing" for name in names}


def late_reprs_in_child(child, uuids, names):
    """late_reprs of the instances, read from the files by a new process."""
    out = child.run(
        """
        import json, sys
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        names = json.loads(sys.argv[2])
        print(json.dumps([
            {n: repr(getattr(obj, n)) if hasattr(obj, n) else "missing" for n in names}
            for obj in map(tarvex.fetch, json.loads(sys.argv[1]))
        ]))
        """,
        json.dumps(uuids),
        json.dumps(names),
    )
    return json.loads(out.stdout)


@pytest.mark.parametrize(
    "change, expected",
    [
        # A new packed cell in the slot of b.
        (lambda box: setattr(box, "late1", False), {"b": "True", "c": "1", "late1": "False"}),
        (lambda box: setattr(box, "b", False), {"b": "False", "c": "1", "late1": "missing"}),
        (lambda box: setattr(box, "c", 7), {"b": "True", "c": "7", "late1": "missing"}),
        (lambda box: delattr(box, "b"), {"b": "missing", "c": "1", "late1": "missing"}),
    ],
    ids=["a new cell beside b", "b", "c", "b deleted"],
)
def test_late_fields_changed_after_a_cancelled_section_are_kept(workspace, child, change, expected):
    box = Box(b"b")
    box.b = True
    box.c = 2
    tarvex.commit()
    section = tarvex.begin_atomic()
    box.c = 5
    section.cancel()
    # Outside any section, in the transaction after the cancel and in the next.
    box.c = 1
    tarvex.commit()
    change(box)
    tarvex.begin_atomic().close()
    assert late_reprs(box, expected) == expected
    tarvex.commit()
    assert late_reprs_in_child(child, [tarvex.uuid(box)], list(expected)) == [expected]


def random_late_value(rng):
    return rng.random() < 0.5 if rng.random() < 0.6 else rng.randrange(-3, 1 << 40)


# Each of these seeds met lost changes while a cancelled section's detach left
# the instance marked as touched.
@pytest.mark.parametrize("seed", [2, 4, 5, 9, 12])
def test_random_late_fields_across_nested_sections_agree_with_dicts(workspace, child, seed):
    rng = random.Random(seed)
    boxes = [Box(b"x"), Box(b"y")]
    models = [{} for _ in boxes]
    # The open sections, outermost first, each with the models as it found them.
    sections = []
    try:
        run_late_field_steps(rng, boxes, models, sections)
    finally:
        # A failed step leaves none open for the workspace's close.
        while sections:
            sections.pop()[0].cancel()
    tarvex.commit()
    expected = [model_reprs(m, LATE) for m in models]
    assert late_reprs_in_child(child, [tarvex.uuid(b) for b in boxes], LATE) == expected


def run_late_field_steps(rng, boxes, models, sections):
    """200 random steps, each checked against the models; closes what stays open."""
    for step in range(200):
        i = rng.randrange(len(boxes))
        box, model = boxes[i], models[i]
        op = rng.random()
        if op < 0.3:
            name = rng.choice(LATE)
            value = random_late_value(rng)
            setattr(box, name, value)
            model[name] = value
        elif op < 0.35 and model:
            name = rng.choice(sorted(model))
            delattr(box, name)
            del model[name]
        elif op < 0.47 and len(sections) < 3:
            sections.append((tarvex.begin_atomic(), [dict(m) for m in models]))
        elif op < 0.52 and sections:
            sections.pop()[0].close()
        elif op < 0.7 and sections:
            section, saved = sections.pop()
            section.cancel()
            models[:] = saved
        elif op >= 0.7 and not sections:
            tarvex.commit()
        for b, m in zip(boxes, models):
            assert late_reprs(b, LATE) == model_reprs(m, LATE), f"step {step}"
    while sections:
        sections.pop()[0].close()
