"""copy_prefix: a new prefix file holding what the prefix has committed."""

import os

import pytest

import tarvex
from conftest import exactly
from memo_classes import Config, Item

READER = """
    import sys
    import tarvex
    from memo_classes import Item
    tarvex._init(path=sys.argv[1])
    tarvex.open(sys.argv[2], "r")
    objs = [tarvex.fetch(uid) for uid in sys.argv[3:]]
    print(tarvex.get_state_num(), *[f"{o.a}:{o.b}" for o in objs])
"""


def stored(n):
    """Items the prefix's singleton refers to: kept by the stored state itself,
    not only by this process's Python references."""
    root = Config()
    items = [Item(i, f"item{i}") for i in range(n)]
    for i, item in enumerate(items):
        setattr(root, f"item{i}", item)
    return items, [tarvex.uuid(x) for x in items]


def test_the_copy_opens_under_another_root_with_the_same_objects_and_state(root, child, tmp_path):
    tarvex._init(path=root)
    # No auto-commit: the change left pending must stay so.
    tarvex.open("p", autocommit=False)
    items, uids = stored(5)
    tarvex.commit()
    items[0].a = 100
    tarvex.commit()
    state = tarvex.get_state_num(finalized=True)
    # Not committed: not in the copy.
    items[1].a = -1
    other = tmp_path / "other"
    tarvex.copy_prefix(str(other / "copy.tvx"))
    out = child.run(READER, str(other), "copy", *uids)
    assert out.stdout.split() == [str(state), "100:item0", "1:item1", "2:item2", "3:item3", "4:item4"]
    # The source goes on as it was.
    assert items[1].a == -1 and tarvex.get_state_num(finalized=True) == state


def test_the_copy_takes_further_commits(workspace, child, tmp_path):
    items, uids = stored(2)
    tarvex.commit()
    tarvex.copy_prefix(str(tmp_path / "other" / "copy.tvx"))
    tarvex.close()
    tarvex._init(path=str(tmp_path / "other"))
    tarvex.open("copy")
    state = tarvex.get_state_num(finalized=True)
    tarvex.fetch(uids[0]).a = 7
    tarvex.commit()
    assert tarvex.get_state_num(finalized=True) == state + 1
    tarvex.close()
    out = child.run(READER, str(tmp_path / "other"), "copy", *uids)
    assert out.stdout.split() == [str(state + 1), "7:item0", "1:item1"]


def test_a_prefix_not_open_is_copied_from_its_file(root, child):
    tarvex._init(path=root)
    tarvex.open("q")
    items, uids = stored(3)
    tarvex.commit()
    state = tarvex.get_state_num(finalized=True)
    tarvex.close("q")
    del items
    tarvex.open("p")
    tarvex.copy_prefix(os.path.join(root, "copies", "q.tvx"), prefix="q")
    assert [name for name, _ in tarvex._get_mutable_prefixes()] == ["p"]
    out = child.run(READER, os.path.join(root, "copies"), "q", *uids)
    assert out.stdout.split() == [str(state), "0:item0", "1:item1", "2:item2"]


def test_a_prefix_open_read_only_is_copied(root, child):
    tarvex._init(path=root)
    tarvex.open("q")
    items, uids = stored(1)
    tarvex.commit()
    tarvex.close()
    tarvex._init(path=root)
    tarvex.open("q", "r")
    tarvex.copy_prefix(os.path.join(root, "c", "q.tvx"))
    out = child.run(READER, os.path.join(root, "c"), "q", *uids)
    assert out.stdout.split()[1:] == ["0:item0"]


def test_an_output_ending_in_a_slash_is_refused_and_nothing_made(workspace):
    out = os.path.join(workspace, "dir") + "/"
    with exactly(OSError, f"Output file points to a directory:  '{out}'"):
        tarvex.copy_prefix(out)
    assert not os.path.exists(out)


def test_an_existing_file_is_left_untouched(workspace):
    path = os.path.join(workspace, "taken.tvx")
    with open(path, "wb") as f:
        f.write(b"keep me")
    with exactly(OSError, f"Output file already exists:  '{path}'"):
        tarvex.copy_prefix(path)
    with open(path, "rb") as f:
        assert f.read() == b"keep me"


@pytest.mark.parametrize("target_exists", [True, False], ids=["to a file", "dangling"])
def test_a_link_at_the_output_is_neither_followed_nor_replaced(workspace, target_exists):
    target = os.path.join(workspace, "target")
    if target_exists:
        with open(target, "wb") as f:
            f.write(b"target")
    link = os.path.join(workspace, "link.tvx")
    os.symlink(target, link)
    with exactly(OSError, f"Output file already exists:  '{link}'"):
        tarvex.copy_prefix(link)
    assert os.readlink(link) == target
    if target_exists:
        with open(target, "rb") as f:
            assert f.read() == b"target"
    else:
        assert not os.path.lexists(target)


def test_none_stands_for_every_argument_not_given(workspace, child):
    items, uids = stored(1)
    tarvex.commit()
    tarvex.copy_prefix(os.path.join(workspace, "c", "p.tvx"), None, None, None)
    out = child.run(READER, os.path.join(workspace, "c"), "p", *uids)
    assert out.stdout.split()[1:] == ["0:item0"]


def test_a_copy_that_fails_once_the_file_exists_removes_it(workspace):
    stored(1)
    tarvex.commit()
    path = os.path.join(workspace, "c", "one-block.tvx")
    # A step of one block gives the new file no extension space, which the copy needs.
    with exactly(RuntimeError, "BDevStorage::copyTo: destination storage must have ext-space initialized\n"):
        tarvex.copy_prefix(path, page_io_step_size=4096)
    assert os.listdir(os.path.join(workspace, "c")) == []


def test_the_step_sizes_given(workspace, child):
    items, uids = stored(50)
    tarvex.commit()
    path = os.path.join(workspace, "c", "stepped.tvx")
    tarvex.copy_prefix(path, page_io_step_size=1 << 20, meta_io_step_size=4096)
    out = child.run(READER, os.path.join(workspace, "c"), "stepped", uids[-1])
    assert out.stdout.split()[1:] == ["49:item49"]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"output": b"x.tvx"}, TypeError, "Invalid output argument type"),
        ({"output": None}, TypeError, "Invalid output argument type"),
        # The output is checked first, then the two steps in order.
        ({"output": b"x.tvx", "page_io_step_size": "a"}, TypeError, "Invalid output argument type"),
        ({"output": "x.tvx", "page_io_step_size": "a"}, TypeError, "Invalid page_io_step_size argument type"),
        ({"output": "x.tvx", "page_io_step_size": 1.0}, TypeError, "Invalid page_io_step_size argument type"),
        (
            {"output": "x.tvx", "page_io_step_size": "a", "meta_io_step_size": "b"},
            TypeError,
            "Invalid page_io_step_size argument type",
        ),
        ({"output": "x.tvx", "meta_io_step_size": "b"}, TypeError, "Invalid meta_io_step_size argument type"),
        ({"output": "x.tvx", "prefix": 3}, RuntimeError, "Invalid argument type: expected prefix name string\n"),
        ({"output": "x.tvx", "prefix": "nope"}, RuntimeError, "Prefix does not exist: nope\n"),
    ],
)
def test_argument_errors(workspace, monkeypatch, kwargs, error, message):
    monkeypatch.chdir(workspace)
    with exactly(error, message):
        tarvex.copy_prefix(**kwargs)
    assert not os.path.exists("x.tvx")


def test_without_a_workspace(root):
    with exactly(RuntimeError, "tarvex not initialized\n"):
        tarvex.copy_prefix(os.path.join(root, "x.tvx"))


def test_without_a_current_prefix(root):
    tarvex._init(path=root)
    with exactly(RuntimeError, "tarvex: no default prefix exists\n"):
        tarvex.copy_prefix(os.path.join(root, "x.tvx"))


def test_docstring():
    assert tarvex.copy_prefix.__doc__ == "Copy entire prefix contents to make a backup or clone"
