#pragma once

#include <exception>
#include <string>
#include <vector>

#include "core/exception/TraceInfo.hpp"

namespace tvx
{

    // Root of every failure the system throws. Carries a code, a description, a
    // more-description and the throw site; what() renders the one log-message format.
    //
    // Optional diagnostics, all off at load and set by nothing in the system (a
    // debugger, an embedding program or a test turns them on, before threads use
    // them: they are plain flags). With them off an exception does no stack work
    // and no thread builds its trace buffers.
    class AbstractException : public std::exception
    {
    public:
        using TerminateHandler = void (*)();
        using SignalHandler = void (*)(int);

        // Every constructor records the calling thread's stack in trace_info.
        static bool generateStackTrace;
        // With generateStackTrace: getLogMsg() appends the thread's last trace.
        static bool reportStackTrace;
        // With generateStackTrace: the destructor reports where the exception ends.
        static bool reportWhereCatched;
        // That report lists every frame instead of the first six.
        static bool reportFullCatchedStackTrace;

        static bool is_signal_handler_initialized;
        static TerminateHandler stored_terminate_handler;
        static SignalHandler stored_sigsegv_handler;
        static SignalHandler stored_sigabrt_handler;

        // Per thread, built at the thread's first use; the buffer holds
        // max_frames entries and is refilled by every trace report.
        static thread_local TraceInfo trace_info;
        static thread_local std::vector<TraceInfo::Demangled> demangled_buffer;
        static thread_local int demangled_buffer_valid_entries;

        explicit AbstractException(int code);
        AbstractException(const AbstractException &other);
        AbstractException &operator=(const AbstractException &) = default;
        // Reports the catch site when the switches ask for it; never throws.
        ~AbstractException() override;

        // Installs terminateHandler and the SIGSEGV and SIGABRT handlers, keeping
        // the handlers they replace; each writes to standard error (a trace, but
        // for SIGABRT) and then passes on to the one it replaced. Only the first
        // call does anything; nothing undoes it.
        static void setupSignalHandler();
        [[noreturn]] static void terminateHandler();
        static void sigSegvHandler(int signal);
        static void sigAbortHandler(int signal);
        static void nullHandler() {}
        static void nullHandlerInt(int) {}
        // The stack recorded last in the calling thread.
        static TraceInfo &lastTraceInfo();
        // Whether the calling thread has built its trace buffers.
        static bool threadBuffersBuilt();

        int getNumber() const { return m_code; }
        const std::string &getDesc() const { return m_desc; }
        const std::string &getMoreDesc() const { return m_more_desc; }
        const std::string &getFile() const { return m_file; }
        int getLine() const { return m_line; }
        const std::string &getFunction() const { return m_function; }

        void setDesc(const std::string &desc) { m_desc = desc; }
        void setDesc(char c);
        void setDesc(int value);
        void setMoreDesc(const std::string &desc) { m_more_desc = desc; }
        void setMoreDesc(char c);
        void setMoreDesc(int value);
        void addMoreDesc(const std::string &desc) { m_more_desc += desc; }
        void setFile(const std::string &file) { m_file = file; }
        void setFunction(const std::string &function) { m_function = function; }
        void setLine(int line) { m_line = line; }

        // The mangled name of the dynamic type, without a leading '*'.
        std::string getName() const;
        // Description alone, or description + "," + more-description.
        std::string getFullDesc() const;
        std::string getXmlMsg() const { return {}; }
        std::string getLogMsg() const;

        // Rebuilds the log message on every call; the pointer lives until the next call.
        const char *what() const noexcept override;

    private:
        int m_code;
        std::string m_desc;
        std::string m_more_desc;
        std::string m_file;
        int m_line = 0;
        std::string m_function;
        mutable std::string m_message;
    };

    class CriticalException : public AbstractException
    {
    public:
        explicit CriticalException(int code) : AbstractException(code) {}
    };

    class RecoverableException : public AbstractException
    {
    public:
        explicit RecoverableException(int code) : AbstractException(code) {}
    };

    class InternalException : public CriticalException
    {
    public:
        explicit InternalException(int code = 1) : CriticalException(code) {}
    };

    class OutOfDiskSpaceException : public CriticalException
    {
    public:
        OutOfDiskSpaceException() : CriticalException(4) {}
    };

    class MemoryException : public CriticalException
    {
    public:
        MemoryException() : CriticalException(10) {}
    };

    class ClassNotFoundException : public CriticalException
    {
    public:
        ClassNotFoundException() : CriticalException(11) {}
    };

    class AccessTypeException : public CriticalException
    {
    public:
        AccessTypeException() : CriticalException(12) {}
    };

    class BadAddressException : public CriticalException
    {
    public:
        BadAddressException() : CriticalException(13) {}
    };

    class IndexException : public CriticalException
    {
    public:
        IndexException() : CriticalException(14) {}
    };

    class CacheException : public CriticalException
    {
    public:
        CacheException() : CriticalException(15) {}
    };

    class InputException : public RecoverableException
    {
    public:
        explicit InputException(int code = 3) : RecoverableException(code) {}
    };

    class KeyNotFoundException : public InputException
    {
    public:
        explicit KeyNotFoundException(int code) : InputException(code) {}
    };

    class IOException : public RecoverableException
    {
    public:
        explicit IOException(int code = 2) : RecoverableException(code) {}
    };

    class PrefixNotFoundException : public RecoverableException
    {
    public:
        PrefixNotFoundException() : RecoverableException(16) {}
    };

}
