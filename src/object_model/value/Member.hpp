#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/TypeId.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/Value.hpp"
#include "object_model/value/o_typed_item.hpp"

namespace tvx
{
    class Fixture;
}

// The member tables: a language value becomes a storage class and a value word
// (create), the pair becomes a language value again (unload), and what a member
// holds is given back when it goes (release, "unref"). One row function per type
// id or storage class; the tables are filled on first use and live until exit.
// Instantiated for tvx::python::PyToolkit only (in Member.cpp).
// REQUIRES (every call): the interpreter lock and the API mutex, which also
// serialises the first fill of a table.
// Records written here: a string record (o_base_string: packed length, then the
// UTF-8 bytes) for STRING_REF and CALLABLE, a bytes record (o_binary: u32 length,
// then the bytes) for TVX_BYTES, both laid out in docs/records.md; each member
// owns its record.
namespace tvx::object_model
{

    // A create row: the value word of `value` stored as `storage_class` in the fixture.
    template <typename LangToolkit>
    using CreateMemberFunc = Value (*)(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value,
                                       StorageClass storage_class, FlagSet<AccessOptions> access_mode);
    // An unload row: a new reference to the language value of the word. `offset` is
    // the cell index of a PACK_2 word; 0 from every other caller.
    template <typename LangToolkit>
    using UnloadMemberFunc = typename LangToolkit::ObjectSharedPtr (*)(swine_ptr<Fixture> &fixture, Value value,
                                                                       unsigned int offset,
                                                                       FlagSet<AccessOptions> access_mode);
    // A release row: gives back what the member holds.
    using UnrefMemberFunc = void (*)(swine_ptr<Fixture> &fixture, Value value);

    inline constexpr std::size_t CREATE_MEMBER_TABLE_SIZE = bindings::TYPE_ID_TABLE_SIZE;
    // Storage classes 0 to 254; 255 (INVALID) lies past the tables.
    inline constexpr std::size_t MEMBER_TABLE_SIZE = 255;

    // The item for `value` stored in the fixture: the mapper's storage class for its
    // type id and the word createMember gives. Nothing is written when it throws.
    template <typename LangToolkit>
    o_typed_item createTypedItem(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value,
                                 FlagSet<AccessOptions> access_mode);

    // The row of the type id. InternalException "Value of TypeID: " id " cannot be
    // converted to a member" for an id without one (122 and up included). The
    // caller chose the storage class and stores it beside the word. Records are
    // allocated in realm 0, locality 1 when access_mode has no_cache; only that bit
    // of the owner's options is meant to be passed.
    template <typename LangToolkit>
    Value createMember(swine_ptr<Fixture> &fixture, bindings::TypeId type_id, StorageClass storage_class,
                       typename LangToolkit::ObjectPtr value, FlagSet<AccessOptions> access_mode);

    // A new bytes record holding [data, data + size); its address.
    Value createBytesMember(swine_ptr<Fixture> &fixture, const std::byte *data, std::size_t size,
                            FlagSet<AccessOptions> access_mode);

    // A new reference to the language value of the member. InternalException
    // "Cannot unload member of storage class: " + the class's printed name for a
    // class without a row (255 included). A string or bytes record whose length
    // runs past its allocation raises IOException "Data decoding error: corrupt
    // data detected" before any byte of it is read.
    template <typename LangToolkit>
    typename LangToolkit::ObjectSharedPtr unloadMember(swine_ptr<Fixture> &fixture, StorageClass storage_class,
                                                       Value value, unsigned int offset,
                                                       FlagSet<AccessOptions> access_mode);

    // unloadMember for a class unloadNeedsFixture answers false for, without a
    // fixture: the row of a frequent class is called without the table.
    template <typename LangToolkit>
    typename LangToolkit::ObjectSharedPtr unloadWordMember(StorageClass storage_class, Value value,
                                                           unsigned int offset, FlagSet<AccessOptions> access_mode);

    // The STRING_REF member's str, as unloadMember gives it, read through a
    // fixture the caller keeps open for the call: no reference to it is taken.
    template <typename LangToolkit>
    typename LangToolkit::ObjectSharedPtr unloadTextMember(Fixture &fixture, Value value,
                                                           FlagSet<AccessOptions> access_mode);

    // Whether a stored text member equals an exact str, told from their UTF-8 bytes
    // without making the str; nothing for any other pair (a str without a UTF-8
    // form too), which is compared on the unloaded member.
    // REQUIRES: the interpreter lock.
    std::optional<bool> textMemberEquals(Fixture &fixture, const o_typed_item &item, PyObject *value,
                                         FlagSet<AccessOptions> access_mode);

    // Whether the unload row of the storage class reads the fixture. The rows of
    // values held whole in the word build the language value from it alone, so a
    // caller may hand unloadMember an empty fixture for them and skip taking one.
    // Any other class (one without a row included) answers true. A new row that
    // reads the fixture is not to be listed here.
    constexpr bool unloadNeedsFixture(StorageClass storage_class)
    {
        switch (storage_class) {
        case StorageClass::NONE:
        case StorageClass::INT64:
        case StorageClass::FP_NUMERIC64:
        case StorageClass::DATE:
        case StorageClass::DATETIME:
        case StorageClass::DATETIME_TZ:
        case StorageClass::TIME:
        case StorageClass::TIME_TZ:
        case StorageClass::DECIMAL:
        case StorageClass::BOOLEAN:
        case StorageClass::PACK_2:
            return false;
        default:
            return true;
        }
    }

    // Gives back what the member holds; the string, callable, bytes and long weak
    // reference records are freed, a memo object or class loses one object
    // reference (a memo object left unreferenced is dropped, Materialize.hpp).
    // Nothing for a class without a row.
    template <typename LangToolkit>
    void unrefMember(swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value);

    // The word of a second member holding what `value` holds, for a copy of its
    // owner (a list's copy): a counted member (a stored collection) gains one
    // reference, an owned record (string, callable, bytes) is written anew in the
    // fixture, any other word is returned as it is. Releasing either member then
    // leaves the other whole.
    template <typename LangToolkit> Value copyMember(swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value);

    // One object reference of the stored collection X at the address given back:
    // through its cached wrapper (under a FixtureLock, the wrapper emptied and
    // uncached when nothing but the object model holds it and no reference is
    // left, which drops the collection), else through an instance opened for it
    // (dropped when it closes without references).
    template <typename X, typename LangToolkit> void unrefObjectBase(swine_ptr<Fixture> &fixture, Value address);
    // One object reference more, the same ways.
    template <typename X, typename LangToolkit> void incRefObjectBase(swine_ptr<Fixture> &fixture, Value address);

    // The row registrations, run once on the empty tables (sized to their length,
    // every row null) by the first call that needs them. New rows are added here.
    template <typename LangToolkit>
    void registerCreateMemberFunctions(std::vector<CreateMemberFunc<LangToolkit>> &functions);
    template <typename LangToolkit>
    void registerUnloadMemberFunctions(std::vector<UnloadMemberFunc<LangToolkit>> &functions);
    template <typename LangToolkit> void registerUnrefMemberFunctions(std::vector<UnrefMemberFunc> &functions);

}
