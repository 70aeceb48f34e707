#include "core/memory/PointerList.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include "core/vspace/vtypeless.hpp"

namespace tvx
{

    namespace
    {
        // Links are carved from blocks of BLOCK_LINKS, so that listing a handle
        // costs no allocation of its own. A block counts its links not yet freed,
        // plus one while its thread still carves from it (the links it has not
        // carved yet count from the start, so carving takes no atomic step), and
        // goes back to the system with its last link, whichever thread frees it.
        constexpr std::size_t BLOCK_BYTES = 4096;
        constexpr std::uint32_t BLOCK_LINKS = (BLOCK_BYTES - sizeof(PointerLink)) / sizeof(PointerLink);

        struct LinkBlock
        {
            std::atomic<std::uint32_t> m_live;
            alignas(PointerLink) unsigned char m_links[BLOCK_LINKS][sizeof(PointerLink)];
        };
        static_assert(sizeof(LinkBlock) <= BLOCK_BYTES);

        // A freed link's storage while it waits among the thread's spares.
        struct SpareLink
        {
            SpareLink *m_next;
        };
        static_assert(sizeof(SpareLink) <= sizeof(PointerLink));

        LinkBlock *blockOf(void *link)
        {
            return reinterpret_cast<LinkBlock *>(reinterpret_cast<std::uintptr_t>(link) & ~(BLOCK_BYTES - 1));
        }

        std::atomic<std::size_t> g_blocks = 0;

        LinkBlock *newBlock(std::uint32_t live)
        {
            g_blocks.fetch_add(1, std::memory_order_relaxed);
            void *at = ::operator new(BLOCK_BYTES, std::align_val_t(BLOCK_BYTES));
            auto *block = new (at) LinkBlock;
            block->m_live.store(live, std::memory_order_relaxed);
            return block;
        }

        void unref(LinkBlock *block, std::uint32_t count) noexcept
        {
            if (block->m_live.fetch_sub(count, std::memory_order_acq_rel) == count) {
                block->~LinkBlock();
                ::operator delete(block, std::align_val_t(BLOCK_BYTES));
                g_blocks.fetch_sub(1, std::memory_order_relaxed);
            }
        }

        // The thread's carving state and its spare links (freed ones kept for its
        // next listings: a commit frees one per handle it listed, and the next
        // transaction lists as many again). Only links of the block being carved
        // are kept: spares are taken before a block is carved, so they pin no
        // block but that one. Trivially destructible, so that it stays usable
        // while the thread's destructors run; LinkReturn gives its block and
        // spares back when the thread ends.
        struct LinkCarver
        {
            LinkBlock *m_block = nullptr;
            std::uint32_t m_carved = BLOCK_LINKS;
            SpareLink *m_spares = nullptr;
            // The thread's return has run: blocks are no longer carved, spares not kept.
            bool m_gone = false;
            bool m_registered = false;
        };

        thread_local LinkCarver t_carver;

        struct LinkReturn
        {
            void touch() {}
            ~LinkReturn()
            {
                LinkCarver &carver = t_carver;
                carver.m_gone = true;
                while (SpareLink *spare = carver.m_spares) {
                    carver.m_spares = spare->m_next;
                    unref(blockOf(spare), 1);
                }
                if (carver.m_block) {
                    unref(carver.m_block, BLOCK_LINKS - carver.m_carved + 1);
                    carver.m_block = nullptr;
                }
            }
        };

        thread_local LinkReturn t_return;

        // The thread keeps a block or spares from now on: its return must run.
        void willReturn(LinkCarver &carver)
        {
            if (!carver.m_registered) {
                t_return.touch();
                carver.m_registered = true;
            }
        }

        void *takeLinkStorage()
        {
            LinkCarver &carver = t_carver;
            if (SpareLink *spare = carver.m_spares) {
                carver.m_spares = spare->m_next;
                return spare;
            }
            if (carver.m_gone) {
                // Past the thread's return: a block of one link, freed with it.
                return newBlock(1)->m_links[0];
            }
            if (carver.m_carved == BLOCK_LINKS) {
                willReturn(carver);
                LinkBlock *block = newBlock(BLOCK_LINKS + 1);
                if (carver.m_block) {
                    unref(carver.m_block, 1);
                }
                carver.m_block = block;
                carver.m_carved = 0;
            }
            return carver.m_block->m_links[carver.m_carved++];
        }

        PointerLink *makeLink(vtypeless *ptr)
        {
            // The pointer's own reference and the entry's; no other thread sees it yet.
            return new (takeLinkStorage()) PointerLink {ptr, 2};
        }

        void freeLink(PointerLink *link) noexcept
        {
            link->~PointerLink();
            LinkCarver &carver = t_carver;
            if (!carver.m_gone && blockOf(link) == carver.m_block) {
                carver.m_spares = new (link) SpareLink {carver.m_spares};
                return;
            }
            unref(blockOf(link), 1);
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

    void PointerLink::dispose(PointerLink *link) noexcept { freeLink(link); }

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

    std::size_t PointerList::linkBlocks() noexcept { return g_blocks.load(std::memory_order_relaxed); }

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
