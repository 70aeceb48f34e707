#pragma once

#include <optional>
#include <string>

#include "bindings/python/PyForward.hpp"

namespace tvx
{

    // The configuration dict given to the module's init, read key by key. Holds
    // one Python reference to the dict (none for a null dict); the reference is
    // left alone once the interpreter may no longer be called.
    // REQUIRES: the interpreter lock wherever a Config is made, copied or destroyed.
    class Config
    {
    public:
        explicit Config(PyObject *dict);
        Config(const Config &other);
        Config(Config &&other) noexcept;
        Config &operator=(Config other) noexcept;
        ~Config();

        // The dict itself (borrowed), possibly null.
        PyObject *getRawConfig() const { return m_dict; }

        // Throws InputException "Invalid type of object. Dictionary expected" for
        // a null dict or one that is not a dict.
        bool hasKey(const std::string &key) const;

    private:
        PyObject *m_dict = nullptr;
    };

    // The value under `key`: empty for a null dict or an absent key; otherwise
    // converted by the toolkit, which throws InputException on a value of the wrong
    // type. Defined for long, unsigned long long, unsigned int, bool and std::string.
    // REQUIRES: the interpreter lock.
    template <typename T> std::optional<T> get(PyObject *dict, const std::string &key);
    template <> std::optional<long> get<long>(PyObject *dict, const std::string &key);
    template <> std::optional<unsigned long long> get<unsigned long long>(PyObject *dict, const std::string &key);
    template <> std::optional<unsigned int> get<unsigned int>(PyObject *dict, const std::string &key);
    template <> std::optional<bool> get<bool>(PyObject *dict, const std::string &key);
    template <> std::optional<std::string> get<std::string>(PyObject *dict, const std::string &key);

    template <typename T> std::optional<T> get(const Config &config, const std::string &key)
    {
        return get<T>(config.getRawConfig(), key);
    }

}
