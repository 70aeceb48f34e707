#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace tvx
{

    class Snapshot;

    // The keys of the base (the first inner iterator) that no negated one (the others)
    // holds. Negated iterators wait in a heap of cached keys and move only when a base
    // key reaches them, by one join; the base drives the cost.
    template <typename KeyT> class FT_ANDNOTIterator : public FT_Iterator<KeyT, KeyT>
    {
    public:
        using super_t = FT_Iterator<KeyT, KeyT>;
        using IteratorType = super_t;
        using Iterators = std::vector<std::unique_ptr<IteratorType>>;
        using typename super_t::MutateFunction;
        using typename super_t::Predicate;
        using typename super_t::ScanFunction;
        using super_t::getKey;

        struct HeapItem
        {
            IteratorType *iterator;
            KeyT key;

            bool operator<(const HeapItem &other) const { return key < other.key; }
            bool operator>(const HeapItem &other) const { return other.key < key; }
        };

        FT_ANDNOTIterator(std::uint64_t uid, Iterators &&iterators, int direction, bool defer = false);
        FT_ANDNOTIterator(Iterators &&iterators, int direction, bool defer = false);

        bool isEnd() const override;
        void next(void *out) override;
        const std::type_info &typeId() const override { return typeid(FT_ANDNOTIterator); }
        std::ostream &dump(std::ostream &os) const override;
        FT_IteratorBase *find(std::uint64_t uid) override;
        void getSignature(std::vector<std::byte> &signature) const override;
        void detach() override;
        double compareToImpl(const FT_IteratorBase &other) const override;

        KeyT getKey() const override;
        void operator++() override;
        void operator--() override;
        bool join(KeyT key, int direction) override;
        void joinBound(KeyT key) override;
        std::optional<KeyT> peek(KeyT key) const override;
        bool isNextKeyDuplicated() const override;
        std::unique_ptr<super_t> beginTyped(int direction) const override;
        bool limitBy(KeyT key) override;
        void scanQueryTree(const ScanFunction &scan, int depth = 0) const override;
        std::uint64_t getDepth() const override;
        void stop() override;
        bool findBy(const Predicate &predicate) const override;
        std::pair<bool, bool> mutateInner(const MutateFunction &mutator) override;
        std::uint16_t getSerialTypeId() const override { return 5; }
        void serializeFTIterator(serial::Buffer &out) const override;

        // The union of the negated iterators as a query of its own: null without any,
        // the single copy for one, else an ORX.
        std::unique_ptr<super_t> beginNot(int direction) const;
        const IteratorType &getBaseIterator() const { return *m_iterators.front(); }
        IteratorType &getBaseIterator() { return *m_iterators.front(); }
        IteratorType &getFirst()
        {
            assureAttached();
            return *m_iterators.front();
        }
        void forNot(const std::function<bool(const IteratorType &)> &visitor) const;
        void assureAttached() const
        {
            if (m_detached) {
                reattach();
            }
        }
        // The distance between two ANDNOTs: the bases' combined with the mean of the
        // greedily paired negated ones.
        double compareTo(const FT_ANDNOTIterator &other) const;
        using FT_IteratorBase::compareTo;

        // Reads the payload after the 2-byte type. Null when the base reads back as null.
        static std::unique_ptr<super_t> deserialize(Snapshot &snapshot, serial::const_iterator &at,
                                                    serial::const_iterator end);

    private:
        const int m_direction;
        Iterators m_iterators;
        mutable std::vector<HeapItem> m_heap;
        mutable bool m_detached = false;
        mutable std::optional<KeyT> m_saved_key;

        bool before(const HeapItem &a, const HeapItem &b) const;
        void siftDown(std::size_t i) const;
        void position();
        bool updateWithHeap() const;
        bool inResult(KeyT key, int direction) const;
        bool next(int direction, void *out = nullptr) const;
        void reattach() const;
    };

    extern template class FT_ANDNOTIterator<UniqueAddress>;

}
