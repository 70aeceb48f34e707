"""The end of a process: what is not committed is committed by the exit close."""

import time

import tarvex


def test_a_process_that_exits_without_closing_keeps_its_changes(root, child):
    started = time.monotonic()
    proc = child.run(
        """
        import threading
        import tarvex
        from memo_classes import Box
        tarvex._init(path=".", config={"autocommit": True})
        tarvex.open("p")
        b = Box(1)
        b.value = "changed"
        print(tarvex.uuid(b))
        # A thread of its own still running at exit, and nothing committed.
        threading.Thread(target=lambda: threading.Event().wait(0.2), daemon=True).start()
        """,
        timeout=10,
    )
    assert time.monotonic() - started < 10
    uid = proc.stdout.strip()
    out = child.run(
        """
        import sys
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(tarvex.fetch(sys.argv[1]).value)
        tarvex.close()
        tarvex.close()
        """,
        uid,
    ).stdout
    assert out == "changed\n"


def test_close_twice_is_harmless(workspace):
    tarvex.close()
    tarvex.close()
    tarvex._init(path=workspace)
    tarvex.open("p")
