/*
 * Implements a storage without data: reads fill the buffer with zeros, writes are dropped, and the
 * remaining calls give fixed answers or return the caller's state or the constructor's page size.
 */
#include "core/storage/Storage0.hpp"

#include <cstring>

namespace tvx
{

    Storage0::Storage0(std::uint64_t page_size)
        : BaseStorage(AccessType::READ_WRITE, {})
        , m_page_size(page_size)
    {
    }

    void Storage0::read(std::uint64_t, std::uint32_t, std::uint64_t size, void *buffer, FlagSet<AccessOptions>) const
    {
        // The guard keeps a null buffer away from memset when size is 0.
        if (size > 0) {
            std::memset(buffer, 0, size);
        }
    }

    void Storage0::write(std::uint64_t, std::uint32_t, std::uint64_t, void *) {}

    bool Storage0::tryWriteDiffs(std::uint64_t, std::uint32_t, std::uint64_t, void *,
                                 const std::vector<std::uint16_t> &, std::uint32_t)
    {
        // Tells the caller that the diffs were not stored.
        return false;
    }

    std::uint32_t Storage0::findMutation(std::uint64_t, std::uint32_t state_num) const
    {
        return state_num;
    }

    bool Storage0::tryFindMutation(std::uint64_t, std::uint32_t state_num, std::uint32_t &found_state) const
    {
        // Any page counts as found at exactly the state asked for, so this agrees with
        // findMutation.
        found_state = state_num;
        return true;
    }

    std::uint64_t Storage0::getPageSize() const
    {
        return m_page_size;
    }

    std::uint32_t Storage0::getMaxStateNum() const
    {
        return 1;
    }

    bool Storage0::flush(ProcessTimer *)
    {
        return false;
    }

    void Storage0::close() {}

    std::uint64_t Storage0::getLastUpdated() const
    {
        return 0;
    }

}
