#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "core/collections/b_index/bindex_interface.hpp"

namespace tvx::bindex
{

    // The refusals of the small forms' writing visits.
    [[noreturn]] void throwInsertImmutable();
    [[noreturn]] void throwEraseImmutable();

    // The input range of a bulk operation over a caller's [begin, end): the four
    // visits on each of the seven forms of `Definition`. Every visit walks copies of
    // the two iterators, so the range can be visited any number of times. Counts take
    // each element on its own (an item given twice counts twice) and stop at the
    // limit; the writing visits take an item given twice once and call the callback
    // once per item inserted or erased, in ascending order. On the small forms the
    // writing visits accept only an empty range. The elements must stay unchanged
    // while the range exists.
    template <typename Iterator, typename Definition>
    class GenericInputRange : public Definition::IInputRange
    {
        using T = typename Definition::item_t;
        using Comp = typename Definition::comp_t;
        using callback_t = typename Definition::callback_t;
        using empty_t = typename Definition::empty_t;
        using itty_t = typename Definition::itty_t;
        template <int N> using sequence_t = typename Definition::template sequence_t<N>;
        using sorted_vector_t = typename Definition::sorted_vector_t;
        using bindex_t = typename Definition::bindex_t;
        using insert_result = std::pair<std::uint32_t, std::uint32_t>;

    public:
        GenericInputRange(Iterator begin, Iterator end) : m_begin(std::move(begin)), m_end(std::move(end)) {}

        // The number of elements, repeats included.
        std::uint64_t length() const
        {
            if constexpr (requires(const Iterator &a, const Iterator &b) { a - b; }) {
                return static_cast<std::uint64_t>(m_end - m_begin);
            } else {
                return static_cast<std::uint64_t>(std::distance(m_begin, m_end));
            }
        }

        insert_result arrayInsert()
        {
            if (!(m_begin == m_end)) {
                throwInsertImmutable();
            }
            return {0, 0};
        }

        std::uint64_t arrayErase()
        {
            if (!(m_begin == m_end)) {
                throwEraseImmutable();
            }
            return 0;
        }

        template <typename Index> std::uint64_t indexCountNew(const Index &index, std::uint64_t limit)
        {
            return count(index, limit, false);
        }

        template <typename Index> std::uint64_t indexCountExisting(const Index &index, std::uint64_t limit)
        {
            return count(index, limit, true);
        }

        insert_result insert(empty_t &, callback_t *) override { return arrayInsert(); }
        insert_result insert(itty_t &, callback_t *) override { return arrayInsert(); }
        insert_result insert(sequence_t<2> &, callback_t *) override { return arrayInsert(); }
        insert_result insert(sequence_t<3> &, callback_t *) override { return arrayInsert(); }
        insert_result insert(sequence_t<4> &, callback_t *) override { return arrayInsert(); }

        // Room for every element is made first, so the merge never reallocates.
        insert_result insert(sorted_vector_t &vector, callback_t *callback) override
        {
            const std::uint64_t n = length();
            if (n == 0) {
                return {0, 0};
            }
            vector.growVector(std::uint64_t(vector.size()) + n);
            const std::uint64_t added = vector.modifyRecord().bulkInsertUnique(m_begin, m_end, n, callback);
            return {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(added)};
        }

        insert_result insert(bindex_t &index, callback_t *callback) override
        {
            return index.bulkInsert(m_begin, m_end, true, false, callback);
        }

        std::uint64_t erase(empty_t &, callback_t *) override { return arrayErase(); }
        std::uint64_t erase(itty_t &, callback_t *) override { return arrayErase(); }
        std::uint64_t erase(sequence_t<2> &, callback_t *) override { return arrayErase(); }
        std::uint64_t erase(sequence_t<3> &, callback_t *) override { return arrayErase(); }
        std::uint64_t erase(sequence_t<4> &, callback_t *) override { return arrayErase(); }

        // The size is lowered at each erased item, so a throwing callback leaves it
        // exact; the record keeps its capacity.
        std::uint64_t erase(sorted_vector_t &vector, callback_t *callback) override
        {
            if (m_begin == m_end || vector.empty()) {
                return 0;
            }
            std::vector<T> keys;
            for (Iterator it = m_begin; !(it == m_end); ++it) {
                keys.push_back(*it);
            }
            std::sort(keys.begin(), keys.end(), Comp());
            bool moved = false;
            return vector.bulkEraseSorted(keys.begin(), keys.end(), moved, callback);
        }

        std::uint64_t erase(bindex_t &index, callback_t *callback) override
        {
            return index.bulkErase(m_begin, m_end, static_cast<const T *>(nullptr), callback);
        }

        std::uint64_t countNew(const empty_t &, std::uint64_t limit) override
        {
            return limit == 0 ? 0 : std::min(length(), limit);
        }
        std::uint64_t countNew(const itty_t &form, std::uint64_t limit) override { return count(form, limit, false); }
        std::uint64_t countNew(const sequence_t<2> &form, std::uint64_t limit) override
        {
            return count(form, limit, false);
        }
        std::uint64_t countNew(const sequence_t<3> &form, std::uint64_t limit) override
        {
            return count(form, limit, false);
        }
        std::uint64_t countNew(const sequence_t<4> &form, std::uint64_t limit) override
        {
            return count(form, limit, false);
        }
        std::uint64_t countNew(const sorted_vector_t &form, std::uint64_t limit) override
        {
            return count(form, limit, false);
        }
        std::uint64_t countNew(const bindex_t &form, std::uint64_t limit) override
        {
            return indexCountNew(form, limit);
        }

        std::uint64_t countExisting(const empty_t &, std::uint64_t) override { return 0; }
        std::uint64_t countExisting(const itty_t &form, std::uint64_t limit) override
        {
            return count(form, limit, true);
        }
        std::uint64_t countExisting(const sequence_t<2> &form, std::uint64_t limit) override
        {
            return count(form, limit, true);
        }
        std::uint64_t countExisting(const sequence_t<3> &form, std::uint64_t limit) override
        {
            return count(form, limit, true);
        }
        std::uint64_t countExisting(const sequence_t<4> &form, std::uint64_t limit) override
        {
            return count(form, limit, true);
        }
        std::uint64_t countExisting(const sorted_vector_t &form, std::uint64_t limit) override
        {
            return count(form, limit, true);
        }
        std::uint64_t countExisting(const bindex_t &form, std::uint64_t limit) override
        {
            return indexCountExisting(form, limit);
        }

    private:
        Iterator m_begin;
        Iterator m_end;

        // The elements whose presence in the form equals `held`, up to the limit.
        template <typename Form> std::uint64_t count(const Form &form, std::uint64_t limit, bool held) const
        {
            std::uint64_t n = 0;
            for (Iterator it = m_begin; n < limit && !(it == m_end); ++it) {
                if (interface::FindExistingFunctor<T, Form>::execute(&form, *it) == held) {
                    ++n;
                }
            }
            return n;
        }
    };

}
