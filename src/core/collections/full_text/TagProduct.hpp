#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace tvx
{

    // One tuple of a tag product: a key per dimension, in dimension order.
    template <typename KeyT> using TP_Vector = std::vector<KeyT>;

    // The product for one tag: every dimension's matches, materialised, and an odometer
    // over them whose first dimension turns fastest.
    template <typename KeyT> class JoinProduct
    {
    public:
        using IteratorType = FT_Iterator<KeyT, KeyT>;

        // One dimension: the keys both iterators yield. One empty dimension empties all.
        void add(std::unique_ptr<IteratorType> object_iterator, std::unique_ptr<IteratorType> tagged_iterator);
        // Writes the current tuple (when given) and advances. REQUIRES: !isEnd().
        void next(TP_Vector<KeyT> *tuple);
        bool isEnd() const { return m_end; }

    private:
        std::vector<KeyT> m_keys;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> m_ranges;
        std::vector<std::uint64_t> m_positions;
        bool m_end = true;
    };

    // Tag by tag, every tuple of objects (one per dimension) that carry the tag. The
    // callback gives the iterator over the objects tagged with a tag key.
    template <typename KeyT> class TagProduct
    {
    public:
        using IteratorType = FT_Iterator<KeyT, KeyT>;
        using TagFunction = std::function<std::unique_ptr<IteratorType>(KeyT tag, int direction)>;

        TagProduct(std::vector<std::unique_ptr<IteratorType>> &&object_iterators,
                   std::unique_ptr<IteratorType> tag_iterator, TagFunction tag_func);
        ~TagProduct();

        bool isEnd() const { return !m_join_product; }
        // Writes the current tuple (when given) and advances. REQUIRES: !isEnd().
        void next(TP_Vector<KeyT> *tuple);
        std::size_t getDimension() const { return m_object_iterators.size(); }
        // A fresh product at its first tuple; this one does not move.
        std::unique_ptr<TagProduct> begin() const;
        [[noreturn]] void join(const TP_Vector<KeyT> &key);

    private:
        TagFunction m_tag_func;
        std::vector<std::unique_ptr<IteratorType>> m_object_iterators;
        std::unique_ptr<IteratorType> m_tag_iterator;
        KeyT m_current_tag{};
        std::unique_ptr<JoinProduct<KeyT>> m_join_product;

        void initNextTag();
    };

    extern template class JoinProduct<UniqueAddress>;
    extern template class TagProduct<UniqueAddress>;

}
