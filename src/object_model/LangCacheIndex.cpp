#include "object_model/LangCacheIndex.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <utility>

#include "core/memory/ZeroedTable.hpp"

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
            return allocateZeroedTable(bytes, HUGE_PAGE);
        }
        const std::size_t size = roundedTable(bytes);
        void *p = allocateZeroedTable(size, HUGE_PAGE);
        // Only advice: without huge pages the table works as it is.
        ::madvise(p, size, MADV_HUGEPAGE);
        return p;
    }

    void LangCacheIndex::freeTable(void *p, std::size_t bytes)
    {
        releaseZeroedTable(p, bytes < HUGE_PAGE ? bytes : roundedTable(bytes), HUGE_PAGE);
    }

    LangCacheIndex::LangCacheIndex()
        : m_entries(static_cast<Entry *>(allocateTable(sizeof(Entry) << INITIAL_BITS)))
        , m_count(std::size_t(1) << INITIAL_BITS)
        , m_mask(m_count - 1)
        , m_shift(64 - INITIAL_BITS)
    {
    }

    LangCacheIndex::~LangCacheIndex() { freeTable(m_entries, m_count * sizeof(Entry)); }

    LangCacheIndex::LangCacheIndex(const LangCacheIndex &other)
        : m_entries(static_cast<Entry *>(allocateTable(other.m_count * sizeof(Entry))))
        , m_count(other.m_count)
        , m_mask(other.m_mask)
        , m_shift(other.m_shift)
        , m_size(other.m_size)
    {
        std::memcpy(static_cast<void *>(m_entries), other.m_entries, m_count * sizeof(Entry));
    }

    LangCacheIndex &LangCacheIndex::operator=(const LangCacheIndex &other)
    {
        if (this != &other) {
            LangCacheIndex copy(other);
            std::swap(m_entries, copy.m_entries);
            std::swap(m_count, copy.m_count);
            m_mask = other.m_mask;
            m_shift = other.m_shift;
            m_size = other.m_size;
        }
        return *this;
    }

    bool LangCacheIndex::insert(std::uint64_t key, std::uint32_t slot, PyObject *object)
    {
        const Probe found = probe(key);
        if (found.m_found) {
            return false;
        }
        insertAt(found, key, slot, object);
        return true;
    }

    void LangCacheIndex::insertAt(const Probe &found, std::uint64_t key, std::uint32_t slot, PyObject *object)
    {
        if (2 * (m_size + 1) > m_count) {
            grow();
            place(Entry {key, object, slot});
        } else {
            m_entries[found.m_free] = Entry {key, object, slot};
        }
        ++m_size;
    }

    void LangCacheIndex::replaceAt(const Probe &found, std::uint64_t key, std::uint32_t slot, PyObject *object,
                                   std::uint64_t leaving)
    {
        // Written while the probe still holds (the first free entry from the key's
        // home), the new entry is then one like any other: the erase keeps it found.
        m_entries[found.m_free] = Entry {key, object, slot};
        ++m_size;
        erase(leaving);
    }

    void LangCacheIndex::place(const Entry &entry)
    {
        std::size_t pos = home(entry.m_key);
        while (m_entries[pos].m_object) {
            pos = (pos + 1) & m_mask;
        }
        m_entries[pos] = entry;
    }

    bool LangCacheIndex::erase(std::uint64_t key)
    {
        std::size_t pos = home(key);
        for (;; pos = (pos + 1) & m_mask) {
            if (!m_entries[pos].m_object) {
                return false;
            }
            if (m_entries[pos].m_key == key) {
                break;
            }
        }
        // Backward shift: a later entry of the run moves into the hole unless its
        // home lies cyclically after the hole (it would then be found no more).
        std::size_t hole = pos;
        for (std::size_t next = (hole + 1) & m_mask; m_entries[next].m_object; next = (next + 1) & m_mask) {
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
        std::memset(static_cast<void *>(m_entries), 0, m_count * sizeof(Entry));
        m_size = 0;
    }

    void LangCacheIndex::grow()
    {
        Entry *const old = m_entries;
        const std::size_t old_count = m_count;
        m_entries = static_cast<Entry *>(allocateTable(2 * old_count * sizeof(Entry)));
        m_count = 2 * old_count;
        m_mask = m_count - 1;
        --m_shift;
        // A home of the doubled table is 2h or 2h + 1 for a home h of the old one:
        // read in order, the old entries land nearly in order (but a run that wraps
        // the end), and the writes stream.
        for (std::size_t i = 0; i < old_count; ++i) {
            if (old[i].m_object) {
                place(old[i]);
            }
        }
        freeTable(old, old_count * sizeof(Entry));
    }

}
