"""Memo instances: construction, storing, singletons, migrations, attributes."""

import gc
import sys
import types

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box, Config, Item


def memo_type(name, init=None, module="memotests", **kwargs):
    if module not in sys.modules:
        sys.modules[module] = types.ModuleType(module)
    body = {"__module__": module}
    if init is not None:
        body["__init__"] = init
    return tarvex._wrap_memo_type(type(name, (), body), **kwargs)


def test_the_object_is_stored_once_its_init_returned(workspace):
    seen = []

    def init(self, a, b):
        self.a = a
        seen.append(str(self))
        with exactly(RuntimeError, "Memo object is not initialized"):
            hash(self)
        self.b = b

    T = memo_type("Stored", init)
    t = T(1, 2)
    assert seen == ["<memotests.Stored (uninitialized)>"]
    assert str(t) == "<memotests.Stored instance uuid=" + tarvex.uuid(t) + ">"
    assert hash(t) == hash(t)
    assert tarvex.fetch(tarvex.uuid(t)) is t
    assert t.__dict__ == {"a": 1, "b": 2}


def test_an_init_that_raises_leaves_the_object_defunct(workspace):
    def init(self):
        self.a = 1
        raise ValueError("no")

    T = memo_type("Failing", init)
    with exactly(ValueError, "no"):
        T()
    made = []

    def keep(self):
        made.append(self)
        raise KeyError("k")

    K = memo_type("Kept", keep)
    with pytest.raises(KeyError):
        K()
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        made[0].a
    # Nor is it written: its values would be stored once something takes its id.
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        made[0].b = 2
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        del made[0].a


def test_making_an_object_in_a_read_only_prefix(workspace):
    kept = Box(0)
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    with exactly(RuntimeError, "Cannot modify read-only prefix: p\n"):
        Box(1)
    # No class of the type there yet: it cannot be made.
    with pytest.raises(AttributeError, match="Unable to update the read-only prefix: p"):
        Item(1, 2)


# Values held in the record's word and ones stored elsewhere, a too wide int,
# over a field of the record, a packed one, a late one and a new name.
READ_ONLY_VALUES = [5, -(2**63), 2.5, True, None, "text", b"raw", [1], 2**64]


@pytest.mark.parametrize("name", ["a", "flag", "late", "new"])
def test_an_assignment_in_a_read_only_prefix_is_refused_and_changes_nothing(workspace, name):
    x = Item(1, "two")
    x.flag = False
    x.late = 3.5
    x.later = None
    tarvex.tags(x).add("kept")
    uid = tarvex.uuid(x)
    del x
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    x = tarvex.fetch(uid)
    layout = tarvex.describe(x)["field_layout"]
    fields = {"a": 1, "b": "two", "flag": False, "late": 3.5, "later": None}
    for value in READ_ONLY_VALUES:
        with pytest.raises(AttributeError) as refused:
            setattr(x, name, value)
        assert str(refused.value).endswith("Cannot modify read-only prefix: p\n: \n"), (value, str(refused.value))
        assert {field: getattr(x, field) for field in fields} == fields
        assert not hasattr(x, "new")
        assert tarvex.describe(x)["field_layout"] == layout
    tarvex.close("p")
    tarvex.open("p")
    assert tarvex.load(tarvex.fetch(uid)) == fields


def test_a_singleton_is_made_once_and_opened_afterwards(workspace):
    calls = []

    def init(self, name):
        calls.append(name)
        self.name = name

    S = memo_type("Single", init, singleton=True)
    first = S("one")
    assert S("two") is first
    assert calls == ["one"] and first.name == "one"
    uid = tarvex.uuid(first)
    del first
    gc.collect()
    again = S("three")
    assert calls == ["one"]
    assert again.name == "one" and tarvex.uuid(again) == uid
    assert tarvex.fetch(S) is not None and tarvex.exists(S)


def test_a_singleton_in_the_prefix_its_dynamic_prefix_names(workspace):
    got = []

    def where(*args, **kwargs):
        got.append((args, kwargs))
        return kwargs.get("at")

    def init(self, at=None):
        self.at = at

    S = memo_type("Placed", init, singleton=True, py_dyn_prefix=where)
    placed = S(at="elsewhere")
    assert got == [((), {"at": "elsewhere"})]
    assert tarvex.uuid(placed) != tarvex.uuid(S())
    assert sorted(name for name, _ in tarvex._get_mutable_prefixes()) == ["elsewhere", "p"]


def migrated_type(migrations, init_vars=("a", "b", "c", "d")):
    def init(self):
        for name in init_vars:
            setattr(self, name, name)

    return memo_type("Migrated", init, singleton=True, id="tests.Migrated", py_init_vars=list(init_vars),
                     py_migrations=migrations)


def store_old_singleton(root):
    old = migrated_type(None, init_vars=("a", "b"))
    old()
    tarvex.commit()
    tarvex.close()
    tarvex._init(path=root)
    tarvex.open("p")


def test_a_migration_producing_several_missing_variables_runs_once(workspace):
    store_old_singleton(workspace)
    ran = []

    def fill(obj):
        ran.append(tarvex.uuid(obj))
        obj.c = 3
        obj.d = 4

    unused = []
    New = migrated_type([(fill, ["c", "d"]), (lambda obj: unused.append(obj), ["e"])])
    s = New()
    assert ran == [tarvex.uuid(s)]
    assert (s.a, s.b, s.c, s.d) == ("a", "b", 3, 4)
    assert unused == []


def test_no_migration_runs_for_a_singleton_holding_every_variable(workspace):
    migrated_type(None)()
    tarvex.commit()
    tarvex.close()
    tarvex._init(path=workspace)
    tarvex.open("p")
    ran = []
    New = migrated_type([(lambda obj: ran.append(obj), ["c"])])
    New()
    assert ran == []


def test_a_failing_migration_fails_the_constructor(workspace):
    store_old_singleton(workspace)

    def fail(obj):
        raise LookupError("migration failed")

    New = migrated_type([(fail, ["c"])])
    with exactly(LookupError, "migration failed"):
        New()


def test_a_migration_that_closes_the_workspace_returns_no_singleton(root, child):
    # In a child: an instance left bound to the closed prefix crashed its reader.
    out = child.run(
        """
        import tarvex

        class _Old:
            def __init__(self):
                self.a = 1

        tarvex._init(path=".")
        tarvex.open("p")
        tarvex._wrap_memo_type(_Old, singleton=True, id="tests.Closing", py_init_vars=["a"])()
        tarvex.commit()
        tarvex.close()

        class _New:
            def __init__(self):
                self.a = 1
                self.b = 2

        New = tarvex._wrap_memo_type(_New, singleton=True, id="tests.Closing", py_init_vars=["a", "b"],
                                     py_migrations=[(lambda obj: tarvex.close(), ["b"])])
        for _ in range(2):
            tarvex._init(path=".")
            tarvex.open("p")
            try:
                print(New().b)
            except RuntimeError as e:
                print(repr(str(e)))
        """
    ).stdout
    assert out == "'Object is no longer accessible\\n'\n" * 2


def test_transient_attributes_stay_in_the_instance(workspace):
    b = Box(1)
    uid = tarvex.uuid(b)
    tarvex.commit()
    tarvex.close()
    tarvex._init(path=workspace)
    tarvex.open("p", "r")
    b = tarvex.fetch(uid)
    b._X__note = "transient"
    assert b._X__note == "transient"
    assert b.__dict__ == {"value": 1}
    del b._X__note
    assert not hasattr(b, "_X__note")


def test_a_value_of_an_unsupported_type_is_refused(workspace):
    b = Box(1)
    with exactly(AttributeError, "Unsupported attribute type"):
        b.other = object()
    assert not hasattr(b, "other")

    def init(self):
        self.x = object()

    T = memo_type("Unsupported", init)
    with exactly(AttributeError, "Unsupported attribute type"):
        T()


def test_deleting_before_and_after_storing(workspace):
    def init(self):
        self.a = 1
        self.b = 2
        del self.a

    T = memo_type("Deleting", init)
    t = T()
    assert t.__dict__ == {"b": 2}
    del t.b
    assert t.__dict__ == {}
    with pytest.raises(AttributeError):
        t.b


def test_a_class_attribute_answers_for_a_missing_field(workspace):
    def init(self):
        pass

    cls = type("Defaults", (), {"__module__": "memotests", "__init__": init, "colour": "red"})
    sys.modules.setdefault("memotests", types.ModuleType("memotests"))
    T = tarvex._wrap_memo_type(cls, py_init_vars=["colour", "size"])
    t = T()
    assert t.colour == "red"
    with pytest.raises(AttributeError):
        t.size
    t.colour = "blue"
    assert t.colour == "blue"


@pytest.mark.parametrize("stored", [False, True])
def test_a_name_holding_a_nul_names_no_other_attribute(workspace, stored):
    seen = []

    def init(self):
        self.a = 1
        if not stored:
            seen.append(attempts(self))

    def attempts(obj):
        refused = []
        for act in (lambda: setattr(obj, "a\0b", 2), lambda: delattr(obj, "a\0b"), lambda: getattr(obj, "a\0b")):
            with exactly(AttributeError, "Invalid attribute name"):
                act()
            refused.append(obj.a)
        return refused

    T = memo_type("Nul", init)
    t = T()
    if stored:
        seen.append(attempts(t))
    assert seen == [[1, 1, 1]]
    assert t.__dict__ == {"a": 1}


def test_dir_does_not_list_the_dict(workspace):
    names = dir(Box(1))
    assert "__dict__" not in names and "__class__" in names


def test_equality(workspace):
    tarvex.open("q")
    in_q = Box(1)
    tarvex.open("p")
    in_p = Box(1)
    assert in_p != in_q
    assert in_p == in_p and not (in_p != in_p)
    unstored = []

    def init(self):
        unstored.append(self)
        if len(unstored) == 2:
            assert unstored[0] != unstored[1]
            assert unstored[0] == unstored[0]
            assert unstored[1] == unstored[1]
        else:
            T()

    T = memo_type("Twins", init)
    T()
    assert len(unstored) == 2


def test_a_class_comparison_is_used_first(workspace):
    def eq(self, other):
        return True

    cls = type("Always", (), {"__module__": "memotests", "__eq__": eq, "__hash__": object.__hash__})
    sys.modules.setdefault("memotests", types.ModuleType("memotests"))
    T = tarvex._wrap_memo_type(cls)
    assert T() == 5


def test_reading_an_item_written_and_read_by_attribute(workspace):
    i = Item(1, 2)
    i.a = "x" * 1000
    assert i.a == "x" * 1000
    assert (i.b, i.a[:2]) == (2, "xx")


class _Unimported:
    def __init__(self):
        self.a = 1


# A class whose module (this one) a reader process does not import.
Unimported = tarvex._wrap_memo_type(_Unimported, id="tests.memo.Unimported", py_init_vars=["a"])

CLASS_READER = """
import sys
import tarvex
from memo_classes import Box

tarvex._init(path=".")
tarvex.open("p", "r")
in_list, held = (tarvex.fetch(uid) for uid in sys.argv[1:])
for read in (lambda: in_list.value[0], lambda: list(in_list.value), lambda: held.value):
    try:
        print(repr(read()))
    except Exception as e:
        text = str(e)
        print(type(e).__name__, text[text.find("Class not found"):].splitlines()[0])
"""


def test_a_stored_class_whose_module_a_reader_did_not_import_is_not_found(workspace, child):
    in_list = Box([Unimported])
    held = Box(Unimported)
    assert list(in_list.value) == [Unimported] and held.value is Unimported
    tarvex.commit()
    out = child.run(CLASS_READER, tarvex.uuid(in_list), tarvex.uuid(held)).stdout
    assert out.splitlines() == ["ClassNotFoundError Class not found: _Unimported"] * 3
