/*
 * Places a variable record at sizeof(o_compose), right behind the fixed one, and finds it there
 * again when reading; measure() gives the bytes to reserve before construction.
 */
#pragma once

#include <cstddef>
#include <new>

#include "core/serialization/Base.hpp"

#pragma pack(push, 1)

namespace tvx
{

    // A fixed-size record followed directly by a variable one.
    template <typename FirstT, typename SecondT> class o_compose : public o_base<o_compose<FirstT, SecondT>, 0, false>
    {
    public:
        FirstT m_first;

        template <typename... Args> o_compose(FirstT first, const Args &...second) : m_first(first)
        {
            new (this->bytes() + sizeof(o_compose)) SecondT(second...);
        }

        template <typename... Args> static std::size_t measure(FirstT, const Args &...second)
        {
            return sizeof(o_compose) + SecondT::measure(second...);
        }

        const SecondT &second() const { return SecondT::__const_ref(this->bytes() + sizeof(o_compose)); }
        // Reads the second record's own size, so that record must already be built or loaded.
        std::size_t sizeOf() const { return sizeof(o_compose) + second().sizeOf(); }
    };

}

#pragma pack(pop)
