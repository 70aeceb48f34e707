#pragma once

#include <memory>
#include <utility>

namespace tvx
{

    // A copyable shared holder of a transient handle, made from a typed holder or
    // from one without a type (make_shared_void). At most one owner is set.
    template <typename T> class SharedPtrWrapper
    {
    public:
        SharedPtrWrapper() = default;
        // REQUIRES: the holder holds a T.
        explicit SharedPtrWrapper(std::shared_ptr<void> holder)
            : m_untyped(std::move(holder))
            , m_object(static_cast<T *>(m_untyped.get()))
        {
        }
        explicit SharedPtrWrapper(std::shared_ptr<T> holder)
            : m_typed(std::move(holder))
            , m_object(m_typed.get())
        {
        }

        // Members go in reverse order: the typed owner before the untyped one.
        ~SharedPtrWrapper() = default;

        T *get() const { return m_object; }
        T *operator->() const { return m_object; }
        T &operator*() const { return *m_object; }
        explicit operator bool() const { return m_object != nullptr; }

    private:
        std::shared_ptr<void> m_untyped;
        std::shared_ptr<T> m_typed;
        T *m_object = nullptr;
    };

}
