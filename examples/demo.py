#!/usr/bin/env python3
"""tarvex in a few lines: one process stores and tags memo objects in a prefix,
a second process opens the same prefix read-only and reads them back by id and
by tag.

    python3 examples/demo.py
"""

import os
import subprocess
import sys
import tempfile

import tarvex


class _Note:
    def __init__(self, text, priority):
        self.text = text
        self.priority = priority


class _Notebook:
    def __init__(self, owner):
        self.owner = owner


# What the outer package's @memo decorator does for a class.
Note = tarvex._wrap_memo_type(_Note, py_init_vars=["text", "priority"])
Notebook = tarvex._wrap_memo_type(_Notebook, singleton=True, py_init_vars=["owner"])

NOTES = [
    ("buy milk", 2, ["home"]),
    ("call the plumber", 1, ["home", "urgent"]),
    ("send the report", 1, ["work", "urgent"]),
    ("book a table", 3, ["home"]),
]


def write(root):
    tarvex._init(path=root)
    tarvex.open("demo")
    book = Notebook("ada")
    first = None
    for i, (text, priority, tags) in enumerate(NOTES):
        note = Note(text, priority)
        tarvex.tags(note).add(*tags)
        # The notebook refers to each note, which keeps it stored.
        setattr(book, f"note{i}", note)
        first = first or note
    uid = tarvex.uuid(first)
    tarvex.commit()
    state = tarvex.get_state_num(finalized=True)
    tarvex.close()
    print(f"writer: {len(NOTES)} notes stored in prefix 'demo' under {root}, state {state}")
    return uid


def read(root, uid):
    tarvex._init(path=root)
    tarvex.open("demo", "r")
    note = tarvex.fetch(uid)
    print(f"reader: state {tarvex.get_state_num()}, notebook of {tarvex.fetch(Notebook).owner}")
    print(f"reader: fetch({uid}) -> {note.text!r}, priority {note.priority}")
    urgent = sorted(n.text for n in tarvex.find("urgent"))
    print(f"reader: find('urgent') -> {urgent}")
    at_home = sorted(n.text for n in tarvex.find(Note, ("home", "urgent")))
    print(f"reader: find(Note, ('home', 'urgent')) -> {at_home}")
    print(f"reader: {len(tarvex.find(Note, tarvex.no('urgent')))} notes not urgent")
    tarvex.close()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--read":
        read(sys.argv[2], sys.argv[3])
        return
    with tempfile.TemporaryDirectory(prefix="tarvex-demo-") as root:
        uid = write(root)
        # A second process: nothing is shared with this one but the prefix file.
        subprocess.run([sys.executable, os.path.abspath(__file__), "--read", root, uid], check=True)


if __name__ == "__main__":
    main()
