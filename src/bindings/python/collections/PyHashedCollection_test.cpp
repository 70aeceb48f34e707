/*
 * Runs the same checks over the Python wrappers of hashed collections by driving tables of
 * callables, so one test body serves several types. The tests cover three things: taking a wrapper
 * for mutation, opening a stored collection by its address through the language cache, and reading
 * a length from a second, read-only workspace. An address taken from one wrapper is the link
 * between the steps, since unloading it must lead back to the same stored collection. The prefix,
 * workspace and directory come from the shared test base, and the reader in the last test depends
 * on the writer having committed first.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "bindings/python/collections/PyWeakSet.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "support/CollectionWorkspace.hpp"
#include "support/PyEval.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::python
{
    namespace
    {
        using test::PyRef;

        // What the three hashed collection types each provide to the object model.
        struct Kind
        {
            const char *name;
            // Returns a new reference or null; callers hand it straight to an owning pointer and
            // assert on it before use.
            std::function<PyObject *(swine_ptr<Fixture> &)> make;
            // The stored collection's address, through the type manager's extraction.
            std::function<std::uint64_t(PyObject *)> extract;
            // A plain function pointer is enough because the three unload functions share this
            // signature. The tests pass 0 for the 16-bit argument throughout.
            PyToolkit::ObjectSharedPtr (*unload)(const swine_ptr<Fixture> &, std::uint64_t, std::uint16_t,
                                                 FlagSet<AccessOptions>);
            // What the extraction raises for an object of another type, by the type's name.
            std::function<std::string(const char *other_type)> refusal;
        };

        // The order of the entries is relied on by index in the extraction test. The lambdas
        // capture the type manager that the reference names, not the local variable, so they stay
        // usable after this function returns. The weak set's refusal ignores the other type's name
        // because its text does not carry one.
        std::vector<Kind> kinds()
        {
            const PyTypeManager &types = PyToolkit::getTypeManager();
            return {
                {"Set", [](swine_ptr<Fixture> &f) { return tryMake_TVXSet(f, nullptr, 0, {}); },
                 [&types](PyObject *obj) { return types.extractMutableSet(obj).getAddress(); }, PyToolkit::unloadSet,
                 [](const char *other) { return std::string("Expected a Set object, got ") + other; }},
                {"Dict", [](swine_ptr<Fixture> &f) { return tryMake_TVXDict(f, nullptr, nullptr, {}); },
                 [&types](PyObject *obj) { return types.extractMutableDict(obj).getAddress(); }, PyToolkit::unloadDict,
                 [](const char *other) { return std::string("Expected a Dict object, got ") + other; }},
                {"WeakSet", [](swine_ptr<Fixture> &f) { return tryMake_TVXWeakSet(f, nullptr, 0, {}); },
                 [&types](PyObject *obj) { return types.extractMutableWeakSet(obj).getAddress(); },
                 PyToolkit::unloadWeakSet, [](const char *) { return std::string("Expected a weak set object"); }},
            };
        }

        using PyHashedCollectionTest = test::CollectionPrefixTest;

        // Each type takes its own wrapper for a change and refuses every other
        // object, the other two types and a native one, by its own text.
        TEST_F(PyHashedCollectionTest, ExtractionTakesOnlyItsOwnType)
        {
            // Parallel to the table of kinds: made[i] is the wrapper built by entry i. All
            // wrappers stay alive together so that each can be offered to the other kinds'
            // extraction.
            std::vector<PyToolkit::ObjectSharedPtr> made;
            for (const Kind &kind : kinds()) {
                made.emplace_back(kind.make(m_fixture));
                ASSERT_TRUE(made.back().get()) << kind.name;
            }
            PyRef native(PyList_New(0));
            const std::vector<Kind> all = kinds();
            // With three kinds this makes three accepted extractions, six refusals between kinds
            // (3 * 2) and three refusals of the native list.
            for (std::size_t i = 0; i < all.size(); ++i) {
                EXPECT_NE(all[i].extract(made[i].get()), 0u) << all[i].name;
                for (std::size_t j = 0; j < all.size(); ++j) {
                    if (j != i) {
                        // The expected text is built from the offered object's own tp_name, so a
                        // Dict offered to the Set extraction must be reported under the Dict
                        // type's name.
                        EXPECT_EQ(test::messageOf<InputException>([&] { all[i].extract(made[j].get()); }),
                                  all[i].refusal(Py_TYPE(made[j].get())->tp_name))
                            << all[i].name << " given " << all[j].name;
                    }
                }
                EXPECT_EQ(test::messageOf<InputException>([&] { all[i].extract(native); }), all[i].refusal("list"))
                    << all[i].name;
            }
        }

        // Unloading finds the wrapper in the language cache; without it a new
        // wrapper opens the same stored collection, entered in the cache unless
        // no_cache asks otherwise.
        TEST_F(PyHashedCollectionTest, UnloadPrefersTheCacheAndFillsItUnlessNoCache)
        {
            for (const Kind &kind : kinds()) {
                PyRef made(kind.make(m_fixture));
                ASSERT_TRUE(made) << kind.name;
                // Taken from the original wrapper, this address is the yardstick for the rest of
                // the iteration: later wrappers may be different objects but must report the same
                // value.
                const std::uint64_t address = kind.extract(made);
                EXPECT_EQ(kind.unload(m_fixture, address, 0, {}).get(), made.get()) << kind.name;
                // The no_cache option does not skip the lookup; a wrapper already in the cache is
                // returned under it too.
                EXPECT_EQ(kind.unload(m_fixture, address, 0, AccessOptions::no_cache).get(), made.get()) << kind.name;

                // The original wrapper is still held by made after the erase. Its memory therefore
                // cannot be reused for a new wrapper, which keeps the pointer inequalities below
                // meaningful.
                m_fixture->getLangCache().erase(address);
                PyToolkit::ObjectSharedPtr apart = kind.unload(m_fixture, address, 0, AccessOptions::no_cache);
                ASSERT_TRUE(apart) << kind.name;
                EXPECT_NE(apart.get(), made.get()) << kind.name;
                EXPECT_EQ(Py_TYPE(apart.get()), Py_TYPE(made.get())) << kind.name;
                // A different Python object of the same type, yet the same stored collection.
                EXPECT_EQ(kind.extract(apart.get()), address) << kind.name;
                EXPECT_FALSE(m_fixture->getLangCache().get(address)) << kind.name;

                // The no_cache wrapper above left the cache empty for this address, so this call
                // has to open a wrapper again, and this time it registers it. The next unload must
                // then return that very object.
                PyToolkit::ObjectSharedPtr cached = kind.unload(m_fixture, address, 0, {});
                EXPECT_NE(cached.get(), made.get()) << kind.name;
                EXPECT_EQ(m_fixture->getLangCache().get(address).get(), cached.get()) << kind.name;
                EXPECT_EQ(kind.unload(m_fixture, address, 0, {}).get(), cached.get()) << kind.name;
                // Removes the entry this iteration put in, while the wrapper it refers to is still
                // alive.
                m_fixture->getLangCache().erase(address);
            }
        }

        // A reader's length takes in what a writer committed once the reader's
        // prefix is flagged updated, with no refresh asked for; unflagged, it
        // reads what the reader holds.
        TEST_F(PyHashedCollectionTest, LengthRefreshesAReaderFlaggedUpdated)
        {
            // A separate table from Kind, since growing a collection needs access to the concrete
            // wrapper type. The lambdas capture nothing and so convert to plain function pointers.
            struct Case
            {
                const char *name;
                PyObject *(*make)(swine_ptr<Fixture> &);
                // Adds one element directly to the wrapped collection, bypassing the Python
                // methods. The caller supplies the lock, so it also decides when the change ends
                // and can be committed.
                void (*grow)(PyObject *wrapper, FixtureLock &lock, PyObject *value);
                std::uint64_t (*address)(PyObject *wrapper);
                PyToolkit::ObjectSharedPtr (*unload)(const swine_ptr<Fixture> &, std::uint64_t, std::uint16_t,
                                                     FlagSet<AccessOptions>);
            };
            const Case cases[] = {
                {"Set", [](swine_ptr<Fixture> &f) { return tryMake_TVXSet(f, nullptr, 0, {}); },
                 [](PyObject *w, FixtureLock &lock, PyObject *value) {
                     // The collection takes the hash alongside the value, so it is computed here
                     // against the fixture being written.
                     const auto hash = static_cast<std::uint64_t>(getPyHash(lock.getFixture(), value));
                     reinterpret_cast<SetObject *>(w)->modifyExt().append(lock, hash, value);
                 },
                 [](PyObject *w) -> std::uint64_t { return reinterpret_cast<SetObject *>(w)->ext().getAddress(); },
                 PyToolkit::unloadSet},
                {"Dict", [](swine_ptr<Fixture> &f) { return tryMake_TVXDict(f, nullptr, nullptr, {}); },
                 [](PyObject *w, FixtureLock &lock, PyObject *value) {
                     const auto hash = static_cast<std::uint64_t>(getPyHash(lock.getFixture(), value));
                     // The same object serves as key and value. Calls with 1 and then 2 use
                     // distinct keys, so the dict's length goes from 0 to 1 to 2.
                     reinterpret_cast<DictObject *>(w)->modifyExt().setItem(lock, hash, value, value, false);
                 },
                 [](PyObject *w) -> std::uint64_t { return reinterpret_cast<DictObject *>(w)->ext().getAddress(); },
                 PyToolkit::unloadDict},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                PyRef made(c.make(m_fixture));
                ASSERT_TRUE(made);
                const std::uint64_t address = c.address(made);
                {
                    // The inner block ends the lock before the commit that follows.
                    FixtureLock lock(m_fixture);
                    c.grow(made, lock, PyRef(PyLong_FromLong(1)));
                }
                m_ws->commit();
                // A second workspace over the same directory, opened after the first commit, so
                // its starting state already holds one element.
                test::CollectionWorkspace reader(m_dir.path().string());
                swine_ptr<Fixture> read_only = reader.open("a", AccessType::READ_ONLY);
                // The address comes from the writer's wrapper but is opened in the reader's
                // prefix, giving a wrapper that reads through the reader.
                PyToolkit::ObjectSharedPtr seen = c.unload(read_only, address, 0, AccessOptions::no_cache);
                ASSERT_TRUE(seen);
                EXPECT_EQ(PyObject_Length(seen.get()), 1);
                {
                    FixtureLock lock(m_fixture);
                    c.grow(made, lock, PyRef(PyLong_FromLong(2)));
                }
                m_ws->commit();
                // The writer has committed a second element, but the reader's prefix has not been
                // flagged, so the length stays at 1.
                EXPECT_EQ(PyObject_Length(seen.get()), 1);
                // Flags the prefix without refreshing the wrapper explicitly; the length call
                // below has to pick up the second element by itself.
                read_only->onUpdated();
                EXPECT_EQ(PyObject_Length(seen.get()), 2);
                // The wrapper goes first, then the prefix, and the reader workspace at the end of
                // the iteration: the reverse of the order in which they were obtained.
                seen = PyToolkit::ObjectSharedPtr();
                read_only.reset();
            }
        }

    }
}
