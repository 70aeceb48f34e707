#pragma once

#include "core/collections/SGB_Tree/SGB_Tree.hpp"
#include "core/crdt/CRDT_Records.hpp"

namespace tvx::crdt
{

    // The four trees in which a slab keeps its unit allocator's state.
    using AllocSetT = SGB_Tree<Alloc, Alloc::CompT, Alloc::EqualT>;
    using BlankSetT = SGB_Tree<Blank, Blank::CompT, Blank::EqualT>;
    using AlignedBlankSetT = SGB_Tree<Blank, Blank::AlignedCompT, Blank::EqualT>;
    using StripeSetT = SGB_Tree<Stripe, Stripe::CompT, Stripe::EqualT>;

    // The writable item at a lookup's position: maps its node for writing and
    // moves the iterator onto the writable copy.
    template <typename TreeT> typename TreeT::ItemT *modifyItem(typename TreeT::ConstItemIterator &it)
    {
        const auto pos = it.m_item - it.m_node->begin();
        auto *item = it.m_node.modify().begin() + pos;
        it.m_item = item;
        return item;
    }

}
