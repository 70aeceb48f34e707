#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/memory/swine_ptr.hpp"

namespace tvx
{

    class Fixture;

    // A short list of weak fixture references, distinct by object and in the
    // order added: the first one inline, the rest in a vector made only when a
    // second fixture comes. It never keeps a fixture alive. A template so that
    // it is instantiated where the fixture type is complete.
    template <typename F> class WeakFixtureVectorOf
    {
    public:
        using weak_ptr = weak_swine_ptr<F>;

        WeakFixtureVectorOf() = default;
        // Empty when the handle is empty.
        explicit WeakFixtureVectorOf(const swine_ptr<F> &fixture) : m_first(fixture) {}

        WeakFixtureVectorOf(WeakFixtureVectorOf &&) noexcept = default;
        WeakFixtureVectorOf &operator=(WeakFixtureVectorOf &&) noexcept = default;
        WeakFixtureVectorOf(const WeakFixtureVectorOf &) = delete;
        WeakFixtureVectorOf &operator=(const WeakFixtureVectorOf &) = delete;

        // Adds the handle's fixture unless it is in the list already. An empty
        // handle leaves an empty list empty; past the first entry it is kept as
        // one empty entry.
        void add(const swine_ptr<F> &fixture)
        {
            F *object = fixture.get();
            if (!m_first) {
                m_first = weak_ptr(fixture);
                return;
            }
            if (m_first.get() == object) {
                return;
            }
            if (!m_more) {
                m_more = std::make_unique<std::vector<weak_ptr>>();
            } else {
                for (const auto &entry : *m_more) {
                    if (entry.get() == object) {
                        return;
                    }
                }
            }
            m_more->emplace_back(fixture);
        }

        std::size_t size() const
        {
            if (!m_first) {
                return 0;
            }
            return 1 + (m_more ? m_more->size() : 0);
        }

        // A new weak reference to the entry. Throws std::out_of_range "Index out of range".
        weak_ptr operator[](std::size_t index) { return at(index); }
        // The stored entry itself.
        const weak_ptr &operator[](std::size_t index) const { return at(index); }

    private:
        weak_ptr m_first;
        std::unique_ptr<std::vector<weak_ptr>> m_more;

        const weak_ptr &at(std::size_t index) const
        {
            if (index >= size()) {
                throw std::out_of_range("Index out of range");
            }
            return index == 0 ? m_first : (*m_more)[index - 1];
        }
    };

    using WeakFixtureVector = WeakFixtureVectorOf<Fixture>;

}
