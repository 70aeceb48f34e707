/*
 * Tests the exception classes and the ThrowIt builder behind THROWF and throwNow. The first group
 * checks codes, names, setters and the exact log-message text on plain objects. The second checks
 * what a streamed throw delivers, and that a builder destroyed while another exception unwinds
 * does not throw a second one. Most throws are written as lambdas without captures, so that
 * catchThrown() can run them through a plain function pointer and return the exception for
 * inspection.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "core/exception/ThrowIt.hpp"

namespace tvx
{
    namespace
    {

        // Returns a copy of the caught exception, so T must be copyable, and default constructible
        // for the failure path. An exception of another type is not caught here and fails the
        // calling test. One of a type derived from T would be caught but cut down to T.
        template <typename T> T catchThrown(void (*site)())
        {
            try {
                site();
            } catch (const T &e) {
                return e;
            }
            ADD_FAILURE() << "nothing thrown";
            return T();
        }

        TEST(ExceptionsTest, CodesAndMangledNames)
        {
            struct Row
            {
                // A reference, because getName() asks for the dynamic type: a copy held as
                // AbstractException would report the base class for every row.
                const AbstractException &e;
                int code;
                const char *name;
            };
            InternalException internal;
            ClassNotFoundException class_not_found;
            AccessTypeException access;
            BadAddressException bad_address;
            IndexException index;
            InputException input;
            IOException io;
            PrefixNotFoundException prefix;
            OutOfDiskSpaceException disk;
            MemoryException memory;
            CacheException cache;
            // The numbers in the names are lengths: in "N3tvx17InternalExceptionE", 3 counts "tvx"
            // and 17 counts "InternalException". A renamed class or namespace changes both text
            // and number.
            const Row rows[] = {
                {internal, 1, "N3tvx17InternalExceptionE"},
                {class_not_found, 11, "N3tvx22ClassNotFoundExceptionE"},
                {access, 12, "N3tvx19AccessTypeExceptionE"},
                {bad_address, 13, "N3tvx19BadAddressExceptionE"},
                {index, 14, "N3tvx14IndexExceptionE"},
                {input, 3, "N3tvx14InputExceptionE"},
                {io, 2, "N3tvx11IOExceptionE"},
                {prefix, 16, "N3tvx23PrefixNotFoundExceptionE"},
                {disk, 4, "N3tvx23OutOfDiskSpaceExceptionE"},
                {memory, 10, "N3tvx15MemoryExceptionE"},
                {cache, 15, "N3tvx14CacheExceptionE"},
            };
            for (const auto &row : rows) {
                EXPECT_EQ(row.e.getNumber(), row.code) << row.name;
                EXPECT_EQ(row.e.getName(), row.name);
                EXPECT_EQ(row.e.getXmlMsg(), "");
            }
            // Stands outside the table because this class has no default code; the value passes
            // unchanged through InputException to the root.
            EXPECT_EQ(KeyNotFoundException(7).getNumber(), 7);
        }

        // With no more-description, neither the ": " of the log message nor the "," of
        // getFullDesc() may trail the text.
        TEST(ExceptionsTest, LogMessageWithoutMoreDescEndsWithDescription)
        {
            InternalException e;
            e.setDesc(std::string("tarvex not initialized"));
            e.setFunction("getWorkspace");
            e.setFile("workspace/Workspace.cpp");
            e.setLine(121);
            EXPECT_EQ(e.getLogMsg(), "Exception N3tvx17InternalExceptionE thrown in function getWorkspace at "
                                     "workspace/Workspace.cpp, line 121: tarvex not initialized");
            EXPECT_EQ(e.getFullDesc(), "tarvex not initialized");
        }

        // The two renderings join the parts differently, ": " in the log message and "," in
        // getFullDesc(). The line number is printed as given, so -3 stays -3.
        TEST(ExceptionsTest, AddMoreDescAddsSeparatorAndText)
        {
            IOException e;
            e.setDesc(std::string("d"));
            e.addMoreDesc("more");
            e.setLine(-3);
            EXPECT_EQ(e.getLogMsg(), "Exception N3tvx11IOExceptionE thrown in function  at , line -3: d: more");
            EXPECT_EQ(e.getFullDesc(), "d,more");
        }

        // The argument type picks the overload: -42 is formatted as a number, 'x' becomes a
        // one-character string and '\0' clears the text. The last step shows that an int 0 is not
        // taken for '\0' but gives "0".
        TEST(ExceptionsTest, CharAndIntSetters)
        {
            InputException e;
            e.setDesc(-42);
            EXPECT_EQ(e.getDesc(), "-42");
            e.setMoreDesc('x');
            EXPECT_EQ(e.getMoreDesc(), "x");
            e.setMoreDesc('\0');
            EXPECT_EQ(e.getMoreDesc(), "");
            e.setDesc('\0');
            EXPECT_EQ(e.getDesc(), "");
            e.setMoreDesc(0);
            EXPECT_EQ(e.getMoreDesc(), "0");
        }

        TEST(ExceptionsTest, WhatRebuildsAndCopiesKeepEverything)
        {
            IndexException e;
            e.setDesc(std::string("a"));
            e.setFunction("f");
            e.setFile("x.cpp");
            e.setLine(0);
            // Taken as a std::string because the next what() rewrites the buffer behind the
            // pointer.
            const std::string first = e.what();
            EXPECT_EQ(first, "Exception N3tvx14IndexExceptionE thrown in function f at x.cpp, line 0: a");
            e.setDesc(std::string("b"));
            EXPECT_EQ(std::string(e.what()), "Exception N3tvx14IndexExceptionE thrown in function f at x.cpp, line 0: b");
            IndexException copy(e);
            EXPECT_EQ(copy.getNumber(), 14);
            EXPECT_EQ(copy.getLogMsg(), e.getLogMsg());
            EXPECT_EQ(copy.getFile(), "x.cpp");
            EXPECT_EQ(copy.getFunction(), "f");
        }

        TEST(ThrowItTest, StreamsDescriptionAndSite)
        {
            try {
                // The builder is a temporary, so its destructor throws at the end of the full
                // statement, after the text has been streamed in.
                ThrowIt<InputException>().fillBasicData("some/file.cpp", "pop", 77) << "Buffer underflow";
                FAIL() << "nothing thrown";
            } catch (const InputException &e) {
                // Catching by reference would also accept a derived type; comparing typeid shows
                // that exactly InputException was thrown.
                EXPECT_EQ(typeid(e), typeid(InputException));
                EXPECT_EQ(e.getNumber(), 3);
                // The builder ends both parts with a newline, even when no more-description was
                // streamed. That is why the log message closes with "Buffer underflow\n", then ":
                // " and "\n".
                EXPECT_EQ(e.getDesc(), "Buffer underflow\n");
                EXPECT_EQ(e.getMoreDesc(), "\n");
                EXPECT_EQ(e.getFullDesc(), "Buffer underflow\n,\n");
                EXPECT_EQ(e.getFile(), "some/file.cpp");
                EXPECT_EQ(e.getFunction(), "pop");
                EXPECT_EQ(e.getLine(), 77);
                EXPECT_EQ(e.getLogMsg(), "Exception N3tvx14InputExceptionE thrown in function pop at some/file.cpp, "
                                         "line 77: Buffer underflow\n: \n");
            }
        }

        TEST(ThrowItTest, StreamedValueForms)
        {
            struct Row
            {
                void (*site)();
                const char *desc;
            };
            // Values print as a standard stream prints them: true and false give "10", and "s", 5,
            // 6 and -1 give "s56-1". In the last row the null pointer puts the stream into a
            // failed state, so "y" and the closing newline are both lost and only "x" remains.
            const Row rows[] = {
                {[] { THROWF(InternalException); }, "\n"},
                {[] { THROWF(InternalException) << "a" << static_cast<unsigned short>(7) << "b"; }, "a7b\n"},
                {[] { THROWF(InternalException) << true << false; }, "10\n"},
                {[] { THROWF(InternalException) << std::string("s") << 5u << 6ul << -1; }, "s56-1\n"},
                {[] { THROWF(InternalException) << "x" << static_cast<const char *>(nullptr) << "y"; }, "x"},
            };
            for (const auto &row : rows) {
                auto e = catchThrown<InternalException>(row.site);
                EXPECT_EQ(e.getDesc(), row.desc);
            }
        }

        TEST(ThrowItTest, ThrowfRecordsBareFunctionAndThisFile)
        {
            auto e = catchThrown<IndexException>([] { THROWF(IndexException) << "x"; });
            // Inside a lambda the enclosing function is its call operator, hence the name without
            // class or parameters. The file is searched for and not compared whole, since the
            // front part of the path depends on how the compiler was called.
            EXPECT_EQ(e.getFunction(), "operator()");
            EXPECT_NE(e.getFile().find("core/exception/Exceptions_test.cpp"), std::string::npos);
            EXPECT_GT(e.getLine(), 0);
        }

        TEST(ThrowItTest, NullSiteDataIsALogicError)
        {
            // The error arises while the builder temporary exists, so the builder is destroyed
            // during unwinding. Its destructor must stay quiet then, or the program would
            // terminate.
            EXPECT_THROW(ThrowIt<InputException>().fillBasicData(nullptr, "f", 1), std::logic_error);
        }

        // In a catch block the first exception is handled but still current. The builder must tell
        // this from unwinding: here its destructor has to throw, and without writing to standard
        // error.
        TEST(ThrowItTest, ThrowsNormallyInsideCatchBlock)
        {
            testing::internal::CaptureStderr();
            try {
                throw std::runtime_error("handled");
            } catch (...) {
                EXPECT_THROW(THROWF(IOException) << "inner", IOException);
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        }

        struct Throwing
        {
        };
        // Fails in the middle of a write, so the builder already holds "a" when bad_alloc passes
        // through it. The return only satisfies the signature.
        std::ostream &operator<<(std::ostream &out, const Throwing &)
        {
            throw std::bad_alloc();
            return out;
        }

        TEST(ThrowItTest, FailedWriteLetsItsOwnExceptionThrough)
        {
            // Expecting bad_alloc shows that the builder neither swallows the failure nor replaces
            // it with InputException.
            EXPECT_THROW(THROWF(InputException) << "a" << Throwing{}, std::bad_alloc);
        }

        // Fails while the operand is being evaluated, before anything is written; Throwing fails
        // during the write itself.
        std::string failingValue()
        {
            throw std::runtime_error("first");
        }

        TEST(ThrowItTest, NoSecondThrowWhenAStreamedValueThrows)
        {
            // The builder already exists when evaluating the value throws: its destructor
            // runs during unwinding and must let the first exception go on.
            EXPECT_THROW(THROWF(InternalException) << "a" << failingValue(), std::runtime_error);
        }

        // Falls off its end only through throwNow: the compiler must know that it
        // does not return (-Wreturn-type would say otherwise).
        int failingLookup(int key)
        {
            if (key > 0) {
                return key;
            }
            throwNow(THROWF(IndexException) << "no key " << key);
        }

        TEST(ThrowItTest, ThrowNowThrowsWhatTheDestructorWould)
        {
            // Sends the same message through both routes, throwNow() here and the builder's
            // destructor below, so that their results can be compared. The function name is
            // checked on its own because the second throw sits in a lambda.
            auto now = catchThrown<IndexException>([] { failingLookup(-2); });
            auto later = catchThrown<IndexException>([] { THROWF(IndexException) << "no key " << -2; });
            EXPECT_EQ(typeid(now), typeid(IndexException));
            EXPECT_EQ(now.getDesc(), "no key -2\n");
            EXPECT_EQ(now.getMoreDesc(), later.getMoreDesc());
            EXPECT_EQ(now.getNumber(), later.getNumber());
            EXPECT_EQ(now.getFunction(), "failingLookup");
            EXPECT_EQ(now.getFile(), later.getFile());
            // A positive key returns before the throw is reached.
            EXPECT_EQ(failingLookup(4), 4);
        }

        // The counterpart of ThrowsNormallyInsideCatchBlock for throwNow(): an exception already
        // being handled must neither stop the throw nor cause output.
        TEST(ThrowItTest, ThrowNowInsideCatchBlockWarnsOfNothing)
        {
            testing::internal::CaptureStderr();
            try {
                throw std::runtime_error("handled");
            } catch (...) {
                EXPECT_THROW(throwNow(THROWF(IOException) << "inner"), IOException);
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        }

        TEST(ThrowItTest, ThrowNowLetsAFailedValueThrough)
        {
            // Arguments are evaluated before the call, so in both cases the foreign exception
            // starts before throwNow() is entered and must arrive unchanged.
            EXPECT_THROW(throwNow(THROWF(InternalException) << "a" << failingValue()), std::runtime_error);
            EXPECT_THROW(throwNow(THROWF(InputException) << "a" << Throwing{}), std::bad_alloc);
        }

        // The thrown object keeps its class, so a handler for the recoverable or critical branch,
        // or for std::exception, takes it without knowing the exact type.
        TEST(ThrowItTest, CaughtByBaseClass)
        {
            EXPECT_THROW(THROWF(PrefixNotFoundException) << "p", RecoverableException);
            EXPECT_THROW(THROWF(BadAddressException) << "p", CriticalException);
            EXPECT_THROW(THROWF(IOException) << "p", std::exception);
        }

    }
}
