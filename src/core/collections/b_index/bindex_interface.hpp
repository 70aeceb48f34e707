/*
 * Gives seven storage forms of one sorted index a common set of operations through a table of
 * function pointers. Impl::create fills the table for one form; a caller then passes m_instance
 * back to an entry, which casts it to that form and takes the branch chosen at compile time by
 * kind_v. Bulk entries also cast their range to the visitor base of the same form, so the range's
 * matching overload does the work. Single inserts and erases throw on the small fixed forms. A
 * change can move the storage or alter the one-item form's address, so the owner has to read
 * GetAddr again afterwards.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "core/collections/b_index/IttyIndex.hpp"
#include "core/collections/b_index/empty_index.hpp"
#include "core/collections/b_index/mb_address.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_sorted_sequence.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/memory/config.hpp"

namespace tvx::bindex
{

    // The item, address and order of one morphing index instance, its seven forms in
    // code order, and the input-range interface of its bulk operations: one visitor
    // base per form, so that a form's table entry reaches the visit of its own form.
    template <typename T, typename AddrT, typename Comp = std::less<T>> struct MorphingBIndexDefinition
    {
        using item_t = T;
        using addr_t = AddrT;
        using comp_t = Comp;
        using callback_t = std::function<void(T)>;

        using empty_t = empty_index<AddrT>;
        using itty_t = IttyIndex<T, AddrT, Comp>;
        // Sequences of different N are different types, so the list below can hold three of them
        // as separate forms, although kind_of gives them one kind.
        template <int N> using sequence_t = v_sorted_sequence<T, N, AddrT, Comp>;
        // The large forms keep their own addresses in 8 bytes whatever AddrT is (a
        // b-index node stores its block's address so): AddrT only shapes what the
        // owner keeps.
        using sorted_vector_t = v_sorted_vector<T, AddressType<std::uint64_t>, Comp>;
        using bindex_t = v_bindex<T, AddressType<std::uint64_t>, Comp>;

        // The four visits of a range on form C. Counts stop at the limit.
        template <typename C> class IContainerInputRange
        {
        public:
            // A range is one object behind several such bases, so deleting it through a pointer to
            // one of them needs the virtual destructor.
            virtual ~IContainerInputRange() = default;
            // (items given, items inserted).
            virtual std::pair<std::uint32_t, std::uint32_t> insert(C &form, callback_t *callback) = 0;
            virtual std::uint64_t erase(C &form, callback_t *callback) = 0;
            // The range's items that the form does not hold.
            virtual std::uint64_t countNew(const C &form, std::uint64_t limit) = 0;
            // The range's items that the form holds.
            virtual std::uint64_t countExisting(const C &form, std::uint64_t limit) = 0;
        };

        template <typename... Forms> struct ContainersDefinition
        {
            // Inherits one visitor base per listed form. With four pure visits and seven forms, a
            // concrete range has 28 functions to override, told apart by the type of the form
            // parameter. A form listed twice would not compile, since a direct base may not
            // repeat.
            class IInputRange : public IContainerInputRange<Forms>...
            {
            };
        };

        using containers_t = ContainersDefinition<empty_t, itty_t, sequence_t<2>, sequence_t<3>, sequence_t<4>,
                                                  sorted_vector_t, bindex_t>;
        using IInputRange = typename containers_t::IInputRange;
    };

}

namespace tvx::bindex::interface
{

    // The refusals of the entries (function "execute").
    [[noreturn]] void throwImmutableInsert();
    [[noreturn]] void throwEraseEmpty();
    [[noreturn]] void throwEraseItty();
    [[noreturn]] void throwEraseSequence();

    // Folds the seven forms into five kinds. When adding a kind, look at the functors below one by
    // one: several end in a plain else that takes whatever kinds remain, which in
    // UpdateExistingFunctor means both sequence and bindex.
    enum class form_kind
    {
        empty,
        itty,
        sequence,
        sorted_vector,
        bindex,
    };

    // Left undefined, so a form without a specialization stops the build instead of slipping into
    // some functor's else branch.
    template <typename Form> struct kind_of;
    template <typename A> struct kind_of<empty_index<A>>
    {
        static constexpr form_kind value = form_kind::empty;
    };
    template <typename T, typename A, typename C> struct kind_of<IttyIndex<T, A, C>>
    {
        static constexpr form_kind value = form_kind::itty;
    };
    // N is deduced, so the sizes 2, 3 and 4 all match this one specialization.
    template <typename T, int N, typename A, typename C> struct kind_of<v_sorted_sequence<T, N, A, C>>
    {
        static constexpr form_kind value = form_kind::sequence;
    };
    template <typename T, typename A, typename C> struct kind_of<v_sorted_vector<T, A, C>>
    {
        static constexpr form_kind value = form_kind::sorted_vector;
    };
    template <typename T, typename A, typename C> struct kind_of<v_bindex<T, A, C>>
    {
        static constexpr form_kind value = form_kind::bindex;
    };
    // Meant as the condition of `if constexpr`: the branches not taken are never instantiated, so
    // a branch may call members that the other forms do not have.
    template <typename Form> inline constexpr form_kind kind_v = kind_of<Form>::value;

    // The cast is unchecked. The pointer must come from an object of exactly this Form, which
    // holds when the table was created with the type its handle really points to.
    template <typename Form> const Form &formOf(const void *instance) { return *static_cast<const Form *>(instance); }
    template <typename Form> Form &formOf(void *instance) { return *static_cast<Form *>(instance); }

    // Frees a whole b-index: every node with its block (no drop hook), the tree's
    // head, then the root record. The handle names freed records afterwards.
    template <typename T, typename AddrT, typename Comp> void destroyBindex(v_bindex<T, AddrT, Comp> &index)
    {
        using tree_t = typename v_bindex<T, AddrT, Comp>::tree_t;
        const tree_t &tree = index.getTree();
        Memspace &memspace = index.getMemspace();
        const std::uint64_t head = tree.getAddress();
        // A zero head address means there is no tree storage, and only the root record is left to
        // free.
        if (head != 0) {
            auto root = tree_t::traits::get_parent(tree.headNode());
            // The head node's parent link leads to the root. A null link, or one that leads back
            // to the head, stands for a tree without nodes.
            if (!root.isNull() && root.getAddress() != head) {
                // The nodes go before the head, because the root is reached through the head's
                // link.
                tree.destroyNode(root, head);
            }
            // The tree lets go of its head before that storage is freed; `head` was read earlier
            // because free still needs the address.
            tree.detach();
            memspace.free(head);
        }
        // The root record goes last, in the same order as the head: note the address, detach, then
        // free.
        const std::uint64_t address = index.getAddress();
        index.vtypeless::detach();
        memspace.free(address);
    }

    template <typename Def, typename Form> struct BulkInsertUniqueFunctor
    {
        static std::pair<std::uint32_t, std::uint32_t> execute(void *instance, typename Def::IInputRange &range,
                                                               typename Def::callback_t *callback)
        {
            // IInputRange inherits an insert from seven bases, so a plain range.insert would be
            // ambiguous. The cast picks the base of this Form.
            return static_cast<typename Def::template IContainerInputRange<Form> &>(range).insert(
                formOf<Form>(instance), callback);
        }
    };

    template <typename Def, typename Form> struct BulkEraseFunctor
    {
        static std::uint64_t execute(void *instance, typename Def::IInputRange &range,
                                     typename Def::callback_t *callback)
        {
            // Unlike EraseFunctor, this refuses no form itself: what an erase on a small form does
            // is up to the range's visit.
            return static_cast<typename Def::template IContainerInputRange<Form> &>(range).erase(
                formOf<Form>(instance), callback);
        }
    };

    template <typename Def, typename Form> struct CountUniqueFunctor
    {
        static std::uint64_t execute(const void *instance, typename Def::IInputRange &range, std::uint64_t limit)
        {
            // CountUnique means countNew: with 1 and 2 stored, the range 2, 3, 4 counts 2, or 1
            // under a limit of 1.
            return static_cast<typename Def::template IContainerInputRange<Form> &>(range).countNew(
                formOf<Form>(instance), limit);
        }
    };

    template <typename Def, typename Form> struct CountExistingFunctor
    {
        static std::uint64_t execute(const void *instance, typename Def::IInputRange &range, std::uint64_t limit)
        {
            // The counterpart of countNew: with 1 and 2 stored, the range 2, 3, 4 counts 1.
            return static_cast<typename Def::template IContainerInputRange<Form> &>(range).countExisting(
                formOf<Form>(instance), limit);
        }
    };

    template <typename T, typename Form> struct InsertFunctor
    {
        // The large forms do not refuse an item equivalent to a stored one: keeping
        // one per equivalence class is the morphing index's rule.
        static void execute(void *instance, const T &item)
        {
            if constexpr (kind_v<Form> == form_kind::sorted_vector) {
                Form &vector = formOf<Form>(instance);
                // Growing comes first because it can replace the record, and a reference taken
                // earlier would then be stale. The size is widened before the addition, so
                // 4294967295 becomes 4294967296 and does not wrap to 0.
                vector.growVector(std::uint64_t(vector.size()) + 1);
                auto &r = vector.modifyRecord();
                // The search yields the position that keeps the order: 25 goes into 10, 20, 30 at
                // position 2, ahead of 30. An equivalent item already stored stays, so the caller
                // has to rule that out beforehand.
                r.insertAt(r.search(item), item);
            } else if constexpr (kind_v<Form> == form_kind::bindex) {
                formOf<Form>(instance).insert(item);
            } else {
                // The empty, one-item and sequence forms end here whatever the item is; a larger
                // form has to be in place before a single insert.
                throwImmutableInsert();
            }
        }
    };

    template <typename T, typename Form> struct EraseFunctor
    {
        // The item equivalent to the given one goes, if there is one; the sorted
        // vector's record keeps its capacity.
        static void execute(void *instance, const T &item)
        {
            if constexpr (kind_v<Form> == form_kind::sorted_vector) {
                Form &vector = formOf<Form>(instance);
                const std::uint64_t i = vector.find(item);
                // find reports a miss as size(), and a miss is a quiet no-op that runs no hook.
                if (i == vector.size()) {
                    return;
                }
                auto &r = vector.modifyRecord();
                // The hook runs while the item is still stored. If it throws, eraseAt is not
                // reached and the vector is unchanged.
                if (vector.getHook()) {
                    vector.getHook()(r.at(i));
                }
                r.eraseAt(i);
            } else if constexpr (kind_v<Form> == form_kind::bindex) {
                Form &index = formOf<Form>(instance);
                auto it = index.find(item);
                // The end iterator names no item, so it must not reach erase.
                if (!it.isEnd()) {
                    index.erase(it);
                }
            } else if constexpr (kind_v<Form> == form_kind::empty) {
                // This form and the other small ones throw without looking for the item, whereas
                // the two large forms return quietly on a miss.
                throwEraseEmpty();
            } else if constexpr (kind_v<Form> == form_kind::itty) {
                throwEraseItty();
            } else {
                throwEraseSequence();
            }
        }
    };

    template <typename T, typename Form> struct EmptyFunctor
    {
        static bool execute(const void *instance)
        {
            if constexpr (kind_v<Form> == form_kind::empty) {
                return true;
            } else if constexpr (kind_v<Form> == form_kind::itty || kind_v<Form> == form_kind::sequence) {
                // These forms hold a fixed, nonzero number of items, so the answer needs no look
                // at the instance.
                return false;
            } else {
                // The large forms can lose their last item to an erase and still exist, so they
                // have to be asked.
                return formOf<Form>(instance).empty();
            }
        }
    };

    template <typename T, typename Form> struct GetAddrFunctor
    {
        // The address value in the owner's address type.
        template <typename AddrT> static AddrT execute(const void *instance)
        {
            const Form &form = formOf<Form>(instance);
            if constexpr (kind_v<Form> == form_kind::empty) {
                return nullAddress<AddrT>();
            } else if constexpr (kind_v<Form> == form_kind::itty) {
                // Returned unconverted, since the one-item form is declared with the owner's
                // AddrT. Its address value carries the item, so it changes when the item does.
                return form.getAddress();
            } else {
                // The large forms keep 8-byte addresses of their own, so the value is converted to
                // the type the owner stores.
                return addressValue<AddrT>(form.getAddress());
            }
        }
    };

    template <typename T, typename Form> struct FindExistingFunctor
    {
        static bool execute(const void *instance, const T &key)
        {
            const Form &form = formOf<Form>(instance);
            if constexpr (kind_v<Form> == form_kind::empty) {
                return false;
            } else if constexpr (kind_v<Form> == form_kind::itty) {
                return form.equivalent(key);
            } else if constexpr (kind_v<Form> == form_kind::sequence) {
                // A miss is reported differently by form: SIZE here, size() for the sorted vector,
                // an end iterator for the b-index.
                return form.find(key) != Form::SIZE;
            } else if constexpr (kind_v<Form> == form_kind::sorted_vector) {
                return form.find(key) != form.size();
            } else {
                return !form.find(key).isEnd();
            }
        }
    };

    template <typename T, typename Form> struct FindOneFunctor
    {
        // Copies the stored item equivalent to `key` (every byte) over it.
        static bool execute(const void *instance, T &key)
        {
            const Form &form = formOf<Form>(instance);
            if constexpr (kind_v<Form> == form_kind::empty) {
                return false;
            } else if constexpr (kind_v<Form> == form_kind::itty) {
                if (!form.equivalent(key)) {
                    return false;
                }
                // Equivalent items may differ in bytes. Under an order that compares only the
                // first field, a key {7, 0} comes back as the stored {7, 42}.
                key = form.item();
                return true;
            } else if constexpr (kind_v<Form> == form_kind::sequence) {
                const std::uint64_t i = form.find(key);
                // On a miss the key keeps the caller's value.
                if (i == Form::SIZE) {
                    return false;
                }
                key = form.at(i);
                return true;
            } else if constexpr (kind_v<Form> == form_kind::sorted_vector) {
                const std::uint64_t i = form.find(key);
                if (i == form.size()) {
                    return false;
                }
                key = form.at(i);
                return true;
            } else {
                return form.findOne(key);
            }
        }
    };

    template <typename T, typename Form> struct UpdateExistingFunctor
    {
        // Replaces the stored item equivalent to `item` by all of its bytes. On the
        // one-item form the address value changes: the owner stores it again.
        static bool execute(void *instance, const T &item, T *old)
        {
            Form &form = formOf<Form>(instance);
            if constexpr (kind_v<Form> == form_kind::empty) {
                return false;
            } else if constexpr (kind_v<Form> == form_kind::itty) {
                if (!form.equivalent(item)) {
                    return false;
                }
                // The old item is copied out before it is overwritten, and only on a hit; a null
                // `old` means the caller does not want it.
                if (old) {
                    *old = form.item();
                }
                form.item() = item;
                return true;
            } else if constexpr (kind_v<Form> == form_kind::sorted_vector) {
                const std::uint64_t i = form.find(item);
                if (i == form.size()) {
                    return false;
                }
                if (old) {
                    *old = form.at(i);
                }
                // Overwriting in place keeps the order, because an item equivalent to the old one
                // compares the same way with its neighbours.
                form.modifyRecord().set(i, item);
                return true;
            } else {
                // Takes both the sequences and the b-index, so a sequence, though closed to insert
                // and erase, can still have an item replaced.
                return form.updateExisting(item, old);
            }
        }
    };

    template <typename T, typename Form> struct SizeFunctor
    {
        static std::uint64_t execute(const void *instance)
        {
            if constexpr (kind_v<Form> == form_kind::empty) {
                return 0;
            } else if constexpr (kind_v<Form> == form_kind::itty) {
                return 1;
            } else if constexpr (kind_v<Form> == form_kind::sequence) {
                return Form::SIZE;
            } else {
                return formOf<Form>(instance).size();
            }
        }
    };

    template <typename T, typename Form> struct CopyAllFunctor
    {
        // REQUIRES: room for Size items at `out`.
        static std::uint64_t execute(const void *instance, T *out)
        {
            const Form &form = formOf<Form>(instance);
            if constexpr (kind_v<Form> == form_kind::empty) {
                return 0;
            } else if constexpr (kind_v<Form> == form_kind::itty) {
                *out = form.item();
                return 1;
            } else if constexpr (kind_v<Form> == form_kind::sequence) {
                std::memcpy(static_cast<void *>(out), form.items(), Form::SIZE * sizeof(T));
                return Form::SIZE;
            } else if constexpr (kind_v<Form> == form_kind::sorted_vector) {
                const auto &r = form.record();
                // With no items `out` may be null, and memcpy does not allow a null pointer even
                // for zero bytes.
                if (r.size() != 0) {
                    std::memcpy(static_cast<void *>(out), r.items(), std::uint64_t(r.size()) * sizeof(T));
                }
                return r.size();
            } else {
                using traits = typename Form::traits;
                // The caller's room is the root's count: blocks holding more items
                // than it says are corrupt and must not be written past that room.
                const std::uint64_t count = form.size();
                // Items written so far. It never exceeds `count`, which keeps the subtraction
                // below from wrapping.
                std::uint64_t n = 0;
                const auto &tree = form.getTree();
                // Links damaged into a cycle: the decode error past the node count.
                auto walk = tree.begin().walkBound();
                for (auto it = tree.begin(); !(it == tree.end()); ++it) {
                    walk.step();
                    // Opened with an empty hook, as the block is only read.
                    const auto block = traits::openBlock(form.getMemspace(), it, {});
                    const auto &r = block.record();
                    // Checked before the copy: with a count of 10 and 8 items written, a block of
                    // 3 exceeds the remaining 2 and raises the decode error with nothing written
                    // past the room.
                    if (r.size() > count - n) {
                        Settings::decodeError();
                    }
                    // An empty block (left by an erase, or damaged) copies nothing:
                    // `out` may then be null, as the room for no item.
                    if (r.size() == 0) {
                        continue;
                    }
                    std::memcpy(static_cast<void *>(out + n), r.items(), std::uint64_t(r.size()) * sizeof(T));
                    n += r.size();
                }
                // May be less than size() when the blocks hold fewer items than the root's count,
                // so callers should go by this result.
                return n;
            }
        }
    };

    template <typename T, typename Form> struct SizeOfFunctor
    {
        static std::uint64_t execute(const void *instance)
        {
            const Form &form = formOf<Form>(instance);
            // These two forms have no storage of their own, the single item being kept in the
            // address value.
            if constexpr (kind_v<Form> == form_kind::empty || kind_v<Form> == form_kind::itty) {
                return 0;
            } else if constexpr (kind_v<Form> == form_kind::sequence) {
                return Form::SIZE * sizeof(T);
            } else if constexpr (kind_v<Form> == form_kind::sorted_vector) {
                // Measured by capacity, so unused slots count too: a vector of 5 items with room
                // for 8 is measured for 8.
                return Form::record_t::measure(form.capacity());
            } else {
                const auto s = form.calculateStorageSize();
                return s.head_bytes + s.node_bytes + s.block_bytes;
            }
        }
    };

    template <typename T, typename Form> struct DestroyFunctor
    {
        // Frees the form's storage through the handle's own memory space; the
        // argument is not used. Runs no drop hook.
        static void execute(void *instance, Memspace &)
        {
            Form &form = formOf<Form>(instance);
            // The empty and one-item forms match neither branch, so the entry can be called on
            // them and does nothing.
            if constexpr (kind_v<Form> == form_kind::sequence || kind_v<Form> == form_kind::sorted_vector) {
                form.destroy();
            } else if constexpr (kind_v<Form> == form_kind::bindex) {
                destroyBindex(form);
            }
        }
    };

    template <typename T, typename Form> struct CommitFunctor
    {
        // Ends the mappings, so that the next access sees the committed state.
        static void execute(void *instance)
        {
            Form &form = formOf<Form>(instance);
            if constexpr (kind_v<Form> == form_kind::sequence || kind_v<Form> == form_kind::sorted_vector) {
                form.vtypeless::commit();
            } else if constexpr (kind_v<Form> == form_kind::bindex) {
                // A b-index has two things mapped, the tree's and its own root record, and both
                // have to be ended; leaving one out would let it go on showing the earlier state.
                form.getTree().commit();
                form.vtypeless::commit();
            }
        }
    };

    // The joinable iterator of a form, made through make_shared_void.
    template <typename T, typename Form> struct BeginFunctor;

    // The operation table of one form: a share of the handle, its raw pointer and
    // seventeen entries. A default table is null everywhere.
    template <typename Def> struct Impl
    {
        using T = typename Def::item_t;
        using AddrT = typename Def::addr_t;
        using IInputRange = typename Def::IInputRange;
        using callback_t = typename Def::callback_t;

        // Copies of the table share this handle, so the form object lives until the last copy is
        // gone.
        std::shared_ptr<void> m_ptr;
        // The same object as m_ptr, and the first argument to pass to the entries. It owns nothing
        // and is valid only as long as m_ptr holds the handle.
        void *m_instance = nullptr;

        std::pair<std::uint32_t, std::uint32_t> (*BulkInsertUnique)(void *, IInputRange &, callback_t *) = nullptr;
        void (*Insert)(void *, const T &) = nullptr;
        std::uint64_t (*BulkErase)(void *, IInputRange &, callback_t *) = nullptr;
        bool (*Empty)(const void *) = nullptr;
        // Read it again after an operation that changes the form, since growth can move the
        // storage.
        AddrT (*GetAddr)(const void *) = nullptr;
        std::uint64_t (*CountUnique)(const void *, IInputRange &, std::uint64_t) = nullptr;
        bool (*FindExisting)(const void *, const T &) = nullptr;
        bool (*UpdateExisting)(void *, const T &, T *) = nullptr;
        bool (*FindOne)(const void *, T &) = nullptr;
        std::uint64_t (*CountExisting)(const void *, IInputRange &, std::uint64_t) = nullptr;
        std::uint64_t (*Size)(const void *) = nullptr;
        // Call Size first and provide that much room at the output pointer.
        std::uint64_t (*CopyAll)(const void *, T *) = nullptr;
        std::uint64_t (*SizeOf)(const void *) = nullptr;
        // Frees storage but leaves m_ptr and m_instance set, so entries that read the storage must
        // not be called afterwards.
        void (*Destroy)(void *, Memspace &) = nullptr;
        std::shared_ptr<void> (*Begin)(const void *, int) = nullptr;
        void (*Erase)(void *, const T &) = nullptr;
        void (*Commit)(void *) = nullptr;

        // Form has to be named by the caller and must be the real type behind the handle, because
        // shared_ptr<void> no longer tells and nothing here checks it.
        template <typename Form> static Impl create(std::shared_ptr<void> handle)
        {
            Impl impl;
            // Read before the move on the next line, which leaves `handle` empty and its get()
            // null.
            impl.m_instance = handle.get();
            impl.m_ptr = std::move(handle);
            impl.BulkInsertUnique = &BulkInsertUniqueFunctor<Def, Form>::execute;
            impl.Insert = &InsertFunctor<T, Form>::execute;
            impl.BulkErase = &BulkEraseFunctor<Def, Form>::execute;
            impl.Empty = &EmptyFunctor<T, Form>::execute;
            // The `template` keyword is required because execute is a member template of a type
            // that depends on Form.
            impl.GetAddr = &GetAddrFunctor<T, Form>::template execute<AddrT>;
            impl.CountUnique = &CountUniqueFunctor<Def, Form>::execute;
            impl.FindExisting = &FindExistingFunctor<T, Form>::execute;
            impl.UpdateExisting = &UpdateExistingFunctor<T, Form>::execute;
            impl.FindOne = &FindOneFunctor<T, Form>::execute;
            impl.CountExisting = &CountExistingFunctor<Def, Form>::execute;
            impl.Size = &SizeFunctor<T, Form>::execute;
            impl.CopyAll = &CopyAllFunctor<T, Form>::execute;
            impl.SizeOf = &SizeOfFunctor<T, Form>::execute;
            impl.Destroy = &DestroyFunctor<T, Form>::execute;
            // BeginFunctor is only declared above, so its definition for Form must be visible
            // wherever create is instantiated.
            impl.Begin = &BeginFunctor<T, Form>::execute;
            impl.Erase = &EraseFunctor<T, Form>::execute;
            impl.Commit = &CommitFunctor<T, Form>::execute;
            return impl;
        }
    };

}
