/*
 * Throws the matrix's failures: two build an InternalException text that names row and column, the
 * third a std::runtime_error with a fixed text and no position.
 */
#include "core/collections/vector/VLimitedMatrix.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx::limited_matrix_detail
{

    void throwNotFound(unsigned int row, unsigned int column)
    {
        throwNow(THROWF(InternalException) << "Index (" << row << "," << column << ") not found");
    }

    void throwOutOfRange(unsigned int row, unsigned int column)
    {
        throwNow(THROWF(InternalException) << "Index (" << row << "," << column << ") out of range");
    }

    void throwNotSet()
    {
        throw std::runtime_error("o_optional_item: item not set");
    }

}
