#pragma once

#include <cstdint>

#include "core/collections/tree_algorithms/tree_algorithms.hpp"

namespace intrusive
{

    namespace detail
    {

        // Height bound of the scapegoat trees: h(n) = floor(log_sqrt2 n) for n >= 1,
        // h(0) = 0, in integer arithmetic only.
        struct h_alpha_sqrt2_t
        {
            std::uint64_t operator()(std::uint64_t n) const
            {
                const std::uint64_t k = floor_log2(n);
                // floor(sqrt2 * 2^63); shifted, floor(sqrt2 * 2^k).
                const std::uint64_t t = (std::uint64_t(0xB504F333F9DE6484) >> (63 - k)) + 1;
                return n < t ? 2 * k : 2 * k + 1;
            }
        };

    }

    // The scapegoat step over the tree algorithms.
    template <typename NodeTraits> class sgtree_algorithms : public detail::tree_algorithms<NodeTraits>
    {
        using base = detail::tree_algorithms<NodeTraits>;

    public:
        using node_ptr = typename base::node_ptr;

        // After x (a leaf) was linked at `depth` links below the root: when that is
        // deeper than h(tree_size), rebuilds the subtree of the nearest ancestor too
        // high for its size into minimal height. The root is never rebuilt. The
        // tree size may be the count before or after the insertion; it also bounds
        // the walks. The result is not meaningful.
        template <typename HAlpha>
        static std::uint32_t rebalance_after_insertion(const node_ptr &x, std::uint64_t depth,
                                                       std::uint64_t tree_size, HAlpha h_alpha)
        {
            if (tree_size == 1 || depth <= h_alpha(tree_size)) {
                return 0;
            }
            node_ptr s = x;
            std::uint64_t size = 1;
            for (std::uint64_t i = 1;;) {
                node_ptr p = NodeTraits::get_parent(s);
                node_ptr l = NodeTraits::get_left(p);
                node_ptr sibling = base::same_node(l, s) ? NodeTraits::get_right(p) : l;
                size += base::count(sibling, tree_size) + 1;
                s = p;
                ++i;
                if (i > depth) {
                    return 0;
                }
                if (h_alpha(size) < i) {
                    break;
                }
            }
            std::uint64_t n = 0;
            node_ptr top = base::subtree_to_vine(s, &n, tree_size);
            base::vine_to_subtree(top, n);
            return 1;
        }
    };

}
