/*
 * Collects what an instance gathers while its constructor runs, before it has a record, and pools
 * the collectors by instance address. `add` binds a collector, sets and removes fill its values
 * and its location marks in step, and it leaves through `closeMadeAt` once a record took the
 * values over or through `abandonAt` when none did. Both paths end in `closeAt`, which resets the
 * collector and leaves it as a spare behind the active ones. Atomic sections cut across this: a
 * copy of each active state is kept at a section's begin, put back before its rollback, and values
 * that lost their owner inside it reach the drop hook afterwards. Slot order changes on lookups
 * and closes, so a slot number is good only until the next of these.
 */
#include "object_model/object/ObjectInitializer.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <typeinfo>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/exception/ThrowIt.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/pack2.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/SectionHooks.hpp"

namespace tvx::object_model
{

    // `constinit` makes the build fail if the pool ever needs run-time construction. Static
    // initialisers of other translation units may therefore use it in whatever order they run, as
    // the hook registration below relies on.
    constinit ObjectInitializerManager InitManager::instance;

    namespace
    {

        constexpr std::uint32_t SORT_THRESHOLD = 32;

        [[noreturn]] void throwFixtureNotSet()
        {
            throwNow(THROWF(InternalException)
                     << "ObjectInitializer: Unable to initialize type because Fixture not set");
        }

        [[noreturn]] void throwRefCountOverflow()
        {
            throwNow(THROWF(InternalException) << "ObjectInitializer: ref-count overflow");
        }

        [[noreturn]] void throwMembersSet()
        {
            throwNow(THROWF(InputException)
                     << "set_prefix failed: must be called before initializing any object members");
        }

        [[noreturn]] void throwNoLangType(const Class &class_)
        {
            throwNow(THROWF(InternalException) << "Class not found: " << class_.getName());
        }

        [[noreturn]] void throwSlotNotActive(std::uint32_t slot)
        {
            throwNow(THROWF(IndexException) << "Index out of range: " << slot);
        }

        // Decides whether a value given up must reach the drop hook. A storage class not listed in
        // `isFixedStorageClass` counts as owning, so a newly added one is reported until it is
        // listed there.
        bool ownsNothing(StorageClass storage_class)
        {
            return ImmutableObjectInitializer::isFixedStorageClass(storage_class);
        }

    }

    // --- ObjectInitializer ---

    ObjectInitializer::ObjectInitializer(ObjectInitializerManager &manager, std::uint32_t slot, const void *object,
                                         std::shared_ptr<Class> class_)
        : m_manager(&manager)
        , m_slot(slot)
        , m_object(object)
        , m_class(std::move(class_))
        , m_values(SORT_THRESHOLD)
    {
    }

    // Delegates with a typed null class, because a bare `{}` would fit both constructors and be
    // ambiguous. A null class with a resolver set is the state in which `getClassPtr` goes through
    // `resolveClass`.
    ObjectInitializer::ObjectInitializer(ObjectInitializerManager &manager, std::uint32_t slot, const void *object,
                                         ClassResolver resolver)
        : ObjectInitializer(manager, slot, object, std::shared_ptr<Class>())
    {
        m_class_resolver = std::move(resolver);
    }

    ObjectInitializer::~ObjectInitializer() = default;

    void ObjectInitializer::set(Location location, StorageClass storage_class, Value value, std::uint64_t mask)
    {
        setOwn(location, storage_class, value, mask);
    }

    // Reached from `setOwn` only for mask 0 with a hook installed and the location marked, which
    // is why `report` can be called without testing the hook again.
    void ObjectInitializer::setSuperseding(Location location, StorageClass storage_class, Value value)
    {
        // Read before the push, since afterwards the slot's merged value would be the new one. The
        // report comes last so that a throwing hook finds the new value already stored.
        std::pair<StorageClass, Value> previous;
        const bool superseding = m_values.tryGetAt(location.first, previous);
        m_values.push_back(XValue(location.first, storage_class, value), 0);
        m_locations.set(location, true);
        if (superseding) {
            report(previous.first, previous.second);
        }
    }

    bool ObjectInitializer::remove(Location location, std::uint64_t mask)
    {
        if (!m_locations.get(location)) {
            return false;
        }
        std::pair<StorageClass, Value> previous;
        // The value is looked up only when it may have to be reported. Removing some bits of a
        // word (mask not 0) reports nothing, as such words are PACK_2 cells that own nothing.
        const bool dropping = mask == 0 && m_drop_hook && m_values.tryGetAt(location.first, previous);
        m_locations.set(location, false);
        const bool removed = m_values.remove(location.first, mask);
        if (removed && dropping) {
            report(previous.first, previous.second);
        }
        return removed;
    }

    bool ObjectInitializer::empty() const { return m_values.empty(); }

    bool ObjectInitializer::tryGetAt(Location location, std::pair<StorageClass, Value> &out) const
    {
        // Both tests are needed because columns of a PACK_2 slot share one word. With (4, 0) set
        // and (4, 1) not, slot 4 has a value, yet (4, 1) must answer false. On success `out` is
        // the whole slot's word, not just the column's bits.
        return m_locations.get(location) && m_values.tryGetAt(location.first, out);
    }

    // The class is assigned only once the resolver has returned, and the resolver and fixture are
    // let go after that. A resolver that throws thus leaves both in place and a later call can try
    // again.
    const std::shared_ptr<Class> &ObjectInitializer::resolveClass()
    {
        if (!m_fixture) {
            throwFixtureNotSet();
        }
        m_class = m_class_resolver(m_fixture);
        m_class_resolver = nullptr;
        m_fixture.reset();
        return m_class;
    }

    std::shared_ptr<Class> ObjectInitializer::takeClass()
    {
        // Called for its effect of filling `m_class`. After the move below the class cannot be
        // found again from here, because a resolver that was used is already cleared.
        getClassPtr();
        return std::move(m_class);
    }

    swine_ptr<Fixture> ObjectInitializer::getFixture() { return getClassPtr()->getFixture(); }

    swine_ptr<Fixture> ObjectInitializer::tryGetFixture() const
    {
        if (m_class) {
            return m_class->tryGetFixture();
        }
        return m_fixture;
    }

    // Four cases follow. The same prefix again is accepted at once; with neither prefix nor class
    // it is just noted for the resolver; a prefix chosen earlier is replaced; a class living in
    // another prefix is exchanged for its counterpart there. `empty` is virtual, so for the
    // immutable kind a kept object or a tombstone also counts as something collected.
    bool ObjectInitializer::trySetFixture(swine_ptr<Fixture> &fixture)
    {
        if (!empty()) {
            throwMembersSet();
        }
        if (m_fixture && m_fixture == fixture) {
            return true;
        }
        if (!m_fixture && !m_class) {
            m_fixture = fixture;
            return true;
        }
        if (m_class && m_class->tryGetFixture() != fixture) {
            auto current = m_class->getFixture();
            // The language type links the two prefixes: the old factory gives the type of the
            // class, and the new factory finds or creates its own class for it.
            const python::py_type type = getClassFactory(*current).getLangType(*m_class);
            if (!type) {
                throwNoLangType(*m_class);
            }
            auto other = getClassFactory(*fixture).getOrCreateType(type.get());
            // Tested before `m_class` or `m_fixture` is touched, so a refusal leaves the
            // initializer bound to its former class and prefix.
            if (other->isExistingSingleton()) {
                return false;
            }
            m_class = std::move(other);
        }
        m_fixture = fixture;
        return true;
    }

    std::uint32_t ObjectInitializer::incRef(bool is_tag)
    {
        std::uint32_t &count = is_tag ? m_tag_refs : m_object_refs;
        // Tested before adding, since an unsigned increment at the maximum would wrap to 0 and the
        // new record would start with no references of that kind.
        if (count == std::numeric_limits<std::uint32_t>::max()) {
            throwRefCountOverflow();
        }
        return ++count;
    }

    std::pair<const XValue *, const XValue *> ObjectInitializer::getData(PosVT::Data &data,
                                                                        std::uint32_t &first_index)
    {
        return splitValues(m_values, data, first_index);
    }

    void ObjectInitializer::close() { m_manager->closeMadeAt(m_slot); }

    // Leaves the slot number, the data buffer and the immutable kind's objects alone. `closeAt`
    // and `close` therefore call `resetObjects` first; without that, a reused spare would carry
    // the objects of the previous instance.
    void ObjectInitializer::reset()
    {
        m_reset = true;
        m_taken_back = false;
        m_class.reset();
        m_object = nullptr;
        m_values.clear();
        m_locations.clear();
        m_tag_refs = 0;
        m_object_refs = 0;
        m_class_resolver = nullptr;
        m_fixture.reset();
        m_drop_hook = nullptr;
        if (!m_saved.empty()) {
            dropAllSaved();
        }
    }

    void ObjectInitializer::dropAllSaved() noexcept { m_saved.clear(); }

    void ObjectInitializer::saveFor(const void *section)
    {
        // Built completely in a local before it is stored, so a copy that throws leaves `m_saved`
        // as it was, which `saveActive` counts on. The empty objects and the true flag are what
        // the mutable kind keeps; the immutable kind overwrites them in `saveObjects`. The drop
        // hook is not part of the copy.
        Saved saved {section,       m_class,   m_values,         m_locations, m_tag_refs,
                     m_object_refs, m_fixture, m_class_resolver, {},          true};
        saveObjects(saved);
        m_saved.push_back(std::move(saved));
    }

    std::vector<ObjectInitializer::Saved>::iterator ObjectInitializer::findSaved(const void *section)
    {
        // Walks from the newest copy back, as the innermost section is the one that ends first.
        for (auto it = m_saved.end(); it != m_saved.begin();) {
            --it;
            if (it->m_section == section) {
                return it;
            }
        }
        return m_saved.end();
    }

    bool ObjectInitializer::restoreFor(const void *section) noexcept
    {
        const auto it = findSaved(section);
        if (it == m_saved.end()) {
            return false;
        }
        // Moved, not copied: putting state back must not fail half-way.
        m_class = std::move(it->m_class);
        m_values = std::move(it->m_values);
        m_locations = std::move(it->m_locations);
        m_tag_refs = it->m_tag_refs;
        m_object_refs = it->m_object_refs;
        m_fixture = std::move(it->m_fixture);
        m_class_resolver = std::move(it->m_class_resolver);
        restoreObjects(*it);
        // Later copies belong to sections nested inside this one and go with it. With copies for
        // sections A, B and C, restoring B leaves only A's.
        m_saved.erase(it, m_saved.end());
        m_taken_back = true;
        return true;
    }

    void ObjectInitializer::dropSavedFrom(const void *section) noexcept
    {
        const auto it = findSaved(section);
        if (it != m_saved.end()) {
            m_saved.erase(it, m_saved.end());
        }
    }

    // Used by `takeBackFor` when `restoreFor` finds no copy. The object, slot and drop hook stay,
    // so the instance is still bound and can go on collecting.
    void ObjectInitializer::takeBackAll() noexcept
    {
        m_values.clear();
        m_locations.clear();
        m_tag_refs = 0;
        m_object_refs = 0;
        dropAllSaved();
        resetObjects();
        m_taken_back = true;
        // Without a class the resolver and the chosen prefix are still in place, so there is
        // nothing to rebuild.
        if (!m_class) {
            return;
        }
        // Found again by its type, as an instance made without a class is: the
        // factory knows the type only while the class is still its own.
        try {
            swine_ptr<Fixture> fixture = m_class->tryGetFixture();
            if (!fixture) {
                return;
            }
            python::py_type type = getClassFactory(*fixture).getLangType(*m_class);
            if (!type) {
                return;
            }
            // The resolver is stored before the class is released. If anything up to here throws,
            // `m_class` is untouched and the instance keeps a usable class. The type is captured
            // by the resolver itself, as the class may be gone when it runs.
            m_class_resolver = [type = std::move(type)](swine_ptr<Fixture> &target) {
                return getClassFactory(*target).getOrCreateType(type.get());
            };
            m_fixture = std::move(fixture);
            m_class.reset();
        } catch (...) {
            // A class its factory does not know stays as it is.
        }
    }

    // Must run before `reset`, because `report` takes the prefix from the class or from
    // `m_fixture`. `abandonAt` keeps that order.
    void ObjectInitializer::dropValues()
    {
        std::vector<std::pair<StorageClass, Value>> dropped;
        if (m_drop_hook) {
            // Merging first gives one final value per slot, so a slot written several times is not
            // reported once for each write.
            m_values.sortAndMerge();
            for (const XValue &value : m_values) {
                if (!ownsNothing(value.storageClass())) {
                    dropped.emplace_back(value.storageClass(), value.value());
                }
            }
        }
        // Emptied before the first hook call: the hook then sees an initializer that holds
        // nothing, and no value can be handed out a second time.
        m_values.clear();
        m_locations.clear();
        std::exception_ptr failure;
        for (const auto &[storage_class, value] : dropped) {
            try {
                report(storage_class, value);
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    // Sets only identity, class and resolver. Values, marks, counts, prefix and hook are expected
    // to be blank already, so the initializer has to be fresh from `reset`.
    void ObjectInitializer::bind(std::uint32_t slot, const void *object, std::shared_ptr<Class> class_,
                                 ClassResolver resolver)
    {
        m_slot = slot;
        m_object = object;
        m_class = std::move(class_);
        m_class_resolver = std::move(resolver);
        m_reset = false;
    }

    // The caller has to make sure a hook is installed, since calling an empty `std::function`
    // throws.
    void ObjectInitializer::report(StorageClass storage_class, Value value)
    {
        if (ownsNothing(storage_class)) {
            return;
        }
        // A prefix already gone has nothing left to release.
        auto fixture = tryGetFixture();
        if (!fixture) {
            return;
        }
        m_drop_hook(fixture, storage_class, value);
    }

    // --- ImmutableObjectInitializer ---

    ImmutableObjectInitializer::~ImmutableObjectInitializer() = default;

    void ImmutableObjectInitializer::set(Location location, StorageClass storage_class, Value value,
                                         std::uint64_t mask)
    {
        // Supersedes an object kept earlier for the slot. Without it the slot would end up with
        // both a value and an object to embed.
        appendObjectTombstone(location);
        ObjectInitializer::set(location, storage_class, value, mask);
    }

    bool ImmutableObjectInitializer::remove(Location location, std::uint64_t mask)
    {
        // Asked before the tombstone is appended, which would hide the object and make the answer
        // false.
        const bool had_object = hasObjectAt(location);
        appendObjectTombstone(location);
        const bool removed = ObjectInitializer::remove(location, mask);
        return had_object || removed;
    }

    // Tombstones count as content here, so after a `remove` this stays false until `objects`
    // compacts them away.
    bool ImmutableObjectInitializer::empty() const { return ObjectInitializer::empty() && m_objects.empty(); }

    void ImmutableObjectInitializer::setObject(Location location, StorageClass storage_class, Value value,
                                               python::py_object object, std::uint64_t mask)
    {
        if (isFixedStorageClass(storage_class)) {
            // The qualified call bypasses this class's own `set`, which would append a second
            // tombstone besides the one below.
            ObjectInitializer::set(location, storage_class, value, mask);
            appendObjectTombstone(location);
            return;
        }
        m_objects.push_back({location, storage_class, std::move(object)});
        m_compacted = false;
    }

    // Scans from the newest entry and stops at the first match, even a tombstone: after object A
    // and then a tombstone at (2, 0), the answer is false with `out` null, and A is not reached.
    // The whole location is compared here, while `objects` compacts by slot index alone.
    bool ImmutableObjectInitializer::tryGetObjectAt(Location location, python::py_object &out) const
    {
        for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
            if (it->m_location == location) {
                out = it->m_object;
                return static_cast<bool>(out);
            }
        }
        return false;
    }

    bool ImmutableObjectInitializer::hasObjectAt(Location location) const
    {
        python::py_object object;
        return tryGetObjectAt(location, object);
    }

    void ImmutableObjectInitializer::appendObjectTombstone(Location location)
    {
        m_objects.push_back({location, StorageClass::DELETED, {}});
        m_compacted = false;
    }

    // The reference holds until the next append, reset or restore. Compacting can release language
    // objects, so the interpreter lock is needed here too.
    const std::vector<ImmutableObjectInitializer::ObjectValue> &ImmutableObjectInitializer::objects()
    {
        if (m_compacted) {
            return m_objects;
        }
        // The sort must be stable: entries of one slot keep their call order, so the last of each
        // run is the newest. Entries 5:A, 2:B, 5:C, 2:tombstone become 2:B, 2:tombstone, 5:A, 5:C.
        // Only the last of each run is considered, the tombstone is dropped, and 5:C alone
        // remains.
        std::stable_sort(m_objects.begin(), m_objects.end(), [](const ObjectValue &a, const ObjectValue &b) {
            return a.m_location.first < b.m_location.first;
        });
        std::vector<ObjectValue> kept;
        for (auto it = m_objects.begin(); it != m_objects.end(); ++it) {
            const auto next = it + 1;
            if (next != m_objects.end() && next->m_location.first == it->m_location.first) {
                continue;
            }
            if (it->m_object && it->m_storage_class != StorageClass::DELETED) {
                kept.push_back(std::move(*it));
            }
        }
        // The superseded entries release their objects here.
        m_objects = std::move(kept);
        m_compacted = true;
        return m_objects;
    }

    void ImmutableObjectInitializer::resetObjects()
    {
        m_objects.clear();
        m_compacted = true;
    }

    void ImmutableObjectInitializer::saveObjects(Saved &saved) const
    {
        saved.m_objects = m_objects;
        saved.m_compacted = m_compacted;
    }

    // Assigning over `m_objects` releases what was collected since the section began, so the
    // interpreter lock must be held.
    void ImmutableObjectInitializer::restoreObjects(Saved &saved) noexcept
    {
        m_objects = std::move(saved.m_objects);
        m_compacted = saved.m_compacted;
    }

    void ImmutableObjectInitializer::forgetObjects()
    {
        // Every entry is emptied before the vector is cleared, so the element destructors find no
        // reference to release.
        for (auto &entry : m_objects) {
            entry.m_object.forget();
        }
        m_objects.clear();
        m_compacted = true;
    }

    // The list steers two things: `setObject` stores a listed class as a plain word and keeps the
    // object for any other, and the drop hook is told only of classes not listed. A wrongly listed
    // class would lose its object and leave its data unreported.
    bool ImmutableObjectInitializer::isFixedStorageClass(StorageClass storage_class)
    {
        switch (storage_class) {
            case StorageClass::UNDEFINED:
            case StorageClass::NONE:
            case StorageClass::INT64:
            case StorageClass::PTIME64:
            case StorageClass::FP_NUMERIC64:
            case StorageClass::DATE:
            case StorageClass::DATETIME:
            case StorageClass::DATETIME_TZ:
            case StorageClass::TIME:
            case StorageClass::TIME_TZ:
            case StorageClass::DECIMAL:
            case StorageClass::BOOLEAN:
            case StorageClass::PACK_2:
            case StorageClass::DELETED:
            case StorageClass::PACKED_INT32:
                return true;
            default:
                return false;
        }
    }

    // --- ObjectInitializerManager ---

    ObjectInitializerManager::~ObjectInitializerManager()
    {
        // `m_slots` is emptied only by `close` and by this destructor, and both empty
        // `m_abandoned` with it, so no slots means nothing else is left.
        if (m_slots.empty()) {
            return;
        }
        // Asked before locking, because there is no lock to take once the interpreter is gone.
        if (python::PyToolkit::isValid()) {
            auto gil = python::PyToolkit::ensureLocked();
            close();
            return;
        }
        // A resolver or a class may hold language references of their own: kept
        // whole, reachable from here, never destroyed.
        static auto *const kept = new std::vector<std::unique_ptr<ObjectInitializer>>();
        // Slots past the created count are null; `dynamic_cast` on null yields null, so they pass
        // through unharmed.
        for (auto &slot : m_slots) {
            if (auto *immutable = dynamic_cast<ImmutableObjectInitializer *>(slot.get())) {
                immutable->forgetObjects();
            }
            kept->push_back(std::move(slot));
        }
        m_slots.clear();
        // Their classes and resolvers as well.
        static auto *const kept_abandoned = new std::vector<Abandoned>();
        for (auto &entry : m_abandoned) {
            kept_abandoned->push_back(std::move(entry));
        }
        m_abandoned.clear();
    }

    // The initializers live on the heap behind the slots, so pointers and references to them
    // survive the move. Slot numbers noted earlier do not.
    ObjectInitializer *ObjectInitializerManager::findInitializerMoved(const void *object) const
    {
        const auto slot = findSlot(object);
        if (!slot) {
            return nullptr;
        }
        if (*slot > 0) {
            swapSlots(0, *slot);
        }
        return m_slots[0].get();
    }

    ObjectInitializer &ObjectInitializerManager::getInitializerMoved(const void *object) const
    {
        if (auto *initializer = findInitializerMoved(object)) {
            return *initializer;
        }
        throwNow(ThrowIt<InternalException>().fillBasicData(__FILE__, "getInitializer", __LINE__)
                 << "Initializer not found");
    }

    std::optional<std::uint32_t> ObjectInitializerManager::findSlot(const void *object) const
    {
        // Stops at the active count, because a spare's object is null and it serves no one.
        for (std::uint32_t i = 0; i < m_active_count; ++i) {
            if (m_slots[i]->m_object == object) {
                return i;
            }
        }
        return std::nullopt;
    }

    ObjectInitializer &ObjectInitializerManager::add(const void *object, bool immutable,
                                                     std::shared_ptr<Class> class_, ClassResolver resolver)
    {
        if (const auto serving = findSlot(object)) {
            abandonAt(*serving);
        }
        // Read after the abandon above, which lowers the active count and turns the old
        // initializer into a spare that may be reused right here.
        const std::uint32_t slot = m_active_count;
        const bool fresh_slot = slot == m_created_count;
        if (fresh_slot) {
            // Sizes run 0, 2, 4, 8. The third instance active at once asks for slot 2 with size 2,
            // so the vector grows to 4; if one of the three closes, the next `add` reuses its
            // spare without growing.
            while (m_created_count >= m_slots.size()) {
                const auto length = static_cast<std::uint32_t>(m_slots.size());
                m_slots.resize(length <= 1 ? 2 : 2 * length);
            }
        }
        auto &occupant = m_slots[slot];
        const std::type_info &kind = immutable ? typeid(ImmutableObjectInitializer) : typeid(ObjectInitializer);
        // The exact type is compared because the immutable kind derives from the other; a
        // `dynamic_cast` would accept an immutable spare for a mutable instance. A spare of the
        // wrong kind is replaced below.
        if (occupant && typeid(*occupant) == kind) {
            if (!occupant->m_reset) {
                occupant->reset();
            }
            occupant->bind(slot, object, std::move(class_), std::move(resolver));
        } else {
            std::unique_ptr<ObjectInitializer> made;
            if (immutable) {
                made = class_ ? std::make_unique<ImmutableObjectInitializer>(*this, slot, object, std::move(class_))
                              : std::make_unique<ImmutableObjectInitializer>(*this, slot, object, std::move(resolver));
            } else {
                made = class_ ? std::make_unique<ObjectInitializer>(*this, slot, object, std::move(class_))
                              : std::make_unique<ObjectInitializer>(*this, slot, object, std::move(resolver));
            }
            occupant = std::move(made);
        }
        // Counted only after construction succeeded. A throw before this leaves at most some extra
        // null slots, with both counts still right.
        if (fresh_slot) {
            ++m_created_count;
        }
        ++m_active_count;
        return *occupant;
    }

    void ObjectInitializerManager::closeAt(std::uint32_t slot)
    {
        if (slot >= m_active_count) {
            throwSlotNotActive(slot);
        }
        ObjectInitializer &initializer = *m_slots[slot];
        // Resetting may drop the last other reference to a class the caller uses.
        const std::shared_ptr<Class> keep = initializer.tryGetClassPtr();
        // Objects go first, since `reset` does not release them.
        initializer.resetObjects();
        initializer.reset();
        // Active slots have to stay contiguous from 0. Closing slot 0 of A, B, C swaps it with the
        // last one, giving C, B, A with two active, and A becomes the spare at slot 2.
        swapSlots(slot, m_active_count - 1);
        --m_active_count;
    }

    void ObjectInitializerManager::abandonAt(std::uint32_t slot)
    {
        if (slot >= m_active_count) {
            throwSlotNotActive(slot);
        }
        ObjectInitializer &initializer = *m_slots[slot];
        // Taken before `closeAt`, whose reset would discard the section copies and the hook needed
        // to report them later.
        keepAbandoned(initializer);
        std::exception_ptr failure;
        try {
            initializer.dropValues();
        } catch (...) {
            // Held back until the slot is closed; otherwise a throwing hook would leave the
            // initializer active for an instance that is gone.
            failure = std::current_exception();
        }
        closeAt(slot);
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    void ObjectInitializerManager::closeMadeAt(std::uint32_t slot)
    {
        if (slot >= m_active_count) {
            throwSlotNotActive(slot);
        }
        keepAbandoned(*m_slots[slot]);
        closeAt(slot);
    }

    void ObjectInitializerManager::keepAbandoned(ObjectInitializer &initializer) noexcept
    {
        // Without a hook no one could be told of the values later, so the copies are left for the
        // reset to discard.
        if (initializer.m_saved.empty() || !initializer.m_drop_hook) {
            return;
        }
        // A cancel of such a section brings back in the store what the values
        // kept at its begin owned, for an instance that is gone by then or
        // whose record goes with the rollback.
        try {
            // The copies are moved but the hook is copied, since `abandonAt` still needs it for
            // `dropValues` right after this.
            m_abandoned.push_back({std::move(initializer.m_saved), initializer.m_drop_hook});
        } catch (...) {
        }
    }

    void ObjectInitializerManager::saveActive(const void *section)
    {
        // Kept for a section of this address that ended untold (dropped without
        // the interpreter): never to be handed to a hook for this one.
        if (!m_abandoned.empty()) {
            forgetAbandonedFrom(section);
        }
        // Counts the slots that completed their copy. If slot 2 throws, the count is 2 and the
        // copies of slots 1 and 0 are taken away again; slot 2 kept none of its own.
        std::uint32_t saved = 0;
        try {
            for (; saved < m_active_count; ++saved) {
                m_slots[saved]->saveFor(section);
            }
        } catch (...) {
            while (saved > 0) {
                m_slots[--saved]->dropSavedFrom(section);
            }
            throw;
        }
    }

    // Handles only active initializers. Copies moved to `m_abandoned` wait for `dropAbandonedFor`,
    // because their values exist again only after the rollback.
    void ObjectInitializerManager::takeBackFor(const void *section) noexcept
    {
        for (std::uint32_t i = 0; i < m_active_count; ++i) {
            ObjectInitializer &initializer = *m_slots[i];
            if (!initializer.restoreFor(section)) {
                initializer.takeBackAll();
            }
        }
    }

    void ObjectInitializerManager::dropSavedFrom(const void *section) noexcept
    {
        for (std::uint32_t i = 0; i < m_active_count; ++i) {
            m_slots[i]->dropSavedFrom(section);
        }
        if (!m_abandoned.empty()) {
            forgetAbandonedFrom(section);
        }
    }

    // An entry shrinks from the given section's copy onward and goes when none is left. With
    // copies A, B, C, forgetting B keeps A; forgetting A then removes the entry. An entry without
    // a copy for the section is untouched.
    void ObjectInitializerManager::forgetAbandonedFrom(const void *section) noexcept
    {
        std::erase_if(m_abandoned, [section](Abandoned &abandoned) {
            auto &saved = abandoned.m_saved;
            const auto it = std::find_if(saved.begin(), saved.end(),
                                         [section](const auto &kept) { return kept.m_section == section; });
            saved.erase(it, saved.end());
            return saved.empty();
        });
    }

    void ObjectInitializerManager::dropAbandonedFor(const void *section) noexcept
    {
        if (m_abandoned.empty()) {
            return;
        }
        // Taken out first: a drop hook may abandon another instance.
        std::vector<Abandoned> abandoned = std::move(m_abandoned);
        m_abandoned.clear();
        for (Abandoned &entry : abandoned) {
            auto &saved = entry.m_saved;
            const auto it = std::find_if(saved.begin(), saved.end(),
                                         [section](const auto &kept) { return kept.m_section == section; });
            if (it == saved.end()) {
                continue;
            }
            ObjectInitializer::Saved &kept = *it;
            try {
                // The copy's own class or prefix is used, as the initializer has since been reset
                // and may serve another instance. With the prefix gone, nothing is reported.
                swine_ptr<Fixture> fixture = kept.m_class ? kept.m_class->tryGetFixture() : kept.m_fixture;
                if (fixture) {
                    // Merged as in `dropValues`, so each slot held at the section's begin is
                    // reported once.
                    kept.m_values.sortAndMerge();
                    for (const XValue &value : kept.m_values) {
                        if (!ownsNothing(value.storageClass())) {
                            try {
                                entry.m_drop_hook(fixture, value.storageClass(), value.value());
                            } catch (...) {
                                // The others are still let go.
                            }
                        }
                    }
                }
            } catch (...) {
            }
            // An enclosing section's copy stays: its cancel undoes these drops.
            saved.erase(it, saved.end());
        }
        // Entries still holding an enclosing section's copy are kept, and those that hooks added
        // to `m_abandoned` meanwhile are appended before the list is put back.
        std::erase_if(abandoned, [](const Abandoned &entry) { return entry.m_saved.empty(); });
        try {
            for (Abandoned &entry : m_abandoned) {
                abandoned.push_back(std::move(entry));
            }
        } catch (...) {
        }
        m_abandoned = std::move(abandoned);
    }

    void ObjectInitializerManager::close()
    {
        // Runs to the created count, not the active one, so spares are reset too; slots beyond it
        // are null and must not be dereferenced.
        for (std::uint32_t i = 0; i < m_created_count; ++i) {
            ObjectInitializer &initializer = *m_slots[i];
            initializer.resetObjects();
            initializer.reset();
        }
        m_slots.clear();
        m_active_count = 0;
        m_created_count = 0;
        m_abandoned.clear();
    }

    ObjectInitializer *ObjectInitializerManager::getAt(std::uint32_t slot) const
    {
        return slot < m_created_count ? m_slots[slot].get() : nullptr;
    }

    namespace
    {
        // Instances without a record follow the sections of their owner. A section
        // begun with none costs the pool's empty walk.
        class PendingSectionHooks final : public SectionHooks
        {
        public:
            // The context's address is the key for all four calls, so it has to stay the same from
            // begin to end. A section then either ends, or goes through cancelling, the rollback
            // and cancelled, in that order.
            void begun(const AtomicContext &ctx) override { InitManager::instance.saveActive(&ctx); }
            void ended(const AtomicContext &ctx) noexcept override { InitManager::instance.dropSavedFrom(&ctx); }
            void cancelling(const AtomicContext &ctx) noexcept override { InitManager::instance.takeBackFor(&ctx); }
            void cancelled(const AtomicContext &ctx) noexcept override { InitManager::instance.dropAbandonedFor(&ctx); }
        };

        // The flag exists only so that its initialiser registers the hooks at load. The hooks
        // object is a function-local static and so outlives the lambda that registers it.
        [[maybe_unused]] const bool g_pending_hooks_added = [] {
            static PendingSectionHooks hooks;
            addSectionHooks(hooks);
            return true;
        }();
    }

    void ObjectInitializerManager::swapSlots(std::uint32_t a, std::uint32_t b) const
    {
        if (a == b) {
            return;
        }
        // After the swap each initializer is told its new slot through its `operator=` for a
        // number, which changes nothing else. `close` passes that number to the pool, so skipping
        // this would close another instance's initializer.
        std::swap(m_slots[a], m_slots[b]);
        *m_slots[a] = a;
        *m_slots[b] = b;
    }

}
