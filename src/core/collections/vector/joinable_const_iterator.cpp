/*
 * Builds and throws joinBound's refusal of a limited iterator here, so the template header needs
 * no exception include.
 */
#include "core/collections/vector/joinable_const_iterator.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void throwJoinBoundOverLimit()
    {
        throwNow(ThrowIt<InternalException>().fillBasicData("core/collections/vector/joinable_const_iterator", "joinBound", __LINE__)
                 << "Operation not permitted over bounded iterator");
    }

}
