/*
 * Runs a workspace without the Python module's global slot: the constructor picks the directory,
 * open() hands out fixtures, and the destructor closes the workspace before the members, and with
 * them a temporary directory, are destroyed.
 */
#include "support/ObjectModelWorkspace.hpp"

#include "core/memory/MetaAllocator.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/ObjectModel.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx::test
{

    ObjectModelWorkspace::ObjectModelWorkspace(std::optional<std::string> root)
    {
        if (root) {
            m_root = *root;
        } else {
            m_dir = std::make_unique<TempDir>("tvx-om-ws");
            m_root = m_dir->path().string();
        }
        m_workspace = std::make_shared<Workspace>(m_root, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                  object_model::initializer());
    }

    ObjectModelWorkspace::~ObjectModelWorkspace() { m_workspace->close(false, nullptr); }

    swine_ptr<Fixture> ObjectModelWorkspace::open(const std::string &name, AccessType access_type)
    {
        m_workspace->open(PrefixName(name), access_type, false);
        return m_workspace->findFixture(PrefixName(name));
    }

    std::uint64_t ObjectModelWorkspace::freeRoom(const swine_ptr<Fixture> &fixture)
    {
        // Cached wrappers may still hold records, so they are released first; the flush below then
        // counts those frees as well.
        fixture->getLangCache().clear(true, false);
        MetaAllocator &meta = fixture->getMetaAllocator();
        const auto probe = fixture->alloc(1);
        fixture->free(probe);
        meta.flush();
        // The freed probe's address still names the slab that served it.
        return meta.getRemainingCapacity(meta.getSlabId(probe));
    }

}
