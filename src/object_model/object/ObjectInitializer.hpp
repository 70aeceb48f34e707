#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/object/InitLocations.hpp"
#include "object_model/object/PosVT.hpp"
#include "object_model/object/XValue.hpp"
#include "object_model/object/XValuesVector.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/Value.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::object_model
{

    class Class;
    class ObjectInitializerManager;

    // A language value an immutable instance keeps for a location (see
    // ImmutableObjectInitializer).
    struct ImmutableObjectValue
    {
        std::pair<std::uint32_t, std::uint32_t> m_location;
        StorageClass m_storage_class;
        // Null for a tombstone.
        python::py_object m_object;
    };

    // Finds or creates an instance's class in the prefix it is given.
    using ClassResolver = std::function<std::shared_ptr<Class>(swine_ptr<Fixture> &)>;

    // What a memo instance collects while its constructor runs and it has no
    // record yet: its values (by location: slot index and column), the locations
    // that hold one, early tag and object references, the chosen prefix and its
    // class (or the resolver that finds it there). Owned by the pool
    // (ObjectInitializerManager), which binds it to one instance at a time, finds
    // it by the instance's address and reuses it once closed. No lock: used under
    // the API mutex.
    //
    // Drop hook: the values it holds are member words made by the instance's
    // attribute hook; some own stored data (a string record, a reference). When a
    // hook is installed, the initializer hands it every held value it gives up
    // without handing it to a record: a whole-slot value overwritten by `set`
    // (an attribute tombstone included) or removed by `remove`, and the values
    // left when the instance is abandoned (`dropValues`, the pool's `abandonAt`).
    // Values of a fixed storage class (held in the word, PACK_2 cells included)
    // own nothing and are never reported. Values handed over by `getData` and
    // then reset or closed are not reported: the record owns them. The hook is
    // called with the class's fixture, after the initializer's own state has
    // changed; a throw from it propagates (`set` and `remove` keep their effect).
    class ObjectInitializer
    {
    public:
        using Location = std::pair<std::uint32_t, std::uint32_t>;
        using DropHook = std::function<void(swine_ptr<Fixture> &, StorageClass, Value)>;

        ObjectInitializer(ObjectInitializerManager &manager, std::uint32_t slot, const void *object,
                          std::shared_ptr<Class> class_);
        ObjectInitializer(ObjectInitializerManager &manager, std::uint32_t slot, const void *object,
                          ClassResolver resolver);
        virtual ~ObjectInitializer();

        ObjectInitializer(const ObjectInitializer &) = delete;
        ObjectInitializer &operator=(const ObjectInitializer &) = delete;

        // Collects a value: mask 0 for a whole slot, else the bits of a PACK_2 word
        // it writes (7 << 3 * column). Marks the location.
        virtual void set(Location location, StorageClass storage_class, Value value, std::uint64_t mask);
        // This class's set, called without the virtual dispatch by a caller that
        // knows the initializer is of this exact class (a mutable instance's).
        void setOwn(Location location, StorageClass storage_class, Value value, std::uint64_t mask)
        {
            // Only a whole value supersedes another whole, and only at a location
            // marked as holding one: a constructor's first value of each slot skips
            // the search of the values.
            if (mask == 0 && m_drop_hook && m_locations.get(location)) {
                setSuperseding(location, storage_class, value);
                return;
            }
            m_values.push_back(XValue(location.first, storage_class, value), mask);
            m_locations.set(location, true);
        }
        // False, changing nothing, for a location that holds no value; else
        // unmarks it and removes the masked bits (mask 0: the whole value).
        virtual bool remove(Location location, std::uint64_t mask);
        virtual bool empty() const;
        // Releases the language objects held beside the values (the immutable
        // kind's); none here. REQUIRES: the interpreter lock.
        virtual void resetObjects() {}

        // Whether the location holds a value of the values (remove finds nothing
        // to remove where it does not).
        bool isMarked(Location location) const { return m_locations.get(location); }
        // The merged value of the location's slot, when the location holds one.
        bool tryGetAt(Location location, std::pair<StorageClass, Value> &out) const;

        // The class, resolved first in the initializer's fixture (which is then
        // released). InternalException "ObjectInitializer: Unable to initialize type
        // because Fixture not set" when there is neither class nor fixture.
        // The reference lasts until the initializer is reset.
        const std::shared_ptr<Class> &getClassPtr() { return m_class ? m_class : resolveClass(); }
        Class *getClass() { return getClassPtr().get(); }
        // The class as it stands, never resolved: null while only a resolver.
        const std::shared_ptr<Class> &tryGetClassPtr() const { return m_class; }
        // Hands the class over (resolved first, as getClassPtr) to the instance
        // whose record is made: from here on the initializer holds none, so its
        // close moves no reference. Its values and counts stay.
        std::shared_ptr<Class> takeClass();
        // The class's fixture, resolving the class first (the errors of getClassPtr,
        // and "Object instance inaccessible" when that fixture is gone).
        swine_ptr<Fixture> getFixture();
        // The class's fixture (null when gone), or without a class the chosen one.
        swine_ptr<Fixture> tryGetFixture() const;
        // The prefix chosen for the instance: false, changing nothing, when its class
        // there is a singleton that already has its instance. InputException
        // "set_prefix failed: must be called before initializing any object members"
        // once anything was collected.
        bool trySetFixture(swine_ptr<Fixture> &fixture);

        // One more pending tag (true) or object reference; the new count.
        // InternalException "ObjectInitializer: ref-count overflow", unchanged, at
        // 0xFFFFFFFF.
        std::uint32_t incRef(bool is_tag);
        // (tag references, object references): the new record's initial counts.
        std::pair<std::uint32_t, std::uint32_t> getRefCounts() const { return {m_tag_refs, m_object_refs}; }

        // Splits the merged values: the positional table into `data` (cleared first)
        // with its first slot, and the sorted indexed range, valid until the values
        // change. Empty values leave `first_index` as it was.
        std::pair<const XValue *, const XValue *> getData(PosVT::Data &data, std::uint32_t &first_index);
        // A buffer for getData's positional table, kept with the pooled
        // initializer so that an instance made allocates none of its own. Valid
        // until the initializer is closed.
        PosVT::Data &dataBuffer() { return m_data_buffer; }

        // The instance's record took the values over: the pool's closeMadeAt of
        // this initializer's slot.
        void close();
        // Forgets the instance, class, resolver, fixture, values, locations, counts
        // and drop hook; marks the initializer a spare. Reports nothing.
        void reset();

        // Installs (or, empty, removes) the drop hook until the next reset.
        void setDropHook(DropHook hook) { m_drop_hook = std::move(hook); }
        // Hands every value still held to the drop hook (nothing without one, or
        // when the class's fixture is gone) and forgets all values and locations.
        // Every value is reported even when the hook throws; the first throw is
        // raised at the end.
        void dropValues();

        // ---- atomic sections ----
        // A section's cancel takes back in the store what assignments inside it
        // made (fields, members, references); the pending state is taken back
        // with it from a copy kept at the section's begin. Sections nest: one
        // copy per section, the newest last. REQUIRES: the interpreter lock.

        // Keeps a copy of the class (or resolver and fixture), values, locations,
        // both counts and the immutable kind's objects for the section.
        void saveFor(const void *section);
        // Puts the section's copy back, without reporting to the drop hook (the
        // rollback undoes what the later values made in the store), and lets it go
        // with every later one; false, changing nothing, when none is kept.
        bool restoreFor(const void *section) noexcept;
        // Lets the section's copy and every later one go.
        void dropSavedFrom(const void *section) noexcept;
        // For an instance bound inside a cancelled section: everything collected
        // goes, unreported, and the class is found again in its prefix when next
        // needed (the rollback forgets a class made in the section). Call before
        // the rollback, while the class is still its factory's.
        void takeBackAll() noexcept;
        // A section's cancel put values back or took them away since the bind.
        bool isTakenBack() const { return m_taken_back; }

        // The pool moved it to this slot.
        ObjectInitializer &operator=(std::uint32_t slot)
        {
            m_slot = slot;
            return *this;
        }
        std::uint32_t getSlot() const { return m_slot; }
        const void *getObject() const { return m_object; }
        bool isReset() const { return m_reset; }

    protected:
        friend class ObjectInitializerManager;

        // The pending state as a section found it at its begin.
        struct Saved
        {
            const void *m_section;
            std::shared_ptr<Class> m_class;
            XValuesVector m_values;
            InitLocations m_locations;
            std::uint32_t m_tag_refs;
            std::uint32_t m_object_refs;
            swine_ptr<Fixture> m_fixture;
            ClassResolver m_class_resolver;
            std::vector<ImmutableObjectValue> m_objects;
            bool m_compacted;
        };

        ObjectInitializerManager *m_manager;
        std::uint32_t m_slot;
        bool m_reset = false;
        bool m_taken_back = false;
        const void *m_object;
        std::shared_ptr<Class> m_class;
        XValuesVector m_values;
        InitLocations m_locations;
        std::uint32_t m_tag_refs = 0;
        std::uint32_t m_object_refs = 0;
        swine_ptr<Fixture> m_fixture;
        ClassResolver m_class_resolver;
        DropHook m_drop_hook;
        PosVT::Data m_data_buffer;
        std::vector<Saved> m_saved;

        // getClassPtr without a class yet: runs the resolver.
        const std::shared_ptr<Class> &resolveClass();
        // Binds a spare to a new instance.
        void bind(std::uint32_t slot, const void *object, std::shared_ptr<Class> class_, ClassResolver resolver);
        void report(StorageClass storage_class, Value value);
        // setOwn of a whole value where one may be held already: the one given up
        // goes to the drop hook.
        void setSuperseding(Location location, StorageClass storage_class, Value value);
        // The immutable kind's part of saveFor, restoreFor and takeBackAll.
        virtual void saveObjects(Saved &) const {}
        virtual void restoreObjects(Saved &) noexcept {}
        // The newest copy kept for the section, or end.
        std::vector<Saved>::iterator findSaved(const void *section);
        // Out of line: a reset with no copy (nearly every one) pays only the test.
        [[gnu::noinline]] void dropAllSaved() noexcept;
    };

    // The initializer of an immutable instance: also keeps, per location, the
    // language values the record will embed (texts, bytes, containers, immutable
    // instances not yet materialized) in call order; a later value or removal of
    // the slot appends a tombstone that supersedes them.
    class ImmutableObjectInitializer : public ObjectInitializer
    {
    public:
        using ObjectValue = ImmutableObjectValue;

        using ObjectInitializer::ObjectInitializer;
        ~ImmutableObjectInitializer() override;

        void set(Location location, StorageClass storage_class, Value value, std::uint64_t mask) override;
        bool remove(Location location, std::uint64_t mask) override;
        bool empty() const override;

        // A fixed storage class goes to the values (the object is dropped); any
        // other keeps the object for the location (the value word is not kept).
        void setObject(Location location, StorageClass storage_class, Value value, python::py_object object,
                       std::uint64_t mask);
        // The newest entry of exactly this location: `out` its object (a new
        // reference; null for a tombstone); true when that is not null.
        bool tryGetObjectAt(Location location, python::py_object &out) const;
        bool hasObjectAt(Location location) const;
        void appendObjectTombstone(Location location);
        // Compacted first: the newest entry per slot, tombstones dropped.
        const std::vector<ObjectValue> &objects();
        // Releases every object. REQUIRES: the interpreter lock.
        void resetObjects() override;

        // Storage classes whose value lives in the word itself.
        static bool isFixedStorageClass(StorageClass storage_class);

    private:
        friend class ObjectInitializerManager;

        std::vector<ObjectValue> m_objects;
        bool m_compacted = true;

        void saveObjects(Saved &saved) const override;
        void restoreObjects(Saved &saved) noexcept override;
        // The objects let go without being released (the interpreter is gone).
        void forgetObjects();
    };

    // The process-wide pool of initializers: slots 0 to active count - 1 serve
    // instances under construction, the ones up to created count - 1 are spares
    // kept for reuse. Instances are keyed by address. Lookups move the hit to slot
    // 0, so even const lookups reorder the slots. No lock: used under the API
    // mutex.
    class ObjectInitializerManager
    {
    public:
        constexpr ObjectInitializerManager() = default;
        // Destroys the initializers; when the interpreter is gone they are kept,
        // never destroyed, so that no language reference they hold is touched.
        ~ObjectInitializerManager();

        ObjectInitializerManager(const ObjectInitializerManager &) = delete;
        ObjectInitializerManager &operator=(const ObjectInitializerManager &) = delete;

        // The active initializer serving the instance (moved to slot 0), or null.
        template <typename T> ObjectInitializer *findInitializer(const T &instance) const
        {
            static_assert(!std::is_pointer_v<T>, "pass the instance, not a pointer to it");
            return findInitializerOf(static_cast<const void *>(&instance));
        }
        // As findInitializer; InternalException "Initializer not found" when none.
        template <typename T> ObjectInitializer &getInitializer(const T &instance) const
        {
            static_assert(!std::is_pointer_v<T>, "pass the instance, not a pointer to it");
            return getInitializerOf(static_cast<const void *>(&instance));
        }
        ObjectInitializer *findInitializerOf(const void *object) const
        {
            if (m_active_count != 0 && m_slots[0]->m_object == object) {
                return m_slots[0].get();
            }
            return findInitializerMoved(object);
        }
        ObjectInitializer &getInitializerOf(const void *object) const
        {
            // The instance under construction asks again and again: it is in slot 0.
            if (m_active_count != 0 && m_slots[0]->m_object == object) {
                return *m_slots[0];
            }
            return getInitializerMoved(object);
        }
        // The active slot serving the object, slots left in place (for a
        // destructor, which must not reorder them).
        std::optional<std::uint32_t> findSlot(const void *object) const;

        // Binds an initializer of type InitializerT (ObjectInitializer or
        // ImmutableObjectInitializer) to the instance, after abandoning one that
        // already serves it (abandonAt; a throw of its drop hook propagates and
        // nothing new is bound). Reuses the spare at the active count when it is of
        // that type, else makes one there; the first slots come as 2, then the
        // vector doubles. The new initializer has no fixture and no drop hook.
        template <typename InitializerT>
        InitializerT &addInitializerFor(const void *object, std::shared_ptr<Class> class_)
        {
            return static_cast<InitializerT &>(add(object, isImmutable<InitializerT>(), std::move(class_), {}));
        }
        template <typename InitializerT> InitializerT &addInitializerFor(const void *object, ClassResolver resolver)
        {
            return static_cast<InitializerT &>(add(object, isImmutable<InitializerT>(), {}, std::move(resolver)));
        }

        // Resets the slot's initializer (objects released) and moves it behind the
        // active ones. A class already resolved is held across the reset; a
        // resolver is never run. IndexException "Index out of range: " + slot for a
        // slot that is not active.
        void closeAt(std::uint32_t slot);
        // The sections' side (see ObjectInitializer): every active initializer
        // keeps a copy for a section begun, all or none (a throw keeps none).
        void saveActive(const void *section);
        // Before the section's rollback: each active initializer puts its copy
        // back; one bound inside the section, without a copy, takes back all.
        void takeBackFor(const void *section) noexcept;
        // The section ended keeping its changes: the copies kept for it go.
        void dropSavedFrom(const void *section) noexcept;
        // After the section's rollback: the values that instances abandoned, or
        // given their records, inside it held at its begin are theirs again in
        // the store, and owned by no one; they go to the drop hook now.
        void dropAbandonedFor(const void *section) noexcept;

        // closeAt after handing the initializer's values to its drop hook
        // (dropValues); closes also when the hook throws, then raises its error.
        void abandonAt(std::uint32_t slot);
        // closeAt once the instance's record holds the values (none reported).
        // The copies kept for sections begun before are kept as an abandoned
        // instance's: such a section's cancel takes the record back, and what
        // the values held at its begin is owned by no one again.
        void closeMadeAt(std::uint32_t slot);
        // Resets and destroys every initializer and empties the pool (workspace
        // shut-down). Reports nothing. REQUIRES: the interpreter lock.
        void close();

        std::uint32_t getActiveCount() const { return m_active_count; }
        std::uint32_t getCreatedCount() const { return m_created_count; }
        std::size_t getSlotCount() const { return m_slots.size(); }
        // The initializer in a created slot (tests and diagnostics); null beyond.
        ObjectInitializer *getAt(std::uint32_t slot) const;

    private:
        mutable std::vector<std::unique_ptr<ObjectInitializer>> m_slots;
        std::uint32_t m_active_count = 0;
        std::uint32_t m_created_count = 0;
        // The copies kept by initializers abandoned, or whose records were made,
        // inside sections begun while they were active (see dropAbandonedFor),
        // with their drop hooks.
        struct Abandoned
        {
            std::vector<ObjectInitializer::Saved> m_saved;
            ObjectInitializer::DropHook m_drop_hook;
        };
        std::vector<Abandoned> m_abandoned;
        // The abandoned copies kept for the section and every later one go.
        void forgetAbandonedFrom(const void *section) noexcept;
        // Moves the initializer's copies, with its drop hook, to the abandoned
        // ones (nothing without either; dropped when that fails).
        void keepAbandoned(ObjectInitializer &initializer) noexcept;

        template <typename InitializerT> static constexpr bool isImmutable()
        {
            static_assert(std::is_same_v<InitializerT, ObjectInitializer> ||
                              std::is_same_v<InitializerT, ImmutableObjectInitializer>,
                          "an initializer kind");
            return std::is_same_v<InitializerT, ImmutableObjectInitializer>;
        }

        ObjectInitializer &add(const void *object, bool immutable, std::shared_ptr<Class> class_,
                               ClassResolver resolver);
        // getInitializerOf past slot 0: the scan, and the move of the hit to it.
        ObjectInitializer &getInitializerMoved(const void *object) const;
        // findInitializerOf past slot 0, the same; null when none serves it.
        ObjectInitializer *findInitializerMoved(const void *object) const;
        void swapSlots(std::uint32_t a, std::uint32_t b) const;
    };

    struct InitManager
    {
        // Zero-initialised at load; closed by the workspace holder's close.
        static ObjectInitializerManager instance;
    };

}
