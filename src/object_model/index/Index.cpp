/*
 * Keeps a persistent index from integer keys, or null, to objects of one prefix, with a range tree
 * in storage and an in-memory buffer of changes in front of it. Adding and removing fill the
 * buffer; the queries and size() first apply it, then read the tree, so they see earlier changes.
 * The key width, signed or unsigned 64-bit, is open until the first non-null key fixes it, and the
 * code picks its templates by that type. The buffer's type may run ahead of the record's until a
 * flush writes it. Handles and iterators on the tree must be let go before the tree is changed or
 * destroyed.
 */
#include "object_model/index/Index.hpp"

#include <Python.h>

#include <memory>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWeakProxy.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/index/IndexKey.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object_header.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/value/Materialize.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/MutationLog.hpp"

namespace tvx::object_model
{

    using python::PyToolkit;

    namespace
    {
        // Reached when a type value is neither of the key widths nor Auto, for instance one read
        // from a stored record; the number itself goes into the message.
        [[noreturn]] void unsupportedDataType(IndexDataType type)
        {
            throwNow(THROWF(InputException) << "Unsupported index data type: " << static_cast<unsigned>(type));
        }

        // Calls fn with a null pointer of the key width of the data type: signed for
        // none yet and for signed keys, unsigned for unsigned keys.
        template <typename Fn> decltype(auto) byWidth(IndexDataType type, Fn &&fn)
        {
            // The null pointer carries nothing but its type: a caller's templated lambda deduces T
            // from it and never reads it. Both widths are instantiated, so the lambda must compile
            // for each and return the same type for both. Auto counts as signed, so an index
            // holding nothing but null keys uses the signed tree.
            switch (type) {
                case IndexDataType::Auto:
                case IndexDataType::Int64:
                    return fn(static_cast<long *>(nullptr));
                case IndexDataType::UInt64:
                    return fn(static_cast<unsigned long *>(nullptr));
            }
            unsupportedDataType(type);
        }

        // The object header begins two bytes into the record and is reached by offset; the const
        // overload below must keep the same distance.
        o_object_header &headerOf(o_index &record)
        {
            return *reinterpret_cast<o_object_header *>(reinterpret_cast<std::byte *>(&record) + 2);
        }

        const o_object_header &headerOf(const o_index &record)
        {
            return *reinterpret_cast<const o_object_header *>(reinterpret_cast<const std::byte *>(&record) + 2);
        }
    }

    // ---- Builder ----

    Index::Builder::Builder(IndexDataType committed) : m_committed(committed), m_current(committed) {}

    // A buffer that was never made counts as empty, so asking does not create one.
    bool Index::Builder::empty() const
    {
        return (!m_signed || m_signed->empty()) && (!m_unsigned || m_unsigned->empty());
    }

    // At most one of the two buffers exists: making one takes over the null changes of the other
    // and drops it. Keyed changes do not cross over, so the width may switch only while nothing
    // but nulls is buffered.
    IndexBuilder<long> &Index::Builder::signedBuilder()
    {
        if (!m_signed) {
            m_signed = std::make_unique<IndexBuilder<long>>();
            if (m_unsigned) {
                m_signed->takeNullsOf(*m_unsigned);
                m_unsigned.reset();
            }
        }
        return *m_signed;
    }

    // The mirror of signedBuilder(), and the path by which nulls buffered before the first
    // unsigned key reach the right buffer.
    IndexBuilder<unsigned long> &Index::Builder::unsignedBuilder()
    {
        if (!m_unsigned) {
            m_unsigned = std::make_unique<IndexBuilder<unsigned long>>();
            if (m_signed) {
                m_unsigned->takeNullsOf(*m_signed);
                m_signed.reset();
            }
        }
        return *m_unsigned;
    }

    // The first width wins; later calls change nothing. Nulls buffered under Auto sit in the
    // signed buffer, so fixing UInt64 moves them at once, while Int64 finds them in place already.
    // Example: two null adds, then an unsigned key, leave one unsigned buffer holding both nulls.
    void Index::Builder::fix(IndexDataType type)
    {
        if (m_current != IndexDataType::Auto) {
            return;
        }
        m_current = type;
        if (type == IndexDataType::UInt64 && m_signed) {
            unsignedBuilder();
        }
    }

    // Drops the buffered changes and returns to the committed type. If that was Auto and a
    // buffered key had fixed Int64, the type is Auto again and the next key may choose UInt64. An
    // unknown committed type throws after the buffers are gone.
    void Index::Builder::rollback()
    {
        m_signed.reset();
        m_unsigned.reset();
        if (m_committed != IndexDataType::Auto && m_committed != IndexDataType::Int64 &&
            m_committed != IndexDataType::UInt64) {
            unsupportedDataType(m_committed);
        }
        m_current = m_committed;
    }

    // Takes the record's type only while nothing is buffered. With changes waiting, the current
    // type belongs to them and may rightly differ from the record until the flush.
    void Index::Builder::follow(IndexDataType stored)
    {
        if (empty()) {
            m_committed = stored;
            m_current = stored;
        }
    }

    // Unlike rollback(), this sets both types to the given one without checking it, so it cannot
    // throw for an unknown type, and a following flush finds no type to write.
    void Index::Builder::reset(IndexDataType type)
    {
        m_signed.reset();
        m_unsigned.reset();
        m_committed = type;
        m_current = type;
    }

    void Index::Builder::flush(Index &index)
    {
        if (!empty()) {
            swine_ptr<Fixture> fixture = index.getFixture();
            // The width comes from the current type, not the record's: on the first flush the
            // record may still say Auto while the buffer already holds unsigned keys.
            byWidth(m_current, [&]<typename T>(T *) {
                if constexpr (std::is_same_v<T, long>) {
                    signedBuilder().flush(index.getRangeTree<long>(), fixture);
                } else {
                    unsignedBuilder().flush(index.getRangeTree<unsigned long>(), fixture);
                }
            });
            // The collector commits only instances listed as written: the tree's
            // handles, written through the index, must end their mappings then.
            index.getMemspace().addModified(&index);
        }
        // Written after the entries, so a flush that throws leaves the record's type and the
        // committed type as they were. An unchanged type does not touch the record.
        if (m_current != m_committed) {
            index.modify().m_data_type = m_current;
            m_committed = m_current;
        }
    }

    // ---- construction ----

    Index::Index() = default;

    // A new index starts as Auto, leaving the key width to the first non-null key.
    Index::Index(swine_ptr<Fixture> &fixture, FlagSet<AccessOptions> access_mode)
        : super_t(tag_create(), fixture, IndexType::RangeTree, IndexDataType::Auto, access_mode)
        , m_builder(IndexDataType::Auto)
        , m_mutation_log(fixture->addMutationHandler())
    {
    }

    Index::Index(swine_ptr<Fixture> &fixture, Address address, FlagSet<AccessOptions> access_mode)
        : super_t(fixture, address, access_mode)
    {
        // The record is checked within its allocation before a field of it is read.
        const v_object<o_index> record(tag_verified(), mptr(*fixture, address), 0, access_mode);
        // The buffer starts from the stored type, so an index that already has a width refuses to
        // be fixed to the other one.
        m_builder = Builder(record->m_data_type);
        m_mutation_log = fixture->addMutationHandler();
    }

    // Copies the stored state into another prefix; changes still buffered in the source are not
    // carried over. The new index gets a buffer and a mutation handler of its own.
    Index::Index(tag_no_gc, swine_ptr<Fixture> &fixture, const Index &other)
        : super_t(tag_no_gc(), fixture, *other, FlagSet<AccessOptions>())
        , m_builder(other.getDataType())
        , m_mutation_log(fixture->addMutationHandler())
    {
        // The copied record still names the source's tree. Without a tree (address 0) that is
        // already right; otherwise the address has to be replaced below.
        const std::uint64_t source_tree = other->m_rt_ptr;
        if (source_tree == 0) {
            return;
        }
        Memspace &from = other.getMemspace();
        Memspace &into = *fixture;
        // Makes a second tree in the target's memory space from the source tree, read with the
        // width both records share.
        const std::uint64_t copy = byWidth(getDataType(), [&]<typename T>(T *) {
            const RangeTree<T, UniqueAddress> source(mptr(from, source_tree));
            return RangeTree<T, UniqueAddress>(into, source).getAddress();
        });
        // From here the two records name different trees, so destroying one index leaves the
        // other's entries alone.
        this->modify().m_rt_ptr = copy;
    }

    Index::~Index()
    {
        // The wrapper is going: it must not be told anything.
        m_dirty_callback = nullptr;
        // Changes still buffered are written below as a last chance, but only if the index has a
        // record and its fixture is still there and writable.
        releaseInstance();
        if (this->isNull() || !isDirty()) {
            return;
        }
        auto fixture = this->tryGetFixture();
        // Changes buffered in a read-only prefix are never written.
        if (!fixture || fixture->getAccessType() != AccessType::READ_WRITE) {
            return;
        }
        try {
            _flush();
        } catch (...) {
            // An exception must not leave a destructor. The changes are dropped with reset()
            // because rollback() checks the type and could throw again.
            m_builder.reset(m_builder.committed());
        }
    }

    // ---- buffering ----

    void Index::requireRecord() const
    {
        if (this->isNull()) {
            throwNow(THROWF(InputException) << "Index instance does not exist");
        }
    }

    // Comes before each buffered change, so that a width is chosen against the type the record has
    // now.
    void Index::followRecord()
    {
        requireRecord();
        // A cancelled section brings back the record, and with it the data type a
        // flush in it may have written.
        m_builder.follow(getDataType());
    }

    // The value is passed by reference because a weak proxy is replaced with the object it stands
    // for; the caller then caches that object and not the proxy.
    UniqueAddress Index::valueAddress(PyObject *&value) const
    {
        if (python::PyWeakProxy_Check(value)) {
            value = reinterpret_cast<python::PyWeakProxy *>(value)->get();
        }
        const Object &object = PyToolkit::getTypeManager().extractObject(value);
        // Refuses an object still without its record.
        object.getAddress();
        // An entry stores just the object's unique address, which means something only within its
        // own prefix, so an object of another prefix is refused before anything is buffered.
        if (object.getMemspace().getUUID() != this->getMemspace().getUUID()) {
            throwNow(THROWF(InputException) << "Index value belongs to another prefix");
        }
        return object.getUniqueAddress();
    }

    // Null gives no value: a range query reads that as an open bound. change() dereferences the
    // result unchecked, which holds because add() and remove() send null keys elsewhere first.
    template <typename T> std::optional<T> Index::extractOptionalValue(PyObject *key) const
    {
        const auto &types = PyToolkit::getTypeManager();
        if (types.isNull(key)) {
            return std::nullopt;
        }
        if constexpr (std::is_same_v<T, long>) {
            return types.extractInt64(key);
        } else {
            return extractUInt64Key(key);
        }
    }

    template <typename T> void Index::change(PyObject *key, PyObject *value, bool adding)
    {
        const T converted = *extractOptionalValue<T>(key);
        // Converting the key may run Python code (a tzinfo's utcoffset) whose
        // changes of this index fixed the other width: the key goes by it.
        constexpr IndexDataType width = std::is_same_v<T, long> ? IndexDataType::Int64 : IndexDataType::UInt64;
        constexpr IndexDataType other = std::is_same_v<T, long> ? IndexDataType::UInt64 : IndexDataType::Int64;
        // Repeated after the conversion, since Python code run by it may have flushed, cancelled
        // or fixed the type since add() or remove() looked. Example: an integer type was chosen as
        // signed, the conversion added an unsigned key, and the call goes on as change<unsigned
        // long>, converting the key anew.
        followRecord();
        if (m_builder.current() == other) {
            using OtherT = std::conditional_t<std::is_same_v<T, long>, unsigned long, long>;
            return change<OtherT>(key, value, adding);
        }
        // Resolved before the width is fixed: a refused value throws here and leaves an Auto index
        // still Auto.
        const UniqueAddress address = valueAddress(value);
        m_builder.fix(width);
        IndexBuilder<T> *builder;
        if constexpr (std::is_same_v<T, long>) {
            builder = &m_builder.signedBuilder();
        } else {
            builder = &m_builder.unsignedBuilder();
        }
        // The change sets hold addresses alone, so the object itself is handed to the buffer's
        // cache beside them.
        builder->addToCache(address, value);
        const BlockItemT<T, UniqueAddress> item(converted, address);
        if (adding) {
            // An add does not take back a buffered removal of the same pair: after remove then
            // add, the pair is in both sets.
            builder->m_added.insert(item);
        } else {
            // The removal stays even when it cancels a buffered add: that add may
            // have named a pair already stored, which must go.
            builder->m_added.erase(item);
            builder->m_removed.insert(item);
        }
        // Called for each change, whereas reportState() speaks up only when the dirty state turns.
        m_mutation_log->onDirty();
        reportState();
    }

    void Index::changeNull(PyObject *value, bool adding)
    {
        const UniqueAddress address = valueAddress(value);
        // A null key says nothing about the width, so the type is used but not fixed: under Auto
        // the change waits in the signed buffer until a key decides.
        const IndexDataType type = m_builder.current();
        byWidth(type, [&]<typename T>(T *) {
            IndexBuilder<T> *builder;
            if constexpr (std::is_same_v<T, long>) {
                builder = &m_builder.signedBuilder();
            } else {
                builder = &m_builder.unsignedBuilder();
            }
            builder->addToCache(address, value);
            if (adding) {
                builder->m_added_null.insert(address);
            } else {
                builder->m_added_null.erase(address);
                // As with keyed removals, the removal is kept beside the erased add, because the
                // null entry may already be stored.
                builder->m_removed_null.insert(address);
            }
        });
        m_mutation_log->onDirty();
        reportState();
    }

    void Index::add(PyObject *key, PyObject *value)
    {
        followRecord();
        const auto &types = PyToolkit::getTypeManager();
        if (types.isNull(key)) {
            addNull(value);
            return;
        }
        IndexDataType type = m_builder.current();
        // The type found from the key is a local choice; the buffer takes it over in change(),
        // once key and value have both been accepted. An index that has a width skips this step
        // and leaves the key to that width's conversion.
        if (type == IndexDataType::Auto) {
            type = getIndexDataType(types.getTypeId(key));
        }
        switch (type) {
            case IndexDataType::Int64:
                return change<long>(key, value, true);
            case IndexDataType::UInt64:
                return change<unsigned long>(key, value, true);
            default:
                throwNow(THROWF(InputException) << "Index of type " << static_cast<unsigned>(type)
                                                << " does not allow adding key type: " << PyToolkit::getTypeName(key));
        }
    }

    void Index::remove(PyObject *key, PyObject *value)
    {
        followRecord();
        const auto &types = PyToolkit::getTypeManager();
        if (types.isNull(key)) {
            removeNull(value);
            return;
        }
        // A removal can fix the width of an Auto index just as an add does, since it too buffers a
        // key of that width.
        IndexDataType type = m_builder.current();
        if (type == IndexDataType::Auto) {
            type = getIndexDataType(types.getTypeId(key));
        }
        switch (type) {
            case IndexDataType::Int64:
                return change<long>(key, value, false);
            case IndexDataType::UInt64:
                return change<unsigned long>(key, value, false);
            default:
                throwNow(THROWF(InputException) << "Index of type " << static_cast<unsigned>(type)
                                                << " does not allow keys of type: " << PyToolkit::getTypeName(key));
        }
    }

    void Index::addNull(PyObject *value)
    {
        followRecord();
        changeNull(value, true);
    }

    void Index::removeNull(PyObject *value)
    {
        followRecord();
        changeNull(value, false);
    }

    // ---- dirty state ----

    void Index::setDirty(bool dirty)
    {
        // Turning dirty puts the index on its memory space's flush list, which is how its changes
        // get written without a query asking for them.
        if (dirty && !this->isNull()) {
            this->getMemspace().addToFlushList(this);
        }
        // Set before the callback runs, so that a nested reportState() compares with the new
        // state; after the call no member may be touched.
        m_reported_dirty = dirty;
        if (m_dirty_callback) {
            // A copy: the call may release the wrapper and this index with it.
            const DirtyCallback callback = m_dirty_callback;
            callback(dirty);
        }
    }

    void Index::reportState()
    {
        // Compares with what was last reported, so a hundred adds in a row tell the callback once
        // and join the flush list once.
        const bool dirty = isDirty();
        if (dirty != m_reported_dirty) {
            setDirty(dirty);
        }
    }

    // ---- flushing ----

    void Index::detachIterators()
    {
        if (auto fixture = this->tryGetFixture()) {
            fixture->detachIterators();
        }
    }

    // Applies the buffer without reporting the dirty state: callers do that afterwards, except the
    // destructor, whose callback is already gone. Without a record there is nowhere to write, and
    // it returns.
    void Index::_flush()
    {
        if (this->isNull()) {
            return;
        }
        if (isDirty()) {
            // Iterators must let go of the tree before the flush changes what they stand on.
            detachIterators();
        }
        m_builder.flush(*this);
    }

    void Index::flush(FixtureLock &)
    {
        _flush();
        reportState();
    }

    // Writes the changes or, on revert, drops them, then reports clean whatever was reported
    // before. If the flush throws, that report is not made and the index stays marked dirty.
    void Index::flush(bool revert)
    {
        if (revert) {
            rollback();
        } else {
            _flush();
        }
        setDirty(false);
    }

    // Adapts flush to an untyped callback. REQUIRES: instance was made from an Index pointer,
    // since a cast from void* does not adjust for base classes.
    void Index::flushOp(void *instance, bool revert) { static_cast<Index *>(instance)->flush(revert); }

    // Leaves the dirty report to the caller, as _flush() does.
    void Index::rollback()
    {
        if (isDirty()) {
            detachIterators();
        }
        m_builder.rollback();
    }

    // Queries begin here. The fixture lock is taken only when there is something to write, so
    // reading a clean index does not lock. Reporting comes last because _flush() does not do it.
    void Index::applyPending()
    {
        requireRecord();
        if (isDirty()) {
            FixtureLock lock(this->getFixture());
            _flush();
        }
        reportState();
    }

    // ---- the tree ----

    template <typename T> std::shared_ptr<RangeTree<T, UniqueAddress>> &Index::treeSlot()
    {
        if constexpr (std::is_same_v<T, long>) {
            return m_signed_tree;
        } else {
            return m_unsigned_tree;
        }
    }

    // Opens the stored tree on first use and keeps the handle in the slot of its width. Gives an
    // empty pointer when the record names no tree, which lets readers treat the index as empty
    // without writing to it. The address is checked before a handle is made from it.
    template <typename T> std::shared_ptr<RangeTree<T, UniqueAddress>> Index::tryGetRangeTree()
    {
        auto &slot = treeSlot<T>();
        if (!slot) {
            const std::uint64_t address = (*this)->m_rt_ptr;
            if (address != 0) {
                checkRangeTreeAddress(this->getMemspace(), address);
                slot = std::make_shared<RangeTree<T, UniqueAddress>>(mptr(this->getMemspace(), address));
            }
        }
        return slot;
    }

    // As tryGetRangeTree(), but makes a missing tree and writes its address into the record, so it
    // belongs on paths that may write.
    template <typename T> RangeTree<T, UniqueAddress> &Index::getRangeTree()
    {
        if (auto tree = tryGetRangeTree<T>()) {
            return *tree;
        }
        auto &slot = treeSlot<T>();
        slot = std::make_shared<RangeTree<T, UniqueAddress>>(this->getMemspace());
        this->modify().m_rt_ptr = slot->getAddress();
        return *slot;
    }

    // Shares ownership with the slot, so the handle outlives a detach of the index; releaseTree()
    // then notices the extra owner and remembers the handle.
    template <typename T> std::shared_ptr<RangeTree<T, UniqueAddress>> Index::getRangeTreeRawPtr()
    {
        requireRecord();
        getRangeTree<T>();
        return treeSlot<T>();
    }

    // The template's body lives in this source file, so both widths are instantiated here for
    // callers elsewhere.
    template std::shared_ptr<Index::SignedTree> Index::getRangeTreeRawPtr<long>();
    template std::shared_ptr<Index::UnsignedTree> Index::getRangeTreeRawPtr<unsigned long>();

    namespace
    {
        // Keeps a handle that results may still hold, so that a destroy can mark it.
        template <typename TreeT>
        void retire(std::shared_ptr<TreeT> &slot, std::vector<std::weak_ptr<TreeT>> &retired)
        {
            if (!slot) {
                return;
            }
            // Forgets handles whose last holder has gone, so repeated detaches do not pile up dead
            // entries.
            std::erase_if(retired, [](const std::weak_ptr<TreeT> &each) { return each.expired(); });
            // A count of 1 is the slot alone, and the reset below frees the handle. With one query
            // result also holding it the count is 2: a weak pointer is kept and the result becomes
            // the sole owner.
            if (slot.use_count() > 1) {
                retired.emplace_back(slot);
            }
            slot.reset();
        }

        // Marks the handles some result still holds, so each knows its tree is gone; expired ones
        // are skipped.
        template <typename TreeT> void markAll(std::vector<std::weak_ptr<TreeT>> &retired)
        {
            for (const auto &each : retired) {
                if (auto tree = each.lock()) {
                    tree->markDestroyed();
                }
            }
            retired.clear();
        }
    }

    void Index::releaseTree()
    {
        retire(m_signed_tree, m_retired_signed);
        retire(m_unsigned_tree, m_retired_unsigned);
    }

    // REQUIRES: the record still has its tree address and data type, as both are used to open the
    // tree; without an address getRangeTree() would make a new tree just to destroy it. The
    // address in the record is left for the caller to deal with.
    void Index::destroyTree()
    {
        byWidth(getDataType(), [&]<typename T>(T *) { getRangeTree<T>().destroy(); });
        // Results made before a detach hold older handles of the same tree.
        markAll(m_retired_signed);
        markAll(m_retired_unsigned);
        releaseTree();
    }

    template <typename T> void Index::forAllValues(const std::function<void(UniqueAddress)> &callback)
    {
        if (auto tree = tryGetRangeTree<T>()) {
            tree->forAll(callback);
        }
    }

    // ---- queries ----

    std::uint64_t Index::size()
    {
        applyPending();
        // Read after the changes are applied, because the flush may set it: with a first unsigned
        // key buffered, the record says Auto before and UInt64 after.
        const IndexDataType type = getDataType();
        return byWidth(type, [&]<typename T>(T *) -> std::uint64_t {
            auto tree = tryGetRangeTree<T>();
            return tree ? tree->size() : 0;
        });
    }

    // Returns null when no entry can match. Otherwise the factory shares ownership of the tree
    // handle, so a detach of the index does not take it from a running result.
    template <typename T>
    std::unique_ptr<Index::FactoryT> Index::rangeQuery(PyObject *low, bool low_inclusive, PyObject *high,
                                                       bool high_inclusive, bool null_first)
    {
        using FactoryImpl = RangeIteratorFactory<T, UniqueAddress>;
        using TreeT = RangeTree<T, UniqueAddress>;
        auto tree = tryGetRangeTree<T>();
        const v_object<o_index> &record = *this;
        if (tree && !tree->getRangeIndex().empty()) {
            // A null bound becomes an empty optional, which leaves that side of the range open.
            const RT_Range<T> range(extractOptionalValue<T>(low), low_inclusive, extractOptionalValue<T>(high),
                                    high_inclusive);
            return std::make_unique<FactoryImpl>(record, SharedPtrWrapper<TreeT>(tree), range, null_first);
        }
        // Null keys only (or nothing): they are in the range when its null side is open.
        PyObject *null_side = null_first ? low : high;
        // Nulls sort at the low end with null_first, else at the high end. Example: with
        // null_first, low 3 and no high, nulls lie below 3 and the result is null; with no low and
        // high 3 they are in range.
        if (!PyToolkit::getTypeManager().isNull(null_side)) {
            return nullptr;
        }
        // The open side was settled above, so an unbounded range with null_first set serves both
        // orders. The tree pointer may be empty here.
        return std::make_unique<FactoryImpl>(record, SharedPtrWrapper<TreeT>(tree), RT_Range<T>(), true);
    }

    std::unique_ptr<Index::FactoryT> Index::range(PyObject *low, PyObject *high, bool null_first)
    {
        applyPending();
        // Both bounds are inclusive. A null result is passed on and means that nothing matches.
        return byWidth(getDataType(), [&]<typename T>(T *) { return rangeQuery<T>(low, true, high, true, null_first); });
    }

    // Sorts a query's objects by their keys here. The tree may be absent, when nothing was ever
    // stored.
    template <typename T>
    std::unique_ptr<Index::SortedT> Index::sortQuery(std::unique_ptr<QueryT> query, bool ascending, bool null_first)
    {
        using TreeT = RangeTree<T, UniqueAddress>;
        return std::make_unique<RT_SortIterator<T, UniqueAddress>>(
            static_cast<const v_object<o_index> &>(*this), FT_IteratorBase::nextUID(),
            SharedPtrWrapper<TreeT>(tryGetRangeTree<T>()), true, std::move(query), ascending, null_first);
    }

    template <typename T>
    std::unique_ptr<Index::SortedT> Index::sortSortedQuery(std::unique_ptr<SortedT> inner, bool ascending,
                                                           bool null_first)
    {
        using TreeT = RangeTree<T, UniqueAddress>;
        // Taken from the inner sort before it is moved into the new iterator. Whether it had a
        // query is passed along too, while sortQuery() above states that it has one.
        const bool has_query = inner->hasFTQuery();
        auto query = inner->beginFTQuery();
        return std::make_unique<RT_SortIterator<T, UniqueAddress>>(
            static_cast<const v_object<o_index> &>(*this), FT_IteratorBase::nextUID(),
            SharedPtrWrapper<TreeT>(tryGetRangeTree<T>()), has_query, std::move(query), ascending, null_first,
            std::move(inner));
    }

    std::unique_ptr<Index::SortedT> Index::sort(std::unique_ptr<QueryT> query, bool ascending, bool null_first)
    {
        applyPending();
        // Moving the query inside the lambda is fine because byWidth() calls it once, for the one
        // width chosen.
        return byWidth(getDataType(),
                       [&]<typename T>(T *) { return sortQuery<T>(std::move(query), ascending, null_first); });
    }

    std::unique_ptr<Index::SortedT> Index::sortSorted(std::unique_ptr<SortedT> inner, bool ascending, bool null_first)
    {
        applyPending();
        return byWidth(getDataType(),
                       [&]<typename T>(T *) { return sortSortedQuery<T>(std::move(inner), ascending, null_first); });
    }

    std::unique_ptr<Index::SortedT> Index::sort(const ObjectIterable &iterable, bool ascending, bool null_first)
    {
        requireRecord();
        // Its unique addresses name objects of its own prefix.
        if (auto fixture = iterable.tryGetFixture(); fixture && fixture->getUUID() != this->getMemspace().getUUID()) {
            throwNow(THROWF(InputException) << "Query result belongs to another prefix");
        }
        // A result that is already sorted keeps its earlier sort as the inner iterator; an
        // unsorted one gives just its query.
        if (iterable.isSorted()) {
            return sortSorted(iterable.beginSorted(), ascending, null_first);
        }
        // The sorted result has no observers of its own: those rebased here go.
        ObjectIterable::ObserverList observers;
        return sort(iterable.beginFTQuery(observers, -1), ascending, null_first);
    }

    // ---- clear and destroy ----

    void Index::clear(FixtureLock &)
    {
        requireRecord();
        const IndexDataType type = getDataType();
        const bool has_tree = (*this)->m_rt_ptr != 0;
        if (isDirty() || has_tree) {
            detachIterators();
        }
        // Buffered changes are discarded, not applied, since the whole content goes anyway.
        m_builder.rollback();
        if (has_tree) {
            swine_ptr<Fixture> fixture = this->getFixture();
            byWidth(type, [&]<typename T>(T *) {
                // Each stored object loses the reference its entry held. This must come before the
                // tree is destroyed, because the walk reads the addresses from it.
                forAllValues<T>([&](UniqueAddress value) { unrefAnyMemoObject(fixture, value); });
            });
            destroyTree();
            // Zeroed after destroyTree(), which still needs the address; from then on readers find
            // no tree.
            this->modify().m_rt_ptr = 0;
        }
        // Also after destroyTree(), which picks the width by this type. The index is open again:
        // one that held signed keys may now take unsigned ones.
        this->modify().m_data_type = IndexDataType::Auto;
        m_builder.reset(IndexDataType::Auto);
        m_mutation_log->onDirty();
        reportState();
    }

    void Index::destroy()
    {
        // A second call finds no record and does nothing.
        if (this->isNull()) {
            return;
        }
        m_mutation_log.reset();
        const bool has_tree = (*this)->m_rt_ptr != 0;
        if (isDirty() || has_tree) {
            detachIterators();
        }
        // The waiting changes are dropped without the type check of rollback(), so an unknown type
        // does not throw at this step.
        m_builder.reset(m_builder.committed());
        if (has_tree) {
            swine_ptr<Fixture> fixture = this->getFixture();
            byWidth(getDataType(), [&]<typename T>(T *) {
                // References are released while the tree can still be read, then the tree goes,
                // and the record last, since it names the tree.
                forAllValues<T>([&](UniqueAddress value) { unrefAnyMemoObject(fixture, value); });
            });
            destroyTree();
        }
        this->v_object<o_index>::destroy();
    }

    void Index::markDeadOp(void *instance)
    {
        auto &self = *static_cast<Index *>(instance);
        // Tree handles and buffer are put aside before the base class marks the instance dead. The
        // pointer must have been made from an Index, as for flushOp().
        self.releaseTree();
        self.releaseBufferLater();
        super_t::markDeadOp(instance);
    }

    namespace
    {
        // Carries the buffer and the callback away from the dying index, to be released by a
        // pending call, which Python runs in its main thread holding the interpreter lock.
        struct DeadBuffer
        {
            Index::Builder m_builder;
            Index::DirtyCallback m_callback;

            static int release(void *arg)
            {
                // Takes back the ownership given up when the call was queued, so the object is
                // freed on every way out.
                std::unique_ptr<DeadBuffer> dead(static_cast<DeadBuffer *>(arg));
                dead->m_builder.reset(IndexDataType::Auto);
                if (dead->m_callback) {
                    dead->m_callback(false);
                }
                // Zero tells Python that the pending call succeeded.
                return 0;
            }
        };
    }

    void Index::releaseBufferLater()
    {
        auto dead = std::make_unique<DeadBuffer>();
        dead->m_builder = std::move(m_builder);
        // The callback goes along only if it last heard dirty, so it is told of the end of that
        // state and otherwise not bothered.
        if (m_reported_dirty) {
            dead->m_callback = m_dirty_callback;
        }
        // Leaves the index with a fresh empty buffer and, with the flag below, clean, so later
        // steps find nothing to flush or report.
        m_builder = Builder();
        m_reported_dirty = false;
        // With nothing to release and nobody to tell, no call is queued and the holder is freed
        // here.
        if (dead->m_builder.empty() && !dead->m_callback) {
            return;
        }
        // A queue that is full keeps them for good: a leak, not a deadlock.
        Py_AddPendingCall(DeadBuffer::release, dead.release());
    }

    void Index::detach()
    {
        // Buffered changes stay in memory; the tree is opened again from the record's address at
        // its next use.
        releaseTree();
        this->vtypeless::detach();
    }

    void Index::commit()
    {
        // No flush here: this runs under the collector's lock, and applying changes
        // may drop objects, which calls the collector. Its flush pass ran before.
        byWidth(getDataType(), [&]<typename T>(T *) {
            // Looks at the slot without opening the tree: a handle that was never opened has
            // written nothing to commit.
            if (const auto &tree = treeSlot<T>()) {
                tree->commit();
            }
        });
        this->vtypeless::commit();
    }

    void Index::moveTo(swine_ptr<Fixture> &target)
    {
        // Buffered removals are applied first, so an index whose entries are all about to go
        // counts as empty and can move.
        _flush();
        reportState();
        // Entries name objects of this prefix, which the target cannot reach.
        if (size() != 0) {
            throwNow(THROWF(InputException) << "Index with items cannot be moved to another fixture");
        }
        // Address, type and memory space are noted before the base class turns this index to its
        // copy in the target, after which the record no longer leads to the old tree.
        const std::uint64_t tree = (*this)->m_rt_ptr;
        const IndexDataType type = getDataType();
        Memspace &source = this->getMemspace();
        // The open handles belong to the source prefix and must not serve the moved index.
        releaseTree();
        super_t::moveTo(target);
        m_mutation_log = target->addMutationHandler();
        if (tree != 0) {
            // The copy made a tree of its own; the emptied one stays behind.
            byWidth(type, [&]<typename T>(T *) { RangeTree<T, UniqueAddress>(mptr(source, tree)).destroy(); });
        }
    }

    // ---- references ----

    void Index::incRef() { headerOf(this->modify()).incRef(false); }

    // The counts live in the stored record, so changing them goes through modify(), while
    // hasRefs() merely reads.
    bool Index::decRef() { return headerOf(this->modify()).decRef(false); }

    bool Index::hasRefs() const { return headerOf(**this).hasRefs(); }

}
