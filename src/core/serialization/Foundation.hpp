#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "core/serialization/bounded_buf.hpp"

namespace tvx::Foundation
{

    // Names the part type that comes next in a record's chain of variable parts.
    template <typename P> struct Type
    {
        using type = P;
    };

    // Measures a record before its memory exists: the fixed part size plus each
    // part's measure, in the order of the parts.
    class Meter
    {
    public:
        explicit Meter(std::size_t fixed_size) : m_size(fixed_size) {}
        Meter(Meter &&) = default;
        Meter &operator=(Meter &&) = default;

        template <typename P, typename... Args> Meter operator()(Type<P>, Args &&...args)
        {
            m_size += P::measure(std::forward<Args>(args)...);
            return std::move(*this);
        }

        // Every version's parts are written, so a version mark changes nothing.
        Meter operator[](std::uint16_t) { return std::move(*this); }

        operator std::size_t() const { return m_size; }

    private:
        std::uint64_t m_size;
    };

    // Builds a record's variable parts in place, one after the other.
    class Arranger
    {
    public:
        // begin: the record's first byte; at: the first byte behind its fixed part.
        Arranger(const std::byte *begin, std::byte *at) : m_begin(begin), m_at(at) {}
        Arranger(Arranger &&) = default;
        Arranger &operator=(Arranger &&) = default;

        template <typename P, typename... Args> Arranger operator()(Type<P>, Args &&...args)
        {
            auto *part = new (m_at) P(std::forward<Args>(args)...);
            m_at += part->sizeOf();
            return std::move(*this);
        }

        Arranger operator[](std::uint16_t) { return std::move(*this); }

        // Builds the record's last part: nothing is placed behind it, so it is
        // not measured (a measure may walk the whole part).
        template <typename P, typename... Args> void last(Type<P>, Args &&...args)
        {
            new (m_at) P(std::forward<Args>(args)...);
        }

        std::size_t getSizeToHere() const { return static_cast<std::size_t>(m_at - m_begin); }
        operator std::size_t() const { return getSizeToHere(); }

        // Where the next part goes.
        std::byte *at() const { return m_at; }

    private:
        const std::byte *m_begin;
        std::byte *m_at;
    };

    // The state of one measure of a stored record. Refuses a record written by a
    // newer implementation before any part is measured.
    class SafeSizeBase
    {
    public:
        SafeSizeBase(std::uint64_t fixed_size, std::uint16_t part_version, std::uint16_t obj_version,
                     std::uint16_t impl_version);
        SafeSizeBase(SafeSizeBase &&) = default;

        void assertPrecondition(std::uint16_t impl_version) const;
        // Parts measured after this count only when the record is at least `version`.
        void handleNewImplVersion(std::uint16_t version) { m_part_version = version; }

        operator std::size_t() const { return m_size; }

    protected:
        std::uint64_t m_size;
        std::uint16_t m_part_version;
        std::uint16_t m_obj_version;

        bool partPresent() const { return m_obj_version >= m_part_version; }
    };

    // A measure over trusted bytes (a plain address) or over a bounded buffer.
    template <typename Buf> class SafeSize;

    template <> class SafeSize<const std::byte *> : public SafeSizeBase
    {
    public:
        SafeSize(std::uint64_t fixed_size, std::uint16_t part_version, std::uint16_t obj_version,
                 std::uint16_t impl_version, const std::byte *at)
            : SafeSizeBase(fixed_size, part_version, obj_version, impl_version)
            , m_at(at)
        {
        }
        SafeSize(SafeSize &&) = default;

        template <typename P> SafeSize operator()(Type<P>)
        {
            if (partPresent()) {
                m_size += P::safeSizeOf(m_at + m_size);
            }
            return std::move(*this);
        }

        SafeSize operator[](std::uint16_t version)
        {
            handleNewImplVersion(version);
            return std::move(*this);
        }

    private:
        const std::byte *m_at;
    };

    template <> class SafeSize<const_bounded_buf_t> : public SafeSizeBase
    {
    public:
        SafeSize(std::uint64_t fixed_size, std::uint16_t part_version, std::uint16_t obj_version,
                 std::uint16_t impl_version, const_bounded_buf_t buf)
            : SafeSizeBase(fixed_size, part_version, obj_version, impl_version)
            , m_buf(buf)
        {
        }
        SafeSize(SafeSize &&) = default;

        template <typename P> SafeSize operator()(Type<P>)
        {
            if (partPresent()) {
                // after() calls the callback when the part would begin past the end.
                m_size += P::safeSizeOf(m_buf.after(m_size));
                m_buf.assertBound(m_size);
            }
            return std::move(*this);
        }

        SafeSize operator[](std::uint16_t version)
        {
            handleNewImplVersion(version);
            return std::move(*this);
        }

    private:
        const_bounded_buf_t m_buf;
    };

}
