/*
 * Serializes queries of several shapes and reads them back from shortened and altered bytes. The
 * fixture builds a small set of tagged objects, `find` makes a query over them, `bytesOf` turns it
 * into bytes, and `tryRead` reads bytes and uses the result, reporting any expected failure as
 * text. One test demands a particular failure for every cut; the other accepts any outcome that
 * tryRead can handle.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstring>
#include <string>
#include <vector>

#include "bindings/python/PyExceptions.hpp"
#include "bindings/python/types/PyTagSet.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/ObjectIterator.hpp"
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
        using python::py_object;

        py_object str(const char *text) { return py_object(PyUnicode_FromString(text)); }

        // PyList_Append takes a reference of its own, so the items may go when this returns.
        py_object list(std::vector<py_object> items)
        {
            py_object result(PyList_New(0));
            for (auto &item : items) {
                PyList_Append(result.get(), item.get());
            }
            return result;
        }

        // Builds the negated form of one item. `raw` is borrowed from `item`, which lives until
        // the call is over.
        py_object no(py_object item)
        {
            PyObject *raw = item.get();
            return py_object(python::makePyTagSet(&raw, 1, true));
        }

        // Bytes of stored queries, cut and damaged: each read either refuses them
        // with a failure of the store or gives a result that walks, counts and
        // writes itself again; the sanitizer sees any read past the bytes.
        class QueryBytesTest : public test::QueryTest
        {
        protected:
            // Of the 12 objects, the even ones get "a", the odd ones "b", and 0, 3, 6 and 9 also
            // "c". So "a" with "c" matches 0 and 6, while "b" with "c" matches 3 and 9, and the
            // queries below have both hits and misses.
            void SetUp() override
            {
                test::QueryTest::SetUp();
                m_ws = std::make_unique<test::QueryWorkspace>();
                m_fixture = m_ws->open("q");
                m_objects = m_ws->make(m_fixture, 12);
                for (std::size_t i = 0; i < m_objects.size(); ++i) {
                    tag(m_objects[i], i % 2 == 0 ? "a" : "b");
                    if (i % 3 == 0) {
                        tag(m_objects[i], "c");
                    }
                }
                // Puts "zzz" into the index without tagging an object, so a query can name a known
                // tag that nothing carries.
                bool inserted = false;
                auto pooled = str("zzz");
                tags().tryAddShortTag(pooled.get(), inserted);
                m_ws->commit();
            }

            // The fixture goes before the workspace it was opened from, and both before the base
            // class's own teardown.
            void TearDown() override
            {
                m_fixture = {};
                m_ws.reset();
                test::QueryTest::TearDown();
            }

            TagIndex &tags() { return m_fixture->m_resource_manager.select<TagIndex>(); }

            void tag(PyObject *obj, const char *name)
            {
                auto text = str(name);
                PyObject *arg = text.get();
                tags().addTags(obj, &arg, 1);
            }

            // The raw pointers are borrowed from `args`, which is held by value and so outlives
            // the call to the index.
            ObjectIterable find(std::vector<py_object> args)
            {
                std::vector<PyObject *> raw;
                for (auto &arg : args) {
                    raw.push_back(arg.get());
                }
                TagIndex::QueryObserverList observers;
                return ObjectIterable(m_fixture, tags().find(raw.data(), raw.size(), nullptr, observers, false));
            }

            static Bytes bytesOf(const ObjectIterable &iterable)
            {
                Bytes bytes;
                iterable.serialize(bytes);
                return bytes;
            }

            // The failure's text, or empty when the bytes were read (and the result
            // used).
            std::string tryRead(const Bytes &bytes)
            {
                try {
                    auto at = bytes.cbegin();
                    // Reading moves `at` forward and must not pass the end given with it.
                    auto back = ObjectIterable::deserialize(m_fixture, at, bytes.cend());
                    auto iterator = back->iter();
                    // The limit keeps a damaged query from walking on and on. A sound query over
                    // 12 objects ends well before 64 steps.
                    for (int i = 0; i < 64 && iterator->next(); ++i) {
                    }
                    // Also uses the parts that iteration may not reach: the empty check and
                    // writing the query out again.
                    back->empty();
                    bytesOf(*back);
                    return {};
                } catch (const AbstractException &e) {
                    std::string desc = e.getDesc();
                    // The store's descriptions end in a newline, which is cut so that tests can
                    // compare with the plain message.
                    if (!desc.empty() && desc.back() == '\n') {
                        desc.pop_back();
                    }
                    return desc;
                } catch (const python::PyErrorPending &) {
                    return test::pendingError();
                } catch (const std::runtime_error &e) {
                    return e.what();
                }
            }

            std::unique_ptr<test::QueryWorkspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            std::vector<PyObject *> m_objects;
        };

        TEST_F(QueryBytesTest, EveryCutOfAStoredQueryRunsOutOfBytes)
        {
            // Covers different node shapes: plain tags, a nested list, a negation, a tag without
            // objects, an object used as a tag, and a slice around a query.
            const ObjectIterable queries[] = {
                find({str("a"), str("c")}),
                find({list({str("a"), str("c")})}),
                find({str("c"), no(str("a"))}),
                find({str("a"), str("zzz")}),
                find({py_object::fromBorrowed(m_objects[4]), str("a")}),
                ObjectIterable(find({str("b"), list({str("c"), str("a")})}), SliceDef {1, 5, 2}),
            };
            for (const auto &query : queries) {
                const Bytes good = bytesOf(query);
                SCOPED_TRACE(good.size());
                // The complete bytes must read without failure; otherwise the refusals of the cuts
                // would prove nothing.
                EXPECT_EQ(tryRead(good), "");
                // Tries each shorter length from 0 up to one byte less than the whole. None may
                // pass as a complete query, so the format can't end in bytes that a reader would
                // not miss.
                for (std::size_t size = 0; size < good.size(); ++size) {
                    SCOPED_TRACE(size);
                    EXPECT_EQ(tryRead(Bytes(good.begin(), good.begin() + long(size))), "Not enough bytes to read");
                }
            }
        }

        TEST_F(QueryBytesTest, DamagedBytesAreRefusedOrReadWithoutHarm)
        {
            const ObjectIterable queries[] = {
                find({str("a"), str("c")}),
                find({list({str("a"), str("c")})}),
                find({str("c"), no(str("a"))}),
                find({str("a"), str("zzz")}),
                ObjectIterable(find({str("b"), list({str("c"), str("a")})}), SliceDef {1, 5, 2}),
            };
            for (const auto &query : queries) {
                const Bytes good = bytesOf(query);
                for (std::size_t at = 0; at < good.size(); ++at) {
                    // The masks flip the lowest bit, the highest bit and all bits. A byte 0x05
                    // becomes 0x04, 0x85 and 0xFA, so each of them really changes the value.
                    for (const unsigned mask : {0x01u, 0x80u, 0xFFu}) {
                        SCOPED_TRACE(std::to_string(at) + "^" + std::to_string(mask));
                        // Starts from the good bytes each time, so exactly one byte differs.
                        Bytes bad = good;
                        bad[at] ^= std::byte(mask);
                        // The returned text is ignored, because a damaged byte may still form a
                        // valid query. What fails the test is an exception that tryRead doesn't
                        // catch, or a crash.
                        tryRead(bad);
                    }
                }
            }
        }

    }
}
