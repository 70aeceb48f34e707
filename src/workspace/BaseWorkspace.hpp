#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/Memspace.hpp"
#include "workspace/LockFlags.hpp"
#include "workspace/PrefixCatalog.hpp"

namespace tvx
{

    class CacheRecycler;
    class MetaAllocator;
    class Prefix;
    class PrefixName;
    class ProcessTimer;
    struct SlabItem;
    template <typename T> class Recycler;

    // What every open prefix of the process shares: the root's prefix catalogue,
    // the dirty-byte counter, the page-cache recycler and the slab recycler. Turns
    // a prefix name into an open prefix with its meta allocator, creating the file
    // when a read/write open finds none; may also keep plain memory spaces by name.
    // No lock of its own: callers hold the API mutex.
    class BaseWorkspace
    {
    public:
        static constexpr std::uint64_t DEFAULT_CACHE_SIZE = 0x80000000ull;
        static constexpr std::uint32_t DEFAULT_SLAB_CACHE_CAPACITY = 256;
        static constexpr std::uint64_t DEFAULT_PAGE_SIZE = 4096;
        static constexpr std::uint64_t DEFAULT_SLAB_SIZE = 0x4000000ull;
        static constexpr std::uint32_t DEFAULT_DRAM_PAGE_SIZE = 0x3F00;

        using MemspacePair = std::pair<std::shared_ptr<Prefix>, std::shared_ptr<MetaAllocator>>;

        BaseWorkspace(const std::string &root_path, std::optional<std::uint64_t> cache_size = {},
                      std::optional<std::uint64_t> slab_cache_capacity = {},
                      std::optional<std::uint64_t> flush_size = {}, std::optional<LockFlags> lock_flags = {});
        BaseWorkspace(const BaseWorkspace &) = delete;
        BaseWorkspace &operator=(const BaseWorkspace &) = delete;
        // Destroys the plain memory spaces without closing them.
        virtual ~BaseWorkspace();

        // The recycler's callback after it evicted pages; nothing to clear here.
        virtual bool onCacheFlushed(bool flag) const;
        // Each plain memory space until fn returns false.
        virtual void forEachMemspace(const std::function<bool(Memspace &)> &fn);
        // The recycler's request to shrink the dirty bytes by `bytes`: each memory
        // space flushes its share, in proportion to its dirty bytes, until the
        // request is used up.
        virtual void onFlushDirty(std::uint64_t bytes);

        // Opens the prefix file of `name` (a read/write open of a missing one creates
        // it, exclusively). `is_new` is set when this open holds the file's lock over
        // a file with nothing committed that it formats: one it created, or one
        // holding only what a creation writes. Any other file without a committed
        // state is damaged: IOException "BDevStorage: no committed index in " + file,
        // the file untouched. Read-only: PrefixNotFoundException "Prefix does not
        // exist: " + name for a missing file and for one holding only what a creation
        // writes. A failure after `is_new` was set removes the file (still locked).
        MemspacePair openMemspace(const PrefixName &name, bool &is_new, AccessType access_type,
                                  std::optional<std::uint64_t> page_size = {},
                                  std::optional<std::uint64_t> slab_size = {},
                                  std::optional<std::uint64_t> dram_page_size = {},
                                  std::optional<LockFlags> lock_flags = {},
                                  std::optional<std::uint64_t> meta_io_step_size = {},
                                  std::optional<std::uint64_t> page_io_step_size = {});

        // The plain memory space of the name, opened on first use; later calls return
        // it whatever they ask.
        Memspace &getMemspace(const PrefixName &name, AccessType access_type,
                              std::optional<std::uint64_t> page_size = {}, std::optional<std::uint64_t> slab_size = {},
                              std::optional<std::uint64_t> dram_page_size = {});
        // Whether the prefix file exists, open or not.
        bool hasMemspace(const PrefixName &name) const;

        // Closes the plain memory space of the name; false when there is none.
        bool close(const PrefixName &name);
        // Closes the plain memory space, then removes the prefix file.
        bool drop(const PrefixName &name, bool if_exists);
        // Commits every read/write plain memory space; true when any state moved.
        bool commit();
        // Closes every plain memory space.
        void close(ProcessTimer *timer = nullptr);

        void setCacheSize(std::uint64_t bytes);
        void clearCache() const;

        CacheRecycler &getCacheRecycler() { return *m_cache_recycler; }
        PrefixCatalog &getPrefixCatalog() { return m_prefix_catalog; }
        const PrefixCatalog &getPrefixCatalog() const { return m_prefix_catalog; }
        std::uint64_t getDirtySize() const { return m_dirty_meter.load(); }
        const LockFlags &getLockFlags() const { return m_lock_flags; }

    protected:
        PrefixCatalog m_prefix_catalog;
        std::atomic<std::uint64_t> m_dirty_meter = 0;
        LockFlags m_lock_flags;
        std::unique_ptr<CacheRecycler> m_cache_recycler;
        std::unique_ptr<Recycler<SlabItem>> m_slab_recycler;
        std::unordered_map<std::string, Memspace> m_memspaces;
    };

    // The size of a file that BDevStorage::create makes with these settings (of the
    // prefix configuration stored in a file), measured once per settings on a
    // scratch file.
    std::uint64_t getNewPrefixFileSize(std::uint64_t page_size, std::uint32_t dram_page_size,
                                       std::uint32_t page_io_step_blocks, std::uint32_t block_size);

}
