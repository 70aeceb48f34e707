#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "object_model/object/MemberReads.hpp"
#include "object_model/object/ObjectImplBase.hpp"
#include "object_model/object/o_immutable_object.hpp"

namespace tvx::object_model
{

    // The handle of an immutable memo instance. Before its record exists its
    // values wait in an ImmutableObjectInitializer, some of them as the language
    // values themselves (to be packed inline); postInit writes the record once,
    // with every inline value in place, and gives the instances embedded in it
    // their type tags. The record is never rewritten: there is no setter.
    //
    // An embedded instance has no allocation: its address is the root's plus the
    // offset of its o_embedded_object in the root record, listed in the record's
    // offset index.
    class ObjectImmutableImpl : public ObjectImplBase<o_immutable_object, ObjectImmutableImpl>
    {
    public:
        using ObjectImplBase::ObjectImplBase;
        using ObjectImplBase::dropMembers;
        using ObjectImplBase::tryGet;
        ~ObjectImmutableImpl();

        // Values wait in the initializer as language objects when embedded.
        static constexpr bool EMBEDS_VALUES = true;

        void setLangObject(PyObject *obj) const { m_lang_object = obj; }
        PyObject *getLangObject() const { return m_lang_object; }

        // Writes the record (see the class comment). "Too many base classes" is
        // counted before anything is written (the embedded instances' tags
        // included); any failure before the record exists leaves the instance
        // without it and its initializer open. With a record: sets init complete.
        void postInit(FixtureLock &lock);

        // The common release, then every value inline, at any depth; each member
        // is released once (bucket copies are never walked).
        void dropMembers(swine_ptr<Fixture> &fixture, Class &type) const;
        void destroy(bool unreferenced = false);
        // The type tags of the instance and of every instance embedded in it.
        void dropTags(Class &type, bool unreferenced) const;
        // `unreferenced`: its last reference went, not a delete (as for destroy).
        void dropInstance(FixtureLock &lock, bool unreferenced = false);

        // ---- reads ----

        ObjectSharedPtr tryGet(const std::pair<MemberID, bool> &field, bool *flag) const;
        ObjectSharedPtr tryGet(const char *name, bool *flag) const;
        // InputException "Object is no longer accessible" (dropped) or "Attribute
        // not found: " + name.
        ObjectSharedPtr get(const char *name) const;
        // The inline value of a full-fidelity field, or null.
        ObjectSharedPtr tryGetEmbeddedField(std::pair<FieldID, unsigned> location) const;
        // The field of an embedded record.
        static ObjectSharedPtr tryGetEmbeddedField(swine_ptr<Fixture> &fixture, PyObject *root,
                                                   const o_embedded_object &embedded,
                                                   std::pair<FieldID, unsigned> location,
                                                   FlagSet<AccessOptions> access_mode);
        void getMembersImpl(std::unordered_set<std::string> &names) const;
        // BadAddressException "Invalid embedded immutable object offset: " + offset
        // for an offset the record's index does not list (or without a record).
        const o_embedded_object &getEmbeddedObjectAtOffset(std::uint64_t offset) const;
        ObjectSharedPtr getEmbeddedInstanceAtOffset(std::uint64_t offset) const;

        // Whether a live immutable record with the instance id is at the address
        // (and, with check_refs, referenced beyond its type tags); walked within
        // its allocation.
        static bool checkUnload(swine_ptr<Fixture> &fixture, Address address, std::uint16_t instance_id,
                                bool check_refs);

        static bool hasRefsOf(const o_immutable_object &record) { return record.hasRefs(); }
        static void markDeadOp(void *instance)
        {
            of(instance).forgetReads();
            of(instance).markDead();
        }
        static bool hasRefsOp(void *instance) { return of(instance).hasRefs(); }
        // The collector's drop: nothing references the object.
        static void dropOp(void *instance) { of(instance).destroy(true); }
        static void commitOp(void *instance) { of(instance).commit(); }
        static void detachOp(void *instance) { of(instance).detach(); }
        // A cancelled section's detach: the record is mapped again and read anew.
        void detach() const;

    private:
        mutable PyObject *m_lang_object = nullptr;
        // Where the field map of the record at m_field_map_address lies: records
        // are written once, so a handle finds it once.
        mutable std::uint64_t m_field_map_address = 0;
        mutable std::uint32_t m_field_map_offset = 0;

        // Plain values read from the record: it is written once, so each is
        // decoded once per handle (one epoch: only a detach makes them stale).
        mutable MemberReads m_reads;

        const o_dict &fieldMap() const;
        ObjectSharedPtr tryGetRead(const std::pair<MemberID, bool> &field) const;
        void rememberRead(const std::pair<MemberID, bool> &field, PyObject *value) const;
        void forgetReads() const;

        static ObjectImmutableImpl &of(void *instance) { return *static_cast<ObjectImmutableImpl *>(instance); }
    };

    // The view of the embedded record (a new reference).
    // InternalException "Embedded object retrieval requires an initialized root
    // language object" without a root.
    python::shared_py_object<PyObject *> makeEmbeddedObjectView(swine_ptr<Fixture> &fixture, PyObject *root,
                                                               const o_embedded_object &embedded);

    // The embedding decision of a value assigned before materialisation.
    bool canStorePreInitEmbeddedValue(StorageClass storage_class);
    bool shouldEmbedd(bindings::TypeId type_id, StorageClass storage_class, PyObject *value);

}
