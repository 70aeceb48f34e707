#pragma once

#include "bindings/python/PyForward.hpp"
#include "core/memory/swine_ptr.hpp"
#include "support/MemoBench.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::test
{

    // The memo type of the collection models: a mutable test memo type
    // "model.Memo" registered with the type manager, whose instances show as
    // "M(<unique address>)", the same in every process that reads the prefix.
    // REQUIRES: the interpreter lock.
    class ModelMemoType
    {
    public:
        ModelMemoType();

        operator PyTypeObject *() const { return m_type; }
        // A new instance (new reference) with its record in the fixture, cached there.
        PyObject *make(swine_ptr<Fixture> &fixture) const;

    private:
        RegisteredMemoType m_type;
    };

    // While it lives, __main__.M(u) is the memo object of unique address u in the
    // fixture (a new reference, through the language cache): what pyEval makes
    // of a model's repr in the process that reopens the prefix.
    class ModelMemoReader
    {
    public:
        explicit ModelMemoReader(swine_ptr<Fixture> &fixture);
        ~ModelMemoReader();

        ModelMemoReader(const ModelMemoReader &) = delete;
        ModelMemoReader &operator=(const ModelMemoReader &) = delete;
    };

}
