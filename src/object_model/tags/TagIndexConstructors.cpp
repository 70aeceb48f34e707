#include <algorithm>
#include <iterator>
#include <memory>

#include "bindings/python/PyToolkit.hpp"
#include "core/exception/Exceptions.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{

    void TagIndex::leaveConstructorOutOfTurn(ObjectPtr memo)
    {
        auto it = std::find(s_constructing.rbegin(), s_constructing.rend(), memo);
        if (it != s_constructing.rend()) {
            s_constructing.erase(std::next(it).base());
        }
    }

    TagIndex::ConstructorTags *TagIndex::constructorTagsOf(ObjectPtr memo)
    {
        if (s_constructing.empty() ||
            std::find(s_constructing.begin(), s_constructing.end(), memo) == s_constructing.end()) {
            return nullptr;
        }
        const auto [it, inserted] = m_constructor_tags.try_emplace(memo);
        s_constructor_tag_entries += inserted ? 1 : 0;
        return &it->second;
    }

    void TagIndex::forgetConstructorTags(ObjectPtr memo) { s_constructor_tag_entries -= m_constructor_tags.erase(memo); }

    void TagIndex::takeBackConstructorTags(ObjectPtr memo)
    {
        // Given no tags, it may still hold type tags: asked for at its first
        // object reference, or given at materialized(), and applied by a flush.
        ConstructorTags given;
        if (auto it = m_constructor_tags.find(memo); it != m_constructor_tags.end()) {
            given = std::move(it->second);
            m_constructor_tags.erase(it);
            --s_constructor_tag_entries;
        }
        // Without its record nothing of it was applied: its changes wait on a slot.
        if (!python::PyToolkit::hasMemoInstance(memo)) {
            return;
        }
        // Nothing applied nor buffered for it: no flush.
        if (given.m_short.empty() && given.m_long.empty() && !python::PyToolkit::hasTagRefs(memo)) {
            const UniqueAddress address(python::PyToolkit::getMemoUniqueAddress(memo));
            if (!isPendingUpdate(address) && m_asked_type_tags.count(address.getValue()) == 0) {
                return;
            }
        }
        removeConstructorTags(memo, given);
        if (const std::size_t depth = sectionDepth()) {
            m_taken_back.push_back({depth, HeldObject::fromBorrowed(memo), std::move(given)});
            follow();
        }
    }

    void TagIndex::removeConstructorTags(ObjectPtr memo, const ConstructorTags &given)
    {
        const auto value = valueOf(memo);
        // Its type tags too, buffered or applied, as when an unheld object loses
        // its last tag (onValueRemoved).
        const std::shared_ptr<Class> type = python::PyToolkit::getMemoType(memo);
        for (const Class *each = type.get(); each; each = each->getBaseClassPtr()) {
            getBatchOperationTypes()->removeTag(value, TagAddress(std::uint64_t(each->getAddress())));
        }
        for (const ShortTagT key : given.m_short) {
            getBatchOperationShort()->removeTag(value, key);
        }
        for (const LongTagT &key : given.m_long) {
            getBatchOperationLong()->removeTag(value, key);
        }
        onDirty();
        flush();
    }

    void TagIndex::keepTypeTagsGivenInSection(UniqueAddress object, std::shared_ptr<Class> type)
    {
        if (const std::size_t depth = sectionDepth()) {
            m_given_in_section.push_back({depth, object, std::move(type)});
            follow();
        }
    }

    bool TagIndex::giveTypeTagsAgain(const GivenInSection &given)
    {
        swine_ptr<Fixture> fixture = m_fixture.try_lock();
        if (!fixture) {
            return false;
        }
        const UniqueAddress address = given.m_object;
        // A record made inside the cancelled section went with it.
        try {
            if (Object::tryUnloadStem(fixture, address.getAddress(), address.getInstanceId()).isNull()) {
                return false;
            }
        } catch (const BadAddressException &) {
            return false;
        }
        auto cached = fixture->getLangCache().get(address.getAddress());
        PyObject *memo = cached.get();
        if (!memo || !python::PyToolkit::hasMemoInstance(memo) || python::PyToolkit::isMemoDead(memo) ||
            python::PyToolkit::getMemoUniqueAddress(memo) != address.getValue()) {
            return false;
        }
        addTypeTags(memo, address, *given.m_type);
        return true;
    }

    std::size_t TagIndex::sectionDepth() const
    {
        const swine_ptr<Fixture> fixture = m_fixture.try_lock();
        return fixture ? fixture->getAtomicContextDepth() : 0;
    }

    bool TagIndex::redoTakeBack(const TakenBack &taken)
    {
        PyObject *memo = taken.m_object.get();
        swine_ptr<Fixture> fixture = m_fixture.try_lock();
        if (!fixture || !python::PyToolkit::hasMemoInstance(memo)) {
            return false;
        }
        // A record made inside the cancelled section went with it.
        const UniqueAddress address(python::PyToolkit::getMemoUniqueAddress(memo));
        try {
            if (Object::tryUnloadStem(fixture, address.getAddress(), address.getInstanceId()).isNull()) {
                return false;
            }
        } catch (const BadAddressException &) {
            return false;
        }
        // The object is refused (dead) by now: a flush drops the changes of dead
        // objects, but for this one's.
        struct Retaking
        {
            std::uint64_t &m_address;
            ~Retaking() { m_address = 0; }
        } retaking {m_retaking};
        m_retaking = address.getValue();
        removeConstructorTags(memo, taken.m_given);
        return true;
    }

    void TagIndex::onSectionCancelled()
    {
        // The rollback took the fixture out of the section and of every one
        // inside it (ended first by an enclosing one's cancel): what was kept
        // deeper came back with it.
        const std::size_t depth = sectionDepth();
        std::vector<TakenBack> brought_back;
        for (auto it = m_taken_back.begin(); it != m_taken_back.end();) {
            if (it->m_depth > depth) {
                brought_back.push_back(std::move(*it));
                it = m_taken_back.erase(it);
            } else {
                ++it;
            }
        }
        for (TakenBack &taken : brought_back) {
            bool redone = false;
            try {
                redone = redoTakeBack(taken);
            } catch (...) {
                // The cancel has happened; what cannot be taken back again stays
                // as the rollback left it.
            }
            if (redone && depth > 0) {
                taken.m_depth = depth;
                m_taken_back.push_back(std::move(taken));
            }
        }
        std::vector<GivenInSection> given_back;
        for (auto it = m_given_in_section.begin(); it != m_given_in_section.end();) {
            if (it->m_depth > depth) {
                given_back.push_back(std::move(*it));
                it = m_given_in_section.erase(it);
            } else {
                ++it;
            }
        }
        for (GivenInSection &given : given_back) {
            bool redone = false;
            try {
                redone = giveTypeTagsAgain(given);
            } catch (...) {
                // As for a take-back: what cannot be given again stays as rolled back.
            }
            if (redone && depth > 0) {
                given.m_depth = depth;
                m_given_in_section.push_back(std::move(given));
            }
        }
        // The redo's flush may have stopped following (nothing was kept then).
        m_taken_back.empty() && m_given_in_section.empty() ? unfollowIfIdle() : follow();
    }

}
