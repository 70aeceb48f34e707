#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <ostream>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace tvx::test
{

    // A posting list the test can change between a detach and the next use, as a flush
    // would: every model leaf over it sees the new keys once it re-attaches.
    using ModelList = std::shared_ptr<std::vector<std::uint64_t>>;

    inline ModelList makeList(std::vector<std::uint64_t> keys)
    {
        std::sort(keys.begin(), keys.end());
        return std::make_shared<std::vector<std::uint64_t>>(std::move(keys));
    }

    // A leaf over a sorted vector of keys (duplicates allowed) that behaves as the index
    // leaves do: ++ up, -- down, next down, join clears the end, peek looks at the keys
    // still ahead, limitBy is exclusive, detach keeps the key and re-joins on next use.
    // Written as a fixed-key payload, so that it reads back; serial type 1 or 6.
    class ModelKeyIterator : public FT_Iterator<UniqueAddress>
    {
    public:
        using FT_Iterator::getKey;

        ModelKeyIterator(ModelList list, int direction, std::uint16_t serial_type = 6)
            : m_list(std::move(list))
            , m_direction(direction)
            , m_serial_type(serial_type)
        {
            m_pos = direction > 0 ? 0 : static_cast<std::ptrdiff_t>(keys().size()) - 1;
        }

        bool isEnd() const override
        {
            attach();
            return endAt(m_pos);
        }
        void next(void *out) override
        {
            attach();
            if (out) {
                const UniqueAddress key = getKey();
                std::memcpy(out, &key, sizeof(key));
            }
            --(*this);
        }
        const std::type_info &typeId() const override { return typeid(ModelKeyIterator); }
        std::ostream &dump(std::ostream &os) const override { return os << "MODEL[" << keys().size() << "]"; }
        void getSignature(std::vector<std::byte> &signature) const override { serial::getSignature(*this, signature); }
        double compareToImpl(const FT_IteratorBase &other) const override
        {
            const auto *model = dynamic_cast<const ModelKeyIterator *>(&other);
            return model && model->m_list == m_list ? 0.0 : 1.0;
        }
        UniqueAddress getKey() const override
        {
            attach();
            return UniqueAddress(keys()[static_cast<std::size_t>(m_pos)]);
        }
        void operator++() override
        {
            attach();
            if (m_pos < size()) {
                ++m_pos;
            }
        }
        void operator--() override
        {
            attach();
            if (m_pos >= 0) {
                --m_pos;
            }
        }
        bool join(UniqueAddress key, int direction) override
        {
            attach();
            joinAt(key.getValue(), direction);
            return !endAt(m_pos);
        }
        void joinBound(UniqueAddress key) override { joinAt(key.getValue(), -m_direction); }
        std::optional<UniqueAddress> peek(UniqueAddress key) const override
        {
            attach();
            std::optional<UniqueAddress> best;
            const std::ptrdiff_t lo = m_direction > 0 ? m_pos : 0;
            const std::ptrdiff_t hi = m_direction > 0 ? size() : m_pos + 1;
            for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(lo, 0); i < std::min(hi, size()); ++i) {
                if (!endAt(i) && keys()[i] <= key.getValue()) {
                    best = UniqueAddress(keys()[i]);
                }
            }
            return best;
        }
        bool isNextKeyDuplicated() const override
        {
            attach();
            const std::ptrdiff_t ahead = m_direction > 0 ? m_pos + 1 : m_pos - 1;
            return !endAt(m_pos) && !endAt(ahead) && keys()[ahead] == keys()[m_pos];
        }
        std::unique_ptr<FT_Iterator> beginTyped(int direction) const override
        {
            auto copy = std::make_unique<ModelKeyIterator>(m_list, direction, m_serial_type);
            return copy;
        }
        bool limitBy(UniqueAddress key) override
        {
            attach();
            m_limit = key.getValue();
            return !endAt(m_pos);
        }
        void stop() override
        {
            attach();
            m_pos = -1;
        }
        void detach() override
        {
            if (m_detached) {
                return;
            }
            ++m_detach_count;
            m_saved.reset();
            if (!endAt(m_pos)) {
                m_saved = keys()[static_cast<std::size_t>(m_pos)];
            }
            m_detached = true;
        }
        std::uint16_t getSerialTypeId() const override { return m_serial_type; }
        void serializeFTIterator(serial::Buffer &out) const override
        {
            serial::write(out, static_cast<std::uint64_t>(10));
            serial::write(out, static_cast<std::int8_t>(m_direction));
            serial::write(out, static_cast<std::uint32_t>(keys().size()));
            for (const std::uint64_t key : keys()) {
                serial::write(out, key);
            }
        }

        int m_detach_count = 0;

    private:
        ModelList m_list;
        const int m_direction;
        const std::uint16_t m_serial_type;
        mutable std::ptrdiff_t m_pos = 0;
        mutable bool m_detached = false;
        mutable std::optional<std::uint64_t> m_saved;
        std::optional<std::uint64_t> m_limit;

        const std::vector<std::uint64_t> &keys() const { return *m_list; }
        std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(keys().size()); }
        bool endAt(std::ptrdiff_t i) const
        {
            if (i < 0 || i >= size()) {
                return true;
            }
            if (m_limit) {
                return m_direction > 0 ? keys()[i] >= *m_limit : keys()[i] <= *m_limit;
            }
            return false;
        }
        void joinAt(std::uint64_t key, int direction) const
        {
            const auto &k = keys();
            if (direction > 0) {
                m_pos = std::lower_bound(k.begin(), k.end(), key) - k.begin();
            } else {
                m_pos = (std::upper_bound(k.begin(), k.end(), key) - k.begin()) - 1;
            }
        }
        void attach() const
        {
            if (!m_detached) {
                return;
            }
            m_detached = false;
            if (!m_saved) {
                m_pos = -1;
                return;
            }
            joinAt(*m_saved, m_direction);
        }
    };

    inline std::unique_ptr<FT_Iterator<UniqueAddress>> model(ModelList list, int direction)
    {
        return std::make_unique<ModelKeyIterator>(std::move(list), direction);
    }

    inline std::unique_ptr<FT_Iterator<UniqueAddress>> model(std::vector<std::uint64_t> keys, int direction)
    {
        return model(makeList(std::move(keys)), direction);
    }

    // Every key of the query from where it stands, through next() or the step of its
    // direction.
    inline std::vector<std::uint64_t> drain(FT_Iterator<UniqueAddress> &it, int step = 0)
    {
        std::vector<std::uint64_t> out;
        while (!it.isEnd()) {
            out.push_back(it.getKey().getValue());
            if (step > 0) {
                ++it;
            } else if (step < 0) {
                --it;
            } else {
                UniqueAddress key;
                it.next(&key);
            }
        }
        return out;
    }

    // Stands for a flush between detach and resume: `changes` random adds or drops of
    // keys in [1, range] in every list.
    template <typename Random>
    void changeLists(std::vector<ModelList> &lists, Random &rng, int changes, std::uint64_t range)
    {
        for (auto &l : lists) {
            std::set<std::uint64_t> keys(l->begin(), l->end());
            for (int i = 0; i < changes; ++i) {
                const std::uint64_t k = rng() % range + 1;
                if (rng() % 2) {
                    keys.insert(k);
                } else {
                    keys.erase(k);
                }
            }
            *l = std::vector<std::uint64_t>(keys.begin(), keys.end());
        }
    }

    // The keys of `expected` (in iteration order) from `at` on, in the given direction.
    inline std::vector<std::uint64_t> keysFrom(const std::vector<std::uint64_t> &expected, std::uint64_t at,
                                               int direction)
    {
        std::vector<std::uint64_t> result;
        for (std::uint64_t k : expected) {
            if (direction > 0 ? k >= at : k <= at) {
                result.push_back(k);
            }
        }
        return result;
    }

    // `count` sorted lists of distinct keys in [1, range]; list m draws its size from
    // [0, first_max] for the first list and [0, other_max] for the others.
    template <typename Random>
    std::vector<ModelList> randomLists(Random &rng, std::size_t count, std::size_t first_max, std::size_t other_max,
                                       std::uint64_t range)
    {
        std::vector<ModelList> lists;
        for (std::size_t m = 0; m < count; ++m) {
            std::set<std::uint64_t> keys;
            const std::size_t n = std::uniform_int_distribution<std::size_t>(0, m == 0 ? first_max : other_max)(rng);
            for (std::size_t i = 0; i < n; ++i) {
                keys.insert(rng() % range + 1);
            }
            lists.push_back(makeList(std::vector<std::uint64_t>(keys.begin(), keys.end())));
        }
        return lists;
    }

    // Ascending keys in the order an iterator of `direction` yields them.
    inline std::vector<std::uint64_t> inDirection(std::vector<std::uint64_t> keys, int direction)
    {
        if (direction <= 0) {
            std::reverse(keys.begin(), keys.end());
        }
        return keys;
    }

    // Up to four random seeks ahead of the current key: each lands on the first
    // expected key at or past its target, or ends the iterator when there is none.
    template <typename Random>
    void expectSeeks(FT_Iterator<UniqueAddress> &it, const std::vector<std::uint64_t> &expected, int direction,
                     Random &rng)
    {
        for (int seek = 0; seek < 4 && !it.isEnd(); ++seek) {
            const std::uint64_t k = it.getKey().getValue();
            const std::uint64_t target = direction > 0 ? k + rng() % 50 : k - std::min<std::uint64_t>(k, rng() % 50);
            const bool found = it.join(UniqueAddress(target), direction);
            auto bound = std::find_if(expected.begin(), expected.end(),
                                      [&](std::uint64_t e) { return direction > 0 ? e >= target : e <= target; });
            ASSERT_EQ(found, bound != expected.end()) << "seek to " << target;
            if (found) {
                ASSERT_EQ(it.getKey().getValue(), *bound);
            }
        }
    }
}
