/*
 * Keeps the count of the Python reference a Config holds and forwards typed key reads to the
 * toolkit. Copies take a reference of their own, moves hand theirs over, and the destructor gives
 * it back while the interpreter is still valid. The typed getters turn a null dict into an empty
 * optional before the toolkit is called, whereas hasKey passes the null on.
 */
#include "workspace/Config.hpp"

#include <Python.h>

#include <utility>

#include "bindings/python/PyToolkit.hpp"

namespace tvx
{

    Config::Config(PyObject *dict) : m_dict(dict) { Py_XINCREF(m_dict); }

    Config::Config(const Config &other) : m_dict(other.m_dict) { Py_XINCREF(m_dict); }

    Config::Config(Config &&other) noexcept : m_dict(std::exchange(other.m_dict, nullptr)) {}

    // The parameter is already a separate Config, so self-assignment is harmless, and the old dict
    // is released when that parameter is destroyed.
    Config &Config::operator=(Config other) noexcept
    {
        std::swap(m_dict, other.m_dict);
        return *this;
    }

    Config::~Config()
    {
        // A finalised interpreter has already freed the dict.
        if (m_dict && python::PyToolkit::isValid()) {
            Py_DECREF(m_dict);
        }
    }

    bool Config::hasKey(const std::string &key) const { return python::PyToolkit::hasKey(m_dict, key); }

    template <> std::optional<long> get<long>(PyObject *dict, const std::string &key)
    {
        return dict ? python::PyToolkit::getLong(dict, key) : std::nullopt;
    }

    template <> std::optional<unsigned long long> get<unsigned long long>(PyObject *dict, const std::string &key)
    {
        return dict ? python::PyToolkit::getUnsignedLongLong(dict, key) : std::nullopt;
    }

    template <> std::optional<unsigned int> get<unsigned int>(PyObject *dict, const std::string &key)
    {
        return dict ? python::PyToolkit::getUnsignedInt(dict, key) : std::nullopt;
    }

    template <> std::optional<bool> get<bool>(PyObject *dict, const std::string &key)
    {
        return dict ? python::PyToolkit::getBool(dict, key) : std::nullopt;
    }

    template <> std::optional<std::string> get<std::string>(PyObject *dict, const std::string &key)
    {
        return dict ? python::PyToolkit::getString(dict, key) : std::nullopt;
    }

}
