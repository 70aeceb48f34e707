#include "core/storage/ExtSpace.hpp"

#include <cstring>

#include "core/dram/DRAM_Allocator.hpp"
#include "core/dram/DRAM_Prefix.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    o_ext_space::o_ext_space(std::uint32_t size)
        : m_size(size)
    {
        std::memset(reinterpret_cast<std::byte *>(this) + sizeof(o_ext_space), 0, size - sizeof(o_ext_space));
    }

    ExtSpace::ExtSpace(tag_create, const DRAM_Pair &dram_pair)
        : m_dram_pair(dram_pair)
        , m_memspace(DRAMSpace::create(dram_pair))
        , m_access_type(AccessType::READ_WRITE)
    {
        const std::uint64_t page_size = m_dram_pair.first->getPageSize();
        m_root = v_object<o_ext_space>(m_memspace, static_cast<std::uint32_t>(page_size));
        m_rel_index = std::make_unique<REL_Index>(m_memspace, page_size, m_access_type);
        m_root.modify().m_rel_index_address = m_rel_index->getAddress();
    }

    ExtSpace::ExtSpace(const DRAM_Pair &dram_pair, AccessType access_type)
        : m_dram_pair(dram_pair)
        , m_memspace(DRAMSpace::tryCreate(dram_pair))
        , m_access_type(access_type)
        , m_root(tryOpenRoot())
        , m_rel_index(tryOpenPrimaryREL_Index(access_type))
    {
    }

    v_ptr<o_ext_space> ExtSpace::tryOpenRoot() const
    {
        if (!exists()) {
            return {};
        }
        return v_ptr<o_ext_space>(m_memspace, m_dram_pair.second->firstAlloc());
    }

    std::unique_ptr<REL_Index> ExtSpace::tryOpenPrimaryREL_Index(AccessType access_type) const
    {
        // An empty space (nothing loaded) holds no index; reading its root would
        // only add a zero page to it.
        if (!exists() || m_dram_pair.first->empty()) {
            return nullptr;
        }
        const v_ptr<o_ext_space> root = tryOpenRoot();
        const std::uint64_t address = root->m_rel_index_address;
        // A tree head at the null address would read page 0 of the space.
        if (address == 0) {
            return nullptr;
        }
        return std::make_unique<REL_Index>(mptr(m_memspace, address), m_dram_pair.first->getPageSize(), access_type);
    }

    std::unique_ptr<REL_Index::const_iterator> ExtSpace::tryBegin() const
    {
        if (!m_rel_index) {
            return nullptr;
        }
        return std::make_unique<REL_Index::const_iterator>(m_rel_index->cbegin());
    }

    void ExtSpace::commit()
    {
        if (m_root.getAddress() != 0) {
            m_root.commit();
        }
        if (m_rel_index) {
            m_rel_index->commit();
        }
        // Nothing else commits this space's list of written pointers; the node
        // handles written since the last commit are gone, so it would only grow.
        m_memspace.getModified().clear();
    }

    void ExtSpace::refresh()
    {
        if (m_root.getAddress() != 0) {
            m_root.detach();
        }
        if (m_rel_index) {
            m_rel_index->refresh();
            return;
        }
        // Opened before the space's first record: it may be there now.
        m_root = tryOpenRoot();
        m_rel_index = tryOpenPrimaryREL_Index(m_access_type);
    }

}
