#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace tvx
{

    // The keys of its parts one part after the other, each part to its end: the
    // walk of a result whose own order is not one key order (an index range's
    // keyed members, then its null-keyed ones). Walks only: it cannot be joined,
    // serialised, signed or compared ("Not implemented").
    template <typename KeyT> class FT_ChainIterator : public FT_Iterator<KeyT, KeyT>
    {
    public:
        using super_t = FT_Iterator<KeyT, KeyT>;
        using super_t::getKey;
        using Parts = std::vector<std::unique_ptr<super_t>>;

        // REQUIRES: no part is null.
        FT_ChainIterator(std::uint64_t uid, Parts parts);

        bool isEnd() const override { return m_at == m_parts.size(); }
        void next(void *out) override;
        std::size_t nextKeys(KeyT *out, std::size_t n) override;
        const std::type_info &typeId() const override { return typeid(FT_ChainIterator); }
        std::ostream &dump(std::ostream &os) const override;
        std::unique_ptr<FT_IteratorBase> begin() const override { return beginTyped(-1); }
        FT_IteratorBase *find(std::uint64_t uid) override;
        void getSignature(std::vector<std::byte> &signature) const override;
        void detach() override;
        double compareToImpl(const FT_IteratorBase &other) const override;

        KeyT getKey() const override { return m_parts[m_at]->getKey(); }
        void operator++() override;
        void operator--() override;
        bool join(KeyT key, int direction) override;
        void joinBound(KeyT key) override;
        std::optional<KeyT> peek(KeyT key) const override;
        bool isNextKeyDuplicated() const override;
        // Every part begun again, in the same order, under the same UID.
        std::unique_ptr<super_t> beginTyped(int direction) const override;
        bool limitBy(KeyT key) override;
        void stop() override;
        std::uint16_t getSerialTypeId() const override;
        void serializeFTIterator(serial::Buffer &out) const override;

        std::size_t partCount() const { return m_parts.size(); }

    private:
        Parts m_parts;
        std::size_t m_at = 0;

        // Past the parts at their end; the part reached is begun again.
        void settle();
    };

    extern template class FT_ChainIterator<UniqueAddress>;

}
