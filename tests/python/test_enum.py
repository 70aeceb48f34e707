"""Enums declared with _make_enum: the Enum object, its bound members (EnumValue)
and its unbound ones (EnumValueRepr), with and without a workspace."""

import enum

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box

Enum = getattr(tarvex.types, "tarvex.Enum")
EnumValue = getattr(tarvex.types, "tarvex.EnumValue")
EnumValueRepr = getattr(tarvex.types, "tarvex.EnumValueRepr")

NAMES = ["RED", "GREEN", "BLUE"]


def color():
    return tarvex._make_enum("Color", NAMES)


def scope_text(name, values, type_id="null", prefix="null"):
    return (
        f"Unable to resolve the scope of: EnumTypeDef {{{name}, module_name: , values: [{', '.join(values)}], "
        f"type_id: {type_id}, prefix_name: {prefix}}}\n"
    )


# ---- _make_enum and is_enum ----


def test_an_equal_declaration_gives_the_same_object(root):
    Color = color()
    assert type(Color) is Enum
    assert tarvex._make_enum("Color", list(NAMES)) is Color
    # A prefix given later is not looked at.
    assert tarvex._make_enum(input="Color", values=NAMES, prefix="elsewhere") is Color


def test_a_declaration_with_other_values_is_refused(root):
    tarvex._make_enum("Shade", ["LIGHT", "DARK"])
    with exactly(RuntimeError, "Enum type already defined with different values: Shade in module \n"):
        tarvex._make_enum("Shade", ["LIGHT", "DIM"])
    # The order of the names counts too.
    with exactly(RuntimeError, "Enum type already defined with different values: Shade in module \n"):
        tarvex._make_enum("Shade", ["DARK", "LIGHT"])


def test_a_type_id_finds_a_renamed_declaration(root):
    # Name, module and the values' hash: two of the three agree.
    First = tarvex._make_enum("FirstName", ["A", "B"], type_id="tests.renamed")
    assert tarvex._make_enum("SecondName", ["A", "B"], type_id="tests.renamed") is First
    with exactly(RuntimeError, "Enum type already defined with different values: ThirdName in module \n"):
        tarvex._make_enum("ThirdName", ["A", "C"], type_id="tests.renamed")


def test_a_type_names_the_enum(workspace):
    class Weekday:
        pass

    Weekday_ = tarvex._make_enum(Weekday, ["MON", "TUE"])
    assert repr(Weekday_.MON) == "<EnumValue Weekday.MON>"
    assert tarvex._make_enum("Weekday", ["MON", "TUE"]) is Weekday_


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((), {}, TypeError, "Invalid argument type"),
        (("E1", []), {"colour": 1}, TypeError, "Invalid argument type"),
        (("E1", [], None, None, None), {}, TypeError, "Invalid argument type"),
        (("E1",), {}, TypeError, "Invalid enum values"),
        (("E1", ("A",)), {}, TypeError, "Invalid enum values"),
        ((1, ["A"]), {}, TypeError, "Invalid first argument type"),
        (("\udc00", ["A"]), {}, TypeError, "Unable to extract enum name"),
        (("E1", ["A", 2]), {}, TypeError, "Only string type is allowed for enum values"),
    ],
)
def test_make_enum_refuses_its_arguments(root, args, kwargs, error, text):
    with exactly(error, text):
        tarvex._make_enum(*args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("E\x00X", ["A"]), {}),
        (("E3", ["A\x00B"]), {}),
        (("E3", ["A"]), {"type_id": "t\x00"}),
        (("E3", ["A"]), {"prefix": "p\x00q"}),
    ],
)
def test_a_text_holding_a_nul_is_refused(workspace, args, kwargs):
    # Cut short at the NUL, it would name another enum, member or prefix.
    with exactly(ValueError, "embedded null character"):
        tarvex._make_enum(*args, **kwargs)


@pytest.mark.parametrize("keyword", ["type_id", "prefix"])
def test_a_type_id_or_prefix_that_is_no_str_fails_as_its_conversion(root, keyword):
    with pytest.raises(TypeError):
        tarvex._make_enum("E2", ["A"], **{keyword: 5})


def test_is_enum(root):
    Color = color()
    assert tarvex.is_enum(Color) is True
    assert tarvex.is_enum(Color.RED) is False
    assert tarvex.is_enum("Color") is False
    for args in [(), (Color, Color)]:
        with exactly(TypeError, "isEnum requires exactly 1 argument"):
            tarvex.is_enum(*args)


# ---- against Python's own enum ----


def test_members_follow_pythons_enum(workspace):
    Color = color()
    Py = enum.Enum("Py", NAMES)
    assert len(Color) == len(Py)
    assert type(Color.values()) is tuple
    assert [str(v) for v in Color.values()] == [m.name for m in Py]
    for position, member in enumerate(Py):
        assert str(Color[position]) == member.name
        assert str(Color[member.name]) == member.name
        assert str(Color[position - len(Py)]) == member.name
        # Repeated lookups give the very same object, as Python's members are.
        assert Color[position] is Color[member.name] is getattr(Color, member.name)
        assert Color.values()[position] is Color[position]
    assert type(Color.RED) is EnumValue


# ---- before any workspace ----


def test_before_any_workspace(root):
    Color = color()
    red = Color.RED
    assert type(red) is EnumValueRepr
    assert str(red) == "RED"
    assert repr(red) == "<EnumValue ???.RED>"
    assert len(Color) == 3
    with exactly(RuntimeError, scope_text("Color", NAMES)):
        Color["RED"]
    with exactly(RuntimeError, scope_text("Color", NAMES)):
        Color[0]
    with exactly(RuntimeError, scope_text("Color", NAMES)):
        Color.values()
    with pytest.raises(AttributeError):
        Color.PINK
    # Unbound members of one declaration compare by definition and text.
    assert Color.RED == Color.RED
    assert Color.RED != Color.GREEN
    assert hash(Color.RED) == hash(Color.RED)


def test_a_member_before_and_after_the_workspace_is_one_member(root):
    Color = color()
    unbound = Color.RED
    tarvex._init(path=root)
    tarvex.open("p")
    bound = Color.RED
    assert type(bound) is EnumValue
    assert repr(bound) == "<EnumValue Color.RED>"
    assert bound == unbound and unbound == bound
    assert not (bound != unbound) and not (unbound != bound)
    assert unbound != Color.GREEN and Color.GREEN != unbound
    assert hash(bound) == hash(unbound)
    # So either finds the other as a dict key.
    assert {unbound: 1}[bound] == 1
    assert {bound: 2}[unbound] == 2


# ---- with a read/write current prefix ----


@pytest.mark.parametrize(
    "key, error, text",
    [
        (3, IndexError, "Index out of range"),
        (-4, IndexError, "Index out of range"),
        (2**70, IndexError, "Index out of range"),
        (-(2**70), IndexError, "Index out of range"),
        (1.5, TypeError, "Key must be a string or an integer"),
        (None, TypeError, "Key must be a string or an integer"),
        ("PINK", RuntimeError, "Enum value not found: PINK\n"),
    ],
)
def test_subscripts_refused_with_a_stored_enum(workspace, key, error, text):
    Color = color()
    with exactly(error, text):
        Color[key]


def test_a_name_holding_a_nul_names_no_member(root):
    # Cut short at the NUL it would be RED.
    Color = color()
    with pytest.raises(AttributeError):
        getattr(Color, "RED\x00X")
    tarvex._init(path=root)
    tarvex.open("p")
    with pytest.raises(AttributeError):
        getattr(Color, "RED\x00X")
    with exactly(ValueError, "embedded null character"):
        Color["RED\x00X"]
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    Absent = tarvex._make_enum("AbsentNul", ["RED"])
    with exactly(ValueError, "embedded null character"):
        Absent["RED\x00X"]
    assert type(Absent["RED"]) is EnumValueRepr


def test_a_name_without_utf8_text_names_no_member(root):
    # No member has such a name: the generic lookup answers, so hasattr works.
    Color = color()
    for step in ["before", "after"]:
        with pytest.raises(AttributeError):
            getattr(Color, "\udc00")
        assert hasattr(Color, "RED\udc00") is False
        if step == "before":
            tarvex._init(path=root)
            tarvex.open("p")


def test_subscripts_with_a_stored_enum(workspace):
    Color = color()
    assert str(Color[0]) == "RED"
    assert str(Color[-1]) == "BLUE"
    assert Color[True] is Color[1]


def test_comparisons(workspace):
    Color = color()
    assert Color.RED == Color.RED
    assert Color.RED != Color.GREEN
    assert (Color.RED == "RED") is False
    assert (Color.RED != "RED") is True
    for a, b in [(Color.RED, Color.GREEN), (Color.RED, "RED")]:
        with pytest.raises(TypeError):
            a < b
    other = tarvex._make_enum("Other", NAMES)
    assert Color.RED != other.RED


def test_a_value_name_hides_a_method(workspace):
    E = tarvex._make_enum("Hiding", ["values", "size"])
    assert type(E.values) is EnumValue and str(E.values) == "values"
    Plain = color()
    assert callable(Plain.values)
    with pytest.raises(AttributeError):
        Plain.no_such_member


def test_a_member_stored_in_an_object_reads_back(workspace, child):
    Color = color()
    box = Box(Color.GREEN)
    assert box.value is Color.GREEN
    uuid = tarvex.uuid(box)
    tarvex.commit()
    tarvex.close()
    out = child.run(
        f"""
        import tarvex, memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        Color = tarvex._make_enum("Color", {NAMES!r})
        value = tarvex.fetch({uuid!r}).value
        print(type(value).__name__, repr(value), value is Color.GREEN, value == Color.GREEN)
        """
    ).stdout
    assert out == "EnumValue <EnumValue Color.GREEN> True True\n"


def test_an_unbound_member_is_stored_as_the_prefixs_member(root):
    Color = color()
    unbound = Color.BLUE
    tarvex._init(path=root)
    tarvex.open("p")
    box = Box(unbound)
    assert box.value is Color.BLUE


def test_members_through_their_bytes(root):
    Color = color()
    unbound = Color.GREEN
    unbound_bytes = tarvex.serialize(unbound)
    tarvex._init(path=root)
    tarvex.open("p")
    bound_bytes = tarvex.serialize(Color.RED)
    assert bound_bytes != unbound_bytes
    # Read back as the open prefix's cached member.
    assert tarvex.deserialize(bound_bytes) is Color.RED
    assert tarvex.deserialize(unbound_bytes) is Color.GREEN


# ---- read-only prefixes ----


def test_a_read_only_prefix_without_the_enum(workspace):
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    Color = tarvex._make_enum("Absent", ["A", "B"])
    assert type(Color.A) is EnumValueRepr
    assert type(Color["A"]) is EnumValueRepr and type(Color[-1]) is EnumValueRepr
    assert str(Color[-1]) == "B"
    assert [type(v) for v in Color.values()] == [EnumValueRepr, EnumValueRepr]
    with exactly(KeyError, "'Key not found'"):
        Color["C"]
    with exactly(IndexError, "Index out of range"):
        Color[2]


def test_a_read_only_prefix_with_the_enum(workspace):
    Color = tarvex._make_enum("Present", ["A", "B"])
    Color.A
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    assert type(Color.A) is EnumValue
    assert repr(Color["B"]) == "<EnumValue Present.B>"
    with exactly(RuntimeError, "Enum value not found: C\n"):
        Color["C"]


# ---- scopes ----


def test_a_named_scope(workspace):
    Scoped = tarvex._make_enum("Scoped", ["X", "Y"], prefix="s")
    with exactly(RuntimeError, "Prefix does not exist or unable to open: s\n"):
        Scoped.X
    tarvex.open("s")
    tarvex.open("p")
    # The scope is "s" whichever prefix is current.
    box = Box(Scoped.X)
    assert box.value == Scoped.X
    assert repr(Scoped.Y) == "<EnumValue Scoped.Y>"


def test_a_named_scope_before_any_workspace(root):
    Named = tarvex._make_enum("NamedEarly", ["X"], prefix="n")
    assert type(Named.X) is EnumValueRepr
    with exactly(RuntimeError, "Prefix does not exist or unable to open: n\n"):
        Named["X"]


def test_a_workspace_without_a_current_prefix(root):
    Color = color()
    tarvex._init(path=root)
    with exactly(RuntimeError, "tarvex: no default prefix exists\n"):
        Color.RED
    with exactly(RuntimeError, "tarvex: no default prefix exists\n"):
        Color[0]


# ---- across prefixes ----


def test_a_member_moves_into_another_prefix(workspace):
    Color = color()
    red_p = Color.RED
    tarvex.open("q")
    red_q = Color.RED
    assert red_q is not red_p
    assert red_q == red_p and hash(red_q) == hash(red_p)
    box = Box(red_p)
    assert tarvex._get_current_prefix()[0] == "q"
    # Stored as q's own member.
    assert box.value is red_q
    assert box.value == red_p


def test_values_as_dict_keys(workspace):
    Color = color()
    counts = {Color.RED: 1, Color.GREEN: 2}
    assert counts[Color["RED"]] == 1 and counts[Color[1]] == 2
    tarvex.open("q")
    # The same member of another prefix finds the entry.
    assert counts[Color.RED] == 1
    assert Color.BLUE not in counts


def test_values_as_tags(workspace):
    Color = color()
    a, b = Box("a"), Box("b")
    tarvex.tags(a).add(Color.RED)
    tarvex.tags(b).add(Color.GREEN)
    assert [o.value for o in tarvex.find(Color.RED)] == ["a"]
    assert sorted(o.value for o in tarvex.find([Color.RED, Color.GREEN])) == ["a", "b"]
    red_p = Color.RED
    tarvex.open("q")
    c = Box("c")
    # p's member tags q's object as q's own member.
    tarvex.tags(c).add(red_p)
    assert [o.value for o in tarvex.find(Color.RED)] == ["c"]
    assert [o.value for o in tarvex.find(Color.RED, prefix="p")] == ["a"]
    tarvex.tags(a).remove(red_p)
    assert [o.value for o in tarvex.find(Color.RED, prefix="p")] == []


# ---- objects not made by _make_enum ----


@pytest.mark.parametrize("type_", [Enum, EnumValue, EnumValueRepr])
def test_direct_construction_gives_an_unbound_object(workspace, type_):
    obj = type_()
    name = {
        Enum: "tvx::python::PyEnumData",
        EnumValue: "tvx::object_model::EnumValue",
        EnumValueRepr: "tvx::object_model::EnumValueRepr",
    }[type_]
    text = f"Instance of type: {name} is no longer accessible\n"
    if type_ is Enum:
        operations = [len, lambda e: e["A"], lambda e: e.A, lambda e: e.values]
        assert tarvex.is_enum(obj)
    else:
        operations = [str, hash, repr, lambda v: v == v]
    for operation in operations:
        with exactly(RuntimeError, text):
            operation(obj)


# ---- a closed prefix ----


def test_a_value_of_a_closed_prefix(workspace):
    Color = color()
    red, green = Color.RED, Color.GREEN
    unbound = tarvex._make_enum("Lone", ["A"])
    tarvex.open("q")
    red_q = Color.RED
    tarvex.close("p")
    text = "EnumValue is no longer accessible (prefix closed)\n"
    assert str(red) == "RED"
    assert hash(red) == hash(red_q)
    with exactly(RuntimeError, text):
        repr(red)
    for other in [green, red_q]:
        with exactly(RuntimeError, text):
            red == other
        with exactly(RuntimeError, text):
            other != red
    del unbound
    # The enum follows the current prefix again.
    assert Color.RED is red_q
