/*
 * Maps a language key type to the data type an index stores its keys as, and checks a tree address
 * before a tree is opened on it. Neither function keeps state, and both report bad input by
 * raising an error. tryGetRangeTree runs the address check on a non-zero address just before it
 * builds the tree object.
 */
#include "core/collections/range_tree/IndexBase.hpp"

#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/collections/range_tree/o_range_tree.hpp"
#include "core/memory/Memspace.hpp"
#include "core/memory/config.hpp"

namespace tvx
{

    namespace
    {
        constexpr const char *FAILURE_FILE = "core/collections/range_tree/IndexBase";
        constexpr int FAILURE_LINE = 37;
    }

    IndexDataType getIndexDataType(bindings::TypeId type_id)
    {
        using bindings::TypeId;
        switch (type_id) {
            case TypeId::INT:
                return IndexDataType::Int64;
            // Kept as their unsigned 64-bit storage forms.
            case TypeId::DATETIME:
            case TypeId::DATETIME_TZ:
            case TypeId::DATE:
            case TypeId::TIME:
            case TypeId::TIME_TZ:
            case TypeId::DECIMAL:
                return IndexDataType::UInt64;
            // Leaves the switch for the throw below; no return follows it, so a newly supported
            // type needs its own case above.
            default:
                break;
        }
        // The place is fixed: logs and tests match on it, whatever this file's layout.
        throwNow(ThrowIt<InputException>().fillBasicData(FAILURE_FILE, "getIndexDataType", FAILURE_LINE)
                 << "Unsupported index key type: " << static_cast<unsigned>(type_id));
    }

    void checkRangeTreeAddress(Memspace &memspace, std::uint64_t address)
    {
        std::uint64_t size = 0;
        // The size is compared only after the address has proved valid. An allocation of exactly
        // the root's size passes.
        if (!memspace.isAddressValid(Memspace::Address(address), 0, &size) || size < sizeof(o_range_tree)) {
            Settings::decodeError();
        }
    }

}
