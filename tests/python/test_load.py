"""load and load_all: stored graphs as plain Python values."""

import ast
import datetime
import decimal

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box, Item
from memo_factory import fields, memo_type

UTC = datetime.timezone.utc


# ---- values that load as themselves ----


@pytest.mark.parametrize(
    "value",
    [
        None,
        5,
        -(2**70),
        1.5,
        "a",
        True,
        decimal.Decimal("1.25"),
        datetime.datetime(2024, 5, 6, 7, 8, 9),
        datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=UTC),
        datetime.date(2024, 5, 6),
        datetime.time(7, 8, 9),
        datetime.time(7, 8, 9, tzinfo=UTC),
        len,
        int,
    ],
)
def test_simple_values_load_as_themselves(workspace, value):
    assert tarvex.load(value) is value
    assert tarvex.load_all(value) is value


def test_an_object_the_store_does_not_know_loads_as_itself(workspace):
    class Plain:
        pass

    plain = Plain()
    assert tarvex.load(plain) is plain


def test_a_callable_load_method_of_an_unknown_object_is_used_and_its_result_loaded(workspace):
    class Loadable:
        def __load__(self):
            return [tarvex.list([1, 2]), {"k": tarvex.tuple([3])}]

    assert tarvex.load(Loadable()) == [[1, 2], {"k": (3,)}]


def test_a_load_attribute_that_is_not_callable_is_ignored(workspace):
    class NotCallable:
        __load__ = 5

    obj = NotCallable()
    assert tarvex.load(obj) is obj


def test_load_all_ignores_the_load_method_of_an_unknown_object(workspace):
    class Loadable:
        def __load__(self):
            return "loaded"

    obj = Loadable()
    assert tarvex.load_all(obj) is obj


def test_an_error_looking_up_load_is_the_loads_error(workspace):
    class Broken:
        @property
        def __load__(self):
            raise ValueError("no load here")

    with exactly(ValueError, "no load here"):
        tarvex.load(Broken())


# ---- types without a loader ----


@pytest.mark.parametrize(
    "make, name",
    [
        (lambda: b"x", "bytes"),
        (lambda: tarvex.bytearray(b"x"), "ByteArray"),
        (lambda: tarvex.index(), "Index"),
        (lambda: tarvex.weak_set(), "WeakSet"),
        (lambda: tarvex.find(Box), "ObjectIterable"),
        # A memo type: the store knows it, and it has no loader.
        (lambda: Box, "type"),
    ],
)
def test_a_store_type_without_a_loader_is_refused(workspace, make, name):
    value = make()
    with exactly(RuntimeError, "__load__ not implemented for type: " + name + "\n"):
        tarvex.load(value)


# ---- collections ----


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: [1, [2, (3, 4)]], [1, [2, (3, 4)]]),
        (lambda: tarvex.list([1, "a", tarvex.list([2]), tarvex.tuple([3, 4])]), [1, "a", [2], (3, 4)]),
        (lambda: (1, [2], (3,)), (1, [2], (3,))),
        (lambda: tarvex.tuple([1, tarvex.list([2]), None]), (1, [2], None)),
        (lambda: {"a": [1], (1, 2): "t"}, {"a": [1], (1, 2): "t"}),
        (lambda: tarvex.dict({"a": tarvex.list([1]), "b": tarvex.tuple([2])}), {"a": [1], "b": (2,)}),
        (lambda: tarvex.dict({}), {}),
        (lambda: tarvex.list([]), []),
        (lambda: tarvex.tuple([]), ()),
    ],
)
def test_collections_load_as_the_nearest_native_collection(workspace, make, expected):
    value = make()
    loaded = tarvex.load(value)
    assert loaded == expected
    assert type(loaded) is type(expected)
    assert loaded is not value


@pytest.mark.parametrize(
    "make",
    [lambda: {1, "a", (2, 3)}, lambda: tarvex.set([1, "a", (2, 3)]), lambda: frozenset([1, "a", (2, 3)])],
)
def test_sets_load_as_lists(workspace, make):
    value = make()
    loaded = tarvex.load(value)
    if isinstance(value, frozenset):
        # Not a set the store knows: it is left as it is.
        assert loaded is value
        return
    assert type(loaded) is list
    assert sorted(loaded, key=repr) == sorted([1, "a", (2, 3)], key=repr)


def test_a_stored_tuple_as_a_dict_key_loads_as_a_native_tuple(workspace):
    d = tarvex.dict()
    d[(1, 2)] = tarvex.list(["x"])
    assert tarvex.load(d) == {(1, 2): ["x"]}


def test_a_loaded_key_that_cannot_be_hashed_fails_the_load(workspace):
    class Key:
        def __hash__(self):
            return 1

        def __eq__(self, other):
            return self is other

        def __load__(self):
            return ["unhashable"]

    with exactly(TypeError, "unhashable type: 'list'"):
        tarvex.load({Key(): 1})


def test_enum_values_load_as_their_text(workspace):
    shade = tarvex._make_enum("LoadShade", ["LIGHT", "DARK"])
    value = shade.DARK
    loaded = tarvex.load(value)
    assert loaded == "DARK"
    assert type(loaded) is str
    assert tarvex.load(tarvex.list([shade.LIGHT, shade.DARK])) == ["LIGHT", "DARK"]


# ---- memo objects ----


def test_a_memo_object_loads_as_a_dict_of_its_loaded_members(workspace):
    item = Item(1, tarvex.list([Box("x"), (2, 3), {"k": {4}}]))
    assert tarvex.load(item) == {"a": 1, "b": [{"value": "x"}, (2, 3), {"k": [4]}]}


def test_shared_children_load_in_each_place(workspace):
    child = Box(7)
    loaded = tarvex.load(Item(child, [child, child]))
    assert loaded == {"a": {"value": 7}, "b": [{"value": 7}, {"value": 7}]}
    # Each place has its own copy.
    assert loaded["a"] is not loaded["b"][0]


@pytest.mark.parametrize(
    "make_cycle",
    [
        # Two memo objects that refer to each other.
        lambda: _memo_cycle(),
        # A memo object holding a stored list that holds the memo object.
        lambda: _list_cycle(),
        # A native list that holds itself.
        lambda: _native_cycle(),
    ],
)
def test_an_object_that_contains_itself_is_refused(workspace, make_cycle):
    with exactly(RecursionError, "Recursive loading detected"):
        tarvex.load(make_cycle())


def _memo_cycle():
    a = Box(None)
    b = Box(a)
    a.value = b
    return a


def _list_cycle():
    box = Box(None)
    box.value = tarvex.list([1, box])
    return box


def _native_cycle():
    items = [1]
    items.append(items)
    return items


def test_a_load_after_a_refused_cycle_starts_afresh(workspace):
    with exactly(RecursionError, "Recursive loading detected"):
        tarvex.load(_memo_cycle())
    child = Box(1)
    assert tarvex.load(Item(child, child)) == {"a": {"value": 1}, "b": {"value": 1}}


@pytest.mark.parametrize(
    "chain",
    [
        lambda n: _memo_chain(n),
        lambda n: _native_chain(n),
    ],
)
def test_a_deep_chain_raises_recursion_error_and_the_process_goes_on(workspace, chain):
    with pytest.raises(RecursionError, match="^maximum recursion depth exceeded"):
        tarvex.load(chain(10_000))
    # A short chain loads.
    loaded = tarvex.load(chain(50))
    depth = 0
    while loaded not in (None, []):
        loaded = loaded["value"] if isinstance(loaded, dict) else loaded[0]
        depth += 1
    assert depth == 50


def _memo_chain(n):
    head = None
    for _ in range(n):
        head = Box(head)
    return head


def _native_chain(n):
    head = []
    for _ in range(n):
        head = [head]
    return head


# ---- exclude ----


def test_exclude_leaves_out_members_of_the_top_level_object_only(workspace):
    Pair = memo_type("LoadPair", fields("x", "y"))
    inner = Pair(1, 2)
    outer = Pair(inner, 3)
    assert tarvex.load(outer, exclude=["x"]) == {"y": 3}
    assert tarvex.load(outer, exclude=("y",)) == {"x": {"x": 1, "y": 2}}
    assert tarvex.load(outer, exclude=[]) == {"x": {"x": 1, "y": 2}, "y": 3}
    assert tarvex.load(outer, exclude=["missing"]) == {"x": {"x": 1, "y": 2}, "y": 3}


@pytest.mark.parametrize(
    "value, exclude, error, text",
    [
        (lambda: Box(1), "value", TypeError, "Invalid argument type. Exclude shoud be a sequence"),
        (lambda: Box(1), 5, TypeError, "Invalid argument type. Exclude shoud be a sequence"),
        (lambda: Box(1), None, TypeError, "Invalid argument type. Exclude shoud be a sequence"),
        (lambda: 5, ["x"], TypeError, "Exclude is only supported for memo objects"),
        (lambda: tarvex.list([1]), ["x"], TypeError, "Exclude is only supported for memo objects"),
        (lambda: "abc", "abc", TypeError, "Invalid argument type. Exclude shoud be a sequence"),
    ],
)
def test_exclude_refusals(workspace, value, exclude, error, text):
    with exactly(error, text):
        tarvex.load(value(), exclude=exclude)


def test_load_all_takes_no_exclude_check(workspace):
    # The keyword is passed on, but no member is left out by it.
    assert tarvex.load_all(Box(1), exclude="value") == {"value": 1}


# ---- __load__ of memo objects ----


def _loading_type(name):
    def __load__(self, depth=0):
        return {"depth": depth, "inner": self.inner}

    return memo_type(name, fields("inner"), methods={"__load__": __load__})


def test_load_method_receives_only_the_keywords_it_declares(workspace):
    Loading = _loading_type("LoadKeywords")
    obj = Loading(tarvex.list([1]))
    assert tarvex.load(obj, depth=2, verbose=True) == {"depth": 2, "inner": [1]}
    assert tarvex.load(obj) == {"depth": 0, "inner": [1]}


def test_keywords_reach_nested_load_methods(workspace):
    Loading = _loading_type("LoadNestedKeywords")
    assert tarvex.load(tarvex.list([Loading(None)]), depth=3, other=1) == [{"depth": 3, "inner": None}]


def test_load_method_with_exclude_is_refused(workspace):
    Loading = _loading_type("LoadExcludeRefused")
    with exactly(AttributeError, "Cannot exclude values when __load__ is implemented"):
        tarvex.load(Loading(1), exclude=["inner"])


def test_load_all_skips_only_the_top_level_load_method(workspace):
    Loading = _loading_type("LoadAllTop")
    inner = Loading(5)
    outer = Loading(inner)
    assert tarvex.load_all(outer, depth=1) == {"inner": {"depth": 1, "inner": 5}}
    assert tarvex.load(outer, depth=1) == {"depth": 1, "inner": {"depth": 1, "inner": 5}}


def test_an_error_raised_by_a_load_method_is_the_loads_error(workspace):
    def __load__(self):
        raise KeyError("refused")

    Failing = memo_type("LoadFailing", methods={"__load__": __load__})
    with pytest.raises(KeyError, match="refused"):
        tarvex.load(tarvex.list([1, Failing()]))


def test_a_load_method_returning_its_own_object_is_a_cycle(workspace):
    def __load__(self):
        return self

    Selfish = memo_type("LoadSelfish", methods={"__load__": __load__})
    with exactly(RecursionError, "Recursive loading detected"):
        tarvex.load(Selfish())


def test_a_load_method_may_call_module_functions(workspace):
    def __load__(self):
        return tarvex.load(self.inner)

    Calling = memo_type("LoadCalling", fields("inner"), methods={"__load__": __load__})
    assert tarvex.load(Calling(tarvex.list([Box(1)]))) == [{"value": 1}]


# ---- arguments ----


@pytest.mark.parametrize("function", [tarvex.load, tarvex.load_all])
@pytest.mark.parametrize(
    "args, text",
    [((), "function takes exactly 1 argument (0 given)"), ((1, 2), "function takes exactly 1 argument (2 given)")],
)
def test_exactly_one_positional_argument(workspace, function, args, text):
    with exactly(TypeError, text):
        function(*args)


# ---- a stored graph in another process ----


def test_a_stored_graph_loads_alike_in_another_process(workspace, child):
    shade = tarvex._make_enum("LoadStoredShade", ["LIGHT", "DARK"])
    item = Item(Box(tarvex.set([1, 2])), tarvex.dict({"k": tarvex.list([(1, "a"), shade.DARK])}))
    expected = {"a": {"value": [1, 2]}, "b": {"k": [(1, "a"), "DARK"]}}
    loaded = tarvex.load(item)
    loaded["a"]["value"].sort()
    assert loaded == expected
    tarvex.commit()
    out = child.run(
        """
        import sys
        import tarvex, memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        loaded = tarvex.load(tarvex.fetch(sys.argv[1]))
        loaded["a"]["value"].sort()
        print(repr(loaded))
        """,
        tarvex.uuid(item),
    ).stdout
    assert ast.literal_eval(out) == expected
