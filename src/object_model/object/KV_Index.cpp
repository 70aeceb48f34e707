/*
 * Builds a key-value index empty, from one entry or from a stored address and form, and compares
 * two by walking them in step.
 */
#include "object_model/object/KV_Index.hpp"

namespace tvx
{
    // The header declares this instantiation extern, so code using the base template links against
    // the one made here.
    template class MorphingBIndex<object_model::XValue, object_model::KV_Address, std::less<object_model::XValue>>;
}

namespace tvx::object_model
{

    KV_Index::KV_Index(Memspace &memspace) : KV_IndexBase(memspace, bindex::empty, SORTED_VECTOR_LIMIT) {}

    KV_Index::KV_Index(Memspace &memspace, const XValue &item)
        : KV_IndexBase(bindex::null_index, memspace, SORTED_VECTOR_LIMIT)
    {
        createNew<bindex::itty>(item);
    }

    KV_Index::KV_Index(std::pair<Memspace *, KV_Address> at, bindex::type form)
        : KV_IndexBase(*at.first, at.second, form, SORTED_VECTOR_LIMIT)
    {
    }

    bool KV_Index::operator==(const KV_Index &other) const
    {
        auto mine = beginJoin(1);
        auto theirs = other.beginJoin(1);
        for (; !mine.isEnd() && !theirs.isEnd(); ++mine, ++theirs) {
            if (!(*mine).equalTo(*theirs)) {
                return false;
            }
        }
        // Both must end together: an index that is only the beginning of the other is unequal.
        return mine.isEnd() && theirs.isEnd();
    }

    bool isEqual(const KV_Index *a, const KV_Index *b)
    {
        if (!a || !b) {
            return a == b;
        }
        return *a == *b;
    }

}
