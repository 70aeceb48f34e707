#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tvx
{

    class Prefix;
    class PrefixName;

    // The name without its leading '/' and '\' characters.
    std::string preparePrefixName(const std::string &name);

    // True when the text is empty or whitespace only.
    bool empty(const std::string &text);

    // Prefix files under one root directory: the name a/b is the file b.tvx in
    // the subdirectory a. Finds them by a recursive scan; no lock (callers hold
    // the API mutex).
    class PrefixCatalog
    {
    public:
        using Callback = std::function<void(const std::string &)>;

        // An empty or blank root is the current directory at construction.
        explicit PrefixCatalog(const std::string &root);

        const std::filesystem::path &getRoot() const { return m_root; }

        // The root joined with the cleaned name + ".tvx". A name with a "." or ".."
        // component throws InputException "Prefix name outside the workspace root: "
        // + name: no name reaches outside the root.
        std::string getFileName(const std::string &name) const;

        // Any kind of file counts.
        bool exists(const std::string &name) const;

        // Removes the prefix's file (not its lock file); true when removed. Without
        // a file: false when if_exists, else PrefixNotFoundException "Prefix does not
        // exist: " + name. A failed removal throws IOException "Failed to remove
        // prefix file: " + file.
        bool drop(const std::string &name, bool if_exists);

        // Scan the root (or its subdirectory) to any depth and call the callback with
        // each file's name not found by an earlier scan (the file name less ".tvx",
        // others whole), then remember it; a throwing callback ends the scan with that
        // name not remembered. Links to directories are not followed (a loop or a way
        // out of the root). A directory that cannot be listed throws
        // std::filesystem::filesystem_error. Const but remembers found names.
        void refresh() const;
        void refresh(const Callback &callback) const;
        void refresh(const std::filesystem::path &relative_path, const Callback &callback) const;

        void forAll(const Callback &fn) const;

    private:
        std::filesystem::path m_root;
        mutable std::unordered_set<std::string> m_found;
    };

    // The UUID in the root record of a formatted prefix, read through a meta
    // allocator of its own; builds no fixture.
    std::uint64_t readFixtureUUID(std::shared_ptr<Prefix> prefix);

    // The two-way map of prefix names and fixture UUIDs: from every opened prefix
    // and from the files a scan finds. The two maps stay inverse to each other.
    class FixtureCatalog
    {
    public:
        // Reads the UUID from a formatted prefix's root record; throws when it cannot.
        using UUIDReader = std::function<std::uint64_t(std::shared_ptr<Prefix>)>;

        // Tries every name the prefix catalogue has found so far. The reader is the
        // fixture root record's unless a test gives its own.
        FixtureCatalog(PrefixCatalog &catalog, UUIDReader read_uuid = readFixtureUUID);

        // Records the name and UUID, replacing earlier entries of either.
        void add(const PrefixName &name, std::uint64_t uuid);

        // Records a prefix file not opened yet, when it holds a committed state whose
        // UUID no other name has; silently nothing when the file cannot be read as a
        // prefix. A copy of a prefix file (same UUID) keeps the first name.
        // Throws for a name outside the root. Const but fills the maps.
        void tryAdd(const std::string &name) const;

        // Rescans the root and tries every newly found name.
        void refresh() const;

        std::optional<std::uint64_t> getFixtureUUID(const std::string &name) const;
        std::optional<std::string> getPrefixName(std::uint64_t uuid) const;
        std::unordered_map<std::string, std::uint64_t> getData() const { return m_name_to_uuid; }

        // Forgets the name and removes its file, as PrefixCatalog::drop; a failed
        // removal leaves both maps unchanged.
        bool drop(const std::string &name, bool if_exists);

        // Throws PrefixNotFoundException "Prefix does not exist: " + name without a file.
        std::string getPrefixFileName(const std::string &name) const;

    private:
        PrefixCatalog &m_catalog;
        UUIDReader m_read_uuid;
        mutable std::unordered_map<std::string, std::uint64_t> m_name_to_uuid;
        mutable std::unordered_map<std::uint64_t, std::string> m_uuid_to_name;

        void record(const std::string &name, std::uint64_t uuid) const;
        void forget(const std::string &name);
    };

}
