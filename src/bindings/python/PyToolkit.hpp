#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "core/threading/SafeRMutex.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/SectionGate.hpp"

namespace tvx
{
    class Fixture;
}

namespace tvx::pools
{
    class RC_LimitedStringPool;
}

namespace tvx::object_model
{
    class o_embedded_object;
    class Class;
    class ClassFactory;
    class EnumTypeDef;
    class EnumValue;
    class LongWeakRef;
}

namespace tvx::python
{

    class PyTypeManager;
    class PyWorkspace;

    // Holds the interpreter lock for its lifetime, taken with PyGILState_Ensure
    // (so it also serves a thread that holds the lock already).
    // REQUIRES: the interpreter is initialised.
    class GIL_Lock
    {
    public:
        GIL_Lock();
        ~GIL_Lock();

        GIL_Lock(const GIL_Lock &) = delete;
        GIL_Lock &operator=(const GIL_Lock &) = delete;

    private:
        // The PyGILState_STATE value, kept as a plain int so that this header
        // does not pull in Python.h.
        std::int32_t m_state;
    };

    // Releases the interpreter lock for its lifetime. Taking it back may end the
    // thread with a forced unwind while the interpreter finalises, hence the
    // destructor that may throw.
    // REQUIRES: the calling thread holds the interpreter lock.
    class WithGIL_Unlocked
    {
    public:
        WithGIL_Unlocked();
        ~WithGIL_Unlocked() noexcept(false);

        WithGIL_Unlocked(const WithGIL_Unlocked &) = delete;
        WithGIL_Unlocked &operator=(const WithGIL_Unlocked &) = delete;

    private:
        PyThreadState *m_state;
    };

    // One level of the API mutex, or nothing (a nested call on the owning thread).
    // Unlocks that level when it ends.
    class ApiLock
    {
    public:
        ApiLock() = default;
        // REQUIRES: the calling thread has just locked `mutex` once for this holder.
        explicit ApiLock(SafeRMutex &mutex) : m_mutex(&mutex) {}
        ApiLock(ApiLock &&other) noexcept : m_mutex(std::exchange(other.m_mutex, nullptr)) {}
        ApiLock &operator=(ApiLock &&other) noexcept
        {
            if (this != &other) {
                unlock();
                m_mutex = std::exchange(other.m_mutex, nullptr);
            }
            return *this;
        }
        ~ApiLock() { unlock(); }

        bool holdsMutex() const { return m_mutex != nullptr; }
        void unlock()
        {
            if (auto *mutex = std::exchange(m_mutex, nullptr)) {
                mutex->unlock();
            }
        }

    private:
        SafeRMutex *m_mutex = nullptr;
    };

    // The scope of a module call. Unless the caller owns the active atomic section
    // it holds the atomic mutex for the call (taken with the interpreter lock
    // released), so that no section begins in the middle of it; a call nested in
    // another (the API mutex already held) takes it only when it is free, as a
    // section's beginner may hold it while waiting for the API mutex. For the
    // section's owner a marked (mutating) call counts itself as a mutating call.
    class AtomicMutationApiScope
    {
    public:
        explicit AtomicMutationApiScope(bool mark);
        ~AtomicMutationApiScope();

        AtomicMutationApiScope(const AtomicMutationApiScope &) = delete;
        AtomicMutationApiScope &operator=(const AtomicMutationApiScope &) = delete;

        bool holdsAtomicMutex() const { return m_lock.owns_lock(); }

    private:
        std::unique_lock<RecursiveGate> m_lock;
        bool m_counted = false;
    };

    // The language toolkit: the interpreter services the rest of the system calls.
    // Static operations only; unless said otherwise each needs the interpreter lock.
    class PyToolkit
    {
    public:
        using ObjectPtr = PyObject *;
        using TypeObjectPtr = PyTypeObject *;
        using ObjectSharedPtr = shared_py_object<PyObject *>;

        PyToolkit() = delete;

        static SafeRMutex m_api_mutex;
        // The process's workspace holder, built at library load.
        static PyWorkspace m_py_workspace;

        // ---- locks ----

        // From a Python thread (interpreter lock held): the API mutex, waited for with
        // the interpreter lock released; retried while another execution's atomic
        // section is active. Nothing for a nested call on the owning thread.
        static ApiLock lockPyApi()
        {
            // The usual case inline: a free mutex, taken without a wait, and no section.
            if (ApiLock lock = tryLockPyApiFree(); lock.holdsMutex()) {
                return lock;
            }
            return lockPyApi(true);
        }
        // The API mutex when it is free and no section is active, taken without a
        // wait (the interpreter lock is never let go); else nothing is taken.
        static ApiLock tryLockPyApiFree()
        {
            if (m_api_mutex.tryLockFree()) {
                if (!AtomicContext::isAnyActive()) {
                    return ApiLock(m_api_mutex);
                }
                m_api_mutex.unlock();
            }
            return {};
        }
        // True when no call is inside the store on any thread (the API mutex is free)
        // and no atomic section is active: what lockPyApi would take without a wait.
        // A caller holding the interpreter lock may then read what only changes under
        // that lock without taking the mutex: whoever takes it next cannot touch a
        // wrapper until this thread lets the interpreter lock go.
        static bool isPyApiIdle() { return m_api_mutex.isFree() && !AtomicContext::isAnyActive(); }
        // The same without the wait for another execution's section: for the calls
        // of an atomic section's own context, which may be made on another thread
        // and either end that very section or find it ended.
        static ApiLock lockPyApiForSection();
        // From a thread without the interpreter lock: the API mutex.
        static ApiLock lockApi();
        // The interpreter lock for the calling thread, or an empty pointer (nothing
        // taken) when the interpreter is not initialised.
        static std::unique_ptr<GIL_Lock> ensureLocked();
        // Makes finalisation wait, before it deletes the interpreter state, for threads
        // inside ensureLocked (they are then ended as the interpreter ends any that asks
        // for its lock). Once per interpreter, at start-up; the type manager calls it.
        // REQUIRES: the interpreter lock.
        static void watchFinalisation();
        // True while Python may be called: initialised and not finalising.
        static bool isValid();
        static bool isValid(PyObject *obj) { return obj != nullptr; }

        // ---- errors ----

        // Fetches and clears the pending error; the text of str() of its value.
        static std::string getLastError();
        // Raises `type` with a Python int made of `value` as its argument.
        static void setError(PyObject *type, std::uint64_t value);
        // Throws InputException: message + the pending error's text (fetched and
        // cleared), or message + detail when none is pending.
        [[noreturn]] static void throwErrorWithPyErrorCheck(const std::string &message, const std::string &detail);

        static PyTypeManager &getTypeManager();

        // ---- type and identity tests ----

        static bool isMemoObject(PyObject *obj);
        static bool isMemoImmutableObject(PyObject *obj);
        static bool isAnyMemoObject(PyObject *obj);
        static bool isEmbeddedMemoObject(PyObject *obj);
        static bool isAnyMemoType(PyTypeObject *type);
        static bool isSingleton(PyTypeObject *type);
        static bool isType(PyObject *obj);
        static bool isString(PyObject *obj);
        static bool isIterable(PyObject *obj);
        static bool isSequence(PyObject *obj);
        // Exactly a Tag (defined with the Tag type).
        static bool isTag(PyObject *obj);
        // Exactly a FieldDef / a Class object (defined with those types).
        static bool isFieldDef(PyObject *obj);
        static bool isClassObject(PyObject *obj);

        // ---- memo type settings ----

        static bool isNoCache(PyTypeObject *) { return false; }
        static bool isImmutable(PyTypeObject *) { return false; }
        // REQUIRES (these three): a registered memo type, else the manager's error.
        static const char *getPrefixName(PyTypeObject *type);
        static const char *getMemoTypeID(PyTypeObject *type);
        static const std::vector<std::string> &getInitVars(PyTypeObject *type);
        // 0 / false for a type that is not a registered memo type.
        static std::uint16_t getMemoFlags(PyTypeObject *type);
        static bool isNoDefaultTags(PyTypeObject *type);
        static bool isAccessControl(PyTypeObject *type);
        static PyTypeObject *getBaseType(PyTypeObject *type);
        // The memo type the user's class derives from, or null.
        static PyTypeObject *getBaseMemoType(PyTypeObject *type);
        // The UUID of the prefix a memo type is scoped to, resolved (read-only) by
        // its decoration; 0 for an unscoped type and for one that is not a memo type.
        static std::uint64_t getFixtureUUID(PyTypeObject *type);

        // ---- memo objects: state and references ----
        // Each takes a mutable memo object or a WeakProxy to one (InputException
        // "Expected a memo object" otherwise); the immutable kind and embedded
        // views come with their own handles.

        // It has its record (false while its constructor runs).
        static bool hasMemoInstance(PyObject *obj);
        static bool isMemoDead(PyObject *obj);
        static bool isMemoDropped(PyObject *obj);
        // isMemoDropped and isMemoDead in one look, for a pass over every object.
        enum class MemoLife : std::uint8_t
        {
            live,
            dead,
            dropped
        };
        static MemoLife getMemoLife(PyObject *obj);
        // Tag or object references (true before the record exists).
        static bool hasMemoAnyRefs(PyObject *obj);
        static bool hasTagRefs(PyObject *obj);
        static std::uint64_t getMemoUniqueAddress(PyObject *obj);
        // The class, or before the record the initializer's.
        static std::shared_ptr<object_model::Class> getMemoType(PyObject *obj);
        // One tag (tag) or object reference more / less, the object registered
        // with an open atomic section first. decRefMemo: true when none is left
        // (REQUIRES: a record). InputException "Invalid memo object type for
        // incRefMemo" / "... decRefMemo" for anything but a memo object.
        static void incRefMemo(bool tag, PyObject *obj);
        static bool decRefMemo(bool tag, PyObject *obj);

        // ---- references ----

        // Some Python code, not only the object model, holds the object.
        static bool hasLangRefs(PyObject *obj);
        static bool hasAnyLangRefs(PyObject *obj, std::size_t n);

        // ---- names ----

        static std::string getTypeName(PyTypeObject *type);
        static std::string getTypeName(PyObject *obj);
        static std::optional<std::string> tryGetModuleName(PyTypeObject *type);
        static std::string getModuleName(PyTypeObject *type);
        static std::string getModuleNameFromFileName(const std::string &path);
        // The name a CALLABLE member is stored under: module + "." + qualname.
        static std::string getFullyQualifiedName(PyObject *obj);
        // New reference to what such a name denotes. Only modules already imported
        // (in sys.modules) are used: stored text never makes the process import.
        static ObjectSharedPtr getFunctionFromFullyQualifiedName(const char *text, std::size_t length);

        // ---- tags from strings ----

        static std::uint64_t getTagFromString(PyObject *obj, pools::RC_LimitedStringPool &pool);
        static std::uint64_t addTagFromString(PyObject *obj, pools::RC_LimitedStringPool &pool, bool &added);

        // ---- enum values ----

        // The object's type is exactly EnumValue.
        static bool isEnumValue(PyObject *obj);
        // A new Python EnumValue holding a copy of the value; empty with the
        // interpreter's error pending when it cannot be allocated.
        static ObjectSharedPtr makeEnumValue(const object_model::EnumValue &value);
        // A new Python EnumValueRepr: the member of the declared type with that
        // text, bound to no prefix; empty as above.
        static ObjectSharedPtr makeEnumValueRepr(std::shared_ptr<object_model::EnumTypeDef> type_def,
                                                 const char *text);

        // ---- configuration dicts: nothing for an absent key ----

        static bool hasKey(PyObject *dict, const std::string &key);
        static std::optional<long> getLong(PyObject *dict, const std::string &key);
        static std::optional<unsigned long long> getUnsignedLongLong(PyObject *dict, const std::string &key);
        static std::optional<unsigned int> getUnsignedInt(PyObject *dict, const std::string &key);
        static std::optional<bool> getBool(PyObject *dict, const std::string &key);
        static std::optional<std::string> getString(PyObject *dict, const std::string &key);

        // ---- sequences, mappings, iteration ----

        static std::size_t length(PyObject *obj);
        static ObjectSharedPtr getItem(PyObject *sequence, std::size_t index);
        static ObjectSharedPtr getMappingItem(PyObject *mapping, PyObject *key);
        static ObjectSharedPtr getIterator(PyObject *obj);
        // The next item; empty at the end. A raising iterator throws PyErrorPending.
        static ObjectSharedPtr next(PyObject *iterator);
        static bool compare(PyObject *a, PyObject *b);
        // The tuple's item array (borrowed items).
        static PyObject **unpackTuple(PyObject *obj);
        static ObjectSharedPtr makeTuple(const std::vector<ObjectSharedPtr> &items);
        static ObjectSharedPtr makeTuple(std::vector<ObjectSharedPtr> &&items);

        // ---- unloading stored objects ----

        // The Python value of one item stored inside an immutable object: the kind
        // byte at `item` and its payload. `available` counts the bytes from `item`
        // to the end of the root's allocation; no byte past them is read. A string
        // or bytes length running past them fails with InputException "Failed to
        // convert embedded string" / "Failed to convert embedded bytes", any other
        // overrun with the decode error. `root`: the memo object the item lives in,
        // or null.
        static ObjectSharedPtr unloadEmbeddedInstance(const swine_ptr<Fixture> &fixture, PyObject *root,
                                                      const std::byte *item, std::size_t available);

        // The memo object at the address: the cached one (with id 0, or one whose
        // record carries the id), else a new Python object bound to the record at
        // the address (a live memo-realm allocation carrying the id; 0 accepts
        // any) and cached unless access has no_cache. Its type: the class's
        // registered type, the factory's type for the class, `type`, MemoBase.
        // Null when nothing of the kind is there.
        static ObjectSharedPtr tryUnloadObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                               const object_model::ClassFactory &factory, PyTypeObject *type,
                                               std::uint16_t id, FlagSet<AccessOptions> access);
        // InputException "Invalid UUID or object has been deleted" instead of null.
        static ObjectSharedPtr unloadObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                            const object_model::ClassFactory &factory, PyTypeObject *type,
                                            std::uint16_t id, FlagSet<AccessOptions> access);
        // The same with the fixture's own class factory.
        static ObjectSharedPtr unloadObject(swine_ptr<Fixture> &fixture, std::uint64_t address, PyTypeObject *type,
                                            std::uint16_t id, FlagSet<AccessOptions> access);
        // The memo object at the address whose class is known: a cached one must
        // be a memo object (InputException "Invalid object type: " + type name +
        // " (Memo expected)") of that class ("Memo type mismatch"); a new one is an
        // instance of `type`, or of the factory's (given, else the fixture's) type
        // for the record's class when that is another.
        static ObjectSharedPtr unloadObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                            std::shared_ptr<object_model::Class> class_, PyTypeObject *type,
                                            FlagSet<AccessOptions> access, const object_model::ClassFactory *factory);
        // The root object for an address starting its allocation ("Invalid UUID or
        // object has been deleted" when there is none); for an inner address the
        // embedded view there (unloadEmbeddedObject, with the root).
        static ObjectSharedPtr unloadAnyObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                               const object_model::ClassFactory &factory, PyTypeObject *type,
                                               std::uint16_t id, FlagSet<AccessOptions> access);

        // The view of the instance embedded at an address inside an immutable
        // record: the cached one (with a non-zero id, a view carrying it, else
        // "Invalid UUID or object has been deleted"), else made from the root (in
        // `root`, unloaded into it when empty) at the address's offset
        // (BadAddressException "Invalid embedded immutable object offset: " for
        // one its offset index does not list) and cached. `allocation`: the
        // allocation's start when known.
        static ObjectSharedPtr unloadEmbeddedObject(swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                    const object_model::ClassFactory &factory, PyTypeObject *type,
                                                    std::uint16_t id, FlagSet<AccessOptions> access,
                                                    ObjectSharedPtr &root, const std::uint64_t *allocation);

        // A read view of the embedded record at a unique address (the root's own at
        // its start), and what keeps its page mapped while the view is held.
        struct MemoImmutableObjectView
        {
            std::shared_ptr<void> m_holder;
            const object_model::o_embedded_object *m_record = nullptr;
        };
        // Cached: a view must carry the id, an immutable object have it ("Invalid
        // UUID or object has been deleted" otherwise). Else the root is unloaded
        // when its class has a Python type here, or read from its record alone.
        static MemoImmutableObjectView getMemoImmutableObjectView(swine_ptr<Fixture> &fixture,
                                                                  const object_model::ClassFactory &factory,
                                                                  std::uint64_t unique_address,
                                                                  FlagSet<AccessOptions> access);
        // The embedded record an immutable memo object or an embedded view shows.
        // InputException "Expected a memo object" for anything else.
        static const object_model::o_embedded_object &getMemoImmutableObject(PyObject *obj);

        // Whether the memo object at the address still exists and is referenced.
        // Cached: with id 0, or a memo object whose record carries the id, while
        // Python holds it or its record has references (for a mutable object:
        // tags beyond its type tags, or object references); any other cached
        // object is not. Otherwise: a live memo-object record carrying the id (0
        // accepts any) that has such references.
        static bool isExistingObject(const swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint16_t id);

        // The placeholder of a stored weak reference whose target is gone: the one
        // cached under the reference's address when it names the same prefix and
        // unique address, else a new one, cached there unless a live object (another
        // instance at that address) holds the entry.
        static ObjectSharedPtr unloadExpiredRef(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                                std::uint64_t prefix_uuid, std::uint64_t unique_address);
        // The same for a stored long weak reference: its target's prefix UUID and
        // unique address, under the reference's own address.
        static ObjectSharedPtr unloadExpiredRef(const swine_ptr<Fixture> &fixture,
                                                const object_model::LongWeakRef &weak_ref);

        // The wrapper of the stored set (dict) at the address: the cached one, or a
        // new one opened with the options and cached unless they hold no_cache.
        // The instance id is not used.
        static ObjectSharedPtr unloadSet(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                         std::uint16_t instance_id, FlagSet<AccessOptions> access_mode);
        static ObjectSharedPtr unloadDict(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                          std::uint16_t instance_id, FlagSet<AccessOptions> access_mode);
        static ObjectSharedPtr unloadWeakSet(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                             std::uint16_t instance_id, FlagSet<AccessOptions> access_mode);
        // The same for a stored index; a new wrapper gets the dirty callback.
        static ObjectSharedPtr unloadIndex(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                           std::uint16_t instance_id, FlagSet<AccessOptions> access_mode);
        // The wrapper of a stored list, tuple or byte array: the one cached for the
        // address, else a new one opened over it and cached (unless no_cache).
        // The id is not used. Defined with the wrapper types.
        static ObjectSharedPtr unloadList(const swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint16_t id,
                                          FlagSet<AccessOptions> access_mode);
        static ObjectSharedPtr unloadTuple(const swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint16_t id,
                                           FlagSet<AccessOptions> access_mode);
        static ObjectSharedPtr unloadByteArray(const swine_ptr<Fixture> &fixture, std::uint64_t address,
                                               FlagSet<AccessOptions> access_mode);
        // A new Python ObjectIterable holding the query result read from the bytes
        // (ObjectIterable::deserialize, its failures); `at` ends after it.
        // Defined with the type.
        static ObjectSharedPtr deserializeObjectIterable(const swine_ptr<Fixture> &fixture,
                                                         std::vector<std::byte>::const_iterator &at,
                                                         std::vector<std::byte>::const_iterator end);

    private:
        static ApiLock lockPyApi(bool wait_for_section);
    };

    // A new reference to the dict's value for the key; empty when absent. A
    // non-dict throws "Invalid type of object. Dictionary expected".
    PyToolkit::ObjectSharedPtr getValue(PyObject *dict, const std::string &key);

    // New reference to True or False.
    PyObject *PyBool_fromBool(bool value);

}
