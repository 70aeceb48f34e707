#include "object_model/tags/Slice.hpp"

#include "core/collections/full_text/FT_IteratorBase.hpp"
#include "core/exception/ThrowIt.hpp"

namespace tvx::object_model
{

    SliceDef SliceDef::combineWith(const SliceDef &other) const
    {
        if (other.isDefault()) {
            return *this;
        }
        if (isDefault()) {
            return other;
        }
        throwNow(THROWF(InputException) << "Cannot slice an already sliced iterable (Operation not supported)");
    }

    Slice::Slice(FT_IteratorBase *iterator, const SliceDef &def)
        : m_start(def.m_start)
        , m_stop(def.m_stop)
        , m_step(def.m_step)
        , m_iterator(iterator)
    {
        if (m_start != 0 && m_iterator && !m_iterator->isEnd()) {
            m_iterator->skip(m_start);
            m_pos = m_start;
        }
        // An empty range (stop 0 included) yields nothing, not its first item.
        if (m_pos >= m_stop) {
            m_iterator = nullptr;
        }
    }

    bool Slice::isEnd() const { return !m_iterator || m_iterator->isEnd(); }

    void Slice::next(void *out)
    {
        m_iterator->next(out);
        if (m_step == 1) {
            ++m_pos;
        } else {
            // The step is at least 1 (readers refuse others); the sum is kept from
            // wrapping so that a huge step ends the slice rather than restarting it.
            const auto step = static_cast<std::uint64_t>(static_cast<std::int64_t>(m_step));
            m_iterator->skip(step - 1);
            m_pos = step > SliceDef::NO_STOP - m_pos ? SliceDef::NO_STOP : m_pos + step;
        }
        if (m_pos >= m_stop) {
            m_iterator = nullptr;
        }
    }

}
