"""Memo wrappers and the interpreter's cyclic collector: a wrapper of a memo type
that holds no transient value holds no Python object the collector could follow,
so it is left to reference counting; one given a transient value is tracked and
its dict followed. Cycles of plain objects through wrappers still go, and what
wrappers hold stays as long as they do."""

import gc
import random
import sys
import threading
import weakref

import pytest

import tarvex
from memo_factory import fields, memo_type
from release_model import CACHE, evict_through, open_small_cache


class Node:
    """A plain object that may close cycles; records its finaliser."""

    finalised = []

    def __init__(self, name):
        self.name = name
        self.refs = []

    def __del__(self):
        Node.finalised.append(self.name)


@pytest.fixture
def pair():
    return memo_type("TrackPair", fields("a", "b"), py_init_vars=["a", "b"])


def _collected():
    gc.collect()
    return list(Node.finalised)


def _made(kind):
    return kind(1, "one")


def _committed(kind):
    x = kind(2, "two")
    tarvex.commit()
    return x


def _loaded(kind):
    tarvex.tags(kind(3, "three")).add("track-loaded")
    tarvex.commit()
    tarvex.clear_cache()
    gc.collect()
    (x,) = tarvex.find("track-loaded")
    return x


def _fetched(kind):
    uid = tarvex.uuid(_committed(kind))
    tarvex.tags(tarvex.fetch(uid)).add("keep")
    tarvex.commit()
    return tarvex.fetch(uid)


@pytest.mark.parametrize(
    "road, values", [(_made, (1, "one")), (_committed, (2, "two")), (_loaded, (3, "three")), (_fetched, (2, "two"))]
)
def test_a_wrapper_is_left_to_reference_counting_whatever_made_it(manual_workspace, pair, road, values):
    x = road(pair)
    assert not gc.is_tracked(x)
    assert gc.get_referents(x) == []
    assert not any(o is x for o in gc.get_objects())
    # What the collector is told of it does not depend on its being tracked.
    holder = [x]
    assert any(r is holder for r in gc.get_referrers(x))
    assert (x.a, x.b) == values and not gc.is_tracked(x)


def test_a_singleton_made_and_opened_again_is_left_untracked(manual_workspace):
    Single = memo_type("TrackSingle", fields("name"), singleton=True, py_init_vars=["name"])
    first = Single("one")
    assert not gc.is_tracked(first)
    tarvex.commit()
    del first
    tarvex.clear_cache()
    gc.collect()
    again = Single("two")
    assert again.name == "one" and not gc.is_tracked(again)


def test_a_wrapped_class_with_a_finaliser_keeps_its_wrappers_tracked(manual_workspace):
    class Base:
        def __del__(self):
            pass

    Final = memo_type("TrackFinal", fields("a"), py_init_vars=["a"])
    Inherited = tarvex._wrap_memo_type(
        type("TrackInherited", (Base,), {"__module__": "factorytypes", "__init__": fields("a")}),
        py_init_vars=["a"],
    )
    Own = memo_type("TrackOwn", fields("a"), methods={"__del__": lambda self: None}, py_init_vars=["a"])
    assert not gc.is_tracked(Final(1))
    # A collection runs a finaliser only for what it tracks.
    assert gc.is_tracked(Inherited(1)) and gc.is_tracked(Own(1))
    x = Own(2)
    tarvex.commit()
    tarvex.clear_cache()
    gc.collect()
    assert gc.is_tracked(x) and x.a == 2


def test_a_type_derived_from_a_memo_type_and_wrapped_again_is_left_untracked(manual_workspace, pair):
    derived = type("TrackDerived", (pair,), {"__module__": "factorytypes"})
    Derived = tarvex._wrap_memo_type(derived, py_init_vars=["a", "b"])
    x = Derived(1, 2)
    assert (x.a, x.b) == (1, 2) and not gc.is_tracked(x)


CYCLES = {
    # name: builds a cycle of plain objects that holds x, returns a weak reference into it
    "list holding itself": lambda x: _list_cycle(x),
    "plain object attribute": lambda x: _attr_cycle(x),
    "closure": lambda x: _closure_cycle(x),
    "dict holding itself": lambda x: _dict_cycle(x),
    "bound method": lambda x: _method_cycle(x),
}


class _Weak:
    pass


def _list_cycle(x):
    holder = [x]
    holder.append(holder)
    marker = _Weak()
    holder.append(marker)
    return weakref.ref(marker)


def _attr_cycle(x):
    node = Node("attr")
    node.refs = [x, node]
    return weakref.ref(node)


def _closure_cycle(x):
    def inner():
        return x, inner

    return weakref.ref(inner)


def _dict_cycle(x):
    d = {"x": x}
    d["self"] = d
    marker = _Weak()
    d["marker"] = marker
    return weakref.ref(marker)


def _method_cycle(x):
    node = Node("method")
    node.refs = [x, node.__init__]
    return weakref.ref(node)


@pytest.mark.parametrize("name", sorted(CYCLES))
@pytest.mark.parametrize("commit", [False, True])
def test_a_cycle_of_plain_objects_through_a_wrapper_is_collected(manual_workspace, pair, name, commit):
    x = pair(1, "one")
    if commit:
        tarvex.commit()
    base = sys.getrefcount(x)
    gc.disable()
    try:
        ref = CYCLES[name](x)
        assert ref() is not None
        assert sys.getrefcount(x) == base + 1
    finally:
        gc.enable()
    gc.collect()
    assert ref() is None
    assert sys.getrefcount(x) == base
    assert (x.a, x.b) == (1, "one")


def test_a_wrapper_only_a_collected_cycle_held_is_let_go_with_what_it_holds(root, pair):
    Filler = memo_type("TrackFiller", fields("v"), py_init_vars=["v"])
    open_small_cache(root, Filler, "track-filler")
    x = pair(1, "one")
    tarvex.tags(x).add("track-kept")
    held = Node("held by the wrapper")
    x._X__held = held
    tarvex.commit()
    del held
    node = Node("cycle")
    node.refs = [x, node]
    del x, node
    Node.finalised.clear()
    assert _collected() == ["cycle"]
    evict_through(Filler)
    # The cache let go of the wrapper: its transient value went with it.
    assert Node.finalised == ["cycle", "held by the wrapper"]
    (again,) = tarvex.find("track-kept")
    assert (again.a, again.b) == (1, "one") and not hasattr(again, "_X__held")


def test_a_wrapper_held_by_a_cycle_stays_through_evictions_until_the_cycle_goes(root, pair):
    Filler = memo_type("TrackFiller2", fields("v"), py_init_vars=["v"])
    open_small_cache(root, Filler, "track-filler2")
    x = pair(1, "one")
    tarvex.tags(x).add("track-cycle")
    x._X__mark = Node("mark")
    tarvex.commit()
    node = Node("cycle")
    node.refs = [x, node]
    ref = weakref.ref(node)
    del x, node
    Node.finalised.clear()
    evict_through(Filler)
    assert Node.finalised == []
    (found,) = tarvex.find("track-cycle")
    assert found is ref().refs[0] and found._X__mark.name == "mark"
    del found
    assert _collected() == ["cycle"]
    evict_through(Filler)
    assert Node.finalised == ["cycle", "mark"]


def test_wrappers_released_by_a_collection_during_a_commit_leave_the_commit_whole(manual_workspace, pair):
    Node.finalised.clear()
    made = []
    for i in range(200):
        x = pair(i, str(i))
        tarvex.tags(x).add("track-commit")
        node = Node(i)
        node.refs = [x, node]
        made.append(tarvex.uuid(x))
        del x, node
    thresholds = gc.get_threshold()
    callbacks = []
    gc.callbacks.append(lambda phase, info: callbacks.append(phase))
    gc.set_threshold(1, 1, 1)
    try:
        tarvex.commit()
        gc.collect()
    finally:
        gc.set_threshold(*thresholds)
        gc.callbacks.pop()
    assert callbacks and sorted(Node.finalised) == list(range(200))
    found = sorted((x.a, x.b, tarvex.uuid(x)) for x in tarvex.find("track-commit"))
    assert found == [(i, str(i), made[i]) for i in range(200)]


def test_weak_references_to_wrappers_are_refused_as_before(manual_workspace, pair):
    x = pair(1, 2)
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(x)


def test_the_interpreter_exits_cleanly_holding_wrappers_in_cycles(root, child):
    proc = child.run(
        """
        import gc
        import tarvex
        from memo_classes import Item

        class Node:
            def __del__(self):
                print("node finalised")

        tarvex._init(path=".")
        tarvex.open("p")
        held = [Item(i, str(i)) for i in range(50)]
        for x in held[:10]:
            node = Node()
            node.refs = [x, node]
            x._X__node = Node()
        del node
        tarvex.commit()
        cycle = [held]
        cycle.append(cycle)
        del held
        gc.collect()
        print("ok", len(cycle[0]))
        """
    )
    lines = proc.stdout.splitlines()
    # The cycles went at the collection; what the wrappers hold, with them or not at all.
    assert lines[:11] == ["node finalised"] * 10 + ["ok 50"]
    assert set(lines[11:]) <= {"node finalised"}
    assert proc.stderr == ""


class _Model:
    """Plain nodes and wrappers: `edges[n]` what node n holds (node or wrapper
    names), `transient[w]` the node wrapper w holds, `roots` what the test holds.
    Wrappers stay (the language cache holds each); a node stays while a root or
    a wrapper reaches it."""

    def __init__(self):
        self.edges = {}
        self.transient = {}
        self.roots = set()
        self.stored = {}
        self.ever_transient = set()
        # Wrappers made or given a wrapper value since the last commit.
        self.pending = set()

    def alive_nodes(self):
        seen = set()
        todo = [r for r in self.roots if r in self.edges]
        todo += [n for n in self.transient.values() if n is not None]
        while todo:
            n = todo.pop()
            if n in seen or n not in self.edges:
                continue
            seen.add(n)
            todo.extend(self.edges[n])
        return seen


@pytest.mark.parametrize("seed", range(4))
def test_a_seeded_model_of_cycles_through_wrappers(manual_workspace, pair, seed):
    rng = random.Random(seed)
    model = _Model()
    nodes = {}  # name -> weak reference
    wrappers = {}  # name -> wrapper (the language cache holds them anyway)
    held = {}  # roots the test holds
    Node.finalised.clear()
    counter = [0]

    def new_name(prefix):
        counter[0] += 1
        return f"{prefix}{seed}-{counter[0]}"

    def obj(name):
        return wrappers[name] if name in wrappers else nodes[name]()

    def check(collected):
        alive = model.alive_nodes()
        for name, ref in nodes.items():
            if name in alive:
                assert ref() is not None, name
                assert sorted(map(id, ref().refs)) == sorted(id(obj(e)) for e in model.edges[name])
            elif collected:
                assert ref() is None, name
        # Nodes of earlier tests may go with the workspace they were left in.
        gone = set(Node.finalised) & set(nodes)
        assert not (gone & alive)
        if collected:
            assert gone == set(nodes) - alive
        for name in sorted(wrappers):
            x = wrappers[name]
            a, b = model.stored[name]
            assert x.a == a and x.b is (wrappers[b] if b else None), name
            t = model.transient[name]
            assert getattr(x, "_X__node", None) is (nodes[t]() if t else None)
            # What a pending object holds of its values is the store's until the commit.
            if collected and not model.pending:
                refs = sum(e == name for n in alive for e in model.edges[n])
                # This loop's name, the dict of wrappers, the cache; the argument.
                assert sys.getrefcount(x) == 4 + refs, name
                # Tracked once it held a transient value, which may close a cycle.
                assert gc.is_tracked(x) == (name in model.ever_transient), name

    for step in range(250):
        op = rng.random()
        live = sorted(model.alive_nodes())
        if op < 0.08 or not wrappers:
            name = new_name("w")
            x = pair(step, None)
            wrappers[name] = x
            model.stored[name] = (step, None)
            model.pending.add(name)
            model.transient[name] = None
            tarvex.tags(x).add("model")
            del x
        elif op < 0.36:
            name = new_name("n")
            node = Node(name)
            nodes[name] = weakref.ref(node)
            model.edges[name] = []
            held[name] = node
            model.roots.add(name)
            if rng.random() < 0.4:
                node.refs.append(node)
                model.edges[name].append(name)
            del node
        elif op < 0.66 and live:
            # An edge that may close a cycle, to a node or a wrapper.
            src = rng.choice(live)
            # Often back to itself or to a node made just before: cycles to collect.
            recent = [n for n in live if n >= src][-2:] or [src]
            dst = rng.choice(recent) if rng.random() < 0.5 else rng.choice(live + sorted(wrappers))
            obj(src).refs.append(obj(dst))
            model.edges[src].append(dst)
        elif op < 0.73 and live:
            # An edge let go: may open a cycle.
            src = rng.choice(live)
            if model.edges[src]:
                i = rng.randrange(len(model.edges[src]))
                del obj(src).refs[i]
                del model.edges[src][i]
        elif op < 0.89 and model.roots:
            name = rng.choice(sorted(model.roots))
            model.roots.discard(name)
            del held[name]
        elif op < 0.94:
            # A wrapper holding a node through a transient attribute, or letting it go.
            name = rng.choice(sorted(wrappers))
            target = rng.choice(live) if live and rng.random() < 0.5 else None
            if target is None:
                if hasattr(wrappers[name], "_X__node"):
                    del wrappers[name]._X__node
            else:
                wrappers[name]._X__node = obj(target)
                model.ever_transient.add(name)
            model.transient[name] = target
        elif op < 0.98:
            # A stored reference between wrappers holds no Python object.
            name, other = rng.choice(sorted(wrappers)), rng.choice(sorted(wrappers))
            wrappers[name].b = wrappers[other]
            model.stored[name] = (model.stored[name][0], other)
            model.pending.add(name)
        else:
            tarvex.commit()
            model.pending.clear()
        collected = rng.random() < 0.25
        if collected:
            gc.collect()
        check(collected)
    gc.collect()
    check(True)


TRANSIENT_CYCLES = {
    # name: closes a cycle through the wrapper's transient attribute
    "itself": lambda x: setattr(x, "_X__self", x),
    "a list holding it": lambda x: setattr(x, "_X__list", [x]),
    "a node holding it": lambda x: setattr(x, "_X__node", _node_holding(x)),
    "a closure": lambda x: setattr(x, "_X__call", _closure_over(x)),
}


def _node_holding(x):
    node = Node("transient")
    node.refs = [x]
    return node


def _closure_over(x):
    probe = Node("closure")
    return lambda: (x, probe)


@pytest.mark.parametrize("name", sorted(TRANSIENT_CYCLES))
def test_a_wrapper_whose_transient_value_refers_back_to_it_is_collected_once_the_store_lets_go(root, pair, name):
    Filler = memo_type("TrackFiller3", fields("v"), py_init_vars=["v"])
    open_small_cache(root, Filler, "track-filler3")
    x = pair(1, "one")
    tarvex.tags(x).add("track-transient")
    tarvex.commit()
    probe = f"probe of {name}"
    x._X__probe = Node(probe)
    assert not gc.is_tracked(pair(2, "two"))
    TRANSIENT_CYCLES[name](x)
    # It holds what may close a cycle: the collector follows its dict.
    assert gc.is_tracked(x)
    (held,) = gc.get_referents(x)
    assert type(held) is dict and held["_X__probe"] is x._X__probe
    Node.finalised.clear()
    del x, held
    gc.collect()
    (found,) = tarvex.find("track-transient")
    assert found._X__probe.name == probe and probe not in Node.finalised
    del found
    # The cache lets go only of what nothing else holds; the close lets go of all.
    evict_through(Filler)
    gc.collect()
    assert probe not in Node.finalised
    tarvex.close()
    gc.collect()
    assert probe in Node.finalised
    tarvex._init(path=root)
    tarvex.open("p")
    (again,) = tarvex.find("track-transient")
    assert (again.a, again.b) == (1, "one") and not hasattr(again, "_X__probe")
    assert not gc.is_tracked(again)


def test_a_wrapper_tracked_for_its_transient_values_stays_tracked_once_they_go(manual_workspace, pair):
    x = pair(1, "one")
    x._X__value = [x]
    assert gc.is_tracked(x)
    del x._X__value
    assert gc.is_tracked(x) and len(gc.get_referents(x)) == 1
    x._X__value = 2
    assert gc.is_tracked(x)


# ---- the roads that make a wrapper's dict, and the store letting the wrapper go ----
#
# Every road that can make a wrapper's dict tracks the wrapper, so that a cycle
# through it goes once the store lets the wrapper go (a deletion, a section
# approved, a close); what a collection runs meanwhile (a finaliser reading the
# wrapper, a collection inside a hash, one on another thread) finds it whole.


class Probe:
    """Finalised once what holds it goes; records its name."""

    gone = []

    def __init__(self, name):
        self.name = name

    def __del__(self):
        Probe.gone.append(self.name)


class Name(str):
    """An attribute name whose hashing runs Python code."""

    on_hash = None

    def __hash__(self):
        if Name.on_hash is not None:
            Name.on_hash()
        return str.__hash__(self)


def _hash_collects(x, probe):
    Name.on_hash = gc.collect
    try:
        setattr(x, Name("_X__a"), [x, probe])
    finally:
        Name.on_hash = None


def _hash_sets_another(x, probe):
    # The hash is taken before the dict exists: the value it sets makes it.
    def on_hash():
        Name.on_hash = None
        x._X__b = probe

    Name.on_hash = on_hash
    try:
        setattr(x, Name("_X__a"), [x])
    finally:
        Name.on_hash = None


def _delete_missing(x, probe):
    with pytest.raises(AttributeError, match="object has no attribute '_X__a'"):
        del x._X__a


def _set_then_delete(x, probe):
    x._X__a = [x, probe]
    del x._X__a


def _read_only_property(x, probe):
    with pytest.raises(AttributeError, match="property '_X__ro' of 'DictRoads' object has no setter"):
        x._X__ro = [x, probe]


def _property_setter(x, probe):
    x._X__via = [x, probe]


def _refused_name(x, probe):
    with pytest.raises(TypeError, match="bad argument type for built-in operation"):
        x.__setattr__(1, [x, probe])


ROADS = {
    # name: makes (or fails to make) a transient value of x, the probe in it where it can
    "assignment": lambda x, probe: setattr(x, "_X__a", [x, probe]),
    "__setattr__ called": lambda x, probe: x.__setattr__("_X__a", [x, probe]),
    "a str subclass as the name": lambda x, probe: setattr(x, Name("_X__a"), [x, probe]),
    "a name whose hash collects": _hash_collects,
    "a name whose hash sets another value": _hash_sets_another,
    "a missing value deleted": _delete_missing,
    "a value set and deleted": _set_then_delete,
    "a read-only property": _read_only_property,
    "a property whose setter sets a value": _property_setter,
    "a name that is not a str": _refused_name,
}


def _roads_type():
    def get_via(self):
        return self._X__held

    def set_via(self, value):
        self._X__held = value

    return memo_type(
        "DictRoads",
        fields("a"),
        methods={"_X__ro": property(lambda self: 1), "_X__via": property(get_via, set_via)},
        py_init_vars=["a"],
    )


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("stored", [False, True])
def test_every_road_that_makes_a_wrappers_dict_tracks_the_wrapper(root, road, stored):
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    Roads = _roads_type()
    x = Roads(1)
    if stored:
        tarvex.commit()
    assert not gc.is_tracked(x) and gc.get_referents(x) == []
    Probe.gone.clear()
    probe = Probe(road)
    ROADS[road](x, probe)
    del probe
    # A dict, even an empty one, is what the collector must be able to follow.
    assert gc.is_tracked(x) == bool(gc.get_referents(x))
    assert x.a == 1
    if gc.get_referents(x):
        assert [type(held) for held in gc.get_referents(x)] == [dict]
    held_probe = road not in ("a missing value deleted", "a value set and deleted", "a read-only property",
                              "a name that is not a str")
    assert (Probe.gone == []) == held_probe
    del x
    gc.collect()
    assert (Probe.gone == []) == held_probe
    # The store lets the wrapper go at the close: the cycle through its dict with it.
    tarvex.close()
    gc.collect()
    assert Probe.gone == [road]


def test_a_wrapper_made_inside_its_initialiser_with_a_transient_cycle_is_tracked(manual_workspace):
    def init(self, a):
        self._X__self = self
        self.a = a

    def failing(self, a):
        self._X__self = [self, Probe("defunct")]
        raise ValueError("refused")

    Made = memo_type("DictInInit", init, py_init_vars=["a"])
    Failed = memo_type("DictInFailedInit", failing, py_init_vars=["a"])
    x = Made(1)
    assert gc.is_tracked(x) and x._X__self is x and x.a == 1
    tarvex.commit()
    assert gc.is_tracked(x) and x.a == 1
    Probe.gone.clear()
    with pytest.raises(ValueError, match="refused"):
        Failed(2)
    # A defunct wrapper the store never held: its cycle goes at the next collection.
    gc.collect()
    assert Probe.gone == ["defunct"]


class Reader:
    """In a cycle through a wrapper's dict; its finaliser reads the wrapper."""

    reads = []

    def __init__(self, wrapper, name):
        self.wrapper = wrapper
        self.name = name

    def __del__(self):
        try:
            Reader.reads.append((self.name, self.wrapper.a))
        except Exception as e:
            Reader.reads.append((self.name, type(e).__name__))


def _release(how, x):
    if how == "deleted":
        tarvex.delete(x)
    elif how in ("deleted in a section approved", "deleted in a section cancelled"):
        section = tarvex.begin_atomic()
        tarvex.delete(x)
        if how.endswith("approved"):
            section.close()
        else:
            section.cancel()
    elif how == "closed":
        tarvex.close()


# how the store lets go of the wrapper: (whether it still holds it, what the finaliser reads)
RELEASES = {
    "deleted": (False, "ReferenceError"),
    "deleted in a section approved": (False, "ReferenceError"),
    "deleted in a section cancelled": (True, None),
    "closed": (False, "RuntimeError"),
}


@pytest.mark.parametrize("how", sorted(RELEASES))
def test_a_wrapper_the_store_lets_go_is_collected_with_the_cycle_through_its_dict(root, how):
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    Released = memo_type("DictReleased", fields("a", "b"), py_init_vars=["a", "b"])
    x = Released(7, how)
    x._X__reader = Reader(x, how)
    tarvex.commit()
    base = sys.getrefcount(x)
    _release(how, x)
    kept, read = RELEASES[how]
    # The store's own reference, if it let go; the dict's stays.
    assert sys.getrefcount(x) == base - (0 if kept else 1)
    Reader.reads.clear()
    del x
    gc.collect()
    if kept:
        assert Reader.reads == []
        tarvex.commit()
        (again,) = [o for o in tarvex.find(Released) if o.b == how]
        assert again._X__reader.wrapper is again and again.a == 7 and gc.is_tracked(again)
    else:
        # The finaliser ran while the wrapper was whole: its read failed as reads of
        # a wrapper the store let go fail.
        assert Reader.reads == [(how, read)]
    if how != "closed":
        tarvex.commit()
        assert len([o for o in tarvex.find(Released) if o.b == how]) == (1 if kept else 0)


def test_the_interpreter_exits_cleanly_with_cycles_through_wrapper_dicts_still_live(root, child):
    code = """
        import sys
        import tarvex
        from memo_classes import Item

        class Reader:
            def __init__(self, wrapper, i):
                self.wrapper, self.i = wrapper, i

            def __del__(self):
                try:
                    value = self.wrapper.b
                except Exception as e:
                    value = type(e).__name__
                print("finalised", self.i, value, flush=True)

        tarvex._init(path=".")
        tarvex.open("p")
        held = []
        for i in range(8):
            x = Item(i, str(i))
            x._X__reader = Reader(x, i)
            if i % 2:
                x._X__self = x
            held.append(x)
        tarvex.commit()
        del x
        if "drop" in sys.argv:
            del held
        if "close" in sys.argv:
            tarvex.close()
        print("exit", flush=True)
        """
    for args in ([], ["drop"], ["close"], ["drop", "close"]):
        proc = child.run(code, *args)
        lines = proc.stdout.splitlines()
        assert lines[0] == "exit", args
        # Each cycle goes at the exit at the latest; its wrapper, read there, gives
        # its value or fails as a read of a closed store does.
        assert sorted(line.split()[1] for line in lines[1:]) == sorted(str(i) for i in range(8)), args
        assert {line.split()[2] for line in lines[1:]} <= {str(i) for i in range(8)} | {"RuntimeError"}, args
        assert proc.stderr == "", args


def test_a_finaliser_added_to_the_wrapped_class_later_reaches_new_wrappers(manual_workspace):
    Late = memo_type("DictLateFinaliser", fields("a"), py_init_vars=["a"])
    (wrapped,) = Late.__bases__
    before = Late(1)
    assert not gc.is_tracked(before)
    finalised = []
    wrapped.__del__ = lambda self: finalised.append(self._X__self is self)
    after = Late(2)
    # A collection runs a finaliser only for what it tracks.
    assert gc.is_tracked(after)
    after._X__self = after
    tarvex.commit()
    del after
    tarvex.close()
    gc.collect()
    assert finalised == [True]


def test_a_wrapper_given_a_cycle_after_a_freeze_is_still_collected(root):
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    Frozen = memo_type("DictFrozen", fields("a"), py_init_vars=["a"])
    x = Frozen(1)
    tarvex.commit()
    Probe.gone.clear()
    gc.freeze()
    try:
        # Untracked at the freeze: it is not among what the freeze set aside.
        assert not gc.is_tracked(x)
        x._X__cycle = [x, Probe("after the freeze")]
        assert gc.is_tracked(x)
        del x
        tarvex.close()
        gc.collect()
        assert Probe.gone == ["after the freeze"]
    finally:
        gc.unfreeze()


def test_collections_on_another_thread_meet_wrappers_gaining_and_losing_transient_cycles(root):
    tarvex._init(path=root, config={"autocommit": False})
    tarvex.open("p")
    Threaded = memo_type("DictThreaded", fields("a"), py_init_vars=["a"])
    made = [Threaded(i) for i in range(40)]
    tarvex.commit()
    stop = threading.Event()
    errors = []

    def collect():
        try:
            while not stop.is_set():
                gc.collect(0)
        except BaseException as e:
            errors.append(e)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    collector = threading.Thread(target=collect)
    collector.start()
    try:
        for step in range(300):
            x = made[step % len(made)]
            if step % 3 == 2 and hasattr(x, "_X__cycle"):
                del x._X__cycle
            else:
                x._X__cycle = [x, {"step": step}]
            # Made and let go: an untracked wrapper freed while the collector runs.
            Threaded(step).a
    finally:
        stop.set()
        collector.join()
        sys.setswitchinterval(interval)
    assert errors == []
    for i, x in enumerate(made):
        assert x.a == i
        # Every wrapper got its dict at its first step and kept it.
        assert gc.is_tracked(x) and len(gc.get_referents(x)) == 1


def test_allocations_failing_on_the_wrapper_roads_leave_the_store_whole(root, child):
    pytest.importorskip("_testcapi")
    proc = child.run(
        """
        import gc
        import _testcapi
        import tarvex
        from memo_classes import Item

        tarvex._init(path=".", config={"autocommit": False})
        tarvex.open("p")
        first = Item(0, "zero")
        tarvex.tags(first).add("failing")
        tarvex.commit()
        outcomes = {}
        kept = []
        for road in ("made", "loaded", "transient"):
            for k in range(40):
                gc.collect()
                x = None
                try:
                    _testcapi.set_nomemory(k, k + 1)
                    try:
                        if road == "made":
                            x = Item(k, "made")
                        elif road == "loaded":
                            tarvex.clear_cache()
                            (x,) = tarvex.find("failing")
                        else:
                            first._X__cycle = [first]
                    finally:
                        _testcapi.remove_mem_hooks()
                    outcome = "ok"
                    if road == "made":
                        kept.append(x)
                except MemoryError:
                    outcome = "MemoryError"
                outcomes.setdefault(road, set()).add(outcome)
                if road == "transient":
                    assert gc.get_referents(first) == [] or gc.is_tracked(first), k
                x = None
            print(road, sorted(outcomes[road]))
        (again,) = tarvex.find("failing")
        print("read", again.b, again is first)
        tarvex.commit()
        print("made", sorted(o.a for o in tarvex.find(Item) if o.b == "made") == [o.a for o in kept])
        """
    )
    lines = proc.stdout.splitlines()
    assert lines[:3] == [f"{road} ['MemoryError', 'ok']" for road in ("made", "loaded", "transient")]
    assert lines[3:] == ["read zero True", "made True"]
