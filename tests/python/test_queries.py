"""Queries from Python: find, join, split_by, filter, the private query
functions, serialised results, and the query result types."""

import gc
import random
import threading

import pytest

import tarvex
from conftest import exactly
from query_classes import Leaf, Node, Other

NOT_ACCESSIBLE = "Instance of type: tvx::object_model::{} is no longer accessible\n"
PREFIX_CLOSED = "ObjectIterator is no longer accessible (prefix or snapshot closed)\n"
JOIN_PREFIX_CLOSED = "JoinIterator is no longer accessible (prefix or snapshot closed)\n"


def values(result):
    return [item.value for item in result]


def tagged(value, *tags, cls=Node):
    obj = cls(value)
    if tags:
        tarvex.tags(obj).add(*tags)
    return obj


@pytest.fixture
def abc(workspace):
    """a{x, y}, b{x}, c{y}, and d{x}, a Leaf."""
    return {
        "a": tagged("a", "x", "y"),
        "b": tagged("b", "x"),
        "c": tagged("c", "y"),
        "d": tagged("d", "x", cls=Leaf),
    }


@pytest.fixture
def nodes(workspace):
    """Five nodes 0-4; walks yield them in descending address order: 4 first."""
    return [Node(i) for i in range(5)]


def test_the_query_functions_and_types_of_the_module():
    docs = {
        "find": "Find memo instances by tags with optional filtering",
        "join": "Join memo collections by common tags with optional filtering",
        "serialize": "Serialize tarvex serializable instance",
        "deserialize": "Deserialize tarvex serializable instance",
        "split_by": "Split query iterator by a given criteria",
        "filter": "Filter with a Python callable",
        "_select_mod_candidates": "Filter to return only objects which could potentially be modified within a "
        "specific scope",
        "_split_by_snapshots": "Splits a given query to produce results from the 2 given snapshots (as a tuple)",
    }
    for name, doc in docs.items():
        assert getattr(tarvex, name).__doc__ == doc, name
    types = {
        "ObjectIterable": "tarvex object iterable",
        "ObjectIterator": "tarvex object iterator",
        "JoinIterable": "tarvex join iterable",
        "JoinIterator": "tarvex join iterator",
    }
    for name, doc in types.items():
        assert getattr(tarvex.types, name).__doc__ == doc, name
        assert getattr(tarvex.types, name).__name__ == name
    result_type = getattr(tarvex.types, "ObjectIterable")
    assert result_type.compare.__doc__ == "Compare two iterables"
    assert result_type.signature.__doc__ == "Get the signature of the query"
    with pytest.raises(TypeError):
        type("Derived", (result_type,), {})


def test_queries_without_a_workspace(root):
    for call in (tarvex.find, lambda: tarvex.join(on=1), lambda: tarvex.deserialize(b"\x0d\x00")):
        with exactly(RuntimeError, "tarvex not initialized\n"):
            call()


FIND_CASES = [
    (lambda o: ("x",), "abd"),
    (lambda o: (["x", "y"],), "abcd"),
    (lambda o: (("x", "y"),), "a"),
    (lambda o: ("x", tarvex.no("y")), "bd"),
    (lambda o: (tarvex.no("y"), "x"), "bd"),
    (lambda o: (o["a"],), "a"),
    (lambda o: (o["b"], "y"), ""),
    (lambda o: (Node,), "abcd"),
    (lambda o: (Leaf,), "d"),
    (lambda o: (Node, "y"), "ac"),
    (lambda o: (Leaf, "y"), ""),
    (lambda o: ("x", tarvex.find("y")), "a"),
    (lambda o: ("z",), ""),
    (lambda o: (["z", "y"],), "ac"),
    (lambda o: ((tarvex.as_tag(o["a"]), "x"),), ""),
]


@pytest.mark.parametrize("terms, expected", FIND_CASES)
def test_find_over_tags_types_objects_groups_and_results(abc, terms, expected):
    result = tarvex.find(*terms(abc))
    assert "".join(sorted(values(result))) == expected
    assert len(result) == len(expected)
    assert bool(result) == bool(expected)


def test_find_yields_the_stored_type_in_descending_address_order(nodes):
    made = [Leaf(10), Other(11)]
    assert values(tarvex.find(Node)) == [10, 4, 3, 2, 1, 0]
    assert all(type(item) is Leaf for item in tarvex.find(Leaf))
    assert values(tarvex.find(Other)) == [11]
    assert len(made) == 2


def test_find_without_terms_or_for_a_type_without_class_yields_nothing(workspace):
    Node(1)
    for result in (tarvex.find(), tarvex.find(Leaf)):
        assert len(result) == 0
        assert not result
        assert list(result) == []


FIND_ERRORS = [
    (lambda o: ("x", Node), RuntimeError, "Unable to interpret object of type: type as a query\n"),
    (lambda o: (5,), RuntimeError, "Unable to interpret object of type: int as a query\n"),
    (lambda o: (tarvex.no("x"),), RuntimeError,
     "Negated query components are not supported without positive components\n"),
    (lambda o: ([tarvex.no("x")],), RuntimeError, "not implemented\n"),
    (lambda o: (("y", tarvex.no("x")),), RuntimeError, "not implemented\n"),
]


@pytest.mark.parametrize("terms, error, text", FIND_ERRORS)
def test_find_refuses_terms_it_cannot_read(abc, terms, error, text):
    with exactly(error, text):
        tarvex.find(*terms(abc))


def test_find_takes_the_prefix_of_its_terms_or_the_named_one(workspace):
    mine = tagged("p1", "x")
    tarvex.open("q")
    theirs = tagged("q1", "x")
    assert tarvex._get_current_prefix()[0] == "q"
    assert values(tarvex.find("x")) == ["q1"]
    assert values(tarvex.find("x", prefix="p")) == ["p1"]
    assert values(tarvex.find("x", prefix=b"p")) == ["p1"]
    assert values(tarvex.find(mine)) == ["p1"]
    assert values(tarvex.find(["x", mine])) == ["p1"]
    assert values(tarvex.find("x", unknown_keyword=1)) == ["q1"]
    with exactly(RuntimeError, "Inconsistent prefixes in find query\n"):
        tarvex.find(mine, theirs)
    with exactly(RuntimeError, "Inconsistent prefixes in find query\n"):
        tarvex.find([mine, (theirs,)])
    with exactly(TypeError, "find() argument 'prefix' must be str or bytes, not int"):
        tarvex.find("x", prefix=1)
    # Objects and results name addresses of their own prefix: another prefix
    # would read them as its own objects.
    for terms in ((mine,), (["x", mine],), (tarvex.find(mine),), ("x", tarvex.no(mine))):
        with exactly(RuntimeError, "Inconsistent prefixes in find query\n"):
            tarvex.find(*terms, prefix="q")


def test_find_refuses_an_object_of_a_closed_prefix(workspace):
    tarvex.open("q")
    gone = tagged("q1", "x")
    tarvex.commit()
    tarvex.close("q")
    tarvex.open("p")
    tagged("p1", "x")
    with exactly(RuntimeError, "Object is no longer accessible\n"):
        tarvex.find(gone)


def test_find_by_a_stored_class_and_by_a_scoped_tag(abc):
    leaf_class = tarvex.fetch(tarvex._get_memo_class(abc["d"])[2])
    field = Node.__fields__.value
    tarvex.tags(abc["a"]).add([field, "v1"])
    assert values(tarvex.find(leaf_class)) == ["d"]
    assert values(tarvex.find(leaf_class, "y")) == []
    assert values(tarvex.find([field, "v1"])) == ["a"]
    tarvex.open("q")
    for terms, text in [
        ((leaf_class,), "Inconsistent prefixes in find query\n"),
        (([field, abc["a"]],), "Unable to add foreign tag\n"),
    ]:
        with exactly(RuntimeError, text):
            tarvex.find(*terms, prefix="q")


def test_a_result_is_run_again_by_each_walk(abc):
    result = tarvex.find("x")
    tarvex.tags(abc["c"]).add("x")
    tarvex.tags(abc["a"]).remove("x")
    # Tag changes reach the index at the next query's flush.
    assert "".join(sorted(values(tarvex.find("x")))) == "bcd"
    assert "".join(sorted(values(result))) == "bcd"
    assert len(result) == 3
    tarvex.commit()
    tarvex.tags(tagged("e")).add("x")
    tarvex.tags(abc["b"]).remove("x")
    assert "".join(sorted(values(tarvex.find("x")))) == "cde"
    assert "".join(sorted(values(result))) == "cde"
    assert "".join(sorted(values(result[1:]))) == "cd"


def test_results_and_iterators_are_the_module_types(nodes):
    result = tarvex.find(Node)
    walk = iter(result)
    assert type(result) is getattr(tarvex.types, "ObjectIterable")
    assert type(walk) is getattr(tarvex.types, "ObjectIterator")
    assert iter(walk) is walk
    assert values(walk) == [4, 3, 2, 1, 0]
    with pytest.raises(StopIteration):
        next(walk)


# ---- subscripts, compare, signature ----

SLICES = [
    (slice(1, 3), [3, 2]),
    (slice(5, 2), [2, 1, 0]),
    (slice(2, 5), [2, 1, 0]),
    (slice(-2, None), [1, 0]),
    (slice(None, -3), [4, 3]),
    (slice(0, None, 2), [4, 2, 0]),
    (slice(1, None, 3), [3, 0]),
    (slice(-10, 2), [4, 3]),
    (slice(3, 100), [1, 0]),
    (slice(7, 9), []),
    (slice(0, 0), []),
    (slice(None, -10), []),
    (slice(2, 2), []),
]


@pytest.mark.parametrize("key, expected", SLICES)
def test_a_slice_selects_positions_of_the_walk(nodes, key, expected):
    result = tarvex.find(Node)[key]
    assert values(result) == expected
    assert len(result) == len(expected)


def test_the_full_slice_is_the_result_itself_and_a_sliced_result_slices_no_more(nodes):
    result = tarvex.find(Node)
    assert result[:] is result
    assert result[0:] is result
    assert result[0::1] is result
    sliced = result[1:3]
    assert sliced is not result
    with exactly(RuntimeError, "Cannot slice an already sliced iterable (Operation not supported)\n"):
        sliced[0:1]
    assert sliced[:] is sliced


def test_positions_in_a_tuple_give_a_tuple_of_objects(nodes):
    result = tarvex.find(Node)
    assert values(result[(2, 0)]) == [2, 4]
    assert result[()] == ()
    assert values(result[1:4][(0, 2)]) == [3, 1]
    # An IndexError carries the whole text of the failure, its place included.
    with pytest.raises(IndexError, match="Index 5 out of range"):
        result[(5,)]


SUBSCRIPT_ERRORS = [
    (1, RuntimeError, "Invalid subscript type for ObjectIterable: int\n"),
    ("a", RuntimeError, "Invalid subscript type for ObjectIterable: str\n"),
    ((0, "1"), RuntimeError, "Expected integer indexes in the tuple\n"),
    (slice(None, None, -1), RuntimeError, "Reversed order iteration over tvx query results is not supported\n"),
    (slice(None, None, 0), RuntimeError, "Invalid slice object\n"),
    (slice("a", None), RuntimeError, "Invalid slice object\n"),
]


@pytest.mark.parametrize("key, error, text", SUBSCRIPT_ERRORS)
def test_subscripts_that_fail(nodes, key, error, text):
    with exactly(error, text):
        tarvex.find(Node)[key]


def test_compare_and_signature(abc):
    x = tarvex.find("x")
    assert x.compare(x) == 0.0
    assert x.compare(tarvex.find("x")) == 0.0
    assert x.signature() == tarvex.find("x").signature()
    assert x.signature() != tarvex.find("y").signature()
    assert isinstance(x.signature(), str)
    assert set(x.signature()) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")
    assert 0.0 < x.compare(tarvex.find("y")) <= 1.0
    assert tarvex.find().compare(tarvex.find()) == 0.0
    assert x.compare(tarvex.find()) == 1.0
    assert tarvex.find().signature() == ""
    with exactly(TypeError, "Expected exactly one argument"):
        x.compare()
    with exactly(TypeError, "Expected exactly one argument"):
        x.compare(x, x)
    with exactly(TypeError, "Expected an ObjectIterable"):
        x.compare(iter(x))


# ---- split_by, filter ----


def split(result):
    return [(item.value, tag) for item, tag in result]


def test_split_by_names_the_tag_each_item_carries(abc):
    assert sorted(split(tarvex.split_by(["x", "y"], tarvex.find(Node)))) == [
        ("a", "x"), ("b", "x"), ("c", "y"), ("d", "x")]
    both = tarvex.split_by(tags=["x", "y"], query=tarvex.find(Node), exclusive=False)
    assert sorted(split(both)) == [("a", "x"), ("a", "y"), ("b", "x"), ("c", "y"), ("d", "x")]
    assert len(both) == 5
    assert split(tarvex.split_by(("y",), tarvex.find("x"))) == [("a", "y")]
    assert split(tarvex.split_by([], tarvex.find(Node))) == []


def test_split_by_after_slicing_and_filtering(abc):
    result = tarvex.find(Node)
    assert [v for v, _ in split(tarvex.split_by(["x", "y"], result))] == ["d", "c", "b", "a"]
    sliced = tarvex.split_by(["x", "y"], result[1:3])
    assert split(sliced) == [("c", "y"), ("b", "x")]
    calls = []

    def keep(obj):
        calls.append(obj.value)
        return obj.value != "b"

    filtered = tarvex.split_by(["x", "y"], tarvex.filter(keep, result), False)
    assert split(filtered) == [("d", "x"), ("c", "y"), ("a", "x"), ("a", "y")]
    # The source's filter runs once per item, not once per copy of it.
    assert sorted(calls) == ["a", "a", "b", "c", "d"]


def test_a_split_result_used_as_a_find_term_keeps_its_decorations(abc):
    split_result = tarvex.split_by(["x", "y"], tarvex.find(Node))
    assert sorted(split(tarvex.find(split_result, "y"))) == [("a", "x"), ("c", "y")]


SPLIT_ERRORS = [
    (lambda: ("ab", tarvex.find("x")), RuntimeError, "Invalid argument type: str (iterable expected)\n"),
    (lambda: (5, tarvex.find("x")), RuntimeError, "Invalid argument type: int (iterable expected)\n"),
    (lambda: (["x", 5], tarvex.find("x")), RuntimeError, "Unable to convert to tag: int\n"),
    (lambda: (["x"], [1]), RuntimeError, "Invalid argument type\n"),
    (lambda: (["x"], iter(tarvex.find("x"))), RuntimeError, "Invalid argument type\n"),
    (lambda: (["x"],), TypeError, "split_by() missing required argument 'query' (pos 2)"),
]


@pytest.mark.parametrize("args, error, text", SPLIT_ERRORS)
def test_split_by_refusals(abc, args, error, text):
    with exactly(error, text):
        tarvex.split_by(*args())


def test_filter_keeps_the_items_the_callable_accepts(nodes):
    result = tarvex.filter(lambda o: o.value > 1, tarvex.find(Node))
    assert values(result) == [4, 3, 2]
    assert len(result) == 3
    assert values(tarvex.filter(filter=lambda o: o.value % 2, query=result)) == [3]
    # Filters run after the slice.
    assert values(tarvex.filter(lambda o: o.value > 1, tarvex.find(Node)[1:4])) == [3, 2]
    assert values(tarvex.filter(lambda o: o.value > 1, tarvex.find(Node))[1:]) == [3, 2]
    assert values(tarvex.filter(lambda o: [], tarvex.find(Node))) == []


def test_filter_refusals_and_a_raising_callable(nodes):
    with exactly(RuntimeError, "Invalid filter object\n"):
        tarvex.filter(5, tarvex.find(Node))
    with exactly(RuntimeError, "Invalid query object\n"):
        tarvex.filter(len, [1])
    with exactly(TypeError, "filter() missing required argument 'query' (pos 2)"):
        tarvex.filter(len)

    def boom(obj):
        raise ValueError("no value " + str(obj.value))

    result = tarvex.filter(boom, tarvex.find(Node))
    with exactly(RuntimeError, "no value 4"):
        list(result)
    with exactly(RuntimeError, "no value 4"):
        len(result)


@pytest.mark.parametrize("walk", [list, len, bool, lambda result: result[(5,)]], ids=["iter", "len", "bool", "tuple"])
def test_a_filter_that_closes_the_prefix_stops_the_walk(workspace, walk):
    tarvex.open("q")
    made = [tagged(i, "x") for i in range(20)]
    seen = []

    def closing(obj):
        seen.append(obj.value)
        if len(seen) == 2:
            tarvex.close("q")
        return False

    result = tarvex.filter(closing, tarvex.find("x"))
    with exactly(RuntimeError, PREFIX_CLOSED):
        walk(result)
    assert seen == [19, 18]
    del made


def test_split_by_takes_its_tags_from_any_iterable(abc):
    assert sorted(split(tarvex.split_by((t for t in ["x", "y"]), tarvex.find(Node)))) == [
        ("a", "x"), ("b", "x"), ("c", "y"), ("d", "x")]


def test_split_by_tags_whose_iteration_closes_the_prefix(workspace):
    tarvex.open("q")
    made = [tagged(i, "x") for i in range(3)]
    result = tarvex.find("x")

    def closing():
        tarvex.close("q")
        yield "x"

    with exactly(RuntimeError, PREFIX_CLOSED):
        tarvex.split_by(closing(), result)
    del made


# ---- join ----


def test_join_pairs_the_items_tagged_with_one_object_of_the_tag_query(workspace):
    red, blue = tagged("red", "colour"), tagged("blue", "colour")
    for value, colour in [("r1", red), ("r2", red), ("b1", blue)]:
        tagged(value, colour, "thing")
    tagged("loose", "thing")
    result = tarvex.join(tarvex.find("thing"), on=tarvex.find("colour"))
    assert type(result) is getattr(tarvex.types, "JoinIterable")
    walk = iter(result)
    assert type(walk) is getattr(tarvex.types, "JoinIterator")
    assert iter(walk) is walk
    assert sorted(item.value for (item,) in walk) == ["b1", "r1", "r2"]
    assert len(result) == 3 and result
    pairs = tarvex.join(tarvex.find("thing"), tarvex.find("thing"), on=tarvex.find("colour"))
    assert sorted((x.value, y.value) for x, y in pairs) == [
        ("b1", "b1"), ("r1", "r1"), ("r1", "r2"), ("r2", "r1"), ("r2", "r2")]
    by_type = tarvex.join(Node, on=tarvex.find(blue))
    assert [item.value for (item,) in by_type] == ["b1"]
    assert not tarvex.join(tarvex.find("thing"), on=tarvex.find("nothing"))


def test_join_refusals(abc):
    with exactly(TypeError, "join() missing 1 required keyword argument: 'on'"):
        tarvex.join(tarvex.find("x"))
    with exactly(TypeError, "join() missing 1 required keyword argument: 'on'"):
        tarvex.join(tarvex.find("x"), prefix="p")
    with exactly(TypeError, "join() argument 'prefix' must be str or bytes, not int"):
        tarvex.join(tarvex.find("x"), on=tarvex.find("x"), prefix=1)
    with exactly(RuntimeError, "Invalid argument type in join() query\n"):
        tarvex.join(5, on=tarvex.find("x"))
    with exactly(RuntimeError, "Invalid argument type in join() query\n"):
        tarvex.join(tarvex.find("x"), on=5)
    with exactly(RuntimeError, "Expected an ObjectIterable object\n"):
        tarvex.join("x", on=tarvex.find("x"))
    with exactly(RuntimeError, "Expected an ObjectIterable object\n"):
        tarvex.join(tarvex.join(tarvex.find("x"), on=tarvex.find("x")), on=tarvex.find("x"))
    tarvex.open("q")
    other = tarvex.find(tagged("q1", "x"))
    with exactly(RuntimeError, "Inconsistent prefixes in join() query\n"):
        tarvex.join(tarvex.find(abc["a"]), other, on=other)
    # The tag query and a named prefix must agree with the queries too.
    with exactly(RuntimeError, "Inconsistent prefixes in join() query\n"):
        tarvex.join(other, on=tarvex.find(abc["a"]))
    with exactly(RuntimeError, "Inconsistent prefixes in join() query\n"):
        tarvex.join(tarvex.find(abc["a"]), on=tarvex.find("x", prefix="p"), prefix="q")


def test_join_refuses_to_name_a_read_only_prefix(workspace):
    tagged("t", "x")
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    result = tarvex.find("x")
    with exactly(RuntimeError, "Unable to update the read-only prefix: p\n"):
        tarvex.join(result, on=result, prefix="p")
    # Unnamed, the prefix of the queries is taken as it is open.
    assert len(tarvex.join(result, on=result)) == 0


# ---- serialize, deserialize ----


def test_serialize_deserialize_keeps_order_signature_slice_and_terms(abc):
    for result in (tarvex.find("x"), tarvex.find(Node, ["x", "y"])[1:3], tarvex.find("x", tarvex.no("y")),
                   tarvex.find(), tarvex.find(abc["c"])):
        data = tarvex.serialize(result)
        assert isinstance(data, bytes)
        assert data[:2] == b"\x0d\x00"
        back = tarvex.deserialize(data)
        assert type(back) is type(result)
        assert values(back) == values(result)
        assert back.signature() == result.signature()
        assert tarvex.deserialize(data + b"trailing") is not None


def test_a_read_back_query_sees_tags_given_after_it_was_written(workspace):
    tagged("old", "x")
    data = tarvex.serialize(tarvex.find("x", "new"))
    assert len(tarvex.deserialize(data)) == 0
    tagged("later", "x", "new")
    assert values(tarvex.deserialize(data)) == ["later"]


SERIAL_ERRORS = [
    (lambda: tarvex.serialize(5), RuntimeError, "Unsupported or non-serializable type: 1\n"),
    (lambda: tarvex.serialize("text"), RuntimeError, "Unsupported or non-serializable type: 3\n"),
    (lambda: tarvex.serialize(iter(tarvex.find("x"))), RuntimeError, "Unsupported or non-serializable type: 14\n"),
    (lambda: tarvex.serialize(), TypeError, "serialize requires exactly 1 argument"),
    (lambda: tarvex.serialize(1, 2), TypeError, "serialize requires exactly 1 argument"),
    (lambda: tarvex.deserialize(), TypeError, "deserialize requires exactly 1 argument"),
    (lambda: tarvex.deserialize(b"", b""), TypeError, "deserialize requires exactly 1 argument"),
    (lambda: tarvex.deserialize("text"), TypeError, "Invalid argument type (expected bytes)"),
    (lambda: tarvex.deserialize(bytearray(b"\x0d\x00")), TypeError, "Invalid argument type (expected bytes)"),
    (lambda: tarvex.deserialize(b"\x0d"), RuntimeError, "Not enough bytes to read\n"),
    (lambda: tarvex.deserialize(b""), RuntimeError, "Not enough bytes to read\n"),
    (lambda: tarvex.deserialize(b"\x01\x00abc"), RuntimeError, "Unsupported serialized type id: 1\n"),
    (lambda: tarvex.deserialize(b"\x0d\x00\x01"), RuntimeError, "Not enough bytes to read\n"),
]


@pytest.mark.parametrize("call, error, text", SERIAL_ERRORS)
def test_serialize_and_deserialize_refusals(abc, call, error, text):
    with exactly(error, text):
        call()


def test_every_cut_of_serialised_bytes_fails_cleanly(abc):
    data = tarvex.serialize(tarvex.find(Node, ["x", "y"], tarvex.no("c"))[1:3])
    for size in range(len(data)):
        with pytest.raises(RuntimeError):
            tarvex.deserialize(data[:size])


def test_a_subclass_of_bytes_is_read(abc):
    class Raw(bytes):
        pass

    assert values(tarvex.deserialize(Raw(tarvex.serialize(tarvex.find("y"))))) == values(tarvex.find("y"))


def test_a_query_read_back_by_another_process_after_more_commits(workspace, child):
    for i in range(3):
        tagged(i, "x")
    tagged(99, "y")
    result = tarvex.find("x")
    data = tarvex.serialize(result)
    signature = result.signature()
    assert values(result) == [2, 1, 0]
    tarvex.commit()
    tagged(3, "x")
    tarvex.commit()
    tarvex.close()
    out = child.run(
        """
        import sys
        import tarvex
        from query_classes import Node
        tarvex._init(path=".")
        tarvex.open("p", "r")
        result = tarvex.deserialize(bytes.fromhex(sys.argv[1]))
        print([o.value for o in result], result.signature() == sys.argv[2])
        """,
        data.hex(),
        signature,
    )
    assert out.stdout == "[3, 2, 1, 0] True\n"


# ---- _select_mod_candidates ----


def test_select_mod_candidates_keeps_the_items_on_pages_a_commit_wrote(workspace):
    # Fillers between the nodes put each node on a page of its own.
    first = Node("first")
    fillers = [Other(i) for i in range(1000)]
    second = Node("second")
    tarvex.commit()
    # The number of the transaction that the next commit ends.
    changed_in = tarvex.get_state_num()
    second.value = "changed"
    tarvex.commit()
    assert tarvex.get_state_num(finalized=True) == changed_in
    result = tarvex.find(Node)
    assert values(tarvex._select_mod_candidates(result, (changed_in, None))) == ["changed"]
    assert values(tarvex._select_mod_candidates(query=result, scope=(changed_in, changed_in))) == ["changed"]
    assert values(tarvex._select_mod_candidates(result, (0, None))) == ["changed", "first"]
    assert values(tarvex._select_mod_candidates(result, (0, changed_in - 1))) == ["changed", "first"]
    assert values(tarvex._select_mod_candidates(result, (changed_in + 1, changed_in + 5))) == []
    assert values(tarvex._select_mod_candidates(tarvex.filter(lambda o: o is first, result), (0, None))) == [
        "first"]
    assert len(fillers) == 1000


@pytest.mark.parametrize("field", ["value", "late"])
@pytest.mark.parametrize("value", [7, -(2**63), 2.5, True, None, "text"])
def test_an_assignment_after_a_commit_makes_its_object_a_candidate(workspace, field, value):
    # A field of the record itself, or one of its index only (two fields: one
    # alone would be held in the record).
    first = Node("first")
    fillers = [Other(i) for i in range(1000)]
    second = Node("second")
    second.late = 0
    second.later = 0
    tarvex.commit()
    changed_in = tarvex.get_state_num()
    setattr(second, field, value)
    tarvex.commit()
    assert values(tarvex._select_mod_candidates(tarvex.find(Node), (changed_in, changed_in))) == [second.value]
    # A refused value changes nothing.
    refused_in = tarvex.get_state_num()
    with pytest.raises(OverflowError):
        setattr(first, field, 2**64)
    fillers[500].value = "elsewhere"
    tarvex.commit()
    assert values(tarvex._select_mod_candidates(tarvex.find(Node), (refused_in, refused_in))) == []
    assert len(fillers) == 1000


SCOPE_ERRORS = [
    (lambda q: (q, (5, 4)), RuntimeError, "Invalid state range: 5 - 4\n"),
    (lambda q: (q, (5,)), RuntimeError, "Invalid argument type\n"),
    (lambda q: (q, (1, 2, 3)), RuntimeError, "Invalid argument type\n"),
    (lambda q: (q, [1, 2]), RuntimeError, "Invalid argument type\n"),
    (lambda q: (q, ("1", None)), RuntimeError, "Invalid argument type\n"),
    (lambda q: (q, (None, None)), RuntimeError, "Invalid argument type\n"),
    (lambda q: (q, (1, "2")), RuntimeError, "Invalid argument type\n"),
    (lambda q: ([q], (1, 2)), RuntimeError, "Invalid argument type\n"),
    (lambda q: (q, (-1, None)), OverflowError, "can't convert negative int to unsigned"),
    (lambda q: (q, (2**32 + 5, None)), ValueError, "state number exceeds maximum allowed value"),
    (lambda q: (q, (0, 2**32)), ValueError, "state number exceeds maximum allowed value"),
    (lambda q: (q, (2**64, None)), OverflowError, "int too big to convert"),
]


@pytest.mark.parametrize("args, error, text", SCOPE_ERRORS)
def test_select_mod_candidates_refusals(nodes, args, error, text):
    with exactly(error, text):
        tarvex._select_mod_candidates(*args(tarvex.find(Node)))


def test_the_largest_state_number_is_an_open_bound(nodes):
    tarvex.commit()
    assert values(tarvex._select_mod_candidates(tarvex.find(Node), (0, 2**32 - 1))) == [4, 3, 2, 1, 0]


# ---- lifetimes: closed prefixes, the iterator pool, bare objects ----


def test_a_result_of_a_closed_prefix(workspace):
    tarvex.open("q")
    made = [tagged(i, "x") for i in range(3)]
    for item in made:
        tarvex.tags(item).add(made[0])
    result = tarvex.find("x")
    walk = iter(result)
    joined = tarvex.join(result, on=result)
    join_walk = iter(joined)
    assert next(walk).value == 2
    assert [item.value for item in next(join_walk)] == [2]
    tarvex.close("q")
    with exactly(RuntimeError, PREFIX_CLOSED):
        next(walk)
    with exactly(RuntimeError, JOIN_PREFIX_CLOSED):
        next(join_walk)
    for call in (lambda: len(result), lambda: bool(result), lambda: iter(result)):
        with exactly(RuntimeError, PREFIX_CLOSED):
            call()
    for call in (lambda: len(joined), lambda: bool(joined), lambda: iter(joined)):
        with exactly(RuntimeError, JOIN_PREFIX_CLOSED):
            call()
    with exactly(RuntimeError, PREFIX_CLOSED):
        tarvex.split_by(["x"], result)
    del walk, join_walk, result, joined, made
    gc.collect()


def test_an_iterator_survives_commits_in_the_middle_of_a_walk(nodes):
    walk = iter(tarvex.find(Node))
    assert next(walk).value == 4
    nodes[1].value = 10
    tarvex.commit()
    Node(5)
    tarvex.commit()
    assert [next(walk).value, next(walk).value] == [3, 2]
    tarvex.commit()
    assert values(walk) == [10, 0]


def test_a_walk_meets_an_object_deleted_ahead_of_it(nodes):
    # The deleted object's wrapper is still cached (held here): the walk fails on
    # its key and goes on after it.
    tarvex.commit()
    walk = iter(tarvex.find(Node))
    assert [next(walk).value, next(walk).value] == [4, 3]
    tarvex.delete(nodes[2])
    with exactly(RuntimeError, "Invalid UUID or object has been deleted\n"):
        next(walk)
    assert values(walk) == [1, 0]
    tarvex.commit()
    assert values(tarvex.find(Node)) == [4, 3, 1, 0]


@pytest.fixture
def many(workspace):
    """Thirty nodes: walks yield them in descending address order, 29 first."""
    return [Node(i) for i in range(30)]


LONG_SLICES = [slice(None), slice(0, None, 2), slice(1, None, 3), slice(5, 27), slice(3, 25, 7), slice(-12, -1),
               slice(28, None), slice(0, 9), slice(10, 10)]


@pytest.mark.parametrize("held", [True, False], ids=["held", "released"])
@pytest.mark.parametrize("key", LONG_SLICES, ids=str)
def test_slices_and_positions_of_a_long_walk_are_those_of_a_list(many, key, held):
    # Longer than the keys a walk reads ahead of the item it yields; released
    # objects (kept by a tag) are loaded anew by the walk.
    if not held:
        for obj in many:
            tarvex.tags(obj).add("kept")
        many.clear()
        gc.collect()
    tarvex.commit()
    expected = list(range(29, -1, -1))
    result = tarvex.find(Node)[key]
    assert values(result) == expected[key]
    assert len(result) == len(expected[key])
    picked = tuple(range(0, len(expected[key]), 4))[::-1]
    assert values(result[picked]) == [expected[key][i] for i in picked]


def walk_past_deletions(nodes, distances):
    """A walk of every Node, two items in, and the nodes `d` items past the last
    one yielded deleted for each distance: the walk and the values deleted."""
    tarvex.commit()
    walk = iter(tarvex.find(Node))
    top = len(nodes) - 1
    assert [next(walk).value for _ in range(2)] == [top, top - 1]
    doomed = {top - 1 - d for d in distances}
    for value in doomed:
        tarvex.delete(nodes[value])
    return walk, doomed


def assert_walk_meets_deletions(walk, rest, doomed):
    """The walk raises at each deleted object as it reaches it, yields the rest
    and then ends."""
    seen = []
    for value in rest:
        if value in doomed:
            with exactly(RuntimeError, "Invalid UUID or object has been deleted\n"):
                next(walk)
        else:
            seen.append(next(walk).value)
    assert seen == [v for v in rest if v not in doomed]
    with pytest.raises(StopIteration):
        next(walk)


@pytest.mark.parametrize("distances", [(1,), (8,), (9,), (1, 2, 3), (7, 8, 9, 10), (15, 16, 17), (20,), (5, 27)],
                         ids=str)
def test_a_long_walk_meets_objects_deleted_at_any_distance_ahead(many, distances):
    walk, doomed = walk_past_deletions(many, distances)
    assert_walk_meets_deletions(walk, range(27, -1, -1), doomed)
    with pytest.raises(StopIteration):
        next(walk)


def test_a_long_walk_goes_on_over_commits_and_new_objects(many):
    walk = iter(tarvex.find(Node))
    assert [next(walk).value for _ in range(3)] == [29, 28, 27]
    many[20].value = 120
    Node(30)
    tarvex.commit()
    rest = values(walk)
    assert rest == [v if v != 20 else 120 for v in range(26, -1, -1)]


def test_a_filter_closing_the_prefix_ends_a_long_walk(many):
    tarvex.commit()
    calls = []

    def closing(item):
        calls.append(item.value)
        if item.value == 25:
            tarvex.close("p")
            return False
        return True

    walk = iter(tarvex.filter(closing, tarvex.find(Node)))
    assert [next(walk).value for _ in range(4)] == [29, 28, 27, 26]
    with exactly(RuntimeError, PREFIX_CLOSED):
        next(walk)
    assert calls == [29, 28, 27, 26, 25]


def test_iterators_dropped_unfinished_leave_the_pool(nodes):
    for _ in range(50):
        walk = iter(tarvex.find(Node))
        next(walk)
        del walk
    tarvex.commit()
    assert values(tarvex.find(Node)) == [4, 3, 2, 1, 0]


@pytest.mark.parametrize("name", ["ObjectIterable", "ObjectIterator", "JoinIterable", "JoinIterator"])
def test_a_bare_result_object_fails_every_operation(workspace, name):
    bare = getattr(tarvex.types, name)()
    text = NOT_ACCESSIBLE.format(name)
    operations = {
        "ObjectIterable": [len, bool, iter, lambda o: o[1:2], lambda o: o[(0,)], lambda o: o.compare(o),
                           lambda o: o.signature(), tarvex.serialize, tarvex.find,
                           lambda o: tarvex.split_by(["x"], o), lambda o: tarvex.filter(len, o),
                           lambda o: tarvex._select_mod_candidates(o, (0, None)),
                           lambda o: tarvex.join(o, on=o), lambda o: tarvex.find(Node).compare(o)],
        "ObjectIterator": [next],
        "JoinIterable": [len, bool, iter],
        "JoinIterator": [next],
    }[name]
    for operation in operations:
        with exactly(RuntimeError, text):
            operation(bare)
    del bare
    gc.collect()


def test_results_walked_from_several_threads(nodes):
    result = tarvex.find(Node)
    seen = []
    errors = []

    def walk():
        try:
            for _ in range(20):
                seen.append(values(result))
                assert len(tarvex.join(result, on=result)) == 0
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=walk) for _ in range(4)]
    for thread in threads:
        thread.start()
    for _ in range(20):
        nodes[0].value = nodes[0].value
        tarvex.commit()
    for thread in threads:
        thread.join()
    assert errors == []
    assert seen == [[4, 3, 2, 1, 0]] * 80


# ---- _split_by_snapshots ----


@pytest.fixture
def history(workspace):
    """Nodes 0-2 committed at n1; node 1 set to 10 at n2; node 3 made after."""
    made = [Node(i) for i in range(3)]
    tarvex.commit()
    n1 = tarvex.get_state_num("p", True)
    made[1].value = 10
    tarvex.commit()
    n2 = tarvex.get_state_num("p", True)
    return made, n1, n2


def rows(result):
    return [tuple(item.value for item in row) for row in result]


def test_split_by_snapshots_yields_each_item_as_every_snapshot_has_it(history):
    made, n1, n2 = history
    result = tarvex._split_by_snapshots(tarvex.find(Node), tarvex.snapshot(n1), tarvex.snapshot(n2))
    assert type(result) is getattr(tarvex.types, "ObjectIterable")
    assert rows(result) == [(2, 2), (1, 10), (0, 0)]
    assert len(result) == 3
    three = tarvex._split_by_snapshots(tarvex.find(Node), tarvex.snapshot(n1), tarvex.snapshot(n2),
                                       tarvex.snapshot(n1))
    assert rows(three) == [(2, 2, 2), (1, 10, 1), (0, 0, 0)]
    # The query's slice and filters hold.
    assert rows(tarvex._split_by_snapshots(tarvex.find(Node)[1:], tarvex.snapshot(n1), tarvex.snapshot(n2))) == [
        (1, 10), (0, 0)]
    # A filter of the split sees its rows.
    changed = tarvex.filter(lambda row: row[0].value != row[1].value, result)
    assert rows(changed) == [(1, 10)]
    # The slice picks positions before the filter looks.
    assert rows(changed[0:1]) == []
    assert rows(changed[1:2]) == [(1, 10)]


def test_split_by_snapshots_of_an_object_a_snapshot_lacks(history):
    made, n1, n2 = history
    made.append(Node(3))
    tarvex.commit()
    result = tarvex._split_by_snapshots(tarvex.find(Node), tarvex.snapshot(n1), tarvex.snapshot())
    with exactly(RuntimeError, "Invalid UUID or object has been deleted\n"):
        list(result)
    assert rows(result[1:]) == [(2, 2), (1, 10), (0, 0)]


def test_split_by_snapshots_after_a_snapshot_closed(history):
    made, n1, n2 = history
    old = tarvex.snapshot(n1)
    result = tarvex._split_by_snapshots(tarvex.find(Node), old, tarvex.snapshot(n2))
    old.close()
    with exactly(RuntimeError, PREFIX_CLOSED):
        list(result)


SNAPSHOT_ERRORS = [
    (lambda q, s: (q, s), TypeError, "splitBySnapshots requires at least 3 arguments"),
    (lambda q, s: (), TypeError, "splitBySnapshots requires at least 3 arguments"),
    (lambda q, s: ([q], s, s), RuntimeError, "Invalid argument type\n"),
    (lambda q, s: (q, s, q), TypeError, "Invalid argument type"),
    (lambda q, s: (q, 1, s), TypeError, "Invalid argument type"),
]


@pytest.mark.parametrize("args, error, text", SNAPSHOT_ERRORS)
def test_split_by_snapshots_refusals(history, args, error, text):
    with exactly(error, text):
        tarvex._split_by_snapshots(*args(tarvex.find(Node), tarvex.snapshot(history[1])))


def test_find_in_a_snapshot_then_deserialised_in_another(history):
    made, n1, n2 = history
    data = tarvex.serialize(tarvex.find(Node))
    old = tarvex.snapshot(n1)
    assert values(old.deserialize(data)) == [2, 1, 0]
    assert values(tarvex.deserialize(data)) == [2, 10, 0]


def test_copies_of_a_snapshot_result_keep_the_snapshot_open(history):
    made, n1, n2 = history
    tarvex.tags(made[1]).add("x")
    tarvex.commit()
    at_n2 = tarvex.get_state_num("p", True)
    sliced = tarvex.snapshot(n1).find(Node)[1:]
    filtered = tarvex.filter(lambda o: o.value > 0, tarvex.snapshot(n1).find(Node))
    walk = iter(tarvex.snapshot(n1).find(Node))
    split = tarvex.split_by(["x"], tarvex.snapshot(at_n2).find(Node))
    candidates = tarvex._select_mod_candidates(tarvex.snapshot(at_n2).find(Node), (0, None))
    gc.collect()
    assert values(sliced) == [1, 0]
    assert values(filtered) == [2, 1]
    assert values(walk) == [2, 1, 0]
    assert [(item.value, tag) for item, tag in split] == [(10, "x")]
    assert sorted(values(candidates)) == [0, 2, 10]
    rows_at = tarvex._split_by_snapshots(tarvex.snapshot(n1).find(Node), tarvex.snapshot(n2), tarvex.snapshot(n1))
    gc.collect()
    assert rows(rows_at) == [(2, 2), (10, 1), (0, 0)]


# ---- enum values through bytes ----


def test_enum_values_and_unbound_members_through_bytes(root):
    Shade = tarvex._make_enum("QueryShade", ["LIGHT", "DARK"])
    unbound = tarvex.serialize(Shade.DARK)
    assert unbound[:2] == (114).to_bytes(2, "little")
    tarvex._init(path=root)
    tarvex.open("p")
    bound = tarvex.serialize(Shade.LIGHT)
    assert bound[:2] == (111).to_bytes(2, "little")
    assert tarvex.deserialize(bound) is Shade.LIGHT
    # An unbound member read back in a prefix that has the enum is its member there.
    assert tarvex.deserialize(unbound) is Shade.DARK
    tagged("dark", Shade.DARK)
    assert values(tarvex.deserialize(tarvex.serialize(tarvex.find(Shade.DARK)))) == ["dark"]
    for size in range(2, len(bound)):
        with pytest.raises(RuntimeError):
            tarvex.deserialize(bound[:size])


@pytest.fixture
def forty(workspace):
    """Forty nodes, the even ones tagged "t", committed."""
    nodes = [Node(i) for i in range(40)]
    for node in nodes[::2]:
        tarvex.tags(node).add("t")
    tarvex.commit()
    return nodes


def first_of(item):
    return item[0] if isinstance(item, tuple) else item


@pytest.mark.parametrize("split", [False, True], ids=["plain", "split"])
def test_a_walk_sees_a_tag_flush_made_after_its_first_item(forty, split):
    # The plain walk reads keys ahead of the item it yields; the split walk (its
    # observers read the tree per item) takes one key at a time.
    query = tarvex.split_by(["t"], tarvex.find(Node)) if split else tarvex.find("t")
    walk = iter(query)
    assert first_of(next(walk)).value == 38
    tarvex.tags(forty[36]).remove("t")
    tarvex.tags(forty[35]).add("t")
    tarvex.tags(forty[11]).add("t")
    assert len(tarvex.find("t")) == 21
    expected = sorted({*range(0, 36, 2), 35, 11}, reverse=True)
    assert [first_of(item).value for item in walk] == expected


@pytest.mark.parametrize("distances", [(1,), (1, 22), (14, 15, 16), (5, 27)], ids=str)
def test_objects_deleted_and_flushed_during_a_walk_are_skipped_at_any_distance(many, distances):
    walk, doomed = walk_past_deletions(many, distances)
    assert len(tarvex.find(Node)) == 30 - len(doomed)
    assert values(walk) == [v for v in range(27, -1, -1) if v not in doomed]


FAR_DISTANCES = [(30, 31, 32), (33,), (40, 62), (63, 64, 65), (100,)]


@pytest.mark.parametrize("flush", [False, True], ids=["unflushed", "flushed"])
@pytest.mark.parametrize("distances", FAR_DISTANCES, ids=str)
def test_a_long_walk_meets_objects_deleted_far_ahead(workspace, distances, flush):
    # Keys are read ahead of the walk by the dozen: deletions past the first
    # batch and about the second one's edges.
    nodes = [Node(i) for i in range(120)]
    walk, doomed = walk_past_deletions(nodes, distances)
    rest = range(117, -1, -1)
    if flush:
        assert len(tarvex.find(Node)) == 120 - len(doomed)
        assert values(walk) == [v for v in rest if v not in doomed]
        return
    assert_walk_meets_deletions(walk, rest, doomed)


@pytest.mark.parametrize("flush", [False, True], ids=["unflushed", "flushed"])
@pytest.mark.parametrize("distances", FAR_DISTANCES, ids=str)
def test_a_joined_walk_meets_tags_removed_far_ahead(workspace, distances, flush):
    # The join of two tags reads its keys in place, a few dozen ahead of the
    # walk: a removal is seen from the flush on, at any distance.
    nodes = [Node(i) for i in range(120)]
    tarvex.tags(*nodes).add("a", "b")
    tarvex.commit()
    walk = iter(tarvex.find(("a", "b")))
    assert [next(walk).value for _ in range(2)] == [119, 118]
    untagged = {118 - d for d in distances}
    tarvex.tags(*(nodes[v] for v in untagged)).remove("b")
    rest = range(117, -1, -1)
    if flush:
        assert len(tarvex.find(("a", "b"))) == 120 - len(untagged)
        assert values(walk) == [v for v in rest if v not in untagged]
    else:
        assert values(walk) == list(rest)


def test_a_filter_that_flushes_tag_changes_is_seen_by_len_and_positions(forty):
    def dropping(item):
        if item.value == 38:
            tarvex.tags(forty[36]).remove("t")
            tarvex.tags(forty[35], forty[11]).add("t")
            len(tarvex.find("t"))
        return True

    def restore():
        tarvex.tags(forty[36]).add("t")
        tarvex.tags(forty[35], forty[11]).remove("t")
        len(tarvex.find("t"))

    assert len(tarvex.filter(dropping, tarvex.find("t"))) == 21
    restore()
    picked = tarvex.filter(dropping, tarvex.find("t"))[(0, 1, 2)]
    assert values(picked) == [38, 35, 34]


@pytest.mark.parametrize("query", ["tag", "join"])
@pytest.mark.parametrize("distances", [(1, 31), (32, 33), (62, 63, 64), (65, 97, 130)], ids=str)
@pytest.mark.parametrize("at", [3, 33, 60], ids="at {}".format)
def test_a_filter_that_flushes_far_ahead_is_seen_by_the_walk_and_its_positions(workspace, query, distances, at):
    # The filter of item `at` untags objects some dozens ahead and flushes: the
    # walk, which read them ahead, passes over them, and positions count the
    # items it yields.
    nodes = [Node(i) for i in range(200)]
    tarvex.tags(*nodes).add("t", "u")
    tarvex.commit()
    order = list(range(199, -1, -1))
    dropped = {order[at + d] for d in distances}

    def dropping(item):
        if item.value == order[at]:
            tarvex.tags(*(nodes[v] for v in dropped)).remove("t")
            assert len(tarvex.find("t")) == 200 - len(dropped)
        return True

    def undo():
        tarvex.tags(*(nodes[v] for v in dropped)).add("t")
        assert len(tarvex.find("t")) == 200

    result = lambda: tarvex.filter(dropping, tarvex.find("t", "u") if query == "join" else tarvex.find("t"))
    expected = [v for v in order if v not in dropped]
    assert values(result()) == expected
    undo()
    picked = (0, at, at + 1, at + 30, at + 64, 150, len(expected) - 1)
    assert values(result()[picked]) == [expected[i] for i in picked]
    undo()
    assert len(result()) == len(expected)


def test_snapshot_walks_of_joins_keep_their_state_while_the_writer_changes_tags(workspace):
    # Walks of a snapshot read their keys in place, dozens ahead; the writer
    # untags and retags objects about them, flushes and commits in between.
    nodes = [(Leaf if i % 3 == 0 else Node)(i) for i in range(300)]
    tarvex.tags(*nodes).add("a", "b")
    tarvex.commit()
    snap = tarvex.snapshot()
    order = list(range(299, -1, -1))
    expected = {"tags": order, "class": order, "derived class": [v for v in order if v % 3 == 0]}
    walks = {
        "tags": iter(snap.find("a", "b")),
        "class": iter(snap.find(Node, "a", "b")),
        "derived class": iter(snap.find(Leaf, "b", "a")),
    }
    seen = {name: [] for name in walks}
    rng = random.Random(5)
    while walks:
        for name in list(walks):
            for _ in range(rng.randint(0, 9)):
                item = next(walks[name], None)
                if item is None:
                    del walks[name]
                    break
                seen[name].append(item.value)
        ahead = [v for v in range(300) if rng.random() < 0.03]
        tarvex.tags(*(nodes[v] for v in ahead)).remove("b")
        tarvex.tags(*(nodes[v] for v in ahead if v % 2)).add("b")
        assert len(tarvex.find("a")) == 300
        if rng.random() < 0.3:
            tarvex.commit()
    assert seen == expected


def walk_model(applied, position):
    """The next key of a walk standing at `position` over the applied keys, and
    the position after it: walks run downwards, one key at a time."""
    found = [key for key in applied if key <= position]
    if not found:
        return None, position
    key = max(found)
    return key, max((k for k in applied if k < key), default=-1)


@pytest.mark.parametrize("seed", range(8))
def test_walks_over_random_tag_changes_deletions_and_commits(workspace, seed):
    # Tag changes and deletions are applied at a flush (a query, a commit); a walk
    # then goes on from the key it stands at, as one taking a key at a time does.
    rng = random.Random(seed)
    count = 70
    nodes = [Node(i) for i in range(count)]
    tagged = set(rng.sample(range(count), 35))
    for i in tagged:
        tarvex.tags(nodes[i]).add("t")
    # Half the untagged objects are kept for deletion: only an object never
    # tagged can be deleted (a tag is a reference).
    untagged = [i for i in range(count) if i not in tagged]
    rng.shuffle(untagged)
    deletable = untagged[: len(untagged) // 2]
    reserved = set(deletable)
    tarvex.commit()
    alive = set(range(count))
    applied = {"t": set(tagged), "type": set(alive)}

    def flush():
        applied["t"] = set(tagged)
        applied["type"] = set(alive)

    for _ in range(10):
        by_type = rng.random() < 0.4
        walk = iter(tarvex.find(Node) if by_type else tarvex.find("t"))
        flush()
        kind = "type" if by_type else "t"
        position = count
        while True:
            op = rng.random()
            if op < 0.55:
                key, position = walk_model(applied[kind], position)
                if key is None:
                    with pytest.raises(StopIteration):
                        next(walk)
                    break
                if key in alive:
                    assert next(walk).value == key
                else:
                    with exactly(RuntimeError, "Invalid UUID or object has been deleted\n"):
                        next(walk)
            elif op < 0.68:
                free = [i for i in range(count) if i not in tagged and i not in reserved]
                if free:
                    i = rng.choice(free)
                    tarvex.tags(nodes[i]).add("t")
                    tagged.add(i)
            elif op < 0.81 and tagged:
                i = rng.choice(sorted(tagged))
                tarvex.tags(nodes[i]).remove("t")
                tagged.discard(i)
            elif op < 0.88 and deletable:
                i = deletable.pop()
                tarvex.delete(nodes[i])
                alive.discard(i)
            elif op < 0.95:
                assert len(tarvex.find("t")) == len(tagged)
                flush()
            else:
                tarvex.commit()
                flush()
        del walk


@pytest.mark.parametrize("seed", range(4))
def test_walks_of_joined_long_lists_over_random_tag_changes_and_commits(workspace, seed):
    # Lists of several index blocks joined (two tags, a class and a tag): a walk
    # reads their keys in batches, and a tag flush between two items changes what
    # those keys stand for; it goes on from the key it stands at.
    rng = random.Random(seed)
    count = 1500
    nodes = [Node(i) for i in range(count)]
    tarvex.commit()
    # A walk's order: descending addresses, ranked count - 1 down to 0.
    rank = {o.value: count - 1 - r for r, o in enumerate(tarvex.find(Node))}
    assert sorted(rank) == list(range(count))
    tagged = {"t": set(rng.sample(range(count), count // 2)), "u": set(rng.sample(range(count), count // 5))}
    for tag, values in tagged.items():
        for i in values:
            tarvex.tags(nodes[i]).add(tag)
    tarvex.commit()
    queries = {"t and u": lambda: tarvex.find(("t", "u")), "Node and u": lambda: tarvex.find(Node, "u")}
    expected = {"t and u": lambda: tagged["t"] & tagged["u"], "Node and u": lambda: set(tagged["u"])}
    applied = {}

    def flush():
        for name, keys in expected.items():
            applied[name] = {rank[i] for i in keys()}

    for _ in range(6):
        name = rng.choice(sorted(queries))
        walk = iter(queries[name]())
        flush()
        position = count
        while True:
            op = rng.random()
            if op < 0.85:
                key, position = walk_model(applied[name], position)
                if key is None:
                    with pytest.raises(StopIteration):
                        next(walk)
                    break
                assert rank[next(walk).value] == key
            elif op < 0.95:
                tag = rng.choice(["t", "u"])
                i = rng.randrange(count)
                if i in tagged[tag]:
                    tarvex.tags(nodes[i]).remove(tag)
                    tagged[tag].discard(i)
                else:
                    tarvex.tags(nodes[i]).add(tag)
                    tagged[tag].add(i)
            elif op < 0.99:
                assert len(queries[name]()) == len(expected[name]())
                flush()
            else:
                tarvex.commit()
                flush()
        del walk


@pytest.fixture
def ranged(workspace):
    """Six nodes in an index under keys 0-5; node 1 tagged "t", applied."""
    nodes = [Node(i) for i in range(6)]
    index = tarvex.index()
    for i, node in enumerate(nodes):
        index.add(i, node)
    tarvex.tags(nodes[1]).add("t")
    tarvex.commit()
    return nodes, index


@pytest.mark.parametrize("tags", [["never"], ["never", "nor"]], ids=str)
@pytest.mark.parametrize("commit", [False, True], ids=["buffered", "committed"])
def test_split_by_tags_nobody_carries_of_an_index_range_yields_nothing(ranged, tags, commit):
    nodes, index = ranged
    tarvex.tags(nodes[2]).add("t")
    if commit:
        tarvex.commit()
    split = tarvex.split_by(tags, index.select(0, 10))
    assert len(split) == 0
    assert list(split) == []
    assert list(split[1:]) == []
    assert list(tarvex.filter(lambda item: True, split)) == []
    # Beside a tag, the split keeps its items applied at the last flush (a range
    # does not flush the tag index).
    split = tarvex.split_by([*tags, "t"], index.select(0, 10))
    expected = [(2, "t"), (1, "t")] if commit else [(1, "t")]
    assert [(item.value, tag) for item, tag in split] == expected
    assert len(split) == len(expected)



def test_a_walk_over_a_cancelled_section_goes_on_over_the_tags_restored(forty):
    walk = iter(tarvex.find("t"))
    assert next(walk).value == 38
    section = tarvex.begin_atomic()
    tarvex.tags(forty[36], forty[20]).remove("t")
    tarvex.tags(forty[35]).add("t")
    assert len(tarvex.find("t")) == 19
    assert next(walk).value == 35
    section.cancel()
    # The keys read inside the section are dropped with it: 20 is back.
    assert values(walk) == list(range(34, -1, -2))


def wide_type(count):
    from memo_factory import fields, memo_type

    names = [f"f{i}" for i in range(count)]
    return memo_type(f"Wide{count}", fields(*names), py_init_vars=names)


# Where an assigned value lands: (fields the constructor stores, late fields
# assigned before the commit, the field assigned after it). Late fields grow
# the record's index through its forms; a whole value and a packed one
# replace each other in the record; the wide record spans pages.
PLACES = {
    "a slot": (3, 0, "f0"),
    "a packed slot": (3, 0, "f2"),
    "a slot of a record spanning pages": (1500, 0, "f1499"),
    "the first late field": (3, 0, "n"),
    "a second late field": (3, 1, "n"),
    "a third late field": (3, 2, "n"),
    "a late field among many": (3, 9, "n"),
    "an existing late field": (3, 9, "late4"),
    "a late field of a record spanning pages": (1500, 3, "n"),
}


@pytest.mark.parametrize("place", sorted(PLACES))
@pytest.mark.parametrize("value", [7, -(2**63), 2.5, True, None])
@pytest.mark.parametrize("how", ["outside", "approved", "cancelled"])
def test_an_assignment_in_any_place_makes_its_object_a_candidate_of_its_commit(workspace, place, value, how):
    count, late, field = PLACES[place]
    Wide = wide_type(count)

    def make():
        # f2 holds a packed value at first (one no value assigned writes again).
        obj = Wide(*[False if i == 2 else i for i in range(count)])
        for i in range(late):
            setattr(obj, f"late{i}", i)
        return obj

    # Records of one size lie together: the changed one, the other one changed
    # and the first one lie pages apart.
    objs = [make() for _ in range(3 if count > 100 else 1001)]
    first, changed, far = objs[0], objs[len(objs) // 2], objs[-1]
    if count > 100:
        assert tarvex.describe(changed)["size_of"] > 3 * 4096
    tarvex.commit()
    before = getattr(changed, field, "missing")
    changed_in = tarvex.get_state_num()
    section = tarvex.begin_atomic() if how != "outside" else None
    setattr(changed, field, value)
    assert getattr(changed, field) == value
    if section is not None:
        section.cancel() if how == "cancelled" else section.close()
    far.f0 = "elsewhere"
    tarvex.commit()
    expected = before if how == "cancelled" else value
    assert getattr(changed, field, "missing") == expected
    candidates = list(tarvex._select_mod_candidates(tarvex.find(Wide), (changed_in, changed_in)))
    assert (changed in candidates, far in candidates, first in candidates) == (how != "cancelled", True, False)


def test_length_of_a_join_counts_as_the_walk_over_every_slice(workspace):
    # Posting lists of several b-index blocks, so that counting takes its keys in
    # batches across block edges; slices cut runs at and around a batch's size.
    objs = []
    for i in range(4000):
        tags = [tag for tag, every in (("p", 2), ("q", 3)) if i % every == 0]
        objs.append(tagged(i, *tags))
    tarvex.commit()
    expected = [i for i in range(3999, -1, -1) if i % 6 == 0]
    result = tarvex.find(("p", "q"))
    cuts = [None, 0, 1, 5, 63, 64, 65, 128, 600, 667, 668, 5000]
    slices = [slice(start, stop) for start in cuts for stop in cuts] + [slice(3, 400, 2), slice(None, None, 7)]
    for cut in slices:
        part = result[cut] if cut != slice(None, None) else result
        walked = values(part)
        assert len(part) == len(walked), cut
        # A stop before the start is the readers' own rule: only the count is checked.
        if cut.start is None or cut.stop is None or cut.start <= cut.stop:
            assert walked == expected[cut], cut
