/*
 * Turns the return addresses of a stack into readable text. generateInfo records the addresses and
 * has to run first, since with a zero count the describing methods give empty results. The
 * describing methods then ask the platform for one line per address, split it into module, name
 * and offset, demangle the name, and printInfo lays the frames out. Demangling works in buffers
 * owned by the current thread, while the replaceable demangler is one atomic pointer shared by all
 * threads.
 */
#include "core/exception/TraceInfo.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <memory>
#include <ostream>
#include <sstream>

namespace tvx
{

    namespace
    {
        // Null selects abi::__cxa_demangle. It is atomic because one thread may swap it while
        // others are demangling.
        std::atomic<TraceInfo::Demangled::DemangleFunction> demangle_override {nullptr};

        // The buffer handed to the demangler, which may replace it with a larger one.
        struct DemangleHolder
        {
            std::size_t m_length = 4096;
            // The buffer must come from malloc: __cxa_demangle may realloc it, and the destructor
            // releases whatever pointer is held last with free.
            char *m_buffer = static_cast<char *>(std::malloc(m_length));

            DemangleHolder()
            {
                // A null buffer with length 0 still works: __cxa_demangle then allocates its own,
                // which demangle() stores here.
                if (!m_buffer) {
                    m_length = 0;
                }
            }
            ~DemangleHolder() { std::free(m_buffer); }
            DemangleHolder(const DemangleHolder &) = delete;
            DemangleHolder &operator=(const DemangleHolder &) = delete;
        };

        // Both built at the thread's first demangling, released at its end.
        DemangleHolder &holder()
        {
            thread_local DemangleHolder holder;
            return holder;
        }

        std::string &helpString()
        {
            // Scratch space for the raw name in Demangled::init. Clearing a string keeps its
            // capacity, so later frames on this thread reuse it.
            thread_local std::string help_string = [] {
                std::string text;
                text.reserve(4096);
                return text;
            }();
            return help_string;
        }

        const char *statusText(int status)
        {
            switch (status) {
                case -1:
                    return "Name was not correctly demangled, reason : a memory allocation failiure occurred";
                case -2:
                    return "Name was not correctly demangled, reason : mangled_name is not a valid name under the C++ "
                           "ABI mangling rules";
                case -3:
                    return "Name was not correctly demangled, reason : one of the arguments is invalid";
                default:
                    return "Name was not correctly demangled, reason is unknown";
            }
        }

        struct FreeSymbols
        {
            // backtrace_symbols returns the pointers and their texts in one malloc block, so a
            // single free releases both; the strings must not be freed one by one.
            void operator()(char **symbols) const { std::free(symbols); }
        };
        using Symbols = std::unique_ptr<char *[], FreeSymbols>;

        // The platform's lines for the recorded addresses; empty when it has no
        // memory to make them.
        Symbols symbolLines(void *const *calls, int count)
        {
            return Symbols(backtrace_symbols(calls, count));
        }

        void printRaw(std::ostream &out, const TraceInfo::Demangled &frame)
        {
            out << "    " << frame.m_module << "(" << frame.m_name << "+" << frame.m_offset << ")";
        }
    }

    TraceInfo::Mangled::Mangled(const char *line)
    {
        parse(line, m_module, m_name, m_offset);
    }

    void TraceInfo::Mangled::parse(const char *line, std::string &module, std::string &name, std::string &offset)
    {
        module.clear();
        name.clear();
        offset.clear();
        module.reserve(128);
        const char *c = line;
        // For "mod(name+0x10) [0x5]" this loop takes "mod", the next "name", the last "0x10"; the
        // bracketed address is dropped.
        for (; *c && *c != '('; ++c) {
            module += *c;
        }
        if (!*c) {
            return;
        }
        name.reserve(256);
        for (++c; *c && *c != '+' && *c != ')'; ++c) {
            name += *c;
        }
        // Stopped at ')' or at the end of the line, so there is no offset and it stays empty.
        if (*c != '+') {
            return;
        }
        offset.reserve(64);
        for (++c; *c && *c != ')'; ++c) {
            offset += *c;
        }
    }

    TraceInfo::Demangled::Demangled()
    {
        m_status.reserve(128);
    }

    TraceInfo::Demangled::Demangled(const Mangled &mangled)
        : m_module(mangled.m_module)
        , m_offset(mangled.m_offset)
    {
        m_demangled = demangle(mangled.m_name, m_name, m_status);
    }

    void TraceInfo::Demangled::init(const char *line)
    {
        // raw refers to the thread's scratch string, valid only until the next init on this
        // thread; demangle copies what it needs into m_name.
        std::string &raw = helpString();
        Mangled::parse(line, m_module, raw, m_offset);
        m_demangled = demangle(raw, m_name, m_status);
    }

    bool TraceInfo::Demangled::demangle(const std::string &raw, std::string &name, std::string &status)
    {
        DemangleFunction demangler = demangle_override.load(std::memory_order_acquire);
        if (!demangler) {
            demangler = abi::__cxa_demangle;
        }
        DemangleHolder &buffer = holder();
        int result = 0;
        char *demangled = demangler(raw.c_str(), buffer.m_buffer, &buffer.m_length, &result);
        // The demangler may have moved the buffer, which leaves the old pointer dangling, so the
        // returned one replaces it. On null the old buffer is still ours and stays.
        if (demangled) {
            buffer.m_buffer = demangled;
        }
        if (demangled && *demangled) {
            name = demangled;
            status = "Name was correctly demangled";
            return true;
        }
        name = raw;
        // An empty name that came back is a failure of no known kind.
        status = statusText(demangled ? 0 : result);
        return false;
    }

    TraceInfo::Demangled::DemangleFunction TraceInfo::Demangled::setDemangleFunction(DemangleFunction demangler)
    {
        // Handing back the previous function lets a caller restore it later.
        return demangle_override.exchange(demangler, std::memory_order_acq_rel);
    }

    int TraceInfo::generateInfo()
    {
        m_count = backtrace(m_calls, max_frames);
        return m_count;
    }

    std::vector<TraceInfo::Mangled> TraceInfo::getMangledDesc(unsigned first) const
    {
        std::vector<Mangled> frames;
        if (first >= static_cast<unsigned>(m_count)) {
            return frames;
        }
        // All recorded frames are symbolised, even when first skips some, so lines[i] matches
        // m_calls[i].
        const Symbols lines = symbolLines(m_calls, m_count);
        if (!lines) {
            return frames;
        }
        frames.reserve(m_count - first);
        for (unsigned i = first; i < static_cast<unsigned>(m_count); ++i) {
            frames.emplace_back(lines[i]);
        }
        return frames;
    }

    int TraceInfo::insertInfo(std::vector<Demangled> &out, unsigned first, bool fit) const
    {
        // A first past the end and a failed symbol lookup both give null, and so share the empty
        // result below.
        const Symbols lines = first < static_cast<unsigned>(m_count) ? symbolLines(m_calls, m_count) : nullptr;
        if (!lines) {
            if (fit) {
                out.clear();
            }
            return 0;
        }
        const unsigned count = static_cast<unsigned>(m_count) - first;
        // With 10 entries in out and 4 frames to write, fit shrinks it to 4; without fit it stays
        // at 10 and the last 6 are left alone.
        if (fit || out.size() < count) {
            out.resize(count);
        }
        for (unsigned i = 0; i < count; ++i) {
            out[i].init(lines[first + i]);
        }
        return static_cast<int>(count);
    }

    std::vector<TraceInfo::Demangled> TraceInfo::getDemangledDesc(unsigned first) const
    {
        std::vector<Demangled> frames;
        insertInfo(frames, first, true);
        return frames;
    }

    std::string TraceInfo::getPrintableInfo(unsigned first, bool cut) const
    {
        const std::vector<Demangled> frames = getDemangledDesc(first);
        std::ostringstream out;
        printInfo(out, frames, static_cast<unsigned>(frames.size()), cut);
        return out.str();
    }

    void TraceInfo::printInfo(std::ostream &out, const std::vector<Demangled> &frames, unsigned count, bool cut)
    {
        out << "\n\n_________STACK TRACE:__________\n\n";
        // Only entries that exist are printed or summarised: a count past the
        // end must not read past the vector.
        count = static_cast<unsigned>(std::min<std::size_t>(count, frames.size()));
        unsigned limit = count;
        if (cut) {
            limit = 0;
            for (unsigned i = 0; i < count; ++i) {
                // limit ends one past the last demangled frame. Flags yes, no, yes, no, no give 3,
                // so the failed frame in the middle is still printed in full.
                if (frames[i].m_demangled) {
                    limit = i + 1;
                }
            }
        }
        for (unsigned i = 0; i < limit; ++i) {
            const Demangled &frame = frames[i];
            if (frame.m_demangled) {
                out << "    " << frame.m_module << "  " << frame.m_name << "\n";
            } else {
                printRaw(out, frame);
                out << "\t" << frame.m_status << "\n";
            }
        }
        // limit < count also guarantees that frames[limit] exists.
        if (cut && limit < count) {
            out << "Names below were not correctly demangled, last such name was: \n";
            printRaw(out, frames[limit]);
            out << "\n";
        }
        out << "\n\n";
    }

    std::ostream &showStackTrace(std::ostream &out, unsigned first, bool cut)
    {
        // The object holds 4096 pointers, which is 32 KiB of stack where a pointer has 8 bytes.
        TraceInfo trace;
        trace.generateInfo();
        out << trace.getPrintableInfo(first, cut);
        return out;
    }

}
