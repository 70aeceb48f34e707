#pragma once

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

namespace tvx
{

    // A forward iterator over a base iterator that yields Converter()(*base) by value:
    // a view of one member of each element (the value of a (key, value) pair) without
    // copying the elements. Comparison, increment and difference are the base's.
    template <typename BaseIt, typename Converter> class ConverterIteratorAdapter
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::decay_t<decltype(std::declval<const Converter &>()(*std::declval<BaseIt>()))>;
        using difference_type = typename std::iterator_traits<BaseIt>::difference_type;
        using pointer = void;
        using reference = value_type;

        ConverterIteratorAdapter() = default;
        explicit ConverterIteratorAdapter(BaseIt base, Converter converter = {})
            : m_base(std::move(base))
            , m_converter(std::move(converter))
        {
        }

        value_type operator*() const { return m_converter(*m_base); }

        ConverterIteratorAdapter &operator++()
        {
            ++m_base;
            return *this;
        }

        ConverterIteratorAdapter operator++(int)
        {
            auto copy = *this;
            ++m_base;
            return copy;
        }

        const BaseIt &base() const { return m_base; }

        friend bool operator==(const ConverterIteratorAdapter &a, const ConverterIteratorAdapter &b)
        {
            return a.m_base == b.m_base;
        }
        friend bool operator!=(const ConverterIteratorAdapter &a, const ConverterIteratorAdapter &b)
        {
            return !(a.m_base == b.m_base);
        }
        // The number of elements between the two.
        friend difference_type operator-(const ConverterIteratorAdapter &a, const ConverterIteratorAdapter &b)
        {
            return a.m_base - b.m_base;
        }

    private:
        BaseIt m_base;
        [[no_unique_address]] Converter m_converter;
    };

}
