/*
 * Turns prefix names into paths of ".tvx" files under a root directory and keeps a two-way table
 * of names and the UUIDs stored in those files. A scan walks the tree and hands newly seen names
 * to a callback; the fixture side passes tryAdd, which opens the file read-only, reads its UUID
 * through the reader and records the pair. Existence checks, removal and opening get their path
 * from getFileName, so its name check guards them all. The scan's memory and the UUID maps are
 * separate: a name can be found and yet have no UUID recorded.
 */
#include "workspace/PrefixCatalog.hpp"

#include <cctype>
#include <system_error>

#include "core/exception/ThrowIt.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "core/memory/PrefixImpl.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/FileLayer.hpp"
#include "core/utils/utils.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LockFlags.hpp"
#include "workspace/PrefixName.hpp"

namespace tvx
{

    namespace
    {
        constexpr const char *SOURCE = "workspace/PrefixCatalog";
        constexpr const char *SUFFIX = ".tvx";

        // The function argument names the public method in the error. Being noreturn lets drop end
        // on this call without a return value.
        [[noreturn]] void prefixNotFound(const char *function, const std::string &name)
        {
            throwNow(ThrowIt<PrefixNotFoundException>().fillBasicData(SOURCE, function, __LINE__)
                     << "Prefix does not exist: " << name);
        }

        // "." and ".." would make a name a way out of the root (a/../../x).
        bool hasDotComponent(const std::string &name)
        {
            std::size_t start = 0;
            // The bound is inclusive so that the last, possibly empty, component is looked at too.
            // For "a/.." the first pass sees "a", the second starts at 2, finds no slash, takes
            // length 2 and matches.
            while (start <= name.size()) {
                std::size_t end = name.find('/', start);
                if (end == std::string::npos) {
                    end = name.size();
                }
                const std::size_t length = end - start;
                // Only whole components count: "..." is too long and "a..b" is not all dots, so
                // both pass.
                if ((length == 1 || length == 2) && name.compare(start, length, std::string(length, '.')) == 0) {
                    return true;
                }
                start = end + 1;
            }
            return false;
        }
    }

    std::uint64_t readFixtureUUID(std::shared_ptr<Prefix> prefix)
    {
        MetaAllocator meta(prefix);
        return Fixture::getUUID(prefix, meta);
    }

    std::string preparePrefixName(const std::string &name) { return ltrim(name.c_str()); }

    bool empty(const std::string &text)
    {
        for (const char c : text) {
            // isspace is undefined for negative values, which a plain char above 127 can have;
            // hence the cast.
            if (!std::isspace(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        return true;
    }

    // A relative root is stored as given, so it follows the working directory at each use.
    PrefixCatalog::PrefixCatalog(const std::string &root)
        : m_root(empty(root) ? std::filesystem::current_path() : std::filesystem::path(root))
    {
    }

    std::string PrefixCatalog::getFileName(const std::string &name) const
    {
        // Trimming comes before the join because joining an absolute path would replace the root:
        // "/x" would give "/x.tvx". It also comes before the check, so "/../x" is tested as
        // "../x".
        const std::string cleaned = preparePrefixName(name);
        if (hasDotComponent(cleaned)) {
            throwNow(ThrowIt<InputException>().fillBasicData(SOURCE, "getFileName", __LINE__)
                     << "Prefix name outside the workspace root: " << name);
        }
        return (m_root / (cleaned + SUFFIX)).string();
    }

    bool PrefixCatalog::exists(const std::string &name) const { return CFile::exists(getFileName(name)); }

    bool PrefixCatalog::drop(const std::string &name, bool if_exists)
    {
        const std::string file = getFileName(name);
        // Presence is tested before if_exists is considered, so a failed removal throws even when
        // if_exists is true.
        if (CFile::exists(file)) {
            if (!FileLayer::current().remove(file)) {
                throwNow(ThrowIt<IOException>().fillBasicData(SOURCE, "drop", __LINE__)
                         << "Failed to remove prefix file: " << file);
            }
            return true;
        }
        if (if_exists) {
            return false;
        }
        prefixNotFound("drop", name);
    }

    void PrefixCatalog::refresh() const
    {
        refresh([](const std::string &) {});
    }

    // An empty relative path starts at the root itself and adds nothing in front of the names.
    void PrefixCatalog::refresh(const Callback &callback) const { refresh(std::filesystem::path(), callback); }

    void PrefixCatalog::refresh(const std::filesystem::path &relative_path, const Callback &callback) const
    {
        namespace fs = std::filesystem;
        for (const fs::directory_entry &entry : fs::directory_iterator(m_root / relative_path)) {
            std::error_code ec;
            // Asks about the entry itself first, because following a link would hide that it is
            // one. Errors land in ec instead of throwing, so a broken link ends as a non-regular
            // status and is skipped.
            fs::file_status status = entry.symlink_status(ec);
            const bool link = fs::is_symlink(status);
            if (link || status.type() == fs::file_type::none || status.type() == fs::file_type::unknown) {
                status = entry.status(ec);
            }
            const fs::path file_name = entry.path().filename();
            if (fs::is_directory(status)) {
                if (!link) {
                    // The relative path grows with the depth, so names stay relative to the root:
                    // "sub", then "sub/deep", then "sub/deep/c".
                    refresh(relative_path / file_name, callback);
                }
                continue;
            }
            if (!fs::is_regular_file(status)) {
                continue;
            }
            std::string name = (relative_path / removeSuffix(file_name.string(), SUFFIX)).string();
            if (m_found.count(name)) {
                continue;
            }
            // Calling an empty std::function would throw, so one is accepted as "remember only".
            if (callback) {
                callback(name);
            }
            // Must come last: a throw above leaves the name out of the set, and the move empties
            // it.
            m_found.insert(std::move(name));
        }
    }

    // The order is unspecified. The function must not start a scan of this catalogue, since
    // inserting into the set can invalidate the running iteration.
    void PrefixCatalog::forAll(const Callback &fn) const
    {
        for (const auto &name : m_found) {
            fn(name);
        }
    }

    // Keeps a reference to the catalogue, which must outlive this object.
    FixtureCatalog::FixtureCatalog(PrefixCatalog &catalog, UUIDReader read_uuid)
        : m_catalog(catalog)
        , m_read_uuid(std::move(read_uuid))
    {
        m_catalog.forAll([this](const std::string &name) { tryAdd(name); });
    }

    void FixtureCatalog::record(const std::string &name, std::uint64_t uuid) const
    {
        // Both old pairs must go first, since emplace does not overwrite. With a=1 and b=2,
        // record(a, 2) removes 1 and a here, then b and 2 below, and leaves just a=2.
        if (auto it = m_name_to_uuid.find(name); it != m_name_to_uuid.end()) {
            m_uuid_to_name.erase(it->second);
            m_name_to_uuid.erase(it);
        }
        if (auto it = m_uuid_to_name.find(uuid); it != m_uuid_to_name.end()) {
            m_name_to_uuid.erase(it->second);
            m_uuid_to_name.erase(it);
        }
        m_name_to_uuid.emplace(name, uuid);
        m_uuid_to_name.emplace(uuid, name);
    }

    void FixtureCatalog::forget(const std::string &name)
    {
        if (auto it = m_name_to_uuid.find(name); it != m_name_to_uuid.end()) {
            m_uuid_to_name.erase(it->second);
            m_name_to_uuid.erase(it);
        }
    }

    void FixtureCatalog::add(const PrefixName &name, std::uint64_t uuid) { record(name.get(), uuid); }

    void FixtureCatalog::tryAdd(const std::string &name) const
    {
        // Stands outside the try block so that a refused name still throws. A scanned "a.tvx.lock"
        // stops here unless "a.tvx.lock.tvx" exists.
        if (m_name_to_uuid.count(name) || !m_catalog.exists(name)) {
            return;
        }
        try {
            std::atomic<std::uint64_t> dirty = 0;
            auto storage = std::make_shared<BDevStorage>(m_catalog.getFileName(name), AccessType::READ_ONLY,
                                                         LockFlags());
            auto prefix = std::make_shared<PrefixImpl>(name, dirty, nullptr, storage);
            // State 0 means nothing was committed, so the reader is not called.
            if (prefix->getStateNum(false) == 0) {
                return;
            }
            const std::uint64_t uuid = m_read_uuid(prefix);
            // A copy of a prefix file carries its original's UUID: the first name stays.
            if (!m_uuid_to_name.count(uuid)) {
                record(name, uuid);
            }
        } catch (const std::exception &) {
        }
    }

    void FixtureCatalog::refresh() const
    {
        // The scan remembers a name once tryAdd returns, even if nothing was recorded, so later
        // scans do not retry it.
        m_catalog.refresh([this](const std::string &name) { tryAdd(name); });
    }

    std::optional<std::uint64_t> FixtureCatalog::getFixtureUUID(const std::string &name) const
    {
        auto it = m_name_to_uuid.find(name);
        if (it == m_name_to_uuid.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    std::optional<std::string> FixtureCatalog::getPrefixName(std::uint64_t uuid) const
    {
        auto it = m_uuid_to_name.find(uuid);
        if (it == m_uuid_to_name.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    bool FixtureCatalog::drop(const std::string &name, bool if_exists)
    {
        bool removed = false;
        // The file goes first and the map entry second, so an IOException skips both forget calls.
        // A missing file still clears the stale entry, whether the call throws or returns false.
        try {
            removed = m_catalog.drop(name, if_exists);
        } catch (const PrefixNotFoundException &) {
            forget(name);
            throw;
        }
        forget(name);
        return removed;
    }

    std::string FixtureCatalog::getPrefixFileName(const std::string &name) const
    {
        if (!m_catalog.exists(name)) {
            prefixNotFound("getPrefixFileName", name);
        }
        return m_catalog.getFileName(name);
    }

}
