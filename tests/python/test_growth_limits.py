"""Repetitions and extensions of stored lists, tuples and byte arrays whose result
cannot be stored: refused at once, before anything is written. A count past what a
length can tell is an OverflowError; a result larger than the room the prefix's
file system has left is a MemoryError, as Python's own list refuses one."""

import pytest

import tarvex


class Reports:
    """An iterable that reports a length it does not have."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length

    def __iter__(self):
        return self

    def __next__(self):
        raise AssertionError("iterated although its length could not be stored")


class Hints:
    """An iterable that tells only a length hint."""

    def __init__(self, hint):
        self.hint = hint

    def __length_hint__(self):
        return self.hint

    def __iter__(self):
        return self

    def __next__(self):
        raise AssertionError("iterated although its hint could not be stored")


def settle():
    # The commit after the one that stored a new object still has its own to write.
    tarvex.commit()
    tarvex.commit()


PAST_ANY_DISK = 2**50
PAST_A_LENGTH = 2**63 - 1

# (maker of the operand, operation, error)
CASES = [
    pytest.param(lambda: tarvex.list([1, 2]), lambda l: l * 2**40, MemoryError, id="list*2**40"),
    pytest.param(lambda: tarvex.list([1, 2]), lambda l: l * 2**62, OverflowError, id="list*2**62"),
    pytest.param(lambda: tarvex.list([1, 2]), lambda l: l * 2**64, OverflowError, id="list*2**64"),
    pytest.param(lambda: tarvex.list([1]), lambda l: l.extend(range(PAST_ANY_DISK)), MemoryError, id="list.extend-range"),
    pytest.param(lambda: tarvex.list([1]), lambda l: l.extend(range(2**64)), OverflowError, id="list.extend-range2**64"),
    pytest.param(lambda: tarvex.list([1]), lambda l: l.extend(Reports(PAST_A_LENGTH)), OverflowError, id="list.extend-len"),
    pytest.param(lambda: tarvex.list([1]), lambda l: l.extend(Hints(PAST_ANY_DISK)), MemoryError, id="list.extend-hint"),
    pytest.param(lambda: tarvex.list([1]), lambda l: l + range(PAST_ANY_DISK), MemoryError, id="list+range"),
    pytest.param(lambda: tarvex.list([1]), lambda l: l.extend(Reports(PAST_ANY_DISK)), MemoryError,
                 id="list.extend-reports"),
    pytest.param(lambda: tarvex.bytearray(b"ab"), lambda b: b.extend(range(PAST_ANY_DISK)), MemoryError,
                 id="bytearray.extend-range"),
    pytest.param(lambda: tarvex.bytearray(b"ab"), lambda b: b.extend(Reports(PAST_A_LENGTH)), OverflowError,
                 id="bytearray.extend-len"),
    pytest.param(lambda: tarvex.bytearray(b"ab"), lambda b: b.extend(Hints(PAST_ANY_DISK)), MemoryError,
                 id="bytearray.extend-hint"),
    pytest.param(lambda: None, lambda _: tarvex.list(range(PAST_ANY_DISK)), MemoryError, id="list(range)"),
    pytest.param(lambda: None, lambda _: tarvex.list(Reports(PAST_ANY_DISK)), MemoryError, id="list(reports)"),
]


@pytest.mark.timeout(30, method="thread")
@pytest.mark.parametrize("make, operation, error", CASES)
def test_a_result_that_cannot_be_stored_is_refused_with_nothing_written(workspace, make, operation, error):
    operand = make()
    before = list(operand) if operand is not None else None
    settle()
    state = tarvex.get_state_num()
    with pytest.raises(error):
        operation(operand)
    if operand is not None:
        assert list(operand) == before
    # Nothing was written: the commit finds nothing to keep.
    tarvex.commit()
    assert tarvex.get_state_num() == state
