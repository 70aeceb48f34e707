#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bindings/python/PyForward.hpp"
#include "bindings/python/shared_py_object.hpp"

namespace tvx::object_model
{

    // The objects a tag index's buffered changes name, by unique address, each held
    // (strong and external reference) until clear(). The entries lie in the order
    // they were added. While every key added is greater than the one before (new
    // objects, named as they are made, mostly are) the entries are their own
    // sorted index: no table is kept and a lookup is a binary search. The first key
    // out of order builds a flat hash table (linear probing) of the positions,
    // kept from then on until clear(). A flush asks for the values in ascending
    // order, which for new objects is mostly the order they were named in: a
    // lookup tries the entry after the last one found before it searches (from
    // there on, when the key lies ahead), and so walks the entries (and the
    // objects, allocated in the same order) front to back. Key 0 marks a free
    // slot (no object has unique address 0). Lookups allocate nothing.
    // REQUIRES: the interpreter lock wherever an entry is added or the table cleared.
    class ActiveValues
    {
    public:
        using HeldObject = python::shared_py_object<PyObject *, true>;

        ActiveValues() = default;
        ActiveValues(const ActiveValues &) = delete;
        ActiveValues &operator=(const ActiveValues &) = delete;

        // Holds the object under the key unless the key is there already.
        // REQUIRES: key != 0.
        void insert(std::uint64_t key, PyObject *obj);
        // The object held under the key, or null.
        PyObject *find(std::uint64_t key) const;
        bool contains(std::uint64_t key) const { return find(key) != nullptr; }
        std::size_t size() const { return m_entries.size(); }
        bool empty() const { return m_entries.empty(); }

        // fn(key, object) for each entry, in the order they were added; fn must
        // not add.
        template <typename F> void forEach(F &&fn) const
        {
            const std::size_t count = m_entries.size();
            for (std::size_t i = 0; i < count; ++i) {
                if (i + PREFETCH_AHEAD < count) {
                    __builtin_prefetch(m_entries[i + PREFETCH_AHEAD].m_object.get());
                }
                fn(m_entries[i].m_key, m_entries[i].m_object.get());
            }
        }

        // Releases every hold; a large table gives its memory back.
        void clear();

    private:
        struct Entry
        {
            std::uint64_t m_key;
            HeldObject m_object;
        };
        struct Slot
        {
            std::uint64_t m_key = 0;
            std::size_t m_position = 0;
        };

        // How far ahead of a walk an object is fetched into the cache.
        static constexpr std::size_t PREFETCH_AHEAD = 8;

        std::vector<Entry> m_entries;
        // Empty while m_ordered: every slot is free then.
        std::vector<Slot> m_slots;
        // The keys of m_entries ascend strictly; m_slots is not used.
        bool m_ordered = true;
        // The entry after the one the last lookup found.
        mutable std::size_t m_next = 0;

        static std::size_t hashOf(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 17); }
        std::size_t indexOf(std::uint64_t key) const;
        // The position of the key among ordered entries, or the entry count.
        std::size_t searchOrdered(std::uint64_t key) const;
        // As searchOrdered, starting from the entry at `from` when its key is lower.
        std::size_t searchOrderedFrom(std::uint64_t key, std::size_t from) const;
        void grow();
        // Leaves the ordered form: a table of every entry's position.
        void buildSlots();
    };

}
