"""The module's whole surface: its functions in order with their docstrings,
its types under their names, its error types, and nothing else."""

import types

import pytest

import tarvex

# (name, docstring); None where the function has none.
FUNCTIONS = [
    ("_init", "Initialize tarvex workspace at a specific root path"),
    ("open", "Open or create a prefix for read or read/write"),
    ("set_restricted", "Increase restricted memo access level"),
    ("close", None),
    ("drop", "Drop prefix (if exists)"),
    ("commit", "Commit data to disk / persistent storage"),
    ("fetch", "Retrieve tarvex object instance by its UUID or type (in case of a singleton)"),
    (
        "exists",
        "Check if a specific UUID points to a valid tarvex object instance or if "
        "singleton of a given type exists",
    ),
    ("delete", "Delete tarvex object and the corresponding Python instance"),
    ("get_type_info", "Get tarvex type information"),
    ("uuid", "Get unique object ID"),
    ("clear_cache", "Clear tarvex cache"),
    ("list", "Create a new tarvex list instance"),
    ("index", "Create a new tarvex index instance"),
    ("tuple", "Create a new tarvex tuple instance"),
    ("set", "Create a new tarvex set instance"),
    ("weak_set", "Create a new tarvex weak set instance"),
    ("dict", "Create a new tarvex dict instance"),
    ("bytearray", "Create a new tarvex bytearray instance"),
    ("tags", None),
    ("find", "Find memo instances by tags with optional filtering"),
    ("join", "Join memo collections by common tags with optional filtering"),
    ("refresh", None),
    ("get_state_num", None),
    ("get_prefix_stats", "Retrieve prefix specific statistics"),
    ("get_type_stats", "Retrieve memo type statistics"),
    ("snapshot", "Get snapshot of tarvex state"),
    ("get_snapshot_of", "Get snapshot associated with a specific object"),
    ("begin_atomic", "Opens a new atomic operation's context"),
    ("begin_locked", "Enter a new locked section"),
    ("describe", "Get tarvex object's description"),
    ("rename_field", "Rename a field of a memo class"),
    ("is_singleton", "Check if a specific instance is a tarvex singleton"),
    ("getrefcount", "Get tarvex ref counts"),
    ("no", "Tag negation function"),
    ("build_flags", "Retrieve tarvex library build flags"),
    ("serialize", "Serialize tarvex serializable instance"),
    ("deserialize", "Deserialize tarvex serializable instance"),
    ("is_enum_value", "Check if parameter represents a tarvex enum value"),
    ("split_by", "Split query iterator by a given criteria"),
    ("filter", "Filter with a Python callable"),
    ("set_prefix", "Allows dynamically specifying object's prefix during initialization"),
    ("get_slab_metrics", "Retrieve slab metrics of the current prefix"),
    ("set_cache_size", "Update tarvex cache size with immediate effect"),
    ("get_cache_stats", "Retrieve tarvex cache statistics"),
    ("get_lang_cache_stats", "Retrieve tarvex language cache statistics"),
    ("get_storage_stats", "Retrieve tarvex storage utilization statistics for a specific prefix"),
    ("get_attributes", "Get attributes of a memo type"),
    ("getattr_as", "Get memo member cast to a user defined type - e.g. MemoBase"),
    ("get_address", "Get tarvex object's address"),
    ("get_type", "For a given tarvex instance, get associated Python type"),
    ("load", "Load the entire instance graph from tarvex to memory and return as the closest native Python type"),
    (
        "load_all",
        "Load the entire instance graph to memory without calling an overloaded __load__ "
        "method of the top level object",
    ),
    ("hash", "Returns hash of python or tvx object"),
    ("as_tag", "Returns tag of a @tvx.memo object"),
    ("materialized", "Returns a materialized version of a @tvx.memo object"),
    ("is_memo", "Checks if passed object is memo type"),
    ("is_enum", "Checks if passed object is a tvx enum value"),
    ("wait", "Wait for desired prefix state number"),
    ("find_singleton", "Try retrieving an existing singleton, possibly from a given prefix"),
    ("weak_proxy", "Construct weak proxy from a tvx object"),
    ("expired", "Check if the weak reference has expired"),
    ("get_config", "Get tarvex configuration, as passed to 'init' function"),
    ("assign", "Assign multiple attributes in a single operation (non-atomic)"),
    ("touch", "Mark object to appear as modified in the current transaction (without actually modifying it)"),
    ("get_schema", "Get deduced schema of a memo object"),
    ("copy_prefix", "Copy entire prefix contents to make a backup or clone"),
    ("_wrap_memo_type", "Wraps a memo type for use with tarvex"),
    ("_get_prefixes", "Get the list of prefixes accessible from the current context"),
    ("_get_mutable_prefixes", "Get the list of prefixes opened with write access"),
    ("_get_memo_class", "Get memo meta-class information for a given instance"),
    ("_get_memo_classes", "Get the list of memo classes from a specific prefix"),
    ("_get_prefix_of", "Get prefix name of a specific tarvex object instance"),
    ("_get_current_prefix", "Get current prefix name & UUID as tuple"),
    ("_make_enum", "Define new or retrieve existing Enum type"),
    ("_compare", "Binary-compare (shallow) 2 tarvex objects with optional tags' assignments check"),
    ("_async_wait", "Get notified about state number being reached"),
    (
        "_select_mod_candidates",
        "Filter to return only objects which could potentially be modified within a "
        "specific scope",
    ),
    ("_split_by_snapshots", "Splits a given query to produce results from the 2 given snapshots (as a tuple)"),
]

TYPES = [
    "tarvex.ObjectId",
    "RestrictedMethod",
    "List",
    "tarvex.ListIterator",
    "Index",
    "Set",
    "tarvex.SetObjectIterator",
    "WeakSet",
    "tarvex.WeakSetObjectIterator",
    "Tuple",
    "tarvex.TupleIterator",
    "Dict",
    "tarvex.DictIterator",
    "tarvex.Tags",
    "tarvex.EmbeddedObject",
    "tarvex.EmbeddedTuple",
    "tarvex.EmbeddedSet",
    "tarvex.EmbeddedSetIterator",
    "tarvex.EmbeddedDict",
    "tarvex.EmbeddedDictIterator",
    "Snapshot",
    "ObjectIterable",
    "ObjectIterator",
    "JoinIterable",
    "JoinIterator",
    "ByteArray",
    "tarvex.Enum",
    "tarvex.EnumValue",
    "tarvex.EnumValueRepr",
    "tarvex.ClassFields",
    "tarvex.FieldDef",
    "tarvex.Class",
    "TagSet",
    "tarvex.AtomicContext",
    "tarvex.Tag",
    "tarvex.LockedContext",
    "WeakProxy",
]

ERRORS = ["BadPrefixError", "ClassNotFoundError", "ReferenceError"]


def module_functions():
    return [(name, value) for name, value in vars(tarvex).items() if isinstance(value, types.BuiltinFunctionType)]


def test_the_functions_are_those_of_the_table_in_its_order():
    assert [name for name, _ in module_functions()] == [name for name, _ in FUNCTIONS]


@pytest.mark.parametrize("name, doc", FUNCTIONS)
def test_each_function_carries_its_docstring(name, doc):
    function = getattr(tarvex, name)
    assert isinstance(function, types.BuiltinFunctionType)
    assert function.__doc__ == doc


def test_nothing_else_is_public_but_the_types_and_errors():
    allowed = {name for name, _ in FUNCTIONS} | set(ERRORS) | {"types", "ObjectId"}
    public = {name for name in vars(tarvex) if not (name.startswith("__") and name.endswith("__"))}
    assert public - allowed == set()


def type_name(t):
    # A dotted type name is split into module and name by the interpreter.
    return t.__name__ if t.__module__ == "builtins" else t.__module__ + "." + t.__name__


@pytest.mark.parametrize("name", TYPES)
def test_each_type_is_published_under_its_name(name):
    t = getattr(tarvex.types, name)
    assert isinstance(t, type)
    assert type_name(t) == name


def test_the_types_are_those_of_the_table_in_its_order():
    published = [name for name, value in vars(tarvex.types).items() if isinstance(value, type)]
    assert published == TYPES


def test_pickling_finds_the_id_type_in_the_module():
    assert tarvex.ObjectId is getattr(tarvex.types, "tarvex.ObjectId")


@pytest.mark.parametrize("name", ERRORS)
def test_each_error_type(name):
    error = getattr(tarvex, name)
    assert error.__bases__ == (Exception,)
    assert error.__module__ == "tarvex"
    assert error.__name__ == name


def test_the_error_types_are_in_their_order():
    errors = [name for name, value in vars(tarvex).items() if isinstance(value, type) and issubclass(value, Exception)]
    assert errors == ERRORS

