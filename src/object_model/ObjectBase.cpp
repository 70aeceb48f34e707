/*
 * Carries out the steps of ObjectBase that reach into the language cache, the atomic section, the
 * allocator and the memory space's handle lists. In a move, the wrapper goes first and the section
 * entry second, both before the old storage is freed; relist follows once the surviving instance
 * has taken the copy's handle.
 */
#include "object_model/ObjectBase.hpp"

#include <algorithm>

#include "core/exception/Exceptions.hpp"
#include "core/memory/MetaAllocator.hpp"
#include "object_model/LangCache.hpp"
#include "workspace/AtomicContext.hpp"

namespace tvx::object_base_detail
{

    void moveLangObject(Fixture &source, Fixture &target, std::uint64_t from, std::uint64_t to)
    {
        target.getLangCache().moveFrom(source.getLangCache(), from, to);
    }

    void moveAtomicEntry(Fixture &source, Fixture &target, std::uint64_t from, std::uint64_t to)
    {
        AtomicContext *into = target.tryGetAtomicContext();
        // Without a section in the target, the source's entry stays where it is.
        if (!into) {
            return;
        }
        if (AtomicContext *out = source.tryGetAtomicContext()) {
            into->moveFrom(*out, &source, from, &target, to);
        }
    }

    void beginModify(Memspace *memspace, std::uint64_t address, PyObject *wrapper)
    {
        if (!AtomicContext::isMutatingApiAtomicOwner()) {
            return;
        }
        // The strong reference is held until add returns, so the fixture cannot go away in
        // between.
        const swine_ptr<Fixture> fixture = fixture_link::tryLock(memspace);
        if (!fixture) {
            return;
        }
        if (AtomicContext *context = fixture->tryGetAtomicContext()) {
            context->add(fixture.get(), address, wrapper);
        }
    }

    bool isLiveAllocation(Fixture &fixture, std::uint64_t address, std::uint8_t realm, std::uint64_t &size)
    {
        // The freed check runs only for a valid address; size is meaningful only when the result
        // is true.
        try {
            // A record deleted inside an open section keeps its allocation until
            // the section ends: no record lives there meanwhile.
            return fixture.isAddressValid(address, realm, &size) &&
                   !fixture.getMetaAllocator().isFreedInSection(address);
        } catch (const BadAddressException &) {
            return false;
        }
    }

    void relist(Memspace &memspace, const vtypeless *from, vtypeless *to)
    {
        // Both lists hold handle pointers, so an entry left behind would dangle once the old
        // handle is destroyed.
        memspace.getModified().replace(from, to);
        memspace.getFlushList().replace(from, to);
    }

    void unlist(Memspace &memspace, const vtypeless *ptr)
    {
        memspace.getModified().eraseLatest(ptr);
    }

}
