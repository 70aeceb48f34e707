"""Restricted mode: what code outside a memo class reaches through its instances."""

import contextvars
import functools
import threading

import pytest

import tarvex
from conftest import exactly

RestrictedMethod = tarvex.types.RestrictedMethod


def denied(name):
    return exactly(AttributeError, "Restricted memo attribute access denied: " + name)


def passthrough(f):
    @functools.wraps(f)
    def wrapper(*args, **kwargs):
        return f(*args, **kwargs)

    return wrapper


class _Mixin:
    def from_base(self):
        return self._secret()


class _Guarded(_Mixin):
    LIMIT = 5
    opt = "class value"

    def __init__(self):
        self.value = 1
        self._stored = 2

    def _secret(self):
        return "secret"

    def public(self):
        return self._secret()

    def call(self, fn):
        return fn(self)

    def comprehension(self):
        return [self._secret() for _ in range(2)]

    def nested(self):
        def inner():
            return self._secret()

        return inner() + (lambda: self._secret())()

    def through_getattr(self):
        return getattr(self, "_secret")()

    def dunder(self):
        return self.__eq__

    def private_property(self):
        return self._hidden

    def constant(self):
        return self.LIMIT

    @property
    def shown(self):
        return self._secret()

    @property
    def _hidden(self):
        return "hidden"

    @passthrough
    def decorated(self):
        return self._secret()

    @classmethod
    def make(cls):
        return cls

    @staticmethod
    def peek(obj):
        return obj._secret()

    def use_static(self):
        return type(self).peek(self)

    def use_outside(self):
        return outside_helper(self)

    def __eq__(self, other):
        return self is other

    __hash__ = object.__hash__


Guarded = tarvex._wrap_memo_type(_Guarded, py_init_vars=["value", "opt"])


def outside_helper(obj):
    return obj._secret()


@pytest.fixture
def restricted(root):
    tarvex._init(path=root)
    tarvex.open("p", restricted=True)
    return root


# (read, result or denied name) in a restricted prefix.
BEHAVIOUR = [
    ("public", lambda g: g.public(), "secret"),
    ("private method", lambda g: g._secret, "_secret"),
    ("private from inside", lambda g: g.through_getattr(), "secret"),
    ("comprehension", lambda g: g.comprehension(), ["secret", "secret"]),
    ("inner function and lambda", lambda g: g.nested(), "secretsecret"),
    ("public property", lambda g: g.shown, "secret"),
    ("decorated method", lambda g: g.decorated(), "secret"),
    ("private property outside", lambda g: g._hidden, "_hidden"),
    ("private property inside", lambda g: g.private_property(), "_hidden"),
    ("dunder inside", lambda g: g.dunder(), "__eq__"),
    ("dunder outside", lambda g: g.__class__, "__class__"),
    ("post init outside init", lambda g: g.__post_init__, "__post_init__"),
    ("class constant", lambda g: g.LIMIT, "LIMIT"),
    ("class constant inside", lambda g: g.constant(), "LIMIT"),
    ("class method", lambda g: g.make, "make"),
    ("instance dict", lambda g: g.__dict__, "__dict__"),
    ("stored member", lambda g: g.value, 1),
    ("stored private member", lambda g: g._stored, 2),
    ("declared variable not held", lambda g: g.opt, None),
    ("method of a base class", lambda g: g.from_base(), "secret"),
    ("static method called from a method", lambda g: g.use_static(), "secret"),
    ("module function called from a method", lambda g: g.use_outside(), "_secret"),
    ("callback of a method", lambda g: g.call(lambda obj: obj._secret), "_secret"),
    ("callback calling a public method", lambda g: g.call(lambda obj: obj.public()), "secret"),
]

DENIED_NAMES = {"_secret", "_hidden", "__eq__", "__class__", "__post_init__", "LIMIT", "make", "__dict__"}


@pytest.mark.parametrize("read, expected", [pytest.param(r, e, id=i) for i, r, e in BEHAVIOUR])
def test_restricted_behaviour(restricted, read, expected):
    g = Guarded()
    if isinstance(expected, str) and expected in DENIED_NAMES:
        with denied(expected):
            read(g)
    else:
        assert read(g) == expected


@pytest.mark.parametrize(
    "read, expected",
    [
        (lambda g: g._secret(), "secret"),
        (lambda g: g.LIMIT, 5),
        (lambda g: g.opt, "class value"),
        (lambda g: g.call(lambda obj: obj._secret()), "secret"),
        (lambda g: g._hidden, "hidden"),
    ],
)
def test_the_same_reads_without_restriction(workspace, read, expected):
    assert read(Guarded()) == expected


def test_a_declared_variable_without_class_value_is_missing_unrestricted(workspace):
    class _Plain:
        def __init__(self):
            self.a = 1

    Plain = tarvex._wrap_memo_type(_Plain, py_init_vars=["a", "b"])
    with pytest.raises(AttributeError):
        Plain().b


def test_a_public_method_comes_wrapped(restricted):
    method = Guarded().public
    assert type(method) is RestrictedMethod
    assert method() == "secret"
    with exactly(AttributeError, "Restricted method attribute access denied: __self__"):
        method.__self__
    with exactly(AttributeError, "Restricted method attribute access denied: __func__"):
        getattr(method, "__func__")
    with exactly(AttributeError, "Restricted method directory access denied"):
        dir(method)


def test_a_proxy_made_by_its_type_wraps_nothing():
    bare = RestrictedMethod()
    with exactly(TypeError, "Restricted method is not bound"):
        bare()
    del bare


def test_a_grant_ends_with_the_method(restricted):
    g = Guarded()
    assert g.public() == "secret"
    with denied("_secret"):
        g._secret


def test_another_threads_method_grants_nothing_here(restricted):
    g = Guarded()
    inside = threading.Event()
    release = threading.Event()
    result = []

    def slow(obj):
        inside.set()
        release.wait(10)
        return "done"

    worker = threading.Thread(target=lambda: result.append(g.call(slow)))
    worker.start()
    assert inside.wait(10)
    try:
        with denied("_secret"):
            g._secret
    finally:
        release.set()
        worker.join(10)
    assert result == ["done"]


def test_the_initialiser_reaches_post_init_only(restricted):
    calls = []

    class _Initialised:
        def __init__(self, use_private):
            self.__post_init__()
            if use_private:
                self._helper()

        def __post_init__(self):
            calls.append("post")

        def _helper(self):
            calls.append("helper")

    Initialised = tarvex._wrap_memo_type(_Initialised)
    made = Initialised(False)
    assert calls == ["post"]
    with denied("__post_init__"):
        made.__post_init__
    with denied("_helper"):
        Initialised(True)


def test_an_unrestricted_initialiser_reaches_everything(workspace):
    calls = []

    class _Open:
        def __init__(self):
            self._helper()

        def _helper(self):
            calls.append("helper")

    tarvex._wrap_memo_type(_Open)()
    assert calls == ["helper"]


def test_a_context_variable_restricts_per_thread(root):
    flag = contextvars.ContextVar("restricted_flag")
    tarvex._init(path=root)
    tarvex.open("p", restricted_context=flag)
    g = Guarded()
    # Unset: not restricted.
    assert g.LIMIT == 5
    flag.set(True)
    with denied("LIMIT"):
        g.LIMIT
    seen = []

    def other(value):
        if value is not None:
            flag.set(value)
        try:
            seen.append(g.LIMIT)
        except AttributeError as e:
            seen.append(str(e))

    for value in (None, False, 1):
        t = threading.Thread(target=other, args=(value,))
        t.start()
        t.join(10)
    assert seen == [5, 5, "Restricted memo attribute access denied: LIMIT"]
    flag.set(False)
    assert g.LIMIT == 5


class FailingContext:
    def __init__(self, get):
        self._get = get

    def get(self):
        return self._get()


class NoTruth:
    def __bool__(self):
        raise ValueError("no truth")


def fail_get():
    raise ValueError("broken")


def unset_get():
    raise LookupError("unset")


@pytest.mark.parametrize(
    "get, text",
    [
        (fail_get, "restricted_context.get() failed\n"),
        (lambda: NoTruth(), "restricted_context truthiness check failed\n"),
    ],
)
def test_a_failing_context(root, get, text):
    tarvex._init(path=root)
    tarvex.open("p", restricted_context=FailingContext(get))
    # The constructor asks first, for its initialiser.
    with exactly(RuntimeError, text):
        Guarded()


def test_a_context_whose_get_raises_lookup_error_leaves_it_open(root):
    tarvex._init(path=root)
    tarvex.open("p", restricted_context=FailingContext(unset_get))
    assert Guarded().LIMIT == 5


def test_set_restricted_restricts_objects_already_made(workspace):
    g = Guarded()
    assert g.LIMIT == 5
    tarvex.set_restricted(restricted=True)
    with denied("LIMIT"):
        g.LIMIT


@pytest.mark.parametrize(
    "steps, text",
    [
        ([lambda ctx, other: tarvex.set_restricted(restricted=True, restricted_context=ctx)],
         "restricted=True cannot be combined with restricted_context\n"),
        ([lambda ctx, other: tarvex.open("p", restricted=True),
          lambda ctx, other: tarvex.set_restricted(restricted=False, prefix="p")],
         "restricted mode cannot be weakened\n"),
        ([lambda ctx, other: tarvex.open("p", restricted=True),
          lambda ctx, other: tarvex.set_restricted(restricted_context=ctx, prefix="p")],
         "static restricted mode cannot be changed to context restricted mode\n"),
        ([lambda ctx, other: tarvex.open("p", restricted_context=ctx),
          lambda ctx, other: tarvex.set_restricted(restricted_context=other, prefix="p")],
         "restricted_context cannot be replaced\n"),
        ([lambda ctx, other: tarvex.open("p", restricted_context=ctx),
          lambda ctx, other: tarvex.close("p"),
          lambda ctx, other: tarvex.open("p", restricted=False)],
         "restricted mode cannot be weakened\n"),
    ],
)
def test_level_rules(root, steps, text):
    ctx, other = contextvars.ContextVar("a"), contextvars.ContextVar("b")
    tarvex._init(path=root)
    *before, last = steps
    for step in before:
        step(ctx, other)
    with exactly(RuntimeError, text):
        last(ctx, other)


def test_a_reopened_prefix_keeps_its_static_level(root):
    tarvex._init(path=root)
    tarvex.open("p", restricted=True)
    g = Guarded()
    uid = tarvex.uuid(g)
    tarvex.tags(g).add("kept")
    del g
    tarvex.commit()
    tarvex.close("p")
    tarvex.open("p")
    with denied("LIMIT"):
        tarvex.fetch(uid).LIMIT
