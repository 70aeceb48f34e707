"""Reading about one stored object or memo type: type, address, hash, reference
counts, description, attributes, and the small changes (rename, assign, touch,
materialize)."""

import gc

import pytest

import tarvex
from conftest import exactly
from memo_factory import fields, memo_type


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: tarvex.get_type(), "getType requires exactly 1 argument"),
        (lambda: tarvex.get_type(1, 2), "getType requires exactly 1 argument"),
        (lambda: tarvex.get_address(), "getAddress requires exactly 1 argument"),
        (lambda: tarvex.hash(1, 2), "hash requires exactly 1 argument"),
        (lambda: tarvex.materialized(), "materialized requires exactly 1 argument"),
        (lambda: tarvex.weak_proxy(), "weakProxy requires exactly 1 argument"),
        (lambda: tarvex.expired(1, 2), "expired requires exactly 1 argument"),
        (lambda: tarvex.is_enum_value(), "isEnumValue requires exactly 1 argument"),
        (lambda: tarvex.getattr_as(1, "real"), "getattr_as requires exactly 3 arguments"),
        (lambda: tarvex.get_type_info(), "Invalid argument type"),
        (lambda: tarvex.get_type_info(5), "Invalid argument type"),
        (lambda: tarvex.getrefcount(1, 2), "Invalid argument type"),
        (lambda: tarvex.describe(5), "Invalid argument type"),
        (lambda: tarvex.get_attributes(int), "Invalid argument type"),
        (lambda: tarvex.is_singleton(5), "Invalid argument type"),
        (lambda: tarvex._compare(1), "Invalid argument type"),
        (lambda: tarvex._compare(1, 2), "Invalid argument type"),
        (lambda: tarvex.assign(object()), "Invalid argument type"),
        (lambda: tarvex.touch(5), "Invalid argument type"),
        (lambda: tarvex.rename_field(5, "a", "b"), "First argument must be a type"),
    ],
)
def test_argument_errors(workspace, call, text):
    with exactly(TypeError, text):
        call()


def test_get_type_is_the_value_s_type_or_the_memo_class(workspace):
    T = memo_type("Typed", fields("a"))
    assert tarvex.get_type(5) is int
    assert tarvex.get_type("s") is str
    assert tarvex.get_type(T(1)) is T


def test_get_type_info_of_a_memo_type(workspace):
    S = memo_type("Info", singleton=True)
    assert tarvex.get_type_info(S) == {"singleton": True, "prefix": ""}
    assert tarvex.get_type_info(memo_type("Plain")) == {"singleton": False, "prefix": ""}


def test_get_address(workspace):
    T = memo_type("Addressed", fields("a"))
    a, b = T(1), T(2)
    assert tarvex.get_address(a) > 0
    assert tarvex.get_address(a) != tarvex.get_address(b)
    # The address stays the object's: it is found again by its id.
    assert tarvex.get_address(tarvex.fetch(tarvex.uuid(a))) == tarvex.get_address(a)
    with exactly(RuntimeError, "Unable to retrieve address for type: int\n"):
        tarvex.get_address(5)


def test_hash_is_the_persistent_one(workspace, child):
    T = memo_type("Hashed", fields("a"))
    t = T(1)
    tarvex.commit()
    assert tarvex.hash(t) == hash(t)
    assert tarvex.hash(5) == 5
    # A tuple hashes as the XOR of its items.
    assert tarvex.hash((1, 6)) == 7
    # A string's hash does not depend on the process (Python's own does).
    out = child.run(
        """
        import tarvex
        tarvex._init(path=".")
        tarvex.open("p", "r")
        print(tarvex.hash("abc"), tarvex.hash(b"abc"))
        """
    )
    assert out.stdout.split() == [str(tarvex.hash("abc")), str(tarvex.hash(b"abc"))]
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        tarvex.hash([1])


def test_reference_counts_of_objects(workspace):
    T = memo_type("Counted", fields("ref"))
    target = T(None)
    # Its default type tags are not counted.
    assert tarvex.getrefcount(target) == 0
    holders = [T(target), T(target)]
    assert tarvex.getrefcount(target) == 2
    holders[0].ref = None
    assert tarvex.getrefcount(target) == 1
    # A weak reference is no reference.
    T(tarvex.weak_proxy(target))
    assert tarvex.getrefcount(target) == 1
    with exactly(RuntimeError, "Unable to retrieve ref count for type: int\n"):
        tarvex.getrefcount(42)


def test_reference_counts_of_classes_and_types(manual_workspace):
    T = memo_type("Classed", fields("a"))
    t = T(1)
    stored_class = tarvex.fetch(tarvex._get_memo_class(t)[2])
    # The class factory's own reference and one per instance.
    assert tarvex.getrefcount(stored_class) == 2
    T(2)
    assert tarvex.getrefcount(stored_class) == 3
    tarvex.open("q")
    T(3)
    # The type counts its class in every open prefix that has it.
    assert tarvex.getrefcount(T) == 3 + 2
    assert tarvex.getrefcount(memo_type("Unused")) == 0


def test_describe_lists_the_layout_of_the_record(workspace):
    T = memo_type("Described", fields("a", "b", "c"))
    t = T(1, "text", 2.5)
    t.late = 7
    described = tarvex.describe(t)
    layout = described["field_layout"]
    assert list(layout) == ["pos_vt", "index_vt", "kv_index"]
    # The positional table was sized when the record was written (its first
    # slot may be the packed cells' one, unused here).
    assert [name for name in layout["pos_vt"] if name != "UNDEFINED"] == ["INT64", "STRING_REF", "FP_NUMERIC64"]
    assert layout["index_vt"] == {}
    # The member added afterwards lies beyond it.
    ((slot, storage_class),) = layout["kv_index"].items()
    assert storage_class == "INT64" and slot >= len(layout["pos_vt"])
    assert described["uuid"] == tarvex.uuid(t)
    assert described["type"] == "Described"
    assert described["size_of"] > 0
    assert list(described) == ["field_layout", "uuid", "type", "size_of"]


def test_describe_inside_the_constructor_stores_the_object(workspace):
    seen = []

    def init(self):
        self.a = 1
        seen.append(tarvex.describe(self))

    t = memo_type("DescribedEarly", init)()
    assert seen[0]["uuid"] == tarvex.uuid(t)
    assert "INT64" in seen[0]["field_layout"]["pos_vt"]


def test_rename_field(workspace):
    T = memo_type("Renamed", fields("a"))
    t = T(1)
    assert tarvex.rename_field(T, "a", "z") is None
    assert t.z == 1
    assert not hasattr(t, "a")
    assert tarvex.rename_field(class_obj=T, from_name="z", to_name="y") is None
    assert t.y == 1
    with exactly(RuntimeError, "Not a registered memo type: int\n"):
        tarvex.rename_field(int, "a", "b")


def test_get_attributes(workspace):
    T = memo_type("Attributed", fields("a", "b"))
    T(1, 2)
    assert sorted(tarvex.get_attributes(T)) == [("a", 1), ("b", 1)]
    with exactly(RuntimeError, "Class not found: Missing\n"):
        tarvex.get_attributes(memo_type("Missing"))


def test_get_attributes_of_a_scoped_type_asks_its_prefix_only(workspace):
    Scoped = memo_type("InScope", fields("a"), prefix="scope")
    Unscoped = memo_type("InScope", fields("a"))
    # The same class in the current prefix does not answer for the scoped type.
    Unscoped(1)
    with pytest.raises(tarvex.ClassNotFoundError, match="Class not found: InScope"):
        tarvex.get_attributes(Scoped)
    Scoped(1)
    assert tarvex.get_attributes(Scoped) == [("a", 1)]


def test_get_attributes_of_an_unscoped_type_in_another_open_prefix(workspace):
    T = memo_type("Elsewhere", fields("a"))
    T(1)
    tarvex.open("q")
    assert tarvex._get_current_prefix()[0] == "q"
    assert tarvex.get_attributes(T) == [("a", 1)]


def test_getattr_as(workspace):
    T = memo_type("Cast", fields("ref", "n"))
    target = T(None, 1)
    holder = T(target, 2)
    assert tarvex.getattr_as(holder, "ref", T) is target
    assert tarvex.getattr_as(holder, "n", T) == 2
    # A name that is no member: the generic lookup.
    assert tarvex.getattr_as(holder, "__class__", T) is T
    with exactly(AttributeError, "Invalid attribute name"):
        tarvex.getattr_as(holder, 5, T)
    with exactly(TypeError, "Invalid argument type"):
        tarvex.getattr_as(holder, "n", 5)
    # Any other object: getattr, the type unused.
    assert tarvex.getattr_as(3, "real", None) == 3
    gone = T(None, 3)
    tarvex.delete(gone)
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        tarvex.getattr_as(gone, "n", T)


def test_getattr_as_opens_a_reference_whose_class_has_no_type_here(workspace, child):
    Target = memo_type("Target", fields("v"))
    Holder = memo_type("Holder", fields("ref"), singleton=True)
    Holder(Target(5))
    tarvex.commit()
    out = child.run(
        """
        import tarvex
        from memo_factory import fields, memo_type
        Holder = memo_type("Holder", fields("ref"), singleton=True)
        View = memo_type("View", fields("v"))
        tarvex._init(path=".")
        tarvex.open("p", "r")
        holder = tarvex.fetch(Holder)
        try:
            holder.ref
        except RuntimeError as e:
            print(repr(str(e)))
        ref = tarvex.getattr_as(holder, "ref", View)
        print(type(ref).__name__, ref.v)
        """
    )
    assert out.stdout.splitlines() == [repr("MemoBase type not found\n"), "View 5"]


def test_materialized(workspace):
    seen = []

    def init(self, a):
        self.a = a
        with exactly(RuntimeError, "Memo object has no instance"):
            tarvex._get_memo_class(self)
        assert tarvex.materialized(self) is self
        seen.append((tarvex.uuid(self), tarvex._get_memo_class(self)[0]))
        self.b = a + 1

    T = memo_type("Early", init)
    t = T(1)
    assert seen == [(tarvex.uuid(t), "Early")]
    assert (t.a, t.b) == (1, 2)
    assert tarvex.fetch(tarvex.uuid(t)) is t
    assert tarvex.materialized(t) is t
    assert tarvex.materialized(5) == 5


def test_an_instance_whose_constructor_failed_is_not_stored(workspace):
    made = []

    def init(self):
        self.a = 1
        made.append(self)
        raise KeyError("k")

    T = memo_type("Failed", init)
    with pytest.raises(KeyError):
        T()
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        tarvex.materialized(made[0])
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        tarvex.describe(made[0])
    # Nor does asking its id store it.
    with exactly(RuntimeError, "Cannot get UUID of an uninitialized object\n"):
        tarvex.uuid(made[0])
    gone = memo_type("Dropped", fields("a"))(1)
    tarvex.delete(gone)
    with exactly(tarvex.ReferenceError, "Memo instance expired"):
        tarvex.materialized(gone)


def test_compare(workspace):
    T = memo_type("Compared", fields("a"))
    x, y, z = T(1), T(1), T(2)
    assert tarvex._compare(x, x)
    assert tarvex._compare(x, y)
    assert not tarvex._compare(x, z)
    assert tarvex._compare(first=x, second=y, tags=True)
    y.extra = 3
    # A member only one of them holds makes them differ, whichever comes first.
    assert not tarvex._compare(x, y)
    assert not tarvex._compare(y, x)


def test_assign_sets_each_attribute_on_each_object_in_order(workspace):
    order = []

    class Recorder:
        def __init__(self, name):
            object.__setattr__(self, "name", name)

        def __setattr__(self, key, value):
            order.append((self.name, key, value))
            object.__setattr__(self, key, value)

    T = memo_type("Assigned", fields())
    a, b, m = Recorder("a"), Recorder("b"), T()
    assert tarvex.assign(a, b, m, x=1, y=2) is None
    assert order == [("a", "x", 1), ("a", "y", 2), ("b", "x", 1), ("b", "y", 2)]
    assert (m.x, m.y) == (1, 2)


def test_assign_stops_at_the_first_failure(workspace):
    class Refusing:
        def __setattr__(self, key, value):
            if key == "y":
                raise ValueError("no y")
            object.__setattr__(self, key, value)

    first, second = Refusing(), Refusing()
    with exactly(RuntimeError, "Failed to set attribute 'y'"):
        tarvex.assign(first, second, x=1, y=2)
    assert first.x == 1
    assert not hasattr(second, "x")


def test_touch(workspace):
    T = memo_type("Touched", fields("a"))
    t = T(1)

    def init(self):
        # Nothing stored to touch yet.
        assert tarvex.touch(self) is None
        self.a = 2

    assert memo_type("TouchedEarly", init)().a == 2
    assert tarvex.touch() is None
    assert tarvex.touch(t, T(2)) is None
    assert t.a == 1
    tarvex.commit()
    uid = tarvex.uuid(t)
    tarvex.close("p")
    tarvex.open("p", "r")
    with exactly(RuntimeError, "Cannot modify read-only prefix: p\n"):
        tarvex.touch(tarvex.fetch(uid))


def test_is_singleton(workspace):
    S = memo_type("One", singleton=True)
    T = memo_type("Many")
    assert tarvex.is_singleton(S())
    assert not tarvex.is_singleton(T())


def test_find_singleton(workspace):
    def init(self, name):
        self.name = name

    S = memo_type("Lonely", init, singleton=True)
    assert tarvex.find_singleton(S) is None
    s = S("here")
    assert tarvex.find_singleton(S) is s
    assert tarvex.find_singleton(type=S, prefix="p") is s
    tarvex.open("q")
    assert tarvex.find_singleton(S) is None
    assert tarvex.find_singleton(S, "p") is s
    with exactly(RuntimeError, "Type is not a singleton: factorytypes.Crowd\n"):
        tarvex.find_singleton(memo_type("Crowd"))
    with exactly(RuntimeError, "Invalid argument type\n"):
        tarvex.find_singleton(5)
    with exactly(RuntimeError, "Invalid argument type\n"):
        tarvex.find_singleton(S, 5)


def test_find_singleton_of_a_scoped_type_looks_in_its_prefix(workspace):
    S = memo_type("Scoped", fields("a"), singleton=True, prefix="scope")
    s = S(1)
    assert tarvex._get_current_prefix()[0] == "p"
    assert tarvex.find_singleton(S) is s


def test_weak_proxy_and_expired(workspace):
    T = memo_type("Weak", fields("ref"))
    target = T(None)
    holder = T(tarvex.weak_proxy(target))
    assert type(tarvex.weak_proxy(5)).__name__ == "WeakProxy"
    assert holder.ref is target
    assert not tarvex.expired(holder.ref)
    assert not tarvex.expired(5)
    tarvex.delete(target)
    assert tarvex.expired(holder.ref)


def test_is_enum_value_of_other_values(workspace):
    T = memo_type("NotEnum")
    for value in (5, "a", None, T()):
        assert tarvex.is_enum_value(value) is False


def test_objects_of_a_closed_prefix_are_refused_not_read(workspace):
    T = memo_type("ClosedOver", fields("a"))
    S = memo_type("ClosedOverOne", singleton=True)
    tarvex.open("q")
    t, same, s = T(1), T(1), S()
    stored_class = tarvex.fetch(tarvex._get_memo_class(t)[2])
    tarvex.commit()
    tarvex.close("q")
    # Their records went with the prefix: nothing may be read through them.
    gone = "Object is no longer accessible\n"
    for call in (
        lambda: tarvex.is_singleton(t),
        lambda: tarvex.is_singleton(s),
        lambda: tarvex._get_memo_class(t),
        lambda: tarvex._compare(t, same),
        lambda: tarvex.getrefcount(t),
        lambda: tarvex.describe(t),
        lambda: tarvex.get_type(t),
    ):
        with exactly(RuntimeError, gone):
            call()
    with exactly(RuntimeError, "Instance of type: tvx::object_model::Class is no longer accessible\n"):
        tarvex.getrefcount(stored_class)


def test_a_class_object_of_a_closed_prefix_is_refused_not_read(workspace):
    T = memo_type("ClosedClassOver", fields("a"))
    tarvex.open("q")
    t = T(1)
    stored_class = tarvex.fetch(tarvex._get_memo_class(t)[2])
    tarvex.commit()
    tarvex.close("q")
    gone = "Instance of type: tvx::object_model::Class is no longer accessible\n"
    for method in ("get_attributes", "type_info", "get_type_flags", "type", "type_exists"):
        with exactly(RuntimeError, gone):
            getattr(stored_class, method)()



def _drop_in_section(target):
    section = tarvex.begin_atomic()
    tarvex.delete(target)
    section.close()


def _reused_by_another(T, hold, drop=tarvex.delete):
    """What `hold` makes of a T, once the T was dropped for good and a new T
    took its address (with another instance id); and that new T."""
    target = T(2)
    held = hold(target)
    address = tarvex.get_address(target)
    tarvex.commit()
    drop(target)
    tarvex.commit()
    del target
    gc.collect()
    news = [T(100 + i) for i in range(50)]
    tarvex.commit()
    reused = [n for n in news if tarvex.get_address(n) == address]
    assert reused, "no new object took the dropped one's address"
    return held, reused[0]


def _read_through(ref):
    """What reading through a weak reference gives: expired, and the error."""
    try:
        ref.v
    except Exception as e:
        return tarvex.expired(ref), type(e).__name__, str(e)
    return tarvex.expired(ref), None, None


_EXPIRED = (True, "ReferenceError", "Memo instance expired")


def _weakly(holder):
    """A `hold` that points the holder (made before the target, so that the
    target's address is the next one free) weakly at the target."""

    def hold(target):
        holder.ref = tarvex.weak_proxy(target)
        return holder

    return hold


def _weak_member_here(T, H, drop):
    holder, reused = _reused_by_another(T, _weakly(H(None)), drop)
    return _read_through(holder.ref), reused.v


def _plain_delete(T, H, child):
    return _weak_member_here(T, H, tarvex.delete)


def _delete_in_section(T, H, child):
    return _weak_member_here(T, H, _drop_in_section)


def _after_reopen(T, H, child):
    One = memo_type("ReusedHolderOne", fields("ref"), singleton=True)
    _, reused = _reused_by_another(T, _weakly(One(None)))
    out = child.run(
        """
        import sys
        import tarvex
        from memo_factory import fields, memo_type
        memo_type("Reused", fields("v"))
        One = memo_type("ReusedHolderOne", fields("ref"), singleton=True)
        tarvex._init(path=".")
        tarvex.open("p", "r")
        holder = tarvex.fetch(One)
        # The new object is loaded first: the cache then holds it at the address.
        reused = tarvex.fetch(sys.argv[1])
        ref = holder.ref
        try:
            ref.v
            seen = (tarvex.expired(ref), None, None)
        except Exception as e:
            seen = (tarvex.expired(ref), type(e).__name__, str(e))
        print(repr((seen, reused.v)))
        """,
        tarvex.uuid(reused),
    )
    assert eval(out.stdout)[1] == reused.v
    return eval(out.stdout)


def _long_weak_reference(T, H, child):
    tarvex.open("q")
    tarvex.open("p")
    Far = memo_type("ReusedFar", fields("v"), prefix="q")
    holder, reused = _reused_by_another(Far, _weakly(H(None)))
    assert tarvex._get_prefix_of(holder) != tarvex._get_prefix_of(reused)
    return _read_through(holder.ref), reused.v


def _weak_set_member(T, H, child):
    members, reused = _reused_by_another(T, lambda t: tarvex.weak_set([t]))
    assert reused not in members
    assert list(members) == []
    return _EXPIRED, reused.v


@pytest.mark.parametrize(
    "case",
    [_plain_delete, _delete_in_section, _after_reopen, _long_weak_reference, _weak_set_member],
)
def test_a_weak_reference_does_not_follow_its_address_to_a_new_object(workspace, child, case):
    T = memo_type("Reused", fields("v"))
    H = memo_type("ReusedHolder", fields("ref"))
    seen, reused_value = case(T, H, child)
    assert seen == _EXPIRED
    # The new object is itself, whatever was read at its address.
    assert 100 <= reused_value < 150


def test_an_expired_reference_read_first_does_not_hide_the_new_object_at_its_address(workspace, child):
    T = memo_type("Reused", fields("v"))
    One = memo_type("ReusedHolderOne", fields("ref", "strong"), singleton=True)
    holder, reused = _reused_by_another(T, _weakly(One(None, None)))
    holder.strong = reused
    tarvex.commit()
    out = child.run(
        """
        import sys
        import tarvex
        from memo_factory import fields, memo_type
        memo_type("Reused", fields("v"))
        One = memo_type("ReusedHolderOne", fields("ref", "strong"), singleton=True)
        tarvex._init(path=".")
        tarvex.open("p", "r")
        holder = tarvex.fetch(One)
        # The expired reference is read first, nothing being cached at the address.
        ref = holder.ref
        print(tarvex.expired(ref))
        print(tarvex.exists(sys.argv[1]))
        print(tarvex.expired(holder.strong), holder.strong.v)
        print(tarvex.fetch(sys.argv[1]) is holder.strong)
        print(tarvex.expired(holder.ref))
        """,
        tarvex.uuid(reused),
    )
    assert out.stdout.splitlines() == ["True", "True", f"False {reused.v}", "True", "True"]
