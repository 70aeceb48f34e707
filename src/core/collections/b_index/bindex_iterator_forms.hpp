#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "core/collections/b_index/bindex_interface.hpp"
#include "core/collections/b_index/bindex_iterator.hpp"
#include "core/collections/b_index/bindex_iterator_bindex.hpp"

namespace tvx::bindex::interface
{

    // The iterator tag of each form, which selects the slots of its records.
    template <typename Form> struct iterator_tag_of;
    template <typename A> struct iterator_tag_of<empty_index<A>>
    {
        using type = iterator::empty_joinable_const<A>;
    };
    template <typename T, typename A, typename C> struct iterator_tag_of<IttyIndex<T, A, C>>
    {
        using type = iterator::itty_joinable_const<T, A, C>;
    };
    template <typename T, int N, typename A, typename C> struct iterator_tag_of<v_sorted_sequence<T, N, A, C>>
    {
        using type = iterator::array_joinable_const<T, std::size_t(N), A, C>;
    };
    template <typename T, typename A, typename C> struct iterator_tag_of<v_sorted_vector<T, A, C>>
    {
        using type = iterator::sorted_vector_joinable_const<T, A, C>;
    };
    template <typename T, typename A, typename C> struct iterator_tag_of<v_bindex<T, A, C>>
    {
        using type = iterator::bindex_joinable_const<T, A, C>;
    };
    template <typename Form> using iterator_tag_t = typename iterator_tag_of<Form>::type;

    // The iterator object of a form, at its first item (direction > 0) or its last,
    // pointing into the form's handle or mapped record: valid while the form is
    // neither changed nor dropped.
    template <typename T, typename Form> struct BeginFunctor
    {
        static std::shared_ptr<void> execute(const void *instance, int direction)
        {
            using tag_t = iterator_tag_t<Form>;
            const Form &form = formOf<Form>(instance);
            if constexpr (kind_v<Form> == form_kind::empty) {
                return make_shared_void<tag_t>();
            } else if constexpr (kind_v<Form> == form_kind::itty) {
                return make_shared_void<tag_t>(form.item(), direction);
            } else if constexpr (kind_v<Form> == form_kind::sequence) {
                return make_shared_void<tag_t>(form.items(), direction);
            } else if constexpr (kind_v<Form> == form_kind::sorted_vector) {
                return make_shared_void<tag_t>(form.record(), direction);
            } else {
                return iterator::makeBIndexJoinable(form, direction);
            }
        }
    };

    // The record over an iterator object that Begin of form `code` (an index into
    // Forms) made.
    template <typename T, typename... Forms>
    iterator::any_joinable_const<T> makeJoinable(int code, std::shared_ptr<void> object)
    {
        using make_t = iterator::any_joinable_const<T> (*)(std::shared_ptr<void>);
        static constexpr std::array<make_t, sizeof...(Forms)> makers = {
            &iterator::any_joinable_const<T>::template make<iterator_tag_t<Forms>>...};
        return makers[code](std::move(object));
    }

}
