/*
 * Raises the InternalException that the empty form's step and dereference slots end in. The three
 * entry points hand their own line and text to one helper, which builds the exception, appends the
 * text and throws.
 */
#include "core/collections/b_index/bindex_iterator.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx::bindex::iterator
{

    namespace
    {
        [[noreturn]] void fail(int line, const char *text)
        {
            throwNow(ThrowIt<InternalException>().fillBasicData("core/collections/b_index/bindex_iterator", "execute",
                                                                line)
                     << text);
        }
    }

    void throwIncrementEmpty() { fail(__LINE__, "increment out of bounds with empty const iterator"); }

    void throwDecrementEmpty() { fail(__LINE__, "increment out of bounds with empty const iterator"); }

    void throwDereferenceEmpty() { fail(__LINE__, "attempt to dereference end iterator"); }

}
