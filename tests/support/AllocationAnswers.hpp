#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/exception/Exceptions.hpp"
#include "core/memory/Allocator.hpp"

namespace tvx::test
{

    // What an allocator answers for each address, one line each: the size of a
    // unit starting there (isAllocated and getAllocSize), and the unit around it
    // (findAllocation), refusals included. Two allocators over the same state give
    // equal lists.
    inline std::vector<std::string> allocationAnswers(const Allocator &allocator,
                                                      const std::vector<std::uint64_t> &probes)
    {
        std::vector<std::string> answers;
        for (const std::uint64_t address : probes) {
            std::uint64_t size = 0;
            std::string answer = allocator.isAllocated(address, &size) ? "start " + std::to_string(size) : "none";
            try {
                answer += ", size " + std::to_string(allocator.getAllocSize(address, 0));
            } catch (const BadAddressException &) {
                answer += ", size refused";
            }
            try {
                const auto unit = allocator.findAllocation(address);
                answer += ", in " + std::to_string(unit.m_address) + "+" + std::to_string(unit.m_size);
            } catch (const BadAddressException &) {
                answer += ", in none";
            }
            answers.push_back(answer);
        }
        return answers;
    }

}
