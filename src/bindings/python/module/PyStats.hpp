#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

namespace tvx
{
    class SlabAllocator;
}

namespace tvx::python
{

    // The statistics functions: plain dicts of ints (keys in a fixed order) on
    // the page cache, the language cache, one prefix, its storage, the current
    // prefix's slabs and one memo class. Each front takes the API mutex; every
    // failure becomes a Python error.

    PyObject *getCacheStats(PyObject *self, PyObject *);
    PyObject *getLangCacheStats(PyObject *self, PyObject *);
    PyObject *getPrefixStats(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *getStorageStats(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *getSlabMetrics(PyObject *self, PyObject *);
    PyObject *getTypeStats(PyObject *self, PyObject *args, PyObject *kwargs);
    PyObject *PyAPI_getBuildFlags(PyObject *self, PyObject *);

    // {"size", "admin_space_size", "remaining_capacity", "max_alloc_size"} of one
    // slab; null with the Python error set.
    PyObject *getSlabMetrics(const SlabAllocator &slab);

    // The total of a (tag, object) reference-count pair: both, plus `extra` when
    // the tag count is not 0.
    std::int64_t getTotal(std::pair<std::uint32_t, std::uint32_t> counts, int extra);

}
