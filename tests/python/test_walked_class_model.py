"""A seeded model of walks over records of several classes in two prefixes, with
a small language cache, so that most wrappers a walk yields are made anew from
their records. Between walks: classes declared (subclasses among them), objects
made (placed in their prefix by set_prefix), changed and let go of (tag and
index entry removed), sections (nested) approved or cancelled, commits,
a close and reopen, snapshots read beside the head. Every walk must name the
class and the value a plain model holds."""

import gc
import os
import random

import tarvex
from memo_factory import fields, memo_type

STEPS = int(os.environ.get("TVX_WALKED_CLASS_MODEL_STEPS", "120"))
SEEDS = [int(s) for s in os.environ.get("TVX_WALKED_CLASS_MODEL_SEEDS", "3,11").split(",")]
CACHE = 128
PREFIXES = ("p", "q")

Holder = memo_type("ClassModelHolder", fields("index"))


def _placed_init(self, value, where):
    tarvex.set_prefix(self, where)
    self.value = value


def declare(name, base=None):
    if base is None:
        return memo_type(name, _placed_init)
    return tarvex._wrap_memo_type(type(name, (base,), {"__module__": "factorytypes"}))


def commit():
    for prefix in PREFIXES:
        tarvex.commit(prefix)


class Model:
    """Per prefix: key -> (class name, value) of the objects it holds."""

    def __init__(self):
        self.objects = {p: {} for p in PREFIXES}

    def copy(self):
        other = Model()
        other.objects = {p: dict(d) for p, d in self.objects.items()}
        return other


class Store:
    """The open workspace: each prefix's index of its objects by key."""

    def __init__(self, root):
        self.root = root
        self.open()

    def open(self):
        tarvex._init(path=self.root, config={"lang_cache_size": CACHE})
        self.indexes = {}
        for prefix in PREFIXES:
            tarvex.open(prefix)
            holders = list(tarvex.find(Holder, prefix=prefix))
            if holders:
                self.indexes[prefix] = holders[0]
            else:
                holder = Holder(tarvex.index())
                tarvex.tags(holder).add("holder")
                self.indexes[prefix] = holder
        commit()

    def index(self, prefix):
        return self.indexes[prefix].index

    def reopen(self):
        self.indexes = {}
        gc.collect()
        tarvex.close()
        self.open()


def described(objects):
    return sorted((type(x).__name__, x.value) for x in objects)


def walk_checks(rnd, prefix, model_objects, classes, subclasses, find, index=None):
    """Walks of the tag, of a class or two and of the index, against the model."""
    expected = sorted(model_objects.values())
    assert described(find(("m",), prefix=prefix)) == expected
    for cls in rnd.sample(classes, min(2, len(classes))):
        names = {cls.__name__} | subclasses.get(cls.__name__, set())
        assert described(find(cls, "m", prefix=prefix)) == [e for e in expected if e[0] in names]
    if index is not None:
        assert described(index.select()) == expected


def run_model(root, seed, sections):
    rnd = random.Random(seed)
    tag = f"s{seed}"
    base = declare(f"ClassModelBase{tag}")
    classes = [
        declare(f"ClassModelA{tag}"),
        base,
        declare(f"ClassModelSub{tag}", base),
    ]
    subclasses = {base.__name__: {classes[2].__name__}}
    store = Store(root)
    model = Model()
    committed = model.copy()
    snapshots = []  # (snapshot, committed model then)
    keys = iter(range(1, 1 << 30))
    declared = 0

    def make(prefix, cls, count):
        index = store.index(prefix)
        for _ in range(count):
            key = next(keys)
            value = rnd.randrange(1000)
            x = cls(value, prefix)
            tarvex.tags(x).add("m")
            index.add(key, x)
            model.objects[prefix][key] = (cls.__name__, value)
        del x

    def pick(prefix):
        keys_here = sorted(model.objects[prefix])
        return rnd.choice(keys_here) if keys_here else None

    def lookup(prefix, key):
        # Found through the index: a walk of its own, of one key.
        found = list(store.index(prefix).select(key, key))
        assert len(found) == 1
        return found[0]

    def picked(prefix):
        # One to six of the prefix's records by key, each found as it is asked for.
        for _ in range(rnd.randint(1, 6)):
            key = pick(prefix)
            if key is None:
                return
            yield key, lookup(prefix, key)

    for prefix in PREFIXES:
        make(prefix, rnd.choice(classes), 150)
    commit()

    for step in range(STEPS):
        op = rnd.random()
        prefix = rnd.choice(PREFIXES)
        if op < 0.18:
            make(prefix, rnd.choice(classes), rnd.randint(1, 60))
        elif op < 0.3:
            for key, x in picked(prefix):
                x.value = rnd.randrange(1000)
                model.objects[prefix][key] = (type(x).__name__, x.value)
                del x
        elif op < 0.38:
            for key, x in picked(prefix):
                store.index(prefix).remove(key, x)
                # Unreferenced now: the record goes with its last wrapper.
                tarvex.tags(x).remove("m")
                del x, model.objects[prefix][key]
        elif op < 0.45:
            # A class declared now: its class record is made by its first object.
            declared += 1
            parent = rnd.choice([None, base])
            cls = declare(f"ClassModelNew{tag}n{declared}", parent)
            if parent is base:
                subclasses[base.__name__].add(cls.__name__)
            classes.append(cls)
            make(prefix, cls, rnd.randint(1, 20))
        elif op < 0.58:
            if len(sections) < 2 and rnd.random() < 0.6:
                sections.append((tarvex.begin_atomic(), model.copy()))
            elif sections:
                section, before = sections.pop()
                if rnd.random() < 0.5:
                    section.cancel()
                    model = before
                else:
                    section.close()
        elif op < 0.66:
            if not sections:
                commit()
                committed = model.copy()
                if rnd.random() < 0.4 and len(snapshots) < 2:
                    snapshots.append((tarvex.snapshot(), committed.copy()))
        elif op < 0.7:
            if not sections:
                commit()
                committed = model.copy()
                for view, _ in snapshots:
                    view.close()
                snapshots.clear()
                store.reopen()
        elif op < 0.75:
            gc.collect()
            tarvex.clear_cache()
        elif op < 0.8 and snapshots:
            view, then = rnd.choice(snapshots)
            p = rnd.choice(PREFIXES)
            walk_checks(rnd, p, then.objects[p], classes, subclasses, view.find)
        else:
            # Both prefixes in turn: the class of one names nothing in the other.
            for p in rnd.sample(PREFIXES, 2):
                walk_checks(rnd, p, model.objects[p], classes, subclasses, tarvex.find, store.index(p))
        if step % 10 == 9:
            for p in PREFIXES:
                walk_checks(rnd, p, model.objects[p], classes, subclasses, tarvex.find, store.index(p))

    while sections:
        sections.pop()[0].close()
    for view, _ in snapshots:
        view.close()
    commit()
    store.reopen()
    for p in PREFIXES:
        walk_checks(rnd, p, model.objects[p], classes, subclasses, tarvex.find, store.index(p))


def test_walks_over_classes_in_two_prefixes_follow_a_plain_model(tmp_path):
    sections = []  # (section, model before it)
    try:
        for seed in SEEDS:
            root = tmp_path / f"seed{seed}"
            root.mkdir()
            run_model(str(root), seed, sections)
            tarvex.close()
    finally:
        # A failure leaves no section to later tests.
        while sections:
            sections.pop()[0].cancel()
        tarvex.close()
