/*
 * Keeps a MemberID's two pairs in fidelity order on assignment, and prints them through its
 * iterator, which leaves out a second pair that is absent.
 */
#include "object_model/class/MemberID.hpp"

#include <ostream>
#include <stdexcept>

namespace tvx::object_model
{

    void MemberID::throwFidelityNotFound() { throw std::runtime_error("MemberID::get: fidelity not found"); }

    void MemberID::assign(FieldID field_id, std::uint32_t fidelity)
    {
        if (m_first.first.isNull()) {
            m_first = {field_id, fidelity};
            return;
        }
        m_second = {field_id, fidelity};
        // Strictly smaller, so on equal fidelities the earlier pair stays first; fidelity 0
        // followed by 2 ends as 2, 0.
        if (m_first.second < fidelity) {
            std::swap(m_first, m_second);
        }
    }

    std::ostream &operator<<(std::ostream &out, const MemberID &member_id)
    {
        out << "MemberID(";
        const char *separator = "";
        for (const auto &[field_id, fidelity] : member_id) {
            out << separator << "{ID: " << field_id << ", Fidelity: " << fidelity << "}";
            separator = ", ";
        }
        return out << ")";
    }

}
