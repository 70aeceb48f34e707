"""The class the walk model stores; a second process imports the same module, so
its class is the same stored class."""

import tarvex


class _Row:
    def __init__(self, value, text):
        self.value = value
        self.text = text


Row = tarvex._wrap_memo_type(_Row, py_init_vars=["value", "text"])
