"""Texts stored as members read back as they were stored: every length around
the word-wide ASCII test, non-ASCII characters at every place, NULs, long texts,
the interpreter's shared strs of one character; and reads of texts whose pages
were read or written just before see what is stored now, after deletions,
sections, commits, refreshes and reopening."""

import random
import subprocess
import sys

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box
from test_wait import child_env

TEXTS = (
    ["", "a", "\x00", "\x7f", "é", "ÿ", "€", "😀", "ab", "a\x00b", "\x00" * 9, "zażółć gęślą jaźń ✓"]
    + ["x" * n for n in (2, 7, 8, 9, 15, 16, 17, 31, 32, 33)]
    + ["t" * 5000, "ü" * 3000, "\U0001f600" * 1200, "a" * 4090 + "é", "é" + "a" * 100000]
)


def fresh(uid):
    """The instance of the uid. Fetched after a commit (none held), a refresh that
    took something in or a reopening, its members are read from the record."""
    return tarvex.fetch(uid)


def read_all(uids):
    """The texts of the boxes, each read from its record (nothing held across a
    commit is handed out again); the caller holds none of them."""
    tarvex.commit()
    return {uid: fresh(uid).value for uid in uids}


def stored_boxes(values):
    boxes = [Box(value) for value in values]
    for box in boxes:
        tarvex.tags(box).add("kept")
    return [tarvex.uuid(box) for box in boxes]


def test_texts_read_back_as_stored_after_reopening(workspace):
    uids = stored_boxes(TEXTS)
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    for uid, text in zip(uids, TEXTS):
        value = fresh(uid).value
        assert value == text and type(value) is str, (text[:20], value[:20])
        if len(text) == 1 and ord(text) < 256:
            # The interpreter's shared str of the character, as its decoder gives.
            assert value is chr(ord(text))
        if text == "":
            assert value is ""


def test_a_non_ascii_character_anywhere_in_a_text(workspace):
    texts = ["a" * at + ch + "b" * (17 - at) for ch in ("é", "€", "😀", "\x80") for at in range(18)]
    uids = stored_boxes(texts)
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    assert [fresh(uid).value for uid in uids] == texts


READ_ALL = """
import sys
import tarvex
from memo_classes import Box
tarvex._init(path=sys.argv[1])
tarvex.open("p", "r")
for uid in sys.argv[2:]:
    print(ascii(tarvex.fetch(uid).value))
"""


def test_texts_read_back_in_another_process(workspace):
    uids = stored_boxes(TEXTS)
    tarvex.commit()
    tarvex.close()
    out = subprocess.run(
        [sys.executable, "-c", READ_ALL, workspace, *uids],
        env=child_env(),
        check=True,
        capture_output=True,
        text=True,
        timeout=60,
    ).stdout
    assert out.splitlines() == [ascii(text) for text in TEXTS]


@pytest.mark.parametrize("text", ["\ud800", "a\udfffb"], ids=ascii)
def test_a_text_with_lone_surrogates_is_refused_and_the_old_value_stays(workspace, text):
    box = Box("before")
    uid = tarvex.uuid(box)
    tarvex.tags(box).add("kept")
    with pytest.raises(AttributeError, match="Unable to encode Python string as UTF-8"):
        box.value = text
    with pytest.raises(AttributeError, match="Unable to encode Python string as UTF-8"):
        Box(text)
    del box
    assert fresh(uid).value == "before"


def test_a_text_written_where_a_deleted_one_lay_reads_as_the_new_one(workspace):
    # Texts of one size share their pages; a freed place is taken by a later one.
    uids = stored_boxes([f"old {i:04}" for i in range(200)])
    model = {uid: f"old {i:04}" for i, uid in enumerate(uids)}
    for round_ in range(3):
        assert read_all(model) == model
        for uid in list(model)[round_::7]:
            box = fresh(uid)
            tarvex.tags(box).remove("kept")
            tarvex.delete(box)
            del box, model[uid]
        tarvex.commit()
        new = [f"new{round_} {i:03}" for i in range(30)]
        model.update(zip(stored_boxes(new), new))
        assert read_all(model) == model
    tarvex.close("p")
    tarvex.open("p", "r")
    assert {uid: fresh(uid).value for uid in model} == model


@pytest.mark.parametrize("end", ["cancel", "close"])
def test_texts_written_in_a_section_then_after_it(workspace, end):
    uids = stored_boxes([f"first {i:03}" for i in range(100)])
    model = {uid: f"first {i:03}" for i, uid in enumerate(uids)}
    assert read_all(model) == model
    before = dict(model)
    section = tarvex.begin_atomic()
    for uid in uids[::3]:
        fresh(uid).value = model[uid] = "inside " + model[uid][6:]
    inside = [f"made inside {i:03}" for i in range(40)]
    model.update(zip(stored_boxes(inside), inside))
    if end == "cancel":
        section.cancel()
        model = before
    else:
        section.close()
    assert read_all(model) == model
    # Made in the pages the section wrote or took back.
    after = [f"made after {i:03}" for i in range(40)]
    model.update(zip(stored_boxes(after), after))
    assert read_all(model) == model
    tarvex.close("p")
    tarvex.open("p", "r")
    assert {uid: fresh(uid).value for uid in model} == model


# Replaces the texts of the boxes named by argv[2:] (uid=text) in "p" of the root
# argv[1], and commits.
REPLACER = """
import sys
import tarvex
from memo_classes import Box
tarvex._init(path=sys.argv[1])
tarvex.open("p")
for pair in sys.argv[2:]:
    uid, text = pair.split("=", 1)
    tarvex.fetch(uid).value = text
tarvex.commit()
"""


def test_a_reader_sees_texts_another_process_replaced_after_refresh(root):
    tarvex._init(path=root)
    tarvex.open("p")
    texts = [f"v0 {i:04}" for i in range(300)]
    uids = stored_boxes(texts)
    tarvex.commit()
    tarvex.close()

    tarvex._init(path=root)
    tarvex.open("p", "r")
    model = dict(zip(uids, texts))
    held = {uid: tarvex.fetch(uid) for uid in uids[:20]}
    rng = random.Random(5)
    for round_ in range(1, 6):
        assert {uid: fresh(uid).value for uid in uids} == model
        # Of the same length, so that a freed place is likely taken again.
        changes = {uid: f"v{round_} {rng.randrange(10000):04}" for uid in rng.sample(uids, 40)}
        pairs = [f"{uid}={text}" for uid, text in changes.items()]
        subprocess.run([sys.executable, "-c", REPLACER, root, *pairs], env=child_env(), check=True, timeout=60)
        tarvex.refresh()
        model.update(changes)
        assert {uid: box.value for uid, box in held.items()} == {uid: model[uid] for uid in held}
    assert {uid: fresh(uid).value for uid in uids} == model
