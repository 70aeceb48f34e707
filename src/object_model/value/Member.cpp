/*
 * Turns Python values into 64-bit member words and back, and manages what those words own. A word
 * either carries the value itself, such as an int, a float's bits or a date code, or names
 * something in a prefix: a record of the member's own, a counted object or collection, a class, an
 * enum value or a weak target. createTypedItem chooses the storage class and createMember runs the
 * row for the value's TypeId, while unloadMember, unrefMember and copyMember pick their rows by
 * StorageClass. These tables are filled on first use, and a missing row is a null pointer whose
 * meaning each caller decides. The rows of one storage class must agree: what create or copy
 * takes, unref gives back, and what create encodes, unload decodes.
 */
#include "object_model/value/Member.hpp"

#include <Python.h>

#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>

#include "bindings/python/PyDateTime.hpp"
#include "bindings/python/PyDecimal.hpp"
#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/PyMemoImmutableObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "bindings/python/embedded/PyEmbeddedObject.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/collections/map/ansi_char_table.hpp"
#include "core/collections/map/o_base_string.hpp"
#include "core/collections/map/str_ptr.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/MemLock.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/config.hpp"
#include "core/serialization/binary.hpp"
#include "core/serialization/bounded_buf.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/LongWeakRef.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/object/o_object_base.hpp"
#include "object_model/value/Materialize.hpp"
#include "object_model/value/StorageClassMapper.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "workspace/Fixture.hpp"
// Stored list, tuple and byte array rows.
#include "bindings/python/collections/PyByteArray.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/bytes/ByteArray.hpp"
#include "object_model/list/List.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Snapshot.hpp"
// Stored set and dict rows.
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/set/Set.hpp"
// Stored weak set rows.
#include "bindings/python/collections/PyWeakSet.hpp"
#include "object_model/set/WeakSet.hpp"
// Stored index rows.
#include "bindings/python/collections/PyIndex.hpp"
#include "object_model/index/Index.hpp"
#include "object_model/tags/ObjectIterable.hpp"

namespace tvx::object_model
{

    using bindings::TypeId;

    namespace
    {

        using member_str_t = str_ptr<ansi_iterator, ansi_char_traits<ansi_char_table>>;
        // The string record of STRING_REF and CALLABLE members.
        using o_member_string = o_base_string<member_str_t, false>;

        // The result becomes the last argument of the allocation in writeRecord, so records
        // written with no_cache are asked for with locality 1 and others with 0.
        std::uint8_t localityOf(FlagSet<AccessOptions> access_mode)
        {
            return access_mode[AccessOptions::no_cache] ? 1 : 0;
        }

        // Allocates exactly the measured size and builds T in place. The record is
        // not listed as a modified handle: nothing keeps a handle to it, its page is
        // dirty in the prefix. The allocation is freed when mapping or building fails.
        // Slot 0 is asked of the meta allocator itself, as the slot allocator
        // would pass the request on (page-aligned past a page, as Memspace::alloc).
        template <typename T, typename... Args>
        Value writeRecord(Fixture &fixture, FlagSet<AccessOptions> access_mode, Args &&...args)
        {
            // The arguments are measured as lvalues here and forwarded only once, at construction.
            // Measuring must come first, and T's measure and constructor must agree on the size
            // for the same arguments.
            const std::size_t size = T::measure(args...);
            // Page alignment is asked for only when the size is strictly greater than the page: a
            // record of exactly one page passes false.
            const Memspace::Address address = fixture.getMetaAllocator().alloc(
                size, 0, size > fixture.getPageSize(), 0, localityOf(access_mode));
            try {
                // The write flag is added to the caller's flags. The lock lives inside the try
                // block, so when building throws, the range is unmapped before the handler frees
                // the address.
                MemLock lock = fixture.getPrefix().mapRange(address, size, access_mode | AccessOptions::write);
                // The record outlives this C++ object: no destructor is run for it, and its bytes
                // stay in the mapped range as the stored form.
                new (lock.modify()) T(std::forward<Args>(args)...);
            } catch (...) {
                // Until this function returns, nobody else knows the address, so a failure that
                // did not free it here would leak the allocation in the prefix.
                fixture.free(address);
                throw;
            }
            // The address itself is the member word. The storage class kept beside it tells the
            // other tables that it names a record.
            return address;
        }

        // Used for string members, for the names of callables and for copies of both. Each call
        // makes a new record, so two members with equal text do not share one and each can free
        // its own.
        Value writeString(Fixture &fixture, FlagSet<AccessOptions> access_mode, const char *text, std::size_t length)
        {
            // The packed length holds 32 bits: a longer text would be stored cut.
            if (length > std::numeric_limits<std::uint32_t>::max()) {
                // Thrown before writeRecord runs, so there is no allocation to give back.
                throwNow(THROWF(InputException) << "String too long to store: " << length);
            }
            // The pointer and length go on together. The text needs no terminator, and zero bytes
            // inside it are kept.
            return writeRecord<o_member_string>(fixture, access_mode, text, length);
        }

        // A record of the member's own, mapped for reading over its whole allocation.
        // Its size is asked of the meta allocator itself: the fixture's slot
        // allocator passes every query by address on to it unchanged.
        class MemberRecord
        {
        public:
            // The whole allocation is mapped, not just the record, because the record's own length
            // is unknown until its first bytes can be read. That length is then compared with the
            // size found here.
            MemberRecord(Fixture &fixture, Value address, FlagSet<AccessOptions> access_mode)
                : m_size(fixture.getMetaAllocator().MetaAllocator::getAllocSize(address, 0))
                , m_lock(fixture.getPrefix().mapRange(address, m_size, access_mode | AccessOptions::read))
            {
            }

            // The stored text; its length is checked against the allocation first.
            // A length below 128 is its own one-byte field: read once, checked as
            // safeGet checks it; longer fields go through safeGet.
            member_str_t text() const
            {
                // Both branches below start from this address, which is also the start of the
                // allocation.
                const std::byte *at = begin();
                const auto first = static_cast<unsigned char>(m_size != 0 ? *at : std::byte {0x80});
                if (first & 0x80) {
                    return o_member_string::safeGet(at, m_size);
                }
                // The record needs its length byte plus the text: a first byte of 5 needs 6 bytes,
                // so an allocation of 4 is reported as an overrun before any text is touched.
                if (std::size_t {1} + first > m_size) {
                    // Builds a bounded buffer over the allocation only to report the overrun, with
                    // the same configured decode error that the bounds-checked readers use.
                    const_bounded_buf_t(Settings::m_decode_error, at, at + m_size).onOverrun();
                }
                // The text follows its one length byte. The view points into the mapped range and
                // copies nothing, so the caller must keep this MemberRecord alive while using it.
                const char *text = reinterpret_cast<const char *>(at + 1);
                return member_str_t(text, text + first);
            }

            // The payload of the bytes record, checked the same way.
            std::pair<const std::byte *, std::size_t> bytes() const
            {
                // Called for its bounds check, with the returned size dropped. It has to run
                // before the next line, which treats the bytes as a record and believes the length
                // stored in it.
                o_binary::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, begin(), begin() + m_size));
                const auto &record = *reinterpret_cast<const o_binary *>(begin());
                // The pointer leads into the mapping and is valid only as long as this
                // MemberRecord lives. Callers copy the payload while they still hold the record.
                return {record.getBuffer(), record.size()};
            }

        private:
            // Must stay declared before m_lock. Members are initialised in declaration order, and
            // the mapping of m_lock uses this size.
            std::size_t m_size;
            MemLock m_lock;

            const std::byte *begin() const { return static_cast<const std::byte *>(m_lock.getBuffer()); }
        };

        // Whether no byte has its high bit set; eight at a time, the last eight
        // overlapping the word before them instead of a pass per byte left.
        bool isAscii(const char *text, std::size_t size)
        {
            // One set bit for the top bit of each of the eight bytes. ASCII bytes are below 0x80,
            // so a single AND tests eight of them at once.
            constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ull;
            const auto highBits = [&](std::size_t at) {
                std::uint64_t word;
                // Copying through memcpy allows a word to be read at any offset, where a cast
                // pointer would need alignment. Byte order does not matter, as only the presence
                // of a high bit is asked.
                std::memcpy(&word, text + at, 8);
                return (word & HIGH_BITS) != 0;
            };
            // Texts shorter than a word are tested byte by byte. Without this branch, size - 8 at
            // the end would wrap around and read outside the text.
            if (size < 8) {
                for (std::size_t at = 0; at < size; ++at) {
                    if (static_cast<unsigned char>(text[at]) & 0x80) {
                        return false;
                    }
                }
                return true;
            }
            // Stops while at least one byte is left for the final word. For size 20 it tests
            // offsets 0 and 8, and the last word starts at 12 and rereads bytes 12 to 15. For size
            // 8 the loop does not run at all.
            for (std::size_t at = 0; at + 8 < size; at += 8) {
                if (highBits(at)) {
                    return false;
                }
            }
            // Covers the last eight bytes whatever the size, so no separate loop is needed for a
            // tail of one to seven bytes.
            return !highBits(size - 8);
        }

        // A new str of the UTF-8 text, or null with the decoder's error pending.
        // ASCII text is copied into a new compact str, the object the decoder
        // would make, without its pass per character; texts of one character or
        // none go to the decoder, which hands out the interpreter's shared strs.
        PyObject *decodeText(const char *text, std::size_t size)
        {
            // The size test comes first, which also keeps empty and one-character texts out of the
            // scan.
            if (size > 1 && isAscii(text, size)) {
                // A maximum character of 127 asks for the compact ASCII layout, one byte per
                // character, which is what makes the plain copy below correct. PyUnicode_New also
                // writes the terminating zero.
                PyObject *result = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
                if (result) {
                    std::memcpy(PyUnicode_1BYTE_DATA(result), text, size);
                }
                // When PyUnicode_New failed, this is null with its MemoryError pending, the same
                // outcome a failed decode gives, so the caller needs one check for both.
                return result;
            }
            // A null error mode means strict decoding: invalid UTF-8 yields null and a pending
            // UnicodeDecodeError instead of replacement characters.
            return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(size), nullptr);
        }

        // ---- create rows ----

        template <typename LangToolkit>
        Value createNoneMember(swine_ptr<Fixture> &, typename LangToolkit::ObjectPtr, StorageClass,
                               FlagSet<AccessOptions>)
        {
            // The word means nothing for None. The storage class alone says what it is, and
            // unloadNoneMember ignores the word.
            return 0;
        }

        // An int outside int64 leaves the OverflowError pending (PyErrorPending).
        template <typename LangToolkit>
        Value createIntMember(swine_ptr<Fixture> &, typename LangToolkit::ObjectPtr value, StorageClass,
                              FlagSet<AccessOptions>)
        {
            // The cast keeps the two's complement bits, so -1 becomes 0xFFFFFFFFFFFFFFFF and
            // unloadIntMember casts it back to -1.
            return static_cast<Value>(LangToolkit::getTypeManager().extractInt64(value));
        }

        template <typename LangToolkit>
        Value createFloatMember(swine_ptr<Fixture> &, typename LangToolkit::ObjectPtr value, StorageClass,
                                FlagSet<AccessOptions>)
        {
            const double number = PyFloat_AsDouble(value);
            // CPython returns -1.0 both for a failure and for a real -1.0, so only a pending error
            // tells them apart. Dropping the second test would refuse to store -1.0.
            if (number == -1.0 && PyErr_Occurred()) {
                python::PyErrorPending::raise();
            }
            // Stores the bits of the double, not its rounded value: 1.0 becomes
            // 0x3FF0000000000000. Negative zero and NaN therefore survive the trip through
            // unloadFloatMember.
            return std::bit_cast<Value>(number);
        }

        // The whole UTF-8 text, zero bytes included; a text that cannot be encoded
        // is refused before anything is allocated.
        template <typename LangToolkit>
        Value createStringMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value, StorageClass,
                                 FlagSet<AccessOptions> access_mode)
        {
            // A compact ASCII str holds its UTF-8 text itself: the bytes the
            // encoder would hand out, read in place.
            if (PyUnicode_CheckExact(value) && PyUnicode_IS_COMPACT_ASCII(value)) {
                // The length macro counts characters, which equals the number of UTF-8 bytes only
                // because the str is ASCII. Other strs, and subclasses of str, take the path
                // below.
                return writeString(*fixture, access_mode, static_cast<const char *>(PyUnicode_DATA(value)),
                                   static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)));
            }
            // Filled in by extractString through a reference, in bytes. It must not be replaced by
            // the Python length, which differs for non-ASCII text: "é" is one character and two
            // bytes.
            std::size_t length = 0;
            const char *text = LangToolkit::getTypeManager().extractString(value, length);
            return writeString(*fixture, access_mode, text, length);
        }

        // Dates, times and Decimals: the codec's word.
        template <typename LangToolkit, TypeId ID>
        Value createCodedMember(swine_ptr<Fixture> &, typename LangToolkit::ObjectPtr value, StorageClass,
                                FlagSet<AccessOptions>)
        {
            // The type is a template argument, so one body serves every coded type and still fits
            // the row signature. The word must be one that the decoder registered for the matching
            // storage class can read back.
            return LangToolkit::getTypeManager().extractUInt64(ID, value);
        }

        template <typename LangToolkit>
        Value createBytesMemberRow(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value, StorageClass,
                                   FlagSet<AccessOptions> access_mode)
        {
            const auto [data, size] = LangToolkit::getTypeManager().extractBytes(value);
            // The payload is copied into a new record, so the member does not depend on the Python
            // object afterwards. An empty value takes the same path and gets a record too, which
            // its release row can free.
            return createBytesMember(fixture, reinterpret_cast<const std::byte *>(data), size, access_mode);
        }

        // The u16 TypeId of a query result, then the result's own bytes.
        template <typename LangToolkit>
        Value createSerializedMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value, StorageClass,
                                     FlagSet<AccessOptions> access_mode)
        {
            const auto &iterable = LangToolkit::getTypeManager().extractObjectIterable(value);
            serial::Buffer bytes;
            // The type id must come first: unloadSerializedMember reads it before anything else
            // and refuses the record when it is another type.
            serial::write(bytes, static_cast<std::uint16_t>(TypeId::OBJECT_ITERABLE));
            iterable.serialize(bytes);
            // The finished buffer is stored as an ordinary bytes record, which is why copying and
            // releasing a serialized member use the same functions as bytes.
            return createBytesMember(fixture, bytes.data(), bytes.size(), access_mode);
        }

        template <typename LangToolkit>
        Value createBoolMember(swine_ptr<Fixture> &, typename LangToolkit::ObjectPtr value, StorageClass,
                               FlagSet<AccessOptions>)
        {
            // Compares identity with the True singleton. True is stored as 2 and everything else
            // as 1, and unloadBoolMember reads back by testing for 2, so the two must change
            // together.
            return value == Py_True ? 2 : 1;
        }

        template <typename LangToolkit>
        Value createCallableMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value, StorageClass,
                                   FlagSet<AccessOptions> access_mode)
        {
            // Only the name is stored, not the function. Reading the member looks the name up
            // again, so the result is whatever that name leads to at that time. The local string
            // keeps the text alive until it is copied.
            const std::string name = LangToolkit::getFullyQualifiedName(value);
            return writeString(*fixture, access_mode, name.data(), name.size());
        }

        // ---- create rows: memo objects, classes and enum values ----

        template <typename LangToolkit>
        Value createObjectMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value,
                                 StorageClass storage_class, FlagSet<AccessOptions> access_mode)
        {
            Object &object = LangToolkit::getTypeManager().extractMutableObject(value);
            // Both the native object and its Python wrapper are handed on, along with the storage
            // class, which createTypedItem may already have refined for this value and fixture.
            return resolveForFixture<Object>(fixture, object, value, storage_class, access_mode);
        }

        // An embedded view names its place in its root, which takes the reference;
        // an immutable instance is materialised first when it has no record.
        template <typename LangToolkit>
        Value createMemoImmutableObjectMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value,
                                              StorageClass storage_class, FlagSet<AccessOptions> access_mode)
        {
            // Embedded views are tested first because they have no record of their own: they are
            // stored as a unique address within their root, not through resolveForFixture.
            if (python::PyEmbeddedMemo_Check(value)) {
                // The word has no room for a prefix. Stored in another prefix, the same address
                // would be looked up among that prefix's own objects.
                if (python::getEmbeddedMemoFixture(value)->getUUID() != fixture->getUUID()) {
                    throwNow(THROWF(InputException) << "Embedded immutable object references cannot cross prefixes");
                }
                // The reference is taken before the word is returned, so the target is counted by
                // the time the member names it. Nothing after this step refuses the value.
                python::incEmbeddedMemoRef(value, false);
                return python::getEmbeddedMemoUniqueAddress(value).getValue();
            }
            // Gives null for anything that is not an immutable memo object, which is turned into
            // an input error instead of being dereferenced below.
            ObjectImmutableImpl *object = python::tryExtractMemoImmutableObject(value);
            if (!object) {
                throwNow(THROWF(InputException) << "Expected a memo object");
            }
            // An instance that already has a record needs no materialising and is resolved at
            // once, without the fixture lock taken below.
            if (!object->isNull()) {
                return resolveForFixture<ObjectImmutableImpl>(fixture, *object, value, storage_class, access_mode);
            }
            // Needed only for the materialising path. It is declared before the held object, so it
            // is released after it.
            FixtureLock lock(fixture);
            // The held object must stay in scope until resolveForFixture has finished, since its
            // pointer is passed on the next line.
            auto held = materializedMember(lock, value, access_mode);
            return resolveForFixture<ObjectImmutableImpl>(fixture, *object, held.get(), storage_class, access_mode);
        }

        // No reference is held on the target either way; its record must exist.
        template <typename Target>
        Value weakRefWord(swine_ptr<Fixture> &fixture, const Target &object, StorageClass storage_class)
        {
            // The address is not used. The call is there for the precondition that the target has
            // a record, and it stands before both branches so that either form of reference
            // requires it.
            object.getAddress();
            if (storage_class == StorageClass::OBJECT_LONG_WEAK_REF) {
                // The long form has a record of its own with the target's prefix and address, and
                // the word is the address of that record. The C++ object is temporary, while the
                // record stays until the release row frees it.
                return LongWeakRef(fixture, object).getAddress();
            }
            // The short form holds only an address and an instance id, which unloadWeakRefMember
            // resolves in the fixture that holds the member. Both sides must therefore be the same
            // prefix.
            if (object.getFixture()->getUUID() != fixture->getUUID()) {
                // A unique address means nothing in another prefix.
                throwNow(THROWF(InternalException) << "A weak reference to another prefix must be stored as "
                                                      "OBJECT_LONG_WEAK_REF, not "
                                                   << storage_class);
            }
            // Nothing is allocated or counted for this form, so OBJECT_WEAK_REF needs neither a
            // release row nor a copy row.
            return object.getUniqueAddress().getValue();
        }

        // The target behind a proxy may be of either memo kind: an immutable root
        // of another prefix is named like a mutable instance.
        template <typename LangToolkit>
        Value createWeakRefMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value,
                                  StorageClass storage_class, FlagSet<AccessOptions>)
        {
            // Accepts both a weak proxy and the memo object itself, since a weak storage class can
            // also be chosen for a value that is not wrapped in a proxy.
            PyObject *target = python::PyWeakProxy_Check(value) ? reinterpret_cast<python::PyWeakProxy *>(value)->get()
                                                                : value;
            // The immutable kind is tried first because this call returns null when it does not
            // apply. What remains is handled as a mutable instance below.
            if (const ObjectImmutableImpl *immutable = python::tryExtractMemoImmutableObject(target)) {
                return weakRefWord(fixture, *immutable, storage_class);
            }
            return weakRefWord(fixture, LangToolkit::getTypeManager().extractObject(value), storage_class);
        }

        template <typename LangToolkit>
        Value createClassMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value, StorageClass,
                                FlagSet<AccessOptions>)
        {
            auto *type = reinterpret_cast<PyTypeObject *>(value);
            auto &manager = LangToolkit::getTypeManager();
            const auto &decoration = manager.getMemoTypeDecoration(type);
            // A type that is not scoped may be referenced from any prefix. A scoped one is
            // accepted only when its prefix name equals that of the fixture, and this is checked
            // before any class record is made.
            if (decoration.isScoped() && fixture->tryGetPrefixName() != decoration.getPrefixName()) {
                throwNow(THROWF(InputException) << "Unable to create a reference to a scoped type from a different "
                                                   "prefix: "
                                                << manager.getLangTypeName(type));
            }
            auto &factory = fixture->m_resource_manager.select<ClassFactory>();
            // The common case, a class already known to this fixture, is answered without taking
            // the fixture lock.
            std::shared_ptr<Class> class_ = factory.tryGetExistingType(type);
            if (!class_) {
                FixtureLock lock(fixture);
                // Under the lock the factory looks again before creating, so a class added since
                // the first lookup is reused.
                class_ = factory.getOrCreateType(type);
            }
            // The member counts as one reference on the class record. releaseClass takes it off
            // again, and copyClassRef adds one for each copy.
            class_->modify().header().incRef(false);
            // The class is named by its unique address. Unload, copy and release unpack it and
            // look the class up by the address part.
            return class_->getUniqueAddress().getValue();
        }

        template <typename LangToolkit>
        Value createEnumValueMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value, StorageClass,
                                    FlagSet<AccessOptions>)
        {
            // The check must come before the cast below, which reads the object as an enum wrapper
            // without looking at its type.
            if (!python::PyEnumValue_Check(value)) {
                throwNow(THROWF(InputException) << "Expected an EnumValue object");
            }
            const EnumValue &enum_value = reinterpret_cast<python::PyEnumValue *>(value)->ext();
            auto &factory = fixture->m_resource_manager.select<EnumFactory>();
            // A value that has to be migrated gets its counterpart from this fixture's factory,
            // and the UID stored is that of the counterpart. The UID of the original would not be
            // the right one to look up here later.
            if (factory.isMigrateRequired(enum_value)) {
                return factory.migrateEnumValue(enum_value).getUID().asULong();
            }
            return enum_value.getUID().asULong();
        }

        template <typename LangToolkit>
        Value createEnumValueReprMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value,
                                        StorageClass, FlagSet<AccessOptions>)
        {
            if (!python::PyEnumValueRepr_Check(value)) {
                throwNow(THROWF(InputException) << "Expected an EnumValueRepr object");
            }
            const EnumValueRepr &repr = reinterpret_cast<python::PyEnumValueRepr *>(value)->ext();
            // The description is resolved to a real enum value now, so the word has the same form
            // as in createEnumValueMember and a description that cannot be resolved is not stored
            // as one.
            return fixture->m_resource_manager.select<EnumFactory>().getEnumValue(repr).getUID().asULong();
        }

        // ---- unload rows ----

        template <typename LangToolkit> using ObjectSharedPtr = typename LangToolkit::ObjectSharedPtr;

        // A new reference from a CPython constructor; its failure is the caller's error.
        template <typename LangToolkit> ObjectSharedPtr<LangToolkit> newOrPending(PyObject *obj)
        {
            // Keeps the interpreter's own error, such as MemoryError, for the Python caller. newOr
            // below replaces it with a fixed message instead.
            if (!obj) {
                python::PyErrorPending::raise();
            }
            // The plain constructor takes over the new reference. Borrowed objects must go through
            // fromBorrowed, or they would be released once too often.
            return ObjectSharedPtr<LangToolkit>(obj);
        }

        // A new reference from a decoder, or InputException `message` (the
        // interpreter's error cleared).
        template <typename LangToolkit> ObjectSharedPtr<LangToolkit> newOr(PyObject *obj, const char *message)
        {
            if (!obj) {
                // The pending error is cleared before the C++ exception is thrown, so the
                // interpreter is not left with two errors for one failure.
                PyErr_Clear();
                throwNow(THROWF(InputException) << message);
            }
            return ObjectSharedPtr<LangToolkit>(obj);
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadNoneMember(swine_ptr<Fixture> &, Value, unsigned int, FlagSet<AccessOptions>)
        {
            // None is not newly created here, so it is taken as borrowed and the shared pointer
            // holds a reference of its own.
            return ObjectSharedPtr<LangToolkit>::fromBorrowed(Py_None);
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadStringMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                        FlagSet<AccessOptions> access_mode)
        {
            return unloadTextMember<LangToolkit>(*fixture, value, access_mode);
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadIntMember(swine_ptr<Fixture> &, Value value, unsigned int,
                                                     FlagSet<AccessOptions>)
        {
            // The signed cast must come first: without it, a stored -1 would be read as the
            // largest unsigned number.
            return newOrPending<LangToolkit>(PyLong_FromLongLong(static_cast<std::int64_t>(value)));
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadFloatMember(swine_ptr<Fixture> &, Value value, unsigned int,
                                                       FlagSet<AccessOptions>)
        {
            return newOrPending<LangToolkit>(PyFloat_FromDouble(std::bit_cast<double>(value)));
        }

        // Dates, times and Decimals through their codec's decoder.
        template <typename LangToolkit, PyObject *(*DECODE)(std::uint64_t), const char *MESSAGE>
        ObjectSharedPtr<LangToolkit> unloadCodedMember(swine_ptr<Fixture> &, Value value, unsigned int,
                                                       FlagSet<AccessOptions>)
        {
            // Decoder and message are template arguments, so each pairing becomes its own function
            // and fits in the table as a plain pointer.
            return newOr<LangToolkit>(DECODE(value), MESSAGE);
        }

        // These are named arrays because a string literal cannot be used as a template argument,
        // while the address of a constant with static storage can.
        constexpr char DATE_FAILURE[] = "Failed to convert to Date";
        constexpr char DATETIME_FAILURE[] = "Failed to convert to Datetime";
        constexpr char DATETIME_TZ_FAILURE[] = "Failed to convert to Datetime with TZ";
        constexpr char TIME_FAILURE[] = "Failed to convert to Time";
        constexpr char TIME_TZ_FAILURE[] = "Failed to convert to Time with TZ";
        constexpr char DECIMAL_FAILURE[] = "Failed to convert to Decimal";

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadBytesMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                       FlagSet<AccessOptions> access_mode)
        {
            // Keeps the range mapped while the payload is read. CPython copies the bytes into the
            // new object, so the mapping can go when this returns.
            const MemberRecord record(*fixture, value, access_mode);
            const auto [data, size] = record.bytes();
            return newOr<LangToolkit>(
                PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), static_cast<Py_ssize_t>(size)),
                "Failed to convert to bytes");
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadSerializedMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                            FlagSet<AccessOptions> access_mode)
        {
            const MemberRecord record(*fixture, value, access_mode);
            const auto [data, size] = record.bytes();
            // The payload is copied into a buffer because the readers work on that buffer's
            // iterators, with its end as their limit.
            const serial::Buffer bytes(data, data + size);
            auto at = bytes.cbegin();
            std::uint16_t type_id = 0;
            // Reading moves the iterator past the two bytes of the type id, so the deserializer
            // below starts at the first byte of the result itself.
            serial::read(at, bytes.cend(), type_id);
            // The only type written by createSerializedMember is accepted. A new serialized type
            // needs a branch here as well as a writer.
            if (type_id != static_cast<std::uint16_t>(TypeId::OBJECT_ITERABLE)) {
                throwNow(THROWF(InputException) << "Unsupported serialized type id: " << type_id);
            }
            return LangToolkit::deserializeObjectIterable(fixture, at, bytes.cend());
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadBoolMember(swine_ptr<Fixture> &, Value value, unsigned int,
                                                      FlagSet<AccessOptions>)
        {
            return ObjectSharedPtr<LangToolkit>(python::PyBool_fromBool(value == 2));
        }

        // The 3-bit cell at `offset`; its low two bits are the value code.
        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadPack2Member(swine_ptr<Fixture> &, Value value, unsigned int offset,
                                                       FlagSet<AccessOptions>)
        {
            // For offset 2 the shift is 6 and the code is taken from bits 6 and 7, leaving out bit
            // 8, the third bit of that cell. The mask with 63 keeps the shift inside the word, as
            // shifting by 64 or more is undefined.
            const auto code = static_cast<unsigned int>((value >> ((offset * 3) & 63)) & 3);
            // The code, 0 to 3, is turned into a Python constant by the type manager, so the
            // meaning of the codes is kept there and not in this row.
            return ObjectSharedPtr<LangToolkit>(LangToolkit::getTypeManager().getLangConstant(code));
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadCallableMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                          FlagSet<AccessOptions> access_mode)
        {
            // Must stay in scope until the lookup is done: the name is a view into the mapped
            // record. It is passed with its size because the stored text has no terminator to rely
            // on.
            const MemberRecord record(*fixture, value, access_mode);
            const member_str_t name = record.text();
            return LangToolkit::getFunctionFromFullyQualifiedName(name.begin(), name.size());
        }

        // ---- unload rows: memo objects, classes and enum values ----

        constexpr std::uint8_t MEMO_REALM = 1;

        // Reads the object's header first, as one storage class covers mutable and immutable
        // objects and each needs its own unloader.
        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadObjectRefMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                           FlagSet<AccessOptions>)
        {
            auto &factory = fixture->m_resource_manager.select<ClassFactory>();
            // Starts from the assumption that the word is the start of an allocation. The size is
            // filled in by the validity check, or both fields are replaced by the search below.
            Allocator::AllocationInfo allocation {value, 0};
            if (!fixture->isAddressValid(value, MEMO_REALM, &allocation.m_size)) {
                try {
                    // Searches for the allocation that the address belongs to. From here on, the
                    // allocation's start may differ from the word: the header is read at the
                    // start, while the unloaders still get the original word.
                    allocation = fixture->getAllocator().findAllocation(value, MEMO_REALM);
                } catch (const BadAddressException &) {
                    // Nothing lives there any more: the unloader's own refusal.
                    return LangToolkit::unloadObject(fixture, value, factory, nullptr, 0, {});
                }
                // A size of zero means the search did not supply one. The header view below needs
                // the real size, so it is asked for separately.
                if (allocation.m_size == 0) {
                    allocation.m_size = fixture->getAllocator().getAllocSize(allocation.m_address, MEMO_REALM);
                }
            }
            // The address has been confirmed by one of the two lookups above, which is what the
            // verified tag states. Skipping those lookups would make this read a header at an
            // unchecked address.
            const v_object<o_object_base, 0, MEMO_REALM> head(tag_verified(), mptr(*fixture, allocation.m_address),
                                                              allocation.m_size);
            // Immutable objects are unloaded with the instance id found in their header. Mutable
            // ones go to unloadObject below with 0.
            if (head.getData()->isImmutable()) {
                return LangToolkit::unloadAnyObject(fixture, value, factory, nullptr, head.getData()->getInstanceId(),
                                                    {});
            }
            return LangToolkit::unloadObject(fixture, value, factory, nullptr, 0, {});
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadWeakRefMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                         FlagSet<AccessOptions>)
        {
            // The word packs an address and an instance id. Both are passed on, because the
            // address alone could by now belong to another object.
            const UniqueAddress unique_address(value);
            auto &factory = fixture->m_resource_manager.select<ClassFactory>();
            if (auto obj = LangToolkit::tryUnloadObject(fixture, unique_address.getAddress(), factory, nullptr,
                                                        unique_address.getInstanceId(), {})) {
                return obj;
            }
            // A missing target is not an error: the reader gets an expired reference, made from
            // the target's address, this prefix's UUID and the original word.
            return LangToolkit::unloadExpiredRef(fixture, unique_address.getAddress(), fixture->getUUID(), value);
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadLongWeakRefMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                             FlagSet<AccessOptions>)
        {
            const LongWeakRef weak_ref(fixture, value);
            const UniqueAddress target = weak_ref.getTargetAddress();
            // The target lives in the prefix named by the record, so its fixture is obtained from
            // the workspace first. It may be a different one from the fixture holding the member.
            auto target_fixture = fixture->getWorkspace().getFixture(weak_ref.getPrefixUUID());
            // The class factory has to come from the target's fixture. Classes are looked up by
            // address, and an address from that prefix has no meaning in this one.
            auto &factory = target_fixture->m_resource_manager.select<ClassFactory>();
            if (auto obj = LangToolkit::tryUnloadObject(target_fixture, target.getAddress(), factory, nullptr,
                                                        target.getInstanceId(), {})) {
                return obj;
            }
            // The expired reference is built in the fixture that holds the member, where the long
            // weak reference has its record.
            return LangToolkit::unloadExpiredRef(fixture, weak_ref);
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadClassMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                       FlagSet<AccessOptions>)
        {
            auto &factory = fixture->m_resource_manager.select<ClassFactory>();
            // Only the address part of the stored unique address is needed to find the class.
            // copyClassRef and releaseClass unpack the word the same way.
            const auto item = factory.getTypeByAddr(UniqueAddress(value).getAddress());
            auto type = factory.getLangType(item);
            if (!type) {
                // The class's module is not imported in this process.
                throwNow(THROWF(ClassNotFoundException) << "Class not found: " << item.m_class->getTypeName());
            }
            // The type object is owned elsewhere, so the result takes its own reference before the
            // local pointer goes out of scope.
            return ObjectSharedPtr<LangToolkit>::fromBorrowed(reinterpret_cast<PyObject *>(type.get()));
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadEnumValueMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                           FlagSet<AccessOptions>)
        {
            const EnumValue_UID uid(value);
            // The enum's own id is part of the value's UID, so one word is enough: first the enum
            // is found, then the whole UID selects the value in it.
            auto enum_ = fixture->m_resource_manager.select<EnumFactory>().getEnumByUID(uid.m_enum_uid);
            return enum_->getLangValue(uid);
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadEmbeddedObjectRefMember(swine_ptr<Fixture> &fixture, Value value,
                                                                   unsigned int, FlagSet<AccessOptions> access_mode)
        {
            auto &factory = fixture->m_resource_manager.select<ClassFactory>();
            const UniqueAddress unique(value);
            // Starts empty and is local, so whatever it holds after the call is let go when this
            // returns. Only the unloaded view is handed to the caller.
            ObjectSharedPtr<LangToolkit> root;
            return LangToolkit::unloadEmbeddedObject(fixture, unique.getAddress(), factory, nullptr,
                                                     unique.getInstanceId(), access_mode, root, nullptr);
        }

        // ---- release rows ----

        void freeRecord(swine_ptr<Fixture> &fixture, Value value) { fixture->free(value); }

        // unrefMember also does nothing when a class has no row, so the DELETED row that uses this
        // makes the case explicit.
        void releaseNothing(swine_ptr<Fixture> &, Value) {}


        // ---- stored collections (list, tuple, byte array) ----

        // The native containers being stored, innermost last: one that is reached
        // again inside itself would be stored without end. Each level also counts
        // against the interpreter's recursion limit (RecursionError, pending).
        // REQUIRES: the API mutex (one store at a time).
        class NativeContainerGuard
        {
        public:
            // Placed first in each row that builds a collection from a native container, so the
            // entry exists before the maker can reach any item.
            explicit NativeContainerGuard(PyObject *value) : m_value(value)
            {
                // For a list that holds itself, the second store finds the list already in the set
                // and fails here. The destructor does not run for a constructor that throws, so
                // the outer guard's entry stays until its own guard ends.
                if (!active().insert(value).second) {
                    throwNow(THROWF(InputException) << "Cannot store a value that contains itself");
                }
                if (Py_EnterRecursiveCall(" while storing a value")) {
                    // The entry was just added, and the destructor will not run after this throw.
                    // Without erasing it here, the same container would be refused in every later
                    // store.
                    active().erase(value);
                    python::PyErrorPending::raise();
                }
            }
            ~NativeContainerGuard()
            {
                // Pairs with the successful enter in the constructor. A guard that reached this
                // point has made both changes, so both are undone.
                Py_LeaveRecursiveCall();
                active().erase(m_value);
            }

            // A copy would leave the recursion level and erase the entry a second time.
            NativeContainerGuard(const NativeContainerGuard &) = delete;
            NativeContainerGuard &operator=(const NativeContainerGuard &) = delete;

        private:
            // A plain pointer used as the identity of the container. It holds no reference, so the
            // caller must keep the object alive for the life of the guard.
            PyObject *m_value;

            static std::unordered_set<PyObject *> &active()
            {
                // One set is shared by all guards, whichever row created them, so a cycle that
                // runs through a list and a dict is found too. It is not synchronised itself,
                // hence the required mutex.
                static std::unordered_set<PyObject *> values;
                return values;
            }
        };

        // The stored type behind each wrapper type, for the rows below.
        template <typename X> struct StoredCollection;
        // Each specialisation gives the shared templates three things: a name for messages, the
        // native collection for counting, and the wrapper whose native part can be replaced. The
        // primary template has no body, so a type without a specialisation does not compile.
        template <> struct StoredCollection<List>
        {
            static constexpr const char *name = "List";
            static List &extractMutable(PyObject *obj) { return python::PyToolkit::getTypeManager().extractMutableList(obj); }
            // A bare cast: the object must already be known to be a wrapper of this type.
            // unrefObjectBase calls it only after extractMutable on the same object.
            static python::ListObject &wrapper(PyObject *obj) { return *reinterpret_cast<python::ListObject *>(obj); }
        };
        template <> struct StoredCollection<Tuple>
        {
            static constexpr const char *name = "Tuple";
            static Tuple &extractMutable(PyObject *obj)
            {
                return python::PyToolkit::getTypeManager().extractMutableTuple(obj);
            }
            static python::TupleObject &wrapper(PyObject *obj) { return *reinterpret_cast<python::TupleObject *>(obj); }
        };
        // No row here builds a ByteArray from a plain Python value. Like WeakSet and Index, it
        // arrives as a ready wrapper through createStoredCollectionMember.
        template <> struct StoredCollection<ByteArray>
        {
            static constexpr const char *name = "ByteArray";
            static ByteArray &extractMutable(PyObject *obj)
            {
                return python::PyToolkit::getTypeManager().extractMutableByteArray(obj);
            }
            static python::ByteArrayObject &wrapper(PyObject *obj)
            {
                return *reinterpret_cast<python::ByteArrayObject *>(obj);
            }
        };

        template <> struct StoredCollection<Set>
        {
            static constexpr const char *name = "Set";
            static Set &extractMutable(PyObject *obj) { return python::PyToolkit::getTypeManager().extractMutableSet(obj); }
            static python::SetObject &wrapper(PyObject *obj) { return *reinterpret_cast<python::SetObject *>(obj); }
        };
        template <> struct StoredCollection<Dict>
        {
            static constexpr const char *name = "Dict";
            static Dict &extractMutable(PyObject *obj)
            {
                return python::PyToolkit::getTypeManager().extractMutableDict(obj);
            }
            static python::DictObject &wrapper(PyObject *obj) { return *reinterpret_cast<python::DictObject *>(obj); }
        };
        template <> struct StoredCollection<WeakSet>
        {
            static constexpr const char *name = "WeakSet";
            static WeakSet &extractMutable(PyObject *obj)
            {
                return python::PyToolkit::getTypeManager().extractMutableWeakSet(obj);
            }
            static python::WeakSetObject &wrapper(PyObject *obj)
            {
                return *reinterpret_cast<python::WeakSetObject *>(obj);
            }
        };
        template <> struct StoredCollection<Index>
        {
            static constexpr const char *name = "Index";
            static Index &extractMutable(PyObject *obj)
            {
                return python::PyToolkit::getTypeManager().extractMutableIndex(obj);
            }
            static python::IndexObject &wrapper(PyObject *obj) { return *reinterpret_cast<python::IndexObject *>(obj); }
        };

        // A new stored collection made by a maker takes the member's reference;
        // its wrapper stays in the language cache.
        template <typename X> Value adoptNew(python::PyToolkit::ObjectSharedPtr wrapper)
        {
            X &collection = StoredCollection<X>::extractMutable(wrapper.get());
            // The count is taken while the wrapper still holds the new collection. Closing the
            // last instance of an unreferenced collection drops it, and the member's word would
            // then name nothing.
            collection.incRef();
            return collection.getAddress();
        }

        template <typename LangToolkit>
        Value createListMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value, StorageClass,
                               FlagSet<AccessOptions> access_mode)
        {
            // Must cover the whole call of the maker, because nested items are stored while it
            // runs.
            NativeContainerGuard guard(value);
            // The maker takes its arguments as a C array with a count. The array borrows the
            // value, which the caller keeps alive.
            PyObject *args[] = {value};
            python::PyToolkit::ObjectSharedPtr made(python::tryMake_TVXList(fixture, args, 1, access_mode));
            if (!made) {
                // Any error the maker left is replaced by this one text. The tuple, set and dict
                // rows pass the maker's own error on.
                PyErr_Clear();
                throwNow(THROWF(InputException) << "Failed to create list");
            }
            return adoptNew<List>(std::move(made));
        }

        template <typename LangToolkit>
        Value createTupleMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value, StorageClass,
                                FlagSet<AccessOptions> access_mode)
        {
            NativeContainerGuard guard(value);
            PyObject *args[] = {value};
            python::PyToolkit::ObjectSharedPtr made(python::tryMake_TVXTuple(fixture, args, 1, access_mode));
            if (!made) {
                // Relies on the maker having set an error when it returns null. The set and dict
                // rows test for one first.
                python::PyErrorPending::raise();
            }
            return adoptNew<Tuple>(std::move(made));
        }

        // The maker's own failures keep their error and text (a value that holds
        // itself, a key out of range, an item that cannot be stored); a maker that
        // gives nothing without one fails as below.
        template <typename LangToolkit>
        Value createSetMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value, StorageClass,
                              FlagSet<AccessOptions> access_mode)
        {
            NativeContainerGuard guard(value);
            PyObject *args[] = {value};
            python::PyToolkit::ObjectSharedPtr made(python::tryMake_TVXSet(fixture, args, 1, access_mode));
            if (!made) {
                // Raising a pending error makes sense only when there is one, so the test chooses
                // between the maker's error and the general message.
                if (PyErr_Occurred()) {
                    python::PyErrorPending::raise();
                }
                throwNow(THROWF(InputException) << "Failed to create set");
            }
            return adoptNew<Set>(std::move(made));
        }

        template <typename LangToolkit>
        Value createDictMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value, StorageClass,
                               FlagSet<AccessOptions> access_mode)
        {
            NativeContainerGuard guard(value);
            // The dict maker takes an argument tuple and keywords, as a Python constructor does,
            // unlike the array taken by the others. The tuple holds its own reference to the value
            // until this row returns.
            const python::PyToolkit::ObjectSharedPtr args(PyTuple_Pack(1, value));
            // Creating the tuple can itself fail for lack of memory, and that error is passed on
            // before the maker is called with a null argument.
            if (!args) {
                python::PyErrorPending::raise();
            }
            python::PyToolkit::ObjectSharedPtr made(python::tryMake_TVXDict(fixture, args.get(), nullptr, access_mode));
            if (!made) {
                if (PyErr_Occurred()) {
                    python::PyErrorPending::raise();
                }
                throwNow(THROWF(InputException) << "Failed to create dict");
            }
            return adoptNew<Dict>(std::move(made));
        }

        // A stored collection: referenced where it is, or first moved into the
        // fixture when its own prefix holds no reference to it (a reference there
        // would be left naming nothing).
        template <typename LangToolkit, typename X>
        Value createStoredCollectionMember(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value,
                                           StorageClass, FlagSet<AccessOptions>)
        {
            X &collection = StoredCollection<X>::extractMutable(value);
            // The address stored in the member is read in this fixture, so a collection from
            // another prefix cannot simply be referenced by its present address.
            if (collection.getFixture()->getUUID() != fixture->getUUID()) {
                // This test must precede the move. Once the collection has moved, the members of
                // the old prefix that point at it could no longer be served.
                if (collection.hasRefs()) {
                    throwNow(THROWF(InputException) << StoredCollection<X>::name
                                                    << " referenced in its prefix cannot be moved to another fixture");
                }
                collection.moveTo(fixture);
            }
            // Counted after a possible move, so the reference is recorded on the collection in the
            // fixture that holds the member.
            collection.incRef();
            // Read last for the same reason: after a move, the address to store is the one in the
            // new fixture.
            return collection.getAddress();
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadIndexMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                       FlagSet<AccessOptions> access_mode)
        {
            // This and the collection rows below only open the collection at its stored address.
            // None of them adjusts the member's count, which is the business of the create, copy
            // and release rows.
            return LangToolkit::unloadIndex(fixture, value, 0, access_mode);
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadListMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                      FlagSet<AccessOptions> access_mode)
        {
            return LangToolkit::unloadList(fixture, value, 0, access_mode);
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadTupleMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                       FlagSet<AccessOptions> access_mode)
        {
            return LangToolkit::unloadTuple(fixture, value, 0, access_mode);
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadByteArrayMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                           FlagSet<AccessOptions> access_mode)
        {
            return LangToolkit::unloadByteArray(fixture, value, access_mode);
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadSetMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                     FlagSet<AccessOptions> access_mode)
        {
            return LangToolkit::unloadSet(fixture, value, 0, access_mode);
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadDictMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                      FlagSet<AccessOptions> access_mode)
        {
            return LangToolkit::unloadDict(fixture, value, 0, access_mode);
        }

        template <typename LangToolkit>
        ObjectSharedPtr<LangToolkit> unloadWeakSetMember(swine_ptr<Fixture> &fixture, Value value, unsigned int,
                                                         FlagSet<AccessOptions> access_mode)
        {
            return LangToolkit::unloadWeakSet(fixture, value, 0, access_mode);
        }

        template <typename X> void unrefCollection(swine_ptr<Fixture> &fixture, Value value)
        {
            // Fixes the toolkit so that the template has the two-argument form the release table
            // holds.
            unrefObjectBase<X, python::PyToolkit>(fixture, value);
        }

        // ---- copies ----

        using CopyMemberFunc = Value (*)(swine_ptr<Fixture> &fixture, Value value);

        Value copyString(swine_ptr<Fixture> &fixture, Value value)
        {
            // The source stays mapped while the new record is written, because the text is a view
            // into it. The empty flags mean the copy does not inherit no_cache, whatever the
            // original was written with.
            const MemberRecord record(*fixture, value, {});
            const member_str_t text = record.text();
            return writeString(*fixture, {}, text.begin(), text.size());
        }

        Value copyBytes(swine_ptr<Fixture> &fixture, Value value)
        {
            const MemberRecord record(*fixture, value, {});
            const auto [data, size] = record.bytes();
            // Serialized members are copied here as well. Their type id is part of the payload, so
            // it comes along without being looked at.
            return createBytesMember(fixture, data, size, {});
        }

        template <typename X> Value copyCollection(swine_ptr<Fixture> &fixture, Value value)
        {
            // The copy shares the collection and returns the same word with one more reference, in
            // contrast to strings and bytes, which get a record of their own.
            incRefObjectBase<X, python::PyToolkit>(fixture, value);
            return value;
        }

        Value copyObjectRef(swine_ptr<Fixture> &fixture, Value value)
        {
            // The added reference is the one the copy will give back through releaseObjectRef.
            // Without it, releasing one of the two members could remove an object the other still
            // names.
            incRefMemoObject(fixture, value);
            return value;
        }

        // A reference to an embedded instance counts on the root that holds it.
        Value copyEmbeddedObjectRef(swine_ptr<Fixture> &fixture, Value value)
        {
            // The count goes to the address part of the word, but the word is returned whole,
            // because unloading needs the instance id as well.
            incRefMemoObject(fixture, UniqueAddress(value).getAddress());
            return value;
        }

        Value copyClassRef(swine_ptr<Fixture> &fixture, Value value)
        {
            auto &factory = fixture->m_resource_manager.select<ClassFactory>();
            const auto item = factory.getTypeByAddr(UniqueAddress(value).getAddress());
            // The same step as in createClassMember: one reference for each member that names the
            // class.
            item.m_class->modify().header().incRef(false);
            return value;
        }

        // A long weak reference owns its record: the copy names the same target
        // from a record of its own.
        Value copyLongWeakRef(swine_ptr<Fixture> &fixture, Value value)
        {
            const LongWeakRef source(fixture, value);
            // The prefix UUID and target address are copied into a new record. Sharing the old one
            // would have it freed twice, as the release row frees the record without counting.
            return LongWeakRef(fixture, source.getPrefixUUID(), source.getTargetAddress()).getAddress();
        }

        // Storage classes without a row copy their word as it is.
        void registerCopyMemberFunctions(std::vector<CopyMemberFunc> &functions)
        {
            const auto put = [&](StorageClass storage_class, CopyMemberFunc row) {
                functions[static_cast<std::size_t>(storage_class)] = row;
            };
            // Apart from DELETED, each class with a release row must have a row here too. Without
            // one, both members would hold the same word uncounted and release it twice.
            put(StorageClass::STRING_REF, copyString);
            put(StorageClass::CALLABLE, copyString);
            put(StorageClass::TVX_BYTES, copyBytes);
            put(StorageClass::TVX_SERIALIZED, copyBytes);
            put(StorageClass::TVX_LIST, copyCollection<List>);
            put(StorageClass::TVX_TUPLE, copyCollection<Tuple>);
            put(StorageClass::BYTES_ARRAY, copyCollection<ByteArray>);
            put(StorageClass::OBJECT_REF, copyObjectRef);
            put(StorageClass::EMBEDDED_OBJECT_REF, copyEmbeddedObjectRef);
            put(StorageClass::TVX_CLASS, copyClassRef);
            put(StorageClass::OBJECT_LONG_WEAK_REF, copyLongWeakRef);
            put(StorageClass::TVX_DICT, copyCollection<Dict>);
            put(StorageClass::TVX_SET, copyCollection<Set>);
            put(StorageClass::TVX_WEAK_SET, copyCollection<WeakSet>);
            put(StorageClass::TVX_INDEX, copyCollection<Index>);
        }

        const std::vector<CopyMemberFunc> &copyFunctions()
        {
            static auto *copy_member_functions_ptr = new std::vector<CopyMemberFunc>();
            // An empty vector marks the first call. Afterwards the table is only read, and its
            // rows stay the same for the life of the process.
            if (copy_member_functions_ptr->empty()) {
                // Sizing comes before registering, because put writes by index without a bounds
                // check. The new entries are null pointers, which is how a class without a row is
                // recognised.
                copy_member_functions_ptr->resize(MEMBER_TABLE_SIZE);
                registerCopyMemberFunctions(*copy_member_functions_ptr);
            }
            return *copy_member_functions_ptr;
        }

        void releaseObjectRef(swine_ptr<Fixture> &fixture, Value value) { unrefMemoObject(fixture, value); }

        void releaseEmbeddedObjectRef(swine_ptr<Fixture> &fixture, Value value)
        {
            // The complete unique address is passed here, instance id included, whereas the count
            // in copyEmbeddedObjectRef needs only the address part.
            unrefAnyMemoObject(fixture, UniqueAddress(value));
        }

        // A class is never dropped here, whatever its count.
        void releaseClass(swine_ptr<Fixture> &fixture, Value value)
        {
            auto &factory = fixture->m_resource_manager.select<ClassFactory>();
            const auto item = factory.getTypeByAddr(UniqueAddress(value).getAddress());
            // Takes off the reference added by createClassMember or copyClassRef, passing the same
            // false flag. The result is not looked at, so reaching zero has no further effect
            // here.
            item.m_class->modify().header().decRef(false);
        }

        // ---- the tables ----

        template <typename Func> Func rowAt(const std::vector<Func> &functions, std::size_t index)
        {
            // An index past the end gives the same answer as an empty row. Callers therefore have
            // one null test for both an unknown type and an unsupported one.
            return index < functions.size() ? functions[index] : nullptr;
        }

        template <typename LangToolkit> const std::vector<CreateMemberFunc<LangToolkit>> &createFunctions()
        {
            static std::vector<CreateMemberFunc<LangToolkit>> create_member_functions;
            if (create_member_functions.empty()) {
                // This table is indexed by TypeId and has its own size, separate from the storage
                // class tables. It must be larger than the highest TypeId registered.
                create_member_functions.resize(CREATE_MEMBER_TABLE_SIZE);
                registerCreateMemberFunctions<LangToolkit>(create_member_functions);
            }
            return create_member_functions;
        }

        template <typename LangToolkit> const std::vector<UnloadMemberFunc<LangToolkit>> &unloadFunctions()
        {
            // On the heap and never freed: members may be read until the library unloads.
            static auto *unload_member_functions_ptr = new std::vector<UnloadMemberFunc<LangToolkit>>();
            if (unload_member_functions_ptr->empty()) {
                unload_member_functions_ptr->resize(MEMBER_TABLE_SIZE);
                // Runs once per toolkit, since the static belongs to each instantiation of this
                // template.
                registerUnloadMemberFunctions<LangToolkit>(*unload_member_functions_ptr);
            }
            return *unload_member_functions_ptr;
        }

        template <typename LangToolkit> const std::vector<UnrefMemberFunc> &unrefFunctions()
        {
            // Heap allocated like the unload table, so members released late during shutdown still
            // find it.
            static auto *unref_member_functions_ptr = new std::vector<UnrefMemberFunc>();
            if (unref_member_functions_ptr->empty()) {
                unref_member_functions_ptr->resize(MEMBER_TABLE_SIZE);
                registerUnrefMemberFunctions<LangToolkit>(*unref_member_functions_ptr);
            }
            return *unref_member_functions_ptr;
        }

        // The overloads keep the two index spaces apart: the create table takes a TypeId, the
        // others a StorageClass. Both become a plain number, so an index used on the wrong table
        // would pick an unrelated row without an error.
        std::size_t indexOf(TypeId type_id) { return static_cast<std::size_t>(type_id); }
        std::size_t indexOf(StorageClass storage_class) { return static_cast<std::size_t>(storage_class); }

    }

    template <typename LangToolkit>
    void registerCreateMemberFunctions(std::vector<CreateMemberFunc<LangToolkit>> &functions)
    {
        // Writes straight into the slot, so the vector must already have its full size.
        // Registering a type twice leaves the later row in place.
        const auto put = [&](TypeId type_id, CreateMemberFunc<LangToolkit> row) { functions[indexOf(type_id)] = row; };
        put(TypeId::NONE, createNoneMember<LangToolkit>);
        put(TypeId::INT, createIntMember<LangToolkit>);
        put(TypeId::FLOAT, createFloatMember<LangToolkit>);
        put(TypeId::STRING, createStringMember<LangToolkit>);
        // The type id appears twice in each coded row, once as the slot and once as the codec's
        // argument, and the two must be the same.
        put(TypeId::DATETIME, createCodedMember<LangToolkit, TypeId::DATETIME>);
        put(TypeId::DATETIME_TZ, createCodedMember<LangToolkit, TypeId::DATETIME_TZ>);
        put(TypeId::DATE, createCodedMember<LangToolkit, TypeId::DATE>);
        put(TypeId::TIME, createCodedMember<LangToolkit, TypeId::TIME>);
        put(TypeId::TIME_TZ, createCodedMember<LangToolkit, TypeId::TIME_TZ>);
        put(TypeId::BYTES, createBytesMemberRow<LangToolkit>);
        put(TypeId::OBJECT_ITERABLE, createSerializedMember<LangToolkit>);
        put(TypeId::BOOLEAN, createBoolMember<LangToolkit>);
        put(TypeId::DECIMAL, createCodedMember<LangToolkit, TypeId::DECIMAL>);
        put(TypeId::FUNCTION, createCallableMember<LangToolkit>);
        // Stored list, tuple and byte array.
        put(TypeId::LIST, createListMember<LangToolkit>);
        put(TypeId::TUPLE, createTupleMember<LangToolkit>);
        // Here the value is already a stored collection and is referenced or moved. LIST and TUPLE
        // above are native Python containers, from which a new collection is built.
        put(TypeId::TVX_LIST, createStoredCollectionMember<LangToolkit, List>);
        put(TypeId::TVX_TUPLE, createStoredCollectionMember<LangToolkit, Tuple>);
        put(TypeId::TVX_BYTEARRAY, createStoredCollectionMember<LangToolkit, ByteArray>);
        // Memo objects, weak proxies, memo classes and enum values.
        put(TypeId::MEMO_OBJECT, createObjectMember<LangToolkit>);
        put(TypeId::MEMO_IMMUTABLE_OBJECT, createMemoImmutableObjectMember<LangToolkit>);
        put(TypeId::TVX_ENUM_VALUE, createEnumValueMember<LangToolkit>);
        put(TypeId::TVX_ENUM_VALUE_REPR, createEnumValueReprMember<LangToolkit>);
        // A proxy gets a weak row of its own, as it must not add a reference to its target as the
        // MEMO_OBJECT row may.
        put(TypeId::TVX_WEAK_PROXY, createWeakRefMember<LangToolkit>);
        put(TypeId::MEMO_TYPE, createClassMember<LangToolkit>);
        // Stored set and dict.
        put(TypeId::DICT, createDictMember<LangToolkit>);
        put(TypeId::SET, createSetMember<LangToolkit>);
        // As with lists, the DICT and SET rows build new collections, while these two take an
        // existing wrapper.
        put(TypeId::TVX_DICT, createStoredCollectionMember<LangToolkit, Dict>);
        put(TypeId::TVX_SET, createStoredCollectionMember<LangToolkit, Set>);
        // Stored weak set.
        put(TypeId::TVX_WEAK_SET, createStoredCollectionMember<LangToolkit, WeakSet>);
        // Stored index.
        put(TypeId::TVX_INDEX, createStoredCollectionMember<LangToolkit, Index>);
    }

    template <typename LangToolkit>
    void registerUnloadMemberFunctions(std::vector<UnloadMemberFunc<LangToolkit>> &functions)
    {
        using python::uint64ToPyDate, python::uint64ToPyDatetime, python::uint64ToPyDatetimeWithTZ;
        using python::uint64ToPyTime, python::uint64ToPyTimeWithTz, python::uint64ToPyDecimal;
        const auto put = [&](StorageClass storage_class, UnloadMemberFunc<LangToolkit> row) {
            functions[indexOf(storage_class)] = row;
        };
        put(StorageClass::NONE, unloadNoneMember<LangToolkit>);
        put(StorageClass::STRING_REF, unloadStringMember<LangToolkit>);
        put(StorageClass::INT64, unloadIntMember<LangToolkit>);
        put(StorageClass::FP_NUMERIC64, unloadFloatMember<LangToolkit>);
        // The decoder must be the inverse of the codec used when the value was created. A wrong
        // pairing would still compile, since all the decoders have the same signature.
        put(StorageClass::DATE, unloadCodedMember<LangToolkit, uint64ToPyDate, DATE_FAILURE>);
        put(StorageClass::DATETIME, unloadCodedMember<LangToolkit, uint64ToPyDatetime, DATETIME_FAILURE>);
        put(StorageClass::DATETIME_TZ, unloadCodedMember<LangToolkit, uint64ToPyDatetimeWithTZ, DATETIME_TZ_FAILURE>);
        put(StorageClass::TIME, unloadCodedMember<LangToolkit, uint64ToPyTime, TIME_FAILURE>);
        put(StorageClass::TIME_TZ, unloadCodedMember<LangToolkit, uint64ToPyTimeWithTz, TIME_TZ_FAILURE>);
        put(StorageClass::DECIMAL, unloadCodedMember<LangToolkit, uint64ToPyDecimal, DECIMAL_FAILURE>);
        put(StorageClass::TVX_BYTES, unloadBytesMember<LangToolkit>);
        put(StorageClass::TVX_SERIALIZED, unloadSerializedMember<LangToolkit>);
        put(StorageClass::BOOLEAN, unloadBoolMember<LangToolkit>);
        // No create row in this file writes this class. The row only reads a cell from a word
        // packed elsewhere, and it is the one unload row that uses the offset.
        put(StorageClass::PACK_2, unloadPack2Member<LangToolkit>);
        put(StorageClass::CALLABLE, unloadCallableMember<LangToolkit>);
        // Stored list, tuple and byte array.
        put(StorageClass::TVX_LIST, unloadListMember<LangToolkit>);
        put(StorageClass::TVX_TUPLE, unloadTupleMember<LangToolkit>);
        put(StorageClass::BYTES_ARRAY, unloadByteArrayMember<LangToolkit>);
        // Memo objects, weak references, memo classes and enum values.
        put(StorageClass::OBJECT_REF, unloadObjectRefMember<LangToolkit>);
        put(StorageClass::TVX_CLASS, unloadClassMember<LangToolkit>);
        put(StorageClass::TVX_ENUM_VALUE, unloadEnumValueMember<LangToolkit>);
        // The two weak forms need separate rows: here the word is the target's unique address,
        // while the long form's word is the address of a record describing the target.
        put(StorageClass::OBJECT_WEAK_REF, unloadWeakRefMember<LangToolkit>);
        put(StorageClass::EMBEDDED_OBJECT_REF, unloadEmbeddedObjectRefMember<LangToolkit>);
        put(StorageClass::OBJECT_LONG_WEAK_REF, unloadLongWeakRefMember<LangToolkit>);
        // Stored set and dict.
        put(StorageClass::TVX_DICT, unloadDictMember<LangToolkit>);
        put(StorageClass::TVX_SET, unloadSetMember<LangToolkit>);
        // Stored weak set.
        put(StorageClass::TVX_WEAK_SET, unloadWeakSetMember<LangToolkit>);
        // Stored index.
        put(StorageClass::TVX_INDEX, unloadIndexMember<LangToolkit>);
    }

    // Storage classes absent here, such as INT64, DATE or OBJECT_WEAK_REF, own nothing and count
    // nothing. A new class whose create row allocates or counts must be added, or its members
    // leak.
    template <typename LangToolkit> void registerUnrefMemberFunctions(std::vector<UnrefMemberFunc> &functions)
    {
        const auto put = [&](StorageClass storage_class, UnrefMemberFunc row) {
            functions[indexOf(storage_class)] = row;
        };
        // A member owns its string or bytes record: nothing else names it.
        put(StorageClass::STRING_REF, freeRecord);
        put(StorageClass::TVX_BYTES, freeRecord);
        put(StorageClass::TVX_SERIALIZED, freeRecord);
        put(StorageClass::CALLABLE, freeRecord);
        put(StorageClass::DELETED, releaseNothing);
        // Stored list, tuple and byte array.
        put(StorageClass::TVX_LIST, unrefCollection<List>);
        put(StorageClass::TVX_TUPLE, unrefCollection<Tuple>);
        put(StorageClass::BYTES_ARRAY, unrefCollection<ByteArray>);
        // Memo objects and classes; a long weak reference owns its 16-byte record.
        put(StorageClass::OBJECT_REF, releaseObjectRef);
        put(StorageClass::TVX_CLASS, releaseClass);
        put(StorageClass::EMBEDDED_OBJECT_REF, releaseEmbeddedObjectRef);
        put(StorageClass::OBJECT_LONG_WEAK_REF, freeRecord);
        // Stored set and dict.
        put(StorageClass::TVX_DICT, unrefCollection<Dict>);
        put(StorageClass::TVX_SET, unrefCollection<Set>);
        // Stored weak set.
        put(StorageClass::TVX_WEAK_SET, unrefCollection<WeakSet>);
        // Stored index.
        put(StorageClass::TVX_INDEX, unrefCollection<Index>);
    }

    template <typename LangToolkit>
    o_typed_item createTypedItem(swine_ptr<Fixture> &fixture, typename LangToolkit::ObjectPtr value,
                                 FlagSet<AccessOptions> access_mode)
    {
        const TypeId type_id = LangToolkit::getTypeManager().getTypeId(value);
        // A first choice made from the type alone, without looking at which prefix the value
        // belongs to.
        StorageClass storage_class = StorageClassMapper::instance().getPreStorageClass(type_id, false);
        // Only object references depend on the value and the fixture. A weak reference to another
        // prefix, for one, must become OBJECT_LONG_WEAK_REF, or weakRefWord refuses it.
        if (storage_class == StorageClass::OBJECT_REF || storage_class == StorageClass::OBJECT_WEAK_REF) {
            storage_class = getStorageClass(storage_class, fixture, value);
        }
        // The item pairs the word with the class that was passed to the create row. They must be
        // the same, because the class alone decides how the word is later read, copied and
        // released.
        return o_typed_item(storage_class,
                            createMember<LangToolkit>(fixture, type_id, storage_class, value, access_mode));
    }

    template <typename LangToolkit>
    Value createMember(swine_ptr<Fixture> &fixture, TypeId type_id, StorageClass storage_class,
                       typename LangToolkit::ObjectPtr value, FlagSet<AccessOptions> access_mode)
    {
        // Chosen by the type of the value. The storage class is only handed to the row, and most
        // rows leave it unused as their form is fixed.
        const auto row = rowAt(createFunctions<LangToolkit>(), indexOf(type_id));
        // A missing row is an error here: returning some default word would store a member that
        // does not represent the value.
        if (!row) {
            throwNow(THROWF(InternalException)
                     << "Value of TypeID: " << indexOf(type_id) << " cannot be converted to a member");
        }
        return row(fixture, value, storage_class, access_mode);
    }

    Value createBytesMember(swine_ptr<Fixture> &fixture, const std::byte *data, std::size_t size,
                            FlagSet<AccessOptions> access_mode)
    {
        // The same pointer and size are first measured and then copied into the record. Its result
        // is the address that MemberRecord::bytes reads back.
        return writeRecord<o_binary>(*fixture, access_mode, data, size);
    }

    template <typename LangToolkit>
    typename LangToolkit::ObjectSharedPtr unloadTextMember(Fixture &fixture, Value value,
                                                           FlagSet<AccessOptions> access_mode)
    {
        // Keeps the text mapped until the decoder has copied it into the new str.
        const MemberRecord record(fixture, value, access_mode);
        const member_str_t text = record.text();
        return newOr<LangToolkit>(decodeText(text.begin(), text.size()), "Failed to convert to string");
    }

    // Compares without building a Python str from the stored text. An empty result means
    // undecided, not unequal, and the caller then has to unload the member and compare in Python.
    std::optional<bool> textMemberEquals(Fixture &fixture, const o_typed_item &item, PyObject *value,
                                         FlagSet<AccessOptions> access_mode)
    {
        // Subclasses of str are left undecided, as they may define their own equality, which a
        // byte comparison would pass over.
        if (item.storageClass() != StorageClass::STRING_REF || !PyUnicode_CheckExact(value)) {
            return std::nullopt;
        }
        Py_ssize_t size = 0;
        // The UTF-8 form is cached inside the str and belongs to it, so it is not freed here and
        // stays valid as long as the value does.
        const char *utf8 = PyUnicode_AsUTF8AndSize(value, &size);
        if (!utf8) {
            // Lone surrogates: the unloaded member decides.
            PyErr_Clear();
            return std::nullopt;
        }
        // Mapped only now, after the tests that can end without reading the record.
        const MemberRecord record(fixture, item.value(), access_mode);
        const member_str_t text = record.text();
        // Valid UTF-8 has one encoding per text, so equal bytes mean equal strs. Sizes are
        // compared first: "abc" and "abcd" differ at 3 against 4, and memcmp then runs only over a
        // length both have.
        return text.size() == static_cast<std::size_t>(size) && std::memcmp(text.begin(), utf8, text.size()) == 0;
    }

    template <typename LangToolkit>
    typename LangToolkit::ObjectSharedPtr unloadMember(swine_ptr<Fixture> &fixture, StorageClass storage_class,
                                                       Value value, unsigned int offset,
                                                       FlagSet<AccessOptions> access_mode)
    {
        const auto row = rowAt(unloadFunctions<LangToolkit>(), indexOf(storage_class));
        // Unlike unrefMember and copyMember, which accept a class without a row, reading must
        // fail, because there is no value to return.
        if (!row) {
            throwNow(THROWF(InternalException) << "Cannot unload member of storage class: " << storage_class);
        }
        return row(fixture, value, offset, access_mode);
    }

    template <typename LangToolkit>
    typename LangToolkit::ObjectSharedPtr unloadWordMember(StorageClass storage_class, Value value,
                                                           unsigned int offset, FlagSet<AccessOptions> access_mode)
    {
        // A null fixture. The cases below name rows that ignore the fixture, so their words can be
        // read where none is at hand.
        swine_ptr<Fixture> none;
        switch (storage_class) {
        case StorageClass::INT64:
            return unloadIntMember<LangToolkit>(none, value, offset, access_mode);
        case StorageClass::FP_NUMERIC64:
            return unloadFloatMember<LangToolkit>(none, value, offset, access_mode);
        case StorageClass::NONE:
            return unloadNoneMember<LangToolkit>(none, value, offset, access_mode);
        case StorageClass::BOOLEAN:
            return unloadBoolMember<LangToolkit>(none, value, offset, access_mode);
        case StorageClass::PACK_2:
            return unloadPack2Member<LangToolkit>(none, value, offset, access_mode);
        // Date, time and Decimal words also ignore the fixture and are reached through the table.
        // A class whose row uses the fixture must not be passed here, as the pointer is null.
        default:
            return unloadMember<LangToolkit>(none, storage_class, value, offset, access_mode);
        }
    }

    template <typename LangToolkit>
    void unrefMember(swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value)
    {
        // Having no row means there is nothing to give back, so the call quietly does nothing for
        // plain words. It must be made once per member, since the rows do not notice a second
        // release.
        if (const auto row = rowAt(unrefFunctions<LangToolkit>(), indexOf(storage_class))) {
            row(fixture, value);
        }
    }

    template <typename LangToolkit> Value copyMember(swine_ptr<Fixture> &fixture, StorageClass storage_class, Value value)
    {
        // The caller must store the returned word in the copy, not the original: strings, bytes
        // and long weak references come back with a new address.
        if (const auto row = rowAt(copyFunctions(), indexOf(storage_class))) {
            return row(fixture, value);
        }
        return value;
    }

    template <typename X, typename LangToolkit> void unrefObjectBase(swine_ptr<Fixture> &fixture, Value address)
    {
        auto &cache = fixture->getLangCache();
        // A cached wrapper means an instance of this collection is already open, so the count is
        // changed through it and not through a second instance.
        if (auto hit = cache.get(address)) {
            FixtureLock lock(fixture);
            X &collection = StoredCollection<X>::extractMutable(hit.get());
            // The cache's reference and this hit are the object model's own.
            if (collection.decRef() && !LangToolkit::hasAnyLangRefs(hit.get(), 2)) {
                auto &wrapper = StoredCollection<X>::wrapper(hit.get());
                // Closing the last instance without references drops the collection.
                wrapper.destroyExt();
                // Gives the wrapper a fresh native part after the old one was destroyed, so that
                // it is not left without one while the hit still refers to it.
                wrapper.makeNew();
                // Without this, a later lookup of the address would find a wrapper that no longer
                // belongs to the collection.
                cache.erase(address);
            }
            return;
        }
        // Nobody has the collection open, so a local instance is enough. If this was the last
        // reference, the collection is dropped when the instance closes at the end of the scope.
        X collection(fixture, address);
        collection.decRef();
    }

    template <typename X, typename LangToolkit> void incRefObjectBase(swine_ptr<Fixture> &fixture, Value address)
    {
        auto &cache = fixture->getLangCache();
        // Goes through the open instance when there is one, for the same reason as in
        // unrefObjectBase.
        if (auto hit = cache.get(address)) {
            StoredCollection<X>::extractMutable(hit.get()).incRef();
            return;
        }
        X collection(fixture, address);
        collection.incRef();
    }

    using python::PyToolkit;

    // The templates are defined in this source file, so other translation units can link only to
    // the instantiations listed here. Support for another toolkit would need its own set.
    template void registerCreateMemberFunctions<PyToolkit>(std::vector<CreateMemberFunc<PyToolkit>> &);
    template void registerUnloadMemberFunctions<PyToolkit>(std::vector<UnloadMemberFunc<PyToolkit>> &);
    template void registerUnrefMemberFunctions<PyToolkit>(std::vector<UnrefMemberFunc> &);
    template o_typed_item createTypedItem<PyToolkit>(swine_ptr<Fixture> &, PyToolkit::ObjectPtr,
                                                     FlagSet<AccessOptions>);
    template Value createMember<PyToolkit>(swine_ptr<Fixture> &, TypeId, StorageClass, PyToolkit::ObjectPtr,
                                           FlagSet<AccessOptions>);
    template PyToolkit::ObjectSharedPtr unloadTextMember<PyToolkit>(Fixture &, Value, FlagSet<AccessOptions>);
    template PyToolkit::ObjectSharedPtr unloadWordMember<PyToolkit>(StorageClass, Value, unsigned int,
                                                                    FlagSet<AccessOptions>);
    template PyToolkit::ObjectSharedPtr unloadMember<PyToolkit>(swine_ptr<Fixture> &, StorageClass, Value,
                                                                unsigned int, FlagSet<AccessOptions>);
    template void unrefMember<PyToolkit>(swine_ptr<Fixture> &, StorageClass, Value);
    // Stored list, tuple and byte array.
    template Value copyMember<PyToolkit>(swine_ptr<Fixture> &, StorageClass, Value);
    // Each stored collection type needs both the unref and the incRef instantiation, besides its
    // StoredCollection specialisation and its rows in the four tables.
    template void unrefObjectBase<List, PyToolkit>(swine_ptr<Fixture> &, Value);
    template void unrefObjectBase<Tuple, PyToolkit>(swine_ptr<Fixture> &, Value);
    template void unrefObjectBase<ByteArray, PyToolkit>(swine_ptr<Fixture> &, Value);
    template void incRefObjectBase<List, PyToolkit>(swine_ptr<Fixture> &, Value);
    template void incRefObjectBase<Tuple, PyToolkit>(swine_ptr<Fixture> &, Value);
    template void incRefObjectBase<ByteArray, PyToolkit>(swine_ptr<Fixture> &, Value);
    // Stored set and dict.
    template void unrefObjectBase<Set, PyToolkit>(swine_ptr<Fixture> &, Value);
    template void unrefObjectBase<Dict, PyToolkit>(swine_ptr<Fixture> &, Value);
    template void incRefObjectBase<Set, PyToolkit>(swine_ptr<Fixture> &, Value);
    template void incRefObjectBase<Dict, PyToolkit>(swine_ptr<Fixture> &, Value);
    // Stored weak set.
    template void unrefObjectBase<WeakSet, PyToolkit>(swine_ptr<Fixture> &, Value);
    template void incRefObjectBase<WeakSet, PyToolkit>(swine_ptr<Fixture> &, Value);
    // Stored index.
    template void unrefObjectBase<Index, PyToolkit>(swine_ptr<Fixture> &, Value);
    template void incRefObjectBase<Index, PyToolkit>(swine_ptr<Fixture> &, Value);

}
