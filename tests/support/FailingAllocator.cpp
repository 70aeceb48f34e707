/*
 * Both allocation calls log the size, ask one shared countdown whether to refuse, and otherwise
 * pass the request on. The scope swaps this allocator into a memory space by calling its init
 * again, and swaps the first one back on destruction.
 */
#include "support/FailingAllocator.hpp"

#include "core/memory/Memspace.hpp"

namespace tvx::test
{

    // Spends passes first, then failures: failAfter(2, 1) lets two calls through, refuses the
    // third and forwards the fourth onwards. A pass is spent even if the target then gives no
    // value.
    bool FailingAllocator::fails()
    {
        if (m_passes > 0) {
            --m_passes;
            return false;
        }
        if (m_failures > 0) {
            --m_failures;
            return true;
        }
        return false;
    }

    std::optional<Allocator::Address> FailingAllocator::tryAlloc(std::uint64_t size, std::uint32_t slot_num,
                                                                 bool aligned, std::uint8_t realm_id,
                                                                 std::uint8_t locality)
    {
        // Logged before the decision, so refused requests appear in m_sizes too.
        m_sizes.push_back(size);
        if (fails()) {
            return std::nullopt;
        }
        return m_target->tryAlloc(size, slot_num, aligned, realm_id, locality);
    }

    std::optional<std::uint64_t> FailingAllocator::tryAllocUnique(std::uint64_t size, std::uint32_t slot_num,
                                                                  bool aligned, std::uint8_t realm_id,
                                                                  std::uint8_t locality)
    {
        m_sizes.push_back(size);
        if (fails()) {
            return std::nullopt;
        }
        return m_target->tryAllocUnique(size, slot_num, aligned, realm_id, locality);
    }

    FailingAllocatorScope::FailingAllocatorScope(Memspace &memspace)
        : m_memspace(memspace)
        , m_original(memspace.getAllocatorPtr())
        , m_failing(std::make_shared<FailingAllocator>(m_original))
    {
        m_memspace.init(m_memspace.getPrefixPtr(), m_failing);
    }

    FailingAllocatorScope::~FailingAllocatorScope() { m_memspace.init(m_memspace.getPrefixPtr(), m_original); }

}
