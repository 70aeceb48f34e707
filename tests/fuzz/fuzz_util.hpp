#pragma once

// Small helpers the fuzz targets share: a byte reader over the input, a check
// that aborts (so libFuzzer and the replay both see it), seeds from records.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/memory/config.hpp"
#include "fuzz/fuzz_target.hpp"

namespace tvx::fuzz
{
    // A broken promise of the decoder: not a refusal but a fault.
    [[noreturn]] inline void fault(const char *what)
    {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }

    inline void check(bool ok, const char *what)
    {
        if (!ok) {
            fault(what);
        }
    }

    // The overrun callback of bounded buffers: the decode error.
    inline const std::function<void()> &decodeErrorCallback()
    {
        static const std::function<void()> callback = [] { Settings::decodeError(); };
        return callback;
    }

    inline const std::byte *asBytes(const std::uint8_t *data) { return reinterpret_cast<const std::byte *>(data); }

    template <typename T> void append(Bytes &out, const T &value)
    {
        const auto *at = reinterpret_cast<const std::uint8_t *>(&value);
        out.insert(out.end(), at, at + sizeof(T));
    }

    inline void append(Bytes &out, const void *data, std::size_t size)
    {
        const auto *at = static_cast<const std::uint8_t *>(data);
        out.insert(out.end(), at, at + size);
    }

    // Takes the input apart: fixed-size values first, the rest as bytes. Reads past
    // the end give zeros, so every input is some choice of parameters.
    class Input
    {
    public:
        Input(const std::uint8_t *data, std::size_t size)
            : m_at(data)
            , m_end(data + size)
        {
        }

        template <typename T> T take()
        {
            T value {};
            const std::size_t n = std::min(sizeof(T), left());
            std::memcpy(&value, m_at, n);
            m_at += n;
            return value;
        }

        std::size_t left() const { return static_cast<std::size_t>(m_end - m_at); }
        const std::uint8_t *rest() const { return m_at; }

    private:
        const std::uint8_t *m_at;
        const std::uint8_t *m_end;
    };
}

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace tvx::fuzz
{
    // A file of this process in the temp folder, rewritten per input; removed at exit.
    class ScratchFile
    {
    public:
        explicit ScratchFile(const std::string &name)
            : m_path((std::filesystem::temp_directory_path() /
                      ("tvx-fuzz-" + std::to_string(::getpid()) + "-" + name))
                         .string())
        {
        }
        ~ScratchFile()
        {
            std::error_code ignored;
            std::filesystem::remove(m_path, ignored);
            std::filesystem::remove(m_path + ".lock", ignored);
        }
        ScratchFile(const ScratchFile &) = delete;
        ScratchFile &operator=(const ScratchFile &) = delete;

        const std::string &path() const { return m_path; }

        void write(const void *data, std::size_t size) const
        {
            std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
            out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
        }

        Bytes read() const
        {
            std::ifstream in(m_path, std::ios::binary);
            return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }

    private:
        std::string m_path;
    };
}
