#include <gtest/gtest.h>

#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/ObjectIterator.hpp"
#include "object_model/tags/Slice.hpp"
#include "support/PyEval.hpp"
#include "support/QueryWorkspace.hpp"
#include "support/expect_throw.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{
    namespace
    {

        using Bytes = std::vector<std::byte>;
        using test::PyRef;

        const char CLOSED[] = "ObjectIterator is no longer accessible (prefix or snapshot closed)";

        class ObjectIterableTest : public test::QueryTest
        {
        protected:
            void SetUp() override
            {
                test::QueryTest::SetUp();
                m_holder = std::make_unique<test::QueryWorkspace>();
                m_fixture = m_ws().open("q");
                m_objects = m_ws().make(m_fixture, 10);
            }

            void TearDown() override
            {
                m_fixture = {};
                m_holder.reset();
                test::QueryTest::TearDown();
            }

            test::QueryWorkspace &m_ws() { return *m_holder; }

            std::unique_ptr<test::QueryWorkspace> m_holder;
            swine_ptr<Fixture> m_fixture;
            std::vector<PyObject *> m_objects;

            ObjectIterable query(const std::vector<PyObject *> &objects) const
            {
                return ObjectIterable(m_fixture, test::QueryWorkspace::queryOf(objects));
            }

            // The objects the walk yields, in order.
            static std::vector<PyObject *> walk(const ObjectIterable &iterable)
            {
                std::vector<PyObject *> result;
                auto iterator = iterable.iter();
                while (auto item = iterator->next()) {
                    result.push_back(item.get());
                }
                return result;
            }

            std::vector<PyObject *> descending(std::vector<std::size_t> positions) const
            {
                std::vector<PyObject *> result;
                for (std::size_t i : positions) {
                    result.push_back(m_objects[m_objects.size() - 1 - i]);
                }
                return result;
            }

            static Bytes bytesOf(const ObjectIterable &iterable)
            {
                Bytes bytes;
                iterable.serialize(bytes);
                return bytes;
            }

            std::unique_ptr<ObjectIterable> read(const Bytes &bytes) const
            {
                auto at = bytes.cbegin();
                auto result = ObjectIterable::deserialize(m_fixture, at, bytes.cend());
                EXPECT_TRUE(at == bytes.cend());
                return result;
            }

            template <typename T> static void put(Bytes &bytes, T value) { serial::write(bytes, value); }
        };

        TEST_F(ObjectIterableTest, ANullResultYieldsNothingAndWritesNineBytes)
        {
            const ObjectIterable null(m_fixture, std::unique_ptr<ObjectIterable::QueryIterator>());
            const ObjectIterable some = query(m_objects);
            EXPECT_TRUE(null.isNull());
            EXPECT_EQ(null.getSize(), 0u);
            EXPECT_TRUE(null.empty());
            EXPECT_TRUE(null.getSignature().empty());
            EXPECT_EQ(null.compareTo(ObjectIterable(m_fixture, std::unique_ptr<ObjectIterable::QueryIterator>())), 0.0);
            EXPECT_EQ(null.compareTo(some), 1.0);
            EXPECT_EQ(some.compareTo(null), 1.0);
            EXPECT_TRUE(walk(null).empty());
            Bytes expected;
            put<std::uint64_t>(expected, m_fixture->getUUID());
            put<std::uint8_t>(expected, 1);
            EXPECT_EQ(bytesOf(null), expected);
            EXPECT_TRUE(read(expected)->isNull());
        }

        TEST_F(ObjectIterableTest, AnUnslicedQueryRoundTripsThroughItsBytes)
        {
            const ObjectIterable iterable = query(m_objects);
            EXPECT_EQ(walk(iterable), descending({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
            EXPECT_EQ(iterable.getSize(), 10u);
            Bytes expected;
            put<std::uint64_t>(expected, m_fixture->getUUID());
            put<std::uint8_t>(expected, 0);
            put<std::uint8_t>(expected, 1);
            test::QueryWorkspace::queryOf(m_objects)->serialize(expected);
            put<std::uint8_t>(expected, 0);
            EXPECT_EQ(bytesOf(iterable), expected);
            auto back = read(expected);
            EXPECT_EQ(walk(*back), walk(iterable));
            EXPECT_EQ(back->getSignature(), iterable.getSignature());
            EXPECT_EQ(back->compareTo(iterable), 0.0);
        }

        TEST_F(ObjectIterableTest, SlicesThinTheOrderAndCount)
        {
            const struct
            {
                std::size_t items;
                SliceDef slice;
                std::vector<std::size_t> positions;
            } cases[] = {
                {10, {0, 3, 1}, {0, 1, 2}},
                {10, {12, SliceDef::NO_STOP, 1}, {}},
                {10, {10, 11, 1}, {}},
                {5, {0, SliceDef::NO_STOP, 2}, {0, 2, 4}},
                {10, {1, 8, 3}, {1, 4, 7}},
                {10, {2, 4, 1}, {2, 3}},
                {10, {3, 3, 1}, {}},
                {10, {9, SliceDef::NO_STOP, 1}, {9}},
                {10, {0, SliceDef::NO_STOP, 2147483647}, {0}},
            };
            for (const auto &each : cases) {
                SCOPED_TRACE(std::to_string(each.slice.m_start) + ":" + std::to_string(each.slice.m_stop) + ":" +
                             std::to_string(each.slice.m_step));
                const std::vector<PyObject *> objects(m_objects.end() - long(each.items), m_objects.end());
                const ObjectIterable sliced(query(objects), each.slice);
                EXPECT_TRUE(sliced.isSliced());
                EXPECT_EQ(sliced.getSize(), each.positions.size());
                EXPECT_EQ(sliced.empty(), each.positions.empty());
                EXPECT_EQ(walk(sliced), descending(each.positions));
                // The slice survives the bytes.
                auto back = read(bytesOf(sliced));
                EXPECT_EQ(back->getSlice(), each.slice);
                EXPECT_EQ(walk(*back), walk(sliced));
            }
        }

        TEST_F(ObjectIterableTest, OnlyOneSliceMaySitOnAResult)
        {
            const ObjectIterable iterable = query(m_objects);
            const ObjectIterable sliced(iterable, SliceDef {1, 3, 1});
            EXPECT_EQ(test::messageOf<InputException>([&] { ObjectIterable(sliced, SliceDef {0, 1, 1}); }),
                      "Cannot slice an already sliced iterable (Operation not supported)");
            const ObjectIterable same(sliced, SliceDef());
            EXPECT_EQ(same.getSlice(), sliced.getSlice());
            EXPECT_EQ(walk(same), walk(sliced));
            const ObjectIterable plain(iterable, SliceDef());
            EXPECT_FALSE(plain.isSliced());
            EXPECT_EQ(plain.compareTo(iterable), 0.0);
            EXPECT_EQ(bytesOf(plain), bytesOf(iterable));
        }

        TEST_F(ObjectIterableTest, DamagedBytesAreRefused)
        {
            const ObjectIterable sliced(query(m_objects), SliceDef {1, 5, 2});
            const Bytes good = bytesOf(sliced);
            // Every cut: the fixed fields and the nested query alike run out.
            for (std::size_t size = 0; size < good.size(); ++size) {
                SCOPED_TRACE(size);
                const Bytes cut(good.begin(), good.begin() + long(size));
                EXPECT_EQ(test::messageOf<InternalException>([&] {
                              auto at = cut.cbegin();
                              ObjectIterable::deserialize(m_fixture, at, cut.cend());
                          }),
                          "Not enough bytes to read");
            }
            Bytes kind4 = good;
            kind4[9] = std::byte {4};
            Bytes kind0 = good;
            kind0[9] = std::byte {0};
            // The step is the last field.
            Bytes step0 = good;
            std::memset(&step0[step0.size() - 4], 0, 4);
            Bytes negative = good;
            const std::int32_t minus = -1;
            std::memcpy(&negative[negative.size() - 4], &minus, 4);
            for (const Bytes *bytes : {&kind4, &kind0, &step0, &negative}) {
                EXPECT_EQ(test::messageOf<InputException>([&] {
                              auto at = bytes->cbegin();
                              ObjectIterable::deserialize(m_fixture, at, bytes->cend());
                          }),
                          "Invalid object iterable");
            }
        }

        TEST_F(ObjectIterableTest, FiltersCountWhatTheyAccept)
        {
            test::pyExec("def odd_id(o):\n    return id(o) % 2 == 1\n"
                   "def none(o):\n    return False\n"
                   "def boom(o):\n    raise ValueError('boom')\n");
            PyRef odd(test::pyEval("odd_id"));
            const ObjectIterable iterable = query(m_objects);
            std::size_t accepted = 0;
            for (PyObject *obj : m_objects) {
                accepted += (reinterpret_cast<std::uintptr_t>(obj) % 2 == 1) ? 1 : 0;
            }
            const ObjectIterable filtered(iterable, ObjectIterable::FilterList {python::py_object::fromBorrowed(odd.get())});
            EXPECT_EQ(filtered.getSize(), accepted);
            EXPECT_EQ(walk(filtered).size(), accepted);
            EXPECT_EQ(filtered.empty(), accepted == 0);
            PyRef none(test::pyEval("none"));
            const ObjectIterable nothing(iterable, ObjectIterable::FilterList {python::py_object::fromBorrowed(none.get())});
            EXPECT_EQ(nothing.getSize(), 0u);
            EXPECT_TRUE(nothing.empty());
            EXPECT_EQ(nothing.iter()->next().get(), nullptr);
            // Filters are not part of the bytes.
            EXPECT_EQ(bytesOf(nothing), bytesOf(iterable));
            PyRef boom(test::pyEval("boom"));
            const ObjectIterable raising(iterable, ObjectIterable::FilterList {python::py_object::fromBorrowed(boom.get())});
            EXPECT_THROW(raising.getSize(), python::PyErrorPending);
            EXPECT_EQ(test::pendingError(), "ValueError: boom");
        }

        TEST_F(ObjectIterableTest, AClosedPrefixRefusesWhatNeedsIt)
        {
            const ObjectIterable iterable = query(m_objects);
            auto iterator = iterable.iter();
            m_ws().closePrefix("q");
            m_fixture = {};
            EXPECT_EQ(test::messageOf<InputException>([&] { bytesOf(iterable); }), CLOSED);
            EXPECT_EQ(test::messageOf<InputException>([&] { iterator->next(); }), CLOSED);
            EXPECT_EQ(test::messageOf<InputException>([&] { iterable.getFixture(); }), CLOSED);
        }

        TEST_F(ObjectIterableTest, BytesOfAnotherPrefixNameThatPrefix)
        {
            swine_ptr<Fixture> other = m_ws().open("other");
            auto theirs = m_ws().make(other, 3);
            const ObjectIterable iterable(other, test::QueryWorkspace::queryOf(theirs));
            const Bytes bytes = bytesOf(iterable);
            // Read through this prefix: the UUID picks the other one.
            auto back = read(bytes);
            EXPECT_EQ(back->getFixture()->getUUID(), other->getUUID());
            EXPECT_EQ(walk(*back), walk(iterable));
            const std::string uuid = std::to_string(other->getUUID());
            m_ws().closePrefix("other");
            other = {};
            EXPECT_EQ(test::messageOf<InputException>([&] { read(bytes); }), "Prefix: " + uuid + " not found");
        }

    }
}
