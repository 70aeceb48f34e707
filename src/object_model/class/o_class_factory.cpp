/*
 * Creates the stored name maps and class index, then keeps only their addresses in the packed
 * record. The getters copy those addresses out, from which maps and index can be opened again.
 */
#include "object_model/class/o_class_factory.hpp"

#include <cstring>

#include "object_model/class/ClassFactory.hpp"

namespace tvx::object_model
{

    o_class_factory::o_class_factory(Memspace &memspace)
    {
        std::array<std::uint64_t, VARIANT_COUNT> roots {};
        for (auto &root : roots) {
            // The handle ends with each turn; the root address is what remains of the map.
            const ClassMapT map(memspace);
            root = map.getAddress();
        }
        // Bytes are copied because the packed fields sit at unaligned offsets.
        std::memcpy(m_class_map_ptrs, roots.data(), sizeof(m_class_map_ptrs));
        const ClassIndexT index(memspace);
        const std::uint64_t index_address = index.getAddress();
        std::memcpy(&m_index_ptr, &index_address, sizeof(m_index_ptr));
    }

    std::array<std::uint64_t, o_class_factory::VARIANT_COUNT> o_class_factory::getMapRoots() const
    {
        std::array<std::uint64_t, VARIANT_COUNT> roots {};
        std::memcpy(roots.data(), m_class_map_ptrs, sizeof(m_class_map_ptrs));
        return roots;
    }

    std::uint64_t o_class_factory::getIndexAddress() const
    {
        std::uint64_t address = 0;
        std::memcpy(&address, &m_index_ptr, sizeof(address));
        return address;
    }

}
