"""Queries from Python: find, join, split_by, filter, the private query
functions, serialised results, and the query result types."""

import pytest

import tarvex
from conftest import exactly
from query_classes import Leaf, Node, Other


def values(result):
    return [item.value for item in result]


@pytest.fixture
def nodes(workspace):
    """Five nodes 0-4; walks yield them in descending address order: 4 first."""
    return [Node(i) for i in range(5)]


def test_find_by_type_yields_the_instances_of_the_class_and_its_derived_classes(workspace):
    made = [Node(1), Leaf(2), Other(3), Leaf(4)]
    assert sorted(values(tarvex.find(Node))) == [1, 2, 4]
    assert sorted(values(tarvex.find(Leaf))) == [2, 4]
    assert values(tarvex.find(Other)) == [3]
    assert all(type(item) is Leaf for item in tarvex.find(Leaf))
    assert len(made) == 4


def test_find_without_terms_or_for_an_unknown_type_yields_nothing(workspace):
    Node(1)
    for result in (tarvex.find(), tarvex.find(Leaf)):
        assert len(result) == 0
        assert not result
        assert list(result) == []


def test_results_and_iterators_are_the_module_types(nodes):
    result = tarvex.find(Node)
    walk = iter(result)
    assert type(result) is getattr(tarvex.types, "ObjectIterable")
    assert type(walk) is getattr(tarvex.types, "ObjectIterator")
    assert iter(walk) is walk
    assert [item.value for item in walk] == [4, 3, 2, 1, 0]
    with pytest.raises(StopIteration):
        next(walk)
