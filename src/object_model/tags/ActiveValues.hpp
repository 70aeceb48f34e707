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
    // (strong and external reference) until clear(). A flat table with linear
    // probing: the flush looks each applied value up here, and a node per entry
    // would cost a cache miss more per lookup. Key 0 marks a free slot (no object
    // has unique address 0). Lookups allocate nothing.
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
        std::size_t size() const { return m_count; }
        bool empty() const { return m_count == 0; }

        // fn(key, object) for each entry, in no particular order; fn must not add.
        template <typename F> void forEach(F &&fn) const
        {
            for (const Slot &slot : m_slots) {
                if (slot.m_key != 0) {
                    fn(slot.m_key, slot.m_object.get());
                }
            }
        }

        // Releases every hold; a large table gives its memory back.
        void clear();

    private:
        struct Slot
        {
            std::uint64_t m_key = 0;
            HeldObject m_object;
        };

        std::vector<Slot> m_slots;
        std::size_t m_count = 0;

        static std::size_t hashOf(std::uint64_t key) { return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 17); }
        std::size_t indexOf(std::uint64_t key) const;
        void grow();
    };

}
