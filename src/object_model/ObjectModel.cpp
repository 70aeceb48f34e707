/*
 * Sets up the garbage collector, class factory, enum factory and tag index of a fixture and ties
 * the last three to its life cycle. The lambda from initializer() registers the stored types, then
 * goes to initNew or initExisting. Both build the factories before the tag index, which takes them
 * as arguments, and then attach the handlers. initNew writes the root addresses to the object
 * catalogue, while initExisting reads them back through rootOf and may run the collector as its
 * last step. Loading this code also installs the source through which the Python hash finds stored
 * classes.
 */
#include "object_model/ObjectModel.hpp"

#include <memory>
#include <mutex>

#include "bindings/python/PyHash.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/config.hpp"
#include "object_model/ObjectCatalogue.hpp"
#include "object_model/bytes/ByteArray.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/list/List.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectImmutableImpl.hpp"
#include "object_model/set/Set.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/GC0.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx::object_model
{

    namespace
    {

        // How the persistent hash finds the stored class of a memo type: through
        // the prefix's class factory, created (under the fixture lock) only when
        // the hash is to be stored.
        class FactoryClassSource final : public python::MemoTypeClassSource
        {
        public:
            PrefixName getPrefixName(Fixture &fixture) override { return fixture.tryGetPrefixName(); }

            std::optional<std::uint64_t> tryGetExistingClassAddress(Fixture &fixture, PyTypeObject *type) override
            {
                // Takes no fixture lock, unlike the creating call below; a type the factory has no
                // class for comes back as nullopt, which the caller must tell apart from an
                // address.
                const auto type_class = getClassFactory(fixture).tryGetExistingType(type);
                return type_class ? std::optional<std::uint64_t>(type_class->getAddress()) : std::nullopt;
            }

            std::uint64_t getOrCreateClassAddress(const swine_ptr<Fixture> &fixture, PyTypeObject *type) override
            {
                // Held until the address has been read, because getOrCreateType may write a new
                // class to the prefix.
                FixtureLock lock(fixture);
                return getClassFactory(*fixture).getOrCreateType(type)->getAddress();
            }
        };

        // Installed at load; no Python call is made here.
        [[maybe_unused]] const bool g_class_source_installed = [] {
            // A function-local static lives until the process exits, so the raw pointer handed
            // over below stays valid after this lambda returns.
            static FactoryClassSource source;
            python::setMemoTypeClassSource(&source);
            return true;
        }();

        // Once per process, whatever else registered with the collector before:
        // the stored types take their places in this order as their subsystems
        // arrive.
        void registerTypes()
        {
            static std::once_flag once;
            std::call_once(once, [] {
                GC0::registerTypes<Class,
                                   ObjectImmutableImpl,
                                   Object,
                                   List,
                                   Set,
                                   Dict,
                                   Tuple,
                                   Enum,
                                   ByteArray>();
            });
        }

        // The resources outlive the handlers: both belong to the fixture.
        void addHandlers(Fixture &fixture, TagIndex &tag_index, ClassFactory &class_factory,
                         EnumFactory &enum_factory)
        {
            // The lambdas capture references, not copies, so each resource must stay at its
            // address for as long as the fixture can call a handler. The flag picks the path: true
            // commits all three resources, false closes the tag index alone, which drops its
            // buffered tags.
            fixture.addCloseHandler([&tag_index, &class_factory, &enum_factory](bool commit) {
                if (commit) {
                    tag_index.commit();
                    class_factory.commit();
                    enum_factory.commit();
                } else {
                    tag_index.close();
                }
            });
            fixture.addDetachHandler([&tag_index, &class_factory, &enum_factory] {
                tag_index.detach();
                class_factory.detach();
                enum_factory.detach();
            });
            // The enum factory forgets the enums of a cancelled section and keeps
            // those made before it, as the class factory does with classes.
            fixture.addRollbackHandler([&tag_index, &class_factory, &enum_factory] {
                class_factory.rollback();
                enum_factory.rollback();
                tag_index.rollback();
            });
            fixture.addFlushHandler([&tag_index, &class_factory, &enum_factory] {
                class_factory.flush();
                enum_factory.flush();
                tag_index.flush();
            });
        }

        // The root address of T's entry. Entries come from the file: one that names
        // no live allocation large enough for T's record is damage, refused before
        // the record is read.
        template <typename T> std::uint64_t rootOf(const Fixture &fixture, const ObjectCatalogue &catalogue)
        {
            // An absent key ends here with the InternalException from findUnique; the check below
            // deals with keys that are present but hold a bad address.
            const std::uint64_t address = ObjectCatalogue::addressOf(catalogue.findUnique<T>());
            std::uint64_t size = 0;
            // The order of the two tests matters: size is filled in by isAddressValid, so it is
            // compared only once that call has succeeded. An allocation of exactly sizeof(data_t)
            // bytes passes and one byte less is refused.
            if (!fixture.isAddressValid(address, 0, &size) || size < sizeof(typename T::data_t)) {
                Settings::decodeError();
            }
            return address;
        }

        void initNew(swine_ptr<Fixture> &fixture, bool read_only)
        {
            // Refused before the first create call, so a failed attempt leaves no collector, no
            // resources and an empty catalogue.
            if (read_only) {
                throwNow(THROWF(InternalException) << "Cannot create a new fixture in read-only mode");
            }
            ObjectCatalogue &catalogue = fixture->getObjectCatalogue();
            GC0 &gc0 = fixture->createGC0(fixture);
            ClassFactory &class_factory = fixture->addResourceAs<ClassFactory>(fixture);
            EnumFactory &enum_factory = fixture->addResourceAs<EnumFactory>(fixture);
            // The tag index takes the mutation log in its constructor, so the log has to be made
            // first. The shared pointer is moved in and must not be used afterwards.
            std::shared_ptr<MutationLog> log = fixture->addMutationHandler();
            TagIndex &tag_index = fixture->addResourceAs<TagIndex>(static_cast<Memspace &>(*fixture), class_factory,
                                                                   enum_factory, fixture->getLimitedStringPool(),
                                                                   fixture->getVObjectCache(), std::move(log));
            addHandlers(*fixture, tag_index, class_factory, enum_factory);
            // Recorded only after all four objects exist, since each entry stores the object's
            // address. The catalogue is ordered by key, so the order of these calls does not
            // affect it.
            catalogue.addUnique(tag_index);
            catalogue.addUnique(class_factory);
            catalogue.addUnique(enum_factory);
            catalogue.addUnique(gc0);
        }

        void initExisting(swine_ptr<Fixture> &fixture, bool read_only, bool no_gc0)
        {
            const ObjectCatalogue &catalogue = fixture->getObjectCatalogue();
            GC0 *gc0 = nullptr;
            // With no_gc0 the collector's entry is not even looked up, so the open does not depend
            // on that entry, and gc0 stays null for the test at the end.
            if (!no_gc0) {
                gc0 = &fixture->createGC0(fixture, rootOf<GC0>(*fixture, catalogue), read_only);
            }
            // The root address is checked by rootOf before the factory is constructed on it, so a
            // bad entry stops the open with no factory built over it.
            ClassFactory &class_factory = fixture->addResourceAs<ClassFactory>(
                fixture, rootOf<ClassFactory>(*fixture, catalogue));
            EnumFactory &enum_factory = fixture->addResourceAs<EnumFactory>(
                fixture, rootOf<EnumFactory>(*fixture, catalogue));
            std::shared_ptr<MutationLog> log = fixture->addMutationHandler();
            // Same checked lookup as for the factories. The address is joined with the fixture
            // into an mptr, which opens the stored index, where initNew passes a Memspace to
            // create one.
            const std::uint64_t tags_address = rootOf<TagIndex>(*fixture, catalogue);
            TagIndex &tag_index = fixture->addResourceAs<TagIndex>(mptr(*fixture, tags_address), class_factory,
                                                                   enum_factory, fixture->getLimitedStringPool(),
                                                                   fixture->getVObjectCache(), std::move(log));
            addHandlers(*fixture, tag_index, class_factory, enum_factory);
            // A read/write fixture without a collector (no_gc0) has nothing to collect.
            if (gc0 && fixture->getAccessType() == AccessType::READ_WRITE) {
                // Runs last because dropping stored objects may call on the factories and the tag
                // index, which by now are in place with their handlers attached.
                gc0->collect();
            }
        }

    }

    Initializer initializer()
    {
        return [](swine_ptr<Fixture> &fixture, bool is_new, bool read_only, bool no_gc0) {
            // Comes before either branch because collect() needs the drop functions of the stored
            // types; later calls return at once through the once_flag.
            registerTypes();
            if (is_new) {
                initNew(fixture, read_only);
            } else {
                initExisting(fixture, read_only, no_gc0);
            }
        };
    }

}
