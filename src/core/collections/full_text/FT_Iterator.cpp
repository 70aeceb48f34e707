#include "core/collections/full_text/FT_Iterator.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    void throwFetchKeysBatchSize()
    {
        throwNow(THROWF(InternalException) << "fetchKeys needs a batch size of at least 1");
    }

    template class FT_Iterator<UniqueAddress, UniqueAddress>;

}
