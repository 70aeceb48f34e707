"""An interrupt (Ctrl-C as a program starts) that lands while `import tarvex`
runs: the import fails with the interrupt itself, the process ends normally,
and the import tried again works. Each case runs in its own process, since an
imported module stays imported."""

import random
import textwrap

import pytest

# What the child does once its import is through: values that need the
# interpreter's datetime and decimal modules, a commit, then the collector
# (which frees the module a failed import left behind), and a second commit
# and a read that must find the workspace still open.
USE_AFTER_IMPORT = """
import datetime, decimal, gc
import tarvex
from memo_classes import Box
tarvex._init(path=".")
tarvex.open("p")
when = datetime.datetime(2020, 1, 2, 3, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
box = Box([when, decimal.Decimal("1.25")])
tarvex.commit()
gc.collect()
box.value.append(7)
tarvex.commit()
print("used", tarvex.fetch(tarvex.uuid(box)).value == [when, decimal.Decimal("1.25"), 7])
"""

# Delays that place the interrupt across the import's first milliseconds, from
# the interpreter's own imports to the module's init; seeded so a failure repeats.
_rng = random.Random(20261218)
DELAYS = sorted(round(_rng.uniform(0.0, 0.012), 5) for _ in range(12))


@pytest.mark.parametrize("delay", DELAYS)
def test_interrupt_during_import_reaches_the_caller(child, delay):
    proc = child.run(
        textwrap.dedent(
            """
        import _thread, sys, threading
        timer = threading.Timer(float(sys.argv[1]), _thread.interrupt_main)
        timer.start()
        try:
            try:
                import tarvex
                outcome = "imported"
            finally:
                # The interrupt lands here at the latest.
                timer.join()
        except KeyboardInterrupt:
            outcome = "interrupted"
        print(outcome)
        """
        )
        + USE_AFTER_IMPORT,
        str(delay),
        timeout=60,
    )
    assert proc.stdout.split("\n")[0] in ("imported", "interrupted")
    assert proc.stdout.endswith("used True\n")


# A finder that fails the first import of one module: the error then arises
# inside the module's init, at exactly the import it names.
REFUSE_ONCE = """
import sys

class RefuseOnce:
    def __init__(self, name, error):
        self.name = name
        self.error = error

    def find_spec(self, name, path=None, target=None):
        if name != self.name:
            return None
        sys.meta_path.remove(self)
        raise self.error

def refuse_once(name, error):
    sys.modules.pop(name, None)
    sys.meta_path.insert(0, RefuseOnce(name, error))
"""


@pytest.mark.parametrize(
    "module, error, seen",
    [
        # An interrupt is not a failure of the module: it stands as itself.
        ("datetime", "KeyboardInterrupt()", ("KeyboardInterrupt", "")),
        ("decimal", "KeyboardInterrupt()", ("KeyboardInterrupt", "")),
        ("decimal", "SystemExit(3)", ("SystemExit", "3")),
        # A module that cannot be imported is the module's failure, in its own words.
        ("datetime", "ImportError('gone')", ("RuntimeError", "Unable to import datetime.datetime_CAPI")),
        ("decimal", "ImportError('gone')", ("RuntimeError", "Unable to import decimal")),
    ],
)
def test_failure_inside_the_init_and_the_import_tried_again(child, module, error, seen):
    proc = child.run(
        REFUSE_ONCE
        + f"""
refuse_once({module!r}, {error})
try:
    import tarvex
    print("imported")
except BaseException as e:
    print(type(e).__name__)
    print(str(e).replace(chr(10), " "))
"""
        + USE_AFTER_IMPORT,
        timeout=60,
    )
    kind, text, *_ = proc.stdout.split("\n")
    assert (kind, seen[1] in text) == (seen[0], True)
    assert proc.stdout.endswith("used True\n")


@pytest.mark.parametrize(
    "error, seen",
    [
        ("KeyboardInterrupt()", ("KeyboardInterrupt", "")),
        ("ImportError('gone')", ("RuntimeError", "Unable to import datetime.timezone.utc")),
    ],
)
def test_failed_first_lookup_of_utc_is_made_again(child, error, seen):
    # The hash of an aware datetime looks up UTC on its first use.
    proc = child.run(
        REFUSE_ONCE
        + f"""
import datetime
import tarvex
tarvex._init(path=".")
tarvex.open("p")
at_noon = datetime.datetime(2020, 1, 1, 12, tzinfo=datetime.timezone.utc)
same_instant = datetime.datetime(2020, 1, 1, 14, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
kept = sys.modules["datetime"]
refuse_once("datetime", {error})
try:
    tarvex.hash(same_instant)
    print("hashed")
except BaseException as e:
    print(type(e).__name__)
    print(str(e).replace(chr(10), " "))
sys.modules["datetime"] = kept
print("equal", tarvex.hash(at_noon) == tarvex.hash(same_instant))
""",
        timeout=60,
    )
    kind, text, equal, *_ = proc.stdout.split("\n")
    assert (kind, seen[1] in text) == (seen[0], True)
    assert equal == "equal True"


@pytest.mark.parametrize(
    "error, seen",
    [
        ("KeyboardInterrupt()", ("KeyboardInterrupt", "")),
        ("SystemExit(4)", ("SystemExit", "4")),
        ("ImportError('gone')", ("RuntimeError", "Initialization of the exit handler failed")),
    ],
)
def test_exit_handler_of_the_import_tried_again_commits_at_exit(child, error, seen):
    # The last init step fails; the import tried again registers its own exit
    # close, which commits what is left at exit while the failed module, freed
    # by the collector first, leaves the workspace open.
    proc = child.run(
        REFUSE_ONCE
        + f"""
import gc
refuse_once("atexit", {error})
try:
    import tarvex
    print("imported")
except BaseException as e:
    print(type(e).__name__)
    print(str(e).replace(chr(10), " "))
gc.collect()
import tarvex
from memo_classes import Box
tarvex._init(path=".")
tarvex.open("p")
box = Box([1, 2])
tarvex.tags(box).add("left")
gc.collect()
box.value.append(3)
""",
        timeout=60,
    )
    kind, text, *_ = proc.stdout.split("\n")
    assert (kind, seen[1] in text) == (seen[0], True)
    proc = child.run(
        """
import tarvex
from memo_classes import Box
tarvex._init(path=".")
tarvex.open("p", "r")
print([x.value for x in tarvex.find("left")])
""",
        timeout=60,
    )
    assert proc.stdout == "[[1, 2, 3]]\n"
