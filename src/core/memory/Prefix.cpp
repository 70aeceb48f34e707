#include "core/memory/Prefix.hpp"

#include "core/exception/ThrowIt.hpp"

namespace tvx
{

    Prefix::Prefix(std::string name, bool refreshable) : m_name(std::move(name)), m_refreshable(refreshable) {}

    Prefix::~Prefix() = default;

    bool Prefix::beginRefresh()
    {
        return false;
    }

    std::uint64_t Prefix::completeRefresh()
    {
        return 0;
    }

    std::uint64_t Prefix::refresh()
    {
        if (!m_refreshable || !beginRefresh()) {
            return 0;
        }
        return completeRefresh();
    }

    void Prefix::beginAtomic()
    {
        THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
    }

    void Prefix::endAtomic()
    {
        THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
    }

    void Prefix::cancelAtomic()
    {
        THROWF(InternalException) << "Atomic operations not supported by this prefix implementation";
    }

    void Prefix::cleanup() const {}

    void Prefix::getStats(StatsCallback) const {}

}
