#pragma once

#include <cstdint>

#include "core/collections/SGB_Tree/SGB_TreeBase.hpp"

namespace tvx
{

    // A persistent sorted multiset of small fixed-size items in page-sized nodes.
    template <typename Item, typename CompT, typename EqualT, typename SizeT = std::uint16_t,
              typename PtrT = std::uint64_t, typename NodeHeader = o_null, typename TreeHeader = o_null>
    class SGB_Tree : public SGB_TreeBase<sgb_types<Item, CompT, EqualT, SizeT, PtrT, NodeHeader, TreeHeader>>
    {
        using super_t = SGB_TreeBase<sgb_types<Item, CompT, EqualT, SizeT, PtrT, NodeHeader, TreeHeader>>;

    public:
        using typename super_t::Address;
        using typename super_t::comp_t;
        using typename super_t::HeapCompT;

        // A new, empty tree of node_size byte nodes.
        SGB_Tree(Memspace &memspace, std::uint64_t node_size, const CompT &comp = CompT())
            : super_t(memspace, node_size, comp_t{comp}, HeapCompT{comp})
        {
        }

        // Opens the tree whose head is at `address`.
        SGB_Tree(Memspace &memspace, Address address, std::uint64_t node_size, const CompT &comp = CompT())
            : super_t(memspace, address, node_size, comp_t{comp}, HeapCompT{comp})
        {
        }
    };

}
