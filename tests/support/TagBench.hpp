#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "core/memory/Address.hpp"
#include "core/memory/swine_ptr.hpp"
#include "support/MemoBench.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::object_model
{
    class TagIndex;
}

namespace tvx::test
{

    // Tests of tag indexes over real prefixes: a memo workspace with two
    // read/write prefixes "a" (current) and "b", a registered memo type, and
    // instances the bench holds until the test ends.
    class TagBench : public MemoObjectTest
    {
    protected:
        void SetUp() override;
        void TearDown() override;

        PyTypeObject *type() const { return *m_type; }
        static object_model::TagIndex &tagsOf(const swine_ptr<Fixture> &fixture);
        object_model::TagIndex &tags() { return tagsOf(m_a); }

        // A new instance of the type in the prefix, held by the bench; stored
        // unless asked not to.
        PyObject *make(swine_ptr<Fixture> &fixture, bool stored = true);
        PyObject *make(bool stored = true) { return make(m_a, stored); }
        // The class record's address of the type in the prefix (made there).
        std::uint64_t classAddressOf(swine_ptr<Fixture> &fixture, PyTypeObject *type);

        // The key's posting list ascending; none without an entry.
        static std::optional<std::vector<std::uint64_t>> valuesOf(const swine_ptr<Fixture> &fixture, TagAddress key);
        static std::vector<std::uint64_t> valuesOrEmpty(const swine_ptr<Fixture> &fixture, TagAddress key);
        static std::uint32_t tagRefsOf(PyObject *obj);
        static std::uint64_t uniqueOf(PyObject *obj);
        static std::uint64_t addressOf(PyObject *obj);
        // The string's pool reference count in the prefix, 0 when absent.
        static std::uint32_t poolRefs(const swine_ptr<Fixture> &fixture, const std::string &text);
        static std::uint64_t poolSize(const swine_ptr<Fixture> &fixture);

        std::unique_ptr<RegisteredMemoType> m_type;
        std::unique_ptr<MemoWorkspace> m_ws;
        swine_ptr<Fixture> m_a;
        swine_ptr<Fixture> m_b;
        std::vector<PyObject *> m_held;
    };

}
