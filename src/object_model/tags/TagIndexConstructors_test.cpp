/*
 * Exercises the tags an object receives while its constructor is still running, which the index
 * notes per object and then either takes back or forgets. The tests mark the running constructors
 * with enterConstructor and leaveConstructor, settle the note with takeBackConstructorTags or
 * forgetConstructorTags before that object leaves, and read the result back key by key.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <cstdint>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "object_model/tags/ObjectTagManager.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/PyEval.hpp"
#include "support/TagBench.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{
    namespace
    {

        using test::PyRef;

        class TagIndexConstructorsTest : public test::TagBench
        {
        protected:
            void give(PyObject *obj, const char *tag)
            {
                PyRef text(PyUnicode_FromString(tag));
                PyObject *args[] = {text.get()};
                ObjectTagManager(&obj, 1).add(args, 1);
            }

            // getShortTag only looks the string up, so asking about a tag does not itself put it
            // into the pool.
            std::vector<std::uint64_t> tagged(const char *tag)
            {
                PyRef text(PyUnicode_FromString(tag));
                return valuesOrEmpty(m_a, TagAddress(tags().getShortTag(text.get())));
            }

            // Type tags are keyed by the class's address, the same kind of key
            // removeConstructorTags uses when it walks the base classes.
            std::vector<std::uint64_t> ofClass() { return valuesOrEmpty(m_a, TagAddress(classAddressOf(m_a, type()))); }
        };

        // A flush in the constructor applied the tags; the take-back removes them
        // and the type tags, flushed at once.
        TEST_F(TagIndexConstructorsTest, TagsGivenInAConstructorAreTakenBackWhenItRaises)
        {
            PyObject *obj = make();
            TagIndex::enterConstructor(obj);
            give(obj, "x");
            tags().flush();
            // Given after the flush, so the take-back has to deal with a tag that flush did not
            // cover as well as with the applied "x".
            give(obj, "y");
            ASSERT_EQ(tagged("x"), std::vector<std::uint64_t> {uniqueOf(obj)});
            ASSERT_EQ(ofClass(), std::vector<std::uint64_t> {uniqueOf(obj)});
            EXPECT_TRUE(TagIndex::hasConstructorTags());
            tags().takeBackConstructorTags(obj);
            TagIndex::leaveConstructor(obj);
            EXPECT_FALSE(TagIndex::hasConstructorTags());
            EXPECT_EQ(tagged("x"), std::vector<std::uint64_t> {});
            EXPECT_EQ(tagged("y"), std::vector<std::uint64_t> {});
            EXPECT_EQ(ofClass(), std::vector<std::uint64_t> {});
            EXPECT_TRUE(tags().empty());
        }

        // A constructor that returned keeps them; tags given outside any
        // constructor are never noted.
        TEST_F(TagIndexConstructorsTest, TagsOfAConstructorThatReturnedStay)
        {
            PyObject *outer = make();
            PyObject *inner = make();
            TagIndex::enterConstructor(outer);
            TagIndex::enterConstructor(inner);
            // The outer object is tagged while the inner one was entered last: constructorTagsOf
            // searches all of s_constructing, not just its end.
            give(outer, "x");
            tags().flush();
            TagIndex::leaveConstructor(inner);
            // Drops the note without touching the tags themselves.
            tags().forgetConstructorTags(outer);
            TagIndex::leaveConstructor(outer);
            EXPECT_FALSE(TagIndex::hasConstructorTags());
            give(inner, "y");
            EXPECT_FALSE(TagIndex::hasConstructorTags());
            // The entry is gone, so this call has no short or long keys to remove and "x" must
            // survive it.
            tags().takeBackConstructorTags(outer);
            tags().flush();
            EXPECT_EQ(tagged("x"), std::vector<std::uint64_t> {uniqueOf(outer)});
            EXPECT_EQ(tagged("y"), std::vector<std::uint64_t> {uniqueOf(inner)});
        }

    }
}
