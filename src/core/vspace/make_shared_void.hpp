#pragma once

#include <memory>
#include <utility>

namespace tvx
{

    // A new T held without its type, for holders of handles of several types; the
    // deleter destroys it as a T. If the holder cannot be made, the T is destroyed.
    template <typename T, typename... Args> std::shared_ptr<void> make_shared_void(Args &&...args)
    {
        // The shared_ptr constructor calls the deleter when it fails.
        return std::shared_ptr<void>(new T(std::forward<Args>(args)...),
                                     [](void *object) { delete static_cast<T *>(object); });
    }

}
