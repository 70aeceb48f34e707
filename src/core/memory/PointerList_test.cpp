#include <gtest/gtest.h>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/memory/PointerList.hpp"
#include "core/vspace/vtypeless.hpp"

namespace tvx
{
    namespace
    {

        using Pointers = std::vector<vtypeless *>;

        // A walk by index meets the state of each entry when it reaches it: a
        // pointer that died behind or ahead of it reads as null, one listed during
        // it is met at the end.
        TEST(PointerListTest, WalkMeetsPointersDyingAndListedUnderIt)
        {
            std::vector<std::unique_ptr<vtypeless>> handles;
            for (int i = 0; i < 4; ++i) {
                handles.push_back(std::make_unique<vtypeless>());
            }
            vtypeless late;
            PointerList list;
            for (auto &handle : handles) {
                list.push_back(handle.get());
            }
            const Pointers live = {handles[0].get(), handles[2].get()};
            Pointers met;
            for (std::size_t i = 0; i < list.size(); ++i) {
                met.push_back(list[i]);
                if (i == 0) {
                    handles[1].reset();
                    list.push_back(&late);
                }
                if (i == 2) {
                    handles[2].reset();
                    handles[3].reset();
                }
            }
            EXPECT_EQ(met, Pointers({live[0], nullptr, live[1], nullptr, &late}));
            EXPECT_EQ(list, Pointers({live[0], nullptr, nullptr, nullptr, &late}));
            EXPECT_EQ(list.live(), Pointers({live[0], &late}));
            EXPECT_EQ(list.live(1), Pointers({&late}));
        }

        // What replace and eraseLatest leave, for a pointer listed twice among others.
        TEST(PointerListTest, ReplaceAndEraseLatestTakeOnlyThePointersEntries)
        {
            // Pointers by number: 0 and 1 listed as {0, 1, 0}, 2 not listed.
            struct Case
            {
                const char *m_name;
                void (*m_step)(PointerList &, vtypeless *const *);
                std::vector<int> m_expected;
            };
            const std::vector<Case> cases = {
                {"replace 0 by 2", [](PointerList &l, vtypeless *const *p) { l.replace(p[0], p[2]); }, {2, 1, 2}},
                {"replace 0 by itself", [](PointerList &l, vtypeless *const *p) { l.replace(p[0], p[0]); }, {0, 1, 0}},
                {"replace an unlisted one", [](PointerList &l, vtypeless *const *p) { l.replace(p[2], p[1]); },
                 {0, 1, 0}},
                {"erase the latest 0", [](PointerList &l, vtypeless *const *p) { EXPECT_TRUE(l.eraseLatest(p[0])); },
                 {0, 1}},
                {"erase an unlisted one", [](PointerList &l, vtypeless *const *p) { EXPECT_FALSE(l.eraseLatest(p[2])); },
                 {0, 1, 0}},
            };
            for (const Case &test_case : cases) {
                SCOPED_TRACE(test_case.m_name);
                vtypeless handles[3];
                vtypeless *const pointers[3] = {&handles[0], &handles[1], &handles[2]};
                PointerList list {pointers[0], pointers[1], pointers[0]};
                test_case.m_step(list, pointers);
                Pointers expected;
                for (int i : test_case.m_expected) {
                    expected.push_back(pointers[i]);
                }
                EXPECT_EQ(list, expected);
            }
        }

        // Entries renamed to another pointer follow that one: the old pointer's
        // death no longer touches them, the new one's does.
        TEST(PointerListTest, ReplacedEntriesFollowTheirNewPointer)
        {
            auto from = std::make_unique<vtypeless>();
            auto to = std::make_unique<vtypeless>();
            PointerList list {from.get(), to.get()};
            PointerList copy = list;
            list.replace(from.get(), to.get());
            vtypeless *const target = to.get();
            from.reset();
            EXPECT_EQ(list, Pointers({target, target}));
            EXPECT_EQ(copy, Pointers({nullptr, target}));
            to.reset();
            EXPECT_EQ(list, Pointers({nullptr, nullptr}));
            EXPECT_EQ(copy, Pointers({nullptr, nullptr}));
        }

        // Copies share the entries; each list, cut or cleared, and each pointer go
        // in any order (the sanitizer build sees a node read after it went or never freed).
        TEST(PointerListTest, CopiesCutsAndPointersGoInAnyOrder)
        {
            auto a = std::make_unique<vtypeless>();
            auto b = std::make_unique<vtypeless>();
            auto list = std::make_unique<PointerList>();
            list->push_back(a.get());
            list->push_back(nullptr);
            list->push_back(b.get());
            list->push_back(a.get());
            PointerList copy = *list;
            PointerList assigned;
            assigned.push_back(b.get());
            assigned = copy;
            PointerList moved = std::move(copy);
            EXPECT_TRUE(copy.empty());
            list->truncate(1);
            EXPECT_EQ(*list, Pointers({a.get()}));
            a.reset();
            list.reset();
            EXPECT_EQ(moved, Pointers({nullptr, nullptr, b.get(), nullptr}));
            EXPECT_EQ(assigned, moved);
            moved.clear();
            vtypeless *const kept = b.get();
            EXPECT_EQ(assigned[2], kept);
            b.reset();
            EXPECT_EQ(assigned[2], nullptr);
        }

        // A link's last holder may be on another thread than its first: handles
        // dying on a thread that then ends, before or after the list lets go.
        TEST(PointerListTest, HandlesMayDieOnAnotherThread)
        {
            for (const bool list_first : {false, true}) {
                SCOPED_TRACE(list_first ? "list first" : "handles first");
                std::vector<std::unique_ptr<vtypeless>> handles;
                PointerList list;
                for (int i = 0; i < 100; ++i) {
                    handles.push_back(std::make_unique<vtypeless>());
                    list.push_back(handles.back().get());
                }
                if (list_first) {
                    list.clear();
                }
                std::thread([&] { handles.clear(); }).join();
                EXPECT_EQ(list.live(), Pointers());
                list.clear();
                // The spares this thread kept serve new handles.
                vtypeless again;
                list.push_back(&again);
                EXPECT_EQ(list, Pointers({&again}));
            }
        }

        // A thread that lets go of links listed elsewhere, in any order, keeps
        // none of their blocks: they go back with their last link.
        TEST(PointerListTest, LinksLetGoOnAnotherThreadPinNoBlocks)
        {
            const std::size_t before = PointerList::linkBlocks();
            std::vector<std::unique_ptr<vtypeless>> handles;
            PointerList list;
            for (int i = 0; i < 20000; ++i) {
                handles.push_back(std::make_unique<vtypeless>());
                list.push_back(handles.back().get());
            }
            std::mt19937 random(7);
            std::shuffle(handles.begin(), handles.end(), random);
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
            bool checked = false;
            std::thread other([&] {
                handles.clear();
                list.clear();
                std::unique_lock<std::mutex> lock(mutex);
                done = true;
                cv.notify_all();
                // Still alive while the blocks are counted.
                cv.wait(lock, [&] { return checked; });
            });
            {
                std::unique_lock<std::mutex> lock(mutex);
                cv.wait(lock, [&] { return done; });
                // This thread's block being carved stays, nothing more.
                EXPECT_LE(PointerList::linkBlocks(), before + 1);
                checked = true;
                cv.notify_all();
            }
            other.join();
        }

        // Links come from shared blocks and per-thread spares: counts below a
        // block, past one, and past the spares a thread keeps, listed on one
        // thread and let go on others in each order. The sanitizer build sees a
        // block freed early (a read of a dead link) or never (a leak at exit).
        TEST(PointerListTest, LinksGoBackWhicheverThreadLetsGoLast)
        {
            struct Case
            {
                int m_count;
                bool m_list_on_thread;
                bool m_handles_die_first;
            };
            const Case cases[] = {
                {1, false, false},    {1, true, true},     {300, false, true},  {300, true, false},
                {10000, true, true},  {10000, true, false}, {10000, false, true},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message() << c.m_count << " on thread " << c.m_list_on_thread << " handles first "
                                                << c.m_handles_die_first);
                std::vector<std::unique_ptr<vtypeless>> handles;
                PointerList list;
                const auto make = [&] {
                    for (int i = 0; i < c.m_count; ++i) {
                        handles.push_back(std::make_unique<vtypeless>());
                        list.push_back(handles.back().get());
                    }
                };
                if (c.m_list_on_thread) {
                    std::thread(make).join();
                } else {
                    make();
                }
                Pointers expected;
                for (const auto &handle : handles) {
                    expected.push_back(handle.get());
                }
                ASSERT_EQ(list, expected);
                if (c.m_handles_die_first) {
                    std::thread([&] { handles.clear(); }).join();
                    EXPECT_EQ(list, Pointers(c.m_count, nullptr));
                    std::thread([&] { list.clear(); }).join();
                } else {
                    PointerList copy = list;
                    std::thread([&] { list.clear(); }).join();
                    EXPECT_EQ(copy, expected);
                    handles.clear();
                    EXPECT_EQ(copy, Pointers(c.m_count, nullptr));
                }
            }
        }

        // Seeded random programs against a plain model: every entry reads as its
        // handle while that handle lives and as null after, also when a new
        // handle takes a dead one's memory (and its link storage is reused).
        TEST(PointerListTest, RandomProgramsMatchAModel)
        {
            for (unsigned seed = 1; seed <= 20; ++seed) {
                SCOPED_TRACE(testing::Message() << "seed " << seed);
                std::mt19937 random(seed);
                // Handles by id; null once dead. Entries name ids (-1: a null entry).
                std::vector<std::unique_ptr<vtypeless>> handles;
                std::vector<PointerList> lists(3);
                std::vector<std::vector<int>> model(3);
                const auto check = [&] {
                    for (std::size_t l = 0; l < lists.size(); ++l) {
                        Pointers expected;
                        for (const int id : model[l]) {
                            expected.push_back(id < 0 ? nullptr : handles[id].get());
                        }
                        ASSERT_EQ(lists[l], expected) << "list " << l;
                    }
                };
                const auto live = [&] {
                    std::vector<int> ids;
                    for (std::size_t id = 0; id < handles.size(); ++id) {
                        if (handles[id]) {
                            ids.push_back(static_cast<int>(id));
                        }
                    }
                    return ids;
                };
                for (int step = 0; step < 3000; ++step) {
                    const std::size_t l = random() % lists.size();
                    switch (random() % 8) {
                    case 0:
                    case 1:
                        handles.push_back(std::make_unique<vtypeless>());
                        lists[l].push_back(handles.back().get());
                        model[l].push_back(static_cast<int>(handles.size() - 1));
                        break;
                    case 2: {
                        const auto ids = live();
                        const int id = ids.empty() || random() % 10 == 0 ? -1 : ids[random() % ids.size()];
                        lists[l].push_back(id < 0 ? nullptr : handles[id].get());
                        model[l].push_back(id);
                        break;
                    }
                    case 3: {
                        const auto ids = live();
                        if (!ids.empty()) {
                            handles[ids[random() % ids.size()]].reset();
                        }
                        break;
                    }
                    case 4: {
                        // A batch of handles dies on another thread.
                        const auto ids = live();
                        std::thread([&] {
                            for (const int id : ids) {
                                if (random() % 3 == 0) {
                                    handles[id].reset();
                                }
                            }
                        }).join();
                        break;
                    }
                    case 5: {
                        const std::size_t keep = model[l].empty() ? 0 : random() % (model[l].size() + 1);
                        lists[l].truncate(keep);
                        model[l].resize(std::min(keep, model[l].size()));
                        break;
                    }
                    case 6: {
                        const std::size_t other = (l + 1) % lists.size();
                        lists[other] = lists[l];
                        model[other] = model[l];
                        break;
                    }
                    default:
                        if (random() % 4 == 0) {
                            std::thread([&] { lists[l].clear(); }).join();
                            model[l].clear();
                        }
                        break;
                    }
                    check();
                    if (testing::Test::HasFatalFailure()) {
                        return;
                    }
                }
            }
        }

    }
}
