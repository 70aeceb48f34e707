#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/collections/b_index/heap.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/full_text/FT_IteratorFactory.hpp"

namespace tvx
{

    class Snapshot;

    // The union of its inner iterators, merged through a heap of cached keys. OR yields
    // a key once per inner iterator holding it; ORX once. Only the heap of the
    // iterator's direction is filled. A subclass keeps this class's typeId, so it counts
    // as an OR in distances, and its copies are plain ORs.
    template <typename KeyT, typename KeyStorageT = KeyT> class FT_JoinORXIterator : public FT_Iterator<KeyT, KeyStorageT>
    {
    public:
        using super_t = FT_Iterator<KeyT, KeyStorageT>;
        using IteratorType = super_t;
        using Iterators = std::vector<std::unique_ptr<IteratorType>>;
        using typename super_t::MutateFunction;
        using typename super_t::Predicate;
        using typename super_t::ScanFunction;

        struct heap_item
        {
            IteratorType *iterator = nullptr;
            KeyStorageT key{};
            bool ended = false;
        };
        struct forward_comp_t
        {
            bool operator()(const heap_item &a, const heap_item &b) const { return a.key < b.key; }
        };
        struct back_comp_t
        {
            bool operator()(const heap_item &a, const heap_item &b) const { return b.key < a.key; }
        };

        FT_JoinORXIterator(std::uint64_t uid, Iterators &&iterators, int direction, bool orx, bool defer = false);
        FT_JoinORXIterator(Iterators &&iterators, int direction, bool orx, bool defer = false);
        ~FT_JoinORXIterator() override;

        bool isEnd() const override;
        void next(void *out) override;
        const std::type_info &typeId() const override { return typeid(FT_JoinORXIterator); }
        std::ostream &dump(std::ostream &os) const override;
        FT_IteratorBase *find(std::uint64_t uid) override;
        void getSignature(std::vector<std::byte> &signature) const override;
        void detach() override;
        double compareToImpl(const FT_IteratorBase &other) const override;

        KeyT getKey() const override;
        void getKey(KeyStorageT &out) const override;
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
        std::uint16_t getSerialTypeId() const override { return 4; }
        void serializeFTIterator(serial::Buffer &out) const override;

        bool isORX() const { return m_orx; }
        int getDirection() const { return m_direction; }
        std::size_t size() const { return m_iterators.size(); }
        void setEnd() { m_end = true; }
        void assureAttached() const
        {
            if (m_detached) {
                reattach();
            }
        }
        void reattach() const;
        // The UID of the inner iterator that supplied the current key.
        // REQUIRES: attached and not at the end.
        std::uint64_t getInnerUID() const;
        bool hasDuplicateKeys() const;
        // How many inner iterators stand on the current key.
        int getJoinCount() const;
        // Drops the inner iterator that supplied the current key; false when none is left.
        bool stopCurrentSimple();
        // Heap steps until `lead` supplies the front key.
        void joinLead(const IteratorType *lead);
        void forAll(const std::function<bool(const IteratorType &)> &visitor) const;
        bool initHeap(int direction) const;
        void init(int direction) const;

        // The distance between two ORs: each inner iterator of the smaller one takes the
        // nearest free one of the other, weighted by 1 / the other's count.
        double compareTo(const FT_JoinORXIterator &other) const;
        using FT_IteratorBase::compareTo;

        // The signature of a union of these iterators (order-free; simple ones count once).
        static void getSignature(const std::unique_ptr<IteratorType> *first, const std::unique_ptr<IteratorType> *last,
                                 std::vector<std::byte> &out);
        // Reads the payload after the 2-byte type; null members are left out.
        static std::unique_ptr<super_t> deserialize(Snapshot &snapshot, serial::const_iterator &at,
                                                    serial::const_iterator end);

    private:
        const int m_direction;
        Iterators m_iterators;
        mutable heap<heap_item, forward_comp_t> m_forward_heap;
        mutable heap<heap_item, back_comp_t> m_back_heap;
        mutable bool m_end = false;
        const bool m_orx;
        mutable KeyStorageT m_key{};
        mutable bool m_detached = false;
        mutable std::optional<KeyStorageT> m_saved_key;

        template <typename Heap> void heapStep(Heap &h, bool forward) const;
        template <typename Heap> void stepIn(Heap &h, bool forward);
        template <typename Heap> bool joinIn(Heap &h, KeyT key, int direction);
        template <typename Heap> static bool twoChildrenTest(const Heap &h);
        template <typename Heap> static int countOnKey(const Heap &h, const KeyStorageT &key);
    };

    // Collects inner iterators (a null one is ignored) and releases null, the one member
    // itself, or an OR/ORX over all of them.
    template <typename KeyT, typename KeyStorageT = KeyT>
    class FT_OR_ORXIteratorFactory : public FT_IteratorFactory<KeyT, KeyStorageT>
    {
    public:
        using IteratorType = FT_Iterator<KeyT, KeyStorageT>;

        explicit FT_OR_ORXIteratorFactory(bool orx) : m_orx(orx) {}

        void add(std::unique_ptr<IteratorType> &&iterator) override;
        std::unique_ptr<IteratorType> release(int direction, bool defer = false) override;
        // An OR/ORX also around a single member; `out` points to it (null when none).
        std::unique_ptr<IteratorType> releaseSpecial(int direction, FT_JoinORXIterator<KeyT, KeyStorageT> *&out,
                                                     bool defer = false);
        void clear() override { m_iterators.clear(); }
        bool empty() const { return m_iterators.empty(); }
        std::size_t size() const { return m_iterators.size(); }

    private:
        const bool m_orx;
        std::vector<std::unique_ptr<IteratorType>> m_iterators;
    };

    template <typename KeyT, typename KeyStorageT = KeyT>
    class FT_ORIteratorFactory : public FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>
    {
    public:
        FT_ORIteratorFactory() : FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>(false) {}
    };

    template <typename KeyT, typename KeyStorageT = KeyT>
    class FT_ORXIteratorFactory : public FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>
    {
    public:
        FT_ORXIteratorFactory() : FT_OR_ORXIteratorFactory<KeyT, KeyStorageT>(true) {}
    };

    extern template class FT_JoinORXIterator<UniqueAddress, UniqueAddress>;
    extern template class FT_OR_ORXIteratorFactory<UniqueAddress, UniqueAddress>;

}
