"""The class and prefix a new memo instance is made in: the current prefix as it
stands at each call, and the class bound there, through prefix switches, closes
and reopens, sections begun, approved and cancelled (a class first bound inside
a cancelled section is made again), and classes declared again."""

import gc
import random

import pytest

import tarvex


class _Kind:
    def __init__(self, v):
        self.v = v


class _Other:
    def __init__(self, v):
        self.v = v


Kind = tarvex._wrap_memo_type(_Kind, id="newclass.Kind", py_init_vars=["v"])
Other = tarvex._wrap_memo_type(_Other, id="newclass.Other", py_init_vars=["v"])


class _Sub(Kind):
    def __init__(self, v):
        super().__init__(v)


Sub = tarvex._wrap_memo_type(_Sub, id="newclass.Sub", py_init_vars=["v"])

class _Placed:
    def __init__(self, v, where=None):
        if where is not None:
            tarvex.set_prefix(self, where)
        self.v = v


Placed = tarvex._wrap_memo_type(_Placed, id="newclass.Placed")


class _Scoped:
    def __init__(self, v):
        self.v = v


Scoped = tarvex._wrap_memo_type(_Scoped, id="newclass.Scoped", prefix="elsewhere")

CLASSES = {"Kind": Kind, "Sub": Sub, "Other": Other}
# The classes whose `find` yields an instance of each: its own and its bases.
FOUND_BY = {"Kind": {"Kind"}, "Sub": {"Sub", "Kind"}, "Other": {"Other"}}
PREFIXES = ["p", "q"]


def found(cls, prefix):
    return sorted((x.v for x in tarvex.find(cls, prefix=prefix)), key=repr)


def make(cls, v):
    """An instance kept by a tag, so that letting it go loses nothing."""
    obj = cls(v)
    tarvex.tags(obj).add("kept")
    return obj


@pytest.mark.parametrize("seed", range(6))
def test_instances_made_around_prefix_and_section_changes_agree_with_a_model(root, seed):
    rng = random.Random(seed)
    tarvex._init(path=root)
    tarvex.open("p")
    current = "p"
    opened = {"p"}
    made = []  # (value, class name, prefix)
    held = {}  # value -> instance
    sections = []  # (section, len(made) at its begin)
    for step in range(90):
        roll = rng.random()
        if roll < 0.45:
            name = rng.choice(sorted(CLASSES))
            v = f"{seed}.{step}"
            obj = make(CLASSES[name], v)
            assert tarvex._get_prefix_of(obj)[0] == current, step
            assert type(obj) is CLASSES[name]
            made.append((v, name, current))
            held[v] = obj
            del obj
        elif roll < 0.6 and not sections:
            current = rng.choice(PREFIXES)
            tarvex.open(current)
            opened.add(current)
        elif roll < 0.68 and not sections:
            # A close and a reopen: a new fixture, whose factory binds the classes anew.
            current = rng.choice(sorted(opened))
            tarvex.commit()
            for v, _, prefix in made:
                if prefix == current:
                    held.pop(v, None)
            gc.collect()
            tarvex.close(current)
            tarvex.open(current)
        elif roll < 0.76:
            sections.append((tarvex.begin_atomic(), len(made)))
        elif roll < 0.88 and sections:
            section, at = sections.pop()
            for v, _, _ in made[at:]:
                del held[v]
            del made[at:]
            section.cancel()
        elif sections:
            sections.pop()[0].close()
        else:
            tarvex.commit()
        assert tarvex._get_current_prefix()[0] == current, step
        for prefix in sorted(opened):
            for name, cls in CLASSES.items():
                want = sorted((v for v, kind, at in made if at == prefix and name in FOUND_BY[kind]), key=repr)
                assert found(cls, prefix) == want, (step, prefix, name)
    while sections:
        sections.pop()[0].close()
    tarvex.commit()


def test_a_class_first_bound_in_a_cancelled_section_is_made_again(workspace):
    for round_ in range(3):
        section = tarvex.begin_atomic()
        lost = make(Kind, f"lost {round_}")
        section.cancel()
        del lost
        assert found(Kind, "p") == []
    kept = make(Kind, "kept")
    tarvex.commit()
    assert found(Kind, "p") == ["kept"]
    assert tarvex.fetch(tarvex.uuid(kept)).v == "kept"


def test_a_class_bound_in_an_approved_section_serves_the_next_instances(workspace):
    section = tarvex.begin_atomic()
    first = make(Sub, "first")
    section.close()
    second = make(Sub, "second")
    tarvex.commit()
    assert found(Sub, "p") == ["first", "second"]
    assert found(Kind, "p") == ["first", "second"]
    del first, second


def test_the_current_prefix_is_the_one_at_each_call(workspace):
    placed = []
    for round_ in range(4):
        for prefix in PREFIXES:
            tarvex.open(prefix)
            obj = make(Other, f"{prefix}{round_}")
            placed.append((obj, prefix))
    for obj, prefix in placed:
        assert tarvex._get_prefix_of(obj)[0] == prefix
    tarvex.commit()
    assert found(Other, "p") == ["p0", "p1", "p2", "p3"]
    assert found(Other, "q") == ["q0", "q1", "q2", "q3"]


def test_a_prefix_closed_and_opened_again_gets_its_instances(workspace):
    for round_ in range(4):
        make(Kind, f"k{round_}")
        tarvex.commit()
        gc.collect()
        tarvex.close("p")
        tarvex.open("p")
    make(Kind, "last")
    tarvex.commit()
    assert found(Kind, "p") == ["k0", "k1", "k2", "k3", "last"]


def test_a_class_declared_again_after_a_reopen(root):
    tarvex._init(path=root)
    tarvex.open("p")
    values = []
    for round_ in range(4):

        class _Again:
            def __init__(self, v):
                self.v = v

        Again = tarvex._wrap_memo_type(_Again, id="newclass.Again", py_init_vars=["v"])
        obj = make(Again, f"a{round_}")
        assert type(obj) is Again
        values.append(f"a{round_}")
        tarvex.commit()
        del obj, Again, _Again
        gc.collect()
        tarvex.close()
        tarvex._init(path=root)
        tarvex.open("p")
    class _Again:
        def __init__(self, v):
            self.v = v

    Again = tarvex._wrap_memo_type(_Again, id="newclass.Again", py_init_vars=["v"])
    assert sorted(x.v for x in tarvex.find(Again)) == values


def test_an_instance_placed_elsewhere_by_its_constructor_is_tagged_there(workspace):
    # Each instance made in the current prefix first, some moved on by set_prefix.
    plan = ["p", "q", "p", "q", "q", "p"]
    for i, where in enumerate(plan):
        obj = make(Placed, i) if where == "p" else Placed(i, where)
        if where == "q":
            tarvex.tags(obj).add("kept")
        assert tarvex._get_prefix_of(obj)[0] == where
        del obj
    tarvex.commit()
    assert found(Placed, "p") == [i for i, where in enumerate(plan) if where == "p"]
    assert found(Placed, "q") == [i for i, where in enumerate(plan) if where == "q"]


def test_a_scoped_type_finds_its_prefix_again_in_each_workspace(tmp_path):
    # Each workspace root has its own "elsewhere", a prefix of another id.
    seen = []
    try:
        for round_ in range(3):
            tarvex._init(path=str(tmp_path / f"w{round_}"))
            tarvex.open("p")
            for i in range(2):
                scoped, plain = make(Scoped, f"s{round_}.{i}"), make(Kind, f"k{round_}.{i}")
                assert tarvex._get_prefix_of(scoped)[0] == "elsewhere"
                assert tarvex._get_prefix_of(plain)[0] == "p"
                seen.append((tarvex._get_prefix_of(scoped), tarvex._get_prefix_of(plain)))
                del scoped, plain
            tarvex.commit()
            assert found(Scoped, "elsewhere") == [f"s{round_}.0", f"s{round_}.1"]
            assert found(Kind, "p") == [f"k{round_}.0", f"k{round_}.1"]
            tarvex.close()
    finally:
        tarvex.close()
    # Within a round both instances went to the same prefixes; each round to new ones.
    assert len({ids for ids in seen}) == 3
