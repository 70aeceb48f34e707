"""A seeded random program that makes, changes, tags, deletes and commits memo
objects, inside and outside nested atomic sections, checked against a plain model
after every step, and by a reader in a new process at a few commit points."""

import copy
import gc
import json
import os
import random
import sys

import pytest

import tarvex
from conftest import exactly, on_threads

NAMES = ["a", "b", "c", "d", "e", "f"]
TAGS = ["red", "green", "blue"]

# What a constructor read back that differs from what it had just assigned.
MISREADS = []
# How the constructor replayed last ended the program's section ("approve" or
# "cancel"), if it did.
OUTER_ENDS = []
# The sections of its own a failing constructor left open, which its caller
# cancels once the constructor has gone.
LEFT_OPEN = []


class Refused(Exception):
    """What a constructor raises on purpose after its assignments."""


class NewLeaf:
    """A value a constructor makes itself: a Leaf of `value`; keeps only its id."""

    def __init__(self, value):
        self.value = value
        self.uid = None

    def make(self):
        leaf = Leaf(self.value)
        self.uid = tarvex.uuid(leaf)
        return leaf


def run_script(obj, script):
    """Applies the steps of a constructor: ("set", name, value), ("del", name),
    ("read", name), ("tag", tag), ("link", other, name) (other.name = the object
    still in its constructor), ("begin",), ("approve",) and ("cancel",) (a
    section of the constructor's own), ("raise",) and ("overflow", name)."""
    assigned = {}
    sections = []
    try:
        run_steps(obj, script, assigned, sections)
    except tarvex.ReferenceError:
        # A value a cancel took back, handed over: refused as its reads are.
        LEFT_OPEN.extend(sections)
        raise


def run_steps(obj, script, assigned, sections):
    for step in script:
        kind = step[0]
        if kind == "begin":
            sections.append((tarvex.begin_atomic(), dict(assigned)))
        elif kind == "approve":
            sections.pop()[0].close()
        elif kind == "cancel":
            # What the constructor reads from here on is what it had at the begin.
            section, kept = sections.pop()
            section.cancel()
            assigned.clear()
            assigned.update(kept)
        elif kind == "outer":
            # The caller's section, which the construction began inside.
            if step[1] == "cancel":
                step[2].cancel()
                assigned.clear()
            else:
                step[2].close()
        elif kind == "set":
            value = step[2].make() if isinstance(step[2], NewLeaf) else step[2]
            setattr(obj, step[1], value)
            assigned[step[1]] = plain(value)
            del value
        elif kind == "del":
            delattr(obj, step[1])
            del assigned[step[1]]
        elif kind == "read":
            seen = plain(getattr(obj, step[1]))
            if seen != assigned[step[1]]:
                MISREADS.append((type(obj).__name__, step[1], seen, assigned[step[1]]))
        elif kind == "tag":
            tarvex.tags(obj).add(step[1])
        elif kind == "link":
            setattr(step[1], step[2], obj)
        elif kind == "raise":
            LEFT_OPEN.extend(sections)
            raise Refused("refused after its assignments")
        else:
            LEFT_OPEN.extend(sections)
            setattr(obj, step[1], 2**64)


class _Leaf:
    def __init__(self, v):
        self.v = v


class _Shape:
    def __init__(self, script):
        run_script(self, script)


Leaf = tarvex._wrap_memo_type(_Leaf, id="making.Leaf", py_init_vars=["v"])
Shape = tarvex._wrap_memo_type(_Shape, id="making.Shape", py_init_vars=["a", "b", "c"])


class _Solid(Shape):
    def __init__(self, script, own):
        super().__init__(script)
        run_script(self, own)


class _Note:
    def __init__(self, script):
        run_script(self, script)


Solid = tarvex._wrap_memo_type(_Solid, id="making.Solid", py_init_vars=["a", "b", "c"])
Note = tarvex._wrap_memo_type(_Note, id="making.Note")

CLASSES = {"Leaf": Leaf, "Shape": Shape, "Solid": Solid, "Note": Note}
NAME_OF = {cls: name for name, cls in CLASSES.items()}
# The classes whose `find` yields an instance of each: its own and its bases.
FOUND_BY = {"Leaf": {"Leaf"}, "Shape": {"Shape"}, "Solid": {"Solid", "Shape"}, "Note": {"Note"}, "Failed": set()}
QUERIES = [[name] for name in CLASSES] + [[tag] for tag in TAGS] + [["Shape", "red"], ["Note", "green"]]


def plain(value):
    """A value as JSON that keeps kinds apart (True and 1, a list and a tuple)."""
    if value is None:
        return None
    if type(value) in NAME_OF:
        return ["obj", tarvex.uuid(value)]
    if isinstance(value, bool):
        return ["bool", value]
    if isinstance(value, int):
        return ["int", value]
    if isinstance(value, float):
        return ["float", value.hex()]
    if isinstance(value, str):
        return ["str", value]
    if isinstance(value, bytes):
        return ["bytes", value.hex()]
    if isinstance(value, (tuple, tarvex.types.Tuple)):
        return ["tuple", [plain(item) for item in value]]
    if isinstance(value, (list, tarvex.types.List)):
        return ["list", [plain(item) for item in value]]
    if isinstance(value, (dict, tarvex.types.Dict)):
        return ["dict", sorted([key, plain(item)] for key, item in dict(value).items())]
    raise AssertionError(f"unexpected value {value!r}")


def plain_attrs(obj):
    return {name: plain(getattr(obj, name)) for name in NAMES + ["v"] if hasattr(obj, name)}


def query_terms(query):
    return [CLASSES.get(term, term) for term in query]


def seen_state(uids):
    """What the open prefix holds: the attributes of the objects `uids`, and the
    ids each query finds (in the order found: a repeat shows)."""
    objects = {}
    for uid in uids:
        obj = tarvex.fetch(uid)
        objects[uid] = {"cls": NAME_OF[type(obj)], "attrs": plain_attrs(obj)}
        del obj
    found = {" ".join(query): sorted(map(tarvex.uuid, tarvex.find(*query_terms(query)))) for query in QUERIES}
    return {"objects": objects, "found": found}


# Reads the expected state written by the test and prints what the prefix holds.
CHILD_CHECK = """
import json, sys
import tarvex
import test_making_model as m
want = json.load(open(sys.argv[1]))
tarvex._init(path=".")
tarvex.open("p", "r")
print(json.dumps(m.seen_state(sorted(want["objects"]))))
"""


def refs_in(value):
    """The ids of the memo objects a plain value holds, once per occurrence."""
    if not isinstance(value, list):
        return []
    if value[0] == "obj":
        return [value[1]]
    if value[0] in ("list", "tuple"):
        return [uid for item in value[1] for uid in refs_in(item)]
    if value[0] == "dict":
        return [uid for _, item in value[1] for uid in refs_in(item)]
    return []


class Model:
    """The objects the store may hold, by id: class, attributes as plain values and
    tags; the Python objects the program holds; the sections open."""

    def __init__(self):
        self.objects = {}
        self.held = {}
        self.sections = []  # (section, objects, held ids) as they were when it began
        self.steady = None  # sys.getrefcount of a held object after a commit
        self.failed = 0  # constructors that failed after they were stored
        self.queued = set()  # objects tagged since the tags were last applied
        # Whether constructors also cancel their own sections, nest them and end
        # them in constructors that fail.
        self.cancels = False

    def apply_tags(self):
        """Applies the queued tags (every query does). A queued tag does not keep
        an object the program no longer holds when its last object reference
        goes: the object is dropped and the tag lost. Until that keeps it, the
        program applies its tags before it lets go of such an object."""
        len(tarvex.find(TAGS[0]))
        self.queued.clear()

    def add(self, uid, cls, attrs):
        self.objects[uid] = {"cls": cls, "attrs": attrs, "tags": set()}

    def counts(self, among):
        """Stored references to each object: its tags and the members of `among`."""
        counts = {uid: len(obj["tags"]) for uid, obj in self.objects.items()}
        for uid in among:
            for ref in (r for value in self.objects[uid]["attrs"].values() for r in refs_in(value)):
                counts[ref] += 1
        return counts

    def kept(self):
        """The objects the store must keep: held, tagged or referenced from a kept one.
        The others are dropped once nothing in memory holds them."""
        alive = set(self.objects)
        counts = self.counts(alive)
        dropping = [uid for uid in alive if counts[uid] == 0 and uid not in self.held]
        while dropping:
            uid = dropping.pop()
            alive.discard(uid)
            for ref in (r for value in self.objects[uid]["attrs"].values() for r in refs_in(value)):
                counts[ref] -= 1
                if counts[ref] == 0 and ref not in self.held and ref in alive:
                    dropping.append(ref)
        return alive

    def refcounts(self):
        """The store's count of references to each object where the model can tell it:
        the objects that may still wait for their drop do not refer to it."""
        low, high = self.counts(self.kept()), self.counts(self.objects)
        return {uid: count for uid, count in low.items() if count == high[uid]}

    def found(self, query, among):
        classes = [term for term in query if term in CLASSES]
        tags = [term for term in query if term not in CLASSES]
        return {
            uid
            for uid in among
            if all(c in FOUND_BY[self.objects[uid]["cls"]] for c in classes)
            and all(t in self.objects[uid]["tags"] for t in tags)
        }

    def settled(self):
        """The state a commit leaves once the dropped objects are gone."""
        keep = self.kept()
        self.objects = {uid: obj for uid, obj in self.objects.items() if uid in keep}
        return {
            "objects": {uid: {"cls": obj["cls"], "attrs": obj["attrs"]} for uid, obj in self.objects.items()},
            "found": {" ".join(q): sorted(self.found(q, self.objects)) for q in QUERIES},
        }


# ---- values ----


def random_scalar(rng):
    kind = rng.randrange(9)
    if kind == 0:
        return ["int", rng.randrange(-1000, 1000)]
    if kind == 1:
        return ["int", rng.choice([2**63 - 1, -(2**63), 2**40 + rng.randrange(1000), -(2**62) - rng.randrange(9)])]
    if kind == 2:
        return ["float", rng.choice([rng.uniform(-1e9, 1e9), 0.0, -0.0, 1e-300, float("inf")]).hex()]
    if kind == 3:
        return ["str", "".join(rng.choices("abcxyz\u00e9\u4e2d", k=rng.randrange(0, 12)))]
    if kind == 4:
        return ["str", "long text " * rng.randrange(30, 400)]
    if kind == 5:
        return ["bytes", rng.randbytes(rng.choice([0, 5, 300, 5000])).hex()]
    if kind == 6:
        return None
    if kind == 7:
        return ["bool", rng.random() < 0.5]
    return ["int", rng.choice([0, 1, -1])]


def random_value(rng, model, new_leaf=True):
    """A plain value; ["new", scalar] asks for a Leaf made on the spot."""
    roll = rng.random()
    if roll < 0.1 and new_leaf:
        return ["new", random_scalar(rng)]
    if roll < 0.22 and model.held:
        return ["obj", rng.choice(list(model.held))]
    if roll < 0.37:
        items = [random_value(rng, model, new_leaf=False) for _ in range(rng.randrange(0, 4))]
        kind = rng.choice(["list", "tuple", "dict"])
        if kind == "dict":
            return ["dict", sorted([f"k{i}", item] for i, item in enumerate(items))]
        return [kind, items]
    return random_scalar(rng)


def value_of(value, model):
    """The Python value of a plain one; the memo objects it names are held ones."""
    if value is None:
        return None
    kind, data = value
    if kind == "new":
        return NewLeaf(value_of(data, model))
    if kind == "obj":
        return model.held[data]
    if kind == "float":
        return float.fromhex(data)
    if kind == "bytes":
        return bytes.fromhex(data)
    if kind == "list":
        return [value_of(item, model) for item in data]
    if kind == "tuple":
        return tuple(value_of(item, model) for item in data)
    if kind == "dict":
        return {key: value_of(item, model) for key, item in data}
    return data


def random_script(rng, model, failing, links, outer=False):
    """1-6 assignments, some of one name twice, with deletions, reads, tags and
    (`links`) hand-overs of the object to a held one between; a failing script ends
    in a refusal or in a value too big to store. With `outer`, the script may end
    the program's innermost section."""
    script, assigned = [], []
    for _ in range(rng.randint(1, 6)):
        name = rng.choice(assigned) if assigned and rng.random() < 0.25 else rng.choice(NAMES)
        script.append(["set", name, random_value(rng, model)])
        if name not in assigned:
            assigned.append(name)
        if rng.random() < 0.3:
            script.append(["read", rng.choice(assigned)])
        if rng.random() < 0.15:
            gone = assigned.pop(rng.randrange(len(assigned)))
            script.append(["del", gone])
            if not assigned:
                break
        if rng.random() < 0.08:
            script.append(["tag", rng.choice(TAGS)])
        if rng.random() < 0.06 and model.held and links:
            script.append(["link", rng.choice(list(model.held)), rng.choice(NAMES)])
    if model.cancels:
        if rng.random() < 0.25:
            script = with_sections(rng, script)
        if outer and model.sections and rng.random() < 0.6:
            script = with_outer_end(rng, model, script)
    elif not failing and rng.random() < 0.2:
        # A section of the constructor's own around some of its steps: begun
        # inside, approved before it returns. Not around a tag or a hand-over,
        # which store the object before it returns.
        start = rng.randrange(len(script) + 1)
        end = rng.randrange(start, len(script) + 1)
        if not any(step[0] in ("tag", "link") for step in script[start:end]):
            script = script[:start] + [["begin"]] + script[start:end] + [["approve"]] + script[end:]
    if failing and outer and model.cancels and rng.random() < 0.3:
        # A section of its own still open when it fails, which the caller
        # cancels: the instance may be let go inside the section or after it. Only
        # in the first script of a constructor. A tag before it stores the
        # instance: the refusal takes its tags back inside the section, and the
        # cancel must not bring them back.
        script.append(["begin"])
        for _ in range(rng.randint(0, 2)):
            script.append(["set", rng.choice(NAMES), random_value(rng, model)])
    if failing:
        script.append(["raise"] if rng.random() < 0.6 else ["overflow", rng.choice(NAMES)])
    return script


def with_sections(rng, script):
    """The script with a section of the constructor's own around some of its
    steps, perhaps another inside it, each begun inside and approved or cancelled
    before it returns; not around a tag or a hand-over, which store the object
    before it returns. A cancel that would leave a later step without the name it
    reads or deletes is an approval instead."""
    start = rng.randrange(len(script) + 1)
    end = rng.randrange(start, len(script) + 1)
    if any(step[0] in ("tag", "link") for step in script[start:end]):
        return script
    inner = script[start:end]
    if inner and rng.random() < 0.4:
        a = rng.randrange(len(inner) + 1)
        b = rng.randrange(a, len(inner) + 1)
        inner = inner[:a] + [["begin"]] + inner[a:b] + [[rng.choice(["approve", "cancel"])]] + inner[b:]
    made = script[:start] + [["begin"]] + inner + [[rng.choice(["approve", "cancel"])]] + script[end:]
    while not names_hold(made):
        last = max(i for i, step in enumerate(made) if step[0] == "cancel")
        made[last] = ["approve"]
    return made


def with_outer_end(rng, model, script):
    """The script approving or cancelling the program's innermost section at a
    step outside its own sections, after no tag or hand-over (which store the
    object inside that section). A cancel takes back all the constructor did
    before it: the reads and deletions after it of names it took back go, and
    when a later step names an object made in that section it is an approval."""
    depth, places = 0, []
    for i, step in enumerate(script + [["end"]]):
        if depth == 0:
            places.append(i)
        if step[0] in ("tag", "link"):
            break
        depth += {"begin": 1, "approve": -1, "cancel": -1}.get(step[0], 0)
    at = rng.choice(places)
    made = script[:at] + [["outer", rng.choice(["approve", "cancel"])]] + script[at:]
    gone = set(model.held) - model.sections[-1][2]
    if made[at][1] == "cancel" and any(names_of(step) & gone for step in made[at:]):
        made[at] = ["outer", "approve"]
    return with_names_held(made)


def assigned_before(script):
    """Each step with the names assigned before it, sections' cancels taken into account."""
    assigned, kept = set(), []
    for step in script:
        yield step, assigned
        if step[0] == "outer" and step[1] == "cancel":
            assigned = set()
        elif step[0] == "begin":
            kept.append(set(assigned))
        elif step[0] == "approve":
            kept.pop()
        elif step[0] == "cancel":
            assigned = kept.pop()
        elif step[0] == "set":
            assigned.add(step[1])
        elif step[0] == "del":
            assigned.discard(step[1])


def with_names_held(script):
    """The script without the reads and deletions of names not assigned then."""
    return [step for step, assigned in assigned_before(script) if step[0] not in ("del", "read") or step[1] in assigned]


def names_of(step):
    """The ids of the held objects a step names."""
    if step[0] == "link":
        return {step[1]}
    return refs_deep(step[2]) if step[0] == "set" else set()


def refs_deep(value):
    """The ids a plain value names, at any depth (a dict's items included)."""
    if not isinstance(value, list):
        return set()
    if len(value) == 2 and value[0] == "obj":
        return {value[1]}
    return {uid for item in value for uid in refs_deep(item)}


def names_hold(script):
    """Every read and deletion finds its name assigned, sections' cancels taken into account."""
    return all(step[0] not in ("del", "read") or step[1] in assigned for step, assigned in assigned_before(script))


def python_script(script, model):
    def python_step(step):
        if step[0] == "set":
            return ["set", step[1], value_of(step[2], model)]
        if step[0] == "outer":
            return ["outer", step[1], model.sections[-1][0]]
        if step[0] == "link":
            return ["link", model.held[step[1]], step[2]]
        return step

    return [python_step(step) for step in script]


def hands_over_expired(step, expired):
    """Whether the step hands a constructor's value or the object still in its
    constructor to one of the `expired` objects: refused."""
    return (step[0] == "set" and bool(refs_deep(step[2]) & expired)) or (step[0] == "link" and step[1] in expired)


def refusal_of(scripts, gone):
    """How a constructor's scripts are refused: "raise", "overflow", "expired" (a
    step after the program's section was cancelled names an object made inside
    it, `gone`), or None."""
    expired = set()
    for script in scripts:
        for step in script:
            if step[0] in ("raise", "overflow"):
                return step[0]
            if step[0] == "outer" and step[1] == "cancel":
                expired = gone
            elif hands_over_expired(step, expired):
                return "expired"
    return None


def replay(scripts, python, gone):
    """What a constructor's scripts did up to a refusal: the attributes (a leaf it
    made as its id), the tags, the hand-overs to held objects, the leaves made and
    how it ended the program's section, if it did. `gone`: the held objects made
    inside the program's section."""
    attrs, tags, links, leaves = {}, set(), [], []
    kept = []
    expired = set()
    for script, done in zip(scripts, python):
        for step, did in zip(script, done):
            kind = step[0]
            if kind in ("raise", "overflow") or hands_over_expired(step, expired):
                if kept:
                    # Its sections still open were cancelled after it, and the
                    # leaves made inside them with them; a record it had by then
                    # holds what it held at the first one's begin.
                    attrs = kept[0][0]
                    del leaves[kept[0][1]:]
                return attrs, tags, links, leaves
            if kind == "outer":
                OUTER_ENDS.append(step[1])
                if step[1] == "cancel":
                    attrs = {}
                    del leaves[:]
                    expired = gone
            elif kind == "begin":
                kept.append((dict(attrs), len(leaves)))
            elif kind == "approve":
                kept.pop()
            elif kind == "cancel":
                # Leaves made inside went with the section.
                attrs, made = kept.pop()
                del leaves[made:]
            elif kind == "set" and type(did[2]) is NewLeaf:  # an expired value refuses isinstance
                leaves.append((did[2].uid, did[2].value))
                attrs[step[1]] = ["obj", did[2].uid]
            elif kind == "set":
                attrs[step[1]] = step[2]
            elif kind == "del":
                del attrs[step[1]]
            elif kind == "tag":
                tags.add(step[1])
            elif kind == "link":
                links.append((step[1], step[2]))
    return attrs, tags, links, leaves


# ---- steps ----


def make(model, rng, keep=True):
    """Makes an object of a random class; some constructors fail after assigning."""
    cls = rng.choice(["Shape", "Shape", "Solid", "Solid", "Note", "Leaf"])
    failing = cls != "Leaf" and rng.random() < 0.15
    if cls == "Leaf":
        value = random_scalar(rng)
        obj = Leaf(value_of(value, model))
        attrs, tags, links, leaves = {"v": value}, set(), [], []
    else:
        # Only a constructor that returns hands itself to another object.
        script = random_script(rng, model, failing and (cls != "Solid" or rng.random() < 0.5), not failing, True)
        own = random_script(rng, model, failing and not any(s[0] in ("raise", "overflow") for s in script), not failing)
        scripts = [script, own] if cls == "Solid" else [script]
        # A script that cancels the program's section hands over, after that,
        # no object made inside it; a later script may.
        gone = set(model.held) - model.sections[-1][2] if model.sections else set()
        refusal = refusal_of(scripts, gone)
        if refusal == "expired":
            # Only a constructor that returns hands itself to another object.
            scripts = [[step for step in s if step[0] != "link"] for s in scripts]
            refusal = refusal_of(scripts, gone)
        python = [python_script(s, model) for s in scripts]
        try:
            obj = CLASSES[cls](*python)
        except Refused as e:
            assert refusal == "raise" and str(e) == "refused after its assignments"
            obj = None
        except OverflowError as e:
            assert refusal == "overflow" and str(e) == "int too big to convert"
            obj = None
        except tarvex.ReferenceError as e:
            assert refusal == "expired" and str(e) == "Memo instance expired"
            obj = None
        else:
            assert refusal is None
        while LEFT_OPEN:
            LEFT_OPEN.pop()[0].cancel()
        assert MISREADS == []
        attrs, tags, links, leaves = replay(scripts, python, gone)
        del python
        end_outer(model, OUTER_ENDS)
    # The leaves made before a refusal are stored, and referenced by nothing.
    for leaf, value in leaves:
        model.add(leaf, "Leaf", {"v": plain(value)})
    if obj is None:
        if tags:
            # Tagging stored it before it failed: found by no query and untagged, it
            # holds what it was given until it is dropped.
            model.failed += 1
            model.add(f"failed {model.failed}", "Failed", attrs)
        return
    uid = tarvex.uuid(obj)
    model.add(uid, cls, attrs)
    model.objects[uid]["tags"] = tags
    for other, name in links:
        model.objects[other]["attrs"][name] = ["obj", uid]
    if tags:
        model.queued.add(uid)
    if keep:
        model.held[uid] = obj
    elif tags:
        del obj
        model.apply_tags()


def end_outer(model, ends):
    """The program's side of a section a constructor ended."""
    for end in ends:
        section, objects, held = model.sections.pop()
        if end == "cancel":
            forget_made_inside(model, objects, held)
    ends.clear()


def forget_made_inside(model, objects, held):
    # What was made inside the section is gone, also when the program still holds it.
    for uid in sorted(set(model.held) - held):
        obj = model.held.pop(uid)
        with exactly(tarvex.ReferenceError, "Memo instance expired"):
            plain_attrs(obj)
    model.objects = objects


def make_dropped(model, rng):
    make(model, rng, keep=False)


def held_one(model, rng):
    return rng.choice(list(model.held)) if model.held else None


def set_attr(model, rng):
    uid = held_one(model, rng)
    if uid is None:
        return
    name = rng.choice(NAMES)
    value = random_value(rng, model)
    python = value_of(value, model)
    if isinstance(python, NewLeaf):
        leaf = python.make()
        model.add(python.uid, "Leaf", {"v": plain(python.value)})
        value, python = ["obj", python.uid], leaf
        del leaf
    setattr(model.held[uid], name, python)
    model.objects[uid]["attrs"][name] = value


def del_attr(model, rng):
    uid = held_one(model, rng)
    attrs = model.objects[uid]["attrs"] if uid else {}
    names = sorted(attrs)
    if not names:
        return
    name = rng.choice(names)
    delattr(model.held[uid], name)
    del attrs[name]


def tag(model, rng, add=True):
    """Adds tags to one or two held objects, or removes them. Only tags none of
    them carries are added and only tags all of them carry removed: an addition
    and a removal of one tag queued between two flushes cancel, as if the object
    had carried the tag before (or had lacked it)."""
    if not model.held:
        return
    uids = rng.sample(list(model.held), min(len(model.held), rng.randint(1, 2)))
    carried = [model.objects[uid]["tags"] for uid in uids]
    tags = [t for t in rng.sample(TAGS, rng.randint(1, 2)) if all((t in had) != add for had in carried)]
    if not tags:
        return
    manager = tarvex.tags(*(model.held[uid] for uid in uids))
    (manager.add if add else manager.remove)(*tags)
    del manager
    for uid in uids:
        had = model.objects[uid]["tags"]
        model.objects[uid]["tags"] = had | set(tags) if add else had - set(tags)
        model.queued.add(uid)


def untag(model, rng):
    tag(model, rng, add=False)


def delete(model, rng):
    uid = held_one(model, rng)
    if uid is None or model.sections:
        return
    count = model.refcounts().get(uid)
    obj = model.held[uid]
    if count:
        with exactly(RuntimeError, "Cannot delete a memo object with references\n"):
            tarvex.delete(obj)
    elif count == 0:
        tarvex.delete(obj)
        with exactly(tarvex.ReferenceError, "Memo instance expired"):
            obj.v
        del model.held[uid], model.objects[uid]


def let_go(model, rng):
    uid = held_one(model, rng)
    if uid is not None and not model.sections:
        if uid in model.queued:
            model.apply_tags()
        del model.held[uid]


def begin(model, rng):
    if len(model.sections) < 3:
        model.sections.append((tarvex.begin_atomic(), copy.deepcopy(model.objects), set(model.held)))


def approve(model, rng):
    if model.sections:
        model.sections.pop()[0].close()


def cancel(model, rng):
    if not model.sections:
        return
    section, objects, held = model.sections.pop()
    section.cancel()
    forget_made_inside(model, objects, held)


def commit(model, rng):
    if not model.sections:
        tarvex.commit()
        model.queued.clear()
        check_counts_after_commit(model)


def clear_cache(model, rng):
    if not model.sections:
        tarvex.clear_cache()


STEPS = [
    (make, 12),
    (make_dropped, 5),
    (set_attr, 12),
    (del_attr, 4),
    (tag, 5),
    (untag, 3),
    (delete, 3),
    (let_go, 3),
    (begin, 3),
    (approve, 2),
    (cancel, 2),
    (commit, 3),
    (clear_cache, 1),
]


# ---- checks ----


def check_counts_after_commit(model):
    # The store holds each held object as it holds every other: no reference kept
    # or given back by the making, changing, tagging or committing of it.
    for uid in model.held:
        # Counted outside the assertion: a rewritten one holds what it evaluates.
        count = sys.getrefcount(model.held[uid])
        assert count == model.steady, uid


def check(model, queries=True, exact=False):
    """Every held object reads as the model says. With `queries`: each query finds
    what the model must keep and nothing the model does not know, and the store's
    counts of references agree where the model can tell them (both flush buffered
    tags, so they are left out of some steps). `exact`: nothing waits for its drop."""
    for uid, obj in model.held.items():
        assert plain_attrs(obj) == model.objects[uid]["attrs"], uid
        count = sys.getrefcount(model.held[uid]) - 1  # and `obj`
        assert count >= model.steady, uid
    if not queries:
        return
    model.queued.clear()
    keep = model.kept()
    for query in QUERIES:
        objects = list(tarvex.find(*query_terms(query)))
        found = list(map(tarvex.uuid, objects))
        # A held object is found as itself.
        assert all(obj is model.held[uid] for uid, obj in zip(found, objects) if uid in model.held), query
        del objects
        assert len(found) == len(set(found)), query
        assert model.found(query, keep) <= set(found) <= model.found(query, model.objects), query
        if exact:
            assert set(found) == model.found(query, model.objects), query
    if not model.sections:
        counts = model.refcounts()
        for uid, obj in model.held.items():
            if uid in counts:
                assert tarvex.getrefcount(obj) == counts[uid], uid


def settle(model):
    """Commits so that the dropped objects are gone from the prefix, and returns the
    state it holds."""
    tarvex.commit()
    tarvex.clear_cache()
    gc.collect()
    tarvex.commit()
    check_counts_after_commit(model)
    state = model.settled()
    check(model, exact=True)
    assert seen_state(sorted(state["objects"])) == state
    return state


def check_in_child(child, tmp_path, state):
    path = tmp_path / "state.json"
    path.write_text(json.dumps(state))
    assert json.loads(child.run(CHILD_CHECK, str(path), timeout=120).stdout) == state


def run_program(seed, steps, child, tmp_path, child_checks, cancels=False):
    rng = random.Random(seed)
    # Which steps run the queries, apart from the program itself.
    looks = random.Random(-seed)
    model = Model()
    model.cancels = cancels
    probe = Leaf(0)
    model.add(tarvex.uuid(probe), "Leaf", {"v": ["int", 0]})
    model.held[tarvex.uuid(probe)] = probe
    tarvex.commit()
    model.steady = sys.getrefcount(model.held[tarvex.uuid(probe)]) - 1
    del probe
    functions, weights = zip(*STEPS)
    # A new process reads the prefix at the first commit point outside sections
    # after each of these steps.
    child_at = [steps * (i + 1) // (child_checks + 1) for i in range(child_checks)]
    try:
        for n in range(steps):
            step = rng.choices(functions, weights)[0]
            try:
                step(model, rng)
                check(model, queries=looks.random() < 0.3)
                if child_at and n >= child_at[0] and not model.sections:
                    child_at.pop(0)
                    check_in_child(child, tmp_path, settle(model))
            except Exception as e:
                raise AssertionError(f"seed {seed}, step {n} ({step.__name__}): {e!r}") from e
        while model.sections:
            approve(model, rng)
            check(model)
    finally:
        # A failed step leaves no section open for the workspace's close.
        while model.sections:
            model.sections.pop()[0].cancel()
        MISREADS.clear()
        OUTER_ENDS.clear()
    settle(model)
    # Once the program lets go, only what is tagged or referenced stays.
    model.held.clear()
    state = settle(model)
    tarvex.close()
    check_in_child(child, tmp_path, state)


@pytest.mark.parametrize("seed", [1, 5, 8])
def test_making_and_committing_objects_agree_with_a_model(workspace, child, tmp_path, seed):
    run_program(seed, 250, child, tmp_path, child_checks=1)


# Long programs of the sweep that once found a refused instance still tagged: a
# section begun in a constructor that raised later had applied its tags.
@pytest.mark.parametrize("seed", [101, 107])
def test_making_model_long_programs_that_found_faults(workspace, child, tmp_path, seed):
    run_program(seed, 2000, child, tmp_path, child_checks=4)


@pytest.mark.skipif(not os.environ.get("TVX_MAKING_SWEEP"), reason="the long sweep runs with TVX_MAKING_SWEEP=1")
@pytest.mark.parametrize("seed", range(100, 116))
def test_making_model_long_sweep(workspace, child, tmp_path, seed):
    run_program(seed, 2000, child, tmp_path, child_checks=4)


# Constructors whose own sections, nested, are approved or cancelled, also in
# constructors that fail afterwards: a cancel takes back what the constructor
# assigned inside the section, the leaves it made there included.
@pytest.mark.parametrize("seed", [2, 9])
def test_constructors_cancelling_their_sections_agree_with_a_model(workspace, child, tmp_path, seed):
    run_program(seed, 250, child, tmp_path, child_checks=1, cancels=True)


# Programs that once read another object's bytes back: a section wrote a big
# bytes value at a freed address whose page the commit at its begin had marked
# missing, and its approve dropped the value in favour of the stored bytes.
@pytest.mark.parametrize("seed", [324, 336])
def test_constructors_cancelling_programs_that_found_faults(workspace, child, tmp_path, seed):
    run_program(seed, 2000, child, tmp_path, child_checks=4, cancels=True)


@pytest.mark.skipif(not os.environ.get("TVX_MAKING_SWEEP"), reason="the long sweep runs with TVX_MAKING_SWEEP=1")
@pytest.mark.parametrize("seed", range(200, 216))
def test_constructors_cancelling_their_sections_long_sweep(workspace, child, tmp_path, seed):
    run_program(seed, 2000, child, tmp_path, child_checks=4, cancels=True)


# ---- the schema of instances made in their constructors ----

SCHEMA_VALUES = [0, -7, 2**40, True, False, None, 1.5, "s", "long text " * 40, b"\x00b", (1, "t"), [2], {"k": 3}]


def run_schema_step(obj, step):
    """("set", name, value), ("del", name), ("commit",) or ("cancel",): a section
    begun and cancelled."""
    if step[0] == "set":
        setattr(obj, step[1], step[2])
    elif step[0] == "del":
        delattr(obj, step[1])
    elif step[0] == "commit":
        tarvex.commit()
    else:
        tarvex.begin_atomic().cancel()


class _Made:
    def __init__(self, script):
        for step in script:
            run_schema_step(self, step)


class _Changed:
    pass


def twin_classes(name):
    """A class whose instances get their values in the constructor, and one whose
    instances get them after it."""
    made = tarvex._wrap_memo_type(type("_Made", (_Made,), {}), id="making.Made." + name)
    changed = tarvex._wrap_memo_type(type("_Changed", (_Changed,), {}), id="making.Changed." + name)
    return made, changed


def schema_script(rng, names, between=True):
    """Assignments of random kinds to some of `names` in a random order, some
    deleted again, some assigned twice; with `between`, a few commits and
    cancelled sections between them."""
    script, assigned = [], []
    for name in rng.sample(names, rng.randint(0, len(names))):
        script.append(("set", name, rng.choice(SCHEMA_VALUES)))
        assigned.append(name)
        if rng.random() < 0.15:
            script.append(("del", assigned.pop(rng.randrange(len(assigned)))))
        elif rng.random() < 0.1:
            script.append(("set", rng.choice(assigned), rng.choice(SCHEMA_VALUES)))
        if between and rng.random() < 0.05:
            script.append((rng.choice(["commit", "cancel"]),))
    return script


def make_twins(made_cls, changed_cls, script):
    """One instance made by its constructor, one given the same values after it."""
    made = made_cls(script)
    changed = changed_cls()
    for step in script:
        run_schema_step(changed, step)
    return made, changed


def schema_seen(cls):
    return {
        name: (field["primary_type"], sorted(t.__name__ for t in field["all_types"]))
        for name, field in tarvex.get_schema(cls).items()
    }


@pytest.mark.parametrize("seed", [3, 11])
def test_instances_made_in_constructors_count_in_the_schema_as_values_set_later(workspace, seed):
    # Runs of instances of one layout, then of another: other kinds in the same
    # names (None, False and True share a packed word), other names, a name a
    # cancelled section first gave a slot. Few instances per pair of classes, so
    # that one miscounted shows in the types listed.
    rng = random.Random(seed)
    held = []
    for pair in range(40):
        made_cls, changed_cls = twin_classes("%d.%d" % (seed, pair))
        names = ["a", "b"]
        last = []
        for n in range(12):
            if n == 6:
                names.append("c")
            kind = rng.random()
            if kind < 0.3 or not last:
                script = schema_script(rng, names)
            elif kind < 0.8:
                # The names of the instance before in its order, of other kinds.
                script = [(*step[:2], rng.choice(SCHEMA_VALUES)) if step[0] == "set" else step for step in last]
            else:
                script = last
            roll = rng.random()
            if roll < 0.08:
                section = tarvex.begin_atomic()
                fresh = ["s%d" % n] + names
                make_twins(made_cls, changed_cls, [("set", fresh[0], 1.5)] + schema_script(rng, fresh, between=False))
                section.cancel()
            elif roll < 0.12:
                tarvex.commit()
            held.append(make_twins(made_cls, changed_cls, script))
            last = script
            assert schema_seen(made_cls) == schema_seen(changed_cls), (seed, pair, n, script)
    tarvex.commit()


def test_two_threads_making_instances_of_one_class_each_count_their_own(workspace):
    # One thread's instances differ from the other's only in a packed word: the
    # schema holds both kinds, however the two threads' constructors interleave.
    made_cls, changed_cls = twin_classes("threads")
    held = []

    def make_many(value):
        for _ in range(300):
            held.append(make_twins(made_cls, changed_cls, [("set", "a", value), ("set", "b", 1)]))

    on_threads(make_many, [(None,), (True,)], 1e-6)
    assert len(held) == 600
    assert schema_seen(made_cls) == schema_seen(changed_cls)
    assert schema_seen(made_cls)["a"][1] == ["NoneType", "bool"]


class _IntSub(int):
    pass


class _StrSub(str):
    pass


class _FloatSub(float):
    pass


class _Typed:
    def __init__(self, values, refused_at=None):
        for i, (name, value) in enumerate(values):
            if i == refused_at:
                raise Refused("refused part-way")
            try:
                setattr(self, name, value)
            except (AttributeError, OverflowError) as e:
                TYPED_ERRORS.append([name, type(e).__name__, str(e)])
                continue
            got = getattr(self, name)
            TYPED_READS.append([name, type(got).__name__, got == value or got != got])


Typed = tarvex._wrap_memo_type(_Typed, id="making.Typed")
TYPED_ERRORS = []
TYPED_READS = []

TYPED_CHILD = """
import json, sys
import tarvex
import test_making_model as m
tarvex._init(path=".")
tarvex.open("p", "r")
obj = tarvex.fetch(sys.argv[1])
print(json.dumps({name: [type(getattr(obj, name)).__name__, repr(getattr(obj, name))] for name in sys.argv[2:]}))
"""


def test_values_of_exact_and_derived_types_keep_their_roads(manual_workspace, child):
    """Exact ints, strs and floats go straight to their members; a value of a
    type derived from one, with the same text or number, is refused as before,
    in the constructor and after it, and leaves the values assigned around it."""
    values = [
        ("a", 7),
        ("b", _IntSub(7)),
        ("c", "text"),
        ("d", _StrSub("text")),
        ("e", 2.5),
        ("f", _FloatSub(2.5)),
        ("g", 2**70),
        ("h", True),
        ("i", None),
        ("j", -(2**63)),
        ("k", float("nan")),
    ]
    refused = {"b", "d", "f"}
    TYPED_ERRORS.clear()
    TYPED_READS.clear()
    obj = Typed(values)
    unsupported = [[name, "AttributeError", "Unsupported attribute type"] for name in sorted(refused)]
    assert TYPED_ERRORS == unsupported + [["g", "OverflowError", "int too big to convert"]]
    kept = [name for name, _ in values if name not in refused and name != "g"]
    exact = {"a": "int", "c": "str", "e": "float", "h": "bool", "i": "NoneType", "j": "int", "k": "float"}
    assert TYPED_READS == [[name, exact[name], True] for name in kept]
    # The same values assigned to the stored object take the same roads.
    TYPED_ERRORS.clear()
    for name, value in values:
        try:
            setattr(obj, "x" + name, value)
        except (AttributeError, OverflowError) as e:
            TYPED_ERRORS.append(["x" + name, type(e).__name__, str(e)])
    assert [e[1:] for e in TYPED_ERRORS] == [e[1:] for e in unsupported] + [["OverflowError", "int too big to convert"]]
    # A constructor refused after exact values were assigned stores nothing.
    before = len(list(tarvex.find(Typed)))
    with pytest.raises(Refused):
        Typed(values[:3], refused_at=2)
    assert len(list(tarvex.find(Typed))) == before
    tarvex.commit()
    names = kept + ["x" + name for name in kept]
    seen = json.loads(child.run(TYPED_CHILD, tarvex.uuid(obj), *names).stdout)
    want = {name: [exact[name], repr(value)] for name, value in values if name in exact}
    assert seen == {**want, **{"x" + name: v for name, v in want.items()}}


def mixed_value(rng):
    """A value of an exact type, of a type derived from one, or an int too big."""
    kind = rng.randrange(10)
    if kind == 0:
        return _IntSub(rng.randrange(-50, 50))
    if kind == 1:
        return _StrSub("s%d" % rng.randrange(9))
    if kind == 2:
        return _FloatSub(rng.random())
    if kind == 3:
        return rng.choice([2**63, -(2**63) - 1, 2**90])
    if kind == 4:
        return rng.choice([True, False, None])
    if kind == 5:
        return rng.uniform(-1e6, 1e6)
    if kind == 6:
        return "".join(rng.choices("ab\u00e9\u4e2d", k=rng.randrange(0, 9)))
    return rng.randrange(-(2**63), 2**63)


def mixed_script(rng):
    """Steps of a constructor: ("set", name, value), ("del", name), ("read", name)."""
    steps, assigned = [], set()
    for _ in range(rng.randrange(1, 12)):
        name = rng.choice(NAMES)
        roll = rng.random()
        if roll < 0.15 and name in assigned:
            steps.append(("del", name))
        elif roll < 0.35:
            steps.append(("read", name))
        else:
            steps.append(("set", name, mixed_value(rng)))
            assigned.add(name)
    return steps


def mixed_outcome(step, state):
    """What a step gives by the plain model, changing `state` as the store should."""
    name = step[1]
    if step[0] == "read":
        return ["value", repr(state[name]), type(state[name]).__name__] if name in state else ["missing"]
    if step[0] == "del":
        state.pop(name, None)
        return ["ok"]
    value = step[2]
    if type(value) in (_IntSub, _StrSub, _FloatSub):
        return ["AttributeError", "Unsupported attribute type"]
    if type(value) is int and not -(2**63) <= value < 2**63:
        return ["OverflowError", "int too big to convert"]
    state[name] = value
    return ["ok"]


def run_mixed(obj, steps):
    for step in steps:
        name = step[1]
        try:
            if step[0] == "read":
                got = getattr(obj, name)
                MIXED_SEEN.append(["value", repr(got), type(got).__name__])
                continue
            if step[0] == "del":
                delattr(obj, name)
            else:
                setattr(obj, name, step[2])
            MIXED_SEEN.append(["ok"])
        except AttributeError as e:
            MIXED_SEEN.append(["missing"] if step[0] == "read" else ["AttributeError", str(e)])
        except OverflowError as e:
            MIXED_SEEN.append(["OverflowError", str(e)])


class _Mixed:
    def __init__(self, steps, refuse=False):
        run_mixed(self, steps)
        if refuse:
            raise Refused("refused after its steps")


Mixed = tarvex._wrap_memo_type(_Mixed, id="making.Mixed")
MIXED_SEEN = []

MIXED_CHILD = """
import json, sys
import tarvex
import test_making_model as m
tarvex._init(path=".")
tarvex.open("p", "r")
seen = {}
for uid in json.load(open(sys.argv[1])):
    obj = tarvex.fetch(uid)
    seen[uid] = {n: [repr(getattr(obj, n)), type(getattr(obj, n)).__name__] for n in m.NAMES if hasattr(obj, n)}
print(json.dumps(seen))
"""


@pytest.mark.parametrize("seed", [3, 11])
def test_constructor_assignments_of_mixed_types_agree_with_a_model(manual_workspace, child, tmp_path, seed):
    """Constructors assign, read and delete values of exact types, of derived types
    (refused) and ints too big (refused), some raising after their steps; each step
    and the stored result agree with a plain model, after the constructor and in a
    new process after the commit."""
    rng = random.Random(seed)
    made, held = {}, []
    for _ in range(40):
        steps = mixed_script(rng)
        refuse = rng.random() < 0.2
        state = {}
        want = [mixed_outcome(step, state) for step in steps]
        MIXED_SEEN.clear()
        count = len(list(tarvex.find(Mixed)))
        if refuse:
            with pytest.raises(Refused):
                Mixed(steps, refuse=True)
            assert len(list(tarvex.find(Mixed))) == count
        else:
            obj = Mixed(steps)
            # Held: one let go before the commit is not stored.
            held.append(obj)
            made[tarvex.uuid(obj)] = {n: [repr(v), type(v).__name__] for n, v in state.items()}
            for name in NAMES:
                if name in state:
                    assert [repr(getattr(obj, name)), type(getattr(obj, name)).__name__] == made[tarvex.uuid(obj)][name]
                else:
                    assert not hasattr(obj, name)
        assert MIXED_SEEN == want, steps
    tarvex.commit()
    path = tmp_path / "mixed.json"
    path.write_text(json.dumps(sorted(made)))
    assert json.loads(child.run(MIXED_CHILD, str(path)).stdout) == made
