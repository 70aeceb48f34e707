/*
 * Checks the page bound by itself and then the selection on a real prefix, where one commit
 * creates many objects and a second changes one of them. Selecting by either commit's state number
 * shows which objects count as candidates, and the expected keys are computed from the objects'
 * own addresses.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include "bindings/python/PyMemoObject.hpp"
#include "core/memory/Prefix.hpp"
#include "core/storage/BaseStorage.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/SelectModCandidates.hpp"
#include "support/PyEval.hpp"
#include "support/QueryWorkspace.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{
    namespace
    {

        using Keys = std::vector<std::uint64_t>;

        // Uses the query up and keeps the keys in the order they came, repeats included, so
        // comparing the result also checks order and duplicates. A null query counts as empty.
        Keys drain(std::unique_ptr<FT_Iterator<UniqueAddress, UniqueAddress>> query)
        {
            Keys keys;
            while (query && !query->isEnd()) {
                UniqueAddress key;
                query->next(&key);
                keys.push_back(key.getValue());
            }
            return keys;
        }

        TEST(DPBoundTest, IsTheLastUniqueAddressOfThePage)
        {
            // Page 0 with shift 12 ends at address 4095. The address is moved up by 14 bits and
            // the low 14 are filled with 0x3FFF.
            EXPECT_EQ(getDPBound(0, 12), (std::uint64_t(4095) << 14) | 0x3FFF);
            EXPECT_EQ(getDPBound(2, 12), (std::uint64_t(3 * 4096 - 1) << 14) | 0x3FFF);
            EXPECT_EQ(getDPBound(1, 16), (std::uint64_t(2 * 65536 - 1) << 14) | 0x3FFF);
        }

        class SelectModCandidatesTest : public test::QueryTest
        {
        protected:
            void SetUp() override
            {
                test::QueryTest::SetUp();
                m_ws = std::make_unique<test::QueryWorkspace>();
                m_fixture = m_ws->open("q");
            }

            // The fixture is released before the workspace that opened it.
            void TearDown() override
            {
                m_fixture = {};
                m_ws.reset();
                test::QueryTest::TearDown();
            }

            std::uint32_t state() const { return m_fixture->getPrefix().getStateNum(false); }

            // Builds a fresh query for each call, since the selection takes ownership of the one
            // it gets.
            Keys select(const std::vector<PyObject *> &objects, std::uint32_t from, std::uint32_t to) const
            {
                return drain(selectModCandidates(test::QueryWorkspace::queryOf(objects), m_fixture->getStorage(),
                                                 from, to));
            }

            static std::uint64_t keyOf(PyObject *obj)
            {
                return python::MemoObject::of(obj)->ext().getUniqueAddress().getValue();
            }

            std::unique_ptr<test::QueryWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
        };

        TEST_F(SelectModCandidatesTest, KeepsTheObjectsOnPagesWrittenInTheRange)
        {
            // Enough objects for several pages.
            auto objects = m_ws->make(m_fixture, 600);
            m_ws->commit();
            // After a commit the prefix already stands at the next state number, so the
            // transaction just written is one below it.
            const std::uint32_t created = state() - 1;
            PyObject *changed = objects.front();
            test::PyRef value(PyLong_FromLong(5));
            // The one change between the two commits, so that the second transaction writes few
            // pages.
            ASSERT_EQ(PyObject_SetAttrString(changed, "v", value.get()), 0);
            m_ws->commit();
            const std::uint32_t modified = state() - 1;
            ASSERT_LT(created, modified);

            // Every object written when they were made is a candidate then.
            Keys all;
            for (PyObject *obj : objects) {
                all.push_back(keyOf(obj));
            }
            // Sorting through reverse iterators gives descending order, the order in which the
            // selection yields its keys.
            std::sort(all.rbegin(), all.rend());
            EXPECT_EQ(select(objects, created, created), all);

            const Keys later = select(objects, modified, modified);
            EXPECT_TRUE(std::is_sorted(later.rbegin(), later.rend()));
            // Only the presence of the changed object is required, because other objects on the
            // written pages are returned as well.
            EXPECT_NE(std::find(later.begin(), later.end(), keyOf(changed)), later.end());
            // Its page-mates are candidates too; the result is a part of the query.
            const std::uint32_t shift = m_fixture->getPageShift();
            const std::set<std::uint64_t> chosen(later.begin(), later.end());
            for (PyObject *obj : objects) {
                // Dropping the 14 instance-id bits and then the page bits leaves the page number.
                // With shift 12, addresses 4100 and 8000 both lie on page 1, so they come or stay
                // away together.
                if ((keyOf(obj) >> 14 >> shift) == (keyOf(changed) >> 14 >> shift)) {
                    EXPECT_EQ(chosen.count(keyOf(obj)), 1u);
                }
            }
            // The 600 objects fill more pages than the second commit wrote, so some must be
            // missing; without this, a selection that filtered nothing would pass.
            EXPECT_LT(later.size(), all.size());
            // `to` is included; the last state number has no end bound of its own.
            EXPECT_EQ(select(objects, created, modified), all);
            // With the maximum as `to` the range is open at its end, and as `modified` is the
            // latest commit the result equals that of `modified` alone.
            EXPECT_EQ(select(objects, modified, std::numeric_limits<std::uint32_t>::max()), later);
            // No transaction in range: nothing.
            EXPECT_TRUE(select(objects, modified + 1, modified + 5).empty());
        }

        TEST_F(SelectModCandidatesTest, TheResultHasNoByteForm)
        {
            auto objects = m_ws->make(m_fixture, 3);
            m_ws->commit();
            // The range runs from 0 to the current state, so it takes in the commit that made the
            // objects.
            auto result = selectModCandidates(test::QueryWorkspace::queryOf(objects), m_fixture->getStorage(), 0,
                                              state());
            ASSERT_TRUE(result);
            serial::Buffer bytes;
            try {
                result->serialize(bytes);
                // Reached only when serialize doesn't throw; without it the test would pass
                // silently in that case.
                ADD_FAILURE() << "written";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "Not implemented");
            }
        }

    }
}
