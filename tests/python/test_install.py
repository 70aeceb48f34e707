"""The suite drives the module a user installs: with TVX_TEST_INSTALLED set (the test
script sets it), tarvex must come from the interpreter's installed packages."""

import os
import sysconfig

import pytest

import tarvex

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.skipif(not os.environ.get("TVX_TEST_INSTALLED"), reason="run against a build in the checkout")
def test_the_module_is_the_installed_one():
    where = os.path.realpath(tarvex.__file__)
    assert not where.startswith(os.path.realpath(CHECKOUT) + os.sep), where
    installed = {os.path.realpath(sysconfig.get_paths()[key]) for key in ("platlib", "purelib")}
    assert os.path.dirname(where) in installed, where


def test_every_test_runs_under_a_time_limit(request):
    # A hung second process or wait ends its test instead of the whole run.
    assert request.config.pluginmanager.hasplugin("timeout")
    assert float(request.config.getini("timeout") or 0) > 0
