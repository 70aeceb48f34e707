#pragma once

#include "core/collections/b_index/bindex_iterator.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator.hpp"

namespace tvx::bindex::iterator
{

    // The b-index form's Begin: a joinable iterator over the whole index, and a
    // record over it.
    template <typename T, typename AddrT, typename Comp>
    std::shared_ptr<void> makeBIndexJoinable(const v_bindex<T, AddrT, Comp> &index, int direction)
    {
        return make_shared_void<v_bindex_joinable_const_iterator<T, AddrT, Comp>>(index, direction);
    }

    template <typename T, typename AddrT, typename Comp>
    any_joinable_const<T> beginBIndex(const v_bindex<T, AddrT, Comp> &index, int direction)
    {
        return any_joinable_const<T>::template make<bindex_joinable_const<T, AddrT, Comp>>(
            makeBIndexJoinable(index, direction));
    }

}
