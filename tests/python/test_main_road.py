"""A writer stores an object, a reader in another process gets it back."""

import pytest

import tarvex
from conftest import exactly
from memo_classes import Box, Item

READER = """
    import sys
    import tarvex
    from memo_classes import Item
    tarvex._init(path=".")
    tarvex.open("p", "r")
    uid = sys.argv[1]
    y = tarvex.fetch(uid)
    assert (y.a, y.b) == (1, "two"), (y.a, y.b)
    assert tarvex.exists(uid)
    try:
        y.a = 2
    except AttributeError as e:
        assert str(e).endswith("Cannot modify read-only prefix: p\\n: \\n"), repr(str(e))
    else:
        raise AssertionError("assignment in a read-only prefix")
    assert tarvex.fetch(uid, Item) is y
    assert y.a == 1
    print("ok")
"""


def test_an_object_stored_by_one_process_is_fetched_by_another(workspace, child):
    x = Item(1, "two")
    uid = tarvex.uuid(x)
    tarvex.commit()
    tarvex.close()
    assert child.run(READER, uid).stdout == "ok\n"


VALUES = [
    None,
    True,
    False,
    0,
    -(2**63),
    2**63 - 1,
    1.5,
    "zażółć gęślą jaźń ✓",
    "",
    b"\x00\xffbytes",
]


SEEN = {}


class _Probe:
    def __init__(self, value):
        self.v = value
        SEEN["in_init"] = self.v


Probe = tarvex._wrap_memo_type(_Probe, id="tests.Probe")


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_values_read_back_before_and_after_storing_and_in_another_process(workspace, child, value):
    p = Probe(value)
    assert SEEN["in_init"] == value and type(SEEN["in_init"]) is type(value)
    assert p.v == value and type(p.v) is type(value)
    uid = tarvex.uuid(p)
    tarvex.commit()
    tarvex.close()
    out = child.run(
        """
        import sys
        import tarvex
        class _Probe:
            pass
        tarvex._wrap_memo_type(_Probe, id="tests.Probe")
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(repr(tarvex.fetch(sys.argv[1]).v))
        """,
        uid,
    ).stdout
    assert out == repr(value) + "\n"


def test_memo_objects_as_values_also_one_still_in_its_init(workspace, child):
    class _Node:
        def __init__(self, name, holder=None):
            self.name = name
            if holder is not None:
                # Referenced while this object is still being initialised.
                holder.value = self

    Node = tarvex._wrap_memo_type(_Node, id="tests.Node")
    box = Box(None)
    inner = Node("inner", holder=box)
    assert box.value is inner
    outer = Box(Node("plain"))
    uids = [tarvex.uuid(o) for o in (box, outer)]
    tarvex.commit()
    tarvex.close()
    out = child.run(
        """
        import sys
        import tarvex
        import memo_classes
        class _Node:
            pass
        tarvex._wrap_memo_type(_Node, id="tests.Node")
        tarvex._init(path=".")
        tarvex.open("p", "r")
        for uid in sys.argv[1:]:
            print(tarvex.fetch(uid).value.name)
        """,
        *uids,
    ).stdout
    assert out == "inner\nplain\n"


def test_changes_after_storing_reach_the_other_process(workspace, child):
    x = Item(1, 2)
    x.a = 10
    x.c = "new"
    del x.b
    uid = tarvex.uuid(x)
    tarvex.commit()
    tarvex.close()
    out = child.run(
        """
        import sys
        import tarvex
        import memo_classes
        tarvex._init(path=".")
        tarvex.open("p", "r")
        y = tarvex.fetch(sys.argv[1])
        print(y.a, y.c, hasattr(y, "b"))
        """,
        uid,
    ).stdout
    assert out == "10 new False\n"
