"""Memo types declared inside a test: each test names its own, so their stored
classes do not meet across tests."""

import sys
import types

import tarvex

MODULE = "factorytypes"


def memo_type(name, init=None, methods=None, **kwargs):
    """A memo type named `name` in the module "factorytypes", wrapped as the
    outer package's decorator would wrap it; `methods` are added to its class."""
    if MODULE not in sys.modules:
        sys.modules[MODULE] = types.ModuleType(MODULE)
    body = {"__module__": MODULE, **(methods or {})}
    if init is not None:
        body["__init__"] = init
    return tarvex._wrap_memo_type(type(name, (), body), **kwargs)


def fields(*names):
    """An __init__ taking the named values positionally and storing each."""

    def init(self, *values):
        for name, value in zip(names, values):
            setattr(self, name, value)

    return init
