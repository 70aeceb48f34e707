#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace tvx
{

    class Snapshot;

    // A leaf over keys held in memory, ascending, duplicates kept. The position one past
    // the last key is the end in both directions. Copies take a fresh UID.
    template <typename KeyT> class FT_FixedKeyIterator : public FT_Iterator<KeyT, KeyT>
    {
    public:
        using super_t = FT_Iterator<KeyT, KeyT>;
        using super_t::getKey;

        FT_FixedKeyIterator(const KeyT *first, const KeyT *last, int direction, bool sorted = false);

        std::size_t size() const { return m_keys.size(); }

        bool isEnd() const override { return m_current == m_keys.size(); }
        void next(void *out) override;
        const std::type_info &typeId() const override { return typeid(FT_FixedKeyIterator); }
        std::ostream &dump(std::ostream &os) const override;
        std::unique_ptr<FT_IteratorBase> begin() const override { return beginTyped(m_direction); }
        void getSignature(std::vector<std::byte> &signature) const override;
        double compareToImpl(const FT_IteratorBase &other) const override;

        KeyT getKey() const override { return m_keys[m_current]; }
        void operator++() override;
        void operator--() override;
        bool join(KeyT key, int direction) override;
        void joinBound(KeyT) override { stop(); }
        std::optional<KeyT> peek(KeyT key) const override;
        bool isNextKeyDuplicated() const override;
        std::unique_ptr<super_t> beginTyped(int direction) const override;
        bool limitBy(KeyT key) override;
        void stop() override { m_current = m_keys.size(); }
        std::uint16_t getSerialTypeId() const override { return 6; }
        void serializeFTIterator(serial::Buffer &out) const override;

        // 0.0 for equal keys position by position, else 1.0; directions do not count.
        double compareTo(const FT_FixedKeyIterator &other) const;
        using FT_IteratorBase::compareTo;

        // Reads the payload after the 2-byte type; keys must come ascending.
        static std::unique_ptr<super_t> deserialize(Snapshot &snapshot, serial::const_iterator &at,
                                                    serial::const_iterator end);

    private:
        std::vector<KeyT> m_keys;
        const int m_direction;
        std::size_t m_current;

        FT_FixedKeyIterator(std::vector<KeyT> &&keys, int direction);
        // Halving searches over [lo, hi): the first key >= `key`, the last key <= `key`.
        std::optional<std::size_t> searchForward(std::size_t lo, std::size_t hi, KeyT key) const;
        std::optional<std::size_t> searchBackward(std::size_t lo, std::size_t hi, KeyT key) const;
    };

    extern template class FT_FixedKeyIterator<UniqueAddress>;

}
