"""What a new instance is made with when the class, the prefix's tag index and
the type's decoration are kept from the instance before: the class's instance
count across the widths of its stored field, with commits and cancels between;
instances of one type made on two threads into two prefixes; a constructor that
closes and reopens the prefix it is made in; and text members of every form a
str can take, read back from storage."""

import ctypes
import gc
import random

import pytest

import tarvex

from conftest import exactly, on_threads


class _Counted:
    def __init__(self, v):
        self.v = v


Counted = tarvex._wrap_memo_type(_Counted, id="keptnew.Counted", py_init_vars=["v"])


class _Placed:
    def __init__(self, v, where=None):
        if where is not None:
            tarvex.set_prefix(self, where)
        self.v = v


Placed = tarvex._wrap_memo_type(_Placed, id="keptnew.Placed")


class _Closing:
    def __init__(self, v, close=None):
        self.v = v
        if close is not None:
            tarvex.close(close)
            tarvex.open(close)
        self.w = v


Closing = tarvex._wrap_memo_type(_Closing, id="keptnew.Closing")


class _Text:
    def __init__(self, t):
        self.t = t


Text = tarvex._wrap_memo_type(_Text, id="keptnew.Text")


def counts(cls):
    stats = tarvex.get_type_stats(cls)
    return stats["instances"], stats["ref_counts"]["objects"]


def test_the_class_count_crosses_its_widths_through_commits_and_cancels(root):
    # The factory holds one reference: the stored count is the instances plus one.
    # It takes one byte below 128, two below 16384, three past that.
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    held = []

    def make(n, keep=True):
        for _ in range(n):
            obj = Counted(len(held))
            if keep:
                tarvex.tags(obj).add("kept")
                held.append(obj)

    plan = [(125, "commit"), (126, "cancel"), (127, "commit"), (200, "cancel"), (300, "commit"),
            (16382, "commit"), (16390, "cancel"), (16383, "commit"), (16400, "commit")]
    for target, how in plan:
        if how == "cancel":
            section = tarvex.begin_atomic()
            make(target - len(held), keep=False)
            assert counts(Counted) == (target, target + 1)
            section.cancel()
        else:
            make(target - len(held))
            tarvex.commit()
        assert counts(Counted) == (len(held), len(held) + 1), (target, how)
    # Back down across both widths.
    for obj in held[100:]:
        tarvex.tags(obj).remove("kept")
    del obj, held[100:]
    gc.collect()
    tarvex.commit()
    assert counts(Counted) == (100, 101)
    make(16390 - len(held))
    tarvex.commit()
    del held
    gc.collect()
    tarvex.close()
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    assert counts(Counted) == (16390, 16391)
    assert sum(1 for _ in tarvex.find(Counted)) == 16390


def test_threads_make_instances_of_one_type_into_two_prefixes(workspace):
    tarvex.open("q")
    tarvex.open("p")
    per_thread = 150

    def work(thread):
        for i in range(per_thread):
            where = "q" if (i + thread) % 3 == 0 else None
            obj = Placed(thread * 1000 + i, where)
            tarvex.tags(obj).add("kept")
            assert tarvex._get_prefix_of(obj)[0] == (where or "p")

    on_threads(work, [(t,) for t in range(4)], 1e-6)
    tarvex.commit()
    want_q = sorted(t * 1000 + i for t in range(4) for i in range(per_thread) if (i + t) % 3 == 0)
    want_p = sorted(t * 1000 + i for t in range(4) for i in range(per_thread) if (i + t) % 3 != 0)
    assert sorted(x.v for x in tarvex.find(Placed, prefix="q")) == want_q
    assert sorted(x.v for x in tarvex.find(Placed, prefix="p")) == want_p


def test_a_constructor_that_closes_and_reopens_its_prefix(workspace):
    # The prefix reopened is a new fixture with a factory of its own: the class
    # kept from the instance before it is no longer the one to use.
    first = Closing(1)
    tarvex.tags(first).add("kept")
    for round_ in range(3):
        with pytest.raises(AttributeError):
            Closing(f"closer {round_}", "p")
        after = Closing(f"after {round_}")
        tarvex.tags(after).add("kept")
        assert tarvex._get_prefix_of(after)[0] == "p"
        assert (after.v, after.w) == (f"after {round_}", f"after {round_}")
        tarvex.commit()
        del after
        gc.collect()
    want = [f"after {round_}" for round_ in range(3)]
    assert sorted(x.v for x in tarvex.find(Closing) if x.v != 1) == want
    assert counts(Closing) == (len(want) + 1, len(want) + 2)


_from_kind = ctypes.pythonapi.PyUnicode_FromKindAndData
_from_kind.restype = ctypes.py_object
_from_kind.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_ssize_t]


def of_kind(kind, text):
    """A str made from code units of the given width, as an extension would make it."""
    data = text.encode({1: "latin-1", 2: "utf-16-le", 4: "utf-32-le"}[kind])
    return _from_kind(kind, data, len(text))


def random_text(rng):
    n = rng.choice([0, 1, 7, 8, 9, 15, 16, 17, 126, 127, 128, 129, 4095, 4096, 5000])
    text = "".join(rng.choice("abcxyz0189 ~") for _ in range(n))
    roll = rng.random()
    if n and roll < 0.35:
        # One wide or high char anywhere, the last byte of a word included.
        at = rng.randrange(n)
        text = text[:at] + rng.choice(["\x80", "\xe9", "\xff", "\u20ac", "\U0001f600", "\x7f"]) + text[at + 1:]
    if roll > 0.75:
        kinds = [k for k in (1, 2, 4) if max(map(ord, text), default=0) < (256, 65536, 0x110000)[k.bit_length() - 1]]
        return of_kind(rng.choice(kinds), text)
    return text


@pytest.mark.parametrize("seed", range(4))
def test_text_members_of_every_form_agree_with_a_model(root, seed):
    rng = random.Random(seed)
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    objs = []
    model = []  # committed or open values, by position
    section = None
    saved = None
    for step in range(120):
        roll = rng.random()
        if roll < 0.4 or not objs:
            t = random_text(rng)
            obj = Text(t)
            tarvex.tags(obj).add("kept")
            objs.append(obj)
            model.append(str(t))
        elif roll < 0.75:
            at = rng.randrange(len(objs))
            t = random_text(rng)
            objs[at].t = t
            model[at] = str(t)
        elif roll < 0.82 and section is None:
            section = tarvex.begin_atomic()
            saved = (len(objs), list(model))
        elif roll < 0.88 and section is not None:
            section.cancel()
            section = None
            del objs[saved[0]:]
            model = saved[1][: saved[0]]
        elif roll < 0.92 and section is not None:
            section.close()
            section = None
        elif roll < 0.96 and section is None:
            # Read back from storage in a workspace of its own.
            tarvex.commit()
            uuids = [tarvex.uuid(x) for x in objs]
            obj = None
            objs.clear()
            gc.collect()
            tarvex.close()
            tarvex._init(path=root, config={"autocommit": False})
            tarvex.open("p")
            objs = [tarvex.fetch(u) for u in uuids]
            obj = objs[0] if objs else None
        got = [x.t for x in objs]
        assert got == model, step
        assert all(type(x) is str for x in got), step
    if section is not None:
        section.close()
    tarvex.commit()


def test_a_str_subclass_is_refused_as_before(workspace):
    class Sub(str):
        pass

    with exactly(AttributeError, "Unsupported attribute type"):
        Text(Sub("abc"))
    obj = Text("abc")
    with exactly(AttributeError, "Unsupported attribute type"):
        obj.t = Sub("abcd")
    assert obj.t == "abc"


class _Reading:
    def __init__(self, v):
        self.v = v


Reading = tarvex._wrap_memo_type(_Reading, id="keptnew.Reading")


class _Fresh:
    def __init__(self, v):
        self.v = v


Fresh = tarvex._wrap_memo_type(_Fresh, id="keptnew.Fresh")

READ_ONLY = "Cannot modify read-only prefix: p\n"


def test_a_reader_makes_instances_with_the_classes_a_refresh_brings(root, child):
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    tarvex.tags(Reading(0)).add("kept")
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("w")
    tarvex.open("p", "r")
    for _ in range(2):
        with exactly(RuntimeError, READ_ONLY):
            Reading(1)
    child.run(
        """
        import tarvex
        from test_new_instance_kept import Reading, Fresh
        tarvex._init(path=".", config={"autocommit": False})
        tarvex.open("p")
        late = Reading(2)
        late.extra = "x"
        tarvex.tags(late).add("kept")
        tarvex.tags(Fresh(3)).add("kept")
        tarvex.commit()
        tarvex.close()
        """
    )
    tarvex.refresh()
    assert sorted(x.v for x in tarvex.find(Reading, prefix="p")) == [0, 2]
    assert sorted(x.v for x in tarvex.find(Fresh, prefix="p")) == [3]
    for cls in (Reading, Fresh, Reading):
        with exactly(RuntimeError, READ_ONLY):
            cls(4)
    tarvex.open("w")
    for v in range(5, 9):
        obj = (Reading, Fresh)[v % 2](v)
        tarvex.tags(obj).add("kept")
        assert tarvex._get_prefix_of(obj)[0] == "w"
    del obj
    tarvex.commit()
    assert sorted(x.v for x in tarvex.find(Reading, prefix="w")) == [6, 8]
    assert sorted(x.v for x in tarvex.find(Fresh, prefix="w")) == [5, 7]
    assert sorted(x.v for x in tarvex.find(Reading, prefix="p")) == [0, 2]


def legacy_str(text):
    """A str in the old non-compact form, its code units filled in place: what an
    extension built for the older interface hands over."""
    api = ctypes.pythonapi
    try:
        make, units = api.PyUnicode_FromUnicode, api.PyUnicode_AsUnicode
    except AttributeError:
        pytest.skip("this interpreter makes no non-compact str")
    make.restype, make.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_ssize_t]
    units.restype, units.argtypes = ctypes.c_void_p, [ctypes.py_object]
    made = make(None, len(text))
    cells = (ctypes.c_wchar * len(text)).from_address(units(made))
    for i, char in enumerate(text):
        cells[i] = char
    return made


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("text", ["abc", "x" * 127, "y" * 128, "ab\xe9", "\u20acz", "q\U0001f600"])
def test_a_str_not_compact_is_stored_by_its_text(root, text):
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    obj = Text(legacy_str(text))
    assert obj.t == text
    other = Text("before")
    other.t = legacy_str(text + "!")
    assert other.t == text + "!"
    uuids = tarvex.uuid(obj), tarvex.uuid(other)
    tarvex.tags(obj).add("kept")
    tarvex.tags(other).add("kept")
    tarvex.commit()
    del obj, other
    gc.collect()
    tarvex.close()
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p", "r")
    assert [tarvex.fetch(u).t for u in uuids] == [text, text + "!"]


def _length_to(value):
    def damage(data, at):
        from test_kept_reads import MARKED

        assert data[at - 1] == len(MARKED)
        data[at - 1] = value

    return damage


# The length byte of a 40-char text changed: a shorter one cuts the text, none
# reads empty, a two-byte form or one past the allocation is damage.
CORRUPT = (RuntimeError, "Data decoding error: corrupt data detected\n")


@pytest.mark.parametrize(
    "length, outcome",
    [(0, ""), (1, "Q"), (39, "QZ" * 19 + "Q"), (41, CORRUPT), (0x80, CORRUPT), (0x81, CORRUPT), (0xFF, CORRUPT)],
)
def test_a_text_whose_length_byte_is_damaged(root, length, outcome):
    from test_kept_reads import MARKED, stored_patched

    _, uid, _ = stored_patched(root, _length_to(length), (0, "sound"), (1, MARKED), (2, "x" * 200))
    damaged = tarvex.fetch(uid)
    for _ in range(2):
        if isinstance(outcome, str):
            assert damaged.b == outcome
        else:
            with exactly(*outcome):
                damaged.b
    assert damaged.a == 1


def _many_types(count):
    made = []
    for i in range(count):
        body = type(f"_Many{i}", (), {"__init__": lambda self, v: setattr(self, "v", v)})
        made.append(tarvex._wrap_memo_type(body, id=f"keptnew.Many{i}"))
    return made


MANY = _many_types(20)


@pytest.mark.parametrize("seed", range(3))
def test_more_types_than_kept_entries_through_cancelled_first_bindings(workspace, seed):
    # Types outnumber the kept entries, so they push each other out; some are
    # first bound inside a section that is cancelled, others after it.
    rng = random.Random(seed)
    tarvex.open("q")
    tarvex.open("p")
    model = {}  # (type index, prefix) -> values
    value = 0
    for round_ in range(6):
        section = tarvex.begin_atomic() if round_ % 2 == 0 else None
        made = []
        for _ in range(40):
            at = rng.randrange(len(MANY))
            prefix = rng.choice(["p", "q"])
            if tarvex._get_current_prefix()[0] != prefix:
                tarvex.open(prefix)
            value += 1
            obj = MANY[at](value)
            tarvex.tags(obj).add("kept")
            assert tarvex._get_prefix_of(obj)[0] == prefix
            made.append(((at, prefix), value))
        del obj
        if section is not None and rng.random() < 0.6:
            section.cancel()
            made = []
        elif section is not None:
            section.close()
        for key, v in made:
            model.setdefault(key, []).append(v)
        tarvex.commit()
        for at, cls in enumerate(MANY):
            for prefix in ("p", "q"):
                assert sorted(x.v for x in tarvex.find(cls, prefix=prefix)) == model.get((at, prefix), [])
