/*
 * Small text helpers, two byte dumps and a stream that discards its output. The helpers return
 * plain values for null or unmatched input instead of failing.
 */
#include "core/utils/utils.hpp"

#include <iostream>

namespace tvx
{

    std::string removeSuffix(const std::string &text, const std::string &suffix)
    {
        // The size test must come first: for a longer suffix the unsigned subtraction would wrap
        // round.
        if (suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return text.substr(0, text.size() - suffix.size());
        }
        return text;
    }

    const char *ltrim(const char *text)
    {
        if (!text) {
            return "";
        }
        while (*text == '/' || *text == '\\') {
            ++text;
        }
        return text;
    }

    std::optional<std::string> getOptionalString(const char *text)
    {
        if (!text) {
            return std::nullopt;
        }
        return std::string(text);
    }

    std::ostream &showBytes(std::ostream &out, const std::byte *bytes, std::size_t count)
    {
        out << std::hex;
        for (std::size_t i = 0; i < count; ++i) {
            out << static_cast<unsigned>(bytes[i]) << ' ';
        }
        // std::hex sticks to a stream, so decimal is set again for whatever the caller writes
        // next.
        return out << std::dec;
    }

    std::ostream &printBuffer(const std::byte *bytes, std::size_t count)
    {
        std::cout << "buffer: ";
        for (std::size_t i = 0; i < count; ++i) {
            std::cout << static_cast<unsigned>(bytes[i]) << ' ';
        }
        std::cout << std::endl;
        return std::cout;
    }

    namespace utils
    {
        NullBuffer nullBuffer;
        // Defined after nullBuffer, because objects in one source file are initialised in order
        // and the stream is built on that buffer.
        std::ostream nullStream(&nullBuffer);
    }

}
