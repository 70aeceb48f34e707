/*
 * Raises the error for a joinBound on a limited iterator, compiled once outside the iterator
 * template.
 */
#include "core/collections/b_index/v_bindex_joinable_const_iterator.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void throwBIndexJoinBoundOverLimit()
    {
        // __LINE__ expands here, so the error carries this line, not that of the joinBound call.
        throwNow(ThrowIt<InternalException>().fillBasicData("core/collections/b_index/v_bindex_joinable_const_iterator",
                                                            "joinBound", __LINE__)
                 << "joinBound cannot be used with limited iterator, first call joinBound, set limits next");
    }

}
