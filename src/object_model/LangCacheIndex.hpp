#pragma once

#include <cstdint>

#include "bindings/python/PyForward.hpp"

namespace tvx
{

    // The language cache's map from entry key to its slot and wrapper (borrowed:
    // the slot holds the reference): open addressing with linear probing over one
    // array of entries, deletion by backward shift (no tombstones). A found key
    // costs one probe sequence, usually one cache line, where a node-based map
    // costs a bucket and a node and the slot array one more, and a walk can
    // prefetch the line of the key it reads next. The table stays at most half
    // full and never shrinks. A free entry has no wrapper (every mapped key has
    // one), so zeroed memory is an empty table: a large one is fresh pages, not
    // a pass that fills every entry at each doubling.
    class LangCacheIndex
    {
    public:
        struct Entry
        {
            std::uint64_t m_key = 0;
            PyObject *m_object = nullptr;
            std::uint32_t m_slot = 0;
        };

        LangCacheIndex();
        ~LangCacheIndex();

        LangCacheIndex(const LangCacheIndex &other);
        LangCacheIndex &operator=(const LangCacheIndex &other);

        // The key's entry, null when unmapped; valid until the next insert or erase.
        const Entry *find(std::uint64_t key) const
        {
            for (std::size_t pos = home(key);; pos = (pos + 1) & m_mask) {
                const Entry &entry = m_entries[pos];
                if (!entry.m_object) {
                    return nullptr;
                }
                if (entry.m_key == key) {
                    return &entry;
                }
            }
        }

        Entry *find(std::uint64_t key)
        {
            return const_cast<Entry *>(static_cast<const LangCacheIndex &>(*this).find(key));
        }

        // Where a key's entry is (m_found), or else the free entry it would take.
        struct Probe
        {
            Entry *m_found;
            std::size_t m_free;
        };

        // One probe sequence for a lookup that may insert; valid until the next
        // insert or erase.
        Probe probe(std::uint64_t key)
        {
            for (std::size_t pos = home(key);; pos = (pos + 1) & m_mask) {
                Entry &entry = m_entries[pos];
                if (!entry.m_object) {
                    return {nullptr, pos};
                }
                if (entry.m_key == key) {
                    return {&entry, pos};
                }
            }
        }

        // Asks the processor for the line where `key` is looked up first.
        void prefetch(std::uint64_t key) const { __builtin_prefetch(&m_entries[home(key)]); }

        // False (the mapping kept) when the key is mapped already.
        // REQUIRES (the three inserts): object not null.
        bool insert(std::uint64_t key, std::uint32_t slot, PyObject *object);
        // insert() of an unmapped key into the free entry of `found`, a probe of the
        // key with no insert or erase since: no second probe unless the table grows.
        void insertAt(const Probe &found, std::uint64_t key, std::uint32_t slot, PyObject *object);
        // insertAt() of the new key and erase() of `leaving`, a mapped key, so that
        // the table holds as many entries as before and never grows for it.
        void replaceAt(const Probe &found, std::uint64_t key, std::uint32_t slot, PyObject *object,
                       std::uint64_t leaving);
        // False when the key was not mapped.
        bool erase(std::uint64_t key);
        void clear();

        std::size_t size() const { return m_size; }
        std::size_t capacity() const { return m_count; }

    private:
        // Zeroed; large tables ask for huge pages: a walk reads entries all over
        // the table, and with small pages nearly every read also misses the TLB.
        static void *allocateTable(std::size_t bytes);
        static void freeTable(void *p, std::size_t bytes);

        Entry *m_entries;
        std::size_t m_count;
        std::size_t m_mask;
        unsigned m_shift;
        std::size_t m_size = 0;

        // Fibonacci hashing: the key's high product bits, so that keys a fixed
        // stride apart (records of one size) spread over the whole table.
        std::size_t home(std::uint64_t key) const
        {
            return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> m_shift);
        }

        void grow();
        void place(const Entry &entry);
    };

}
