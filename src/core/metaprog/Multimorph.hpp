#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

#include "core/vspace/make_shared_void.hpp"

namespace tvx
{

    namespace detail
    {
        // InternalException "Multimorph instance has not been initialized, internal error"
        // from `function`.
        [[noreturn]] void throwMultimorphNotInitialized(const char *function);
    }

    // The operation table of a Form handle: a share of the handle, its raw pointer and
    // the entries of Form (Interface::create<Form> fills them). Reads nothing of it.
    template <typename Interface, typename Form> Interface createInterface(std::shared_ptr<void> handle)
    {
        return Interface::template create<Form>(std::move(handle));
    }

    // Holds one object whose type is one of Types, without its type: the handle, the
    // position of its type in the list (-1 while null) and, per type, the factory of
    // its operation table. Replacing the held object releases the old one but never
    // touches what it refers to: freeing storage is the caller's business.
    template <typename Interface, typename... Types> class Multimorph
    {
    public:
        using interface_t = Interface;
        using factory_t = Interface (*)(std::shared_ptr<void>);
        template <int N> using type_at = std::tuple_element_t<N, std::tuple<Types...>>;
        static constexpr int TYPE_COUNT = static_cast<int>(sizeof...(Types));

        Multimorph() = default;

        bool isNull() const { return m_type < 0; }
        int getTypeIndex() const { return m_type; }
        const std::shared_ptr<void> &get() const { return m_ptr; }

        // The table of the held object. REQUIRES: not null.
        Interface getInterface() const { return m_factories[m_type](m_ptr); }

        // Installs the first object, made elsewhere as a type_at<N>.
        template <int N> Interface set(std::shared_ptr<void> handle)
        {
            m_ptr = std::move(handle);
            m_type = N;
            return getInterface();
        }

        // Replaces the held object by a type_at<N> made from the arguments; the new
        // object is made first, so a failure leaves the holder as it was.
        template <int N, typename... Args> Interface morphTo(Args &&...args)
        {
            if (isNull()) {
                detail::throwMultimorphNotInitialized("morphTo");
            }
            return set<N>(make_shared_void<type_at<N>>(std::forward<Args>(args)...));
        }

        // Replaces the held object of type From by a type_at<N> made from it.
        template <int N, typename From> Interface morphToWithCopy()
        {
            if (isNull()) {
                detail::throwMultimorphNotInitialized("morphToWithCopy");
            }
            return set<N>(make_shared_void<type_at<N>>(*static_cast<const From *>(m_ptr.get())));
        }

    private:
        std::shared_ptr<void> m_ptr;
        std::int32_t m_type = -1;
        std::array<factory_t, sizeof...(Types)> m_factories = {&createInterface<Interface, Types>...};
    };

}
