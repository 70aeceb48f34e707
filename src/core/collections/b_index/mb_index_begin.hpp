#pragma once

#include <memory>

#include "core/collections/b_index/bindex_interface.hpp"

namespace tvx::bindex::interface
{

    // PLACEHOLDER until the joinable iterators land.
    template <typename T, typename Form> struct BeginFunctor
    {
        static std::shared_ptr<void> execute(const void *, int) { return {}; }
    };

}
