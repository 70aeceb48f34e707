/*
 * Checks results of tag and index queries by walking them, counting them, slicing and filtering
 * them, and comparing their bytes with an exact layout. The tests share one prefix with ten
 * objects, and the expected orders are worked out from the positions of those objects rather than
 * read back from the code under test. A result is usually built from a fresh query, walked through
 * its iterator, then written, read back and walked again. The index tests add a range tree to the
 * same prefix, which must be filled before a sort or range over it is taken. Teardown runs against
 * the order of setup, so handles into the prefix go before the workspace that opened it.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/collections/range_tree/RangeTree.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/OR_QueryObserver.hpp"
#include "object_model/tags/ObjectIterator.hpp"
#include "object_model/tags/Slice.hpp"
#include "object_model/tags/TagIndex.hpp"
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

        // Compared as a whole with the thrown text, so a change of wording in the library must be
        // made here too.
        const char CLOSED[] = "ObjectIterator is no longer accessible (prefix or snapshot closed)";

        class ObjectIterableTest : public test::QueryTest
        {
        protected:
            // The base goes first and the workspace second; the prefix and its objects can be made
            // only once the workspace exists.
            void SetUp() override
            {
                test::QueryTest::SetUp();
                m_holder = std::make_unique<test::QueryWorkspace>();
                m_fixture = m_ws().open("q");
                m_objects = m_ws().make(m_fixture, 10);
            }

            void TearDown() override
            {
                // The fixture handle is let go before the workspace it came from, and the base is
                // torn down last.
                m_fixture = {};
                m_holder.reset();
                test::QueryTest::TearDown();
            }

            test::QueryWorkspace &m_ws() { return *m_holder; }

            std::unique_ptr<test::QueryWorkspace> m_holder;
            swine_ptr<Fixture> m_fixture;
            // Plain pointers, used to build queries and to compare identity; their order is the
            // order of creation, which descending() relies on.
            std::vector<PyObject *> m_objects;

            // The order of the vector does not set the order of the result: a walk runs downwards
            // by key.
            ObjectIterable query(const std::vector<PyObject *> &objects) const
            {
                return ObjectIterable(m_fixture, test::QueryWorkspace::queryOf(objects));
            }

            // The objects the walk yields, in order.
            static std::vector<PyObject *> walk(const ObjectIterable &iterable)
            {
                std::vector<PyObject *> result;
                auto iterator = iterable.iter();
                // An empty item ends the walk. Each item drops its reference at the end of its
                // round, so the vector holds bare pointers that are good for comparing with
                // m_objects and keep nothing alive.
                while (auto item = iterator->next()) {
                    result.push_back(item.get());
                }
                return result;
            }

            // Turns walk positions into objects. Position 0 is the last object made, so with ten
            // objects position 3 gives m_objects[6]. This relies on keys rising in creation order.
            // A position must be below the number of objects, or the unsigned subtraction wraps
            // round.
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
                // The cursor is passed by reference and moved on by the read. It has to stop
                // exactly at the end, which catches a reader that leaves bytes behind even when
                // the result looks right.
                auto at = bytes.cbegin();
                auto result = ObjectIterable::deserialize(m_fixture, at, bytes.cend());
                // An ASSERT would not compile here, since it returns without a value and this
                // method returns one.
                EXPECT_TRUE(at == bytes.cend());
                return result;
            }

            // Callers name T outright because the type sets how many bytes are written; a bare 1
            // would go out as an int.
            template <typename T> static void put(Bytes &bytes, T value) { serial::write(bytes, value); }
        };

        TEST_F(ObjectIterableTest, ANullResultYieldsNothingAndWritesNineBytes)
        {
            // The pointer is typed because a result can also be built from a sorted query, and a
            // bare nullptr would not tell the two apart.
            const ObjectIterable null(m_fixture, std::unique_ptr<ObjectIterable::QueryIterator>());
            const ObjectIterable some = query(m_objects);
            EXPECT_TRUE(null.isNull());
            EXPECT_EQ(null.getSize(), 0u);
            EXPECT_TRUE(null.empty());
            EXPECT_TRUE(null.getSignature().empty());
            EXPECT_EQ(null.compareTo(ObjectIterable(m_fixture, std::unique_ptr<ObjectIterable::QueryIterator>())), 0.0);
            // Null against non-null gives the full distance of 1 whichever side is null, while two
            // nulls are at distance 0.
            EXPECT_EQ(null.compareTo(some), 1.0);
            EXPECT_EQ(some.compareTo(null), 1.0);
            EXPECT_TRUE(walk(null).empty());
            Bytes expected;
            // Eight bytes of UUID and one flag byte make the nine; a null result writes nothing
            // after the flag.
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
            // The layout is the UUID in bytes 0 to 7, the null flag in byte 8, the kind in byte 9,
            // then the query. The kind is 1 for a plain query, 2 for a sorted one and 3 for a
            // range factory, as the index tests show. An unsliced result ends in a single zero
            // byte.
            Bytes expected;
            put<std::uint64_t>(expected, m_fixture->getUUID());
            put<std::uint8_t>(expected, 0);
            put<std::uint8_t>(expected, 1);
            // These bytes come from a second query over the same objects, so nothing that differs
            // between two equal iterators may enter them.
            test::QueryWorkspace::queryOf(m_objects)->serialize(expected);
            put<std::uint8_t>(expected, 0);
            EXPECT_EQ(bytesOf(iterable), expected);
            auto back = read(expected);
            // The same iterable has been walked above already: iter() starts a new walk and does
            // not use the result up.
            EXPECT_EQ(walk(*back), walk(iterable));
            EXPECT_EQ(back->getSignature(), iterable.getSignature());
            EXPECT_EQ(back->compareTo(iterable), 0.0);
        }

        TEST_F(ObjectIterableTest, SlicesThinTheOrderAndCount)
        {
            // Positions count from the start of the walk, not from the start of m_objects. For {1,
            // 8, 3} over ten objects they are 1, 4 and 7, since 10 is past the stop, which gives
            // m_objects[8], [5] and [2]. The empty cases cover a start beyond the end, a start at
            // the end and a stop equal to the start. The huge step must yield the first item and
            // then end cleanly.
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
                {10, {0, 0, 1}, {}},
                {10, {0, 0, 3}, {}},
                {10, {9, SliceDef::NO_STOP, 1}, {9}},
                {10, {0, SliceDef::NO_STOP, 2147483647}, {0}},
            };
            // The steps matter for more than arithmetic: ObjectIterator::next() can read keys
            // ahead only when the step is 1, and takes them one at a time otherwise, so the table
            // reaches both ways of walking.
            for (const auto &each : cases) {
                SCOPED_TRACE(std::to_string(each.slice.m_start) + ":" + std::to_string(each.slice.m_stop) + ":" +
                             std::to_string(each.slice.m_step));
                // The last objects are taken, not the first, because descending() counts back from
                // the end of m_objects. With five items the query holds m_objects[5] to [9], and
                // positions 0, 2 and 4 are [9], [7] and [5].
                const std::vector<PyObject *> objects(m_objects.end() - long(each.items), m_objects.end());
                const ObjectIterable sliced(query(objects), each.slice);
                EXPECT_TRUE(sliced.isSliced());
                EXPECT_EQ(sliced.getSize(), each.positions.size());
                EXPECT_EQ(sliced.empty(), each.positions.empty());
                EXPECT_EQ(walk(sliced), descending(each.positions));
                // The slice survives the bytes: its three fields, 20 bytes more.
                EXPECT_EQ(bytesOf(sliced).size(), bytesOf(query(objects)).size() + 20);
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
            // A default SliceDef means no slice, so it is accepted on a sliced result and leaves
            // the slice already there in force.
            const ObjectIterable same(sliced, SliceDef());
            EXPECT_EQ(same.getSlice(), sliced.getSlice());
            EXPECT_EQ(walk(same), walk(sliced));
            // On an unsliced result the default must not leave a trace either: neither the
            // distance nor the bytes may change.
            const ObjectIterable plain(iterable, SliceDef());
            EXPECT_FALSE(plain.isSliced());
            EXPECT_EQ(plain.compareTo(iterable), 0.0);
            EXPECT_EQ(bytesOf(plain), bytesOf(iterable));
        }

        TEST_F(ObjectIterableTest, DamagedBytesAreRefused)
        {
            // The slice is needed for the damage below, as it puts the step in the last four
            // bytes.
            const ObjectIterable sliced(query(m_objects), SliceDef {1, 5, 2});
            const Bytes good = bytesOf(sliced);
            // Every cut: the fixed fields and the nested query alike run out.
            for (std::size_t size = 0; size < good.size(); ++size) {
                SCOPED_TRACE(size);
                const Bytes cut(good.begin(), good.begin() + long(size));
                EXPECT_EQ(test::messageOf<InternalException>([&] {
                              // Every attempt starts from its own cursor, because the read moves
                              // it.
                              auto at = cut.cbegin();
                              ObjectIterable::deserialize(m_fixture, at, cut.cend());
                          }),
                          "Not enough bytes to read");
            }
            Bytes kind4 = good;
            // Byte 9 is the kind, after eight bytes of UUID and the null flag. Kinds 1 to 3 are in
            // use, so 0 and 4 are the nearest values on either side that must be refused.
            kind4[9] = std::byte {4};
            Bytes kind0 = good;
            kind0[9] = std::byte {0};
            // The step is the last field.
            Bytes step0 = good;
            std::memset(&step0[step0.size() - 4], 0, 4);
            Bytes negative = good;
            const std::int32_t minus = -1;
            // Copied bytewise, since the field may lie at any offset in the buffer and need not be
            // aligned for an int32.
            std::memcpy(&negative[negative.size() - 4], &minus, 4);
            // These buffers have their full length and fail on their values, so the error is an
            // InputException, unlike the InternalException for bytes that run out.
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
            // In CPython id() is the object's address, which lets the loop below work out the
            // expected count from the pointers alone.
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
            // A refused item is never handed out: next() goes on to the following key, so with
            // everything refused it passes all ten and returns empty.
            EXPECT_EQ(nothing.iter()->next().get(), nullptr);
            // Filters are not part of the bytes.
            EXPECT_EQ(bytesOf(nothing), bytesOf(iterable));
            PyRef boom(test::pyEval("boom"));
            const ObjectIterable raising(iterable, ObjectIterable::FilterList {python::py_object::fromBorrowed(boom.get())});
            // Counting has to run the filters, so a filter that raises makes getSize() fail
            // instead of giving a number.
            EXPECT_THROW(raising.getSize(), python::PyErrorPending);
            // The C++ exception just signals the failure; the Python error is still set at this
            // point and holds the text.
            EXPECT_EQ(test::pendingError(), "ValueError: boom");
        }

        TEST_F(ObjectIterableTest, AClosedPrefixRefusesWhatNeedsIt)
        {
            const ObjectIterable iterable = query(m_objects);
            // Taken while the prefix is open, so that the failure below comes from next() and not
            // from iter().
            auto iterator = iterable.iter();
            m_ws().closePrefix("q");
            // The test's own handle goes as well, so the iterable cannot lean on it.
            // ObjectIterator accepts a fixture only if it is both alive and not closed.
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
            // Read before the close, while the handle can still answer.
            const std::string uuid = std::to_string(other->getUUID());
            m_ws().closePrefix("other");
            other = {};
            EXPECT_EQ(test::messageOf<InputException>([&] { read(bytes); }), "Prefix: " + uuid + " not found");
        }


        // Results of a sorted index: a range tree of (key, object) in the prefix.
        class IndexResultTest : public ObjectIterableTest
        {
        protected:
            using Tree = RangeTree<long, UniqueAddress>;
            using Sort = RT_SortIterator<long, UniqueAddress>;

            void SetUp() override
            {
                ObjectIterableTest::SetUp();
                // Held in an optional because the index needs the fixture, which exists only after
                // the base SetUp.
                m_index.emplace(*m_fixture, IndexType::RangeTree, IndexDataType::Int64);
                Tree tree(*m_fixture, 4);
                // The local tree object ends with this method, but its data stays in the prefix.
                // The index keeps the address, through which tryGetRangeTree opens it again.
                m_index->modify().m_rt_ptr = tree.getAddress();
            }

            void TearDown() override
            {
                // The index lives in the prefix, so it goes before the base lets the fixture and
                // workspace go.
                m_index.reset();
                ObjectIterableTest::TearDown();
            }

            // Flushes at once, so a sort or range made afterwards finds the key. The tree pointer
            // can be dereferenced because SetUp has stored its address.
            void add(long key, PyObject *obj)
            {
                Tree::Builder builder;
                builder.m_added.insert(Tree::ItemT(key, test::QueryWorkspace::keysOf({obj})[0]));
                builder.flush(*tryGetRangeTree<Tree>(*m_index));
            }

            // Each call builds a separate iterator with its own UID, as the result takes ownership
            // of the one it gets.
            std::unique_ptr<SortedIterator<UniqueAddress>> sort(bool ascending) const
            {
                return std::make_unique<Sort>(*m_index, FT_IteratorBase::nextUID(),
                                              Sort::TreeHandle(tryGetRangeTree<Tree>(*m_index)), true,
                                              test::QueryWorkspace::queryOf(m_objects), ascending, false);
            }

            // The default range sets no bounds, so every key added comes through. The factory is
            // shared because a result derived from another one keeps it.
            std::shared_ptr<IteratorFactory<UniqueAddress>> range() const
            {
                return std::make_shared<RangeIteratorFactory<long, UniqueAddress>>(
                    *m_index, SharedPtrWrapper<Tree>(tryGetRangeTree<Tree>(*m_index)), RT_Range<long>(), false);
            }

            std::optional<v_object<o_index>> m_index;
        };

        // The sort yields only what the index holds: its walk is the count.
        TEST_F(IndexResultTest, ASortedResultCountsWhatItsSortYields)
        {
            const ObjectIterable none(m_fixture, sort(true));
            EXPECT_EQ(none.getSize(), 0u);
            EXPECT_TRUE(none.empty());
            // The keys go in as 7, -2, 4 so that the orders differ: by insertion the objects would
            // be 3, 8, 1, by descending address 8, 3, 1, and by index key 8, 1, 3. Only the last
            // can pass.
            add(7, m_objects[3]);
            add(-2, m_objects[8]);
            add(4, m_objects[1]);
            const ObjectIterable sorted(m_fixture, sort(true));
            EXPECT_EQ(sorted.getSize(), 3u);
            EXPECT_FALSE(sorted.empty());
            EXPECT_EQ(walk(sorted), (std::vector<PyObject *> {m_objects[8], m_objects[1], m_objects[3]}));
            // Drops position 0, the object under key -2, which leaves keys 4 and 7.
            const ObjectIterable sliced(sorted, SliceDef {1, SliceDef::NO_STOP, 1});
            EXPECT_EQ(sliced.getSize(), 2u);
            EXPECT_EQ(walk(sliced), (std::vector<PyObject *> {m_objects[1], m_objects[3]}));
            const Bytes bytes = bytesOf(sliced);
            EXPECT_EQ(bytes[9], std::byte {2});
            EXPECT_EQ(walk(*read(bytes)), walk(sliced));
        }

        // A range result sliced stays one: the factory with the slice, walked in
        // the range's order and written as the factory. A split derived from a
        // range keeps the factory beside its own FT query, and the FT query is
        // what is walked and counted.
        TEST_F(IndexResultTest, ADerivedRangeResultWalksItsOwnQuery)
        {
            add(1, m_objects[0]);
            add(2, m_objects[1]);
            add(3, m_objects[2]);
            const ObjectIterable all(m_fixture, range());
            EXPECT_EQ(all.getSize(), 3u);
            EXPECT_EQ(bytesOf(all)[9], std::byte {3});
            const ObjectIterable sliced(all, SliceDef {1, SliceDef::NO_STOP, 1});
            EXPECT_EQ(sliced.getSize(), 2u);
            // The range walks objects 2, 1, 0, downwards by object and not upwards by index key;
            // the slice drops the first.
            EXPECT_EQ(walk(sliced), (std::vector<PyObject *> {m_objects[1], m_objects[0]}));
            const Bytes bytes = bytesOf(sliced);
            EXPECT_EQ(bytes[9], std::byte {3});
            EXPECT_EQ(walk(*read(bytes)), walk(sliced));
            EXPECT_EQ(read(bytes)->getSignature(), sliced.getSignature());
            // The signature leaves the slice out: it identifies the underlying query.
            EXPECT_EQ(sliced.getSignature(), all.getSignature());
            // Split by a tag: the decorations come with the walk.
            auto &tags = m_fixture->m_resource_manager.select<TagIndex>();
            tags.addTag(m_objects[1], TagAddress(0x40000));
            // The tag has to be flushed before the iterator over the base index is made, or that
            // iterator would not find it.
            tags.flush();
            OR_QueryObserverBuilder builder(true);
            builder.add(tags.getBaseIndexShort().makeIterator(TagAddress(0x40000), -1),
                        python::py_object(PyUnicode_FromString("t")));
            // The node finds the tagged objects and the observer reports the tag at the node's
            // current position, so both must end up in the same result.
            auto [node, observer] = builder.release(-1);
            ObjectIterable::ObserverList observers;
            // Any observers of the source are put in the list first; the tag's own is added after
            // them.
            auto source = all.beginFTQuery(observers, -1);
            FT_ANDIteratorFactory<UniqueAddress, true, UniqueAddress> join;
            join.add(std::move(node));
            join.add(std::move(source));
            observers.push_back(std::move(observer));
            // The join meets one tagged object with the three in the range, so m_objects[1] alone
            // is left.
            const ObjectIterable split(all, join.release(-1), std::move(observers), {});
            // The walk asks the factory for an iterator only if the result has neither a query nor
            // a sort, so here the joined query is used.
            auto iterator = split.iter();
            auto item = iterator->next();
            EXPECT_EQ(item.get(), m_objects[1]);
            // Must be an ASSERT, as the next line indexes the list. The decorators are read from
            // the observers before the walk steps on, so they belong to the item just returned.
            ASSERT_EQ(iterator->getDecorators().size(), 1u);
            EXPECT_STREQ(PyUnicode_AsUTF8(iterator->getDecorators()[0]), "t");
            EXPECT_FALSE(iterator->next());
            // A count taken from the factory would give 3 here.
            EXPECT_EQ(split.getSize(), 1u);
        }

    }
}
