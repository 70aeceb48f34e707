#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace tvx
{

    // Spans of 2^shift consecutive object addresses, over unique addresses.
    std::uint64_t valueOf(UniqueAddress key);
    std::uint64_t spanOf(UniqueAddress key, std::uint32_t shift);
    // The smallest unique address of the key's span (direction above 0), else the largest.
    UniqueAddress boundOf(UniqueAddress key, std::uint32_t shift, int direction);

    // Widens an inner iterator of one representative key per span to every unique
    // address of those spans: a join into a present span pins the joined key. Not
    // serialisable, signable or comparable by signature.
    template <typename KeyT> class FT_SpanIterator : public FT_Iterator<KeyT, KeyT>
    {
    public:
        using super_t = FT_Iterator<KeyT, KeyT>;
        using super_t::getKey;

        FT_SpanIterator(std::unique_ptr<super_t> inner, std::uint32_t shift, int direction);

        bool isEnd() const override { return m_inner->isEnd(); }
        void next(void *out) override;
        const std::type_info &typeId() const override { return typeid(FT_SpanIterator); }
        std::ostream &dump(std::ostream &os) const override;
        std::unique_ptr<FT_IteratorBase> begin() const override;
        void getSignature(std::vector<std::byte> &signature) const override;
        void detach() override { m_inner->detach(); }
        double compareToImpl(const FT_IteratorBase &other) const override;

        KeyT getKey() const override { return m_pinned_key ? *m_pinned_key : m_inner->getKey(); }
        void operator++() override;
        void operator--() override;
        bool join(KeyT key, int direction) override;
        void joinBound(KeyT key) override;
        std::optional<KeyT> peek(KeyT key) const override;
        bool isNextKeyDuplicated() const override;
        std::unique_ptr<super_t> beginTyped(int direction) const override;
        bool limitBy(KeyT key) override;
        void stop() override;
        std::uint16_t getSerialTypeId() const override;
        void serializeFTIterator(serial::Buffer &out) const override;

    private:
        std::unique_ptr<super_t> m_inner;
        const std::uint32_t m_shift;
        const int m_direction;
        std::optional<KeyT> m_pinned_key;

        void step(int direction);
    };

    extern template class FT_SpanIterator<UniqueAddress>;

}
