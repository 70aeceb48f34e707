/*
 * Builds the text forms of the index's items and block header. Streaming an item and printing a
 * compressed one through its header both end in REL_Item::toString, so they give the same text.
 */
#include "core/storage/REL_Item.hpp"

#include <ostream>
#include <sstream>

namespace tvx
{

    std::string REL_Item::toString() const
    {
        std::ostringstream out;
        out << "REL_Item(" << m_rel_page_num << ", " << m_storage_page_num << ")";
        return out.str();
    }

    std::ostream &operator<<(std::ostream &out, const REL_Item &item)
    {
        return out << item.toString();
    }

    std::string REL_CompressedItem::toString() const
    {
        std::ostringstream out;
        out << "REL_CompressedItem{ rel_page_num=" << m_rel_page_num << ", storage_page_num=" << m_storage_page_num
            << " }";
        return out.str();
    }

    std::string REL_IndexTypes::BlockHeader::toString() const
    {
        std::ostringstream out;
        // The number printed is the upper half shared by the block's relative numbers, not a whole
        // page number.
        out << "BlockHeader{ first_page_num=" << m_high << " }";
        return out.str();
    }

    std::string REL_IndexTypes::BlockHeader::toString(const REL_CompressedItem &item) const
    {
        return uncompress(item).toString();
    }

}
