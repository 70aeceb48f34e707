/*
 * Drives the class factory from a memo type's first use to its reopening in another process, on
 * three kinds of ground: a bare fixture, a workspace on a temporary directory with atomic
 * sections, and a child process. Helper structs make and register Python types, which are handed
 * to a factory; the outcome is often read back through a second factory, a read-only fixture or a
 * reopened workspace, so that cached objects cannot stand in for stored state. Order matters:
 * readers see what was committed before they opened, sections end innermost first, and an
 * unflushed binding is what a rollback forgets.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/exception/Exceptions.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/memory/SlotAllocator.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/type_name.hpp"
#include "support/ChildProcess.hpp"
#include "support/ClassFactoryInit.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/PyEval.hpp"
#include "support/TempDir.hpp"
#include "support/TestMemoTypes.hpp"
#include "support/expect_throw.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceView.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::MemoOptions;
        using python::MemoTypeDecoration;
        using python::PyToolkit;
        using python::PyTypeManager;

        class ClassFactoryTest : public test::LockedPythonTest
        {
        };

        // A memo type registered with the type manager; the test's own reference.
        struct MemoType
        {
            explicit MemoType(const char *name, const char *type_id = nullptr, FlagSet<MemoOptions> flags = {},
                              bool singleton = false, PyObject *base = nullptr,
                              std::vector<std::string> init_vars = {})
                : m_type(test::makeTestMemoType(name, test::TestMemoKind::MUTABLE, singleton, base))
            {
                // One pooled pointer serves both the registration and the decoration, so the two
                // agree on the type id. With the default null, name variant 0 has no key and the
                // factory looks the type up by name and module instead.
                const char *pooled = PyTypeManager::getPooledString(type_id);
                PyToolkit::getTypeManager().addMemoType(
                    m_type, pooled,
                    MemoTypeDecoration(nullptr, nullptr, pooled, nullptr, std::move(init_vars), flags, nullptr, {}));
            }
            // Gives back the one reference the constructor obtained. A type the factory has bound
            // outlives this, since the cache entries hold references of their own.
            ~MemoType() { Py_DECREF(m_type); }
            // A copy would share m_type and its destructor would drop the same reference a second
            // time. Containers of these therefore hold unique_ptr.
            MemoType(const MemoType &) = delete;
            MemoType &operator=(const MemoType &) = delete;

            operator PyTypeObject *() const { return m_type; }
            // The raw CPython count. Other holders contribute to it, so a figure means something
            // only against another one taken earlier from the same type, as in before and before +
            // 2.
            Py_ssize_t refs() const { return Py_REFCNT(m_type); }

            PyTypeObject *m_type;
        };

        // A memo type deriving from `base` through a plain class, as the user's
        // class stands between a memo type and the memo type it derives from.
        struct DerivedMemoType
        {
            // Calls type("User", (base,), {}): the format "s(O){}" builds the name, a one-element
            // tuple of bases and an empty dict. The result is a new reference, which m_user_class
            // takes over, and it then serves as the base of the memo type proper.
            DerivedMemoType(const char *name, PyTypeObject *base)
                : m_user_class(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O){}", "User",
                                                     reinterpret_cast<PyObject *>(base)))
                , m_type(name, nullptr, {}, false, m_user_class.get())
            {
            }
            // Must stay declared ahead of m_type. Members are initialised in declaration order,
            // and m_type's initialiser reads m_user_class.get().
            test::PyRef m_user_class;
            MemoType m_type;
        };

        // A read/write fixture ("bench") with a collector and a new class factory,
        // and read-only fixtures of its committed state with the factory opened.
        struct ClassBench
        {
            ClassBench()
            {
                // Class is registered with the collector type before the fixture's collector is
                // made, and the factory comes last, so it finds a collector in the fixture from
                // its first class on.
                GC0::registerTypes<Class>();
                m_bench.m_fixture->createGC0(m_bench.m_fixture);
                // The fixture owns the factory; m_factory is a plain pointer to it and is good for
                // as long as m_bench keeps the fixture.
                m_factory = &m_bench.m_fixture->addResourceAs<ClassFactory>(m_bench.m_fixture);
            }

            swine_ptr<Fixture> &fixture() { return m_bench.m_fixture; }
            ClassFactory &factory() { return *m_factory; }

            // The factory goes first: flush() makes the bindings permanent and flushes the
            // classes, commit() writes classes, maps, index and record, and after that the
            // fixture's own commit takes them along. A class created later is absent from readers
            // until the next call.
            void commit()
            {
                m_factory->flush();
                m_factory->commit();
                m_bench.commit();
            }

            // Opens the same record by its address in a read-only fixture. The reader's factory
            // starts with empty caches, and what it can find is what commit() had stored by then.
            swine_ptr<Fixture> openReader()
            {
                auto reader = m_bench.openReader(m_owner);
                reader->addResourceAs<ClassFactory>(reader, m_factory->getAddress());
                return reader;
            }

            // A second factory over the stored record in the same fixture: nothing
            // cached, as in another process.
            std::unique_ptr<ClassFactory> reopen()
            {
                // Sharing the fixture means that uncommitted classes are visible here too, unlike
                // in openReader(). Making the factory and destroying it each move the bindings
                // epoch, so an epoch to compare against has to be read after this call.
                return std::make_unique<ClassFactory>(m_bench.m_fixture, m_factory->getAddress());
            }

            test::FixtureBench m_bench;
            test::StandInSnapshot m_owner;
            ClassFactory *m_factory = nullptr;
        };

        // The address registered under each variant's key of the type, 0 where absent.
        std::vector<std::uint64_t> registered(const ClassFactory &factory, PyTypeObject *type, const char *type_id)
        {
            std::vector<std::uint64_t> result;
            auto fixture = factory.getFixture();
            // Opens map objects of its own over the roots in the record instead of asking
            // getClassMaps(), so the answer depends on the stored roots and not on the factory's
            // members.
            const auto maps = openClassMaps(factory->getMapRoots(), *fixture);
            for (int variant = 0; variant < 4; ++variant) {
                std::uint64_t address = 0;
                // Variants 2 and 3 give no key, and neither does variant 0 without a type id; the
                // address then stays 0. A type with an id gives {a, a, 0, 0}, one without gives
                // {0, a, 0, 0}.
                if (const auto key = getNameVariant(type, type_id, variant)) {
                    if (auto it = maps[variant].find(*key); it != maps[variant].end()) {
                        address = ClassMapT::node_traits::getValue(*it);
                    }
                }
                result.push_back(address);
            }
            return result;
        }

        // Reads the second of the record's two counters. A class is expected to sit at 1 here:
        // finding, reopening or rebinding it must not add to it.
        std::uint32_t objectRefsOf(const Class &class_) { return class_.getData()->m_ref_counter.get().second; }

        // The FieldIDs of the field's locations, first then second.
        std::vector<std::uint32_t> pairsOfField(const Class &class_, const char *name)
        {
            std::vector<std::uint32_t> result;
            // An unknown name gives an empty list. A field added with fidelity 0 has two
            // locations, so the first field of a new class, x, reads {1, 65}, while a field of
            // fidelity 2 has one.
            for (const auto &[field_id, fidelity] : class_.findField(name).first) {
                result.push_back(field_id.getValue());
            }
            return result;
        }

        TEST_F(ClassFactoryTest, NewFactoryRecord)
        {
            ClassBench bench;
            const auto &record = *bench.factory().getData();
            // The braces make a temporary, so the macro binds its reference to a copy and not to
            // the record's own field, which need not be aligned.
            EXPECT_EQ(std::uint16_t {record.m_version}, 0);
            const auto roots = record.getMapRoots();
            std::set<std::uint64_t> distinct(roots.begin(), roots.end());
            distinct.insert(record.getIndexAddress());
            // Four map roots and one index address: 5 in the set means that no two structures
            // share a root, and the next check that none was left at 0.
            EXPECT_EQ(distinct.size(), 5u);
            EXPECT_EQ(distinct.count(0), 0u);
            for (std::uint8_t byte : record.m_reserved) {
                EXPECT_EQ(byte, 0);
            }
            std::uint64_t size = 0;
            ASSERT_TRUE(bench.fixture()->isAddressValid(bench.factory().getAddress(), 0, &size));
            // 2 bytes of version, 4 roots of 8, the index address of 8 and 32 reserved bytes: 2 +
            // 32 + 8 + 32 = 74.
            EXPECT_EQ(size, 74u);
            EXPECT_EQ(bench.factory().getClassIndex().size(), 0u);
            // The catalogue key of the factory is part of the file format.
            EXPECT_EQ(get_type_name<ClassFactory>(), "tvx::object_model::ClassFactory");
        }

        // Pins the layout byte by byte, apart from the accessors. A field moved or resized in the
        // record would leave the accessors agreeing with each other while stored prefixes could no
        // longer be read.
        TEST_F(ClassFactoryTest, RecordFieldsSitAtTheirOffsets)
        {
            ClassBench bench;
            const auto &record = *bench.factory().getData();
            const auto *bytes = reinterpret_cast<const unsigned char *>(&record);
            // Puts a 64-bit value together from single bytes, lowest first: bytes 10 02 followed
            // by six zeros give 0x0210. Going by bytes also avoids a misaligned load, as the roots
            // begin at offset 2.
            auto at = [&](std::size_t offset) {
                std::uint64_t value = 0;
                for (std::size_t i = 0; i < 8; ++i) {
                    value |= std::uint64_t {bytes[offset + i]} << (8 * i);
                }
                return value;
            };
            EXPECT_EQ(bytes[0] | (bytes[1] << 8), 0);
            const auto roots = record.getMapRoots();
            for (std::size_t variant = 0; variant < roots.size(); ++variant) {
                // The four roots lie at offsets 2, 10, 18 and 26, in variant order, which puts the
                // index address at 34.
                EXPECT_EQ(at(2 + 8 * variant), roots[variant]) << variant;
            }
            EXPECT_EQ(at(34), bench.factory().getClassIndex().getAddress());
            // The reserved tail, offsets 42 to 73, must be written as zeros and not left with
            // whatever the memory held.
            for (std::size_t offset = 42; offset < 74; ++offset) {
                EXPECT_EQ(bytes[offset], 0) << offset;
            }
        }

        TEST_F(ClassFactoryTest, FirstUseCreatesTheClassAndRegistersItsKeys)
        {
            ClassBench bench;
            auto &factory = bench.factory();
            MemoType point("cfa.Point");
            MemoType typed("cfa.Typed", "cfa-typed-1");
            // Neither look-up may create anything: the address is 0 and the class null until
            // getOrCreateType() runs.
            EXPECT_EQ(factory.tryFindClassPtr(point, nullptr), 0u);
            EXPECT_EQ(factory.tryGetExistingType(point), nullptr);

            const auto cls = factory.getOrCreateType(point);
            ASSERT_TRUE(cls);
            EXPECT_EQ(cls->getName(), "Point");
            EXPECT_EQ(cls->tryGetModuleName(), std::optional<std::string>("cfa"));
            EXPECT_EQ(cls->getTypeId(), std::nullopt);
            EXPECT_EQ(objectRefsOf(*cls), 1u);
            const std::uint64_t address = cls->getAddress();
            // Without a type id the class is entered under variant 1 alone, with the key
            // "cls:Point.pkg:cfa".
            EXPECT_EQ(registered(factory, point, nullptr), (std::vector<std::uint64_t>{0, address, 0, 0}));
            EXPECT_TRUE(factory.exists(*cls));
            EXPECT_EQ(factory.getClassIndex().size(), 1u);

            // Found again without a second reference or record.
            EXPECT_EQ(factory.getOrCreateType(point), cls);
            EXPECT_EQ(factory.getExistingType(point), cls);
            EXPECT_EQ(factory.getTypeByPtr(address).m_class, cls);
            EXPECT_EQ(factory.getTypeByClassRef(factory.getClassRef(address)).m_class, cls);
            EXPECT_EQ(factory.getLangType(*cls).get(), point.m_type);
            EXPECT_EQ(objectRefsOf(*cls), 1u);

            const auto with_id = factory.getOrCreateType(typed);
            const std::uint64_t typed_address = with_id->getAddress();
            EXPECT_EQ(with_id->getTypeId(), std::optional<std::string>("cfa-typed-1"));
            // A type id adds a key, not a record: both variants lead to one address. The index
            // counts records, hence 2 after two classes although three keys are now registered.
            EXPECT_EQ(registered(factory, typed, "cfa-typed-1"),
                      (std::vector<std::uint64_t>{typed_address, typed_address, 0, 0}));
            EXPECT_EQ(factory.getClassIndex().size(), 2u);
        }

        // Options are read from the type when its class is created. The two types carry
        // complementary settings, so an option that landed in the wrong place would show up on one
        // of them.
        TEST_F(ClassFactoryTest, TypeOptionsBecomeClassOptions)
        {
            ClassBench bench;
            MemoType single("cfo.Single", nullptr, {}, true);
            MemoType guarded("cfo.Guarded", nullptr, {MemoOptions::NO_DEFAULT_TAGS, MemoOptions::ACCESS_CONTROL});
            const auto s = bench.factory().getOrCreateType(single);
            EXPECT_TRUE(s->isSingleton());
            EXPECT_FALSE(s->isNoDefaultTags());
            EXPECT_FALSE(s->hasOwnAccessControl());
            EXPECT_FALSE(s->isAccessControl());
            const auto g = bench.factory().getOrCreateType(guarded);
            EXPECT_FALSE(g->isSingleton());
            EXPECT_TRUE(g->isNoDefaultTags());
            EXPECT_TRUE(g->hasOwnAccessControl());
            EXPECT_TRUE(g->isAccessControl());
        }

        TEST_F(ClassFactoryTest, ReadOnlyPrefixesFindButNeverCreate)
        {
            ClassBench bench;
            MemoType stored("cfr.Stored");
            MemoType absent("cfr.Absent");
            const std::uint64_t address = bench.factory().getOrCreateType(stored)->getAddress();
            bench.commit();

            auto reader = bench.openReader();
            auto &factory = getClassFactory(*reader);
            // A miss in a read-only prefix returns null and leaves both caches empty, so no
            // binding to a missing class is remembered.
            EXPECT_EQ(factory.tryGetOrCreateType(absent), nullptr);
            EXPECT_EQ(factory.getTypeCacheSize(), 0u);
            EXPECT_EQ(factory.getClassCacheSize(), 0u);
            // The two throwing forms differ in kind: asking to create fails because of the
            // prefix's access type, asking for an existing class fails because there is none.
            EXPECT_EQ(test::descOf<AccessTypeException>([&] { factory.getOrCreateType(absent); }),
                      "Unable to update the read-only prefix: " + reader->getPrefix().getName() + "\n");
            EXPECT_EQ(test::descOf<InputException>([&] { factory.getExistingType(absent); }),
                      "Class not found: Absent\n");

            // Despite its name this works in a read-only prefix, because the stored class is
            // looked for before creation is considered.
            const auto found = factory.getOrCreateType(stored);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->getAddress(), address);
            EXPECT_EQ(factory.tryGetExistingType(stored), found);
            EXPECT_EQ(factory.getLangType(*found).get(), stored.m_type);
        }

        TEST_F(ClassFactoryTest, AfterCommitAndDetachTheStoredMapsAreReadAfresh)
        {
            ClassBench bench;
            MemoType before("cfd.Before");
            MemoType after("cfd.After", "cfd-after");
            const auto first = bench.factory().getOrCreateType(before);
            bench.commit();
            // detach() lets go of the mapped maps, index and record. The committed state must be
            // reachable again on the next look-up, and `first`, opened before, must still be
            // usable as an argument to exists().
            bench.factory().detach();
            EXPECT_EQ(bench.factory().tryFindClassPtr(before, nullptr), first->getAddress());
            EXPECT_TRUE(bench.factory().exists(*first));
            // Creation after a detach has to extend the stored maps rather than start from an
            // empty view of them, which the index size of 2 confirms.
            const auto second = bench.factory().getOrCreateType(after);
            EXPECT_EQ(bench.factory().tryFindClassPtr(after, "cfd-after"), second->getAddress());
            EXPECT_EQ(bench.factory().getClassIndex().size(), 2u);
        }

        TEST_F(ClassFactoryTest, AccessControlTravelsFromTheTypeToTheClass)
        {
            ClassBench bench;
            MemoType plain("cfac.Plain");
            MemoType guarded("cfac.Guarded", nullptr, MemoOptions::ACCESS_CONTROL);
            const auto open_class = bench.factory().getOrCreateType(plain);
            // A null type is accepted and changes nothing, and a type without the option does not
            // change the class either. The call carries the option over where it is present.
            applyAccessControlFlag(*open_class, nullptr);
            applyAccessControlFlag(*open_class, plain);
            EXPECT_FALSE(open_class->hasOwnAccessControl());
            EXPECT_FALSE(open_class->isAccessControl());
            applyAccessControlFlag(*open_class, guarded);
            EXPECT_TRUE(open_class->hasOwnAccessControl());
            EXPECT_TRUE(open_class->isAccessControl());

            // The runtime flag of a derived type's class reaches its base class.
            MemoType base("cfac.Base");
            DerivedMemoType derived("cfac.Derived", base);
            // Replaces the registered decoration in place through the returned reference, since
            // DerivedMemoType passes no options. It has to happen before the class is created,
            // which is when the option is read.
            PyToolkit::getTypeManager().getMemoTypeDecoration(derived.m_type) =
                MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, MemoOptions::ACCESS_CONTROL, nullptr, {});
            const auto derived_class = bench.factory().getOrCreateType(derived.m_type);
            // The derived class owns the option. The base reports isAccessControl() but not
            // hasOwnAccessControl(), so the two queries must be kept apart: one is the effective
            // state, the other the class's own setting.
            EXPECT_TRUE(derived_class->hasOwnAccessControl());
            EXPECT_TRUE(derived_class->tryGetBaseClass()->isAccessControl());
            EXPECT_FALSE(derived_class->tryGetBaseClass()->hasOwnAccessControl());
        }

        TEST_F(ClassFactoryTest, ATypeIdIsNeverMatchedByName)
        {
            ClassBench bench;
            auto &factory = bench.factory();
            // `plain` ends with the lambda, but the factory still holds the type, so the types
            // made later cannot be given its address and be mistaken for it in the type cache.
            const std::uint64_t plain_address = [&] {
                MemoType plain("cft.Thing");
                return factory.getOrCreateType(plain)->getAddress();
            }();
            MemoType typed("cft.Thing", "cft-thing");
            // The name and module match the class stored above, yet a type with an id is looked up
            // by that id only and finds nothing.
            EXPECT_EQ(factory.tryFindClassPtr(typed, "cft-thing"), 0u);
            EXPECT_EQ(factory.tryGetExistingType(typed), nullptr);
            EXPECT_EQ(test::descOf<InputException>([&] { factory.getExistingType(typed); }),
                      "Class not found: Thing\n");
            const auto second = factory.getOrCreateType(typed);
            EXPECT_NE(second->getAddress(), plain_address);

            // Without type ids, one name and module is one class.
            MemoType again("cft.Thing");
            // Two records now sit under the key "cls:Thing.pkg:cft", as the typed class is entered
            // by name as well. Equal keys are kept and the earliest is found, so a type without an
            // id still reaches the first class.
            EXPECT_EQ(factory.getOrCreateType(again)->getAddress(), plain_address);
            EXPECT_EQ(factory.getClassIndex().size(), 2u);
        }

        TEST_F(ClassFactoryTest, ABaseClassIsCreatedFirstAndReopenedWithItsDerivedClass)
        {
            ClassBench bench;
            MemoType base("cfb.Base");
            DerivedMemoType derived("cfb.Derived", base);
            auto &factory = bench.factory();
            // Only the derived type is handed in. Its memo base is found through the plain user
            // class in between and gets a class of its own, bound to its type, which the next
            // look-up finds without creating.
            const auto cls = factory.getOrCreateType(derived.m_type);
            const auto base_class = factory.tryGetExistingType(base);
            ASSERT_TRUE(base_class);
            EXPECT_EQ(cls->tryGetBaseClass(), base_class);
            EXPECT_EQ(cls->getNumBases(), 1u);
            EXPECT_TRUE(cls->isBaseClass(*base_class));
            // The base is allocated first, because the derived class refers to it. In this new
            // fixture that gives it the lower address.
            EXPECT_LT(base_class->getAddress(), cls->getAddress());
            EXPECT_EQ(factory.getLangType(*base_class).get(), base.m_type);

            // Opening the derived class opens its base through the prefix's factory.
            bench.commit();
            auto reader = bench.openReader();
            auto &factory_there = getClassFactory(*reader);
            // Opened by address, with no type given and nothing cached. The base comes in with it,
            // so the class cache grows by 2, and both classes are bound to their registered types
            // by name.
            const auto item = factory_there.getTypeByPtr(cls->getAddress());
            ASSERT_TRUE(item.m_class->tryGetBaseClass());
            EXPECT_EQ(item.m_class->tryGetBaseClass()->getAddress(), base_class->getAddress());
            EXPECT_EQ(item.m_class->getNumBases(), 1u);
            EXPECT_EQ(item.m_lang_type.get(), derived.m_type.m_type);
            EXPECT_EQ(factory_there.getClassCacheSize(), 2u);
            EXPECT_EQ(factory_there.getLangType(*item.m_class->tryGetBaseClass()).get(), base.m_type);
        }

        TEST_F(ClassFactoryTest, RollbackForgetsWhatWasBoundSinceTheFlush)
        {
            ClassBench bench;
            auto &factory = bench.factory();
            MemoType kept("cfrb.Kept");
            MemoType dropped("cfrb.Dropped");
            const auto kept_class = factory.getOrCreateType(kept);
            // Draws the line for the rollback below: what is bound by now is permanent as far as
            // the factory is concerned, while `dropped` comes after it.
            factory.flush();
            const Py_ssize_t before = dropped.refs();
            const auto dropped_class = factory.getOrCreateType(dropped);
            EXPECT_GT(dropped.refs(), before);
            factory.rollback();
            EXPECT_EQ(dropped.refs(), before);
            EXPECT_EQ(factory.getTypeCacheSize(), 1u);
            EXPECT_EQ(factory.getClassCacheSize(), 1u);
            // The test's pointer keeps the dropped Class object alive, but the factory no longer
            // has it cached, so asking for its type is an error and not an empty answer.
            EXPECT_THROW(factory.getLangType(*dropped_class), InternalException);
            EXPECT_EQ(factory.getLangType(*kept_class).get(), kept.m_type);
            EXPECT_EQ(factory.tryGetExistingType(kept), kept_class);
        }

        // Only compared by the fixtures, never reached.
        AtomicContext *fakeContext(void *marker) { return reinterpret_cast<AtomicContext *>(marker); }

        std::vector<std::string> classNamesOf(const ClassFactory &factory)
        {
            std::vector<std::string> names;
            // Names arrive in the order of the variant-1 keys, not of creation: with Kept made
            // before Dropped the result is still {"Dropped", "Kept"}.
            factory.forAll([&](const Class &class_) { names.push_back(class_.getName()); });
            return names;
        }

        TEST_F(ClassFactoryTest, AClassMadeBeforeACancelledSectionStaysTheOneClass)
        {
            test::TempDir dir("tvx-cf-atomic");
            MemoType kept("cfat.Kept");
            MemoType dropped("cfat.Dropped");
            std::uint64_t kept_address = 0;
            {
                Workspace workspace(dir.path().string(), {}, {}, {}, {}, initializer());
                workspace.open(PrefixName("p"), AccessType::READ_WRITE, false);
                auto fixture = workspace.getCurrentFixture();
                auto &factory = getClassFactory(*fixture);
                // Commits the empty factory first, so that the class made next belongs to an open
                // transaction with nothing of it stored yet.
                workspace.commit();

                // Made in the open transaction, before the section.
                const auto kept_class = factory.getOrCreateType(kept);
                kept_class->addField("x", 0);
                // Gives the schema a value made before the section: type 4 at FieldID(1). It has
                // to survive the cancel and, further down, the reopening.
                kept_class->addToSchema(FieldID(1), 2, 4);
                kept_address = kept_class->getAddress();

                auto *ctx = fakeContext(&kept_address);
                // preAtomic() runs ahead of the outermost beginAtomic(). The factory is flushed at
                // this point, so `kept` no longer counts as pending when the section is cancelled.
                workspace.preAtomic();
                workspace.beginAtomic(ctx);
                factory.getOrCreateType(dropped)->addField("y", 0);
                // Changes a class that is older than the section. The cancel must take back this
                // field while leaving the class, its binding and its field x in place.
                kept_class->addField("lost", 0);
                workspace.cancelAtomic(ctx);
                EXPECT_TRUE(kept_class->findField("lost").first.isEmpty());
                EXPECT_EQ(pairsOfField(*kept_class, "x"), (std::vector<std::uint32_t> {1, 65}));
                // The cells the cancel freed go to the next name, which owns them alone.
                kept_class->addField("w", 0);
                EXPECT_EQ(pairsOfField(*kept_class, "w"), (std::vector<std::uint32_t> {2, 129}));
                EXPECT_EQ(kept_class->getMember(FieldID(2)).m_name, "w");

                EXPECT_EQ(factory.tryGetExistingType(kept), kept_class);
                EXPECT_EQ(factory.getOrCreateType(kept), kept_class);
                EXPECT_EQ(factory.tryGetTypeByPtr(kept_address).m_class, kept_class);
                EXPECT_EQ(factory.getLangType(*kept_class).get(), kept.m_type);
                EXPECT_EQ(objectRefsOf(*kept_class), 1u);
                EXPECT_EQ(pairsOfField(*kept_class, "x"), (std::vector<std::uint32_t> {1, 65}));
                // The schema's counts of the transaction before the section stay.
                EXPECT_EQ(kept_class->getSchema().getPrimaryType(FieldID(1)), 4u);
                // The class of the section is gone; the type makes a new one.
                EXPECT_EQ(factory.tryGetExistingType(dropped), nullptr);
                EXPECT_EQ(classNamesOf(factory), (std::vector<std::string> {"Kept"}));
                // The same Python type may be used again after its class was rolled back. It gets
                // a new record, and no field y may show through from the old one.
                const auto again = factory.getOrCreateType(dropped);
                EXPECT_TRUE(again->findField("y").first.isEmpty());
                EXPECT_EQ(classNamesOf(factory), (std::vector<std::string> {"Dropped", "Kept"}));
                workspace.commit();
                workspace.close(false, nullptr);
            }
            // Everything is read again from files here, so what held above for cached objects is
            // now checked for what was committed.
            Workspace workspace(dir.path().string(), {}, {}, {}, {}, initializer());
            workspace.open(PrefixName("p"), AccessType::READ_WRITE, false);
            auto &factory = getClassFactory(*workspace.getCurrentFixture());
            EXPECT_EQ(classNamesOf(factory), (std::vector<std::string> {"Dropped", "Kept"}));
            // getExistingType() throws instead of creating, so a class that was not stored cannot
            // be covered up by a new one.
            const auto kept_class = factory.getExistingType(kept);
            EXPECT_EQ(kept_class->getAddress(), kept_address);
            EXPECT_EQ(objectRefsOf(*kept_class), 1u);
            EXPECT_EQ(pairsOfField(*kept_class, "x"), (std::vector<std::uint32_t> {1, 65}));
            EXPECT_EQ(pairsOfField(*kept_class, "w"), (std::vector<std::uint32_t> {2, 129}));
            EXPECT_TRUE(kept_class->findField("lost").first.isEmpty());
            EXPECT_EQ(kept_class->getSchema().getPrimaryType(FieldID(1)), 4u);
            workspace.close(false, nullptr);
        }

        TEST_F(ClassFactoryTest, NestedSectionsForgetOnlyTheClassesTheyMade)
        {
            test::TempDir dir("tvx-cf-nested");
            MemoType before("cfns.Before"), outer("cfns.Outer"), kept_inner("cfns.KeptInner"),
                dropped_inner("cfns.DroppedInner");
            Workspace workspace(dir.path().string(), {}, {}, {}, {}, initializer());
            workspace.open(PrefixName("p"), AccessType::READ_WRITE, false);
            auto &factory = getClassFactory(*workspace.getCurrentFixture());
            workspace.commit();
            // One element per section. Only the addresses matter, and they must differ for the
            // three sections to be told apart.
            int markers[3] = {};
            const auto before_class = factory.getOrCreateType(before);

            workspace.preAtomic();
            workspace.beginAtomic(fakeContext(&markers[0]));
            const auto outer_class = factory.getOrCreateType(outer);
            workspace.beginAtomic(fakeContext(&markers[1]));
            const auto kept_class = factory.getOrCreateType(kept_inner);
            // Ends the section by approval. Its class is not permanent yet: it passes to the
            // enclosing section and shares that section's fate.
            workspace.endAtomic(fakeContext(&markers[1]));
            workspace.beginAtomic(fakeContext(&markers[2]));
            factory.getOrCreateType(dropped_inner);
            // Sits at the same depth as the approved section before it. Forgetting by depth must
            // not reach KeptInner, which moved out to the enclosing level when its own section
            // ended.
            workspace.cancelAtomic(fakeContext(&markers[2]));

            // The inner cancel drops its own class only.
            EXPECT_EQ(factory.tryGetExistingType(dropped_inner), nullptr);
            EXPECT_EQ(factory.tryGetExistingType(outer), outer_class);
            EXPECT_EQ(factory.tryGetExistingType(kept_inner), kept_class);
            EXPECT_EQ(classNamesOf(factory), (std::vector<std::string> {"Before", "KeptInner", "Outer"}));

            // The outer one drops what it and its approved inner section made.
            workspace.cancelAtomic(fakeContext(&markers[0]));
            EXPECT_EQ(factory.tryGetExistingType(outer), nullptr);
            EXPECT_EQ(factory.tryGetExistingType(kept_inner), nullptr);
            EXPECT_EQ(factory.tryGetExistingType(before), before_class);
            EXPECT_EQ(classNamesOf(factory), (std::vector<std::string> {"Before"}));
            // Names and look-ups could be right with stale entries left behind, so both cache
            // sizes are checked as well: one class and one type, those of Before.
            EXPECT_EQ(factory.getClassCacheSize(), 1u);
            EXPECT_EQ(factory.getTypeCacheSize(), 1u);
            workspace.commit();
            workspace.close(false, nullptr);
        }

        // A workspace over the root with the object model; sections begin as the
        // module begins them.
        struct SectionWorkspace
        {
            explicit SectionWorkspace(const test::TempDir &dir)
                : m_ws(std::make_shared<Workspace>(dir.path().string(), std::nullopt, std::nullopt, std::nullopt,
                                                   std::nullopt, initializer()))
            {
                m_ws->open(PrefixName("p"), AccessType::READ_WRITE, false);
            }
            ~SectionWorkspace() { m_ws->close(false, nullptr); }

            // The caller ends the section with approve() or cancel(). With several open, the
            // innermost has to be ended first.
            std::unique_ptr<AtomicContext> begin() { return std::make_unique<AtomicContext>(m_ws, AtomicContext::lock()); }
            swine_ptr<Fixture> fixture() { return m_ws->getCurrentFixture(); }
            // The reference outlives the temporary fixture pointer because the workspace keeps its
            // fixture. It must not be used once the workspace is closed.
            ClassFactory &factory() { return getClassFactory(*fixture()); }

            std::shared_ptr<Workspace> m_ws;
        };

        // The name of every location the class lists; each location once.
        std::map<std::uint32_t, std::string> cellsOf(const Class &class_)
        {
            std::map<std::uint32_t, std::string> cells;
            for (const auto &[name, member_id] : class_.getMembers()) {
                for (const auto &[field_id, fidelity] : member_id) {
                    // emplace() reports false for a location already in the map, which means two
                    // names own one cell. The check after it goes the other way, from the location
                    // back to the name, so both directions must agree.
                    EXPECT_TRUE(cells.emplace(field_id.getValue(), name).second) << name << " shares a cell";
                    const auto member = class_.tryGetMember(field_id);
                    EXPECT_TRUE(member && member->m_name == name) << name;
                }
            }
            return cells;
        }

        TEST_F(ClassFactoryTest, AClassFirstOpenedInACancelledSectionStaysTheOneClass)
        {
            test::TempDir dir("tvx-cf-opened");
            MemoType stored("cfop.Stored");
            {
                SectionWorkspace ws(dir);
                // Stores the class in a workspace that is then closed. The next one therefore has
                // to open it from its record, which is what sets this case apart from a class
                // created before or inside a section.
                ws.factory().getOrCreateType(stored)->addField("x", 0);
                ws.m_ws->commit();
            }
            std::uint64_t address = 0;
            {
                SectionWorkspace ws(dir);
                auto section = ws.begin();
                // Opened from its record inside the section and held past it, as
                // an object loaded there holds its class.
                const auto opened = ws.factory().getOrCreateType(stored);
                address = opened->getAddress();
                opened->addField("lost", 0);
                // The record is older than the section, so the cancel may undo the field but must
                // leave the class cached. Were it dropped, the next look-up would open a second
                // Class over the same record beside the one held in `opened`.
                section->cancel();
                EXPECT_TRUE(opened->findField("lost").first.isEmpty());
                EXPECT_EQ(ws.factory().getOrCreateType(stored), opened);
                EXPECT_EQ(ws.factory().tryGetTypeByPtr(address).m_class, opened);
                opened->addField("w", 0);
                EXPECT_EQ(pairsOfField(*opened, "x"), (std::vector<std::uint32_t> {1, 65}));
                EXPECT_EQ(pairsOfField(*opened, "w"), (std::vector<std::uint32_t> {2, 129}));
                // Called for the checks inside it; the map it returns is not needed.
                cellsOf(*opened);
                ws.m_ws->commit();
            }
            SectionWorkspace ws(dir);
            const auto reopened = ws.factory().getExistingType(stored);
            EXPECT_EQ(reopened->getAddress(), address);
            EXPECT_EQ(pairsOfField(*reopened, "x"), (std::vector<std::uint32_t> {1, 65}));
            EXPECT_EQ(pairsOfField(*reopened, "w"), (std::vector<std::uint32_t> {2, 129}));
            EXPECT_TRUE(reopened->findField("lost").first.isEmpty());
            EXPECT_EQ(objectRefsOf(*reopened), 1u);
        }

        TEST_F(ClassFactoryTest, ThreeLevelsOfSectionsKeepWhatEveryEnclosingLevelApproved)
        {
            // The packed rows each level adds to a class with 7: the members
            // matrix's row index moves at its 9th, 17th and 33rd row.
            constexpr unsigned ROWS[3] = {2, 8, 16};
            // Fields of this fidelity take one cell each, 21 to a row, so the rows above become
            // 42, 168 and 336 fields.
            constexpr unsigned PACKED_FIELD = 2, CELLS = 21;
            MemoType kept("cf3.Kept");
            // MemoType cannot be copied; the elements are built in place from the braced
            // initialisers. The three types are reused for all eight rounds, each on a directory
            // of its own.
            MemoType made[3] = {MemoType("cf3.Made1"), MemoType("cf3.Made2"), MemoType("cf3.Made3")};
            // Takes every combination. For 5, binary 101, levels 1 and 3 approve and level 2
            // cancels: the class then returns to its state at the start of level 2, and of the
            // three classes made inside only the first remains.
            for (unsigned approvals = 0; approvals < 8; ++approvals) {
                // Bit k: level k + 1 is approved; the innermost ends first.
                SCOPED_TRACE(approvals);
                test::TempDir dir("tvx-cf-levels");
                std::map<std::uint32_t, std::string> expected;
                std::uint64_t address = 0;
                {
                    SectionWorkspace ws(dir);
                    auto &factory = ws.factory();
                    const auto type = factory.getOrCreateType(kept);
                    address = type->getAddress();
                    for (unsigned p = 0; p < 7 * CELLS; ++p) {
                        type->addField(("p" + std::to_string(p)).c_str(), PACKED_FIELD);
                    }
                    ws.m_ws->commit();
                    std::map<std::uint32_t, std::string> at_begin[3];
                    std::unique_ptr<AtomicContext> sections[3];
                    for (unsigned level = 0; level < 3; ++level) {
                        // Taken just before the section begins, as this is the state a cancel of
                        // the level must restore.
                        at_begin[level] = cellsOf(*type);
                        sections[level] = ws.begin();
                        factory.getOrCreateType(made[level]);
                        type->addField(("f" + std::to_string(level)).c_str(), 0);
                        // These fill the packed rows, while the f field above, of fidelity 0,
                        // takes its two cells elsewhere. Both kinds of storage are thus changed at
                        // each level.
                        for (unsigned p = 0; p < ROWS[level] * CELLS; ++p) {
                            type->addField(("l" + std::to_string(level) + "_" + std::to_string(p)).c_str(),
                                           PACKED_FIELD);
                        }
                    }
                    expected = cellsOf(*type);
                    // The test compares before it decrements, so the unsigned counter runs 2, 1, 0
                    // and stops, innermost level first.
                    for (unsigned level = 3; level-- > 0;) {
                        if (approvals & (1u << level)) {
                            sections[level]->approve();
                        } else {
                            sections[level]->cancel();
                            // Cancelling a level also discards what deeper, already approved
                            // levels added, so the expectation goes back to the snapshot however
                            // those ended. An approval leaves it as it is.
                            expected = at_begin[level];
                        }
                        EXPECT_EQ(cellsOf(*type), expected) << "after level " << level + 1;
                    }
                    // A level's class stays when it and every enclosing level approved.
                    bool kept_so_far = true;
                    for (unsigned level = 0; level < 3; ++level) {
                        kept_so_far = kept_so_far && (approvals & (1u << level));
                        EXPECT_EQ(factory.tryGetExistingType(made[level]) != nullptr, kept_so_far) << level;
                    }
                    EXPECT_EQ(factory.getOrCreateType(kept), type);
                    // A field after the sections takes a cell nobody holds.
                    type->addField("after", 0);
                    const auto cells = cellsOf(*type);
                    // The field has fidelity 0 and so adds two cells. cellsOf() would have failed
                    // had either still belonged to a name from a cancelled section; a lost or
                    // surplus cell shows in the count.
                    EXPECT_EQ(cells.size(), expected.size() + 2);
                    expected = cells;
                    ws.m_ws->commit();
                }
                SectionWorkspace ws(dir);
                const auto reopened = ws.factory().getExistingType(kept);
                EXPECT_EQ(reopened->getAddress(), address);
                // Compares the complete layout after reopening, so a row index that was right in
                // memory but stored wrongly is caught here.
                EXPECT_EQ(cellsOf(*reopened), expected);
                bool kept_so_far = true;
                for (unsigned level = 0; level < 3; ++level) {
                    kept_so_far = kept_so_far && (approvals & (1u << level));
                    EXPECT_EQ(ws.factory().tryGetExistingType(made[level]) != nullptr, kept_so_far) << level;
                }
            }
        }

        TEST_F(ClassFactoryTest, AFailingFlushHandlerLeavesNoSectionBegun)
        {
            test::TempDir dir("tvx-cf-flushfail");
            MemoType before("cfff.Before"), inside("cfff.Inside");
            SectionWorkspace ws(dir);
            auto fixture = ws.fixture();
            bool fail = true;
            // The handler runs while a section is being started and throws as long as `fail` is
            // set, which stops begin() halfway.
            fixture->addFlushHandler([&] {
                if (fail) {
                    throw std::runtime_error("flush refused");
                }
            });
            const auto before_class = ws.factory().getOrCreateType(before);
            before_class->addField("x", 0);
            EXPECT_THROW(ws.begin(), std::runtime_error);
            // Four separate traces of a begun section must all be gone: the workspace's list of
            // contexts, the fixture's two depths and the owner relation. A depth left at 1 would
            // make later bindings look as if made inside a section.
            EXPECT_TRUE(ws.m_ws->getAtomicContexts().empty());
            EXPECT_EQ(fixture->getAtomicContextDepth(), 0u);
            EXPECT_EQ(fixture->getAtomicDepth(), 0u);
            EXPECT_EQ(AtomicContext::getOwnerRelation(), AtomicContext::NO_OWNER);

            fail = false;
            // A proper section straight after the failed one. Its cancel must undo what was made
            // inside it alone, so the class and field from before the failed start stay.
            auto section = ws.begin();
            ws.factory().getOrCreateType(inside);
            before_class->addField("y", 0);
            section->cancel();
            EXPECT_EQ(ws.factory().tryGetExistingType(before), before_class);
            EXPECT_EQ(ws.factory().tryGetExistingType(inside), nullptr);
            EXPECT_EQ(pairsOfField(*before_class, "x"), (std::vector<std::uint32_t> {1, 65}));
            EXPECT_TRUE(before_class->findField("y").first.isEmpty());
            ws.m_ws->commit();
        }

        TEST_F(ClassFactoryTest, ClosingInsideASectionKeepsWhatCameBeforeIt)
        {
            test::TempDir dir("tvx-cf-close");
            MemoType before("cfcl.Before"), inside("cfcl.Inside");
            {
                SectionWorkspace ws(dir);
                ws.m_ws->commit();
                ws.factory().getOrCreateType(before)->addField("x", 0);
                auto section = ws.begin();
                ws.factory().getOrCreateType(inside);
                ws.factory().getOrCreateType(before)->addField("y", 0);
                // The defunct close rolls the section back, then commits.
                ws.m_ws->close(true, nullptr);
                // The workspace is already closed and the section rolled back, so the approval
                // comes too late and must not bring anything back. The SectionWorkspace destructor
                // then closes once more.
                section->approve();
            }
            SectionWorkspace ws(dir);
            const auto reopened = ws.factory().getExistingType(before);
            EXPECT_EQ(pairsOfField(*reopened, "x"), (std::vector<std::uint32_t> {1, 65}));
            EXPECT_TRUE(reopened->findField("y").first.isEmpty());
            EXPECT_EQ(ws.factory().tryGetExistingType(inside), nullptr);
        }

        TEST_F(ClassFactoryTest, AReaderFindsTheFieldsOnceTheWritersRowIndexMoved)
        {
            constexpr unsigned PACKED_FIELD = 2, CELLS = 21;
            ClassBench bench;
            MemoType grown("cfrd.Grown");
            const auto writer = bench.factory().getOrCreateType(grown);
            // 7 rows of 21, that is 147 fields: two rows short of the 9th, so the reader first
            // sees the index before it moves.
            for (unsigned p = 0; p < 7 * CELLS; ++p) {
                writer->addField(("p" + std::to_string(p)).c_str(), PACKED_FIELD);
            }
            bench.commit();
            auto reader = bench.openReader();
            auto &reader_factory = reader->m_resource_manager.select<ClassFactory>();
            // Ties the factory's detach() to the fixture's, so that maps, index and classes opened
            // from the earlier state are let go and read again after the refresh.
            reader->addDetachHandler([&reader_factory] { reader_factory.detach(); });
            const auto read = reader_factory.getExistingType(grown);
            EXPECT_EQ(cellsOf(*read).size(), 7 * CELLS);
            // Rows 8 to 10: the writer's row index moves at the 9th.
            for (unsigned p = 7 * CELLS; p < 10 * CELLS; ++p) {
                writer->addField(("p" + std::to_string(p)).c_str(), PACKED_FIELD);
            }
            bench.commit();
            // True means that a newer state was taken up. The Class object stays the same one
            // across it, so pointers held by callers must show the new fields without being
            // fetched again.
            ASSERT_TRUE(reader->refresh());
            EXPECT_EQ(reader_factory.getExistingType(grown), read);
            EXPECT_EQ(cellsOf(*read), cellsOf(*writer));
            // p200 lies beyond the move: 200 = 9 * 21 + 11 puts it in the 10th row, which the
            // reader can reach only through the moved index.
            EXPECT_EQ(pairsOfField(*read, "p200"), pairsOfField(*writer, "p200"));
        }

        TEST_F(ClassFactoryTest, SchemaCellsMadeInACancelledSectionGoWithIt)
        {
            constexpr unsigned PACKED_FIELD = 2, ROWS = 12;
            test::TempDir dir("tvx-cf-schema");
            MemoType counted("cfsc.Counted");
            // Reads one column over all 12 rows; 0 stands for a cell without a type. The columns
            // 1, 2 and 3 get the types 4, 5 and 6, so a leftover value tells which step it came
            // from.
            auto primaryTypes = [](Class &type, unsigned column) {
                std::vector<unsigned> types;
                for (unsigned row = 0; row < ROWS; ++row) {
                    types.push_back(type.getSchema().getPrimaryType(FieldID::fromPosition(row, column)));
                }
                return types;
            };
            {
                SectionWorkspace ws(dir);
                const auto type = ws.factory().getOrCreateType(counted);
                type->addToSchema(FieldID::fromPosition(0, 1), PACKED_FIELD, 4);
                ws.m_ws->commit();
                auto outer = ws.begin();
                for (unsigned row = 0; row < ROWS; ++row) {
                    type->addToSchema(FieldID::fromPosition(row, 2), PACKED_FIELD, 5);
                }
                // Beginning the inner section writes the counts: the schema's row
                // index takes 12 rows and moves.
                ws.begin()->approve();
                outer->cancel();
                EXPECT_EQ(type->getSchema().getPrimaryType(FieldID::fromPosition(0, 1)), 4u);
                EXPECT_EQ(primaryTypes(*type, 2), std::vector<unsigned>(ROWS, 0));
                // Fills another column of the same 12 rows, so the row index has to grow again
                // from its restored state. Remains of the cancelled growth would show as type 5 in
                // column 2 or as gaps in column 3.
                for (unsigned row = 0; row < ROWS; ++row) {
                    type->addToSchema(FieldID::fromPosition(row, 3), PACKED_FIELD, 6);
                }
                ws.m_ws->commit();
                EXPECT_EQ(primaryTypes(*type, 3), std::vector<unsigned>(ROWS, 6));
                EXPECT_EQ(primaryTypes(*type, 2), std::vector<unsigned>(ROWS, 0));
            }
            SectionWorkspace ws(dir);
            const auto type = ws.factory().getExistingType(counted);
            EXPECT_EQ(type->getSchema().getPrimaryType(FieldID::fromPosition(0, 1)), 4u);
            EXPECT_EQ(primaryTypes(*type, 3), std::vector<unsigned>(ROWS, 6));
            EXPECT_EQ(primaryTypes(*type, 2), std::vector<unsigned>(ROWS, 0));
        }

        TEST_F(ClassFactoryTest, ForAllVisitsEveryClassOnce)
        {
            ClassBench bench;
            int calls = 0;
            bench.factory().forAll([&](const Class &) { ++calls; });
            EXPECT_EQ(calls, 0);

            MemoType a("cff.A");
            MemoType b("cff.B", "cff-b");
            MemoType a_again("cff.A");
            std::set<std::uint64_t> created;
            // Three types but two classes: a_again has the name and module of a and no type id, so
            // it meets the class of a and adds no address to the set.
            for (PyTypeObject *type : {a.m_type, b.m_type, a_again.m_type}) {
                created.insert(bench.factory().getOrCreateType(type)->getAddress());
            }
            auto reopened = bench.reopen();
            std::vector<std::string> names;
            std::set<std::uint64_t> seen;
            // The reopened factory has nothing cached and opens each class as it goes. B is
            // registered under two keys but is visited once, as the walk follows variant 1 alone.
            reopened->forAll([&](const Class &cls) {
                names.push_back(cls.getName());
                seen.insert(cls.getAddress());
            });
            EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
            EXPECT_EQ(seen, created);
        }

        TEST_F(ClassFactoryTest, TheTypeCacheHoldsAReferenceUntilRollbackOrDestruction)
        {
            MemoType held("cfh.Held");
            const Py_ssize_t before = held.refs();
            {
                ClassBench bench;
                bench.factory().getOrCreateType(held);
                const Py_ssize_t bound = held.refs();
                // The class item's share and the type cache's.
                EXPECT_EQ(bound, before + 2);
                bench.factory().flush();
                // Neither a flush nor another look-up of a bound type may take a further
                // reference, or types would leak with use.
                EXPECT_EQ(held.refs(), bound);
                bench.factory().getOrCreateType(held);
                EXPECT_EQ(held.refs(), bound);
            }
            // The bench is gone, and its factory must have returned both references, even though
            // they were flushed and hence permanent.
            EXPECT_EQ(held.refs(), before);

            ClassBench bench;
            bench.factory().getOrCreateType(held);
            // Nothing was flushed here, so the binding is still pending and the rollback returns
            // the references while the factory lives on.
            bench.factory().rollback();
            EXPECT_EQ(held.refs(), before);
        }

        // A binding kept by a caller stands while the epoch does: it names the
        // factory's own entry, which only a rollback or the factory's end takes.
        TEST_F(ClassFactoryTest, ABoundClassStandsUntilTheBindingsEpochMoves)
        {
            MemoType kept("cfe.Kept");
            MemoType dropped("cfe.Dropped");
            std::uint64_t epoch = 0;
            {
                ClassBench bench;
                auto &factory = bench.factory();
                EXPECT_EQ(factory.findBoundClass(kept), nullptr);
                const auto kept_class = factory.getOrCreateType(kept);
                factory.flush();
                // Read after the bench was built, because making a factory moves the epoch itself.
                epoch = ClassFactory::bindingsEpoch();
                // A pointer to the shared_ptr inside the type cache. Entries of an unordered_map
                // keep their place when it rehashes, so another binding cannot invalidate it;
                // erasing the entry can.
                const auto *bound = factory.findBoundClass(kept);
                ASSERT_NE(bound, nullptr);
                EXPECT_EQ(*bound, kept_class);
                // Lookups, creations and flushes leave every binding where it is.
                factory.getOrCreateType(dropped);
                factory.tryGetExistingType(kept);
                EXPECT_EQ(ClassFactory::bindingsEpoch(), epoch);
                EXPECT_EQ(factory.findBoundClass(kept), bound);
                // The rollback forgets the binding made since the flush.
                factory.rollback();
                // Moves although the entry for `kept` stayed where it was. The epoch is global and
                // coarse: a change means that a kept pointer has to be looked up again, not that
                // it has gone.
                EXPECT_NE(ClassFactory::bindingsEpoch(), epoch);
                EXPECT_EQ(factory.findBoundClass(dropped), nullptr);
                EXPECT_EQ(factory.findBoundClass(kept), bound);
                epoch = ClassFactory::bindingsEpoch();
                // A rollback that forgets nothing leaves it.
                factory.rollback();
                EXPECT_EQ(ClassFactory::bindingsEpoch(), epoch);
            }
            // The factory's end moves it, and so does a new factory.
            EXPECT_NE(ClassFactory::bindingsEpoch(), epoch);
            epoch = ClassFactory::bindingsEpoch();
            ClassBench bench;
            EXPECT_NE(ClassFactory::bindingsEpoch(), epoch);
        }

        // The cached item handed out by class reference is the one every look-up
        // shares, and stays at its place while other classes are entered (the
        // cache rehashing) without the epoch moving; a reference naming no class
        // is refused as getTypeByClassRef refuses it.
        TEST_F(ClassFactoryTest, ACachedItemByClassRefStaysWhileOthersAreEntered)
        {
            ClassBench bench;
            std::vector<std::string> names;
            // Enough classes to make the cache rehash several times while the first item's address
            // is being held.
            for (int i = 0; i < 40; ++i) {
                names.push_back("cfk.Kept" + std::to_string(i));
            }
            std::vector<std::unique_ptr<MemoType>> types;
            std::vector<std::uint64_t> addresses;
            for (const auto &name : names) {
                types.push_back(std::make_unique<MemoType>(name.c_str()));
                addresses.push_back(bench.factory().getOrCreateType(*types.back())->getAddress());
            }
            bench.commit();
            auto reopened = bench.reopen();
            // Taken after reopen(), which moves the epoch. All opening and look-up from here to
            // the refused references must leave it unchanged.
            const std::uint64_t epoch = ClassFactory::bindingsEpoch();
            const std::uint32_t first_ref = reopened->getClassRef(addresses[0]);
            const ClassFactory::ClassItem &first = reopened->getCachedTypeByClassRef(first_ref);
            EXPECT_EQ(first.m_class->getAddress(), addresses[0]);
            EXPECT_EQ(first.m_lang_type.get(), types[0]->m_type);
            for (std::size_t i = 1; i < addresses.size(); ++i) {
                SCOPED_TRACE(i);
                const std::uint32_t ref = reopened->getClassRef(addresses[i]);
                const ClassFactory::ClassItem &item = reopened->getCachedTypeByClassRef(ref);
                // getTypeByClassRef() returns a copy of the item, so the classes are compared by
                // pointer. The cached form must return the same element each time, hence the
                // comparison of addresses after it.
                EXPECT_EQ(item.m_class, reopened->getTypeByClassRef(ref).m_class);
                EXPECT_EQ(item.m_lang_type.get(), types[i]->m_type);
                EXPECT_EQ(&reopened->getCachedTypeByClassRef(ref), &item);
            }
            EXPECT_EQ(reopened->getClassCacheSize(), addresses.size());
            EXPECT_EQ(&reopened->getCachedTypeByClassRef(first_ref), &first);
            EXPECT_EQ(first.m_class, reopened->getTypeByClassRef(first_ref).m_class);
            EXPECT_EQ(ClassFactory::bindingsEpoch(), epoch);

            const TypeSlotRange range = getTypeSlotAddrRange(*bench.fixture());
            // A reference is the offset in the type slot plus 1. So 0 falls just before the slot,
            // its size plus 1 lands on its end, and the largest value lies far outside it.
            for (std::uint32_t ref : {0u, static_cast<std::uint32_t>(range.second - range.first + 1), 0xFFFFFFFFu}) {
                SCOPED_TRACE(ref);
                EXPECT_EQ(test::descOf<InputException>([&] { reopened->getCachedTypeByClassRef(ref); }),
                          test::descOf<InputException>([&] { reopened->getTypeByClassRef(ref); }));
            }
            EXPECT_EQ(ClassFactory::bindingsEpoch(), epoch);

            // An entry made since the flush, with no type bound to it: the rollback
            // that takes it back moves the epoch, or a kept pointer would name it.
            auto other = bench.reopen();
            const std::uint64_t entered = ClassFactory::bindingsEpoch();
            // Enters a Class that the test opened itself, with no type. Unlike a class the factory
            // opened by a look-up, such an entry is pending and goes with the next rollback.
            other->getType(addresses[1], std::make_shared<Class>(bench.fixture(), addresses[1]));
            EXPECT_EQ(other->getClassCacheSize(), 1u);
            EXPECT_EQ(ClassFactory::bindingsEpoch(), entered);
            other->rollback();
            EXPECT_EQ(other->getClassCacheSize(), 0u);
            EXPECT_NE(ClassFactory::bindingsEpoch(), entered);
        }

        TEST_F(ClassFactoryTest, ClassAddressesMustNameALiveClassRecord)
        {
            ClassBench bench;
            MemoType some("cfx.Some");
            const auto cls = bench.factory().getOrCreateType(some);
            auto &enums = bench.fixture()->addResourceAs<EnumFactory>(bench.fixture());
            // An enum is a live record as well, but not a class record, which makes it the case
            // that a check for a mere allocation would let through.
            const auto enum_ = enums.getOrCreateEnum(EnumFullDef("Color", "cfx", {"red"}, nullptr));
            const std::uint64_t enum_address = enum_->getAddress();

            auto reopened = bench.reopen();
            const std::uint64_t unallocated = getTypeSlotAddrRange(*bench.fixture()).second - 94;
            // Four ways to miss: a record of another kind, the inside of a class record, an
            // unallocated place in the type slot, and zero. All must be refused before anything is
            // read there as a class.
            for (std::uint64_t address : {enum_address, cls->getAddress() + 8, unallocated, std::uint64_t {0}}) {
                SCOPED_TRACE(address);
                EXPECT_FALSE(reopened->tryGetTypeByPtr(address));
                EXPECT_FALSE(reopened->tryGetTypeByAddr(address, some));
                EXPECT_EQ(test::descOf<InputException>([&] { reopened->getTypeByPtr(address); }),
                          "Class not found: " + std::to_string(address) + "\n");
            }
            // getClassRef() converts an address without asking what lies there, so the enum gets a
            // reference too and the refusal has to come from the look-up.
            const std::uint32_t enum_ref = reopened->getClassRef(enum_address);
            EXPECT_FALSE(reopened->tryGetTypeByClassRef(enum_ref));
            EXPECT_EQ(test::descOf<InputException>([&] { reopened->getTypeByClassRef(enum_ref); }),
                      "Class not found: " + std::to_string(enum_address) + "\n");
            // References outside the type slot, as damaged object records hold them.
            const TypeSlotRange range = getTypeSlotAddrRange(*bench.fixture());
            for (std::uint32_t ref : {0u, static_cast<std::uint32_t>(range.second - range.first + 1), 0xFFFFFFFFu}) {
                SCOPED_TRACE(ref);
                EXPECT_FALSE(reopened->tryGetTypeByClassRef(ref));
                EXPECT_EQ(test::descOf<InputException>([&] { reopened->getTypeByClassRef(ref); }),
                          "Class not found: " + std::to_string(range.first + std::uint64_t {ref} - 1) + "\n");
            }
            // None of the refused look-ups may leave an empty item in the cache. The one after it
            // shows that the genuine address still opens.
            EXPECT_EQ(reopened->getClassCacheSize(), 0u);
            EXPECT_TRUE(reopened->tryGetTypeByClassRef(reopened->getClassRef(cls->getAddress())));
        }

        TEST_F(ClassFactoryTest, LookupsOfTypesAndItems)
        {
            ClassBench bench;
            MemoType bound("cfl.Bound");
            const auto cls = bench.factory().getOrCreateType(bound);
            auto reopened = bench.reopen();
            // Opened without a type: the type manager's type of its name is bound.
            const auto item = reopened->getTypeByPtr(cls->getAddress());
            EXPECT_EQ(item.m_lang_type.get(), bound.m_type);
            EXPECT_TRUE(reopened->hasLangType(*item.m_class));
            EXPECT_EQ(reopened->tryFindLangType(*item.m_class).get(), bound.m_type);
            EXPECT_EQ(reopened->getLangType(item).get(), bound.m_type);
            // An item without a type falls back on the type bound to its class; an item with
            // neither is refused, as there is nothing to ask.
            ClassFactory::ClassItem class_only {item.m_class, {}};
            EXPECT_EQ(reopened->getLangType(class_only).get(), bound.m_type);
            EXPECT_EQ(test::descOf<InputException>([&] { reopened->getLangType(ClassFactory::ClassItem {}); }),
                      "Class not found\n");
            EXPECT_THROW(bench.factory().tryGetOrCreateType(nullptr), std::exception);
        }

        TEST_F(ClassFactoryTest, TheMemoBaseTypeHasNoClass)
        {
            ClassBench bench;
            MemoType memo_base("tarvex.MemoBase", "tarvex-software/tarvex/MemoBase");
            // Runs both creating forms, tryGetOrCreateType() first: this type is an error even for
            // the form that otherwise returns null. The empty index shows that it is refused
            // before a record is allocated.
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(test::descOf<InputException>([&] {
                              i ? bench.factory().getOrCreateType(memo_base)
                                : bench.factory().tryGetOrCreateType(memo_base);
                          }),
                          "Cannot create MemoBase type\n");
            }
            EXPECT_EQ(bench.factory().getClassIndex().size(), 0u);
        }

        TEST_F(ClassFactoryTest, NameVariantsOfATypeMatchThoseOfItsClass)
        {
            ClassBench bench;
            MemoType typed("geo.Point", "geo-point");
            const auto cls = bench.factory().getOrCreateType(typed);
            // The variants are worked out twice, from a Python type and from a stored class. They
            // must agree key for key, or a class registered under one could not be found by the
            // other.
            for (int variant = 0; variant < 4; ++variant) {
                EXPECT_EQ(getNameVariant(typed, "geo-point", variant), getNameVariant(*cls, variant)) << variant;
            }
            EXPECT_EQ(getNameVariant(typed, "geo-point", 1), std::optional<std::string>("cls:Point.pkg:geo"));
            EXPECT_EQ(getNameVariant(typed, "", 0), std::optional<std::string>(""));
            // 4 is the first id past the valid range of 0 to 3. Variants 2 and 3 are valid and
            // merely yield no key.
            EXPECT_EQ(test::descOf<InputException>([&] { getNameVariant(typed, nullptr, 4); }),
                      "Invalid type name variant id: 4\n");
        }

        TEST_F(ClassFactoryTest, InitWithBindsTheOtherFactorysTypesToClassesThatExistHere)
        {
            ClassBench bench;
            MemoType early("cfi.Early");
            MemoType late("cfi.Late");
            const std::uint64_t address = bench.factory().getOrCreateType(early)->getAddress();
            bench.commit();
            auto reader = bench.openReader();
            // Created after the reader's state: no class there.
            bench.factory().getOrCreateType(late);
            auto &factory = getClassFactory(*reader);
            factory.initWith(bench.factory());
            // The reader has the class of `early` but not that of `late`, which is newer than its
            // state and is passed over without an error.
            EXPECT_EQ(factory.getClassCacheSize(), 1u);
            const auto item = factory.getTypeByPtr(address);
            EXPECT_EQ(item.m_lang_type.get(), early.m_type);
            // The type is bound to the class item only. The cache by type stays empty until a
            // look-up by type fills it.
            EXPECT_EQ(factory.getTypeCacheSize(), 0u);
        }

        TEST_F(ClassFactoryTest, AFixtureWithoutAFactoryHasNone)
        {
            test::FixtureBench bench;
            // The type is reported by its mangled name, in which each part follows its own length:
            // 3tvx, 12object_model, 12ClassFactory.
            EXPECT_EQ(test::descOf<InternalException>([&] { getClassFactory(*bench.m_fixture); }),
                      "Match criteria did not match any available resource for type: "
                      "N3tvx12object_model12ClassFactoryE\n");
        }

        // ---- through a workspace on real files ----

        using test::addClassFactory;

        TEST_F(ClassFactoryTest, AViewsFixtureTakesOverTheHeadsBindings)
        {
            test::TempDir dir("tvx-cfv");
            MemoType seen("cfv.Seen");
            Workspace workspace(dir.path().string(), {}, {}, {}, {}, addClassFactory);
            workspace.open(PrefixName("v"), AccessType::READ_WRITE, false);
            const auto cls = getClassFactory(*workspace.getCurrentFixture()).getOrCreateType(seen);
            const std::uint64_t address = cls->getAddress();
            ASSERT_TRUE(workspace.commit());
            auto view = workspace.getWorkspaceHeadView();
            auto &factory = getClassFactory(*view->getCurrentFixture());
            // Bound before anything was asked of the view.
            EXPECT_EQ(factory.getClassCacheSize(), 1u);
            const auto item = factory.getTypeByPtr(address);
            EXPECT_EQ(item.m_lang_type.get(), seen.m_type);
            EXPECT_TRUE(factory.hasLangType(*item.m_class));
            workspace.close(false, nullptr);
        }

        // Name and type id per row, shared by parent and child so that both register the same
        // types in the same order. The parent creates classes for the first two rows; the last
        // stands for a type without one.
        const char *const CHILD_TYPES[][2] = {{"cfp.Plain", nullptr}, {"cfp.Typed", "cfp-typed"}, {"cfp.Never", nullptr}};

        // Run by the test below in a fresh process: registers the memo types, opens
        // the prefix read-only and binds every known type as an opening does.
        TEST_F(ClassFactoryTest, DISABLED_ChildBindsExistingClasses)
        {
            const char *root = std::getenv("TVX_CF_ROOT");
            ASSERT_NE(root, nullptr);
            std::vector<std::unique_ptr<MemoType>> types;
            for (const auto &row : CHILD_TYPES) {
                types.push_back(std::make_unique<MemoType>(row[0], row[1]));
            }
            {
                Workspace workspace(root, {}, {}, {}, {}, addClassFactory);
                workspace.open(PrefixName("p"), AccessType::READ_ONLY);
                auto &factory = getClassFactory(*workspace.getCurrentFixture());
                // Look-ups only, as the prefix is read-only: types without a stored class are
                // passed over with a null result.
                PyToolkit::getTypeManager().forAllMemoTypes([&](PyTypeObject *type) { factory.tryGetExistingType(type); });
                for (const auto &type : types) {
                    const auto cls = factory.tryGetExistingType(*type);
                    // One line per type, such as "class Plain <address> 1", or "class Never none
                    // 0". The last figure tells whether the class is bound to this very type
                    // object, and && keeps getLangType() away from a null class.
                    std::cout << "class " << _PyType_Name(type->m_type) << " "
                              << (cls ? std::to_string(cls->getAddress()) : "none") << " "
                              << (cls && factory.getLangType(*cls).get() == type->m_type) << "\n";
                }
                std::cout.flush();
                workspace.close(false, nullptr);
            }
        }

        TEST_F(ClassFactoryTest, AFreshProcessBindsTheClassesStoredBefore)
        {
            test::TempDir dir("tvx-cf");
            std::vector<std::string> expected;
            {
                std::vector<std::unique_ptr<MemoType>> types;
                for (const auto &row : CHILD_TYPES) {
                    types.push_back(std::make_unique<MemoType>(row[0], row[1]));
                }
                Workspace workspace(dir.path().string(), {}, {}, {}, {}, addClassFactory);
                workspace.open(PrefixName("p"), AccessType::READ_WRITE, false);
                auto &factory = getClassFactory(*workspace.getCurrentFixture());
                // Stops at 2 on purpose, leaving the third row without a class; its expected line
                // is added by hand after the loop.
                for (std::size_t i = 0; i < 2; ++i) {
                    const auto cls = factory.getOrCreateType(*types[i]);
                    expected.push_back(std::string("class ") + _PyType_Name(types[i]->m_type) + " " +
                                       std::to_string(cls->getAddress()) + " 1");
                }
                expected.push_back("class Never none 0");
                workspace.commit();
                workspace.close(false, nullptr);
            }
            // The child inherits the environment as it is when started, so the variable is set
            // just before and removed right after.
            setenv("TVX_CF_ROOT", dir.path().c_str(), 1);
            // /proc/self/exe starts this same test binary again, and the filter narrows it to the
            // one disabled test. The new process shares no cached class or type with this one.
            test::ChildProcess child({"/proc/self/exe", "--gtest_filter=ClassFactoryTest.DISABLED_ChildBindsExistingClasses",
                                      "--gtest_also_run_disabled_tests"});
            unsetenv("TVX_CF_ROOT");
            std::vector<std::string> lines;
            // Reads up to the first empty line and keeps those that begin with "class ", which
            // drops gtest's own output. rfind() with position 0 is a plain prefix test.
            for (std::string line = child.readLine(); !line.empty(); line = child.readLine()) {
                if (line.rfind("class ", 0) == 0) {
                    lines.push_back(line);
                }
            }
            child.closeInput();
            // The exit code carries the child's own assertions, so a failure there is seen even
            // when the printed lines match.
            EXPECT_EQ(child.wait(), 0);
            EXPECT_EQ(lines, expected);
        }

    }
}
