/*
 * Holds the state and behaviour shared by the exception classes: building the log message and,
 * when switched on, recording and printing stack traces. Constructors record the calling thread's
 * stack in trace_info; getLogMsg() and the destructor later describe it into demangled_buffer and
 * print from there. Both objects belong to the thread and not to an exception, so each new
 * recording replaces the one before.
 */
#include "core/exception/Exceptions.hpp"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <typeinfo>

namespace tvx
{

    namespace
    {
        // Constant-initialised, so reading it builds nothing.
        thread_local bool buffers_built = false;

        // Runs as the initialiser of demangled_buffer, so the flag is set exactly when a thread
        // builds its buffer. The vector gets its full length at once.
        std::vector<TraceInfo::Demangled> makeDemangledBuffer()
        {
            buffers_built = true;
            return std::vector<TraceInfo::Demangled>(TraceInfo::max_frames);
        }

        void recordTrace()
        {
            // The switch is tested before trace_info is named, because the first use of it in a
            // thread sets off the building of the thread's trace state.
            if (AbstractException::generateStackTrace) {
                AbstractException::trace_info.generateInfo();
            }
        }

        // Describes the thread's recorded trace into its reused buffer.
        int fillDemangledBuffer()
        {
            AbstractException::demangled_buffer_valid_entries =
                AbstractException::trace_info.insertInfo(AbstractException::demangled_buffer, 0, false);
            return AbstractException::demangled_buffer_valid_entries;
        }
    }

    bool AbstractException::generateStackTrace = false;
    bool AbstractException::reportStackTrace = false;
    bool AbstractException::reportWhereCatched = false;
    bool AbstractException::reportFullCatchedStackTrace = false;
    bool AbstractException::is_signal_handler_initialized = false;
    // The stored handlers start as functions that do nothing, so a call through them is valid even
    // before setupSignalHandler() has run.
    AbstractException::TerminateHandler AbstractException::stored_terminate_handler = AbstractException::nullHandler;
    AbstractException::SignalHandler AbstractException::stored_sigsegv_handler = AbstractException::nullHandlerInt;
    AbstractException::SignalHandler AbstractException::stored_sigabrt_handler = AbstractException::nullHandlerInt;

    thread_local TraceInfo AbstractException::trace_info;
    thread_local std::vector<TraceInfo::Demangled> AbstractException::demangled_buffer = makeDemangledBuffer();
    thread_local int AbstractException::demangled_buffer_valid_entries = 0;

    AbstractException::AbstractException(int code)
        : m_code(code)
    {
        recordTrace();
    }

    // A copy records a trace of its own, so copying replaces the thread's last trace. Declaring
    // this constructor also means there is no move constructor: a move lands here too.
    AbstractException::AbstractException(const AbstractException &other)
        : std::exception(other)
        , m_code(other.m_code)
        , m_desc(other.m_desc)
        , m_more_desc(other.m_more_desc)
        , m_file(other.m_file)
        , m_line(other.m_line)
        , m_function(other.m_function)
        , m_message(other.m_message)
    {
        recordTrace();
    }

    AbstractException::~AbstractException()
    {
        if (!generateStackTrace || !reportWhereCatched) {
            return;
        }
        // Records afresh, so the report shows where the exception ends and not where it was made.
        // This overwrites the thread's last trace, which a later getLogMsg() of another exception
        // would then print.
        trace_info.generateInfo();
        const int valid = fillDemangledBuffer();
        std::cerr << "\nReporting possible exception catch at:";
        // With 20 valid frames the short report shows 6, with 4 it shows all 4.
        const int shown = reportFullCatchedStackTrace ? valid : std::min(valid, 6);
        TraceInfo::printInfo(std::cerr, demangled_buffer, static_cast<unsigned>(shown), true);
    }

    TraceInfo &AbstractException::lastTraceInfo()
    {
        return trace_info;
    }

    bool AbstractException::threadBuffersBuilt()
    {
        return buffers_built;
    }

    void AbstractException::setDesc(char c)
    {
        // A zero character gives an empty description, not a string holding one zero byte. The int
        // overload differs: 0 becomes "0".
        m_desc = c ? std::string(1, c) : std::string();
    }

    void AbstractException::setDesc(int value)
    {
        std::ostringstream out;
        out << value;
        m_desc = out.str();
    }

    void AbstractException::setMoreDesc(char c)
    {
        m_more_desc = c ? std::string(1, c) : std::string();
    }

    void AbstractException::setMoreDesc(int value)
    {
        std::ostringstream out;
        out << value;
        m_more_desc = out.str();
    }

    std::string AbstractException::getName() const
    {
        // typeid on a polymorphic object yields the type it was created as, so derived classes get
        // their own name without overriding anything.
        const char *name = typeid(*this).name();
        if (*name == '*') {
            ++name;
        }
        return name;
    }

    std::string AbstractException::getFullDesc() const
    {
        if (m_more_desc.empty()) {
            return m_desc;
        }
        return m_desc + "," + m_more_desc;
    }

    std::string AbstractException::getLogMsg() const
    {
        std::ostringstream out;
        out << "Exception " << getName() << " thrown in function " << m_function << " at " << m_file
            << ", line " << m_line << ": " << m_desc;
        if (!m_more_desc.empty()) {
            out << ": " << m_more_desc;
        }
        // Without generateStackTrace there is no fresh trace to show, and skipping the block also
        // keeps the thread's buffers unbuilt.
        if (reportStackTrace && generateStackTrace) {
            const int valid = fillDemangledBuffer();
            TraceInfo::printInfo(out, demangled_buffer, static_cast<unsigned>(valid), true);
        }
        return out.str();
    }

    const char *AbstractException::what() const noexcept
    {
        // The text is kept in a member because the returned pointer must outlive this call.
        m_message = getLogMsg();
        return m_message.c_str();
    }

}
