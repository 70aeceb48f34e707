/*
 * Walks tags one at a time and, for each, yields the combinations of objects that carry it, one
 * object from each dimension. initNextTag looks for a tag whose joins all have matches and stores
 * their keys in a JoinProduct; TagProduct::next drains that product, then steps the tag iterator
 * and searches again. A null m_join_product is the end state. The tag iterator stays on the
 * current tag until its product is used up, so it must be stepped before the next search.
 */
#include "core/collections/full_text/TagProduct.hpp"

#include <stdexcept>

#include "core/collections/full_text/FT_JoinANDIterator.hpp"

namespace tvx
{

    template <typename KeyT>
    void JoinProduct<KeyT>::add(std::unique_ptr<IteratorType> object_iterator,
                                std::unique_ptr<IteratorType> tagged_iterator)
    {
        // Only the first dimension may clear m_end; an empty dimension sets it, and later ones
        // cannot clear it again. With no dimension added, m_end keeps its initial true.
        if (m_ranges.empty()) {
            m_end = false;
        }
        // The dimensions share m_keys: sizes 2 and 3 give the ranges (0, 2) and (2, 3).
        const std::uint64_t start = m_keys.size();
        FT_JoinANDIterator<KeyT, true, KeyT> join(std::move(object_iterator), std::move(tagged_iterator), -1, false);
        while (!join.isEnd()) {
            KeyT key;
            join.next(&key);
            m_keys.push_back(key);
        }
        const std::uint64_t count = m_keys.size() - start;
        m_ranges.emplace_back(start, count);
        m_positions.push_back(0);
        if (!m_end && count == 0) {
            m_end = true;
        }
    }

    template <typename KeyT> void JoinProduct<KeyT>::next(TP_Vector<KeyT> *tuple)
    {
        if (tuple) {
            tuple->resize(m_ranges.size());
            for (std::size_t i = 0; i < m_ranges.size(); ++i) {
                (*tuple)[i] = m_keys[m_ranges[i].first + m_positions[i]];
            }
        }
        // With 2 and 3 keys the positions run (0,0), (1,0), (0,1), (1,1), (0,2), (1,2); the next
        // step wraps both, the carry survives the last dimension, and that marks the end.
        bool carry = true;
        for (std::size_t i = 0; i < m_ranges.size() && carry; ++i) {
            if (++m_positions[i] == m_ranges[i].second) {
                m_positions[i] = 0;
            } else {
                carry = false;
            }
        }
        m_end = carry;
    }

    template <typename KeyT>
    TagProduct<KeyT>::TagProduct(std::vector<std::unique_ptr<IteratorType>> &&object_iterators,
                                 std::unique_ptr<IteratorType> tag_iterator, TagFunction tag_func)
        : m_tag_func(std::move(tag_func))
        , m_object_iterators(std::move(object_iterators))
        , m_tag_iterator(std::move(tag_iterator))
    {
        initNextTag();
    }

    template <typename KeyT> TagProduct<KeyT>::~TagProduct()
    {
        m_join_product.reset();
        m_tag_iterator.reset();
        m_object_iterators.clear();
    }

    template <typename KeyT> void TagProduct<KeyT>::initNextTag()
    {
        // An absent dimension matches nothing, so neither does the product.
        for (const auto &dimension : m_object_iterators) {
            if (!dimension) {
                m_join_product.reset();
                return;
            }
        }
        // With zero dimensions each product is at its end from the start, so the loop runs through
        // the tags and leaves the null end state.
        while (m_tag_iterator && !m_tag_iterator->isEnd()) {
            m_current_tag = m_tag_iterator->getKey();
            std::unique_ptr<IteratorType> tagged = m_tag_func(m_current_tag, -1);
            if (tagged) {
                auto product = std::make_unique<JoinProduct<KeyT>>();
                for (const auto &dimension : m_object_iterators) {
                    // The join takes over fresh iterators, so the dimension itself is kept and can
                    // be started again for the next tag.
                    product->add(dimension->beginTyped(-1), tagged->beginTyped(-1));
                }
                if (!product->isEnd()) {
                    m_join_product = std::move(product);
                    return;
                }
            }
            m_tag_iterator->next(nullptr);
        }
        m_join_product.reset();
    }

    template <typename KeyT> void TagProduct<KeyT>::next(TP_Vector<KeyT> *tuple)
    {
        m_join_product->next(tuple);
        if (m_join_product->isEnd()) {
            m_tag_iterator->next(nullptr);
            initNextTag();
        }
    }

    template <typename KeyT> std::unique_ptr<TagProduct<KeyT>> TagProduct<KeyT>::begin() const
    {
        std::vector<std::unique_ptr<IteratorType>> dimensions;
        dimensions.reserve(m_object_iterators.size());
        for (const auto &dimension : m_object_iterators) {
            // A null dimension keeps its place, so the new product has the same dimension count
            // and is at its end too.
            dimensions.push_back(dimension ? dimension->beginTyped(-1) : nullptr);
        }
        return std::make_unique<TagProduct>(std::move(dimensions), m_tag_iterator ? m_tag_iterator->beginTyped(-1) : nullptr,
                                            m_tag_func);
    }

    template <typename KeyT> void TagProduct<KeyT>::join(const TP_Vector<KeyT> &)
    {
        throw std::runtime_error("Not implemented");
    }

    // The header declares these extern, so the member definitions are emitted here; another key
    // type would need its own line.
    template class JoinProduct<UniqueAddress>;
    template class TagProduct<UniqueAddress>;

}
