#pragma once

#include <memory>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "support/CollectionWorkspace.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::test
{

    // A test of the stored collections: the interpreter lock held, the type
    // manager set up, and prefix "a" of a CollectionWorkspace in a fresh
    // directory open as m_fixture. The fixture goes before the workspace; what
    // the test made in Python goes before both.
    class CollectionTest : public LockedPythonTest
    {
    protected:
        void SetUp() override
        {
            LockedPythonTest::SetUp();
            python::PyToolkit::getTypeManager();
            m_ws = std::make_unique<CollectionWorkspace>(m_dir.path().string());
            m_fixture = m_ws->open("a");
        }

        void TearDown() override
        {
            m_fixture.reset();
            m_ws.reset();
            LockedPythonTest::TearDown();
        }

        TempDir m_dir {"tvx-collection"};
        std::unique_ptr<CollectionWorkspace> m_ws;
        swine_ptr<Fixture> m_fixture;
    };

}
