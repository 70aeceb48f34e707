#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace tvx
{

    // The call addresses of one stack, innermost first, and their symbolised
    // forms. Nothing here allocates until a trace is described; recording is
    // one back-trace call into the fixed array.
    class TraceInfo
    {
    public:
        static constexpr int max_frames = 4096;

        // One frame as the platform describes it: "module(name+offset) [address]".
        struct Mangled
        {
            std::string m_module;
            std::string m_name;
            std::string m_offset;

            explicit Mangled(const char *line);
            // Characters before the first '(' go to module; then the name up to
            // '+' or ')'; then the offset up to ')'. A line without '(' is all module.
            static void parse(const char *line, std::string &module, std::string &name, std::string &offset);
        };

        // One frame with its name demangled where the platform demangler could.
        struct Demangled
        {
            std::string m_module;
            // The readable name, or the raw one when demangling failed.
            std::string m_name;
            std::string m_offset;
            // The demangler's verdict, one of the status texts.
            std::string m_status;
            bool m_demangled = false;

            Demangled();
            explicit Demangled(const Mangled &mangled);
            // Parses a symbol line into this entry, reusing the thread's work
            // buffers: refilling an entry allocates only when it outgrows them.
            void init(const char *line);
            // Demangles raw into name and sets status; false (name = raw) on failure.
            static bool demangle(const std::string &raw, std::string &name, std::string &status);

            // The platform demangler's signature (that of __cxa_demangle).
            using DemangleFunction = char *(*)(const char *mangled, char *buffer, std::size_t *length, int *status);
            // Test seam: demangle() calls `demangler` from now on (null: the
            // platform's again). Returns the function it replaces.
            static DemangleFunction setDemangleFunction(DemangleFunction demangler);
        };

        TraceInfo() = default;

        // Records the current stack, cut to its max_frames innermost frames.
        int generateInfo();
        void *const *getCallsPtrs() const { return m_calls; }
        int getCallsCnt() const { return m_count; }

        std::vector<Mangled> getMangledDesc(unsigned first) const;
        // Fills out with the frames from `first` on and returns how many it wrote.
        // With fit, out is resized to exactly that many; without, out only grows,
        // so entries past the written ones keep what they held.
        int insertInfo(std::vector<Demangled> &out, unsigned first, bool fit) const;
        std::vector<Demangled> getDemangledDesc(unsigned first) const;
        std::string getPrintableInfo(unsigned first, bool cut) const;

        // Prints the first `count` entries of frames (those that exist). With
        // cut, frames after the last correctly demangled one are summarised by
        // the first of them.
        static void printInfo(std::ostream &out, const std::vector<Demangled> &frames, unsigned count, bool cut);

    private:
        void *m_calls[max_frames];
        int m_count = 0;
    };

    // Prints the current stack from frame `first` on (see TraceInfo::printInfo).
    std::ostream &showStackTrace(std::ostream &out, unsigned first, bool cut);

}
