"""Handles of a prefix that was closed: every use is refused with the error of an
inaccessible object, whoever still holds the prefix's fixture (a tag manager, a
snapshot). Each case runs in a child process, so that a crash fails the test."""

import json

import pytest

OBJECT_GONE = "Object is no longer accessible\n"
INSTANCE_GONE = "Object instance inaccessible\n"
QUERY_GONE = "ObjectIterator is no longer accessible (prefix or snapshot closed)\n"
ENUM_GONE = "EnumValue is no longer accessible (prefix closed)\n"

# (expression, error type, message): each evaluated after the close.
USES = [
    ("len(l)", "RuntimeError", INSTANCE_GONE),
    ("l[0]", "RuntimeError", INSTANCE_GONE),
    ("l.append(5)", "RuntimeError", INSTANCE_GONE),
    ("l.extend([1])", "RuntimeError", INSTANCE_GONE),
    ("l * 2", "RuntimeError", INSTANCE_GONE),
    ("l + [1]", "RuntimeError", INSTANCE_GONE),
    ("l.pop()", "RuntimeError", INSTANCE_GONE),
    ("l.__setitem__(0, 3)", "RuntimeError", INSTANCE_GONE),
    ("repr(l)", "RuntimeError", INSTANCE_GONE),
    ("l.clear()", "RuntimeError", INSTANCE_GONE),
    ("next(li)", "RuntimeError", INSTANCE_GONE),
    ("tarvex.load(l)", "RuntimeError", INSTANCE_GONE),
    ("len(tu)", "RuntimeError", INSTANCE_GONE),
    ("tu[0]", "RuntimeError", INSTANCE_GONE),
    ("tu == (1, 2)", "RuntimeError", INSTANCE_GONE),
    ("tu.count(1)", "RuntimeError", INSTANCE_GONE),
    ("len(ba)", "RuntimeError", INSTANCE_GONE),
    ("ba[0]", "RuntimeError", INSTANCE_GONE),
    ("ba.append(1)", "RuntimeError", INSTANCE_GONE),
    ("ba.extend([1])", "RuntimeError", INSTANCE_GONE),
    ("ba.upper()", "RuntimeError", INSTANCE_GONE),
    ("len(s)", "RuntimeError", INSTANCE_GONE),
    ("1 in s", "RuntimeError", INSTANCE_GONE),
    ("s.add(3)", "RuntimeError", INSTANCE_GONE),
    ("s.remove(1)", "RuntimeError", INSTANCE_GONE),
    ("s | {5}", "RuntimeError", INSTANCE_GONE),
    ("next(si)", "RuntimeError", INSTANCE_GONE),
    ("len(d)", "RuntimeError", INSTANCE_GONE),
    ("d['a']", "RuntimeError", INSTANCE_GONE),
    ("d.__setitem__('b', 2)", "RuntimeError", INSTANCE_GONE),
    ("d.update({'c': 3})", "RuntimeError", INSTANCE_GONE),
    ("d.pop('a')", "RuntimeError", INSTANCE_GONE),
    ("next(di)", "RuntimeError", INSTANCE_GONE),
    ("list(d.keys())", "RuntimeError", INSTANCE_GONE),
    ("list(d.values())", "RuntimeError", INSTANCE_GONE),
    ("len(d.items())", "RuntimeError", INSTANCE_GONE),
    ("list(ks)", "RuntimeError", INSTANCE_GONE),
    ("'a' in ks", "RuntimeError", INSTANCE_GONE),
    ("len(w)", "RuntimeError", INSTANCE_GONE),
    ("w.add(b2)", "RuntimeError", INSTANCE_GONE),
    ("list(w)", "RuntimeError", INSTANCE_GONE),
    ("len(ix)", "RuntimeError", INSTANCE_GONE),
    ("ix.add(2, b)", "RuntimeError", INSTANCE_GONE),
    ("list(ix.range())", "RuntimeError", INSTANCE_GONE),
    ("repr(red)", "RuntimeError", ENUM_GONE),
    ("len(q)", "RuntimeError", QUERY_GONE),
    ("list(q)", "RuntimeError", QUERY_GONE),
    ("next(qi)", "RuntimeError", QUERY_GONE),
    ("tarvex.serialize(q)", "RuntimeError", QUERY_GONE),
    ("tm.add('y')", "RuntimeError", OBJECT_GONE),
    ("tm.remove('t')", "RuntimeError", OBJECT_GONE),
    ("b.value", "RuntimeError", OBJECT_GONE),
    ("b.unknown", "RuntimeError", OBJECT_GONE),
    ("getattr(b, '')", "RuntimeError", OBJECT_GONE),
    ("b.__reduce_ex__(2)", "RuntimeError", OBJECT_GONE),
    ("tarvex.load(b)", "RuntimeError", OBJECT_GONE),
    ("tarvex.getrefcount(b)", "RuntimeError", OBJECT_GONE),
    ("tarvex.tags(b).add('q')", "RuntimeError", OBJECT_GONE),
    ("tarvex.delete(b)", "RuntimeError", OBJECT_GONE),
    ("tarvex.describe(b)", "RuntimeError", OBJECT_GONE),
    ("b2.value", "RuntimeError", OBJECT_GONE),
    # A text read from its record, nothing kept for it.
    ("b3.value", "RuntimeError", OBJECT_GONE),
]

# Writing an attribute reports the failure's full text as an AttributeError.
ATTRIBUTE_WRITES = ["setattr(b, 'value', 3)", "setattr(b2, 'value', [1])", "delattr(b, 'value')"]

SCRIPT = """
import json, sys
import tarvex
from memo_classes import Box
tarvex._init(path=".")
tarvex.open("p")
Color = tarvex._make_enum("ClosedColor", ["RED", "GREEN"])
b, b2 = Box(1), Box(2)
tarvex.tags(b).add("t"); tarvex.tags(b2).add("t")
l = tarvex.list([1, b]); tu = tarvex.tuple([1, 2]); ba = tarvex.bytearray(b"ab")
s = tarvex.set([1, 2]); d = tarvex.dict({"a": 1}); ks = d.keys()
w = tarvex.weak_set([b]); ix = tarvex.index(); ix.add(1, b2)
red = Color.RED
q = tarvex.find("t"); qi = iter(tarvex.find("t")); next(qi)
li, si, di = iter(l), iter(s), iter(d)
tm = tarvex.tags(b)
# A stale field cache of the class: its next lookup would read its pages.
ix2 = tarvex.index(); ix2.add(1, Box(3)); tarvex.find("zz")
b3 = Box("a text of b3"); tarvex.tags(b3).add("t")
# A cancelled section: b3's text is read from its record from now on.
tarvex.begin_atomic().cancel()
holder, closing = sys.argv[1], sys.argv[2]
held = {"none": None, "tags": lambda: tarvex.tags(b2), "snapshot": tarvex.snapshot}[holder]
held = held() if held else None
if closing == "all":
    tarvex.close()
else:
    tarvex.close("p")
results = []
for expression in json.loads(sys.argv[3]):
    try:
        eval(expression)
        results.append([expression, "answered", ""])
    except Exception as e:
        results.append([expression, type(e).__name__, str(e)])
print(json.dumps(results))
"""


def outcomes(child, holder, closing, expressions):
    proc = child.run(SCRIPT, holder, closing, json.dumps(expressions))
    return {expression: (kind, text) for expression, kind, text in json.loads(proc.stdout)}


@pytest.mark.parametrize("closing", ["all", "p"])
@pytest.mark.parametrize("holder", ["none", "tags", "snapshot"])
def test_every_handle_of_a_closed_prefix_refuses_its_use(root, child, holder, closing):
    expressions = [expression for expression, _, _ in USES] + ATTRIBUTE_WRITES
    seen = outcomes(child, holder, closing, expressions)
    assert {e: seen[e] for e, _, _ in USES} == {e: (kind, text) for e, kind, text in USES}
    for expression in ATTRIBUTE_WRITES:
        kind, text = seen[expression]
        assert kind == "AttributeError" and text.endswith(OBJECT_GONE + ": \n"), (expression, kind, text)


def test_a_tag_manager_held_past_the_close_keeps_the_prefix_out_of_reach(root, child):
    # The manager keeps the fixture alive; the list must not read through it.
    proc = child.run(
        """
        import tarvex
        from memo_classes import Box
        tarvex._init(path=".")
        tarvex.open("p")
        l = tarvex.list([1]); t = tarvex.tags(Box(1))
        tarvex.close()
        for call in (lambda: len(l), lambda: l.append(5), lambda: l[0]):
            try:
                call()
            except RuntimeError as e:
                print(repr(str(e)))
        """
    )
    assert proc.stdout == repr(INSTANCE_GONE) + "\n" + repr(INSTANCE_GONE) + "\n" + repr(INSTANCE_GONE) + "\n"


@pytest.mark.parametrize("make", ["tarvex.list([1])", "tarvex.bytearray(b'ab')"])
def test_an_extend_whose_argument_closes_the_prefix_refuses_to_write(root, child, make):
    # The argument's __iter__ runs after the collection was first looked up.
    proc = child.run(
        """
        import sys
        import tarvex
        tarvex._init(path=".")
        tarvex.open("p")
        class Closing:
            def __iter__(self):
                tarvex.close("p")
                return iter([1, 2])
        s = eval(sys.argv[1])
        try:
            s.extend(Closing())
            print("answered")
        except RuntimeError as e:
            print(repr(str(e)))
        """,
        make,
    )
    assert proc.stdout == repr(INSTANCE_GONE) + "\n"
