"""_init, close, get_config and the prefix functions."""

import os
import subprocess
import sys

import pytest

import tarvex
from conftest import HERE, exactly
from memo_classes import Box


DEFAULTS = {
    "cache_size": 2147483648,
    "lang_cache_size": 1024,
    "autocommit": True,
    "autocommit_interval": 367,
    "restricted": False,
}


def test_init_keeps_the_known_keys_and_fills_the_defaults(root):
    tarvex._init(path=root, config={"cache_size": 1024, "meaningless": 1})
    config = tarvex.get_config()
    assert config == dict(DEFAULTS, cache_size=1024)
    assert list(config) == list(DEFAULTS)
    config["cache_size"] = 5
    assert tarvex.get_config()["cache_size"] == 1024


@pytest.mark.parametrize(
    "kwargs, restricted",
    [({"config": {"restricted": True}}, False), ({"restricted": 1}, True), ({"restricted": None}, False)],
)
def test_restricted_comes_from_the_argument_only(root, kwargs, restricted):
    tarvex._init(path=root, **kwargs)
    assert tarvex.get_config()["restricted"] is restricted


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"path": b"x"}, "Invalid argument type: path"),
        ({"config": None}, "Invalid argument type: config"),
        ({"config": []}, "Invalid argument type: config"),
        ({"lock_flags": []}, "Invalid argument type: flags"),
        ({"lock_flags": None}, "Invalid argument type: flags"),
    ],
)
def test_init_argument_errors(root, kwargs, message):
    with exactly(TypeError, message):
        tarvex._init(**kwargs)
    with exactly(RuntimeError, "tarvex not initialized\n"):
        tarvex.get_config()


def test_init_with_path_none_is_init_without(root, monkeypatch):
    monkeypatch.chdir(root)
    tarvex._init(path=None)
    tarvex.open("p")
    assert os.path.exists(os.path.join(root, "p.tvx"))


def test_a_second_init_fails_until_close(root):
    tarvex._init(path=root)
    with exactly(RuntimeError, "tarvex already initialized\n"):
        tarvex._init(path=root)
    tarvex.close()
    tarvex._init(path=root)


def test_close_without_a_workspace(root):
    assert tarvex.close() is None
    assert tarvex.close() is None
    with exactly(RuntimeError, "tarvex not initialized\n"):
        tarvex.close("x")


def test_close_of_one_prefix_leaves_the_others(workspace):
    tarvex.open("q")
    tarvex.close("p")
    assert [name for name, _ in tarvex._get_mutable_prefixes()] == ["q"]
    tarvex.close("never-opened")
    assert [name for name, _ in tarvex._get_mutable_prefixes()] == ["q"]
    b = Box(1)
    assert tarvex.uuid(b)


def test_open_makes_a_default_workspace_and_get_config_gives_the_defaults(root, monkeypatch):
    monkeypatch.chdir(root)
    tarvex.open("p")
    assert tarvex.get_config() == DEFAULTS
    assert tarvex._get_current_prefix()[0] == "p"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"slab_size": "1"}, "Invalid argument type: slab_size"),
        ({"lock_flags": None}, "Invalid argument type: lock_flags"),
        ({"lock_flags": [1]}, "Invalid argument type: lock_flags"),
        ({"meta_io_step_size": 1.0}, "Invalid argument type: meta_io_step_size"),
        ({"page_io_step_size": "x"}, "Invalid argument type: page_io_step_size"),
        # Checked in this order.
        ({"slab_size": "1", "lock_flags": None}, "Invalid argument type: slab_size"),
    ],
)
def test_open_argument_errors(root, kwargs, message):
    tarvex._init(path=root)
    with exactly(TypeError, message):
        tarvex.open("p", **kwargs)
    assert not os.path.exists(os.path.join(root, "p.tvx"))


def test_open_accepts_none_for_the_sizes(root):
    tarvex._init(path=root)
    tarvex.open("p", slab_size=None, meta_io_step_size=None, page_io_step_size=None, autocommit=None)
    assert tarvex._get_current_prefix()[0] == "p"


@pytest.mark.parametrize("mode, writable", [("r", False), ("w", True), ("rw", True), ("wr", True), ("", False)])
def test_open_modes(root, mode, writable):
    tarvex._init(path=root)
    tarvex.open("p")
    tarvex.close("p")
    tarvex.open("p", mode)
    assert bool(tarvex._get_mutable_prefixes()) is writable


def test_open_with_a_bad_mode(root):
    tarvex._init(path=root)
    with exactly(RuntimeError, "Invalid access type: rx\n"):
        tarvex.open("p", "rx")


@pytest.mark.parametrize("name", ["../x", "a/../../x"])
def test_prefix_names_outside_the_root_are_refused(tmp_path, name):
    root = tmp_path / "root"
    root.mkdir()
    tarvex._init(path=str(root))
    try:
        with exactly(RuntimeError, "Prefix name outside the workspace root: " + name + "\n"):
            tarvex.open(name)
        with exactly(RuntimeError, "Prefix name outside the workspace root: " + name + "\n"):
            tarvex.drop(name)
    finally:
        tarvex.close()
    assert sorted(os.listdir(tmp_path)) == ["root"]
    assert os.listdir(root) == []


def test_a_path_or_prefix_holding_a_nul_is_refused(tmp_path, monkeypatch):
    # Cut at the NUL, the text would name another directory or prefix.
    monkeypatch.chdir(tmp_path)
    with exactly(ValueError, "embedded null character"):
        tarvex._init(path="a\0b")
    assert os.listdir(tmp_path) == []
    with exactly(RuntimeError, "tarvex not initialized\n"):
        tarvex.get_config()
    with exactly(ValueError, "embedded null character"):
        tarvex.set_restricted(prefix="p\0q")
    tarvex.close()
    assert os.listdir(tmp_path) == []


def test_an_absolute_prefix_name_makes_no_file_outside_the_root(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    outside = tmp_path / "abs"
    tarvex._init(path=str(root))
    try:
        tarvex.open(str(outside / "x"))
    finally:
        tarvex.close()
    assert sorted(os.listdir(tmp_path)) == ["root"]
    assert os.path.exists(str(root) + str(outside / "x") + ".tvx")


def test_drop(workspace):
    tarvex.open("q")
    assert os.path.exists(os.path.join(workspace, "q.tvx"))
    tarvex.drop("q")
    assert not os.path.exists(os.path.join(workspace, "q.tvx"))
    tarvex.drop("q")
    with exactly(RuntimeError, "Prefix does not exist: never\n"):
        tarvex.drop("never", False)
    with exactly(TypeError, "Invalid argument type"):
        tarvex.drop(1)


def files_of(root, name):
    return sorted(f for f in os.listdir(root) if f.startswith(name + "."))


def test_drop_removes_the_lock_file_with_the_prefix(workspace):
    tarvex.open("q")
    tarvex.commit()
    assert files_of(workspace, "q") == ["q.tvx", "q.tvx.lock"]
    tarvex.drop("q")
    assert files_of(workspace, "q") == []
    tarvex.open("q")
    tarvex.close("q")
    assert files_of(workspace, "q") == ["q.tvx", "q.tvx.lock"]
    tarvex.drop("q")
    assert files_of(workspace, "q") == []


HOLDER = """
import sys, tarvex
tarvex._init(path=".")
tarvex.open("q")
print("open", flush=True)
sys.stdin.readline()
tarvex.close()
"""


def test_drop_leaves_a_prefix_another_process_writes_and_its_lock_file(workspace):
    tarvex.open("q")
    tarvex.close("q")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.path.dirname(os.path.abspath(tarvex.__file__))]))
    holder = subprocess.Popen(
        [sys.executable, "-c", HOLDER], cwd=workspace, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    try:
        assert holder.stdout.readline() == "open\n"
        with pytest.raises(RuntimeError, match="lock"):
            tarvex.drop("q")
        assert files_of(workspace, "q") == ["q.tvx", "q.tvx.lock"]
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=30) == 0
    tarvex.drop("q")
    assert files_of(workspace, "q") == []


def test_commit_of_a_prefix_that_is_not_open(workspace):
    with exactly(RuntimeError, "Prefix with name q not found\n"):
        tarvex.commit("q")


def test_functions_without_a_workspace(root):
    calls = [
        lambda: tarvex.drop("p"),
        lambda: tarvex.commit(),
        lambda: tarvex.get_state_num(),
        lambda: tarvex._get_mutable_prefixes(),
        lambda: tarvex._get_current_prefix(),
        lambda: tarvex.clear_cache(),
        lambda: tarvex.set_cache_size(0),
        lambda: tarvex.refresh(),
    ]
    for call in calls:
        with exactly(RuntimeError, "tarvex not initialized\n"):
            call()


def test_state_numbers_of_a_writer_and_a_reader(workspace, child):
    Box(1)
    tarvex.commit()
    assert tarvex.get_state_num("p", True) == tarvex.get_state_num("p") - 1
    assert tarvex.get_state_num(finalized=True) == tarvex.get_state_num() - 1
    with exactly(RuntimeError, "Prefix with name q not found\n"):
        tarvex.get_state_num("q")
    tarvex.close()
    out = child.run(
        """
        import tarvex
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(tarvex.get_state_num("p") == tarvex.get_state_num("p", True), tarvex.refresh())
        """
    ).stdout
    assert out == "True False\n"


def test_refresh_sees_the_writer(workspace, child):
    tarvex.commit()
    tarvex.close()
    out = child.run(
        """
        import subprocess, sys
        import tarvex
        tarvex._init(path=".")
        tarvex.open("p", "r")
        before = tarvex.get_state_num()
        subprocess.run([sys.executable, "-c",
            "import tarvex, memo_classes; tarvex._init(path='.'); tarvex.open('p'); "
            "memo_classes.Box(1); tarvex.commit(); tarvex.close()"], check=True)
        # The background refresh thread may have taken the commit first.
        print(tarvex.refresh() in (True, False), tarvex.get_state_num() > before, tarvex.refresh())
        """
    ).stdout
    assert out == "True True False\n"


def test_prefix_lists(workspace):
    tarvex.open("q")
    tarvex.open("r")
    tarvex.close("r")
    tarvex.open("r", "r")
    assert sorted(name for name, _ in tarvex._get_mutable_prefixes()) == ["p", "q"]
    name, uuid = tarvex._get_current_prefix()
    assert name == "r" and isinstance(uuid, int) and uuid > 0
    assert all(isinstance(u, int) for _, u in tarvex._get_mutable_prefixes())


def test_cache_functions(workspace):
    assert tarvex.clear_cache() is None
    assert tarvex.set_cache_size(0) is None
    assert tarvex.set_cache_size(1 << 30) is None
    with exactly(TypeError, "Invalid argument type"):
        tarvex.set_cache_size("x")


def test_set_restricted_arguments(root, monkeypatch):
    monkeypatch.chdir(root)
    with exactly(TypeError, "Invalid argument type: prefix"):
        tarvex.set_restricted(prefix=1)
    # With no workspace, a default one is made first.
    tarvex.set_restricted(restricted=None, prefix=None)
    tarvex.open("p")
    assert tarvex._get_current_prefix()[0] == "p"


def test_a_dynamic_prefix_outside_the_root_is_refused(tmp_path):
    import sys
    import types

    root = tmp_path / "root"
    root.mkdir()
    sys.modules.setdefault("dyntests", types.ModuleType("dyntests"))
    S = tarvex._wrap_memo_type(
        type("Escaping", (), {"__module__": "dyntests"}), singleton=True, py_dyn_prefix=lambda: "../x"
    )
    tarvex._init(path=str(root))
    try:
        tarvex.open("p")
        with exactly(RuntimeError, "Prefix name outside the workspace root: ../x\n"):
            S()
    finally:
        tarvex.close()
    assert sorted(os.listdir(tmp_path)) == ["root"]
