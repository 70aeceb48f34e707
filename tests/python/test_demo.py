"""examples/demo.py runs and prints what its second process read back."""

import os
import subprocess
import sys

import pytest

import tarvex

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "demo.py")


@pytest.mark.skipif(
    not all(hasattr(tarvex, name) for name in ("tags", "find", "no")), reason="the module has no tags or find yet"
)
def test_the_demo_reads_back_by_id_and_by_tag():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(tarvex.__file__))
    out = subprocess.run(
        [sys.executable, DEMO], env=env, capture_output=True, text=True, timeout=60, check=True
    ).stdout.splitlines()
    assert out[0].startswith("writer: 4 notes stored in prefix 'demo' under ")
    state = out[0].rsplit(" ", 1)[1]
    assert out[1] == f"reader: state {state}, notebook of ada"
    assert out[2].startswith("reader: fetch(") and out[2].endswith(") -> 'buy milk', priority 2")
    assert out[3:] == [
        "reader: find('urgent') -> ['call the plumber', 'send the report']",
        "reader: find(Note, ('home', 'urgent')) -> ['call the plumber']",
        "reader: 2 notes not urgent",
    ]
