#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "core/collections/vector/LimitedMatrix.hpp"

namespace tvx
{

    // Keeps a LimitedMatrix of items converted from a persistent matrix M. M
    // offers begin()/end() over its set items (an iterator with getPosition()
    // and operator*), getItemCount() and get(position); the adapter A turns
    // (position, stored item) into an I. Items that change in the source at
    // positions already held are seen only through reload. No locks.
    template <typename M, typename I, typename A> class LimitedMatrixCache
    {
    public:
        using Position = std::pair<unsigned int, unsigned int>;

        // Loads every set item of the source. An exception from the adapter or
        // the callback stops the load at that item; the items before it stay.
        LimitedMatrixCache(const M &source, A adapter, std::function<void(const I &)> callback = {})
            : m_source(&source)
            , m_adapter(std::move(adapter))
            , m_callback(std::move(callback))
        {
            for (auto it = m_source->begin(), end = m_source->end(); it != end; ++it) {
                add(it.getPosition(), *it);
            }
        }

        LimitedMatrixCache(const LimitedMatrixCache &) = delete;
        LimitedMatrixCache &operator=(const LimitedMatrixCache &) = delete;

        // Adds the source's items not held yet; returns at once when the counts
        // agree (the source never loses items). True when any item was added.
        bool refresh()
        {
            if (m_matrix.getItemCount() == m_source->getItemCount()) {
                return false;
            }
            bool added = false;
            for (auto it = m_source->begin(), end = m_source->end(); it != end; ++it) {
                const Position position = it.getPosition();
                if (m_matrix.tryGet(position)) {
                    continue;
                }
                add(position, *it);
                added = true;
            }
            return added;
        }

        // Re-reads one item, replacing the held one; the source's error when the
        // position is not set there, with the cache unchanged.
        void reload(Position position) { add(position, m_source->get(position)); }

        const I *tryGet(Position position) const { return m_matrix.tryGet(position); }
        const LimitedMatrix<I> &getMatrix() const { return m_matrix; }

        // Set after construction; the owner clears it when it has refreshed and
        // sets it again when it detaches from storage.
        bool isRefreshNeeded() const { return m_refresh_needed; }
        void setRefreshNeeded(bool needed) { m_refresh_needed = needed; }

    private:
        LimitedMatrix<I> m_matrix;
        const M *m_source;
        A m_adapter;
        std::function<void(const I &)> m_callback;
        bool m_refresh_needed = true;

        template <typename Stored> void add(Position position, const Stored &stored)
        {
            I item = m_adapter(position, stored);
            if (m_callback) {
                m_callback(item);
            }
            m_matrix.set(position, std::move(item));
        }
    };

}
