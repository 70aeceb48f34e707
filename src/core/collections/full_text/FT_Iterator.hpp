#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/collections/full_text/FT_IteratorBase.hpp"
#include "core/collections/vector/item_window.hpp"
#include "core/memory/Address.hpp"
#include "core/serialization/Serializable.hpp"

namespace tvx
{

    [[noreturn]] void throwFetchKeysBatchSize();
    // InternalException "Iterator lends no keys to seat on": seatInWindow on an
    // iterator whose keyWindow is always empty.
    [[noreturn]] void throwNoKeyWindow();

    // The query iterator over keys of KeyT: yields them sorted in one direction (above 0
    // ascending, 0 or below descending), joins forward to a key, copies itself, and
    // writes itself as its 2-byte type followed by its payload. KeyStorageT is what a
    // key is copied into for keeping; for plain keys it is KeyT.
    // A class that overrides getKey() alone must re-export getKey(storage) with a
    // using-declaration to call it on its own type.
    template <typename KeyT, typename KeyStorageT = KeyT> class FT_Iterator : public FT_IteratorBase,
                                                                              public serial::Serializable
    {
    public:
        using KeyType = KeyT;
        using KeyStorageType = KeyStorageT;
        using ScanFunction = std::function<void(const FT_Iterator *, int depth)>;
        using Predicate = std::function<bool(const FT_Iterator &)>;
        // Returns (changed, valid); joins recurse and re-synchronise.
        using MutateFunction = std::function<std::pair<bool, bool>(FT_Iterator &)>;
        using FetchCallback = std::function<void(const KeyT *keys, std::size_t count)>;

        FT_Iterator() = default;
        explicit FT_Iterator(std::uint64_t uid) : FT_IteratorBase(uid) {}

        const std::type_info &keyTypeId() const override { return typeid(KeyT); }

        std::unique_ptr<FT_IteratorBase> begin() const override { return beginTyped(-1); }

        // Index and range-tree leaves (serial types 1 and 2); a type that cannot be
        // told propagates its failure.
        bool isSimple() const override
        {
            const std::uint16_t type = getSerialTypeId();
            return type == 1 || type == 2;
        }

        // REQUIRES: !isEnd().
        virtual KeyT getKey() const = 0;
        virtual void getKey(KeyStorageT &storage) const { storage = getKey(); }
        // Stores the current key and returns true when it differs from the stored one;
        // false, storage untouched, when equal. How joins see a member move past a key.
        virtual bool swapKey(KeyStorageT &storage) const
        {
            KeyStorageT current;
            getKey(current);
            if (current == storage) {
                return false;
            }
            storage = std::move(current);
            return true;
        }
        // One step towards larger keys (leaves); joins as their classes say.
        virtual void operator++() = 0;
        // One step towards smaller keys (leaves); joins as their classes say.
        virtual void operator--() = 0;
        // To the first key at or beyond `key` in `direction`; false, at the end, if none.
        virtual bool join(KeyT key, int direction) = 0;
        virtual void joinBound(KeyT key) = 0;
        // Without moving: the largest key <= `key` still ahead, if any.
        virtual std::optional<KeyT> peek(KeyT key) const = 0;
        virtual bool isNextKeyDuplicated() const = 0;
        // A fresh, independent copy at its first key in `direction`.
        virtual std::unique_ptr<FT_Iterator> beginTyped(int direction) const = 0;
        // Restricts to keys before `key` in the iterator's direction; false when at the
        // end afterwards.
        virtual bool limitBy(KeyT key) = 0;
        // The visitor on every node, pre-order, children one level deeper.
        virtual void scanQueryTree(const ScanFunction &scan, int depth = 0) const { scan(this, depth); }
        // The height of the tree below and including this node.
        virtual std::uint64_t getDepth() const { return 1; }
        virtual void stop() = 0;
        // False as soon as the predicate rejects a node (this one, then those below).
        virtual bool findBy(const Predicate &predicate) const { return predicate(*this); }
        virtual std::pair<bool, bool> mutateInner(const MutateFunction &mutator) { return mutator(*this); }
        // Up to n keys written to `out`, stepping past each, as n rounds of isEnd and
        // next would; fewer only at the end. A walk's batch in one call.
        virtual std::size_t nextKeys(KeyT *out, std::size_t n)
        {
            std::size_t count = 0;
            for (; count < n && !this->isEnd(); ++count) {
                this->next(out + count);
            }
            return count;
        }
        // A leaf whose items are its keys, ordered by KeyT's operator< and standing
        // on the current key: its loaded block, for a join that reads keys in place
        // and then joins the leaf to where it got. Empty by default, at the end, and
        // where the keys cannot be read so (a limit, another item type).
        virtual ItemWindow keyWindow() const { return {}; }
        // Whether keyWindow can lend anything at all, whatever the position.
        virtual bool lendsKeys() const { return false; }
        // Onto an item of the window keyWindow lent, where a join that read it got:
        // as join to that item's key, which the window must hold once. No seek.
        // REQUIRES: the leaf has neither moved nor detached since it lent the window.
        virtual void seatInWindow(const std::byte *) { throwNoKeyWindow(); }
        // The whole query in ascending order, from a copy, handed over in batches of at
        // most batch_size keys. The keys are valid during the call only.
        virtual void fetchKeys(const FetchCallback &callback, std::size_t batch_size) const;

        // The 2-byte iterator type, little-endian, then the payload.
        void serialize(serial::Buffer &out) const override
        {
            serial::write(out, getSerialTypeId());
            serializeFTIterator(out);
        }
        // 1 index, 2 range tree, 3 AND, 4 OR/ORX, 5 ANDNOT, 6 fixed keys.
        virtual std::uint16_t getSerialTypeId() const = 0;
        virtual void serializeFTIterator(serial::Buffer &out) const = 0;
    };

    template <typename KeyT, typename KeyStorageT>
    void FT_Iterator<KeyT, KeyStorageT>::fetchKeys(const FetchCallback &callback, std::size_t batch_size) const
    {
        // A zero-size batch would have no room for the first key.
        if (batch_size == 0) {
            throwFetchKeysBatchSize();
        }
        std::vector<KeyT> buffer(batch_size);
        std::size_t count = 0;
        auto copy = beginTyped(1);
        while (!copy->isEnd()) {
            if (count == batch_size) {
                callback(buffer.data(), count);
                count = 0;
            }
            buffer[count++] = copy->getKey();
            ++(*copy);
        }
        if (count > 0) {
            callback(buffer.data(), count);
        }
    }

    extern template class FT_Iterator<UniqueAddress, UniqueAddress>;

}
