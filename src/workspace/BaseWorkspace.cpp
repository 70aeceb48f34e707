/*
 * Opens prefix files by name and keeps the recyclers and the dirty-byte counter that those
 * prefixes share. A missing file is built under a scratch name, linked into place and opened
 * through BDevStorage; the highest committed state number then decides between using it as it is,
 * formatting it and rejecting it. Plain memory spaces live in a map that commit and close walk,
 * while flush requests from the cache recycler go through the virtual forEachMemspace. The
 * recyclers have to outlive the memory spaces, which sets the order of destruction.
 */
#include "workspace/BaseWorkspace.hpp"

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>
#include <unistd.h>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/CacheRecycler.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/memory/Recycler.hpp"
#include "core/memory/SlabManager.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/FileLayer.hpp"
#include "core/storage/PrefixConfig.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx
{

    namespace
    {
        constexpr const char *SOURCE = "workspace/BaseWorkspace";

        // Does not return, so callers need no branch or return value after it. The recorded
        // function name is openMemspace, the operation that failed for the user, and not this
        // helper.
        [[noreturn]] void prefixNotFound(const std::string &name)
        {
            throwNow(ThrowIt<PrefixNotFoundException>().fillBasicData(SOURCE, "openMemspace", __LINE__)
                     << "Prefix does not exist: " << name);
        }

        [[noreturn]] void noCommittedIndex(const std::string &file)
        {
            throwNow(ThrowIt<IOException>().fillBasicData(SOURCE, "openMemspace", __LINE__)
                     << "BDevStorage: no committed index in " << file);
        }

        // False when another process created the file first (it is then an existing
        // one). The file is made whole under a scratch name and linked into place, so
        // that nobody ever opens a creation in progress.
        bool createExclusive(const std::string &file, std::uint64_t page_size, std::uint32_t dram_page_size,
                             std::optional<std::uint64_t> page_io_step_size)
        {
            // Process id plus counter keeps scratch names apart between processes and between
            // threads of one process.
            static std::atomic<unsigned> counter = 0;
            const std::filesystem::path path(file);
            // The scratch file sits in the target's own directory because a hard link cannot cross
            // file systems.
            const std::filesystem::path scratch =
                path.parent_path() / ("." + path.filename().string() + ".new-" + std::to_string(::getpid()) + "-" +
                                      std::to_string(counter++));
            BDevStorage::create(scratch.string(), page_size, dram_page_size, page_io_step_size);
            // link() fails with EEXIST when the name is taken, so testing for the file and
            // publishing it are one atomic step. A rename would silently replace a file that
            // another process had just put there.
            const int linked = ::link(scratch.c_str(), file.c_str());
            // Saved at once, because the removal below may overwrite errno.
            const int error = errno;
            std::error_code ec;
            std::filesystem::remove(scratch, ec);
            if (linked != 0) {
                if (error == EEXIST) {
                    return false;
                }
                throwNow(ThrowIt<IOException>().fillBasicData(SOURCE, "openMemspace", __LINE__)
                         << "Unable to open file: " << file);
            }
            const auto dir = path.parent_path();
            // Syncs the directory so that the new name itself survives a crash. A bare file name
            // has an empty parent path, which stands for the current directory.
            FileLayer::current().fsyncDirectory(dir.empty() ? std::string(".") : dir.string());
            return true;
        }

        std::uint64_t fileSize(const std::string &file)
        {
            FileStatus status;
            if (!FileLayer::current().stat(file, status)) {
                noCommittedIndex(file);
            }
            return status.m_size;
        }

        // Whether a file with no committed state holds only what a creation writes.
        bool holdsOnlyCreation(const std::string &file)
        {
            // The settings stored in the file give the size a creation with them would have, and
            // size is all that is compared. One appended block of 4096 bytes is enough to make
            // this false.
            CFile cfile(file, AccessType::READ_ONLY);
            const o_prefix_config config = readPrefixConfig(cfile);
            return cfile.size() == getNewPrefixFileSize(config.m_page_size, config.m_dram_page_size,
                                                        config.m_page_io_step_size, config.m_block_size);
        }
    }

    std::uint64_t getNewPrefixFileSize(std::uint64_t page_size, std::uint32_t dram_page_size,
                                       std::uint32_t page_io_step_blocks, std::uint32_t block_size)
    {
        static std::mutex mutex;
        static std::map<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t>, std::uint64_t> sizes;
        const auto key = std::make_tuple(page_size, dram_page_size, page_io_step_blocks, block_size);
        // Held through the measurement as well, so threads asking for the same settings at once
        // create one scratch file and the later ones find the cached size.
        std::lock_guard<std::mutex> guard(mutex);
        if (auto it = sizes.find(key); it != sizes.end()) {
            return it->second;
        }
        static std::atomic<unsigned> counter = 0;
        const std::filesystem::path scratch =
            std::filesystem::temp_directory_path() /
            ("tvx-new-size-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tvx");
        // The configuration stores the step in blocks while create takes bytes: 4 blocks of 16384
        // bytes become 65536. A count of 0 or 1 is passed on as no step at all.
        std::optional<std::uint64_t> step;
        if (page_io_step_blocks > 1) {
            step = std::uint64_t(page_io_step_blocks) * block_size;
        }
        std::uint64_t size = 0;
        // The scratch file is removed on both paths. A failed measurement is not cached, so the
        // next call tries again.
        try {
            BDevStorage::create(scratch.string(), page_size, dram_page_size, step);
            size = fileSize(scratch.string());
        } catch (...) {
            std::error_code ec;
            std::filesystem::remove(scratch, ec);
            throw;
        }
        std::error_code ec;
        std::filesystem::remove(scratch, ec);
        sizes.emplace(key, size);
        return size;
    }

    BaseWorkspace::BaseWorkspace(const std::string &root_path, std::optional<std::uint64_t> cache_size,
                                 std::optional<std::uint64_t> slab_cache_capacity,
                                 std::optional<std::uint64_t> flush_size, std::optional<LockFlags> lock_flags)
        : m_prefix_catalog(root_path)
        , m_lock_flags(lock_flags.value_or(LockFlags()))
    {
        // Virtual calls, so that a derived workspace's overrides receive them.
        m_cache_recycler = std::make_unique<CacheRecycler>(
            cache_size.value_or(DEFAULT_CACHE_SIZE), m_dirty_meter, flush_size,
            [this](std::uint64_t bytes) { onFlushDirty(bytes); }, [this](bool flag) { return onCacheFlushed(flag); });
        m_slab_recycler = std::make_unique<Recycler<SlabItem>>(
            static_cast<std::uint32_t>(slab_cache_capacity.value_or(DEFAULT_SLAB_CACHE_CAPACITY)));
    }

    BaseWorkspace::~BaseWorkspace()
    {
        // The memory spaces hold prefixes and allocators that refer to both recyclers.
        m_memspaces.clear();
        m_slab_recycler.reset();
        m_cache_recycler.reset();
    }

    bool BaseWorkspace::onCacheFlushed(bool) const { return true; }

    void BaseWorkspace::forEachMemspace(const std::function<bool(Memspace &)> &fn)
    {
        // The map is unordered, so callers cannot count on which memory space comes first.
        for (auto &[name, memspace] : m_memspaces) {
            if (!fn(memspace)) {
                return;
            }
        }
    }

    void BaseWorkspace::onFlushDirty(std::uint64_t bytes)
    {
        // The total is read once and then reduced by hand, so each share is worked out against
        // what this pass has left over and not against a counter that other threads move.
        std::uint64_t total = m_dirty_meter.load();
        std::uint64_t remaining = bytes;
        forEachMemspace([&](Memspace &memspace) {
            Prefix &prefix = memspace.getPrefix();
            const std::uint64_t dirty = prefix.getDirtySize();
            // A clean prefix is not asked to flush, and it does not end the walk.
            if (dirty == 0) {
                return true;
            }
            // With 3 MiB dirty of 4 MiB in total and 2 MiB requested, the share is 1.5 MiB. The
            // zero test avoids a division by zero when the counter lags behind the prefixes.
            const std::uint64_t share =
                total == 0 ? 0 : static_cast<std::uint64_t>(double(dirty) / double(total) * double(remaining));
            const std::uint64_t flushed = prefix.flushDirty(share);
            // A prefix may flush more than its share. Stopping here also keeps the unsigned
            // subtraction below from wrapping around.
            if (flushed > remaining) {
                return false;
            }
            // Another thread's pages may have been counted in total since it was read.
            total = flushed > total ? 0 : total - flushed;
            remaining -= flushed;
            return true;
        });
    }

    BaseWorkspace::MemspacePair BaseWorkspace::openMemspace(
        const PrefixName &name, bool &is_new, AccessType access_type, std::optional<std::uint64_t> page_size,
        std::optional<std::uint64_t> slab_size, std::optional<std::uint64_t> dram_page_size,
        std::optional<LockFlags> lock_flags, std::optional<std::uint64_t> meta_io_step_size,
        std::optional<std::uint64_t> page_io_step_size)
    {
        const std::uint64_t page = page_size.value_or(DEFAULT_PAGE_SIZE);
        const std::uint64_t slab = slab_size.value_or(DEFAULT_SLAB_SIZE);
        const auto dram_page = static_cast<std::uint32_t>(dram_page_size.value_or(DEFAULT_DRAM_PAGE_SIZE));
        // Set before the catalogue calls, which throw for a bad name, so the caller reads false
        // after any early failure.
        is_new = false;
        const std::string file = m_prefix_catalog.getFileName(name.get());
        bool created = false;
        if (!m_prefix_catalog.exists(name.get())) {
            if (access_type == AccessType::READ_ONLY) {
                prefixNotFound(name.get());
            }
            // False means another process won the race. The open then goes on as for a file that
            // was there from the start.
            created = createExclusive(file, page, dram_page, page_io_step_size);
        }
        auto storage = std::make_shared<BDevStorage>(file, access_type, lock_flags.value_or(m_lock_flags),
                                                     meta_io_step_size);
        // From here on a read/write open holds the file's lock: nobody else formats it.
        if (storage->getMaxStateNum() == 0) {
            // Nothing ever committed: a creation (ours or one that crashed before its
            // first commit) or a damaged file.
            if (!created && !holdsOnlyCreation(file)) {
                noCommittedIndex(file);
            }
            if (access_type == AccessType::READ_ONLY) {
                prefixNotFound(name.get());
            }
            is_new = true;
        }
        // storage is declared outside the try block, so it is still alive in the handler and the
        // file is removed before the lock goes.
        try {
            auto prefix = std::make_shared<PrefixImpl>(name.get(), m_dirty_meter, *m_cache_recycler, storage);
            if (is_new) {
                MetaAllocator::formatPrefix(prefix, page, slab);
            }
            auto meta = std::make_shared<MetaAllocator>(prefix, m_slab_recycler.get(), true);
            return {prefix, meta};
        } catch (...) {
            // Only a file this call was formatting is removed; one with committed states stays
            // whatever went wrong.
            if (is_new) {
                // Still under the lock: nobody else can have made it theirs.
                m_prefix_catalog.drop(name.get(), true);
            }
            throw;
        }
    }

    Memspace &BaseWorkspace::getMemspace(const PrefixName &name, AccessType access_type,
                                         std::optional<std::uint64_t> page_size, std::optional<std::uint64_t> slab_size,
                                         std::optional<std::uint64_t> dram_page_size)
    {
        // References into an unordered_map survive later insertions, so the returned one stays
        // valid until this entry is closed or dropped.
        if (auto it = m_memspaces.find(name.get()); it != m_memspaces.end()) {
            return it->second;
        }
        bool is_new = false;
        auto [prefix, meta] = openMemspace(name, is_new, access_type, page_size, slab_size, dram_page_size);
        // If the insertion fails, prefix and meta are still held here, so a file formatted a
        // moment ago is removed while it is still open.
        try {
            auto [it, inserted] = m_memspaces.emplace(name.get(), Memspace(prefix, meta));
            return it->second;
        } catch (...) {
            if (is_new) {
                m_prefix_catalog.drop(name.get(), true);
            }
            throw;
        }
    }

    bool BaseWorkspace::hasMemspace(const PrefixName &name) const { return m_prefix_catalog.exists(name.get()); }

    bool BaseWorkspace::close(const PrefixName &name)
    {
        auto it = m_memspaces.find(name.get());
        if (it == m_memspaces.end()) {
            return false;
        }
        // Closed before it is erased: if close throws, the entry stays in the map.
        it->second.close();
        m_memspaces.erase(it);
        return true;
    }

    bool BaseWorkspace::drop(const PrefixName &name, bool if_exists)
    {
        // The result is ignored, since a prefix that is not open can be dropped too.
        close(name);
        return m_prefix_catalog.drop(name.get(), if_exists);
    }

    bool BaseWorkspace::commit()
    {
        bool result = false;
        for (auto &[name, memspace] : m_memspaces) {
            if (memspace.getAccessType() == AccessType::READ_WRITE) {
                // The compound assignment evaluates commit every time. Writing result || commit()
                // would skip the remaining memory spaces after the first one that moved. The loop
                // reads the map directly, so spaces a derived class adds through forEachMemspace
                // are not committed here.
                result |= memspace.commit();
            }
        }
        return result;
    }

    void BaseWorkspace::close(ProcessTimer *timer)
    {
        // Filled only when a parent timer is given; it then lives to the end of the function and
        // so covers all the closing below.
        std::optional<ProcessTimer> close_timer;
        if (timer) {
            close_timer.emplace("BaseWorkspace::close", timer);
        }
        // Each entry is erased as soon as it is closed. If a later close throws, the map no longer
        // holds the ones already done.
        for (auto it = m_memspaces.begin(); it != m_memspaces.end();) {
            it->second.close();
            it = m_memspaces.erase(it);
        }
    }

    void BaseWorkspace::setCacheSize(std::uint64_t bytes) { m_cache_recycler->resize(bytes); }

    void BaseWorkspace::clearCache() const { m_cache_recycler->clear(); }

}
