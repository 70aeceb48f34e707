#pragma once

#include <functional>
#include <utility>

namespace tvx
{

    // Items of an SGB tree in storage order: a node's items by position, upwards
    // or downwards, then the node the step function moves to. The step function
    // moves a node handle and returns whether it moved to another node.
    template <typename NodePtr, typename Item> class sgb_unsorted_const_iterator
    {
    public:
        using StepFn = std::function<bool(NodePtr &)>;

        sgb_unsorted_const_iterator() = default;
        // Starts at `item` in `node`; walks up to the node's end, or down to its
        // first position. A null item is the end.
        sgb_unsorted_const_iterator(NodePtr node, const Item *item, StepFn step, bool upwards)
            : m_node(std::move(node))
            , m_item(item)
            , m_step(std::move(step))
            , m_upwards(upwards)
        {
            m_end = item == nullptr ? nullptr : (upwards ? m_node->end() : m_node->begin());
            m_is_end = item == nullptr;
        }

        bool is_end() const { return m_is_end; }
        const Item &operator*() const { return *m_item; }
        const Item *operator->() const { return m_item; }
        const NodePtr &getNode() const { return m_node; }

        sgb_unsorted_const_iterator &operator++()
        {
            if (m_upwards) {
                ++m_item;
                if (m_item == m_end) {
                    if (!m_step(m_node)) {
                        m_is_end = true;
                        return *this;
                    }
                    m_item = m_node->begin();
                    m_end = m_node->end();
                }
                return *this;
            }
            if (m_item == m_end) {
                if (!m_step(m_node)) {
                    m_is_end = true;
                    return *this;
                }
                m_item = m_node->end() - 1;
                m_end = m_node->begin();
                return *this;
            }
            --m_item;
            return *this;
        }

    private:
        NodePtr m_node;
        const Item *m_item = nullptr;
        const Item *m_end = nullptr;
        StepFn m_step;
        bool m_is_end = true;
        bool m_upwards = true;
    };

}
