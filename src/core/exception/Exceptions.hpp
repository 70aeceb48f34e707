#pragma once

#include <exception>
#include <string>

namespace tvx
{

    // Root of every failure the system throws. Carries a code, a description, a
    // more-description and the throw site; what() renders the one log-message format.
    class AbstractException : public std::exception
    {
    public:
        explicit AbstractException(int code);
        AbstractException(const AbstractException &) = default;
        AbstractException &operator=(const AbstractException &) = default;
        ~AbstractException() override = default;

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
