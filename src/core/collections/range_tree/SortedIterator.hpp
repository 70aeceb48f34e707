#pragma once

#include <cstdint>
#include <memory>

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/serialization/Serializable.hpp"

namespace tvx
{

    // A sorted query result: iterated as a query iterator base, restarted with
    // beginSorted and written as its 2-byte type followed by its payload.
    template <typename V> class SortedIterator : public FT_IteratorBase, public serial::Serializable
    {
    public:
        using QueryT = FT_Iterator<V>;

        SortedIterator() = default;
        explicit SortedIterator(std::uint64_t uid) : FT_IteratorBase(uid) {}

        // Whether the result is restricted to a query (which may have read back as none).
        virtual bool hasFTQuery() const = 0;
        // The query restarted in direction -1, or null.
        virtual std::unique_ptr<QueryT> beginFTQuery() const = 0;
        // A fresh copy at its first item: over `query` when given, else over its own.
        virtual std::unique_ptr<SortedIterator> beginSorted(std::unique_ptr<QueryT> query = {}) const = 0;
        virtual std::uint16_t getSerialTypeId() const = 0;

        void serialize(serial::Buffer &out) const override
        {
            serial::write(out, getSerialTypeId());
            serializeImpl(out);
        }
        // The payload after the 2-byte type.
        virtual void serializeImpl(serial::Buffer &out) const = 0;
    };

}
