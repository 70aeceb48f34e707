"""Classes the tests store, wrapped once per process; a second process imports
the same module, so its classes are the same stored classes."""

import tarvex


class _Item:
    def __init__(self, a, b):
        self.a = a
        self.b = b


class _Box:
    def __init__(self, value):
        self.value = value


class _Config:
    def __init__(self, name="default"):
        self.name = name


Item = tarvex._wrap_memo_type(_Item, py_init_vars=["a", "b"])
Box = tarvex._wrap_memo_type(_Box, py_init_vars=["value"])
Config = tarvex._wrap_memo_type(_Config, singleton=True, py_init_vars=["name"])


class _Record:
    def __init__(self, n, text, items, table, blob):
        self.n = n
        self.text = text
        self.items = items
        self.table = table
        self.blob = blob


Record = tarvex._wrap_memo_type(_Record, py_init_vars=["n", "text", "items", "table", "blob"])
