#pragma once

#include <cstdint>

#include "core/memory/swine_ptr.hpp"
#include "core/serialization/Base.hpp"
#include "core/vspace/v_object.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"

namespace tvx::test
{

#pragma pack(push, 1)
    // One stored number: the smallest record a prefix test can write and read back.
    struct o_sample : o_fixed<o_sample>
    {
        std::uint64_t m_value;
        explicit o_sample(std::uint64_t value) : m_value(value) {}
        static constexpr std::size_t measure(std::uint64_t = 0) { return sizeof(o_sample); }
    };
#pragma pack(pop)

    // A new record holding `value`, written under the fixture's lock; its address.
    inline std::uint64_t writeSample(const swine_ptr<Fixture> &fixture, std::uint64_t value)
    {
        FixtureLock lock(fixture);
        v_object<o_sample> record(*lock, value);
        return record.getAddress();
    }

    inline void setSample(const swine_ptr<Fixture> &fixture, std::uint64_t address, std::uint64_t value)
    {
        FixtureLock lock(fixture);
        v_object<o_sample> record(mptr(*lock, address));
        record.modify().m_value = value;
    }

    inline std::uint64_t readSample(Fixture &fixture, std::uint64_t address)
    {
        v_object<o_sample> record(mptr(fixture, address));
        return record->m_value;
    }

}
