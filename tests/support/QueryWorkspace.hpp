#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/memory/swine_ptr.hpp"
#include "support/MemoBench.hpp"
#include "support/TempDir.hpp"

namespace tvx::test
{

    // The process's Python workspace as the module makes it (the language side's
    // fixture initializer: iterator pools and their handlers), over a fresh
    // directory, closed with the test; and stored instances of one test memo type.
    // REQUIRES: the interpreter lock.
    class QueryWorkspace
    {
    public:
        QueryWorkspace();
        ~QueryWorkspace();

        QueryWorkspace(const QueryWorkspace &) = delete;
        QueryWorkspace &operator=(const QueryWorkspace &) = delete;

        // Opens the prefix read/write without autocommit and makes it current.
        swine_ptr<Fixture> open(const std::string &name);
        void commit();
        void closePrefix(const std::string &name);

        // n new stored instances in the fixture (held, cached), in creation order.
        std::vector<PyObject *> make(swine_ptr<Fixture> &fixture, std::size_t n);
        PyTypeObject *type() const { return m_type; }

        // Their unique addresses, and a fixed-key query over them.
        static std::vector<UniqueAddress> keysOf(const std::vector<PyObject *> &objects);
        static std::unique_ptr<FT_Iterator<UniqueAddress, UniqueAddress>>
        queryOf(const std::vector<PyObject *> &objects);

    private:
        TempDir m_dir {"tvx-query"};
        RegisteredMemoType m_type {"querytest.Item"};
        std::vector<PyObject *> m_held;
    };

    // Tests with the interpreter lock and the type manager.
    class QueryTest : public MemoObjectTest
    {
    };

}
