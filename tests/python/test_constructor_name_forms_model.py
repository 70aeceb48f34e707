"""Constructors over several classes assigning by names in every form (interned,
made at run time, a str subclass, not ASCII), with fields renamed between two
assignments, instances of the same class made inside a constructor and
assigning to the one being built, and whole constructions cancelled in an
atomic section: every instance's reads against a plain model after each
construction, and again after commit and a reopen."""

import datetime
import random
import sys
import types

import pytest

import tarvex
from conftest import exactly, on_threads


class Name(str):
    """A name that is never a key: a str subclass."""


def memo_type(name):
    sys.modules.setdefault("formtests", types.ModuleType("formtests"))
    return tarvex._wrap_memo_type(type(name, (), {"__module__": "formtests"}))


def in_form(name, form):
    if form == "interned":
        return sys.intern(name)
    if form == "fresh":
        made = (name + "!")[:-1]
        assert made == name and made is not sys.intern(name)
        return made
    return Name(name)


FORMS = ["interned", "interned", "fresh", "subclass"]
BASE_NAMES = ["aa", "bb", "cc", "grün", "名前"]
VALUES = [None, True, False, 0, -3, 2**40, 1.5, "", "short", "y" * 100, b"b", (1, "t")]


def reads(obj, names):
    out = {}
    for name in names:
        try:
            out[name] = getattr(obj, sys.intern(name))
        except AttributeError:
            pass
    return out


class Model:
    def __init__(self, rng, types_):
        self.rng = rng
        self.types = types_
        # Per class: the field names the class has; per instance: its values.
        self.fields = {T: set() for T in types_}
        self.objs = []  # (T, obj, values)
        self.names = set(BASE_NAMES)
        self.renamed = 0

    def steps(self, T, depth, allow_rename):
        out = []
        for _ in range(self.rng.randint(1, 6)):
            r = self.rng.random()
            if r < 0.1 and allow_rename:
                out.append(("rename",))
            elif r < 0.2 and depth == 0:
                out.append(("nested", self.steps(T, 1, False), self.steps(T, 1, False)))
            elif r < 0.27 and depth == 0:
                inner = [s for s in self.steps(T, 1, False) if s[0] in ("set", "del")]
                out.append(("section", inner, self.rng.random() < 0.5))
            elif r < 0.3:
                out.append(("del", self.rng.choice(BASE_NAMES), self.rng.choice(FORMS)))
            else:
                out.append(("set", self.rng.choice(BASE_NAMES), self.rng.choice(FORMS), self.rng.choice(VALUES)))
        return out

    def run(self, T, obj, values, steps, outer):
        """Runs the steps on the instance being built and on the model."""
        for step in steps:
            if step[0] == "set":
                _, name, form, value = step
                setattr(obj, in_form(name, form), value)
                values[name] = value
                self.fields[T].add(name)
            elif step[0] == "del":
                _, name, form = step
                if name in values:
                    delattr(obj, in_form(name, form))
                    del values[name]
            elif step[0] == "rename":
                known = sorted(n for n in self.fields[T] if n in BASE_NAMES)
                if not known:
                    continue
                old = self.rng.choice(known)
                new = f"r{self.renamed}"
                self.renamed += 1
                tarvex.rename_field(T, old, new)
                self.fields[T].discard(old)
                self.fields[T].add(new)
                self.names.add(new)
                for kind, _, held in self.objs + [(T, obj, values)] + outer:
                    if kind is T and old in held:
                        held[new] = held.pop(old)
            elif step[0] == "section":
                # Assignments inside a section of the constructor's own, then
                # cancelled (taking back the values and the fields added) or closed.
                _, inner, cancel = step
                kept_values, kept_fields = dict(values), set(self.fields[T])
                section = tarvex.begin_atomic()
                self.run(T, obj, values, inner, outer)
                if cancel:
                    section.cancel()
                    values.clear()
                    values.update(kept_values)
                    self.fields[T] = kept_fields
                else:
                    section.close()
            else:
                # Another instance of the class, made here, assigns to this one
                # while its own constructor runs, then on itself again.
                _, own, to_outer = step
                nested_values = {}
                made = self.construct(T, own, [(T, obj, values)] + outer, nested_values, to_outer)
                self.objs.append((T, made, nested_values))
            assert reads(obj, self.names) == values, steps

    def construct(self, T, steps, outer, values, to_outer=()):
        model = self
        target = outer[0] if outer else None

        def init(self):
            model.run(T, self, values, steps, outer)
            if to_outer:
                model.run(T, target[1], target[2], to_outer, [(T, self, values)] + outer[1:])
                model.run(T, self, values, [("set", "aa", "interned", len(values))], outer)

        T.__init__ = init
        return T()

    def check(self):
        for _, obj, values in self.objs:
            assert reads(obj, self.names) == values


@pytest.mark.parametrize("seed", [1, 2, 3, 20261218])
def test_constructors_by_every_name_form_against_a_model(workspace, seed):
    rng = random.Random(seed)
    types_ = [memo_type(f"Form{seed}_{i}") for i in range(3)]
    model = Model(rng, types_)
    for round_ in range(40):
        T = rng.choice(types_)
        cancelled = rng.random() < 0.15
        steps = model.steps(T, 0, not cancelled)
        if cancelled:
            # Neither the instance, nor the nested ones, nor the fields they added stay.
            kept_objs = list(model.objs)
            kept_fields = {k: set(v) for k, v in model.fields.items()}
            section = tarvex.begin_atomic()
            values = {}
            obj = model.construct(T, steps, [], values)
            tarvex.tags(obj).add("held")
            section.cancel()
            model.objs = kept_objs
            model.fields = kept_fields
        else:
            values = {}
            obj = model.construct(T, steps, [], values)
            tarvex.tags(obj).add("held")
            model.objs.append((T, obj, values))
        if model.objs and rng.random() < 0.4:
            # An assignment to a stored instance, by a name its class may keep.
            kind, held, values = rng.choice(model.objs)
            name, form = rng.choice(BASE_NAMES), rng.choice(FORMS)
            tarvex.tags(held).add("held")
            if rng.random() < 0.2 and name in values:
                delattr(held, in_form(name, form))
                del values[name]
            else:
                value = rng.choice(VALUES)
                setattr(held, in_form(name, form), value)
                values[name] = value
                model.fields[kind].add(name)
        model.check()
    for _, obj, _ in model.objs:
        tarvex.tags(obj).add("held")
    uids = [(tarvex.uuid(obj), values) for _, obj, values in model.objs]
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p", "r")
    for uid, values in uids:
        assert reads(tarvex.fetch(uid), model.names) == values


def test_a_str_subclass_name_equal_to_a_kept_key_names_the_same_field(workspace):
    T = memo_type("SubclassEqual")

    def init(self, form):
        setattr(self, in_form("grün", form), form)
        setattr(self, in_form("aa", form), 1)

    T.__init__ = init
    objs = [T(form) for form in ("interned", "interned", "subclass", "fresh", "interned")]
    for obj, form in zip(objs, ("interned", "interned", "subclass", "fresh", "interned")):
        assert (getattr(obj, "grün"), obj.aa) == (form, 1)
        assert len(tarvex.describe(obj)["field_layout"]["pos_vt"]) == len(tarvex.describe(objs[0])["field_layout"]["pos_vt"])


def test_a_kept_name_added_to_by_another_class_between_assignments(workspace):
    """The same interned names kept by two classes: a field one class adds under
    a name while the other's constructor runs lands in neither's place."""
    A = memo_type("KeysA")
    B = memo_type("KeysB")

    def init_b(self):
        self.cc = "b"
        self.aa = "b"

    B.__init__ = init_b

    def init(self):
        self.aa = 1
        made.append(B())
        self.bb = 2
        self.cc = 3

    A.__init__ = init
    made = []
    a = [A() for _ in range(3)]
    assert [(o.aa, o.bb, o.cc) for o in a] == [(1, 2, 3)] * 3
    assert [(o.aa, o.cc) for o in made] == [("b", "b")] * 3
    with pytest.raises(AttributeError):
        made[0].bb


def test_nul_and_private_names_refused_after_the_class_kept_a_neighbour(workspace):
    """A kept key is only ever a checked name: names that only differ from a
    kept one past a NUL, or by the private prefix, take the checked road."""
    T = memo_type("NulNeighbour")
    plain = sys.intern("ab")
    with_nul = sys.intern("ab\x00c")
    private = sys.intern("_X__ab")

    def init(self):
        setattr(self, plain, 1)
        # Reads by these names first: a read keeps the keys of the names it checked.
        for name in (with_nul, private):
            with pytest.raises(AttributeError):
                getattr(self, name)
        with exactly(AttributeError, "Invalid attribute name"):
            setattr(self, with_nul, 2)
        setattr(self, private, 3)

    T.__init__ = init
    objs = [T() for _ in range(3)]
    # Stored ones too: their class keeps the keys of names read from them.
    for obj in objs[1:]:
        tarvex.tags(obj).add("held")
    for obj in objs:
        with exactly(AttributeError, "Invalid attribute name"):
            getattr(obj, with_nul)
        with exactly(AttributeError, "Invalid attribute name"):
            setattr(obj, with_nul, 4)
        assert obj.ab == 1 and getattr(obj, private) == 3
        assert len(tarvex.describe(obj)["field_layout"]["pos_vt"]) == 1
    objs.append(T())
    assert objs[-1].ab == 1


def test_one_class_in_two_prefixes_renamed_in_one_and_switched_inside_the_constructor(workspace):
    """Each prefix's class keeps its own name keys: a rename in one leaves the
    other's names as they were, also for a constructor that opens the other
    prefix between two assignments."""
    T = memo_type("TwoPrefixes")

    def init(self, i, switch=None):
        self.aa = i
        if switch:
            tarvex.open(switch)
        self.bb = i + 1

    T.__init__ = init
    made = []
    for i in range(6):
        tarvex.open("pq"[i % 2])
        made.append((T(i), {"aa": i, "bb": i + 1}))
    tarvex.open("q")
    tarvex.rename_field(T, "aa", "zz")
    for obj, values in made[1::2]:
        values["zz"] = values.pop("aa")
    tarvex.open("p")
    made.append((T(6), {"aa": 6, "bb": 7}))
    tarvex.open("q")
    made.append((T(7), {"aa": 7, "bb": 8}))
    made.append((T(8, "p"), {"aa": 8, "bb": 9}))
    made.append((T(9, "q"), {"aa": 9, "bb": 10}))
    names = ["aa", "bb", "zz"]
    assert [reads(obj, names) for obj, _ in made] == [values for _, values in made]
    for obj, _ in made:
        tarvex.tags(obj).add("held")
    uids = [(tarvex.uuid(obj), values) for obj, values in made]
    tarvex.commit()
    tarvex.close("p")
    tarvex.close("q")
    tarvex.open("p", "r")
    tarvex.open("q", "r")
    assert [reads(tarvex.fetch(uid), names) for uid, _ in uids] == [values for _, values in uids]


def test_constructors_on_threads_by_kept_names(workspace):
    """Threads making instances of two classes by the same interned names, the
    interpreter switching between them often: each reads what it was given."""
    A = memo_type("ThreadsA")
    B = memo_type("ThreadsB")

    def init_a(self, i):
        self.aa = i
        self.bb = str(i)
        setattr(self, "grün", i * 2)
        self.cc = float(i)

    def init_b(self, i):
        self.cc = str(i)
        self.aa = -i
        self.dd = i

    A.__init__ = init_a
    B.__init__ = init_b
    made = {}

    def work(k):
        made[k] = [(A if (i + k) % 2 else B)(i) for i in range(150)]

    on_threads(work, [(k,) for k in range(4)], 1e-6)
    for out in made.values():
        for i, obj in enumerate(out):
            if isinstance(obj, A):
                assert (obj.aa, obj.bb, getattr(obj, "grün"), obj.cc) == (i, str(i), 2 * i, float(i))
            else:
                assert (obj.cc, obj.aa, obj.dd) == (str(i), -i, i)


@pytest.mark.parametrize("action", ["nested", "rename", "raise"])
def test_a_conversion_running_code_that_touches_the_class(workspace, action):
    """An aware datetime's offset is asked while it is converted: code run there
    makes an instance of the class being built, renames one of its fields, or
    raises. The names assigned afterwards find the fields as they are then."""
    T = memo_type("Offset" + action)
    made = []

    class Zone(datetime.tzinfo):
        def __init__(self):
            self.pending = action

        def utcoffset(self, dt):
            todo, self.pending = self.pending, None
            if todo == "nested":
                made.append(T(None))
            elif todo == "rename":
                tarvex.rename_field(T, "aa", "zz")
            elif todo == "raise":
                raise KeyError("from the offset")
            return datetime.timedelta(hours=1)

    def init(self, zone):
        self.aa = 1
        if zone is not None:
            when = datetime.datetime(2020, 1, 2, 3, tzinfo=zone)
            if action == "raise":
                # The offset's failure is the assignment's.
                with pytest.raises(AttributeError, match="utcoffset"):
                    self.when = when
            else:
                self.when = when
        self.aa = 2
        self.bb = 3

    T.__init__ = init
    before = [T(None) for _ in range(2)]
    obj = T(Zone())
    names = ["aa", "bb", "zz"]
    renamed = action == "rename"
    expected_before = {"zz" if renamed else "aa": 2, "bb": 3}
    expected = {"aa": 2, "bb": 3, **({"zz": 1} if renamed else {})}
    assert [reads(o, names) for o in before] == [expected_before] * 2
    assert reads(obj, names) == expected
    assert [reads(o, names) for o in made] == [{"aa": 2, "bb": 3}] * len(made)
    assert len(made) == (action == "nested")
    if action == "raise":
        assert not hasattr(obj, "when")
    else:
        assert obj.when == datetime.datetime(2020, 1, 2, 2, tzinfo=datetime.timezone.utc)
    after = T(None)
    assert reads(after, names) == {"aa": 2, "bb": 3}


def test_set_prefix_before_the_first_kept_name_picks_that_prefix_class(workspace):
    """The prefix chosen inside the constructor, before any assignment, gives
    the class whose name keys the assignments find, alternating between two."""
    T = memo_type("Placed")
    tarvex.open("q")
    tarvex.open("p")

    def init(self, i, where):
        tarvex.set_prefix(self, where)
        self.aa = i
        setattr(self, "名前", str(i))
        self.bb = float(i)

    T.__init__ = init
    made = [(T(i, "pq"[i % 3 == 0]), i, "pq"[i % 3 == 0]) for i in range(8)]
    tarvex.open("q")
    tarvex.rename_field(T, "aa", "zz")
    made += [(T(i, "pq"[i % 2]), i, "pq"[i % 2]) for i in range(8, 12)]
    for obj, i, where in made:
        assert tarvex._get_prefix_of(obj) == tarvex._get_prefix_of(made[0 if where == "q" else 1][0])
        first = "zz" if where == "q" and i < 8 else "aa"
        assert reads(obj, ["aa", "zz", "名前", "bb"]) == {first: i, "名前": str(i), "bb": float(i)}


def test_a_name_without_a_text_is_refused_every_time(workspace):
    """A name that cannot be encoded is never kept as a key: its assignments
    and reads fail alike in the constructor and on a stored instance."""
    T = memo_type("NoText")
    bad = sys.intern("x\ud800")

    def refused(obj):
        for _ in range(2):
            with pytest.raises(UnicodeEncodeError):
                setattr(obj, bad, 1)
            with exactly(AttributeError, "Invalid attribute name"):
                getattr(obj, bad)

    def init(self):
        self.a = 1
        refused(self)

    T.__init__ = init
    objs = [T() for _ in range(3)]
    tarvex.tags(objs[0]).add("held")
    for obj in objs:
        refused(obj)
        assert obj.a == 1
        assert len(tarvex.describe(obj)["field_layout"]["pos_vt"]) == 1


@pytest.mark.parametrize("form", ["interned", "fresh", "subclass"])
def test_an_instance_taken_back_refuses_kept_names_as_others(workspace, form):
    """A cancelled section takes back an instance whose class keeps its names:
    assigning by a kept name is refused as by any other."""
    T = memo_type("TakenBack" + form)

    def init(self):
        self.aa = 1
        setattr(self, "grün", 2)

    T.__init__ = init
    kept = T()
    section = tarvex.begin_atomic()
    gone = T()
    tarvex.tags(gone).add("held")
    section.cancel()
    for name in ("aa", "grün", "never"):
        with exactly(tarvex.ReferenceError, "Memo instance expired"):
            setattr(gone, in_form(name, form), 3)
    assert (kept.aa, getattr(kept, "grün")) == (1, 2)
