/*
 * Drives the collector GC0 with seeded random steps and compares the store with a model in memory
 * after the steps. RefWorld holds both sides: real instances, whose construction and release the
 * collector sees, and a list of expected objects with their references and counts. An open atomic
 * section keeps a copy of the model, which a cancel puts back. The tests also reopen the store, in
 * the same process or after a child process was killed, and let the drop list decide what the
 * model loses. A separate table of cases checks when a release reads a record again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/memory/CacheRecycler.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/vspace/FixedObjectList.hpp"
#include "object_model/ObjectCatalogue.hpp"
#include "support/BDevFixture.hpp"
#include "support/ChildProcess.hpp"
#include "support/FixtureDoubles.hpp"
#include "support/GCTestTypes.hpp"
#include "support/TempDir.hpp"
#include "workspace/GC0.hpp"

namespace tvx
{
    namespace
    {
        using test::ImmutableTestObject;
        using test::MutableTestObject;
        using test::o_gc_test;

// TVX_GC_TRACE=1 prints the steps of a failing seed.
#define TRACE_GC(x) do { if (std::getenv("TVX_GC_TRACE")) { std::ostringstream o_; o_ << x; std::printf("%s\n", o_.str().c_str()); } } while (0)

        // The fixture's side of an atomic section, as far as stored objects see it.
        void beginSection(Fixture &fixture)
        {
            GC0 &gc0 = *fixture.getGC0();
            // The flush list is worked off and emptied before the allocator, the collector and the
            // memory space enter the section, in that order. approveSection ends them in the same
            // order.
            gc0.flushAllOf(fixture.getFlushList(), nullptr);
            fixture.getFlushList().clear();
            fixture.getMetaAllocator().beginAtomic();
            gc0.beginAtomic();
            // The qualified name calls the Memspace version even if Fixture overrides it.
            fixture.Memspace::beginAtomic();
        }

        void approveSection(Fixture &fixture)
        {
            fixture.getMetaAllocator().endAtomic();
            fixture.getGC0()->endAtomic();
            fixture.Memspace::endAtomic();
        }

        void cancelSection(Fixture &fixture)
        {
            GC0 &gc0 = *fixture.getGC0();
            // The collector is cancelled first, then the memory space, which returns the objects
            // written in the section. Those are detached before the allocator goes back, so that
            // they do not keep using mappings of the cancelled state.
            gc0.cancelAtomic();
            const std::vector<vtypeless *> written = fixture.Memspace::cancelAtomic();
            gc0.detachAllOf(written);
            fixture.getMetaAllocator().cancelAtomic();
            // Comes last because these drops belong to the state after the cancel.
            // RefWorld::cancel keeps the same order: it restores its copy of the model first and
            // then drops what the section had released.
            gc0.dropReleasedInCancelled();
        }

        // Stored test objects of both kinds with references between them, driven
        // by random steps beside a model of who references and who holds what. The
        // model follows the collector's rules: an object goes when an instance of
        // it is released while no other instance lives and nothing references it,
        // and dropping it releases what it references. After every step the store
        // must hold exactly the objects the model says exist.
        class RefWorld
        {
        public:
            using Instance = std::variant<std::unique_ptr<MutableTestObject>, std::unique_ptr<ImmutableTestObject>>;

            // The model's view of one stored object. Its index in m_objects is its id, and entries
            // stay in the list after the object is gone, with m_exists false, so ids held
            // elsewhere remain valid. Two entries can share an address when the store gives a
            // freed one out again.
            struct Object
            {
                bool m_immutable = false;
                bool m_exists = true;
                // How many references to this object the model has counted, from other objects or
                // from itself. It is changed together with the stored count, right after a call of
                // changeTestRefs or when an object that references this one is dropped.
                unsigned m_refs = 0;
                // Ids of the objects referenced, by slot, with -1 for a free slot. The initial
                // values must cover every slot: a missing one would start as 0, which is a
                // reference to object 0.
                std::array<int, o_gc_test::REFS> m_out {-1, -1, -1, -1};
                std::uint64_t m_address = 0;
                // Created in the open section of this depth (0: outside any).
                unsigned m_born = 0;
                // Left unreferenced and unheld by a reopening: nothing releases it
                // any more.
                bool m_leaked = false;
            };

            // One living instance and what the model knows of it. Several entries may have the
            // same m_id, because an object can be open more than once.
            struct Held
            {
                int m_id;
                Instance m_instance;
                // Names the instance across a section. Its index in m_held would not do, since
                // releases move the later entries down.
                std::uint64_t m_serial;
                // Whether the instance wrote its record since the last commit. commit() requires
                // such an object to be on the drop list if nothing references it; cancel() sets
                // the flag back to its value at the section's begin.
                bool m_wrote;
                // Created (not opened) in the open section of this depth (0: outside).
                unsigned m_created;
            };

            // reads: some steps have a held instance read its record, so that a
            // release may find a mapping older than the counts' last change.
            RefWorld(swine_ptr<Fixture> &fixture, std::uint32_t seed, bool reads = false)
                : m_fixture(&fixture)
                , m_random(seed)
                , m_reads(reads)
            {
            }

            swine_ptr<Fixture> &fixture() { return *m_fixture; }
            GC0 &gc0() { return *fixture()->getGC0(); }
            const std::vector<Object> &objects() const { return m_objects; }
            // Lets a test put in a model that was read from another process.
            std::vector<Object> &objects() { return m_objects; }
            unsigned depth() const { return static_cast<unsigned>(m_sections.size()); }

            // One random step; commits and sections only when asked for.
            void step(bool sections)
            {
                // Without m_reads the test stops before pick, so a world that does not read draws
                // no extra number here.
                if (m_reads && !m_held.empty() && pick(100) < 25) {
                    walkTo();
                    return;
                }
                // Shares out of 100: create 14, open 7, move 3, add a reference 26, remove one 18,
                // release 18, commit 5. The range 91 to 94 begins a section, at most two deep; at
                // depth two it falls through to the last branch and closes one, as 95 to 99 do.
                // Without sections, or with none open for the last range, the step does nothing.
                const unsigned choice = pick(100);
                // With nothing held the step must create, because the other branches pick from
                // m_held and pick cannot take 0.
                if (choice < 14 || m_held.empty()) {
                    create(pick(2) == 1);
                } else if (choice < 21) {
                    openAgain();
                } else if (choice < 24) {
                    moveInstance(pick(static_cast<unsigned>(m_held.size())));
                } else if (choice < 50) {
                    addRef();
                } else if (choice < 68) {
                    removeRef();
                } else if (choice < 86) {
                    release(pick(static_cast<unsigned>(m_held.size())));
                } else if (choice < 91) {
                    commit();
                } else if (sections && choice < 95 && depth() < 2) {
                    begin();
                } else if (sections && depth() > 0) {
                    if (pick(2) == 0) {
                        approve();
                    } else {
                        cancel();
                    }
                }
            }

            void create(bool immutable)
            {
                Instance instance = immutable ? Instance(std::make_unique<ImmutableTestObject>(fixture()))
                                              : Instance(std::make_unique<MutableTestObject>(fixture()));
                Object object;
                object.m_immutable = immutable;
                object.m_address = addressOf(instance);
                object.m_born = depth();
                m_objects.push_back(object);
                // A new record counts as written, so an object created and committed without
                // references is expected on the drop list.
                m_held.push_back({int(m_objects.size() - 1), std::move(instance), m_serial++, true, depth()});
                TRACE_GC("create " << m_objects.size() - 1 << " @" << object.m_address);
            }

            // A second instance of an object; one born in an open section goes
            // with the section's cancel as its creating instance does.
            void openAgain()
            {
                const int id = pickExisting([](const Object &) { return true; });
                if (id < 0) {
                    return;
                }
                const Object &object = m_objects[id];
                Instance instance = object.m_immutable
                                        ? Instance(std::make_unique<ImmutableTestObject>(fixture(), object.m_address))
                                        : Instance(std::make_unique<MutableTestObject>(fixture(), object.m_address));
                // Taking the object's birth depth covers both cases. An object born in section 1
                // and opened in section 2 has 1 here, so it outlives a cancel of 2 and goes with a
                // cancel of 1. One born outside has 0 and its instance stays through both.
                m_held.push_back({id, std::move(instance), m_serial++, false, object.m_born});
                TRACE_GC("open " << id);
            }

            // The instance moves into a new one, as a move assignment does; the old
            // one's memory is free for instances made later.
            void moveInstance(unsigned index)
            {
                Held &held = m_held[index];
                TRACE_GC("move " << held.m_id);
                std::visit(
                    [](auto &from) {
                        // The new instance is built while the old one still lives, so the two have
                        // different addresses and the collector has to follow the move. The old
                        // one, emptied by takeOver, is destroyed by the assignment. To the model
                        // nothing changes: the entry keeps its id, serial and flags.
                        auto to = std::make_unique<std::decay_t<decltype(*from)>>();
                        to->takeOver(*from);
                        from = std::move(to);
                    },
                    held.m_instance);
            }

            // To `target` when one is given, else to an object picked at random.
            void addRef(int target = -1)
            {
                Held &holder = m_held[pick(static_cast<unsigned>(m_held.size()))];
                Object &from = m_objects[holder.m_id];
                const int slot = freeSlot(from);
                // The target may be the holder's own object, or one already referenced from
                // another slot; both just add to its count. An object that references itself is
                // not dropped when its last instance goes, since its count stays above zero.
                const int to = target >= 0 ? target : pickExisting([](const Object &) { return true; });
                if (slot < 0 || to < 0) {
                    return;
                }
                // The holder's record and the target's count are two separate writes, and the
                // model follows both: m_out for the first and m_refs for the second.
                modify(holder).m_refs[slot] = refOf(to);
                holder.m_wrote = true;
                from.m_out[slot] = to;
                TRACE_GC("ref " << holder.m_id << "[" << slot << "] -> " << to);
                test::changeTestRefs(fixture(), refOf(to), true);
                ++m_objects[to].m_refs;
                // The count was changed through a temporary instance, so a target that nobody
                // holds has had an instance come and go in this section. No drop can follow here,
                // because the count has just risen to at least 1.
                noteRelease(to);
            }

            void removeRef()
            {
                Held &holder = m_held[pick(static_cast<unsigned>(m_held.size()))];
                Object &from = m_objects[holder.m_id];
                // Takes away the first reference found in slot order; a holder without references
                // leaves the step without effect.
                for (unsigned slot = 0; slot < o_gc_test::REFS; ++slot) {
                    const int to = from.m_out[slot];
                    if (to < 0) {
                        continue;
                    }
                    unref(holder, slot);
                    return;
                }
            }

            // One reference to the object taken away by an instance that holds one.
            void removeRefTo(int target)
            {
                // Only held objects can be written to, so a reference that sits in an unheld
                // object is not found and nothing changes.
                for (Held &holder : m_held) {
                    const auto &out = m_objects[holder.m_id].m_out;
                    const auto slot = std::find(out.begin(), out.end(), target);
                    if (slot != out.end()) {
                        unref(holder, static_cast<unsigned>(slot - out.begin()));
                        return;
                    }
                }
            }

            void unref(Held &holder, unsigned slot)
            {
                Object &from = m_objects[holder.m_id];
                // Copied before the slot is cleared, as the count change and the release below
                // still need the target.
                const int to = from.m_out[slot];
                modify(holder).m_refs[slot] = 0;
                holder.m_wrote = true;
                from.m_out[slot] = -1;
                TRACE_GC("unref " << holder.m_id << "[" << slot << "] -> " << to);
                test::changeTestRefs(fixture(), refOf(to), false);
                --m_objects[to].m_refs;
                // Must follow the decrement, since the drop depends on a count of zero. When the
                // target is the holder's own object it stays for now: the holder is still an
                // instance of it.
                released(to);
            }

            // As a walk over an object does, often right after a commit: a new
            // instance reads the record and becomes the only one held (the others
            // let go first, as a cache lets go of older wrappers). Often its
            // counts then change through other instances, and it goes.
            void walkTo()
            {
                if (pick(2) == 0) {
                    commit();
                }
                // openAgain adds nothing when no object exists; the unchanged size is how that is
                // noticed.
                const std::size_t held = m_held.size();
                openAgain();
                if (m_held.size() == held) {
                    return;
                }
                const int id = m_held.back().m_id;
                readRecord(static_cast<unsigned>(m_held.size() - 1));
                // Runs downwards from the entry before the last, which spares the new instance at
                // the end. Erasing an entry only shifts those behind it, so the lower indexes stay
                // right: with four held, i goes 2, 1, 0.
                for (std::size_t i = m_held.size() - 1; i-- > 0;) {
                    if (m_held[i].m_id == id) {
                        release(static_cast<unsigned>(i));
                    }
                }
                // In the third case the counts stay as they were read, so the release below can
                // also meet a mapping that is still up to date.
                const unsigned change = pick(3);
                if (change == 0) {
                    addRef(id);
                } else if (change == 1) {
                    removeRefTo(id);
                }
                if (pick(2) == 0) {
                    // The walked instance is still the last entry, as neither addRef nor
                    // removeRefTo adds or removes held instances.
                    release(static_cast<unsigned>(m_held.size() - 1));
                }
            }

            // Maps the record for reading unless the instance has it mapped. What
            // it reads is not checked: a mapping older than a write through another
            // handle keeps showing the bytes before it, which only the collector's
            // release must not trust.
            void readRecord(unsigned index)
            {
                Held &held = m_held[index];
                TRACE_GC("read " << held.m_id);
                std::visit([](const auto &p) { static_cast<void>(p->record()); }, held.m_instance);
            }

            void release(unsigned index)
            {
                const int id = m_held[index].m_id;
                TRACE_GC("release " << id);
                // The erase destroys the instance, and in that release the collector decides
                // whether the object goes. released() then takes the same decision in the model,
                // with the id copied out beforehand because the entry is gone.
                m_held.erase(m_held.begin() + index);
                released(id);
            }

            void commit()
            {
                // Within an open section the step is skipped, so a caller that needs a real commit
                // has to close the sections first.
                if (depth() > 0) {
                    return;
                }
                // Bounds for the drop list, worked out before the commit. An object held without
                // references may be listed, and must be if one of its instances wrote it. One that
                // was merely opened and read is accepted either way, and a referenced or unheld
                // one must not appear.
                std::set<std::uint64_t> must, may;
                for (const Held &held : m_held) {
                    const Object &object = m_objects[held.m_id];
                    if (object.m_refs == 0) {
                        may.insert(object.m_address);
                        if (held.m_wrote) {
                            must.insert(object.m_address);
                        }
                    }
                }
                fixture()->commit();
                std::set<std::uint64_t> listed;
                for (std::uint64_t i = 0; i < gc0().dropListSize(); ++i) {
                    listed.insert(gc0().getItem(i).getAddress());
                }
                for (std::uint64_t address : must) {
                    EXPECT_TRUE(listed.count(address)) << "held without references and written: " << address;
                }
                for (std::uint64_t address : listed) {
                    EXPECT_TRUE(may.count(address)) << "listed but referenced or not held: " << address;
                }
                for (Held &held : m_held) {
                    held.m_wrote = false;
                }
                // The frees put off by earlier sections are carried out by this commit, so check()
                // may again expect dropped objects to be unallocated.
                m_frees_deferred = false;
            }

            void begin()
            {
                std::map<std::uint64_t, bool> wrote;
                for (const Held &held : m_held) {
                    wrote[held.m_serial] = held.m_wrote;
                }
                // The whole model is copied before the real section begins, so a cancel can go
                // back to exactly this state.
                m_sections.push_back({m_objects, std::move(wrote), {}});
                // The allocator defers frees made in a section to the next commit.
                m_frees_deferred = true;
                TRACE_GC("begin " << depth());
                beginSection(*fixture());
            }

            void approve()
            {
                const unsigned d = depth();
                TRACE_GC("approve " << d);
                approveSection(*fixture());
                Section section = std::move(m_sections.back());
                m_sections.pop_back();
                if (!m_sections.empty()) {
                    // Releases in an approved section must still be known if the enclosing one is
                    // cancelled. If object 5 is let go at depth 2, approved and then cancelled at
                    // depth 1, it comes back unheld and has to be looked at again.
                    m_sections.back().m_released.insert(section.m_released.begin(), section.m_released.end());
                }
                // What the section created now belongs to the enclosing one.
                for (Held &held : m_held) {
                    // Closing section 2 turns a mark of 2 into 1 and leaves 0 and 1 alone, so a
                    // later cancel of section 1 takes along what was made in section 2.
                    held.m_created = held.m_created >= d ? d - 1 : held.m_created;
                }
                for (Object &object : m_objects) {
                    object.m_born = object.m_born >= d ? d - 1 : object.m_born;
                }
            }

            void cancel()
            {
                const unsigned d = depth();
                TRACE_GC("cancel " << d);
                cancelSection(*fixture());
                Section section = std::move(m_sections.back());
                m_sections.pop_back();
                for (std::size_t i = 0; i < m_held.size();) {
                    Held &held = m_held[i];
                    if (held.m_created >= d) {
                        // The cancel has already taken these instances out of the collector. They
                        // are therefore erased without a call of released(), and the index stays
                        // put because the next entry has moved into its place.
                        EXPECT_FALSE(isRegistered(held)) << "created in the cancelled section";
                        m_held.erase(m_held.begin() + static_cast<std::ptrdiff_t>(i));
                        continue;
                    }
                    auto wrote = section.m_wrote.find(held.m_serial);
                    // An instance opened in the section on an older object survives the cancel but
                    // is not in the saved map. It counts as not written, since its writes were
                    // undone.
                    held.m_wrote = wrote != section.m_wrote.end() && wrote->second;
                    ++i;
                }
                // The store is back where the section began; objects born in it are
                // gone with it.
                const std::size_t known = section.m_objects.size();
                // Older objects get back their references, counts and marks from the copy. Younger
                // ones keep their entry with m_exists false, so that ids given out before stay
                // unique and check() can still test that their addresses were freed.
                for (std::size_t id = 0; id < m_objects.size(); ++id) {
                    if (id < known) {
                        m_objects[id] = section.m_objects[id];
                    } else {
                        m_objects[id].m_exists = false;
                    }
                }
                // What the section let go of comes back unheld: it goes unless
                // something references it. Those drops are releases of the
                // enclosing section.
                for (int id : section.m_released) {
                    if (static_cast<std::size_t>(id) >= known) {
                        continue;
                    }
                    const Object &object = m_objects[id];
                    // An earlier drop in this loop may have taken this object along through a
                    // reference, and an instance that survived the cancel keeps it alive. Neither
                    // case calls for another drop.
                    if (!object.m_exists || heldCount(id) != 0) {
                        continue;
                    }
                    // Recorded before the drop, so that a cancel of the enclosing section handles
                    // this object in turn.
                    noteRelease(id);
                    if (object.m_refs == 0) {
                        drop(id);
                    }
                }
                markLeaks();
            }

            // Every instance goes without reaching a collector: the process ended.
            void orphanAll()
            {
                // released() is left out on purpose: nothing is dropped from the model here. Which
                // of the objects go is settled by collected() after the reopening.
                m_held.clear();
            }

            // After a reopening: the objects the drop list names are collected.
            void collected(const std::set<std::uint64_t> &listed)
            {
                for (std::size_t id = 0; id < m_objects.size(); ++id) {
                    Object &object = m_objects[id];
                    // The existence test matters because a dropped object's address may now belong
                    // to a listed newer one. Dropping cascades: if a listed A holds the only
                    // reference to B, B goes too although the list does not name it.
                    if (object.m_exists && object.m_refs == 0 && listed.count(object.m_address)) {
                        drop(static_cast<int>(id));
                    }
                }
                markLeaks();
            }

            void markLeaks()
            {
                for (std::size_t id = 0; id < m_objects.size(); ++id) {
                    Object &object = m_objects[id];
                    if (object.m_exists && object.m_refs == 0 && heldCount(static_cast<int>(id)) == 0) {
                        // check() accepts an object without references and instances only with
                        // this mark. The mark does not keep the object for good: once opened again
                        // and released, it is dropped like others.
                        object.m_leaked = true;
                    }
                }
            }

            // The store against the model.
            void check(const std::string &where)
            {
                SCOPED_TRACE(where);
                // Addresses in use by existing objects. A dropped object whose address has been
                // given to a newer one cannot be expected to be unallocated.
                std::set<std::uint64_t> in_use;
                for (const Object &object : m_objects) {
                    if (object.m_exists) {
                        in_use.insert(object.m_address);
                    }
                }
                for (std::size_t id = 0; id < m_objects.size(); ++id) {
                    const Object &object = m_objects[id];
                    const bool allocated = fixture()->isAddressValid(object.m_address, 1);
                    if (object.m_exists) {
                        // Must end the check on failure, as the record at this address is read
                        // next. It returns from this method only, so the tests ask for fatal
                        // failures after the call.
                        ASSERT_TRUE(allocated) << "object " << id << " freed while the model keeps it";
                        // Reads the record directly and not through a test instance, whose own
                        // release could make the collector drop the object being checked.
                        v_object<o_gc_test, 0, 1> raw(mptr(*fixture(), object.m_address));
                        EXPECT_EQ(raw->m_header.hasRefs(), object.m_refs > 0) << "object " << id;
                        // The top bit of the 16-bit mask in the stored id has to agree with the
                        // kind of object that was created.
                        EXPECT_EQ((raw->m_header.m_instance_id & 0x8000) != 0, object.m_immutable) << "object " << id;
                        if (object.m_refs == 0 && heldCount(static_cast<int>(id)) == 0) {
                            EXPECT_TRUE(object.m_leaked) << "object " << id << " unreferenced and unheld but kept";
                        }
                    } else if (!in_use.count(object.m_address) && !m_frees_deferred) {
                        EXPECT_FALSE(allocated) << "object " << id << " kept after the model dropped it";
                    }
                }
                for (const Held &held : m_held) {
                    EXPECT_TRUE(isRegistered(held));
                }
                // The collector must know the held instances and no others: a temporary one that
                // stayed registered would show as a surplus here.
                EXPECT_EQ(gc0().size(), m_held.size());
            }

        private:
            // What cancel() needs to take the model back to the section's begin. The last entry of
            // m_sections is the innermost section, and their number is the depth.
            struct Section
            {
                std::vector<Object> m_objects;
                std::map<std::uint64_t, bool> m_wrote;
                // Objects whose last instance (a temporary one too) went in the section.
                std::set<int> m_released {};
            };

            // Points to the test's own fixture pointer, so that after the test has reset it and
            // opened the store again the world works with the new fixture.
            swine_ptr<Fixture> *m_fixture;
            std::mt19937 m_random;
            std::vector<Object> m_objects;
            std::vector<Held> m_held;
            std::vector<Section> m_sections;
            // Not set back by a cancel, so a serial from a cancelled section is not given out a
            // second time.
            std::uint64_t m_serial = 0;
            // Set when a section begins and cleared by the next commit, not by the section's end.
            // Until then a dropped object may still be allocated, and check() does not ask.
            bool m_frees_deferred = false;
            bool m_reads = false;

            // n must not be 0, as it is the divisor; callers pass constants or the size of a list
            // that is not empty.
            unsigned pick(unsigned n) { return static_cast<unsigned>(m_random() % n); }

            template <typename F> int pickExisting(F accept)
            {
                std::vector<int> ids;
                for (std::size_t id = 0; id < m_objects.size(); ++id) {
                    if (m_objects[id].m_exists && accept(m_objects[id])) {
                        ids.push_back(static_cast<int>(id));
                    }
                }
                // With no match the result is -1 and no random number is used.
                return ids.empty() ? -1 : ids[pick(static_cast<unsigned>(ids.size()))];
            }

            static int freeSlot(const Object &object)
            {
                for (unsigned slot = 0; slot < o_gc_test::REFS; ++slot) {
                    if (object.m_out[slot] < 0) {
                        return static_cast<int>(slot);
                    }
                }
                return -1;
            }

            std::uint64_t refOf(int id) const
            {
                const Object &object = m_objects[id];
                // References to immutable objects carry a flag in addition to the address.
                // m_address stays without it, because it is compared with the addresses on the
                // drop list and used to open the object.
                return object.m_immutable ? (object.m_address | test::IMMUTABLE_REF) : object.m_address;
            }

            static std::uint64_t addressOf(const Instance &instance)
            {
                return std::visit([](const auto &p) { return p->address(); }, instance);
            }

            static bool isRegistered(const Held &held)
            {
                return std::visit([](const auto &p) { return p->isRegistered(); }, held.m_instance);
            }

            static o_gc_test &modify(Held &held)
            {
                return std::visit([](auto &p) -> o_gc_test & { return p->modifyRecord(); }, held.m_instance);
            }

            unsigned heldCount(int id) const
            {
                unsigned count = 0;
                for (const Held &held : m_held) {
                    count += held.m_id == id ? 1 : 0;
                }
                return count;
            }

            // The last instance of the object, if none is held now, went inside
            // the open section.
            void noteRelease(int id)
            {
                // Called after the instance has left m_held, so a count of zero means it was the
                // last one. Outside a section there is nothing to undo and nothing is noted.
                if (!m_sections.empty() && heldCount(id) == 0) {
                    m_sections.back().m_released.insert(id);
                }
            }

            // An instance of the object was just released.
            void released(int id)
            {
                // Noted even if the object is dropped on the next lines, because a cancel would
                // bring it back without an instance.
                noteRelease(id);
                const Object &object = m_objects[id];
                if (object.m_exists && object.m_refs == 0 && heldCount(id) == 0) {
                    drop(id);
                }
            }

            void drop(int id)
            {
                TRACE_GC("  model drops " << id);
                Object &object = m_objects[id];
                object.m_exists = false;
                for (int &to : object.m_out) {
                    if (to >= 0) {
                        const int target = to;
                        // The slot is cleared and the count lowered before released() looks at the
                        // target, which may drop it in turn. In a chain A, B, C dropping A takes B
                        // to 0, then C. Two objects that reference each other both keep a count of
                        // 1, so this does not reach them.
                        to = -1;
                        --m_objects[target].m_refs;
                        released(target);
                    }
                }
            }
        };

        // Returns a copy of the addresses, so the tests can take it before collect() and compare
        // with it afterwards.
        std::set<std::uint64_t> dropListOf(GC0 &gc0)
        {
            std::set<std::uint64_t> listed;
            for (std::uint64_t i = 0; i < gc0.dropListSize(); ++i) {
                listed.insert(gc0.getItem(i).getAddress());
            }
            return listed;
        }

        TEST(GC0ModelTest, OnlyUnreferencedUnheldObjectsGoThroughCommitsSectionsAndReopenings)
        {
            test::registerGCTestTypes();
            for (std::uint32_t seed : {1u, 2u, 3u, 4u, 8u}) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                test::FixtureBench bench;
                bench.m_fixture->createGC0(bench.m_fixture);
                // Kept because the collector is opened again at this address in each round, while
                // the fixture it belonged to is gone.
                const std::uint64_t drop_list = bench.m_fixture->getGC0()->getAddress();
                RefWorld world(bench.m_fixture, seed);
                for (int round = 0; round < 3; ++round) {
                    for (int i = 0; i < 150; ++i) {
                        world.step(true);
                        world.check("step " + std::to_string(i) + " of round " + std::to_string(round));
                        if (::testing::Test::HasFatalFailure()) {
                            return;
                        }
                    }
                    // commit() does nothing inside a section, so the open ones are approved first;
                    // otherwise the round would end without its last steps stored.
                    while (world.depth() > 0) {
                        world.approve();
                    }
                    world.commit();
                    // The process ends here: its instances never reach the collector.
                    bench.m_fixture.reset();
                    // Must come after the reset: released while the collector still existed, the
                    // instances would have their objects dropped at once and there would be
                    // nothing left for the reopening to collect.
                    world.orphanAll();
                    bench.open();
                    bench.m_fixture->createGC0(bench.m_fixture, drop_list, false);
                    const std::set<std::uint64_t> listed = dropListOf(*bench.m_fixture->getGC0());
                    bench.m_fixture->getGC0()->collect();
                    world.collected(listed);
                    world.check("reopened after round " + std::to_string(round));
                }
            }
        }

        TEST(GC0ModelTest, ReleasesAfterReadsSeeCountsChangedThroughOtherInstances)
        {
            // The held instances read their records between the steps: a release
            // then finds a mapping made before later count changes through
            // temporary instances, commits and sections.
            test::registerGCTestTypes();
            for (std::uint32_t seed = 21; seed < 33; ++seed) {
                SCOPED_TRACE("seed " + std::to_string(seed));
                test::FixtureBench bench;
                bench.m_fixture->createGC0(bench.m_fixture);
                // The last argument turns on the reading steps. The test has no reopening, so a
                // mapping can grow old only through the steps themselves.
                RefWorld world(bench.m_fixture, seed, true);
                for (int i = 0; i < 400; ++i) {
                    world.step(true);
                    world.check("step " + std::to_string(i));
                    if (::testing::Test::HasFatalFailure()) {
                        return;
                    }
                }
            }
        }

        // The release of an opened instance that read its record: what happens in
        // between, the objects' references afterwards and whether the record
        // is read again. The instance is of the stamped type unless `plain`.
        TEST(GC0ModelTest, AReleaseReadsTheCountsAgainOnlyWhenSomethingMayHaveChangedThem)
        {
            test::registerGCTestTypes();
            using test::ImmutableTestObject;
            enum Start
            {
                UNREFERENCED,
                REFERENCED
            };
            const struct
            {
                const char *what;
                Start start;
                bool plain;
                // (fixture, gc0, the object's address, the other object's address).
                std::function<void(swine_ptr<Fixture> &, GC0 &, std::uint64_t, std::uint64_t)> change;
                // The outcome expected after the release: stays says whether the object is still
                // allocated after a further commit, read_again whether the release detached the
                // record. The two are independent: another object's count change leads to a new
                // read, yet the object goes as it would have without it.
                bool stays;
                bool read_again;
            } cases[] = {
                {"nothing", UNREFERENCED, false, [](auto &, auto &, auto, auto) {}, false, false},
                {"nothing, referenced", REFERENCED, false, [](auto &, auto &, auto, auto) {}, true, false},
                {"nothing, plain type", UNREFERENCED, true, [](auto &, auto &, auto, auto) {}, false, true},
                {"a reference added elsewhere", UNREFERENCED, false,
                 [](auto &f, auto &, auto address, auto) { test::changeTestRefs(f, address, true); }, true, true},
                {"the reference taken away elsewhere", REFERENCED, false,
                 [](auto &f, auto &, auto address, auto) { test::changeTestRefs(f, address, false); }, false, true},
                {"another object's counts written", UNREFERENCED, false,
                 [](auto &f, auto &, auto, auto other) { test::changeTestRefs(f, other, true); }, false, true},
                {"a commit", UNREFERENCED, false, [](auto &f, auto &, auto, auto) { f->commit(); }, false, true},
                {"a section cancelled after adding a reference", UNREFERENCED, false,
                 [](auto &f, auto &, auto address, auto) {
                     // The count ends at 0 as it began, since the cancel takes the added reference
                     // back. The object therefore goes, but the release has to read the record
                     // again to learn that.
                     beginSection(*f);
                     test::changeTestRefs(f, address, true);
                     cancelSection(*f);
                 },
                 false, true},
                {"a section approved after taking the reference away", REFERENCED, false,
                 [](auto &f, auto &, auto address, auto) {
                     beginSection(*f);
                     test::changeTestRefs(f, address, false);
                     approveSection(*f);
                 },
                 false, true},
                {"an empty section approved", REFERENCED, false,
                 [](auto &f, auto &, auto, auto) {
                     // Nothing is written in between, and still the record is expected to be read
                     // again: a section's end alone is enough.
                     beginSection(*f);
                     approveSection(*f);
                 },
                 true, true},
                {"a refresh's detach of every instance", UNREFERENCED, false,
                 [](auto &, auto &gc0, auto, auto) { gc0.detachAll(); }, false, true},
            };
            for (const auto &row : cases) {
                SCOPED_TRACE(row.what);
                test::FixtureBench bench;
                swine_ptr<Fixture> &fixture = bench.m_fixture;
                GC0 &gc0 = fixture->createGC0(fixture);
                // The object, held by its creating instance over the commit, and
                // another one, referenced so that it stays. A reference is only
                // counted: no record holds it, so no drop takes it back.
                auto made = std::make_unique<MutableTestObject>(fixture);
                const std::uint64_t address = made->address();
                MutableTestObject other(fixture);
                test::changeTestRefs(fixture, other.address(), true);
                if (row.start == REFERENCED) {
                    test::changeTestRefs(fixture, address, true);
                }
                fixture->commit();
                std::unique_ptr<MutableTestObject> held;
                std::unique_ptr<ImmutableTestObject> plain;
                if (row.plain) {
                    // The other kind over the same record: no stamp of its own.
                    plain = std::make_unique<ImmutableTestObject>(fixture, address);
                    // The call of record() makes the mapping which the later change may render out
                    // of date; without it the release would have nothing old to distrust.
                    EXPECT_EQ(plain->record().m_header.hasRefs(), row.start == REFERENCED);
                } else {
                    held = std::make_unique<MutableTestObject>(fixture, address);
                    // A stamp other than 0 shows that the instance remembers which state of the
                    // counts it has seen.
                    EXPECT_NE(held->countsSeen(), 0u);
                    EXPECT_EQ(held->record().m_header.hasRefs(), row.start == REFERENCED);
                }
                // Released before the change, while the second instance still holds the object.
                // From here on that instance alone decides whether the object lives.
                made.reset();
                row.change(fixture, gc0, address, other.address());
                // Taken after the change, so that detaches made by the change itself, such as
                // those of a refresh, are not counted as the release's.
                const std::uint64_t detached = test::gcDetachCount();
                // One of the two pointers is empty in every case, and resetting it has no effect.
                // The other object is still held, so its release does not disturb the count.
                held.reset();
                plain.reset();
                EXPECT_EQ(test::gcDetachCount() != detached, row.read_again);
                // Frees made in a section wait for the commit.
                fixture->commit();
                EXPECT_EQ(fixture->isAddressValid(address, 1), row.stays);
                if (row.stays) {
                    v_object<o_gc_test, 0, 1> raw(mptr(*fixture, address));
                    EXPECT_TRUE(raw->m_header.hasRefs());
                }
            }
        }

        // --- over a real file, with a process killed after its commit ---

        struct GCFilePrefix
        {
            static constexpr std::uint64_t P = 4096;
            static constexpr std::uint64_t S = std::uint64_t {4} << 20;

            // The order of the members matters. The recycler is built from m_dirty, the prefix is
            // given both, and the fixture is built from the members before it. Destruction runs
            // the other way round, so the fixture goes first and the counter last.
            std::atomic<std::uint64_t> m_dirty = 0;
            CacheRecycler m_recycler {std::uint64_t {64} << 20, m_dirty};
            std::shared_ptr<PrefixImpl> m_prefix;
            std::shared_ptr<MetaAllocator> m_meta;
            test::StandInSnapshot m_owner;
            FixedObjectList m_objects {64};
            swine_ptr<Fixture> m_fixture;

            // Creating: formats the file and makes the collector, entered in the
            // catalogue; opening: finds it there, as the object model's opening does.
            GCFilePrefix(const std::string &path, bool create)
            {
                if (create) {
                    BDevStorage::create(path, P, 0, 2 * P);
                }
                m_prefix = std::make_shared<PrefixImpl>("gc", m_dirty, &m_recycler,
                                                        test::openStorage(path, AccessType::READ_WRITE));
                if (create) {
                    // A new file is made in layers, each needing the one before: storage, then the
                    // allocator's format, then an allocator opened on it, then the fixture's own
                    // records, and only then the fixture. An existing file skips the formatting
                    // steps.
                    MetaAllocator::formatPrefix(m_prefix, P, S);
                }
                m_meta = std::make_shared<MetaAllocator>(m_prefix, nullptr, true);
                if (create) {
                    test::formatTestFixture(m_prefix, *m_meta);
                }
                m_fixture = make_swine<Fixture>(m_owner, m_objects, m_prefix, m_meta);
                if (create) {
                    GC0 &gc0 = m_fixture->createGC0(m_fixture);
                    m_fixture->getObjectCatalogue().addUnique(gc0);
                    // Stores the collector together with its catalogue entry, so the file can be
                    // opened again from this point on.
                    m_fixture->commit();
                } else {
                    // Another process knows only the path, so the collector's address comes from
                    // the catalogue and need not be passed along.
                    const auto entry = m_fixture->getObjectCatalogue().findUnique<GC0>();
                    m_fixture->createGC0(m_fixture, object_model::ObjectCatalogue::addressOf(entry), false);
                }
            }
        };

        // Child side: runs the seeded steps on the file, commits, prints the model
        // ("o id exists immutable refs address", then "held id" per instance) and
        // waits to be killed.
        TEST(GC0ModelChild, DISABLED_RunsStepsAndWaits)
        {
            const char *path = std::getenv("TVX_GC_PATH");
            const char *seed = std::getenv("TVX_GC_SEED");
            // Without the two variables set by the parent test there is no file to work on, so a
            // plain run of the disabled tests skips this one.
            if (!path || !seed) {
                GTEST_SKIP();
            }
            test::registerGCTestTypes();
            GCFilePrefix file(path, true);
            RefWorld world(file.m_fixture, static_cast<std::uint32_t>(std::atoi(seed)));
            for (int i = 0; i < 200; ++i) {
                // Sections are left out, because one still open at the end would keep the last
                // commit from being made.
                world.step(false);
            }
            // At least one object held without references and written by the last commit.
            world.create(false);
            world.commit();
            for (std::size_t id = 0; id < world.objects().size(); ++id) {
                const auto &o = world.objects()[id];
                std::printf("o %zu %d %d %u %llu\n", id, int(o.m_exists), int(o.m_immutable), o.m_refs,
                            static_cast<unsigned long long>(o.m_address));
                // Free slots are printed too, as -1, and follow their object's line. The parent
                // relies on this order when it looks the object up by id.
                for (int to : o.m_out) {
                    std::printf("r %zu %d\n", id, to);
                }
            }
            std::printf("ready\n");
            // Output to a pipe is buffered. Without the flush the parent would wait for the last
            // line while this process waits to be killed.
            std::fflush(stdout);
            char c;
            // Blocks until the input ends, so the child also finishes by itself if its parent goes
            // away without killing it.
            while (std::fread(&c, 1, 1, stdin) == 1) {
            }
        }

        TEST(GC0ModelTest, AfterAWriterIsKilledTheNextOpeningCollectsWhatItHeldUnreferenced)
        {
            test::registerGCTestTypes();
            for (const char *seed : {"11", "12"}) {
                SCOPED_TRACE(std::string("seed ") + seed);
                test::TempDir dir("tvx-gc");
                const std::string path = dir.file("gc.tvx");
                // Set before the child is started, which takes its environment from this process.
                setenv("TVX_GC_PATH", path.c_str(), 1);
                setenv("TVX_GC_SEED", seed, 1);
                std::vector<RefWorld::Object> objects;
                {
                    // Runs the same test program again with only the child test selected. The
                    // second flag is needed because a DISABLED_ name is otherwise skipped.
                    test::ChildProcess child({"/proc/self/exe", "--gtest_filter=GC0ModelChild.DISABLED_RunsStepsAndWaits",
                                              "--gtest_also_run_disabled_tests"});
                    // Ends at the ready line or at an empty one. Lines with other first words,
                    // such as the test framework's own, match neither tag and are passed over.
                    for (std::string line = child.readLine(); !line.empty() && line != "ready";
                         line = child.readLine()) {
                        std::istringstream in(line);
                        std::string tag;
                        in >> tag;
                        if (tag == "o") {
                            RefWorld::Object object;
                            std::size_t id;
                            int exists, immutable;
                            in >> id >> exists >> immutable >> object.m_refs >> object.m_address;
                            object.m_exists = exists != 0;
                            object.m_immutable = immutable != 0;
                            // Objects arrive in the order of their ids, so the index here is the
                            // id again and the r lines can use it.
                            objects.push_back(object);
                        } else if (tag == "r") {
                            std::size_t id;
                            int to;
                            in >> id >> to;
                            // Fills the first free slot, so references move to the front: -1, 7,
                            // -1, 3 is read as 7, 3, -1, -1. The model needs only the targets, not
                            // their places. A line with -1 changes nothing.
                            auto &out = objects.at(id).m_out;
                            *std::find(out.begin(), out.end(), -1) = to;
                        }
                    }
                    ASSERT_FALSE(objects.empty());
                    // SIGKILL cannot be caught, so no destructor runs in the child and its held
                    // instances are not released. What they kept without references is still in
                    // the file.
                    child.kill(SIGKILL);
                    EXPECT_EQ(child.wait(), 128 + SIGKILL);
                }
                GCFilePrefix file(path, false);
                // No random step is run on this world, so the seed has no effect. It holds no
                // instances, as after any fresh opening.
                RefWorld reopened(file.m_fixture, 0);
                reopened.objects() = objects;
                // Read before the collection, since the model must learn which objects were listed
                // at the opening. The rest of the test then runs as in a reopening within one
                // process.
                const std::set<std::uint64_t> listed = dropListOf(*file.m_fixture->getGC0());
                file.m_fixture->getGC0()->collect();
                reopened.collected(listed);
                reopened.check("reopened after the kill");
                // The child creates one object without references right before its last commit, so
                // for each seed there is at least one to list.
                EXPECT_FALSE(listed.empty()) << "the writer held unreferenced objects it had written";
                file.m_fixture->commit();
                file.m_fixture->close();
            }
        }

    }
}
