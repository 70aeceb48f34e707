/*
 * Holds the parts of the morphing index that do not depend on its template arguments: rounding the
 * sorted-vector limit and raising its errors. Each throwing function fills an InternalException
 * with a file, function name, line and message, then hands it to throwNow.
 */
#include "core/collections/b_index/mb_index.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx::bindex
{

    namespace
    {
        // The caller passes its own __LINE__, since one taken in here would be the same for every
        // failure.
        [[noreturn]] void fail(const char *function, int line, const char *text, const char *more = "")
        {
            ThrowIt<InternalException> error;
            error.fillBasicData(__FILE__, function, line) << text << more;
            throwNow(error);
        }
    }

    std::uint32_t sortedVectorLimit(std::uint32_t limit)
    {
        // 6 × 2^29 is the last value of the series that u32 holds: doubling past it
        // would wrap and never reach the limit.
        constexpr std::uint32_t largest = 6u << 29;
        // A limit of 48 is reached through 6, 12, 24 and 48; 49 goes on to 96, and 0 to 6 all give
        // 6.
        std::uint32_t result = 6;
        while (result < limit && result < largest) {
            result *= 2;
        }
        return result;
    }

    void throwInitialMorphology(type code)
    {
        ThrowIt<InternalException> error;
        error.fillBasicData(__FILE__, "MorphingBIndex", __LINE__) << "not allowed as initial morphology:" << code;
        throwNow(error);
    }

    void throwUnknownType() { fail("openExisting", __LINE__, "unknown morphing bindex type"); }

    void throwNotNull(const char *function, const char *type_name)
    {
        ThrowIt<InternalException> error;
        error.fillBasicData(__FILE__, function, __LINE__)
            << function << " can only be called on null instance of " << type_name;
        throwNow(error);
    }

    void throwNotAllowed(const char *function) { fail(function, __LINE__, "Operation not allowed"); }

    void throwDowngrade() { fail("morphTo", __LINE__, "Unable to morph from v_bindex (downgrade not supported)"); }

    void throwInvalidIndexType() { fail("beginJoin", __LINE__, "invalid index type"); }

    void throwDetachNotSupported() { fail("detach", __LINE__, "Detach not supported by MorphingBIndex"); }

}
