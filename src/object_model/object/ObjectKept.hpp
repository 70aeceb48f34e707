#pragma once

#include <Python.h>

#include "object_model/object/Object.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{

    // Here rather than in Object.cpp for the attribute read to inline: a kept
    // value is handed out without a call. Every caller includes this header.
    inline PyObject *Object::tryGetKept(const std::pair<MemberID, bool> &field) const noexcept
    {
        const std::uint64_t address = vtypeless::getAddress();
        if (!m_reads.keepsFor(address) || field.first.isEmpty() || isDead() || !hasLiveFixture()) {
            return nullptr;
        }
        const auto &fixture = static_cast<const Fixture &>(*getMemspacePtr());
        if (fixture.isRefreshFlagged()) {
            return nullptr;
        }
        PyObject *kept = m_reads.find(MemberReads::keyOf(field.first), address, fixture.getReadsEpoch());
        return kept ? Py_NewRef(kept) : nullptr;
    }

}
