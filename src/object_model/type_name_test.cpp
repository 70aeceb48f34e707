/*
 * Pins the exact text that get_type_name gives for built-in, library and project types, since some
 * of these names serve as stored keys. It also checks that each type has one string object, even
 * when several threads ask first, and that the demangler helper strips a leading star and returns
 * names it cannot read.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "object_model/type_name.hpp"

namespace tvx
{
    // Only declared here, and typeid needs a complete class, so the key test below goes through a
    // pointer to it.
    class GC0;

    // Stand-ins for named types; anonymous ones would read "(anonymous namespace)::".
    namespace type_name_probe
    {
        struct Plain
        {
        };
        template <typename T, unsigned N> struct pack
        {
        };
    }

    namespace object_model
    {
        namespace
        {

            TEST(TypeNameTest, ReadableNames)
            {
                EXPECT_EQ(get_type_name<signed char>(), "signed char");
                EXPECT_EQ(get_type_name<short>(), "short");
                EXPECT_EQ(get_type_name<int>(), "int");
                EXPECT_EQ(get_type_name<long>(), "long");
                EXPECT_EQ(get_type_name<unsigned char>(), "unsigned char");
                EXPECT_EQ(get_type_name<unsigned short>(), "unsigned short");
                EXPECT_EQ(get_type_name<unsigned int>(), "unsigned int");
                EXPECT_EQ(get_type_name<unsigned long>(), "unsigned long");
                EXPECT_EQ(get_type_name<float>(), "float");
                EXPECT_EQ(get_type_name<double>(), "double");
                // This text belongs to libstdc++ with its __cxx11 string; another standard library
                // would give a different name.
                EXPECT_EQ(get_type_name<std::string>(),
                          "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >");
                EXPECT_EQ(get_type_name<type_name_probe::Plain>(), "tvx::type_name_probe::Plain");
                // The extra parentheses keep the comma between the template arguments from
                // splitting the macro's arguments. The unsigned parameter reads back as 2u.
                EXPECT_EQ((get_type_name<type_name_probe::pack<unsigned long, 2>>()),
                          "tvx::type_name_probe::pack<unsigned long, 2u>");
            }

            // A catalogue key, stored in prefix files. Pinned through the ABI's name of
            // the declared type: the name of a pointer to it is "P" + the type's own.
            TEST(TypeNameTest, CatalogueKeyOfTheCollector)
            {
                const char *pointer_name = typeid(GC0 *).name();
                // Must hold before the next line steps over this character, hence ASSERT and not
                // EXPECT.
                ASSERT_EQ(pointer_name[0], 'P');
                EXPECT_EQ(detail::demangle_type_name(pointer_name + 1), "tvx::GC0");
            }

            TEST(TypeNameTest, SameObjectOnEveryCall)
            {
                const std::string *first = &get_type_name<type_name_probe::Plain>();
                EXPECT_EQ(&get_type_name<type_name_probe::Plain>(), first);
                EXPECT_NE(&get_type_name<int>(), first);
            }

            TEST(TypeNameTest, ConcurrentFirstCallsAgree)
            {
                // Local to this test, so no other test can have created its name already and the
                // threads really race for the first call.
                struct Late
                {
                };
                // Sized up front and never resized, so the reference each thread holds to its own
                // slot stays valid.
                std::vector<const std::string *> seen(8);
                std::vector<std::thread> threads;
                for (auto &slot : seen) {
                    threads.emplace_back([&slot] { slot = &get_type_name<Late>(); });
                }
                for (auto &thread : threads) {
                    // Joining before the comparison ensures that every slot is written and visible
                    // here.
                    thread.join();
                }
                for (const auto *name : seen) {
                    EXPECT_EQ(name, seen[0]);
                }
                // The name of a local type also spells out the enclosing function, so only the
                // stable part is looked for.
                EXPECT_NE(seen[0]->find("Late"), std::string::npos);
            }

            TEST(TypeNameTest, DemangleSkipsStarAndKeepsRejectedNames)
            {
                // The mangled form gives each part its length: 3 for tvx, 11 for IOException.
                EXPECT_EQ(detail::demangle_type_name("N3tvx11IOExceptionE"), "tvx::IOException");
                EXPECT_EQ(detail::demangle_type_name("*N3tvx11IOExceptionE"), "tvx::IOException");
                EXPECT_EQ(detail::demangle_type_name("i"), "int");
                EXPECT_EQ(detail::demangle_type_name("not a type!"), "not a type!");
                // The star is gone even though the rest is rejected, because it is skipped before
                // demangling is tried.
                EXPECT_EQ(detail::demangle_type_name("*not a type!"), "not a type!");
                EXPECT_EQ(detail::demangle_type_name(""), "");
            }

        }
    }
}
