/*
 * Makes the query leaves that walk the values of a range's block or of the null block. Each body
 * copies the base handle and moves that copy into the iterator, so the block's own handle stays
 * usable.
 */
#include "core/collections/range_tree/RangeTreeBlock.hpp"

#include "core/collections/full_text/FT_IndexIterator.hpp"

namespace tvx
{

    template <typename K, typename V>
    std::unique_ptr<typename RangeTreeBlock<K, V>::iterator_t> RangeTreeBlock<K, V>::makeIterator(int direction) const
    {
        base_t copy = *this;
        return std::make_unique<iterator_t>(std::move(copy), direction, std::nullopt, std::vector<std::uint64_t> {});
    }

    template <typename V>
    std::unique_ptr<typename RT_NullBlock<V>::iterator_t> RT_NullBlock<V>::makeIterator(int direction) const
    {
        base_t copy = *this;
        return std::make_unique<iterator_t>(std::move(copy), direction, std::nullopt, std::vector<std::uint64_t> {});
    }

    // The bodies are out of the header, so each key type in use needs its instantiation here to
    // link.
    template std::unique_ptr<RangeTreeBlock<long, UniqueAddress>::iterator_t>
    RangeTreeBlock<long, UniqueAddress>::makeIterator(int) const;
    template std::unique_ptr<RangeTreeBlock<unsigned long, UniqueAddress>::iterator_t>
    RangeTreeBlock<unsigned long, UniqueAddress>::makeIterator(int) const;
    template std::unique_ptr<RT_NullBlock<UniqueAddress>::iterator_t> RT_NullBlock<UniqueAddress>::makeIterator(int) const;

}
