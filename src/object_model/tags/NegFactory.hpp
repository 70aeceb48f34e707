#pragma once

#include <memory>
#include <vector>

#include "core/collections/full_text/FT_IteratorFactory.hpp"

namespace tvx::object_model
{

    // Collects the negated parts of a query into the caller's vector, whose
    // position 0 is kept for the positive part (a null placeholder until then).
    // It never releases: InternalException "Invalid operation".
    class NegFactory : public FT_IteratorFactory<UniqueAddress, UniqueAddress>
    {
    public:
        using Parts = std::vector<std::unique_ptr<IteratorType>>;

        // REQUIRES: `parts` outlives the factory.
        explicit NegFactory(Parts &parts) : m_parts(parts) {}

        void add(std::unique_ptr<IteratorType> &&iterator) override;
        [[noreturn]] std::unique_ptr<IteratorType> release(int direction, bool defer = false) override;
        void clear() override { m_parts.clear(); }

    private:
        Parts &m_parts;
    };

}
