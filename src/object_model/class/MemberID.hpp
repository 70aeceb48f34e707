#pragma once

#include <cstdint>
#include <iosfwd>
#include <utility>

#include "object_model/class/FieldID.hpp"

namespace tvx::object_model
{

    // The one or two locations of one field name, each (FieldID, fidelity); the
    // pair of larger fidelity first. Empty when the first FieldID is 0; the second
    // pair is present when its FieldID is not 0.
    class MemberID
    {
    public:
        using Pair = std::pair<FieldID, std::uint32_t>;
        static constexpr std::uint32_t NO_FIDELITY = 0xFFFFFFFF;

        MemberID() = default;
        MemberID(FieldID field_id, std::uint32_t fidelity) { assign(field_id, fidelity); }

        bool isEmpty() const { return m_first.first.isNull(); }
        const Pair &first() const { return m_first; }
        const Pair &second() const { return m_second; }

        // std::runtime_error "MemberID::get: fidelity not found" when neither pair has it.
        // Inline: every assignment and read of a field asks.
        FieldID &get(std::uint32_t fidelity)
        {
            return const_cast<FieldID &>(static_cast<const MemberID &>(*this).get(fidelity));
        }
        const FieldID &get(std::uint32_t fidelity) const
        {
            if (m_first.second == fidelity) {
                return m_first.first;
            }
            if (!m_second.first.isNull() && m_second.second == fidelity) {
                return m_second.first;
            }
            throwFidelityNotFound();
        }
        // The null FieldID instead of the failure.
        FieldID tryGet(std::uint32_t fidelity) const
        {
            if (m_first.second == fidelity) {
                return m_first.first;
            }
            if (!m_second.first.isNull() && m_second.second == fidelity) {
                return m_second.first;
            }
            return {};
        }

        // Into the first pair when empty, else as the second (replacing one); the
        // pairs then swap when the first has the smaller fidelity.
        void assign(FieldID field_id, std::uint32_t fidelity);

        // The first pair, then the second when present.
        class const_iterator
        {
        public:
            const_iterator(const MemberID &member_id, unsigned position) : m_member_id(&member_id), m_position(position)
            {
            }
            const Pair &operator*() const { return m_position == 0 ? m_member_id->m_first : m_member_id->m_second; }
            const Pair *operator->() const { return &**this; }
            const_iterator &operator++()
            {
                ++m_position;
                return *this;
            }
            bool operator==(const const_iterator &other) const { return m_position == other.m_position; }
            bool operator!=(const const_iterator &other) const { return m_position != other.m_position; }

        private:
            const MemberID *m_member_id;
            unsigned m_position;
        };

        const_iterator begin() const { return const_iterator(*this, 0); }
        const_iterator end() const { return const_iterator(*this, m_second.first.isNull() ? 1 : 2); }

    private:
        [[noreturn]] static void throwFidelityNotFound();

        Pair m_first {FieldID(), NO_FIDELITY};
        Pair m_second {FieldID(), NO_FIDELITY};
    };

    static_assert(sizeof(MemberID) == 16);

    // "MemberID({ID: 0/0, Fidelity: 2}, {ID: 1/0, Fidelity: 0})".
    std::ostream &operator<<(std::ostream &out, const MemberID &member_id);

}
