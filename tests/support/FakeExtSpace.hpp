#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tvx::test
{

    // Stands in for an extension space where only its relative index's mappings
    // matter: tryBegin() yields an owned iterator over them, or none when absent.
    class FakeExtSpace
    {
    public:
        struct Item
        {
            std::uint64_t m_rel_page_num;
            std::uint64_t m_storage_page_num;
        };

        class Iterator
        {
        public:
            explicit Iterator(const std::vector<Item> &items)
                : m_items(items)
            {
            }

            bool is_end() const { return m_pos >= m_items.size(); }
            Item operator*() const { return m_items[m_pos]; }
            Iterator &operator++()
            {
                ++m_pos;
                return *this;
            }

        private:
            const std::vector<Item> &m_items;
            std::size_t m_pos = 0;
        };

        // No extension space.
        FakeExtSpace() = default;
        explicit FakeExtSpace(std::vector<Item> items)
            : m_items(std::move(items))
        {
        }

        std::unique_ptr<Iterator> tryBegin() const
        {
            return m_items ? std::make_unique<Iterator>(*m_items) : nullptr;
        }

    private:
        std::optional<std::vector<Item>> m_items;
    };

}
