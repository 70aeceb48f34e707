/*
 * Checks stack traces from symbol line to printed text. Table-driven tests cover parsing,
 * demangling and printing with fixed input, and a fake demangler supplies outcomes that are hard
 * to provoke from the real one. Later tests record the real stack of the test process, so they
 * compare results with each other or look for known function names instead of expecting fixed
 * frames. The fake is installed through process-wide state and must be removed before a test that
 * needs the platform demangler runs.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/exception/TraceInfo.hpp"

namespace tvx
{
    // Outside the anonymous namespace, so that the traces can name them; never inlined, so that an
    // optimised build keeps their frames.
    namespace trace_test
    {
        // Recurses depth times before recording, so depth + 1 frames of this function lie on the
        // stack when generateInfo runs.
        [[gnu::noinline]] int recordAtDepth(TraceInfo &trace, int depth)
        {
            if (depth == 0) {
                return trace.generateInfo();
            }
            const int count = recordAtDepth(trace, depth - 1);
            // Work after the call, so that the recursion is not turned into a loop: each level keeps a frame.
            asm volatile("" : : "r"(count) : "memory");
            return count;
        }

        [[gnu::noinline]] std::vector<TraceInfo::Demangled> describeNamedFrame()
        {
            TraceInfo trace;
            // Called directly from here, so this function's own return address is among the
            // recorded ones and its name can be looked up in the result.
            trace.generateInfo();
            return trace.getDemangledDesc(0);
        }

        [[gnu::noinline]] std::string showFromNamedFrame()
        {
            std::ostringstream out;
            // showStackTrace has to return the very stream it was given, so that calls can be
            // chained; comparing addresses proves it is not another one.
            EXPECT_EQ(&showStackTrace(out, 0, true), &out);
            return out.str();
        }
    }

    namespace
    {

        using Demangled = TraceInfo::Demangled;

        // These texts repeat the ones in TraceInfo.cpp letter for letter, spelling included, so a
        // change of wording there has to be made here too.
        const char *const demangled_ok = "Name was correctly demangled";
        const char *const status_memory =
            "Name was not correctly demangled, reason : a memory allocation failiure occurred";
        const char *const status_invalid_name =
            "Name was not correctly demangled, reason : mangled_name is not a valid name under the C++ ABI mangling "
            "rules";
        const char *const status_invalid_argument =
            "Name was not correctly demangled, reason : one of the arguments is invalid";
        const char *const status_unknown = "Name was not correctly demangled, reason is unknown";
        const char *const header = "\n\n_________STACK TRACE:__________\n\n";

        TEST(TraceInfoTest, ParsesSymbolLines)
        {
            struct Row
            {
                const char *line;
                const char *module;
                const char *name;
                const char *offset;
            };
            // Besides complete lines, the rows cover each way a line can stop early: no '(', no
            // '+', no ')', and nothing at all. In "mod(name+0x10" the offset runs to the end of
            // the text, while "[0x5500]" has no '(' and so becomes the module whole.
            const Row rows[] = {
                {"/usr/lib/libtarvex.so(_ZN3tvx11IOExceptionC2Ei+0x1a) [0x7f0012]", "/usr/lib/libtarvex.so",
                 "_ZN3tvx11IOExceptionC2Ei", "0x1a"},
                {"./tarvex_tests(+0x1234) [0x5500]", "./tarvex_tests", "", "0x1234"},
                {"./tarvex_tests(main) [0x5500]", "./tarvex_tests", "main", ""},
                {"[0x5500]", "[0x5500]", "", ""},
                {"mod(name+0x10", "mod", "name", "0x10"},
                {"mod(name", "mod", "name", ""},
                {"", "", "", ""},
            };
            for (const auto &row : rows) {
                // Whatever the strings held before is cleared.
                std::string module = "old", name = "old", offset = "old";
                TraceInfo::Mangled::parse(row.line, module, name, offset);
                EXPECT_EQ(module, row.module) << row.line;
                EXPECT_EQ(name, row.name) << row.line;
                EXPECT_EQ(offset, row.offset) << row.line;
                // The constructor goes through the same parse, but starts from empty strings
                // instead of filled ones.
                const TraceInfo::Mangled mangled(row.line);
                EXPECT_EQ(mangled.m_module, row.module);
                EXPECT_EQ(mangled.m_name, row.name);
                EXPECT_EQ(mangled.m_offset, row.offset);
            }
        }

        TEST(TraceInfoTest, SymbolLinesDemangleOrKeepTheRawName)
        {
            struct Row
            {
                const char *line;
                const char *module;
                const char *name;
                const char *offset;
                const char *status;
                bool demangled;
            };
            // In the first row _ZN3tvx11IOExceptionC2Ei reads as tvx (3 letters), IOException (11
            // letters), a constructor, and one int parameter. The other two names are not valid
            // mangled names, so the raw text is kept and the status says why.
            const Row rows[] = {
                {"/lib/libx.so(_ZN3tvx11IOExceptionC2Ei+0x1a) [0x7f0012]", "/lib/libx.so",
                 "tvx::IOException::IOException(int)", "0x1a", demangled_ok, true},
                // Nothing between '(' and '+'.
                {"./tarvex_tests(+0x1234) [0x5500]", "./tarvex_tests", "", "0x1234", status_invalid_name, false},
                // A C symbol is not mangled.
                {"/lib/libc.so.6(__libc_start_main+0x80) [0x7f00]", "/lib/libc.so.6", "__libc_start_main", "0x80",
                 status_invalid_name, false},
            };
            for (const auto &row : rows) {
                Demangled from_line;
                from_line.init(row.line);
                // The same line goes through both routes, init() on an existing entry and
                // construction from a Mangled, and both must give equal fields.
                const Demangled from_mangled{TraceInfo::Mangled(row.line)};
                // The cast gives both list elements the type const Demangled *; without it the
                // pointer types differ and the list type cannot be deduced.
                for (const Demangled *frame : {static_cast<const Demangled *>(&from_line), &from_mangled}) {
                    EXPECT_EQ(frame->m_module, row.module);
                    EXPECT_EQ(frame->m_name, row.name) << row.line;
                    EXPECT_EQ(frame->m_offset, row.offset);
                    EXPECT_EQ(frame->m_status, row.status);
                    EXPECT_EQ(frame->m_demangled, row.demangled);
                }
            }
            const Demangled fresh;
            EXPECT_TRUE(fresh.m_module.empty() && fresh.m_name.empty() && fresh.m_offset.empty());
            EXPECT_TRUE(fresh.m_status.empty());
            // The default constructor reserves room for the status text in advance, so only the
            // capacity is visible here and the text is still empty.
            EXPECT_GE(fresh.m_status.capacity(), 128u);
            EXPECT_FALSE(fresh.m_demangled);
        }

        // Stands in for the platform demangler: each row says what comes back.
        struct FakeOutcome
        {
            const char *result; // null: nothing came back
            int status;
        };
        // The fake is a plain function pointer and can't capture anything, so its next answer is
        // passed through this variable. Set it before each call to demangle().
        FakeOutcome fake_outcome;

        char *fakeDemangler(const char *, char *buffer, std::size_t *length, int *status)
        {
            *status = fake_outcome.status;
            // As with the real demangler, a null result leaves the caller's buffer untouched and
            // still owned by the caller.
            if (!fake_outcome.result) {
                return nullptr;
            }
            // Like the platform's: the result lands in the caller's buffer.
            std::strncpy(buffer, fake_outcome.result, *length - 1);
            // strncpy adds no terminator when the text fills the space it was given, so the last
            // byte is set by hand.
            buffer[*length - 1] = '\0';
            // It must be the caller's buffer that goes back: demangle() stores the returned
            // pointer as the thread's buffer and it is later freed, so returning the row's string
            // literal would end in freeing static memory.
            return buffer;
        }

        struct FakeDemangler
        {
            // Initialising this member is what installs the fake, and the value kept is the
            // function that was active before.
            Demangled::DemangleFunction previous = Demangled::setDemangleFunction(fakeDemangler);
            // Restoring in the destructor also covers a test that leaves early; otherwise later
            // tests in the process would still get fake results.
            ~FakeDemangler() { Demangled::setDemangleFunction(previous); }
        };

        TEST(TraceInfoTest, StatusTextOfEachDemanglerOutcome)
        {
            struct Row
            {
                FakeOutcome outcome;
                bool demangled;
                const char *name;
                const char *status;
            };
            // The status counts only when no text came back. A null with status 0 therefore falls
            // to the unknown text, and so does the empty name, for which demangle() ignores the
            // reported status.
            const Row rows[] = {
                {{"readable()", 0}, true, "readable()", demangled_ok},
                {{nullptr, -1}, false, "_Zraw", status_memory},
                {{nullptr, -2}, false, "_Zraw", status_invalid_name},
                {{nullptr, -3}, false, "_Zraw", status_invalid_argument},
                {{nullptr, -4}, false, "_Zraw", status_unknown},
                {{nullptr, 0}, false, "_Zraw", status_unknown},
                // An empty name that came back is no success.
                {{"", 0}, false, "_Zraw", status_unknown},
            };
            // Lives to the end of the test, so every row below runs against the fake.
            FakeDemangler fake;
            for (const auto &row : rows) {
                fake_outcome = row.outcome;
                // Starting from "old" shows that both outputs are overwritten on failure as well
                // as on success.
                std::string name = "old";
                std::string status = "old";
                EXPECT_EQ(Demangled::demangle("_Zraw", name, status), row.demangled) << row.status;
                EXPECT_EQ(name, row.name);
                EXPECT_EQ(status, row.status);
            }
        }

        TEST(TraceInfoTest, PlatformDemanglerOutcomes)
        {
            struct Row
            {
                const char *raw;
                bool demangled;
                const char *name;
                const char *status;
            };
            // These rows run the real demangler. A plain C name and an empty string are both
            // reported as invalid names, and the output name is then the input unchanged.
            const Row rows[] = {
                {"_ZSt9terminatev", true, "std::terminate()", demangled_ok},
                {"main", false, "main", status_invalid_name},
                {"", false, "", status_invalid_name},
                {"_ZN3tvx11IOExceptionC2Ei", true, "tvx::IOException::IOException(int)", demangled_ok},
            };
            for (const auto &row : rows) {
                std::string name, status;
                EXPECT_EQ(Demangled::demangle(row.raw, name, status), row.demangled) << row.raw;
                EXPECT_EQ(name, row.name);
                EXPECT_EQ(status, row.status);
            }
            // A name past the thread's 4096-byte buffer comes back whole.
            // f of 30 parameters of one type whose name is 200 characters long.
            const std::string type(200, 'a');
            // The mangled form is _Z, then 1f for the function name, then 200 and the 200 letters
            // of the first parameter's type.
            std::string raw = "_Z1f200" + type;
            std::string expected = "f(" + type;
            // Starts at 1 because the first parameter is already spelled out. Each S_ refers back
            // to that type, so 29 of them bring the total to 30 parameters while the raw name
            // stays short.
            for (int i = 1; i < 30; ++i) {
                raw += "S_";
                expected += ", " + type;
            }
            expected += ")";
            std::string name, status;
            ASSERT_TRUE(Demangled::demangle(raw, name, status));
            // The result has 2 + 30 * 200 + 29 * 2 + 1 = 6061 characters, so it can't fit in the
            // initial buffer, and demangle() has to read and keep the larger one the demangler
            // returns.
            EXPECT_GT(name.size(), 4096u);
            EXPECT_EQ(name, expected);
        }

        // Builds an entry by hand, so the printing tests depend on neither a real stack nor the
        // demangler. The status follows the flag, as demangle() would set it.
        Demangled frame(const char *module, const char *name, const char *offset, bool demangled)
        {
            Demangled d;
            d.m_module = module;
            d.m_name = name;
            d.m_offset = offset;
            d.m_status = demangled ? demangled_ok : status_unknown;
            d.m_demangled = demangled;
            return d;
        }

        TEST(TraceInfoTest, PrintInfo)
        {
            // The flags run yes, no, yes, no, no. With cut, all 5 entries give a limit of 3: a, b
            // and c are printed in full, and d stands for the rest.
            const std::vector<Demangled> frames = {
                frame("a.so", "f()", "0x1", true),   frame("b.so", "raw_b", "0x2", false),
                frame("c.so", "g(int)", "0x3", true), frame("d.so", "raw_d", "0x4", false),
                frame("e.so", "raw_e", "0x5", false),
            };
            const std::string line_a = "    a.so  f()\n";
            // A failed frame is printed raw, followed by a tab and its status, whereas the summary
            // line for such a frame leaves out the status.
            const std::string line_b = "    b.so(raw_b+0x2)\t" + std::string(status_unknown) + "\n";
            const std::string line_c = "    c.so  g(int)\n";
            const std::string line_d = "    d.so(raw_d+0x4)\t" + std::string(status_unknown) + "\n";
            const std::string line_e = "    e.so(raw_e+0x5)\t" + std::string(status_unknown) + "\n";
            const std::string below = "Names below were not correctly demangled, last such name was: \n";
            const std::vector<Demangled> none_demangled = {frame("x.so", "raw_x", "0x9", false),
                                                           frame("y.so", "raw_y", "0xa", false)};
            struct Row
            {
                // A reference, so the rows share the vectors above without copying them. The empty
                // vector in the last row is a temporary that lives as long as rows, because it is
                // bound directly in the brace initialiser.
                const std::vector<Demangled> &frames;
                unsigned count;
                bool cut;
                std::string expected;
            };
            // The limit is worked out within count alone. With count 2 and cut, only a is
            // demangled, so b is summarised although c further on would demangle; with count 3 the
            // last entry is demangled and no summary appears.
            const Row rows[] = {
                {frames, 5, false, line_a + line_b + line_c + line_d + line_e},
                {frames, 5, true, line_a + line_b + line_c + below + "    d.so(raw_d+0x4)\n"},
                {frames, 3, true, line_a + line_b + line_c},
                {frames, 2, true, line_a + below + "    b.so(raw_b+0x2)\n"},
                {frames, 2, false, line_a + line_b},
                {frames, 0, true, ""},
                {frames, 0, false, ""},
                {none_demangled, 2, true, below + "    x.so(raw_x+0x9)\n"},
                // A count past the entries prints only those that exist.
                {frames, 9, false, line_a + line_b + line_c + line_d + line_e},
                {frames, 9, true, line_a + line_b + line_c + below + "    d.so(raw_d+0x4)\n"},
                {{}, 3, true, ""},
            };
            for (const auto &row : rows) {
                std::ostringstream out;
                TraceInfo::printInfo(out, row.frames, row.count, row.cut);
                // The header and the two closing newlines are printed even when there is no frame
                // between them.
                EXPECT_EQ(out.str(), header + row.expected + "\n\n") << row.count << " " << row.cut;
            }
        }

        TEST(TraceInfoTest, RecordsAndDescribesTheCurrentStack)
        {
            TraceInfo trace;
            // Before anything is recorded the count is 0, though the address array is not yet
            // filled.
            EXPECT_EQ(trace.getCallsCnt(), 0);
            const int count = trace.generateInfo();
            // An assertion rather than an expectation, because the code below describes the stack
            // from frame 1 and reads the first address.
            ASSERT_GT(count, 2);
            EXPECT_EQ(trace.getCallsCnt(), count);
            EXPECT_NE(trace.getCallsPtrs()[0], nullptr);

            const auto mangled = trace.getMangledDesc(1);
            ASSERT_EQ(mangled.size(), static_cast<std::size_t>(count - 1));
            const auto all = trace.getDemangledDesc(0);
            ASSERT_EQ(all.size(), static_cast<std::size_t>(count));
            // mangled starts at frame 1 and all at frame 0, so entry i of the first belongs to
            // entry i + 1 of the second. Names are left out of the comparison, as one side is raw
            // and the other demangled.
            for (std::size_t i = 0; i < mangled.size(); ++i) {
                EXPECT_FALSE(mangled[i].m_module.empty());
                EXPECT_EQ(mangled[i].m_module, all[i + 1].m_module);
                EXPECT_EQ(mangled[i].m_offset, all[i + 1].m_offset);
            }
            // An exported function's frame is named and demangled.
            bool found = false;
            // backtrace_symbols finds names in the dynamic symbol table, so the test program has
            // to be linked with its symbols exported (such as with -rdynamic) for this frame to
            // have one.
            for (const auto &entry : trace_test::describeNamedFrame()) {
                found = found || (entry.m_demangled && entry.m_name == "tvx::trace_test::describeNamedFrame()" &&
                                  entry.m_status == demangled_ok);
            }
            EXPECT_TRUE(found);

            std::ostringstream printed;
            TraceInfo::printInfo(printed, all, static_cast<unsigned>(all.size()), true);
            // Both texts come from the same recorded addresses, so they must match exactly,
            // whatever the stack looked like.
            EXPECT_EQ(trace.getPrintableInfo(0, true), printed.str());
        }

        TEST(TraceInfoTest, InsertInfoFitsOrOnlyGrows)
        {
            TraceInfo trace;
            const unsigned count = static_cast<unsigned>(trace.generateInfo());
            ASSERT_GT(count, 2u);

            std::vector<Demangled> out(3);
            // first equal to count is already past the last frame: nothing is written, and without
            // fit the 3 entries stay.
            EXPECT_EQ(trace.insertInfo(out, count, false), 0);
            EXPECT_EQ(out.size(), 3u);
            // With fit the same kind of call empties the vector, so no old frames are left to be
            // taken for new ones.
            EXPECT_EQ(trace.insertInfo(out, count + 5, true), 0);
            EXPECT_TRUE(out.empty());

            // Skipping one frame leaves count - 1, and out[0] now holds frame 1; the comparison
            // further down relies on that.
            EXPECT_EQ(trace.insertInfo(out, 1, true), static_cast<int>(count - 1));
            EXPECT_EQ(out.size(), count - 1);

            // Without fit a longer vector keeps its length and its later entries.
            std::vector<Demangled> longer(count + 4);
            // The last index is count + 3 while the writes stop at count - 1, so this marker must
            // survive the call.
            longer.back().m_name = "stale";
            EXPECT_EQ(trace.insertInfo(longer, 0, false), static_cast<int>(count));
            EXPECT_EQ(longer.size(), count + 4);
            EXPECT_EQ(longer.back().m_name, "stale");
            // longer was filled from frame 0 and out from frame 1, so longer[1] and out[0]
            // describe the same address.
            EXPECT_EQ(longer[1].m_module, out[0].m_module);
            EXPECT_EQ(longer[1].m_offset, out[0].m_offset);

            // With fit it shrinks to the frames written.
            EXPECT_EQ(trace.insertInfo(longer, count - 1, true), 1);
            EXPECT_EQ(longer.size(), 1u);
        }

        TEST(TraceInfoTest, DeepStackIsCutToItsInnermostFrames)
        {
            TraceInfo trace;
            // A depth of 4196 puts 4197 frames of recordAtDepth on the stack, more than the 4096
            // the array holds, so recording stops while still inside the recursion.
            EXPECT_EQ(trace_test::recordAtDepth(trace, TraceInfo::max_frames + 100), TraceInfo::max_frames);
            EXPECT_EQ(trace.getCallsCnt(), TraceInfo::max_frames);
            const auto frames = trace.getDemangledDesc(TraceInfo::max_frames - 1);
            ASSERT_EQ(frames.size(), 1u);
            // The frame at index 4095 still belongs to the recursion. Had the outermost frames
            // been kept instead, this entry would be near the program's start.
            EXPECT_NE(frames[0].m_name.find("recordAtDepth"), std::string::npos);
        }

        TEST(TraceInfoTest, ShowStackTracePrintsTheCallersStack)
        {
            const std::string text = trace_test::showFromNamedFrame();
            // rfind with position 0 can match only at the very start, so this checks that the text
            // begins with the header.
            EXPECT_EQ(text.rfind(header, 0), 0u);
            // The two spaces before the name and the line end right after it occur only in the
            // layout for demangled frames. The [abi:cxx11] tag is there because the function
            // returns a std::string of libstdc++'s newer ABI.
            EXPECT_NE(text.find("  tvx::trace_test::showFromNamedFrame[abi:cxx11]()\n"), std::string::npos) << text;
            EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
        }

    }
}
