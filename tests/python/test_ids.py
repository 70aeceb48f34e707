"""ObjectId, uuid, fetch and exists, and the Class and field types."""

import gc
import pickle
import sys
import types

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box, Config, Item

ObjectId = getattr(tarvex.types, "tarvex.ObjectId")
ClassType = getattr(tarvex.types, "tarvex.Class")
ClassFields = getattr(tarvex.types, "tarvex.ClassFields")
FieldDef = getattr(tarvex.types, "tarvex.FieldDef")


@pytest.mark.parametrize(
    "expression, expected",
    [
        ("ObjectId(1, 2, 13) == ObjectId(1, 2, 13)", True),
        ("ObjectId(1, 2, 13) != ObjectId(1, 2, 13)", False),
        ("ObjectId(1, 2, 13) < ObjectId(1, 3, 0)", True),
        ("ObjectId(2, 0, 0) > ObjectId(1, 9, 9)", True),
        ("ObjectId(1, 2, 3) <= ObjectId(1, 2, 3)", True),
        ("ObjectId(1, 2, 3) >= ObjectId(1, 2, 4)", False),
        ("ObjectId(2**64 - 1, 0, 0) > ObjectId(1, 0, 0)", True),
        ("ObjectId(1, 2, 269) == ObjectId(1, 2, 13)", True),
    ],
)
def test_object_id_order(expression, expected):
    assert eval(expression) is expected


def test_object_id_refusals():
    with pytest.raises(TypeError):
        ObjectId()
    with pytest.raises(TypeError):
        ObjectId(1, "x", 3)
    with exactly(TypeError, "Invalid object type"):
        ObjectId(1, 2, 3) == "x"
    with exactly(TypeError, "Invalid object type"):
        ObjectId(1, 2, 3) == 5
    with pytest.raises(TypeError):
        hash(ObjectId(1, 2, 3))
    with pytest.raises(TypeError):
        type("Sub", (ObjectId,), {})


def test_object_id_pickles():
    oid = ObjectId(123456789, (77 << 14) | 5, 13)
    back = pickle.loads(pickle.dumps(oid))
    assert type(back) is ObjectId and back == oid
    assert oid.__reduce__() == (ObjectId, (123456789, (77 << 14) | 5, 13))


def test_object_id_prints_as_a_text_id(workspace):
    oid = ObjectId(tarvex._get_current_prefix()[1], (5 << 14) | 1, 13)
    assert str(oid) == repr(oid)
    # Not an object that exists, but the text is an id of that prefix.
    assert tarvex.exists(repr(oid)) is False


def test_fetch_argument_rules(workspace):
    b = Box(1)
    uid = tarvex.uuid(b)
    assert tarvex.fetch(uid, Box) is b
    assert tarvex.fetch(Box, uid) is b
    with exactly(TypeError, "Invalid argument type: type"):
        tarvex.fetch(uid, expected_type=None)
    with exactly(RuntimeError, "Invalid argument type\n"):
        tarvex.fetch(42)
    with exactly(RuntimeError, "Invalid argument type\n"):
        tarvex.exists(42)
    assert tarvex.exists("not an id") is False
    # Cut at the NUL, the text would be the id.
    assert tarvex.exists(uid + "\0x") is False
    with exactly(ValueError, "embedded null character"):
        tarvex.fetch(uid + "\0x")
    with pytest.raises(RuntimeError, match="^Invalid UUID"):
        tarvex.fetch("not an id")
    # The id's own prefix decides, not a prefix argument.
    tarvex.open("q")
    assert tarvex.fetch(uid, prefix="q") is b


def test_fetch_and_exists_with_base_and_derived_types(workspace):
    sys.modules.setdefault("idtests", types.ModuleType("idtests"))
    B = tarvex._wrap_memo_type(type("B", (), {"__module__": "idtests"}))
    D = tarvex._wrap_memo_type(type("D", (B,), {"__module__": "idtests"}))
    d = D()
    uid = tarvex.uuid(d)
    assert tarvex.fetch(uid, B) is d
    assert tarvex.exists(uid, B) is False
    assert tarvex.exists(uid, D) is True
    with exactly(RuntimeError, "Object type mismatch\n"):
        tarvex.fetch(tarvex.uuid(B()), D)


def test_a_deleted_object(workspace):
    uid = tarvex.uuid(Box(1))
    # Its pending type tags, then the language cache, held the last references to it.
    tarvex.commit()
    tarvex.clear_cache()
    gc.collect()
    assert tarvex.exists(uid) is False
    with exactly(RuntimeError, "Invalid UUID or object has been deleted\n"):
        tarvex.fetch(uid)


def test_singletons_by_type(workspace):
    sys.modules.setdefault("idtests", types.ModuleType("idtests"))
    S = tarvex._wrap_memo_type(type("S", (), {"__module__": "idtests"}), singleton=True)
    P = tarvex._wrap_memo_type(type("P", (), {"__module__": "idtests"}))
    assert tarvex.exists(S) is False
    with exactly(RuntimeError, "Class not found: S\n"):
        tarvex.fetch(S)
    P()
    with exactly(RuntimeError, "Not a tarvex singleton type\n"):
        tarvex.fetch(P)
    assert tarvex.exists(P) is False
    s = S()
    assert tarvex.exists(S) is True
    assert tarvex.uuid(tarvex.fetch(S)) == tarvex.uuid(s)
    assert tarvex.exists(S, P) is False
    with exactly(RuntimeError, "Type mismatch\n"):
        tarvex.fetch(S, P)
    assert tarvex.exists(S, prefix="nowhere") is False
    with pytest.raises(RuntimeError):
        tarvex.fetch(S, prefix="nowhere")


def test_singleton_not_made_yet(workspace):
    sys.modules.setdefault("idtests", types.ModuleType("idtests"))
    S = tarvex._wrap_memo_type(type("Later", (), {"__module__": "idtests"}), singleton=True)
    S()
    tarvex.commit()
    tarvex.open("q")
    with exactly(RuntimeError, "Class not found: Later\n"):
        tarvex.fetch(S, prefix="q")


def test_class_objects_and_fields(workspace):
    i = Item(1, 2)
    field = Item.__fields__.a
    assert type(field) is FieldDef
    with exactly(AttributeError, "'tarvex.ClassFields' object has no attribute 'never_stored'"):
        Item.__fields__.never_stored
    with pytest.raises(AttributeError):
        getattr(Item.__fields__, "a\0b")
    with pytest.raises(TypeError):
        ClassType()
    unbound = ClassFields()
    with pytest.raises(RuntimeError):
        unbound.a
    assert type(FieldDef()) is FieldDef
