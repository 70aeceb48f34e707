"""Memo wrappers and the interpreter's cyclic collector: a wrapper of a memo type
that holds no transient value holds no Python object the collector could follow,
so it is left to reference counting; one given a transient value is tracked and
its dict followed. Cycles of plain objects through wrappers still go, and what
wrappers hold stays as long as they do."""

import gc
import random
import sys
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
