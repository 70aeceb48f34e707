#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/memory/Address.hpp"

namespace tvx
{

    // Stands in a query for a tag without posting list: yields nothing, but writes
    // the index record the tag's leaf would write, so that reading the query back
    // later finds the tag if it exists by then.
    template <typename K, typename IdxKey> class FT_MissingIndexIterator : public FT_Iterator<K, K>
    {
    public:
        FT_MissingIndexIterator(std::uint64_t prefix_uuid, int direction, std::vector<IdxKey> &&index_keys);

        bool isEnd() const override { return true; }
        void next(void *) override {}
        const std::type_info &typeId() const override { return typeid(*this); }
        std::ostream &dump(std::ostream &os) const override;
        void getSignature(std::vector<std::byte> &signature) const override;
        double compareToImpl(const FT_IteratorBase &other) const override;
        // InputException "Missing index iterator has no key".
        K getKey() const override;
        using FT_Iterator<K, K>::getKey;
        void operator++() override {}
        void operator--() override {}
        bool join(K, int) override { return false; }
        void joinBound(K) override {}
        std::optional<K> peek(K) const override { return std::nullopt; }
        bool isNextKeyDuplicated() const override { return false; }
        std::unique_ptr<FT_Iterator<K, K>> beginTyped(int direction) const override;
        bool limitBy(K) override { return false; }
        void stop() override {}
        std::uint16_t getSerialTypeId() const override { return 1; }
        void serializeFTIterator(serial::Buffer &out) const override;

        std::uint64_t getPrefixUUID() const { return m_prefix_uuid; }
        int getDirection() const { return m_direction; }
        const std::vector<IdxKey> &getIndexKeys() const { return m_index_keys; }

    private:
        std::uint64_t m_prefix_uuid;
        std::int32_t m_direction;
        std::vector<IdxKey> m_index_keys;
    };

    extern template class FT_MissingIndexIterator<UniqueAddress, TagAddress>;

}
