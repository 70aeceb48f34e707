"""Module functions handed a memo instance that a cancelled atomic section took
back: they answer as its reads do, tarvex.ReferenceError "Memo instance
expired", while a live instance, one still inside its constructor and a deleted
one keep their answers."""

import pytest

import tarvex
from conftest import closing_sections, exactly
from memo_factory import fields, memo_type

EXPIRED = "Memo instance expired"

# name -> call on one memo instance
CALLS = {
    "_get_prefix_of": lambda o: tarvex._get_prefix_of(o),
    "find(tag)": lambda o: list(tarvex.find(o)),
    "find(type, tag)": lambda o: list(tarvex.find(type(o), o)),
    "find(type, [tag])": lambda o: list(tarvex.find(type(o), [o])),
    "find(type, no(tag))": lambda o: list(tarvex.find(type(o), tarvex.no(o))),
    "get_snapshot_of": lambda o: tarvex.get_snapshot_of(o),
    "get_type": lambda o: tarvex.get_type(o),
    "is_singleton": lambda o: tarvex.is_singleton(o),
}


def outcome(call, obj):
    """What `call` answers for obj, comparable across instances: the error's type
    and text, or the answer with the instance itself and snapshots named."""
    try:
        result = CALLS[call](obj)
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return type(error), str(error)
    if type(result).__name__ == "Snapshot":
        return "snapshot"
    if result is None or isinstance(result, (bool, str, tuple, type)):
        return result
    return ["self" if item is obj else item for item in result]


@pytest.fixture(autouse=True)
def open_sections(root, monkeypatch):
    yield from closing_sections(monkeypatch)


@pytest.fixture
def prefix_of(workspace):
    return tarvex._get_prefix_of(memo_type("Probe", fields("v"))(0))


# ---- how the instance was taken back, one table ----


def made_in_a_section(Box):
    Box(0)
    tarvex.commit()
    section = tarvex.begin_atomic()
    obj = Box(1)
    section.cancel()
    return obj


def class_first_used_in_the_section(Box):
    # The class record goes with the instance: nothing may read it.
    section = tarvex.begin_atomic()
    obj = Box(1)
    section.cancel()
    return obj


def made_in_an_inner_section(Box):
    outer = tarvex.begin_atomic()
    Box(0)
    inner = tarvex.begin_atomic()
    obj = Box(1)
    inner.cancel()
    outer.close()
    return obj


def tagged_in_the_section(Box):
    section = tarvex.begin_atomic()
    obj = Box(1)
    tarvex.tags(obj).add("t")
    section.cancel()
    return obj


# A singleton type's second construction gives the first instance back: only
# the forms that make none before the cancelled one apply to it.
FORMS = [
    (form, singleton)
    for form in [made_in_a_section, class_first_used_in_the_section, made_in_an_inner_section, tagged_in_the_section]
    for singleton in [False, True]
    if not singleton or form in (class_first_used_in_the_section, tagged_in_the_section)
]


@pytest.mark.parametrize(
    "form, singleton", FORMS, ids=[f"{f.__name__}-{'singleton' if s else 'plain'}" for f, s in FORMS]
)
@pytest.mark.parametrize("call", list(CALLS))
def test_a_taken_back_instance_is_refused(workspace, call, form, singleton):
    kind = "Single" if singleton else "Box"
    Box = memo_type(f"{kind}_{form.__name__}_{call}", fields("v"), singleton=singleton)
    obj = form(Box)
    with exactly(tarvex.ReferenceError, EXPIRED):
        CALLS[call](obj)
    # Asked again, and its reads agree.
    with exactly(tarvex.ReferenceError, EXPIRED):
        CALLS[call](obj)
    with exactly(tarvex.ReferenceError, EXPIRED):
        obj.v
    assert tarvex.expired(obj) is False


def test_what_the_section_left_answers_after_the_refusals(workspace, prefix_of):
    Box = memo_type("Kept", fields("v"))
    kept = Box(0)
    tarvex.tags(kept).add("t")
    section = tarvex.begin_atomic()
    gone = Box(1)
    tarvex.tags(gone).add("t")
    section.cancel()
    for call in CALLS:
        with exactly(tarvex.ReferenceError, EXPIRED):
            CALLS[call](gone)
    assert list(tarvex.find(Box, "t")) == [kept]
    assert outcome("find(type, tag)", kept) == ["self"]
    assert outcome("_get_prefix_of", kept) == prefix_of
    assert tarvex.get_type(kept) is Box
    tarvex.commit()
    assert list(tarvex.find(Box)) == [kept]


# ---- the same calls on instances that are not taken back keep their answers ----


def expected(singleton, prefix):
    return {
        "_get_prefix_of": prefix,
        "find(tag)": ["self"],
        "find(type, tag)": ["self"],
        "find(type, [tag])": ["self"],
        "find(type, no(tag))": [],
        "get_snapshot_of": "snapshot",
        "get_type": "the type",
        "is_singleton": singleton,
    }


def in_the_constructor(singleton, prefix):
    # No record yet: a tag names nothing, the type and the prefix are the
    # initializer's.
    answers = expected(singleton, prefix)
    answers["find(tag)"] = (RuntimeError, "Invalid UUID or object has been deleted\n")
    answers["find(type, tag)"] = []
    answers["find(type, [tag])"] = []
    return answers


@pytest.mark.parametrize("singleton", [False, True], ids=["plain", "singleton"])
def test_live_and_constructing_instances_keep_their_answers(workspace, prefix_of, singleton):
    seen = {}

    def init(self, v):
        seen.update({call: outcome(call, self) for call in CALLS})
        self.v = v

    Box = memo_type(f"Live{singleton}", init, singleton=singleton)
    obj = Box(1)

    def named(answers):
        return {call: "the type" if answer is Box else answer for call, answer in answers.items()}

    assert named(seen) == in_the_constructor(singleton, prefix_of)
    assert named({call: outcome(call, obj) for call in CALLS}) == expected(singleton, prefix_of)
    # A section opened and cancelled around other work leaves it alone.
    section = tarvex.begin_atomic()
    Box2 = memo_type(f"Other{singleton}", fields("v"))
    Box2(2)
    section.cancel()
    assert named({call: outcome(call, obj) for call in CALLS}) == expected(singleton, prefix_of)
    assert obj.v == 1


def test_a_constructor_inside_a_section_answers_as_outside(workspace, prefix_of):
    seen = []

    def init(self, v):
        seen.append({call: outcome(call, self) for call in CALLS})
        self.v = v

    Box = memo_type("InSection", init)
    section = tarvex.begin_atomic()
    obj = Box(1)
    during = {call: outcome(call, obj) for call in CALLS}
    section.cancel()
    answers = in_the_constructor(False, prefix_of)
    answers["get_type"] = Box
    assert seen == [answers]
    live = expected(False, prefix_of)
    live["get_type"] = Box
    assert during == live
    with exactly(tarvex.ReferenceError, EXPIRED):
        tarvex.get_type(obj)


def test_a_deleted_instance_keeps_its_answers(workspace):
    Box = memo_type("Deleted", fields("v"))
    obj = Box(1)
    tarvex.commit()
    tarvex.delete(obj)
    gone = (RuntimeError, "Object is no longer accessible\n")
    assert {call: outcome(call, obj) for call in CALLS} == {
        "_get_prefix_of": None,
        "find(tag)": gone,
        "find(type, tag)": [],
        "find(type, [tag])": [],
        "find(type, no(tag))": [],
        "get_snapshot_of": gone,
        "get_type": gone,
        "is_singleton": (RuntimeError, "Initializer not found\n"),
    }
