#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <typeinfo>
#include <vector>

namespace tvx
{

    // Root of every query iterator: the UID and the operations that need no key type.
    // A query tree is used by one thread at a time; only the UID counter is shared.
    // The reading operations are const: a detached iterator that re-attaches in one of
    // them keeps its logical position, so what re-attaching touches is mutable state.
    class FT_IteratorBase
    {
    public:
        // Takes a fresh UID.
        FT_IteratorBase();
        // Keeps the given UID: copies of joins and index leaves share their source's,
        // so that find(uid) locates a node's counterpart in a copy of the tree.
        explicit FT_IteratorBase(std::uint64_t uid);
        FT_IteratorBase &operator=(const FT_IteratorBase &) = delete;
        virtual ~FT_IteratorBase();

        // The value before a process-wide atomic fetch-and-add: 1 first, never 0.
        static std::uint64_t nextUID();

        std::uint64_t getUID() const { return m_uid; }

        virtual bool isEnd() const = 0;
        // Writes the current key to `out` when it is not null, then steps once (the
        // direction of the step is the class's; on the query road always downwards).
        virtual void next(void *out) = 0;
        virtual const std::type_info &keyTypeId() const = 0;
        // The concrete class; joins recognise their own kind by it.
        virtual const std::type_info &typeId() const = 0;
        // A one-line description for diagnostics.
        virtual std::ostream &dump(std::ostream &os) const = 0;
        // A fresh copy of the query at its first key.
        virtual std::unique_ptr<FT_IteratorBase> begin() const = 0;
        // The node of this tree with the UID, or null; here: this one or none.
        virtual FT_IteratorBase *find(std::uint64_t uid);
        // True for leaves that read one index.
        virtual bool isSimple() const;
        // The distance between two queries: 0 for equal ones. Of a composite query and a
        // leaf the composite one computes it; the value is taken as symmetric.
        virtual double compareTo(const FT_IteratorBase &other) const;
        // Appends this query's 32-byte signature.
        virtual void getSignature(std::vector<std::byte> &signature) const = 0;
        // n steps with next(nullptr); false when the end came before a step.
        virtual bool skip(std::size_t n);
        // Lets go of persistent memory and keeps the logical position; here: nothing held.
        virtual void detach();
        // The class's own distance, called by compareTo.
        virtual double compareToImpl(const FT_IteratorBase &other) const = 0;

    protected:
        FT_IteratorBase(const FT_IteratorBase &) = default;

    private:
        static std::atomic<std::uint64_t> s_next_uid;
        std::uint64_t m_uid;
    };

}
