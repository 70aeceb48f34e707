#pragma once

#include "core/storage/SI_Item.hpp"
#include "core/storage/SparseIndexBase.hpp"

namespace tvx
{

    // (page number, state number) -> the storage page of the full image written
    // then; an entry only for the states at which a full image was written.
    using SparseIndex = SparseIndexBase<SI_Item, SI_CompressedItem>;

}
