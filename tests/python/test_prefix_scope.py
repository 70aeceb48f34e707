"""The prefix of an object: _get_prefix_of(...) and set_prefix(...)."""

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box, Config


class _Scoped:
    def __init__(self):
        self.v = 1


Scoped = tarvex._wrap_memo_type(_Scoped, prefix="elsewhere")


class _Placed:
    def __init__(self, where, member_first=False):
        if member_first:
            self.v = 0
        self.chosen = tarvex.set_prefix(self, where)
        self.v = 1


Placed = tarvex._wrap_memo_type(_Placed)


def current():
    return tarvex._get_current_prefix()


def test_an_object_and_its_text_id_answer_alike(workspace):
    b = Box(1)
    assert tarvex._get_prefix_of(b) == current()
    assert tarvex._get_prefix_of(tarvex.uuid(b)) == current()


def test_a_text_id_of_a_prefix_not_open(workspace):
    uid = tarvex.uuid(Box(1))
    uuid = current()[1]
    tarvex.close("p")
    assert tarvex._get_prefix_of(uid) == (None, uuid)
    tarvex.close()
    assert tarvex._get_prefix_of(uid) == (None, uuid)


@pytest.mark.parametrize("hold", [lambda b: None, tarvex.tags], ids=["alone", "held by a tag manager"])
def test_an_object_of_a_closed_prefix_has_none(workspace, hold):
    tarvex.open("q")
    b = Box(1)
    holder = hold(b)
    tarvex.close("q")
    assert tarvex._get_prefix_of(b) is None
    tarvex.open("q")
    assert tarvex._get_prefix_of(b) is None
    del holder


@pytest.mark.parametrize("value", [5, "not an id", "", "a\0b", Box, int, None, 1.5])
def test_values_without_a_prefix(workspace, value):
    assert tarvex._get_prefix_of(value) is None


def test_a_scoped_type_names_its_prefix(workspace):
    assert tarvex._get_prefix_of(Scoped) == ("elsewhere", 0)
    s = Scoped()
    scope = tarvex._get_prefix_of(s)
    assert scope[0] == "elsewhere" and scope[1] != 0
    assert tarvex._get_prefix_of(Scoped) == scope
    assert tarvex._get_prefix_of(tarvex.uuid(s)) == scope


def test_results_classes_and_enum_types_answer_their_prefix(workspace):
    b = Box(1)
    tarvex.tags(b).add("x")
    here = current()
    result = tarvex.find("x")
    stored_class = tarvex.fetch(tarvex._get_memo_class(b)[2])
    for value in (result, iter(result), result[1:], stored_class):
        assert tarvex._get_prefix_of(value) == here
    assert tarvex._get_prefix_of(tarvex._make_enum("ScopeShade", ["A"])) is None
    assert tarvex._get_prefix_of(tarvex._make_enum("ScopeTone", ["A"], prefix="elsewhere")) == ("elsewhere", 0)
    tarvex.close("p")
    with exactly(RuntimeError, "ObjectIterator is no longer accessible (prefix or snapshot closed)\n"):
        tarvex._get_prefix_of(result)


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((), TypeError, "Invalid argument type"),
        ((1, 2), TypeError, "Invalid argument type"),
        ((object(),), RuntimeError, "Type unsupported by tarvex: object\n"),
    ],
)
def test_get_prefix_of_errors(workspace, args, error, text):
    with exactly(error, text):
        tarvex._get_prefix_of(*args)


def test_set_prefix_moves_an_instance_in_its_initialiser(workspace):
    placed = Placed("q")
    assert placed.chosen == "q"
    scope = tarvex._get_prefix_of(placed)
    assert scope[0] == "q" and scope != current()
    assert sorted(name for name, _ in tarvex._get_mutable_prefixes()) == ["p", "q"]
    assert tarvex.fetch(tarvex.uuid(placed)).v == 1


def test_set_prefix_without_a_prefix_changes_nothing(workspace):
    placed = Placed(None)
    assert placed.chosen is None
    assert tarvex._get_prefix_of(placed) == current()


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: tarvex.set_prefix(5, "q"), TypeError, "Invalid object type"),
        (lambda: tarvex.set_prefix("q", "q"), TypeError, "Invalid object type"),
        (lambda: tarvex.set_prefix(Box(1), "q"), RuntimeError, "set_prefix failed: object already initialized\n"),
        (lambda: Placed("q", member_first=True), RuntimeError,
         "set_prefix failed: must be called before initializing any object members\n"),
        (lambda: tarvex.set_prefix(Config("c"), "q"), TypeError,
         "Unable to change scope of an existing singleton instance"),
    ],
)
def test_set_prefix_refusals(workspace, call, error, text):
    with exactly(error, text):
        call()


def test_set_prefix_of_none_gives_the_name_back(root):
    # No workspace needed: the wrapper package calls it for plain classes too.
    assert tarvex.set_prefix(None, "p") == "p"
    assert tarvex.set_prefix(None) is None
    assert tarvex.set_prefix(object=None, prefix="p") == "p"


def test_set_prefix_leaves_a_new_singleton_where_it_is(workspace):
    seen = []

    class _Single:
        def __init__(self):
            seen.append(tarvex.set_prefix(self, "q"))

    single = tarvex._wrap_memo_type(_Single, singleton=True)()
    assert seen == ["q"]
    assert tarvex._get_prefix_of(single) == current()


def test_set_prefix_to_a_read_only_prefix(workspace):
    tarvex.open("ro")
    Box(0)
    tarvex.commit()
    tarvex.close("ro")
    tarvex.open("ro", "r")
    tarvex.open("p")
    with exactly(RuntimeError, "Unable to update the read-only prefix: ro\n"):
        Placed("ro")


def test_set_prefix_argument_parsing(workspace):
    with pytest.raises(TypeError):
        tarvex.set_prefix()
    with pytest.raises(TypeError):
        tarvex.set_prefix(None, 5)
    assert tarvex.set_prefix.__doc__ == "Allows dynamically specifying object's prefix during initialization"
    assert tarvex._get_prefix_of.__doc__ == "Get prefix name of a specific tarvex object instance"


def test_a_prefix_holding_the_singleton_of_the_class_refuses_the_instance(workspace):
    # One stored class, a singleton in "q" under one type and a plain class in
    # "p" under another: "q" keeps its singleton and names itself in the error.
    class _Single:
        def __init__(self):
            self.v = 1

    tarvex.open("q")
    tarvex._wrap_memo_type(_Single, singleton=True, id="tests.ScopeShared")()
    q_uuid = current()[1]
    tarvex.open("p")

    class _Plain:
        def __init__(self):
            tarvex.set_prefix(self, "q")
            self.v = 2

    Plain = tarvex._wrap_memo_type(_Plain, id="tests.ScopeShared")
    with pytest.raises(tarvex.BadPrefixError) as refused:
        Plain()
    assert refused.value.args == (q_uuid,)
