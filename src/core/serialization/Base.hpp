#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/serialization/Foundation.hpp"

static_assert(std::endian::native == std::endian::little, "stored records are little-endian");

// Every record layout is packed: fields follow each other without gaps.
#pragma pack(push, 1)

namespace tvx
{

    namespace Foundation
    {
        // Raises InputException "Version too low to support operation. ..." as thrown in `function`.
        [[noreturn]] void throwVersionTooLow(const char *function, std::uint16_t current, std::uint16_t minimum);

        inline std::uint16_t readVersion(const std::byte *at)
        {
            std::uint16_t version;
            std::memcpy(&version, at, sizeof(version));
            return version;
        }

        template <bool STORED> struct version_field
        {
        };

        template <> struct version_field<true>
        {
            std::uint16_t m_version;
        };
    }

    // Base of every record type T: an optional stored u16 version at byte 0, then T's
    // fixed fields, then its variable parts reached through getDynFirst / getDynAfter.
    template <typename T, std::uint16_t VER = 0, bool STORED = false>
    class o_base : public Foundation::version_field<STORED>
    {
    public:
        static constexpr std::uint16_t __version = VER;
        static constexpr bool __stored = STORED;

        static T &__ref(void *at) { return *static_cast<T *>(at); }
        static const T &__const_ref(const void *at) { return *static_cast<const T *>(at); }

        // A record type without fields has a fixed part of 0 bytes.
        static constexpr std::size_t fixedSize() { return std::is_empty_v<T> ? 0 : sizeof(T); }

        std::uint16_t getObjVer() const
        {
            if constexpr (STORED) {
                return Foundation::readVersion(bytes());
            } else {
                return VER;
            }
        }

        template <typename P> const P &getDynFirst(Foundation::Type<P>, std::uint16_t min_version = 0) const
        {
            if (getObjVer() < min_version) {
                Foundation::throwVersionTooLow("getDynFirst", getObjVer(), min_version);
            }
            return P::__const_ref(bytes() + fixedSize());
        }

        template <typename P> P &getDynFirst(Foundation::Type<P>, std::uint16_t min_version = 0)
        {
            return const_cast<P &>(static_cast<const o_base *>(this)->getDynFirst(Foundation::Type<P>(), min_version));
        }

        template <typename Prev, typename P>
        const P &getDynAfter(const Prev &prev, Foundation::Type<P>, std::uint16_t min_version = 0) const
        {
            if (getObjVer() < min_version) {
                Foundation::throwVersionTooLow("getDynAfter", getObjVer(), min_version);
            }
            return P::__const_ref(reinterpret_cast<const std::byte *>(&prev) + prev.sizeOf());
        }

        template <typename Prev, typename P>
        P &getDynAfter(const Prev &prev, Foundation::Type<P>, std::uint16_t min_version = 0)
        {
            return const_cast<P &>(
                static_cast<const o_base *>(this)->getDynAfter(prev, Foundation::Type<P>(), min_version));
        }

    protected:
        o_base()
        {
            if constexpr (STORED) {
                this->m_version = VER;
            }
        }

        const std::byte *bytes() const { return reinterpret_cast<const std::byte *>(static_cast<const T *>(this)); }
        std::byte *bytes() { return reinterpret_cast<std::byte *>(static_cast<T *>(this)); }

        static Foundation::Meter meter() { return Foundation::Meter(fixedSize()); }

        // Builds the variable parts behind the fixed part.
        Foundation::Arranger arrangeMembers() { return Foundation::Arranger(bytes(), bytes() + fixedSize()); }

        // Starts the measure of a record stored at `at` (trusted bytes).
        static Foundation::SafeSize<const std::byte *> sizer(const std::byte *at)
        {
            return {fixedSize(), 0, versionAt(at), VER, at};
        }

        // Starts a bounded measure: the fixed part must lie inside the buffer before
        // any of its bytes (the version included) is read.
        static Foundation::SafeSize<const_bounded_buf_t> sizer(const_bounded_buf_t buf)
        {
            buf.assertBound(fixedSize());
            return {fixedSize(), 0, versionAt(buf.get()), VER, buf};
        }

    private:
        static std::uint16_t versionAt(const std::byte *at)
        {
            if constexpr (STORED) {
                return Foundation::readVersion(at);
            } else {
                return VER;
            }
        }
    };

    // A record of fixed size only.
    template <typename T> class o_fixed : public o_base<T, 0, false>
    {
    public:
        static constexpr std::size_t measure() { return sizeof(T); }
        static constexpr std::size_t sizeOf() { return sizeof(T); }
        static std::size_t safeSizeOf(const std::byte *) { return sizeof(T); }
        static std::size_t safeSizeOf(const_bounded_buf_t buf)
        {
            buf.assertBound(sizeof(T));
            return sizeof(T);
        }
    };

    // A record holding one fixed-size little-endian value.
    template <typename T> class o_simple : public o_fixed<o_simple<T>>
    {
    public:
        T m_value;

        explicit o_simple(T value) : m_value(value) {}

        static constexpr std::size_t measure(T = T()) { return sizeof(T); }
        T value() const { return m_value; }
        operator T() const { return m_value; }
    };

    // The part of 0 bytes: marks where a raw variable area begins, or that nothing is there.
    class o_null
    {
    public:
        static o_null &__ref(void *at) { return *static_cast<o_null *>(at); }
        static const o_null &__const_ref(const void *at) { return *static_cast<const o_null *>(at); }

        static constexpr std::size_t measure() { return 0; }
        static constexpr std::size_t sizeOf() { return 0; }
        template <typename Buf> static constexpr std::size_t safeSizeOf(const Buf &) { return 0; }
        static constexpr std::uint16_t getVersion() { return 0; }
        template <typename MemspaceT> void destroy(MemspaceT &) const {}

        const std::byte *begin() const { return reinterpret_cast<const std::byte *>(this); }
        std::byte *begin() { return reinterpret_cast<std::byte *>(this); }
    };

    // A fixed record of 0 bytes: the header of a record that has none. Unlike
    // o_fixed over an empty type (whose sizeof is 1) it measures, builds and reads 0 bytes.
    class o_fixed_null
    {
    public:
        o_fixed_null() = default;

        static o_fixed_null &__ref(void *at) { return *static_cast<o_fixed_null *>(at); }
        static const o_fixed_null &__const_ref(const void *at) { return *static_cast<const o_fixed_null *>(at); }

        static constexpr std::size_t fixedSize() { return 0; }
        static constexpr std::size_t measure() { return 0; }
        static constexpr std::size_t sizeOf() { return 0; }
        template <typename Buf> static constexpr std::size_t safeSizeOf(const Buf &) { return 0; }
        static constexpr std::uint16_t getObjVer() { return 0; }
    };

    // Base of a record type T that begins with a whole BaseT record (its fixed and its
    // variable parts) followed by T's variable parts. No extension stores a version.
    template <typename T, typename BaseT, std::uint16_t VER = 0, bool STORED = false> class o_ext : public BaseT
    {
        static_assert(!STORED, "extension records keep no stored version");

    public:
        static constexpr std::uint16_t __version = VER;

        static T &__ref(void *at) { return *static_cast<T *>(at); }
        static const T &__const_ref(const void *at) { return *static_cast<const T *>(at); }

        static constexpr std::uint16_t getObjVer() { return VER; }

        const BaseT &base() const { return *this; }
        BaseT &base() { return *this; }

        // The base record is measured first, so a base of a newer version is refused
        // before the minimum version is compared.
        template <typename P> const P &getDynFirst(Foundation::Type<P>, std::uint16_t min_version = 0) const
        {
            static_assert(std::is_empty_v<T> || sizeof(T) == sizeof(BaseT), "extension with its own fixed fields");
            const std::size_t base_size = base().sizeOf();
            if (VER < min_version) {
                Foundation::throwVersionTooLow("getDynFirst", VER, min_version);
            }
            return P::__const_ref(extBytes() + base_size);
        }

        template <typename P> P &getDynFirst(Foundation::Type<P>, std::uint16_t min_version = 0)
        {
            return const_cast<P &>(static_cast<const o_ext *>(this)->getDynFirst(Foundation::Type<P>(), min_version));
        }

        template <typename Prev, typename P>
        const P &getDynAfter(const Prev &prev, Foundation::Type<P>, std::uint16_t min_version = 0) const
        {
            if (VER < min_version) {
                Foundation::throwVersionTooLow("getDynAfter", VER, min_version);
            }
            return P::__const_ref(reinterpret_cast<const std::byte *>(&prev) + prev.sizeOf());
        }

        template <typename Prev, typename P>
        P &getDynAfter(const Prev &prev, Foundation::Type<P>, std::uint16_t min_version = 0)
        {
            return const_cast<P &>(
                static_cast<const o_ext *>(this)->getDynAfter(prev, Foundation::Type<P>(), min_version));
        }

    protected:
        template <typename... Args> explicit o_ext(Args &&...base_args) : BaseT(std::forward<Args>(base_args)...) {}

        const std::byte *extBytes() const { return reinterpret_cast<const std::byte *>(static_cast<const T *>(this)); }
        std::byte *extBytes() { return reinterpret_cast<std::byte *>(static_cast<T *>(this)); }

        // Builds T's parts behind the base record, which must already be built.
        Foundation::Arranger arrangeMembers()
        {
            return Foundation::Arranger(extBytes(), extBytes() + base().sizeOf());
        }

        static Foundation::SafeSize<const std::byte *> sizer(const std::byte *at)
        {
            return {BaseT::safeSizeOf(at), 0, VER, VER, at};
        }

        static Foundation::SafeSize<const_bounded_buf_t> sizer(const_bounded_buf_t buf)
        {
            return {BaseT::safeSizeOf(buf), 0, VER, VER, buf};
        }
    };

}

#pragma pack(pop)
