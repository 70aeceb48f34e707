#include <algorithm>
#include <iterator>
#include <memory>

#include "bindings/python/PyToolkit.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/tags/TagIndex.hpp"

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
        auto it = m_constructor_tags.find(memo);
        if (it == m_constructor_tags.end()) {
            return;
        }
        const ConstructorTags given = std::move(it->second);
        m_constructor_tags.erase(it);
        --s_constructor_tag_entries;
        // Without its record nothing of it was applied: its changes wait on a slot.
        if (!python::PyToolkit::hasMemoInstance(memo)) {
            return;
        }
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

}
