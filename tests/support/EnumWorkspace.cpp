/*
 * Runs a workspace whose prefixes each carry an enum factory, and registers it as the process's
 * Python workspace. The initializer runs for each fixture: a new one gets a factory recorded in
 * its catalogue, an existing one finds the factory's address there. Enum changes reach storage
 * through the close handler, which commits the factory when the fixture closes with a commit.
 */
#include "support/EnumWorkspace.hpp"

#include <Python.h>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "object_model/ObjectCatalogue.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "support/PyEval.hpp"
#include "workspace/Config.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx::test
{

    using object_model::EnumFactory;

    Workspace::FixtureInitializer EnumWorkspace::initializer()
    {
        return [](swine_ptr<Fixture> &fixture, bool is_new, bool read_only, bool) {
            auto &catalogue = fixture->getObjectCatalogue();
            EnumFactory *factory = nullptr;
            if (is_new) {
                factory = &fixture->addResourceAs<EnumFactory>(fixture);
                // Without this entry the branch below could not find the factory when the prefix
                // is opened again.
                catalogue.addUnique(*factory);
            } else {
                const auto address = object_model::ObjectCatalogue::addressOf(catalogue.findUnique<EnumFactory>());
                factory = &fixture->addResourceAs<EnumFactory>(fixture, address);
            }
            // A read-only fixture has nothing to write, so it gets no handler. The handler keeps a
            // plain pointer to the factory, which the fixture holds as its resource.
            if (!read_only) {
                fixture->addCloseHandler([factory](bool commit) {
                    if (commit) {
                        factory->commit();
                    }
                });
            }
        };
    }

    EnumWorkspace::EnumWorkspace()
        : m_workspace(std::make_shared<Workspace>(m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt,
                                                  std::nullopt, initializer()))
    {
        python::PyToolkit::m_py_workspace.setWorkspace(m_workspace,
                                                       std::make_shared<Config>(PyRef(PyDict_New())));
    }

    // Closing comes first; the members then go in reverse order, so the directory outlives the
    // workspace.
    EnumWorkspace::~EnumWorkspace() { python::PyToolkit::m_py_workspace.close(); }

    swine_ptr<Fixture> EnumWorkspace::open(const std::string &name, AccessType access_type)
    {
        // The fixture is looked up only after open has made it available; false turns autocommit
        // off.
        m_workspace->open(PrefixName(name), access_type, false);
        return m_workspace->findFixture(PrefixName(name));
    }

    void EnumWorkspace::close(const std::string &name) { m_workspace->close(PrefixName(name)); }

}
