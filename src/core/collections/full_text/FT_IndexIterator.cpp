/*
 * Keeps what the index leaf needs just one definition of: its two throwing helpers, the memory
 * space handed out by memoryIndexSpace(), and the template instantiation that the header declares
 * extern.
 */
#include "core/collections/full_text/FT_IndexIterator.hpp"

#include "core/exception/ThrowIt.hpp"
#include "core/memory/Memspace.hpp"

namespace tvx
{

    void throwIndexKeyRequired()
    {
        ThrowIt<InternalException> error;
        error.fillBasicData(__FILE__, "serializeFTIterator", __LINE__) << "Index key is required for serialization";
        throwNow(error);
    }

    void throwIndexIteratorEnded()
    {
        ThrowIt<InternalException> error;
        error.fillBasicData(__FILE__, "getIterator", __LINE__) << "Index iterator is at its end";
        throwNow(error);
    }

    Memspace &memoryIndexSpace()
    {
        // Built on the first call, then shared by later callers.
        static Memspace space;
        return space;
    }

    template class FT_IndexIterator<MorphingBIndex<UniqueAddress>, UniqueAddress, TagAddress>;

}
