#include "core/memory/PointerList.hpp"

#include <algorithm>
#include <new>

#include "core/vspace/vtypeless.hpp"

namespace tvx
{

    namespace
    {
        // Links freed on a thread are kept for its next listings: a commit frees
        // one per handle it listed, and the next transaction lists as many again.
        struct SpareLinks
        {
            static constexpr std::size_t CAPACITY = 4096;

            std::vector<void *> m_free;

            ~SpareLinks();
        };

        // Set once the thread's spares are gone: links that die later (handles in
        // objects destroyed after them) are freed at once.
        thread_local bool t_spares_gone = false;
        thread_local SpareLinks t_spares;

        SpareLinks::~SpareLinks()
        {
            t_spares_gone = true;
            for (void *at : m_free) {
                ::operator delete(at);
            }
        }

        PointerLink *makeLink(vtypeless *ptr)
        {
            void *at = nullptr;
            if (!t_spares_gone && !t_spares.m_free.empty()) {
                at = t_spares.m_free.back();
                t_spares.m_free.pop_back();
            } else {
                at = ::operator new(sizeof(PointerLink));
            }
            // The pointer's own reference and the entry's; no other thread sees it yet.
            return new (at) PointerLink {ptr, 2};
        }

        void freeLink(PointerLink *link) noexcept
        {
            link->~PointerLink();
            if (!t_spares_gone && t_spares.m_free.size() < SpareLinks::CAPACITY) {
                try {
                    t_spares.m_free.push_back(link);
                    return;
                } catch (...) {
                }
            }
            ::operator delete(link);
        }

        PointerLink *share(PointerLink *link)
        {
            if (link) {
                link->m_refs.fetch_add(1, std::memory_order_relaxed);
            }
            return link;
        }

        // A holder that sees itself the last one frees without an atomic step:
        // references are only added by holders, so none can come meanwhile.
        void drop(PointerLink *link) noexcept
        {
            if (!link) {
                return;
            }
            if (link->m_refs.load(std::memory_order_acquire) == 1) {
                freeLink(link);
            } else {
                PointerLink::release(link);
            }
        }
    }

    void vtypeless::unlink() noexcept
    {
        m_link->m_ptr.store(nullptr, std::memory_order_release);
        drop(m_link);
        m_link = nullptr;
    }

    PointerList::PointerList(std::initializer_list<vtypeless *> pointers)
    {
        for (vtypeless *ptr : pointers) {
            push_back(ptr);
        }
    }

    PointerList::PointerList(const PointerList &other) : m_links(other.m_links)
    {
        for (PointerLink *link : m_links) {
            share(link);
        }
    }

    PointerList &PointerList::operator=(const PointerList &other)
    {
        if (this != &other) {
            PointerList copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    PointerList &PointerList::operator=(PointerList &&other) noexcept
    {
        if (this != &other) {
            clear();
            m_links = std::move(other.m_links);
            other.m_links.clear();
        }
        return *this;
    }

    PointerLink *PointerList::linkFor(vtypeless *ptr)
    {
        if (!ptr) {
            return nullptr;
        }
        if (!ptr->m_link) {
            ptr->m_link = makeLink(ptr);
            return ptr->m_link;
        }
        return share(ptr->m_link);
    }

    const PointerLink *PointerList::linkOf(const vtypeless *ptr)
    {
        return ptr ? ptr->m_link : nullptr;
    }

    void PointerList::push_back(vtypeless *ptr)
    {
        // Room first: a failed growth must not leave a reference nobody holds.
        if (m_links.size() == m_links.capacity()) {
            m_links.reserve(std::max<std::size_t>(16, m_links.size() * 2));
        }
        m_links.push_back(linkFor(ptr));
    }

    void PointerList::truncate(std::size_t size) noexcept
    {
        if (size >= m_links.size()) {
            return;
        }
        for (std::size_t i = size; i < m_links.size(); ++i) {
            drop(m_links[i]);
        }
        m_links.resize(size);
    }

    std::vector<vtypeless *> PointerList::live(std::size_t from) const
    {
        std::vector<vtypeless *> result;
        for (std::size_t i = from; i < m_links.size(); ++i) {
            if (vtypeless *ptr = read(m_links[i])) {
                result.push_back(ptr);
            }
        }
        return result;
    }

    void PointerList::replace(const vtypeless *from, vtypeless *to)
    {
        const PointerLink *old_link = linkOf(from);
        if (!old_link || from == to) {
            return;
        }
        for (PointerLink *&link : m_links) {
            if (link == old_link) {
                PointerLink *new_link = linkFor(to);
                drop(link);
                link = new_link;
            }
        }
    }

    bool PointerList::eraseLatest(const vtypeless *ptr)
    {
        const PointerLink *link = linkOf(ptr);
        if (!link) {
            return false;
        }
        const auto it = std::find(m_links.rbegin(), m_links.rend(), link);
        if (it == m_links.rend()) {
            return false;
        }
        drop(*it);
        m_links.erase(std::next(it).base());
        return true;
    }

    bool PointerList::operator==(const std::vector<vtypeless *> &pointers) const
    {
        return std::equal(begin(), end(), pointers.begin(), pointers.end());
    }

    bool PointerList::operator==(const PointerList &other) const
    {
        return std::equal(begin(), end(), other.begin(), other.end());
    }

}
