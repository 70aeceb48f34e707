// A query result's byte form as a caller passes it back (ObjectIterable::deserialize):
// the prefix UUID, the null flag, the kind and its query form, the slice. Read
// against a prefix of a workspace; the first byte says whether the UUID field is
// replaced by that prefix's own (so that seeds outlive the prefix that wrote them).
// A result that decodes is written again and walked a few steps.
#include <Python.h>

#include <cstring>
#include <memory>

#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "fuzz/fuzz_util.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/ObjectIterator.hpp"
#include "support/ObjectModelWorkspace.hpp"
#include "workspace/Fixture.hpp"

TVX_FUZZ_TARGET(object_iterable)

namespace
{
    using namespace tvx;
    using namespace tvx::object_model;

    class InterpreterLock
    {
    public:
        InterpreterLock() : m_state((tvx::fuzz::startInterpreter(), PyGILState_Ensure())) {}
        ~InterpreterLock() { PyGILState_Release(m_state); }
        InterpreterLock(const InterpreterLock &) = delete;
        InterpreterLock &operator=(const InterpreterLock &) = delete;

    private:
        PyGILState_STATE m_state;
    };

    // One prefix, kept for the process: never closed nor destroyed, since the
    // interpreter may be gone by the time static objects are.
    const swine_ptr<Fixture> &prefix()
    {
        static auto *workspace = new test::ObjectModelWorkspace();
        static const auto *fixture = new swine_ptr<Fixture>(workspace->open("q"));
        return *fixture;
    }

    void fuzzOne(const std::uint8_t *data, std::size_t size)
    {
        if (size == 0) {
            return;
        }
        const InterpreterLock lock;
        const swine_ptr<Fixture> &fixture = prefix();
        const auto *begin = reinterpret_cast<const std::byte *>(data + 1);
        serial::Buffer bytes(begin, begin + size - 1);
        if (data[0] % 2 == 0 && bytes.size() >= 8) {
            const std::uint64_t uuid = fixture->getUUID();
            std::memcpy(bytes.data(), &uuid, 8);
        }
        auto at = bytes.cbegin();
        auto iterable = ObjectIterable::deserialize(fixture, at, bytes.cend());
        tvx::fuzz::check(iterable != nullptr && at <= bytes.cend(), "a result inside the bytes");
        serial::Buffer again;
        iterable->serialize(again);
        auto iterator = iterable->iter();
        for (int i = 0; i < 8; ++i) {
            if (!iterator->next()) {
                break;
            }
        }
    }

    std::vector<tvx::fuzz::Bytes> fuzzSeeds()
    {
        const InterpreterLock lock;
        const swine_ptr<Fixture> &fixture = prefix();
        const std::vector<UniqueAddress> keys {UniqueAddress((5ull << 14) | 1), UniqueAddress((9ull << 14) | 2)};
        auto query = [&] {
            return std::make_unique<FT_FixedKeyIterator<UniqueAddress>>(keys.data(), keys.data() + keys.size(), -1);
        };
        std::vector<tvx::fuzz::Bytes> seeds;
        const ObjectIterable plain(fixture, query());
        const ObjectIterable sliced(plain, SliceDef {1, 5, 2});
        for (const ObjectIterable *iterable : {&plain, &sliced}) {
            serial::Buffer out;
            iterable->serialize(out);
            tvx::fuzz::Bytes seed {0};
            tvx::fuzz::append(seed, out.data(), out.size());
            seeds.push_back(seed);
        }
        return seeds;
    }
}
