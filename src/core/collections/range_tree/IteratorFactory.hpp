#pragma once

#include <cstdint>
#include <memory>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace tvx
{

    // A deferred query: keeps its parameters and makes its iterators on demand.
    template <typename V> class IteratorFactory : public serial::Serializable
    {
    public:
        ~IteratorFactory() override = default;

        // The u16 factory type, little-endian, then the factory's own form.
        void serialize(serial::Buffer &out) const override
        {
            serial::write(out, getSerialTypeId());
            serializeImpl(out);
        }
        // The iterator for signatures and comparisons; not joinable.
        virtual std::unique_ptr<FT_IteratorBase> createBaseIterator() const = 0;
        // The query to join with others.
        virtual std::unique_ptr<FT_Iterator<V, V>> createFTIterator() const = 0;
        // The query a walk of the result takes, in the result's own order; it may
        // be one that only walks (no joins).
        virtual std::unique_ptr<FT_Iterator<V, V>> createWalkIterator() const { return createFTIterator(); }
        virtual std::uint16_t getSerialTypeId() const = 0;
        virtual void serializeImpl(serial::Buffer &out) const = 0;
    };

}
