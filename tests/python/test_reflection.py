"""What the store knows of memo types and prefixes: memo tests, schemas, the
classes of a prefix and the prefixes of the workspace."""

import pytest

import tarvex
from conftest import exactly
from memo_factory import fields, memo_type


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: tarvex.is_memo(), "is_memo requires 1 argument"),
        (lambda: tarvex.is_memo(1, 2), "is_memo requires 1 argument"),
        (lambda: tarvex.get_schema(), "get_schema requires exactly 1 argument"),
        (lambda: tarvex.get_schema(5), "get_schema: type expected"),
        (lambda: tarvex.get_schema(int), "Expected a memo type"),
        (lambda: tarvex._get_memo_class(), "getMemoClass requires exactly 1 argument"),
        (lambda: tarvex._get_memo_class(5), "Invalid argument type"),
        (lambda: tarvex._get_memo_classes(prefix_uuid="x"), "Invalid argument type"),
        (lambda: tarvex._get_memo_classes(1, 2, 3), "Invalid argument type"),
        (lambda: tarvex._get_memo_classes(prefix_name=5), "Invalid argument type: prefix_name"),
        (lambda: tarvex._get_memo_classes("\udcff"), "Unable to extract prefix name"),
    ],
)
def test_argument_errors(workspace, call, text):
    with exactly(TypeError, text):
        call()


def test_is_memo(workspace):
    class Plain:
        pass

    T = memo_type("Checked")
    for value, expected in [(T, True), (T(), True), (5, False), (Plain, False), (Plain(), False), (int, False)]:
        assert tarvex.is_memo(value) is expected


def test_get_schema_lists_every_type_a_field_held(workspace):
    T = memo_type("Schemed", fields("a", "b"))
    T(1, 2.5)
    T("text", 3.5)
    schema = tarvex.get_schema(T)
    assert schema["a"]["primary_type"] in (int, str)
    assert sorted(t.__name__ for t in schema["a"]["all_types"]) == ["int", "str"]
    assert schema["b"] == {"primary_type": float, "all_types": [float]}
    assert sorted(schema) == ["a", "b"]


SCHEMA_READER = """
import json
import tarvex
from memo_factory import fields, memo_type
T = memo_type("SchemaCommitted", fields("a"))
tarvex._init(path=".")
tarvex.open("p", "r")
schema = tarvex.get_schema(T)["a"]
print(json.dumps([schema["primary_type"].__name__, sorted(t.__name__ for t in schema["all_types"])]))
"""


def test_get_schema_follows_each_commit_of_many_changed_instances(workspace, child):
    # The class is committed once for all the instances a commit writes: what
    # each change did to its schema must be in that commit all the same.
    import json

    T = memo_type("SchemaCommitted", fields("a"))
    objs = [T(i) for i in range(300)]
    tarvex.commit()
    assert json.loads(child.run(SCHEMA_READER).stdout) == ["int", ["int"]]
    for x in objs[::3]:
        x.a = str(x.a)
    tarvex.commit()
    assert json.loads(child.run(SCHEMA_READER).stdout) == ["int", ["int", "str"]]
    for x in objs:
        x.a = 1.5
    tarvex.commit()
    assert json.loads(child.run(SCHEMA_READER).stdout) == ["float", ["float"]]


RUNS_READER = """
import json
import tarvex
from memo_factory import fields, memo_type
T = memo_type("SchemaRuns", fields("a", "b"))
tarvex._init(path=".")
tarvex.open("p", "r")
print(json.dumps({name: [field["primary_type"].__name__, sorted(t.__name__ for t in field["all_types"])]
                  for name, field in tarvex.get_schema(T).items()}))
"""


def test_get_schema_counts_runs_of_alike_instances_whenever_read(workspace, child):
    # Instances made alike in a row are counted as one run: every read, section
    # end and commit sees each of them, also the run going on after a read.
    import json

    T = memo_type("SchemaRuns", fields("a", "b"))

    def schema():
        return {
            name: (field["primary_type"].__name__, sorted(t.__name__ for t in field["all_types"]))
            for name, field in tarvex.get_schema(T).items()
        }

    kept = [T(1, "x") for _ in range(5)]
    assert schema() == {"a": ("int", ["int"]), "b": ("str", ["str"])}
    kept += [T(1, "x") for _ in range(3)]
    # A value changed to another type between two runs: its count goes down first.
    kept[0].a = None
    kept += [T("y", 2.5) for _ in range(20)]
    assert schema() == {"a": ("str", ["NoneType", "int", "str"]), "b": ("float", ["float", "str"])}
    section = tarvex.begin_atomic()
    dropped = [T(True, None) for _ in range(40)]
    section.cancel()
    del dropped
    assert schema() == {"a": ("str", ["NoneType", "int", "str"]), "b": ("float", ["float", "str"])}
    section = tarvex.begin_atomic()
    kept += [T(True, None) for _ in range(40)]
    section.close()
    expected = {"a": ("bool", ["NoneType", "bool", "int", "str"]), "b": ("float", ["NoneType", "float", "str"])}
    assert schema() == expected
    tarvex.commit()
    assert {k: tuple(v) for k, v in json.loads(child.run(RUNS_READER).stdout).items()} == expected


def test_get_schema_of_a_type_the_prefix_never_stored(workspace):
    with pytest.raises(tarvex.ClassNotFoundError, match="Class not found: Unused"):
        tarvex.get_schema(memo_type("Unused"))


def test_get_schema_of_a_scoped_type_reads_its_prefix(workspace):
    Scoped = memo_type("SchemaScoped", fields("a"), prefix="scope")
    Scoped(1)
    assert tarvex._get_current_prefix()[0] == "p"
    assert tarvex.get_schema(Scoped) == {"a": {"primary_type": int, "all_types": [int]}}


def test_get_memo_class(workspace):
    S = memo_type("Solo", fields("a"), singleton=True)
    T = memo_type("Classy", fields("a"), no_default_tags=True)
    s, t = S(1), T(1)
    assert tarvex._get_memo_class(s) == (
        "Solo",
        "factorytypes",
        tarvex._get_memo_class(s)[2],
        {"singleton": True, "no_default_tags": False, "access_control": False},
        tarvex.uuid(s),
    )
    name, module, class_id, flags, singleton = tarvex._get_memo_class(t)
    assert (name, module, singleton) == ("Classy", "factorytypes", None)
    assert flags == {"singleton": False, "no_default_tags": True, "access_control": False}
    # The class id is a text id the store can fetch.
    assert type(tarvex.fetch(class_id)).__name__ == "Class"


def test_get_memo_class_inside_the_constructor(workspace):
    def init(self):
        with exactly(RuntimeError, "Memo object has no instance"):
            tarvex._get_memo_class(self)
        self.done = True

    assert memo_type("Constructing", init)().done


def test_a_singleton_class_whose_singleton_is_not_stored_lists_none(workspace):
    S = memo_type("Gone", fields("a"), singleton=True)
    s = S(1)
    tarvex.delete(s)
    (entry,) = [c for c in tarvex._get_memo_classes() if c[0] == "Gone"]
    assert entry[3]["singleton"] and entry[4] is None


def test_get_memo_classes_of_a_prefix(workspace):
    A = memo_type("InP", fields("a"))
    A(1)
    current = tarvex._get_memo_classes()
    assert [entry[0] for entry in current] == ["InP"]
    uuid = dict(tarvex._get_prefixes())["p"]
    tarvex.open("q")
    memo_type("InQ", fields("a"))(1)
    assert [entry[0] for entry in tarvex._get_memo_classes()] == ["InQ"]
    assert tarvex._get_memo_classes("p") == current
    assert tarvex._get_memo_classes(prefix_name="p", prefix_uuid=uuid) == current
    assert tarvex._get_memo_classes(prefix_uuid=uuid) == current
    with exactly(RuntimeError, "Prefix name and UUID mismatch\n"):
        tarvex._get_memo_classes("q", uuid)


def test_get_prefixes_lists_prefix_files_not_open(workspace, child):
    tarvex.commit()
    child.run(
        """
        import tarvex
        tarvex._init(path=".")
        tarvex.open("made_elsewhere")
        tarvex.commit()
        """
    )
    listed = dict(tarvex._get_prefixes())
    assert sorted(listed) == ["made_elsewhere", "p"]
    assert listed["p"] == tarvex._get_current_prefix()[1]
    assert all(isinstance(uuid, int) and uuid > 0 for uuid in listed.values())
