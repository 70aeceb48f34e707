"""Fixtures shared by the module's tests: a fresh workspace root per test and a
second interpreter process that runs a snippet over it."""

import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest

import tarvex

HERE = os.path.dirname(os.path.abspath(__file__))


def exactly(exc_type, text):
    """pytest.raises for an error whose str() is exactly `text`."""
    return pytest.raises(exc_type, match="^" + re.escape(text) + r"\Z")


def on_threads(target, args_list, switch_interval, timeout=None):
    """Runs target once per args on its own thread, the interpreter switching
    threads every switch_interval seconds meanwhile, and waits for them all,
    each up to `timeout` seconds if given: returns those still running."""
    threads = [threading.Thread(target=target, args=args) for args in args_list]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(switch_interval)
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout)
    finally:
        sys.setswitchinterval(interval)
    return [thread for thread in threads if thread.is_alive()]


def closing_sections(monkeypatch):
    """The body of a fixture: records every atomic section begun meanwhile and
    closes those a failing test left open, innermost first, so that the
    workspace can be closed after it."""
    begun = []
    begin = tarvex.begin_atomic

    def recorded():
        begun.append(begin())
        return begun[-1]

    monkeypatch.setattr(tarvex, "begin_atomic", recorded)
    yield
    for section in reversed(begun):
        section.close()


@pytest.fixture
def root(tmp_path):
    """An empty workspace root; the process's workspace is closed afterwards."""
    yield str(tmp_path)
    tarvex.close()


@pytest.fixture
def workspace(root):
    """A workspace over `root` with the read/write prefix "p" open and current."""
    tarvex._init(path=root)
    tarvex.open("p")
    return root


@pytest.fixture
def manual_workspace(root):
    """As `workspace`, with no auto-commit thread: for tests that count on which
    changes the last commit took (a commit in between passes on a fast machine
    and fails on a slow one)."""
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    return root


class Child:
    """Runs Python snippets in a new interpreter whose working directory is the root."""

    def __init__(self, root):
        self.root = root

    def run(self, code, *args, timeout=30, check=True):
        env = dict(os.environ)
        # The module this process imported, and the tests' own helpers.
        module_dir = os.path.dirname(os.path.abspath(tarvex.__file__))
        env["PYTHONPATH"] = os.pathsep.join([HERE, module_dir])
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code), *args],
            cwd=self.root,
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
        return proc


@pytest.fixture
def child(root):
    return Child(root)
