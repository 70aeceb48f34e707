"""Classes the query tests store; a second process imports the same module, so
its classes are the same stored classes."""

import tarvex


class _Node:
    def __init__(self, value):
        self.value = value


Node = tarvex._wrap_memo_type(_Node, py_init_vars=["value"])


class _Leaf(Node):
    def __init__(self, value):
        super().__init__(value)


Leaf = tarvex._wrap_memo_type(_Leaf, py_init_vars=["value"])


class _Other:
    def __init__(self, value):
        self.value = value


Other = tarvex._wrap_memo_type(_Other, py_init_vars=["value"])


class _Holder:
    def __init__(self, value):
        self.value = value


# Holds references for the tag model; found by its own class only.
Holder = tarvex._wrap_memo_type(_Holder, py_init_vars=["value"])
