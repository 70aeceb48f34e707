/*
 * Turns the inserts and erases that a form cannot do into InternalException throws, all of them
 * built by one helper.
 */
#include "core/collections/b_index/bindex_interface.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx::bindex::interface
{

    namespace
    {
        // The line is a parameter so that __LINE__ expands in the calling function and tells the
        // refusals apart.
        [[noreturn]] void refuse(int line, const char *text)
        {
            ThrowIt<InternalException> error;
            error.fillBasicData(__FILE__, "execute", line) << text;
            throwNow(error);
        }
    }

    void throwImmutableInsert() { refuse(__LINE__, "Cannot insert to immutable collection"); }

    void throwEraseEmpty() { refuse(__LINE__, "Erase operation not permitted on empty_index"); }

    void throwEraseItty() { refuse(__LINE__, "Erase operation not permitted on itty_index"); }

    void throwEraseSequence() { refuse(__LINE__, "Operation not permitted, v_sorted_sequence is immutable collection"); }

}
