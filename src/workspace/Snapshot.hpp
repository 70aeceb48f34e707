#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"

namespace tvx
{

    class Fixture;
    class LangCache;
    class PrefixName;
    class ProcessTimer;

    // What resolves fixtures by prefix UUID or name: the workspace (its head
    // state) and its read-only views.
    class Snapshot : public std::enable_shared_from_this<Snapshot>
    {
    public:
        virtual ~Snapshot();

        virtual bool hasFixture(const PrefixName &name) const = 0;
        // Empty when not found.
        virtual swine_ptr<Fixture> tryGetFixture(const PrefixName &name,
                                                 std::optional<AccessType> access_type = {}) = 0;
        virtual swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access_type = {}) = 0;
        virtual swine_ptr<Fixture> getCurrentFixture() = 0;
        virtual swine_ptr<Fixture> tryFindFixture(const PrefixName &name) const = 0;
        virtual bool close(const PrefixName &name) = 0;
        virtual void close(bool flag, ProcessTimer *timer = nullptr) = 0;
        virtual std::shared_ptr<LangCache> getLangCache() const = 0;
        virtual bool isMutable() const = 0;
        virtual const Snapshot &getHeadWorkspace() const;
        virtual std::optional<AccessType> tryGetAccessType() const;
        virtual std::size_t size() const = 0;

        // InputException "Prefix: " + UUID + " not found" when there is none.
        swine_ptr<Fixture> getFixture(std::uint64_t uuid, std::optional<AccessType> access_type = {});
        // InputException "Prefix: " + name + " not found" when there is none.
        swine_ptr<Fixture> getFixture(const PrefixName &name, std::optional<AccessType> access_type = {});
        // InputException "Prefix with name " + name + " not found" when there is none.
        swine_ptr<Fixture> findFixture(const PrefixName &name) const;
    };

    // For read/write, whether the fixture is read/write; any other type passes.
    bool checkAccessType(const Fixture &fixture, AccessType access_type);
    bool checkAccessType(const Fixture &fixture, std::optional<AccessType> access_type);
    // AccessTypeException "Unable to update the read-only prefix: " + prefix name.
    void assureAccessType(const Fixture &fixture, std::optional<AccessType> access_type);

}
