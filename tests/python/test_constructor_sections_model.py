"""Constructors that begin and end atomic sections around their own instance,
store it, tag it and refuse it, inside the program's sections, the sections then
ended in or out of order: what queries find after each end, and what the target
the instance held is left with, against a plain model."""

import gc
import random

import pytest

import tarvex
from conftest import exactly


class _Target:
    def __init__(self):
        self.v = 1


Target = tarvex._wrap_memo_type(_Target, id="ctormodel.Target")


class _Holder:
    def __init__(self):
        self.value = None


Holder = tarvex._wrap_memo_type(_Holder, id="ctormodel.Holder")


class _Made:
    """Runs its steps on itself (see STEPS) and raises KeyError at "raise"."""

    def __init__(self, target, holder, steps, sections):
        for step in steps:
            if step == "value":
                self.value = target
            elif step == "list":
                self.items = [target, "long text " * 20]
            elif step == "dict":
                self.d = {"k": target}
            elif step == "none":
                self.value = None
            elif step == "begin":
                sections.append(tarvex.begin_atomic())
            elif step in ("cancel", "approve"):
                section = sections.pop()
                section.cancel() if step == "cancel" else section.close()
            elif step == "materialize":
                tarvex.materialized(self)
            elif step == "tag":
                tarvex.tags(self).add("red")
            elif step == "find":
                len(tarvex.find("red"))
            elif step == "link":
                holder.value = self
            else:
                raise KeyError("refused")


Made = tarvex._wrap_memo_type(_Made, id="ctormodel.Made", py_init_vars=["value", "items", "d"])

STEPS = ["value", "list", "dict", "none", "begin", "cancel", "approve", "materialize", "tag", "find", "link"]
WEIGHTS = [1, 1, 1, 1, 4, 1, 1, 1, 2, 1, 1]
TOUCHING = {"value", "list", "dict", "none", "materialize", "tag", "link"}


class Model:
    """The program's open sections (ids, innermost last); the instance's record
    and its tag, each with the sections open when it was made: a cancel that
    ends one of those still open takes it back."""

    def __init__(self, open_sections):
        self.open = list(open_sections)
        self.record = None  # the owner sections, once stored
        self.tags = []  # the owner sections of each tag given
        self.gone = False  # refused, or its record taken back

    def store(self):
        if self.record is None:
            self.record = set(self.open)

    def end(self, index, cancel):
        ended = set(self.open[index:])
        del self.open[index:]
        if not cancel:
            return
        if self.record is not None and self.record & ended:
            self.gone = True
        self.tags = [owners for owners in self.tags if not owners & ended]

    def found(self):
        alive = self.record is not None and not self.gone
        return [int(alive), int(alive and bool(self.tags))]


def counts():
    return [len(tarvex.find(Made)), len(tarvex.find("red"))]


def run_program(rng, target, holder):
    sections = []  # (id, section), innermost last
    next_id = iter(range(1000))
    for _ in range(rng.choices([0, 1, 2], weights=[5, 3, 2])[0]):
        sections.append((next(next_id), tarvex.begin_atomic()))
    model = Model([sid for sid, _ in sections])
    # Sections and tags more often than the rest: refusals inside nested sections.
    steps = rng.choices(STEPS, weights=WEIGHTS, k=rng.randint(1, 9))
    if rng.random() < 0.3:
        # Stored first: what the sections begun next take back, it survives.
        steps.insert(0, rng.choice(["tag", "materialize"]))
    if rng.random() < 0.5:
        # A refused instance another object links to is kept by that link (and
        # found by its type once a flush applied it): not this model's.
        steps = [step for step in steps if step != "link"] + ["raise"]
    # The constructor ends only sections it began itself, and nests three deep at most.
    plan, own = [], 0
    for step in steps:
        if step in ("cancel", "approve") and own == 0:
            continue
        if step == "begin" and len(model.open) + own >= 3:
            continue
        own += {"begin": 1, "cancel": -1, "approve": -1}.get(step, 0)
        plan.append(step)
    # One that returns ends its own sections first: its type is tagged as it
    # returns, and a section left open would take that back with its cancel
    # while the record made before it stays.
    if plan[-1:] != ["raise"]:
        plan += [rng.choice(["cancel", "approve"]) for _ in range(own)]
    # What the constructor does, as the model sees it: it stops at the first step
    # that touches an instance whose record a cancel took back.
    expect, opened = "made", []
    for step in plan:
        if step in TOUCHING and model.gone:
            expect = "expired"
            break
        if step == "raise":
            expect = "refused"
            break
        if step == "begin":
            sid = next(next_id)
            model.open.append(sid)
            opened.append(sid)
        elif step in ("cancel", "approve"):
            opened.pop()
            model.end(len(model.open) - 1, step == "cancel")
        elif step in ("materialize", "link"):
            model.store()
        elif step == "tag":
            model.store()
            model.tags.append(set(model.open))
    if expect == "made" and model.gone:
        expect = "expired"
    if expect == "made":
        model.store()
    else:
        model.gone = True
    live = [section for _, section in sections]
    made = None
    ended = False
    try:
        if expect == "refused":
            with pytest.raises(KeyError):
                Made(target, holder, plan, live)
        elif expect == "expired":
            with exactly(tarvex.ReferenceError, "Memo instance expired"):
                Made(target, holder, plan, live)
        else:
            made = Made(target, holder, plan, live)
        sections = list(zip([sid for sid, _ in sections] + opened, live))
        assert [sid for sid, _ in sections] == model.open
        # The rest ends innermost first half the time, else an enclosing one first.
        while sections:
            assert counts() == model.found(), (plan, model.open, model.record, model.tags, model.gone)
            index = len(sections) - 1 if rng.random() < 0.5 else rng.randrange(len(sections))
            cancel = rng.random() < 0.5
            _, section = sections[index]
            section.cancel() if cancel else section.close()
            model.end(index, cancel)
            # Those inside it ended with it; the program lets go of them too.
            for _, inner in reversed(sections[index + 1 :]):
                inner.cancel() if rng.random() < 0.5 else inner.close()
            del sections[index:]
        ended = True
        assert counts() == model.found(), (plan, model.open, model.record, model.tags, model.gone)
    finally:
        # A failure leaves no section open for the workspace's close.
        for section in reversed(live if not ended else []):
            try:
                section.cancel()
            except RuntimeError:
                pass
    if made is not None and model.found()[1]:
        tarvex.tags(made).remove("red")
    del made
    holder.value = None
    gc.collect()
    tarvex.commit()
    assert counts() == [0, 0], (plan, model.record, model.gone)
    assert tarvex.getrefcount(target) == 1, plan


@pytest.mark.parametrize("seed", range(4))
def test_constructors_ending_their_sections_in_and_out_of_order_agree_with_a_model(workspace, seed):
    rng = random.Random(seed)
    target = Target()
    holder = Holder()
    tarvex.tags(target).add("all")
    tarvex.tags(holder).add("all")
    tarvex.commit()
    for _ in range(100):
        run_program(rng, target, holder)
