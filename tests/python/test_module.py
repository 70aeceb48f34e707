"""The import: functions, types and error types."""

import threading

import pytest

import tarvex
from conftest import exactly


FUNCTIONS = [
    "_init", "open", "set_restricted", "close", "drop", "commit", "fetch", "exists", "uuid",
    "clear_cache", "refresh", "get_state_num", "set_cache_size", "get_config", "_wrap_memo_type",
    "_get_mutable_prefixes", "_get_current_prefix",
]


def test_functions_are_there():
    for name in FUNCTIONS:
        assert callable(getattr(tarvex, name)), name


@pytest.mark.parametrize(
    "attribute, type_name",
    [
        ("tarvex.ObjectId", "tarvex.ObjectId"),
        ("tarvex.ClassFields", "tarvex.ClassFields"),
        ("tarvex.FieldDef", "tarvex.FieldDef"),
        ("tarvex.Class", "tarvex.Class"),
        ("WeakProxy", "WeakProxy"),
    ],
)
def test_types_are_published_under_their_type_names(attribute, type_name):
    t = getattr(tarvex.types, attribute)
    assert isinstance(t, type)
    assert t.__module__ + "." + t.__name__ == type_name if "." in type_name else t.__name__ == type_name


@pytest.mark.parametrize("name", ["BadPrefixError", "ClassNotFoundError", "ReferenceError"])
def test_error_types(name):
    error = getattr(tarvex, name)
    assert error.__bases__ == (Exception,)
    assert error.__module__ == "tarvex"
    assert error.__name__ == name


def test_calls_from_two_threads_serialise_and_a_nested_call_does_not_deadlock(workspace):
    from memo_classes import Box

    class _Nested:
        def __init__(self):
            # A module call from inside another module call, on the same thread.
            self.prefix = tarvex._get_current_prefix()[0]

    Nested = tarvex._wrap_memo_type(_Nested)
    errors = []

    def work():
        try:
            for i in range(200):
                b = Box(i)
                assert b.value == i
                assert Nested().prefix == "p"
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


@pytest.mark.parametrize("args", [(), (1, 2)])
def test_uuid_takes_exactly_one_argument(workspace, args):
    with exactly(TypeError, "Invalid number of arguments"):
        tarvex.uuid(*args)


def test_uuid_of_a_plain_value(workspace):
    with exactly(RuntimeError, "Unable to generate UUID for: int type\n"):
        tarvex.uuid(5)
