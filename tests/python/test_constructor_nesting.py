"""Constructors that run inside one another: each assigns to its own instance and
to the instances still being made around it, makes others, raises, and begins or
approves sections on the way. A seeded run is compared with a plain model of the
attributes and of the stored references after every top-level construction."""

import random
import time

import pytest

import tarvex
from conftest import exactly, on_threads


class _Target:
    def __init__(self, v):
        self.v = v


Target = tarvex._wrap_memo_type(_Target, id="nest.Target")


class Boom(Exception):
    pass


NAMES = "abcd"


class _Nest:
    """Runs `plan` in its constructor. `run` is the shared state of one
    top-level construction: the instances in the making (innermost last), the
    open sections and the values a step names."""

    def __init__(self, node, plan, run):
        run["making"].append(self)
        try:
            for step in plan:
                kind = step[0]
                if kind == "set":
                    setattr(self, step[1], run["value"](step[2]))
                elif kind == "del":
                    delattr(self, step[1])
                elif kind == "outer":
                    # An instance around this one, still in its constructor.
                    setattr(run["making"][step[1]], step[2], run["value"](step[3]))
                elif kind == "inner":
                    try:
                        Nest(step[1], step[2], run)
                    except Boom:
                        pass
                elif kind == "raise":
                    raise Boom()
                elif kind == "begin":
                    run["sections"].append(tarvex.begin_atomic())
                elif kind == "close":
                    run["sections"].pop().close()
                elif kind == "yield":
                    time.sleep(0)
        finally:
            run["making"].pop()
        run["made"].append((node, self))


Nest = tarvex._wrap_memo_type(_Nest, id="nest.Nest")

PLAIN = [1, -7, 2**40, True, False, None, 1.5, "", "text", "ü"]


def attrs(obj):
    return {name: getattr(obj, name) for name in NAMES if hasattr(obj, name)}


class Planner:
    """Makes a random plan and, alongside, the attributes it leaves: node ids
    index `model` (None for an instance whose constructor raised)."""

    def __init__(self, rng, targets, yields=False):
        self.rng = rng
        self.yields = yields
        self.targets = targets
        self.model = []
        self.sections = 0

    def value(self):
        if self.rng.random() < 0.3:
            return ("target", self.rng.randrange(len(self.targets)))
        return ("plain", self.rng.randrange(len(PLAIN)))

    def plan(self, depth, open_ids):
        me = len(self.model)
        self.model.append({})
        attrs = self.model[me]
        steps = []
        raised = False
        begun_here = 0
        for _ in range(self.rng.randrange(1, 7)):
            roll = self.rng.random()
            name = self.rng.choice(NAMES)
            if roll < 0.35:
                v = self.value()
                steps.append(("set", name, v))
                attrs[name] = v
            elif roll < 0.45:
                if name in attrs:
                    steps.append(("del", name))
                    del attrs[name]
            elif roll < 0.6 and open_ids:
                level = self.rng.randrange(len(open_ids))
                v = self.value()
                steps.append(("outer", level, name, v))
                self.model[open_ids[level]][name] = v
            elif roll < 0.75 and depth < 3:
                inner_steps, node = self.plan(depth + 1, open_ids + [me])
                steps.append(("inner", node, inner_steps))
            elif roll < 0.82:
                steps.append(("begin",))
                self.sections += 1
                begun_here += 1
            elif roll < 0.9 and begun_here:
                steps.append(("close",))
                self.sections -= 1
                begun_here -= 1
            elif roll < 0.95 and depth > 0:
                steps.append(("raise",))
                raised = True
                break
            if self.yields and self.rng.random() < 0.3:
                steps.append(("yield",))
        if raised:
            # Its own values go with it; what it gave the instances around it stays.
            self.model[me] = None
        return steps, me


def referenced(model):
    counts = {}
    for attrs in model:
        for v in (attrs or {}).values():
            if v[0] == "target":
                counts[v[1]] = counts.get(v[1], 0) + 1
    return counts


def construct_and_check(rng, targets, kept, yields=False):
    """One top-level construction of a random plan; checks what it left and adds
    the instances made, with their models, to `kept`."""

    def value_of(v):
        return targets[v[1]] if v[0] == "target" else PLAIN[v[1]]

    planner = Planner(rng, targets, yields)
    steps, node = planner.plan(0, [])
    run = {"making": [], "made": [], "sections": [], "value": value_of}
    Nest(node, steps, run)
    # Sections the constructors left open end, innermost first.
    while run["sections"]:
        run["sections"].pop().close()
    assert sorted(n for n, _ in run["made"]) == [n for n, m in enumerate(planner.model) if m is not None]
    for n, obj in run["made"]:
        assert attrs(obj) == expect(planner.model[n], value_of), n
        kept.append((obj, planner.model[n]))
    return value_of


def expect(model, value_of):
    return {name: value_of(v) for name, v in model.items()}


@pytest.mark.parametrize("seed", range(12))
def test_nested_constructors_leave_what_a_plain_model_says(workspace, seed):
    rng = random.Random(seed)
    targets = [Target(i) for i in range(4)]
    tarvex.commit()
    kept = []  # (instance, its model)
    for _ in range(8):
        value_of = construct_and_check(rng, targets, kept)
        tarvex.commit()
        tarvex.clear_cache()
        for obj, model in kept:
            assert attrs(obj) == expect(model, value_of)
        counts = referenced(model for _, model in kept)
        assert [tarvex.getrefcount(t) for t in targets] == [counts.get(i, 0) for i in range(len(targets))]
    assert [t.v for t in targets] == list(range(4))


@pytest.mark.parametrize("seed", range(3))
def test_nested_constructors_on_threads_that_let_each_other_run(workspace, seed):
    # Constructors give the interpreter up between steps: each thread's instances
    # keep what its own plans say, and the stored references add up.
    targets = [Target(i) for i in range(4)]
    tarvex.commit()
    kept, errors = [], []

    def work(n):
        rng = random.Random(seed * 100 + n)
        mine = []
        try:
            for _ in range(6):
                construct_and_check(rng, targets, mine, yields=True)
        except BaseException as e:
            errors.append(e)
        kept.extend(mine)

    on_threads(work, [(n,) for n in range(3)], 1e-5)
    assert errors == []
    value_of = lambda v: targets[v[1]] if v[0] == "target" else PLAIN[v[1]]
    tarvex.commit()
    tarvex.clear_cache()
    for obj, model in kept:
        assert attrs(obj) == expect(model, value_of)
    counts = referenced(model for _, model in kept)
    assert [tarvex.getrefcount(t) for t in targets] == [counts.get(i, 0) for i in range(len(targets))]


class _Parent:
    """Makes a child whose constructor begins a section and leaves it open, then
    assigns to itself while that section is active."""

    def __init__(self, target, sections):
        self.a = 1
        self.child = Child(sections)
        self.b = target
        self.c = 3


class _Child:
    def __init__(self, sections):
        self.x = 1
        sections.append(tarvex.begin_atomic())
        self.y = 2


Parent = tarvex._wrap_memo_type(_Parent, id="nest.Parent")
Child = tarvex._wrap_memo_type(_Child, id="nest.Child")


def expect_cancelled(obj, target):
    """The instance made in a cancelled section is gone, and so is its count of the target."""
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        obj.a
    assert tarvex.getrefcount(target) == 0


@pytest.mark.parametrize("ending", ["close", "cancel"])
def test_a_section_a_child_constructor_leaves_open_takes_the_parents_later_assignments(workspace, ending):
    # The parent's constructor began outside any section: its assignments after
    # the child's section began are that section's, counted and taken back with it.
    target = Target(5)
    tarvex.commit()
    sections = []
    obj = Parent(target, sections)
    assert len(sections) == 1
    getattr(sections.pop(), ending)()
    if ending == "close":
        assert (obj.a, obj.b is target, obj.c, obj.child.x, obj.child.y) == (1, True, 3, 1, 2)
        assert tarvex.getrefcount(target) == 1
    else:
        expect_cancelled(obj, target)
    del obj
    tarvex.commit()
    assert tarvex.getrefcount(target) == 0
    assert target.v == 5


class _Reopens:
    """Approves the section its caller began, assigns, begins another and assigns
    a stored target in it."""

    def __init__(self, target, sections):
        self.a = 1
        sections.pop().close()
        self.b = 2
        sections.append(tarvex.begin_atomic())
        self.c = target


Reopens = tarvex._wrap_memo_type(_Reopens, id="nest.Reopens")


@pytest.mark.parametrize("ending", ["close", "cancel"])
def test_a_constructor_that_ends_its_callers_section_and_begins_another(workspace, ending):
    target = Target(6)
    tarvex.commit()
    sections = [tarvex.begin_atomic()]
    obj = Reopens(target, sections)
    getattr(sections.pop(), ending)()
    if ending == "close":
        assert (obj.a, obj.b, obj.c is target) == (1, 2, True)
        assert tarvex.getrefcount(target) == 1
        tarvex.commit()
        tarvex.clear_cache()
        assert (obj.a, obj.b, obj.c is target) == (1, 2, True)
    else:
        expect_cancelled(obj, target)
    del obj
    tarvex.commit()
    assert tarvex.getrefcount(target) == 0


class _StoredEarly:
    """Gets its record in the middle of its constructor (a reference to it is
    stored), with a section begun before or after that, then goes on assigning
    to itself inside the section."""

    def __init__(self, target, sections, how, begin):
        self.a = 1
        if begin == "before":
            sections.append(tarvex.begin_atomic())
        if how == "self":
            self.me = self
        else:
            target.held = self
        if begin == "after":
            sections.append(tarvex.begin_atomic())
        self.x = target
        self.a = 2
        assert (self.a, self.x is target) == (2, True)


StoredEarly = tarvex._wrap_memo_type(_StoredEarly, id="nest.StoredEarly")


@pytest.mark.parametrize("how", ["self", "target"])
@pytest.mark.parametrize("begin", ["before", "after"])
@pytest.mark.parametrize("ending", ["close", "cancel"])
def test_a_constructor_whose_instance_is_stored_midway_inside_a_section(workspace, how, begin, ending):
    # What the section saw is kept or taken back as a whole: with the record made
    # before the section, a cancel leaves the record as it was then.
    target = Target(7)
    tarvex.commit()
    sections = []
    obj = StoredEarly(target, sections, how, begin)
    assert len(sections) == 1
    getattr(sections.pop(), ending)()
    for _ in range(2):
        if ending == "close":
            assert (obj.a, obj.x is target) == (2, True)
            assert tarvex.getrefcount(target) == 1
        elif begin == "after":
            assert obj.a == 1
            assert not hasattr(obj, "x")
            assert tarvex.getrefcount(target) == 0
        else:
            with exactly(tarvex.ReferenceError, "Memo instance expired"):
                obj.a
            assert tarvex.getrefcount(target) == 0
        assert hasattr(target, "held") == (how == "target" and (ending == "close" or begin == "after"))
        tarvex.commit()
        tarvex.clear_cache()
    assert target.v == 7
