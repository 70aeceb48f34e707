/*
 * Throws the InternalException with which a small form refuses a bulk write; arrayInsert and
 * arrayErase call in here only for a range that isn't empty.
 */
#include "core/collections/b_index/mb_index_generic_input_range.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx::bindex
{

    void throwInsertImmutable()
    {
        ThrowIt<InternalException> error;
        error.fillBasicData(__FILE__, "arrayInsert", __LINE__) << "Insert not supported in immutable container";
        throwNow(error);
    }

    void throwEraseImmutable()
    {
        ThrowIt<InternalException> error;
        error.fillBasicData(__FILE__, "arrayErase", __LINE__) << "Erase not supported in immutable container";
        throwNow(error);
    }

}
