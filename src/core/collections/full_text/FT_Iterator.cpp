/*
 * Throws the iterator's two InternalExceptions outside the header's templates and holds the one
 * explicit instantiation that its extern declaration refers to.
 */
#include "core/collections/full_text/FT_Iterator.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void throwFetchKeysBatchSize()
    {
        throwNow(THROWF(InternalException) << "fetchKeys needs a batch size of at least 1");
    }

    void throwNoKeyWindow()
    {
        throwNow(THROWF(InternalException) << "Iterator lends no keys to seat on");
    }

    template class FT_Iterator<UniqueAddress, UniqueAddress>;

}
