#pragma once

#include <memory>

#include "bindings/python/TypeId.hpp"
#include "core/collections/range_tree/o_index.hpp"
#include "core/vspace/mptr.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    // The key data type fixed by a key of the language type: int gives signed keys;
    // datetime, date and time (with or without a zone) and Decimal give unsigned keys.
    // Any other raises InputException "Unsupported index key type: " + the id.
    IndexDataType getIndexDataType(bindings::TypeId type_id);

    // The tree address an index record names, from the file: one that is no live
    // allocation large enough for a tree's root raises the decode error.
    void checkRangeTreeAddress(Memspace &memspace, std::uint64_t address);

    // The index's range tree opened with the caller's key type, or empty when the
    // index has none yet. The key type is not compared with the record's data type.
    template <typename RangeTreeT> std::shared_ptr<RangeTreeT> tryGetRangeTree(const v_object<o_index> &index)
    {
        const std::uint64_t address = index->m_rt_ptr;
        if (address == 0) {
            return {};
        }
        checkRangeTreeAddress(index.getMemspace(), address);
        return std::make_shared<RangeTreeT>(mptr(index.getMemspace(), address));
    }

}
