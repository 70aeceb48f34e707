"""_wrap_memo_type: its arguments, the type it makes, what it refuses."""

import sys
import types

import pytest

import tarvex
from conftest import exactly


def make_module(name):
    module = types.ModuleType(name)
    sys.modules[name] = module
    return module


def plain_class(name="Plain", module="wrapmod", **attrs):
    make_module(module)
    return type(name, (), dict(attrs, __module__=module))


def test_the_type_is_named_after_module_and_class_and_published_there():
    module = make_module("pkg.mod")
    cls = type("Item", (), {"__module__": "pkg.mod", "LIMIT": 7, "double": lambda self, x: 2 * x})
    memo = tarvex._wrap_memo_type(cls)
    assert memo.__name__ == "Item"
    assert memo.__module__ == "pkg.mod"
    assert memo.__bases__ == (cls,)
    assert getattr(module, "pkg.mod.Item") is memo
    assert not hasattr(module, "Item")
    assert memo.LIMIT == 7 and memo.double(None, 2) == 4
    assert memo.__dict__["__dict__"] is not cls.__dict__.get("__dict__")
    assert type(memo.__fields__) is getattr(tarvex.types, "tarvex.ClassFields")


OPTIONAL_TEXT = [
    ({"prefix": None}, None),
    ({"py_file": None}, None),
    ({"py_dyn_prefix": None}, None),
    ({"py_migrations": None}, None),
    ({"py_migrations": []}, None),
    ({"py_init_vars": []}, None),
    ({"id": None}, (TypeError, None)),
    ({"prefix": 1}, (TypeError, None)),
    ({"py_file": 1}, (TypeError, None)),
    ({"py_init_vars": None}, (TypeError, "Expected list of strings")),
    ({"py_init_vars": ("a",)}, (TypeError, "Expected list of strings")),
    ({"py_init_vars": ["a", 1]}, (TypeError, "Expected list of strings")),
    ({"py_dyn_prefix": 1}, (TypeError, "Expected callable: py_dyn_prefix")),
    ({"py_migrations": (lambda o: None, ["a"])}, (RuntimeError, "Expected list of tuples\n")),
    ({"py_migrations": [(lambda o: None, ["a"], 1)]}, (RuntimeError, "Expected list of tuples\n")),
    ({"py_migrations": [(1, ["a"])]}, (RuntimeError, "Expected list of tuples\n")),
    ({"py_migrations": [(lambda o: None, ("a",))]}, (RuntimeError, "Expected list of tuples\n")),
    ({"py_migrations": [(lambda o: None, [1])]}, (RuntimeError, "Expected list of strings\n")),
    (
        {"py_migrations": [(lambda o: None, ["a"]), (lambda o: None, ["b", "a"])]},
        (RuntimeError, "Duplicate migration for variable: a\n"),
    ),
    # A C string would end at the NUL and name another prefix, id or variable.
    ({"prefix": "p\0q"}, (ValueError, "embedded null character")),
    ({"id": "x\0y"}, (ValueError, "embedded null character")),
    ({"py_file": "f\0g"}, (ValueError, "embedded null character")),
    ({"py_init_vars": ["a\0b"]}, (ValueError, "embedded null character")),
    ({"py_migrations": [(lambda o: None, ["a\0b"])]}, (ValueError, "embedded null character")),
]


@pytest.mark.parametrize("kwargs, failure", OPTIONAL_TEXT, ids=lambda v: repr(v)[:60])
def test_arguments(kwargs, failure):
    cls = plain_class("Args")
    module = sys.modules["wrapmod"]
    if failure is None:
        memo = tarvex._wrap_memo_type(cls, **kwargs)
        assert getattr(module, "wrapmod.Args") is memo
        return
    error, text = failure
    if text is None:
        with pytest.raises(error):
            tarvex._wrap_memo_type(cls, **kwargs)
    else:
        with exactly(error, text):
            tarvex._wrap_memo_type(cls, **kwargs)
    # A refused wrap registers and publishes nothing.
    assert not hasattr(module, "wrapmod.Args")
    assert cls.__str__ is object.__str__


def test_input_must_be_a_type():
    with exactly(TypeError, "Argument must be a type"):
        tarvex._wrap_memo_type(1)


def test_a_class_whose_module_is_not_loaded():
    cls = type("Lost", (), {"__module__": "no.such.module"})
    with exactly(RuntimeError, "Type related module not found: Lost\n"):
        tarvex._wrap_memo_type(cls)


@pytest.mark.parametrize(
    "cls",
    [
        type("Slotted", (), {"__module__": "wrapmod", "__slots__": ("a",)}),
        type("Listy", (list,), {"__module__": "wrapmod"}),
        type("Dicty", (dict,), {"__module__": "wrapmod"}),
        type("SlottedBase", (type("WithSlots", (), {"__slots__": ("x",)}),), {"__module__": "wrapmod"}),
    ],
    ids=["slots", "list", "dict", "slotted-base"],
)
def test_layouts_that_would_read_the_object_are_refused(cls):
    make_module("wrapmod")
    with exactly(RuntimeError, "Type layout not supported: " + cls.__name__ + "\n"):
        tarvex._wrap_memo_type(cls)
    assert not hasattr(sys.modules["wrapmod"], "wrapmod." + cls.__name__)


def test_a_variable_length_class_is_refused():
    make_module("wrapmod")
    cls = type("Inty", (int,), {"__module__": "wrapmod"})
    with exactly(RuntimeError, "Variable-length types not supported: Inty\n"):
        tarvex._wrap_memo_type(cls)


def test_a_class_derived_from_a_memo_type_wraps_and_reads(workspace):
    make_module("derived")
    base = tarvex._wrap_memo_type(
        type("Base", (), {"__module__": "derived", "__init__": lambda self: setattr(self, "a", 1)})
    )

    def init(self):
        base.__init__(self)
        self.b = 2

    derived = tarvex._wrap_memo_type(type("Derived", (base,), {"__module__": "derived", "__init__": init}))
    d = derived()
    assert (d.a, d.b) == (1, 2)
    assert tarvex.fetch(tarvex.uuid(d)) is d
    assert tarvex.fetch(tarvex.uuid(d), base) is d


def test_str_of_the_wrapped_class_itself_stays_plain(workspace):
    cls = plain_class("Shown")
    memo = tarvex._wrap_memo_type(cls)
    plain = cls()
    assert str(plain) == repr(plain)
    m = memo()
    assert str(m).startswith("<wrapmod.Shown instance uuid=")


def test_a_class_with_its_own_str_keeps_it(workspace):
    cls = plain_class("Named", __str__=lambda self: "mine")
    memo = tarvex._wrap_memo_type(cls)
    assert str(memo()) == "mine"


def test_a_second_wrap_with_the_same_id_takes_over(workspace):
    first = tarvex._wrap_memo_type(plain_class("Twice"), id="tests.Twice")
    second = tarvex._wrap_memo_type(plain_class("Twice"), id="tests.Twice")
    kept = first()
    uid = tarvex.uuid(kept)
    tarvex.commit()
    tarvex.close()
    tarvex._init(path=workspace)
    tarvex.open("p")
    assert type(tarvex.fetch(uid)) is second
