#include "object_model/LangCacheIndex.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace tvx
{

    namespace
    {
        constexpr unsigned INITIAL_BITS = 8;
        constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

        std::size_t roundedTable(std::size_t bytes) { return (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE; }
    }

    void *LangCacheIndex::allocateTable(std::size_t bytes)
    {
        if (bytes < HUGE_PAGE) {
            return ::operator new(bytes);
        }
        const std::size_t size = roundedTable(bytes);
        void *p = std::aligned_alloc(HUGE_PAGE, size);
        if (!p) {
            throw std::bad_alloc();
        }
        // Only advice: without huge pages the table works as it is.
        ::madvise(p, size, MADV_HUGEPAGE);
        return p;
    }

    void LangCacheIndex::freeTable(void *p, std::size_t bytes)
    {
        if (bytes < HUGE_PAGE) {
            ::operator delete(p);
        } else {
            std::free(p);
        }
    }

    LangCacheIndex::LangCacheIndex()
        : m_entries(std::size_t(1) << INITIAL_BITS)
        , m_mask(m_entries.size() - 1)
        , m_shift(64 - INITIAL_BITS)
    {
    }

    bool LangCacheIndex::insert(std::uint64_t key, std::uint32_t slot, PyObject *object)
    {
        if (find(key)) {
            return false;
        }
        insertNew(key, slot, object);
        return true;
    }

    void LangCacheIndex::insertNew(std::uint64_t key, std::uint32_t slot, PyObject *object)
    {
        if (2 * (m_size + 1) > m_entries.size()) {
            grow();
        }
        place(Entry {key, object, slot});
        ++m_size;
    }

    void LangCacheIndex::place(const Entry &entry)
    {
        std::size_t pos = home(entry.m_key);
        while (m_entries[pos].m_slot != EMPTY) {
            pos = (pos + 1) & m_mask;
        }
        m_entries[pos] = entry;
    }

    bool LangCacheIndex::erase(std::uint64_t key)
    {
        std::size_t pos = home(key);
        for (;; pos = (pos + 1) & m_mask) {
            if (m_entries[pos].m_slot == EMPTY) {
                return false;
            }
            if (m_entries[pos].m_key == key) {
                break;
            }
        }
        // Backward shift: a later entry of the run moves into the hole unless its
        // home lies cyclically after the hole (it would then be found no more).
        std::size_t hole = pos;
        for (std::size_t next = (hole + 1) & m_mask; m_entries[next].m_slot != EMPTY; next = (next + 1) & m_mask) {
            const std::size_t want = home(m_entries[next].m_key);
            if (((next - want) & m_mask) >= ((next - hole) & m_mask)) {
                m_entries[hole] = m_entries[next];
                hole = next;
            }
        }
        m_entries[hole] = Entry();
        --m_size;
        return true;
    }

    void LangCacheIndex::clear()
    {
        for (auto &entry : m_entries) {
            entry = Entry();
        }
        m_size = 0;
    }

    void LangCacheIndex::grow()
    {
        decltype(m_entries) old(2 * m_entries.size());
        std::swap(old, m_entries);
        m_mask = m_entries.size() - 1;
        --m_shift;
        // The new homes lie all over the table: each is asked for from memory a
        // few entries ahead, so that the misses overlap.
        constexpr std::size_t AHEAD = 8;
        const std::size_t count = old.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (i + AHEAD < count && old[i + AHEAD].m_slot != EMPTY) {
                __builtin_prefetch(&m_entries[home(old[i + AHEAD].m_key)], 1);
            }
            if (old[i].m_slot != EMPTY) {
                place(old[i]);
            }
        }
    }

}
