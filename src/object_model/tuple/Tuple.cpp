/*
 * Implements a fixed-length tuple stored as one record of typed items, with lookup, comparison,
 * iteration, release and the move to another fixture. Writes turn Python values into typed items
 * with createTypedItem, and reads turn them back through unload(). A move first runs
 * checkMovable(), then has the copying constructor rebuild the items in the target, and last
 * releases what the source items still held. The reference counts in the record headers tie these
 * steps together: a nested collection may move only while its count is exactly one object
 * reference, and that reference passes from the old tuple to the copy.
 */
#include "object_model/tuple/Tuple.hpp"

#include <Python.h>

#include <cstring>
#include <limits>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/vspace/safe_buf_t.hpp"
#include "object_model/bytes/ByteArray.hpp"
#include "object_model/list/List.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;

    namespace
    {
        [[noreturn]] void outOfRange(std::size_t index)
        {
            throwNow(THROWF(InputException) << "Index out of range: " << index);
        }

        // The record holds the count in 32 bits; a larger one would also wrap the
        // record's measured size and have the items written past it.
        std::size_t checkedCount(std::size_t n)
        {
            // The largest count that passes is 4294967295; 4294967296 is refused, since it would
            // be 0 in 32 bits.
            if (n > std::numeric_limits<std::uint32_t>::max()) {
                throwNow(THROWF(InputException) << "Too many items for a tuple: " << n);
            }
            return n;
        }

        [[noreturn]] void referenced(const char *type_name)
        {
            throwNow(THROWF(InputException) << type_name << " referenced in its prefix cannot be moved to another fixture");
        }

        // Values whose word means the same in every prefix.
        bool isPlain(StorageClass storage_class)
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
                    return true;
                default:
                    return false;
            }
        }

        // The stored collections a moving tuple may carry along, with what their
        // wrapper gives; the others are named for the refusal.
        const char *collectionName(StorageClass storage_class)
        {
            switch (storage_class) {
                case StorageClass::TVX_LIST: return "List";
                case StorageClass::TVX_TUPLE: return "Tuple";
                case StorageClass::BYTES_ARRAY: return "ByteArray";
                case StorageClass::TVX_DICT: return "Dict";
                case StorageClass::TVX_SET: return "Set";
                case StorageClass::TVX_WEAK_SET: return "WeakSet";
                case StorageClass::TVX_INDEX: return "Index";
                default: return nullptr;
            }
        }

        // The tuple's reference on a nested collection, handed over to the copy:
        // taken off in the source before the member is made in the target (so
        // that the collection, referenced by nothing else, moves), given back
        // when that fails.
        struct NestedRef
        {
            void (*m_inc)(PyObject *);
            void (*m_dec)(PyObject *);
        };

        // Maps a C++ collection type to the type manager's accessor for its wrapper, so that
        // nestedRefOf can be written once for the three types.
        template <typename X> X &extract(PyObject *wrapper);
        template <> List &extract<List>(PyObject *w) { return PyToolkit::getTypeManager().extractMutableList(w); }
        template <> Tuple &extract<Tuple>(PyObject *w) { return PyToolkit::getTypeManager().extractMutableTuple(w); }
        template <> ByteArray &extract<ByteArray>(PyObject *w)
        {
            return PyToolkit::getTypeManager().extractMutableByteArray(w);
        }

        template <typename X> NestedRef nestedRefOf()
        {
            // The lambdas capture nothing and so convert to plain function pointers, which lets
            // nestedRef keep one static entry per type.
            return {[](PyObject *w) { extract<X>(w).incRef(); }, [](PyObject *w) { extract<X>(w).decRef(); }};
        }

        // A null result means that the item is not a collection that can travel with its tuple.
        // The copying constructor and moveTo both sort items by this test, so they must keep
        // agreeing on it.
        const NestedRef *nestedRef(StorageClass storage_class)
        {
            static const NestedRef list = nestedRefOf<List>();
            static const NestedRef tuple = nestedRefOf<Tuple>();
            static const NestedRef bytes = nestedRefOf<ByteArray>();
            switch (storage_class) {
                case StorageClass::TVX_LIST: return &list;
                case StorageClass::TVX_TUPLE: return &tuple;
                case StorageClass::BYTES_ARRAY: return &bytes;
                default: return nullptr;
            }
        }

        // Throws the refusal of moving the nested collection with its tuple.
        void checkNestedMovable(StorageClass storage_class, PyObject *wrapper)
        {
            // Not null here: checkMovable calls this only for storage classes that collectionName
            // knows.
            const char *name = collectionName(storage_class);
            auto &types = PyToolkit::getTypeManager();
            switch (storage_class) {
                case StorageClass::TVX_LIST: {
                    const List &list = types.extractList(wrapper);
                    if (!list.hasOneRef()) {
                        referenced(name);
                    }
                    if (list.size() > 0) {
                        throwNow(THROWF(InputException) << "List with items cannot be moved to another fixture");
                    }
                    return;
                }
                case StorageClass::TVX_TUPLE: {
                    const Tuple &tuple = types.extractTuple(wrapper);
                    if (!tuple.hasOneRef()) {
                        referenced(name);
                    }
                    // A nested tuple brings its own items along, so they are checked by the same
                    // rules, to any depth. In ((x,),) with x a list holding items, the refusal
                    // comes from the second level.
                    tuple.checkMovable();
                    return;
                }
                case StorageClass::BYTES_ARRAY:
                    if (!types.extractByteArray(wrapper).hasOneRef()) {
                        referenced(name);
                    }
                    return;
                default:
                    // A collection this tuple cannot carry: what it holds stays behind.
                    referenced(name);
            }
        }
    }

    // checkedCount runs while the base's arguments are evaluated, so an oversized count throws
    // before a record is created.
    Tuple::Tuple(swine_ptr<Fixture> &fixture, tag_new_tuple, std::size_t n, FlagSet<AccessOptions> access_mode)
        : super_t(tag_create(), fixture, checkedCount(n), access_mode)
    {
    }

    Tuple::Tuple(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode)
        : super_t(fixture, address, access_mode)
    {
        // The limit is taken from the allocator and not from the record, whose own item count is
        // what is being checked.
        const std::size_t size = fixture->getAllocator().getAllocSize(address, 0);
        const auto *data = reinterpret_cast<const std::byte *>(getData());
        // The bounded walk reads nothing at or past the allocation's end.
        if (o_tvx_tuple::safeSizeOf(safe_buf_t(const_cast<std::byte *>(data), const_cast<std::byte *>(data) + size)) >
            size) {
            safe_buf_t::m_bad_address();
        }
    }

    Tuple::Tuple(tag_no_gc, swine_ptr<Fixture> &fixture, const Tuple &other)
        : super_t(tag_no_gc(), fixture, other.size(), FlagSet<AccessOptions>())
    {
        swine_ptr<Fixture> source = other.getFixture();
        const std::size_t n = other.size();
        // These two record which items exist in the target, so that a failure releases those and
        // no others.
        std::vector<o_typed_item> made(n);
        std::vector<bool> done(n, false);
        auto write = [&](std::size_t i, const o_typed_item &item) {
            // The record is reached through modify() for each write, so no pointer into it is kept
            // while other items are being created. The item is marked done only once it is in
            // place.
            std::memcpy(static_cast<void *>(modify().items().items() + i), &item, sizeof(item));
            made[i] = item;
            done[i] = true;
        };
        try {
            // Collections last: every other item is made before any of them moves.
            for (int pass = 0; pass < 2; ++pass) {
                // For (5, [], "a") the first pass writes positions 0 and 2 and the second writes
                // position 1. The positions stay the same; only the order of the work differs.
                for (std::size_t i = 0; i < n; ++i) {
                    const o_typed_item item = other.begin()[i];
                    const NestedRef *nested = nestedRef(item.storageClass());
                    if ((nested != nullptr) != (pass == 1)) {
                        continue;
                    }
                    if (isPlain(item.storageClass())) {
                        write(i, item);
                        continue;
                    }
                    // Keeps the wrapper alive while the collection has no counted reference
                    // between the decrement and the new item.
                    const ObjectSharedPtr value = other.unload(source, item);
                    if (!nested) {
                        write(i, createTypedItem<PyToolkit>(fixture, value.get(), {}));
                        continue;
                    }
                    // The count goes from 1 to 0 here. If creating the item throws, the handler
                    // below brings it back to 1 before the error travels on.
                    nested->m_dec(value.get());
                    try {
                        write(i, createTypedItem<PyToolkit>(fixture, value.get(), {}));
                    } catch (...) {
                        nested->m_inc(value.get());
                        throw;
                    }
                }
            }
        } catch (...) {
            // The destructor does not run for an object whose constructor throws, so the members
            // made so far are released here.
            for (std::size_t i = 0; i < n; ++i) {
                if (done[i]) {
                    unrefMember<PyToolkit>(fixture, made[i].storageClass(), made[i].value());
                }
            }
            // Nothing is to commit this handle, which is about to go.
            object_base_detail::unlist(*fixture, this);
            // The base's destroy frees the record alone. Tuple::destroy() would go through the
            // items again and release them a second time.
            v_object<o_tvx_tuple>::destroy();
            throw;
        }
    }

    Tuple::~Tuple() { releaseInstance(); }

    void Tuple::checkMovable() const
    {
        swine_ptr<Fixture> fixture = getFixture();
        // Items that are not collections pass unchecked. The temporary wrapper from unload lives
        // until the check returns, as it lasts to the end of the full expression.
        for (const o_typed_item *it = begin(), *last = end(); it != last; ++it) {
            const o_typed_item item = *it;
            if (collectionName(item.storageClass())) {
                checkNestedMovable(item.storageClass(), unload(fixture, item).get());
            }
        }
    }

    void Tuple::moveTo(swine_ptr<Fixture> &target)
    {
        checkMovable();
        // The source fixture and a copy of the items are taken before the base moves the tuple,
        // because releasing the old members afterwards needs both.
        swine_ptr<Fixture> source = getFixture();
        const std::vector<o_typed_item> items(begin(), end());
        super_t::moveTo(target);
        // The copy holds its own members now; the nested collections moved with
        // their reference, what else the source items held is given back there.
        for (const o_typed_item &item : items) {
            // For (5, "a", []) the list is skipped: the copying constructor already took this
            // tuple's reference off it, and a second release would count it down twice.
            if (!nestedRef(item.storageClass())) {
                unrefMember<PyToolkit>(source, item.storageClass(), item.value());
            }
        }
    }

    // Meant for filling a slot once: the item already in the slot is overwritten without being
    // released.
    void Tuple::setItem(FixtureLock &lock, std::size_t index, ObjectSharedPtr value)
    {
        if (index >= size()) {
            outOfRange(index);
        }
        lock->onUpdated();
        swine_ptr<Fixture> fixture = lock.getFixture();
        // The item is complete before the record is touched, so a value that cannot be stored
        // leaves the slot unchanged.
        const o_typed_item item = createTypedItem<PyToolkit>(fixture, value.get(), getMemberAccess());
        lock->onUpdated();
        std::memcpy(static_cast<void *>(modify().items().items() + index), &item, sizeof(item));
    }

    Tuple::ObjectSharedPtr Tuple::unload(swine_ptr<Fixture> &fixture, const o_typed_item &item) const
    {
        // Only the no_cache flag of the tuple's access mode is handed on to its members.
        return unloadMember<PyToolkit>(fixture, item.storageClass(), item.value(), 0, getMemberAccess());
    }

    Tuple::ObjectSharedPtr Tuple::getItem(std::size_t index) const
    {
        if (index >= size()) {
            outOfRange(index);
        }
        swine_ptr<Fixture> fixture = getFixture();
        return unload(fixture, begin()[index]);
    }

    namespace
    {
        bool matches(const Tuple::ObjectSharedPtr &object, PyObject *value)
        {
            // Identity is tested first, which also makes two nulls match; compare is called only
            // when both sides are non-null.
            return object.get() == value || (object && value && PyToolkit::compare(object.get(), value));
        }
    }

    std::size_t Tuple::count(PyObject *value) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        std::size_t result = 0;
        // Each item is read through a fresh begin(), so no pointer into the record is held across
        // unload and the comparison.
        for (std::size_t i = 0, n = size(); i < n; ++i) {
            if (matches(unload(fixture, begin()[i]), value)) {
                ++result;
            }
        }
        return result;
    }

    // Stops at the first match: in (1, 2, 2) the value 2 gives index 1, while count gives 2. An
    // empty tuple always ends in the exception.
    std::size_t Tuple::index(PyObject *value) const
    {
        swine_ptr<Fixture> fixture = getFixture();
        for (std::size_t i = 0, n = size(); i < n; ++i) {
            if (matches(unload(fixture, begin()[i]), value)) {
                return i;
            }
        }
        throwNow(THROWF(InputException) << "Item is not in a list ");
    }

    std::shared_ptr<TupleIterator> Tuple::getIterator(PyObject *lang_owner) const
    {
        return std::make_shared<TupleIterator>(0, *this, lang_owner);
    }

    bool Tuple::operator==(const Tuple &other) const
    {
        const std::size_t n = size();
        if (n != other.size()) {
            return false;
        }
        swine_ptr<Fixture> fixture;
        swine_ptr<Fixture> other_fixture;
        for (std::size_t i = 0; i < n; ++i) {
            const o_typed_item left = begin()[i];
            const o_typed_item right = other.begin()[i];
            if (left.sameItem(right)) {
                continue;
            }
            // The fixtures are fetched at the first pair that sameItem does not settle, so tuples
            // that differ in size or whose items all settle there never need them.
            if (!fixture) {
                fixture = getFixture();
                other_fixture = other.getFixture();
            }
            // Each side is unloaded through its own fixture, as the two tuples may live in
            // different ones and an item's value can depend on its prefix.
            if (!PyToolkit::compare(unload(fixture, left).get(), other.unload(other_fixture, right).get())) {
                return false;
            }
        }
        return true;
    }

    void Tuple::destroy()
    {
        swine_ptr<Fixture> fixture = getFixture();
        // Copied out first: a release may map other records.
        const std::vector<o_typed_item> items(begin(), end());
        for (const o_typed_item &item : items) {
            unrefMember<PyToolkit>(fixture, item.storageClass(), item.value());
        }
        // The record goes last, after its members. The call must name the base, since a plain
        // destroy() would call this method again.
        v_object<o_tvx_tuple>::destroy();
    }

    void Tuple::incRef() { modify().m_header.incRef(false); }

    bool Tuple::decRef() { return modify().m_header.decRef(false); }

    bool Tuple::hasRefs() const { return getData()->m_header.hasRefs(); }

    bool Tuple::hasOneRef() const
    {
        const o_object_header header = getData()->m_header;
        // One object reference and no tag reference gives true; a count of two objects, or one
        // object and one tag, gives false. checkNestedMovable takes that single reference to be
        // the moving tuple's own.
        const auto [tags, objects] = header.m_ref_counter.get();
        return tags == 0 && objects == 1;
    }

    // Hands the tuple's member access to the base along with the start position, which is an index
    // into the items.
    TupleIterator::TupleIterator(std::size_t position, const Tuple &tuple, PyObject *lang_owner)
        : super_t(position, tuple, lang_owner, tuple.getMemberAccess())
    {
    }

    TupleIterator::ObjectSharedPtr TupleIterator::next()
    {
        swine_ptr<Fixture> fixture = m_collection->getFixture();
        const o_typed_item item = m_collection->begin()[m_iterator];
        // The position advances before the item is unloaded, so if unload throws, the next call
        // goes on with the following item.
        ++m_iterator;
        return m_collection->unload(fixture, item);
    }

}
