"""The statistics dicts: their keys in order, where their figures come from,
and the argument and state errors."""

import pytest

import tarvex
from conftest import exactly
from memo_classes import Config, Item


class _Plain:
    def __init__(self, v):
        self.v = v


class _Quiet:
    def __init__(self, v):
        self.v = v


class _Guarded:
    def __init__(self, v):
        self.v = v


class _Elsewhere:
    def __init__(self, v):
        self.v = v


class _Nowhere:
    pass


Plain = tarvex._wrap_memo_type(_Plain, id="tests.stats.Plain", py_init_vars=["v"])
Quiet = tarvex._wrap_memo_type(_Quiet, no_default_tags=True, py_init_vars=["v"])
Guarded = tarvex._wrap_memo_type(_Guarded, access_control=True, py_init_vars=["v"])
Elsewhere = tarvex._wrap_memo_type(_Elsewhere, py_init_vars=["v"])
Nowhere = tarvex._wrap_memo_type(_Nowhere)

STORAGE_KEYS = [
    "dp_size_uncommited",
    "dram_io_rand_ops",
    "dram_io_size",
    "file_rand_read_ops",
    "file_rand_write_ops",
    "file_bytes_read",
    "file_bytes_written",
    "dp_size_total",
    "prefix_size",
    "page_io_total_bytes",
    "page_io_diff_bytes",
]

TYPE_KEYS = [
    "name",
    "module",
    "type_id",
    "prefix",
    "uuid",
    "address",
    "class_ref",
    "fields",
    "instances",
    "singleton",
    "no_default_tags",
    "access_control",
    "ref_counts",
]

KEY_TABLE = [
    (lambda: tarvex.get_cache_stats(), ["size", "P_size", "capacity", "deferred_free_count", "lang_cache_size"]),
    (lambda: tarvex.get_lang_cache_stats(), ["size", "capacity"]),
    (
        lambda: tarvex.get_prefix_stats(),
        ["name", "uuid", "dp_size", "restricted", "gc0", "string_pool", "cache"],
    ),
    (lambda: tarvex.get_prefix_stats()["gc0"], ["size"]),
    (lambda: tarvex.get_prefix_stats()["string_pool"], ["size"]),
    (lambda: tarvex.get_prefix_stats()["cache"], ["dirty_cache_bytes", "dirty_dp_total", "dirty_dp_cow"]),
    (lambda: tarvex.get_storage_stats(), STORAGE_KEYS),
    (lambda: tarvex.get_type_stats(Item), TYPE_KEYS),
    (lambda: tarvex.get_type_stats(Item)["ref_counts"], ["tags", "objects"]),
]


@pytest.mark.parametrize("stats, keys", KEY_TABLE)
def test_keys_in_order(workspace, stats, keys):
    Item(1, "one")
    assert list(stats()) == keys


def test_with_no_prefix_open_the_cache_has_two_empty_lists_and_no_deferred_frees(root):
    tarvex._init(path=root)
    stats = tarvex.get_cache_stats()
    assert stats["P_size"] == {"P0": 0, "P1": 0}
    assert stats["deferred_free_count"] == 0
    assert stats["capacity"] == 2147483648
    assert stats["size"] == 0


def test_the_cache_figures_follow_the_configuration_and_the_objects(root):
    tarvex._init(path=root, config={"cache_size": 1 << 24, "lang_cache_size": 4096})
    tarvex.open("p")
    held = [Item(i, str(i)) for i in range(5)]
    stats = tarvex.get_cache_stats()
    assert stats["capacity"] == 1 << 24
    assert stats["size"] == sum(stats["P_size"].values()) > 0
    lang = tarvex.get_lang_cache_stats()
    assert lang["capacity"] == 4096
    assert lang["size"] == stats["lang_cache_size"] >= len(held)


def test_the_named_current_prefix_reports_what_the_default_does(workspace):
    Item(1, "one")
    assert tarvex.get_prefix_stats() == tarvex.get_prefix_stats(prefix="p")
    assert tarvex.get_prefix_stats("p") == tarvex.get_prefix_stats()


def test_prefix_figures(root):
    tarvex._init(path=root)
    tarvex.open("q", restricted=True)
    tarvex.open("p")
    Item(1, "a string of its own")
    stats = tarvex.get_prefix_stats()
    name, uuid = tarvex._get_current_prefix()
    assert (stats["name"], stats["uuid"] % 2**64) == (name, uuid)
    assert stats["dp_size"] == 4096
    assert stats["restricted"] is False
    assert tarvex.get_prefix_stats(prefix="q")["restricted"] is True
    assert stats["gc0"]["size"] >= 1
    assert stats["string_pool"]["size"] >= 1
    assert stats["cache"]["dirty_cache_bytes"] == tarvex.get_storage_stats()["dp_size_uncommited"] > 0
    tarvex.commit()
    assert tarvex.get_prefix_stats()["cache"]["dirty_cache_bytes"] == 0


def test_a_uuid_with_the_high_bit_is_reported_signed(workspace):
    # One prefix in two has the high bit set: look for one.
    for i in range(64):
        name = f"h{i}"
        tarvex.open(name)
        uuid = tarvex._get_current_prefix()[1]
        if uuid >= 2**63:
            assert tarvex.get_prefix_stats()["uuid"] == uuid - 2**64
            return
    pytest.fail("no UUID with the high bit in 64 prefixes")


def test_the_storage_total_counts_the_uncommitted_pages(workspace):
    Item(0, "zero")
    tarvex.commit()
    before = tarvex.get_storage_stats()
    assert before["dp_size_uncommited"] == 0
    held = [Item(i, "x" * 100) for i in range(200)]
    after = tarvex.get_storage_stats()
    assert after["dp_size_uncommited"] > 0
    assert after["dp_size_total"] - after["dp_size_uncommited"] == before["dp_size_total"]
    tarvex.commit()
    assert tarvex.get_storage_stats()["dp_size_uncommited"] == 0
    assert len(held) == 200


def test_a_storage_with_an_extension_space_reports_its_size_last(root):
    tarvex._init(path=root)
    tarvex.open("p", page_io_step_size=4 << 20)
    stats = tarvex.get_storage_stats()
    assert list(stats) == STORAGE_KEYS + ["ext_dram_io_size"]
    assert stats["ext_dram_io_size"] > 0


def test_slab_metrics_of_the_current_prefix(root):
    tarvex._init(path=root)
    tarvex.open("p", slab_size=1 << 20)
    held = [Item(i, str(i)) for i in range(10)]
    metrics = tarvex.get_slab_metrics()
    assert metrics and all(type(n) is int for n in metrics)
    for slab in metrics.values():
        assert list(slab) == ["size", "admin_space_size", "remaining_capacity", "max_alloc_size"]
        assert slab["size"] == 1 << 20
        assert 0 < slab["admin_space_size"] < slab["size"]
        assert slab["remaining_capacity"] < slab["size"]
        assert 0 < slab["max_alloc_size"] <= slab["size"]
    assert len(held) == 10
    tarvex.open("q")
    assert tarvex.get_slab_metrics().keys() <= set(range(64))


def test_type_figures(workspace):
    held = [Plain(i) for i in range(3)]
    stats = tarvex.get_type_stats(Plain)
    name, uuid = tarvex._get_current_prefix()
    assert stats["name"] == "_Plain"
    assert stats["module"] == __name__
    assert stats["type_id"] == "tests.stats.Plain"
    assert (stats["prefix"], stats["uuid"]) == (name, uuid)
    assert stats["address"] > 0 and stats["class_ref"] > 0
    assert stats["fields"] == 1
    assert stats["instances"] == 3
    assert stats["ref_counts"]["objects"] == stats["instances"] + 1
    assert (stats["singleton"], stats["no_default_tags"], stats["access_control"]) == (False, False, False)
    held[0].w = 2
    assert tarvex.get_type_stats(Plain)["fields"] == 2
    item = Item(1, "x")
    other = tarvex.get_type_stats(type(item))
    assert other["address"] != stats["address"] and other["class_ref"] != stats["class_ref"]
    assert other["type_id"] is None


@pytest.mark.parametrize(
    "make, flags",
    [
        (lambda: Config(), (True, False, False)),
        (lambda: Quiet(1), (False, True, False)),
        (lambda: Guarded(1), (False, False, True)),
    ],
)
def test_type_flags(workspace, make, flags):
    obj = make()
    stats = tarvex.get_type_stats(type(obj))
    assert (stats["singleton"], stats["no_default_tags"], stats["access_control"]) == flags


def test_the_stored_counts_read_back_in_another_process(workspace, child):
    held = [Plain(i) for i in range(4)]
    written = tarvex.get_type_stats(Plain)
    tarvex.commit()
    out = child.run(
        """
        import tarvex
        from test_stats import Plain
        tarvex._init(path=".")
        tarvex.open("p", "r")
        s = tarvex.get_type_stats(Plain)
        print(s["instances"], s["fields"], s["address"], s["class_ref"], s["uuid"])
        """
    )
    expected = [written[k] for k in ("instances", "fields", "address", "class_ref", "uuid")]
    assert out.stdout.split() == [str(v) for v in expected]
    assert len(held) == 4


def test_a_class_in_another_open_prefix_is_found_there(root):
    tarvex._init(path=root)
    tarvex.open("q")
    Elsewhere(1)
    tarvex.open("p")
    Item(1, "x")
    assert tarvex.get_type_stats(Elsewhere)["prefix"] == "q"
    with exactly(RuntimeError, "Class not found: _Elsewhere\n"):
        tarvex.get_type_stats(Elsewhere, prefix="p")


def test_a_named_prefix_not_open_is_opened_read_only(root):
    tarvex._init(path=root)
    tarvex.open("q")
    kept = Elsewhere(1)
    tarvex.commit()
    tarvex.close("q")
    del kept
    tarvex.open("p")
    stats = tarvex.get_type_stats(Elsewhere, prefix="q")
    assert (stats["prefix"], stats["instances"]) == ("q", 1)
    assert [name for name, _ in tarvex._get_mutable_prefixes()] == ["p"]
    assert tarvex._get_current_prefix()[0] == "p"


@pytest.mark.parametrize("arg", [int, 5, _Plain, None])
def test_get_type_stats_refuses_what_is_not_a_memo_type(workspace, arg):
    with exactly(RuntimeError, "type must be a tarvex memo type\n"):
        tarvex.get_type_stats(arg)


def test_get_type_stats_of_a_class_stored_nowhere(workspace):
    with exactly(RuntimeError, "Class not found: _Nowhere\n"):
        tarvex.get_type_stats(Nowhere)


def test_build_flags_are_empty(workspace):
    assert tarvex.build_flags() == ""


@pytest.mark.parametrize(
    "call",
    [
        lambda: tarvex.get_prefix_stats(prefix="nope"),
        lambda: tarvex.get_storage_stats(prefix="nope"),
    ],
)
def test_a_prefix_not_open_is_not_found(workspace, call):
    with exactly(RuntimeError, "Prefix with name nope not found\n"):
        call()


@pytest.mark.parametrize("call", [tarvex.get_prefix_stats, tarvex.get_storage_stats])
def test_a_prefix_that_is_not_a_str(workspace, call):
    with exactly(RuntimeError, "Invalid argument type\n"):
        call(prefix=3)
    with exactly(RuntimeError, "Invalid argument type\n"):
        call(other="p")


NEEDS_WORKSPACE = [
    tarvex.get_cache_stats,
    tarvex.get_lang_cache_stats,
    tarvex.get_prefix_stats,
    tarvex.get_storage_stats,
    tarvex.get_slab_metrics,
    lambda: tarvex.get_type_stats(Item),
]


@pytest.mark.parametrize("call", NEEDS_WORKSPACE)
def test_without_a_workspace(root, call):
    with exactly(RuntimeError, "tarvex not initialized\n"):
        call()


@pytest.mark.parametrize("call", [tarvex.get_prefix_stats, tarvex.get_storage_stats, tarvex.get_slab_metrics])
def test_without_a_current_prefix(root, call):
    tarvex._init(path=root)
    with exactly(RuntimeError, "tarvex: no default prefix exists\n"):
        call()


@pytest.mark.parametrize(
    "name, doc",
    [
        ("get_prefix_stats", "Retrieve prefix specific statistics"),
        ("get_type_stats", "Retrieve memo type statistics"),
        ("build_flags", "Retrieve tarvex library build flags"),
        ("get_slab_metrics", "Retrieve slab metrics of the current prefix"),
        ("get_cache_stats", "Retrieve tarvex cache statistics"),
        ("get_lang_cache_stats", "Retrieve tarvex language cache statistics"),
        ("get_storage_stats", "Retrieve tarvex storage utilization statistics for a specific prefix"),
    ],
)
def test_docstrings(name, doc):
    assert getattr(tarvex, name).__doc__ == doc
