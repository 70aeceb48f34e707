"""Reference counts across atomic sections: once the outermost section ends,
getrefcount and delete see what a commit would leave, whatever collections held
an object and were replaced inside it."""

import random

import pytest

import tarvex
from memo_classes import Box

# The shapes a holder's value takes; each holds its targets once.
SHAPES = {
    "none": lambda targets: None,
    "ref": lambda targets: targets[0] if targets else None,
    "list": lambda targets: list(targets),
    "tuple": lambda targets: tuple(targets),
    "dict": lambda targets: {f"k{i}": t for i, t in enumerate(targets)},
    "dict_keys": lambda targets: {t: 1 for t in targets},
    "set": lambda targets: set(targets),
}


@pytest.mark.parametrize("shape", ["list", "tuple", "dict", "dict_keys", "set"])
def test_a_collection_replaced_inside_a_section(workspace, shape):
    o1, o2 = Box(1), Box(2)
    tarvex.tags(o1).add("all")
    tarvex.tags(o2).add("all")
    section = tarvex.begin_atomic()
    o1.value = SHAPES[shape]([o2])
    o1.value = None
    section.close()
    assert tarvex.getrefcount(o2) == 1
    tarvex.tags(o2).remove("all")
    assert tarvex.getrefcount(o2) == 0
    tarvex.delete(o2)
    tarvex.commit()
    assert tarvex.getrefcount(o1) == 1


@pytest.mark.parametrize("shape", ["list", "dict", "set"])
def test_a_collection_replaced_in_a_nested_section(workspace, shape):
    o1, o2 = Box(1), Box(2)
    tarvex.tags(o1).add("all")
    tarvex.tags(o2).add("all")
    outer = tarvex.begin_atomic()
    inner = tarvex.begin_atomic()
    o1.value = SHAPES[shape]([o2])
    inner.close()
    o1.value = None
    outer.close()
    assert tarvex.getrefcount(o2) == 1


def test_a_collection_made_before_the_section_and_replaced_in_it(workspace):
    o1, o2 = Box(1), Box(2)
    tarvex.tags(o2).add("all")
    o1.value = [o2]
    held = o1.value
    tarvex.commit()
    section = tarvex.begin_atomic()
    held.append(o2)
    o1.value = None
    del held
    section.close()
    assert tarvex.getrefcount(o2) == 1


class _Refused:
    """Holds `value`, runs its steps ("begin": a section of its own, "replace":
    the value replaced) and raises; the caller ends the sections it left open."""

    def __init__(self, value, steps, sections):
        self.value = value
        for step in steps:
            if step == "begin":
                sections.append(tarvex.begin_atomic())
            else:
                self.value = None
        raise KeyError("refused")


Refused = tarvex._wrap_memo_type(_Refused, id="refcounts.Refused", py_init_vars=["value"])

# (the constructor's steps, how the caller ends its sections, innermost first)
REFUSED_SECTIONS = [
    (["begin"], ["cancel"]),
    (["begin"], ["approve"]),
    (["begin", "replace"], ["cancel"]),
    (["begin", "replace"], ["approve"]),
    (["begin", "begin", "replace"], ["cancel", "cancel"]),
    (["begin", "begin", "replace"], ["cancel", "approve"]),
    (["begin", "begin", "replace"], ["approve", "cancel"]),
    (["begin", "replace", "begin"], ["cancel", "cancel"]),
    (["begin", "replace", "begin"], ["approve", "cancel"]),
    (["replace", "begin"], ["cancel"]),
]


# The values of a refused instance are let go with it; those kept at the begin of
# a section it left open come back with that section's cancel, still its own:
# the cancel lets them go again, the collections among them at once, as the
# same refusal outside a section does.
@pytest.mark.parametrize("shape", ["list", "tuple", "dict", "dict_keys", "set"])
@pytest.mark.parametrize("steps, ends", REFUSED_SECTIONS)
@pytest.mark.parametrize("outer", [None, "approve", "cancel"])
def test_a_collection_of_a_refused_instance_is_let_go_when_its_sections_end(workspace, shape, steps, ends, outer):
    target = Box(1)
    tarvex.tags(target).add("all")
    tarvex.commit()
    sections = [tarvex.begin_atomic()] if outer else []
    try:
        with pytest.raises(KeyError):
            Refused(SHAPES[shape]([target]), steps, sections)
        for end in ends + ([outer] if outer else []):
            section = sections.pop()
            section.cancel() if end == "cancel" else section.close()
            if not sections:
                assert tarvex.getrefcount(target) == 1, end
    finally:
        # A failure leaves no section open for the workspace's close.
        while sections:
            sections.pop().cancel()
    tarvex.tags(target).remove("all")
    tarvex.delete(target)
    tarvex.commit()



class _StoredInside:
    """Holds `target` (alone, in a list, and a long text beside), begins a section
    of its own, gets its record inside it (`store`; "returned" and "never": none
    before it returns), and returns or raises."""

    def __init__(self, target, store, refuse, sections, holder):
        self.value = target
        self.items = [target, "x" * 100]
        sections.append(tarvex.begin_atomic())
        if store == "materialized":
            tarvex.materialized(self)
        elif store == "tagged":
            tarvex.tags(self).add("mine")
            len(tarvex.find("mine"))
        elif store == "linked":
            holder.value = self
        if refuse:
            raise KeyError("refused")


StoredInside = tarvex._wrap_memo_type(_StoredInside, id="refcounts.StoredInside", py_init_vars=["value", "items"])


# An instance whose record is made inside a section it began, the values it
# held at that begin handed to the record: the section's cancel takes the record
# back and brings those values back owned by no one, so it lets them go.
@pytest.mark.parametrize(
    "store, refuse",
    [("materialized", False), ("materialized", True), ("tagged", False), ("tagged", True), ("linked", False),
     ("linked", True), ("returned", False), ("never", True)],
)
def test_values_an_instance_held_when_its_section_began_go_with_the_cancel_of_its_record(workspace, store, refuse):
    target = Box(1)
    holder = Box(None)
    tarvex.tags(target).add("all")
    tarvex.tags(holder).add("all")
    tarvex.commit()
    sections = []
    try:
        if refuse:
            with pytest.raises(KeyError):
                StoredInside(target, store, refuse, sections, holder)
        else:
            made = StoredInside(target, store, refuse, sections, holder)
            assert tarvex.getrefcount(target) == 3
            del made
        sections.pop().cancel()
    finally:
        while sections:
            sections.pop().cancel()
    assert holder.value is None
    assert tarvex.getrefcount(target) == 1
    tarvex.tags(target).remove("all")
    tarvex.delete(target)
    tarvex.commit()


class Model:
    """The expected count of each target: its tag, plus one for each holder
    whose value holds it."""

    def __init__(self, holders, targets):
        self.holders, self.targets = holders, targets
        self.values = {id(h): [] for h in holders}

    def count(self, target):
        return 1 + sum(target in held for held in self.values.values())

    def copy(self):
        return {k: list(v) for k, v in self.values.items()}


@pytest.mark.parametrize("seed", range(8))
def test_counts_follow_a_model_through_random_sections(workspace, seed):
    rng = random.Random(seed)
    targets = [Box(f"t{i}") for i in range(3)]
    holders = [Box(f"h{i}") for i in range(3)]
    for t in targets:
        tarvex.tags(t).add("all")
    model = Model(holders, targets)
    sections = []  # (section, the model's values when it began)
    for step in range(40):
        action = rng.choice(["assign", "assign", "assign", "begin", "close", "cancel", "commit"])
        if action == "assign":
            holder = rng.choice(holders)
            shape = rng.choice(list(SHAPES))
            chosen = rng.sample(targets, rng.randint(0, len(targets)))
            if shape == "ref":
                chosen = chosen[:1]
            elif shape == "none":
                chosen = []
            holder.value = SHAPES[shape](chosen)
            model.values[id(holder)] = chosen
        elif action == "begin" and len(sections) < 3:
            sections.append((tarvex.begin_atomic(), model.copy()))
        elif action == "close" and sections:
            sections.pop()[0].close()
        elif action == "cancel" and sections:
            section, values = sections.pop()
            section.cancel()
            model.values = values
        elif action == "commit" and not sections:
            tarvex.commit()
        if not sections:
            counts = [tarvex.getrefcount(t) for t in targets]
            assert counts == [model.count(t) for t in targets], (seed, step, action)
    while sections:
        sections.pop()[0].close()
    # Every holder let go inside a section: each target is left with its tag only,
    # and can be deleted once that goes.
    section = tarvex.begin_atomic()
    for holder in holders:
        holder.value = None
    section.close()
    for t in targets:
        assert tarvex.getrefcount(t) == 1
        tarvex.tags(t).remove("all")
        tarvex.delete(t)
    tarvex.commit()
