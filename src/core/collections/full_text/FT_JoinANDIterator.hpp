#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/full_text/FT_IteratorFactory.hpp"
#include "core/collections/full_text/IteratorGroup.hpp"

namespace tvx
{

    class Snapshot;

    // The intersection of its members, by leapfrog: the lead proposes a candidate, every
    // other member joins to it, and one that overshoots becomes the lead. Unique yields
    // each common key once; non-unique repeats it once per duplicate a member holds.
    // Position-reading operations re-attach a detached join, so what that touches is
    // mutable.
    template <typename KeyT, bool Unique, typename KeyStorageT = KeyT>
    class FT_JoinANDIterator : public FT_Iterator<KeyT, KeyStorageT>
    {
    public:
        using super_t = FT_Iterator<KeyT, KeyStorageT>;
        using IteratorType = super_t;
        using List = std::list<std::unique_ptr<IteratorType>>;
        using typename super_t::MutateFunction;
        using typename super_t::Predicate;
        using typename super_t::ScanFunction;
        using super_t::getKey;

        FT_JoinANDIterator(std::uint64_t uid, List &&members, int direction, bool defer = false);
        FT_JoinANDIterator(List &&members, int direction, bool defer = false);
        FT_JoinANDIterator(std::unique_ptr<IteratorType> first, std::unique_ptr<IteratorType> second, int direction,
                           bool defer = false);

        bool isEnd() const override;
        void next(void *out) override;
        // As the interface's; a unique join whose members all lend their loaded
        // blocks reads the keys there as the leapfrog would step through them, and
        // joins each member once to where that stopped.
        std::size_t nextKeys(KeyT *out, std::size_t n) override;
        const std::type_info &typeId() const override { return typeid(FT_JoinANDIterator); }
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
        std::uint16_t getSerialTypeId() const override { return 3; }
        void serializeFTIterator(serial::Buffer &out) const override;

        // The lead member. REQUIRES: at least one member.
        const IteratorType &getSimple() const { return *m_group.front(); }
        // The members in group order until the callback returns false.
        void forAll(const std::function<bool(const IteratorType &)> &callback) const;
        void setEnd() { m_end = true; }
        void assureAttached() const
        {
            if (m_detached) {
                reattach();
            }
        }
        int getDirection() const { return m_direction; }
        std::size_t size() const { return m_group.size(); }

        // Reads the payload after the 2-byte type; the uniqueness byte picks the variant.
        // Null when a member reads back as null.
        static std::unique_ptr<super_t> deserialize(Snapshot &snapshot, serial::const_iterator &at,
                                                    serial::const_iterator end);

    private:
        const int m_direction;
        mutable IteratorGroup<KeyT, KeyStorageT> m_group;
        mutable bool m_end = false;
        mutable KeyStorageT m_key{};
        mutable bool m_detached = false;
        mutable std::optional<KeyStorageT> m_saved_key;
        // Every member may lend its block (lendsKeys): a join over others does not
        // ask them for it per key.
        bool m_leaves_only = false;

        void position(bool defer);
        template <bool Up> std::size_t readInPlace(KeyT *out, std::size_t n);
        void joinAll() const;
        void step();
        void reattach() const;
        double compareMembers(const FT_JoinANDIterator &other) const;
    };

    // Collects members and releases the cheapest equivalent: null, the one member
    // itself, or a join. A null member empties the result for good.
    template <typename KeyT, bool Unique, typename KeyStorageT = KeyT>
    class FT_ANDIteratorFactory : public FT_IteratorFactory<KeyT, KeyStorageT>
    {
    public:
        using IteratorType = FT_Iterator<KeyT, KeyStorageT>;

        void add(std::unique_ptr<IteratorType> &&iterator) override;
        std::unique_ptr<IteratorType> release(int direction, bool defer = false) override;
        void clear() override { m_iterators.clear(); }
        std::size_t size() const { return m_iterators.size(); }
        bool empty() const { return m_iterators.empty(); }

    private:
        bool m_has_null = false;
        std::list<std::unique_ptr<IteratorType>> m_iterators;
    };

    extern template class FT_JoinANDIterator<UniqueAddress, true, UniqueAddress>;
    extern template class FT_JoinANDIterator<UniqueAddress, false, UniqueAddress>;
    extern template class FT_ANDIteratorFactory<UniqueAddress, true, UniqueAddress>;
    extern template class FT_ANDIteratorFactory<UniqueAddress, false, UniqueAddress>;

}
