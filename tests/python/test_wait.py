"""Waiting for state numbers: wait() and _async_wait()."""

import asyncio
import os
import subprocess
import sys
import threading
import time

import pytest

import tarvex
from conftest import HERE, exactly

# Commits one change to "p" in the root given as argv[1] (run in another process).
WRITER = """
import sys
import tarvex
from memo_classes import Box
tarvex._init(path=sys.argv[1])
tarvex.open("p")
box = Box("written")
tarvex.commit()
"""


def child_env():
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(tarvex.__file__))
    env["PYTHONPATH"] = os.pathsep.join([HERE, module_dir])
    return env


def start_talking_child(script, root):
    """A process running `script` with root as its argument, in root, read and
    written line by line over its stdout and stdin."""
    return subprocess.Popen(
        [sys.executable, "-c", script, root],
        cwd=root,
        env=child_env(),
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )


def write_once(root):
    subprocess.run([sys.executable, "-c", WRITER, root], env=child_env(), check=True, timeout=60)


def start_writer(root, delay):
    """A writer process that commits to "p" after `delay` seconds."""
    code = "import time; time.sleep(%r)\n" % delay + WRITER
    return subprocess.Popen([sys.executable, "-c", code, root], env=child_env())


@pytest.fixture
def reader(root):
    """A workspace over `root` with "p" (written once by another process) open read-only."""
    write_once(root)
    tarvex._init(path=root)
    tarvex.open("p", "r")
    return root


@pytest.mark.parametrize(
    "args, message",
    [
        (("p", 0), "state number have to be greater than 0"),
        (("p", -3), "state number have to be greater than 0"),
        (("p", 2**32), "state number exceeds maximum allowed value"),
        (("p", 1, -1), "timeout have to be a positive integer"),
    ],
)
def test_wait_argument_errors(reader, args, message):
    with exactly(ValueError, message):
        tarvex.wait(*args)


def test_async_wait_argument_errors(reader):
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        with exactly(ValueError, "state number have to be greater than 0"):
            tarvex._async_wait(future, "p", 0)
        with exactly(RuntimeError, "async_wait() requires prefix to be opened"):
            tarvex._async_wait(future, "never", 1)
        with pytest.raises(TypeError):
            tarvex._async_wait(future, "p")
    finally:
        loop.close()


def test_wait_without_a_workspace(root):
    with exactly(RuntimeError, "tarvex not initialized\n"):
        tarvex.wait("p", 1)


def test_wait_refuses_a_read_write_prefix(workspace):
    with exactly(RuntimeError, "wait() not supported for read-write prefix"):
        tarvex.wait("p", 1, 10)


def test_wait_opens_a_prefix_read_only(root):
    write_once(root)
    tarvex._init(path=root)
    assert tarvex.wait(prefix="p", state=1, timeout=1000) is True
    assert tarvex._get_mutable_prefixes() == []
    with exactly(RuntimeError, "Prefix: never not found\n"):
        tarvex.wait("never", 1, 10)


@pytest.mark.timeout(30)
def test_a_reached_state_returns_at_once_and_an_idle_wait_times_out(reader):
    state = tarvex.get_state_num("p")
    assert tarvex.wait("p", state) is True
    assert tarvex.wait("p", 1, 10) is True
    started = time.monotonic()
    assert tarvex.wait("p", state + 1, 50) is False
    assert time.monotonic() - started >= 0.045


@pytest.mark.timeout(60)
def test_a_reader_wakes_after_the_writers_commit(reader, root):
    state = tarvex.get_state_num("p")
    writer = start_writer(root, 0.3)
    try:
        assert tarvex.wait("p", state + 1, 20000) is True
    finally:
        assert writer.wait(30) == 0
    assert tarvex.get_state_num("p") >= state + 1


@pytest.mark.timeout(60)
def test_other_threads_run_while_a_thread_waits(reader):
    state = tarvex.get_state_num("p")
    results = []
    waiter = threading.Thread(target=lambda: results.append(tarvex.wait("p", state + 1, 3000)))
    waiter.start()
    # Neither the interpreter lock nor the API mutex is held by the sleeper.
    for _ in range(20):
        assert tarvex.get_state_num("p") == state
    waiter.join(10)
    assert results == [False]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("timeout", [0, 60000])
@pytest.mark.parametrize("closing", ["prefix", "workspace"])
def test_a_wait_ends_when_its_prefix_is_closed(reader, closing, timeout):
    state = tarvex.get_state_num("p")
    results = []
    waiter = threading.Thread(target=lambda: results.append(tarvex.wait("p", state + 100, timeout)))
    waiter.start()
    time.sleep(0.2)
    assert waiter.is_alive()
    if closing == "prefix":
        tarvex.close("p")
    else:
        tarvex.close()
    waiter.join(1)
    assert not waiter.is_alive()
    assert results == [False]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("timeout", [2**53, 2**62, 2**63 - 1])
def test_a_time_out_past_the_clocks_range_still_waits(reader, timeout):
    state = tarvex.get_state_num("p")
    results = []
    waiter = threading.Thread(target=lambda: results.append(tarvex.wait("p", state + 100, timeout)))
    waiter.start()
    waiter.join(0.5)
    assert waiter.is_alive()
    tarvex.close("p")
    waiter.join(5)
    assert results == [False]


@pytest.mark.parametrize(
    "args, error",
    [
        (("p", 1, 2**63), OverflowError),
        (("p", 1, 0.5), TypeError),
        (("p", 1, None), TypeError),
        (("p", 1.0), TypeError),
        ((1, 1), TypeError),
    ],
)
def test_wait_refuses_what_is_not_a_whole_number(reader, args, error):
    with pytest.raises(error):
        tarvex.wait(*args)


@pytest.mark.timeout(60)
def test_ctrl_c_ends_a_wait(root, child):
    write_once(root)
    proc = child.run(
        """
        import _thread
        import signal
        import threading
        import tarvex
        # A child started with SIGINT ignored (a background job) would not see it.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        tarvex._init(path=".")
        tarvex.open("p", "r")
        threading.Timer(0.3, _thread.interrupt_main).start()
        try:
            tarvex.wait("p", tarvex.get_state_num("p") + 100)
        except KeyboardInterrupt:
            print("interrupted")
        """
    )
    assert proc.stdout == "interrupted\n"


def run_loop(coroutine):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coroutine)
    finally:
        loop.close()


def test_async_wait_for_a_reached_state(reader):
    async def main():
        future = asyncio.get_running_loop().create_future()
        assert tarvex._async_wait(future, "p", tarvex.get_state_num("p")) is None
        return await asyncio.wait_for(future, 10)

    assert run_loop(main()) is None


@pytest.mark.timeout(30)
def test_async_wait_completes_after_a_commit_of_this_process(workspace):
    from memo_classes import Box

    async def main():
        future = asyncio.get_running_loop().create_future()
        tarvex._async_wait(future=future, prefix="p", state=tarvex.get_state_num("p"))
        await asyncio.sleep(0.05)
        assert not future.done()
        box = Box(1)
        tarvex.commit()
        result = await asyncio.wait_for(future, 10)
        del box
        return result

    assert run_loop(main()) is None


@pytest.mark.timeout(60)
def test_async_wait_completes_from_the_refresh_of_another_processs_commit(reader, root):
    state = tarvex.get_state_num("p")

    async def main():
        future = asyncio.get_running_loop().create_future()
        tarvex._async_wait(future, "p", state + 1)
        writer = start_writer(root, 0.2)
        try:
            return await asyncio.wait_for(future, 30)
        finally:
            writer.wait(30)

    assert run_loop(main()) is None
    assert tarvex.get_state_num("p") >= state + 1


def test_a_closed_loop_is_reported_as_unraisable(reader, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    loop = asyncio.new_event_loop()
    future = loop.create_future()
    loop.close()
    tarvex._async_wait(future, "p", 1)
    assert len(reported) == 1
    assert type(reported[0].exc_value) is RuntimeError
    assert str(reported[0].exc_value) == "Event loop is closed"
    assert reported[0].object is future
    assert not future.done()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("mode", ["w", "r"])
def test_a_process_exits_cleanly_with_a_callback_pending(root, child, mode):
    write_once(root)
    proc = child.run(
        """
        import asyncio
        import sys
        import tarvex
        tarvex._init(path=".")
        tarvex.open("p", sys.argv[1])
        loop = asyncio.new_event_loop()
        future = loop.create_future()
        tarvex._async_wait(future, "p", 1000000)
        print("pending")
        """,
        mode,
    )
    assert proc.returncode == 0
    assert proc.stdout == "pending\n"
    assert proc.stderr == ""


@pytest.mark.timeout(30)
def test_a_closed_prefix_lets_go_of_its_futures(reader):
    import gc
    import weakref

    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        gone = weakref.ref(future)
        tarvex._async_wait(future, "p", 1000000)
        del future
        gc.collect()
        assert gone() is not None
        tarvex.close("p")
        gc.collect()
        assert gone() is None
    finally:
        loop.close()

