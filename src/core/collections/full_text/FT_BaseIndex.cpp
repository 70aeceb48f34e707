/*
 * Holds the one compiled copy of the index templates for two key types, plus their out-of-line
 * throw helpers.
 */
#include "core/collections/full_text/FT_BaseIndex.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void throwInvalidPostingListAddress(std::uint64_t address)
    {
        ThrowIt<InternalException> error;
        error.fillBasicData(__FILE__, "addressOfMBIndex", __LINE__) << "Invalid posting list address: " << address;
        throwNow(error);
    }

    void throwTagValueWithoutSlot()
    {
        ThrowIt<InternalException> error;
        error.fillBasicData(__FILE__, "TagValueBuffer", __LINE__) << "Tag value without a value or a slot";
        throwNow(error);
    }

    // Must match the header's extern template declarations, which stop other units instantiating
    // these; without them linking fails.
    template class FT_BaseIndex<TagAddress, UniqueAddress>;
    template class FT_BaseIndex<num_pack<std::uint64_t, 2>, UniqueAddress>;

}
