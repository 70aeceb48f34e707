#include "core/memory/MetaAllocator.hpp"

#include <algorithm>

#include "core/collections/SGB_Tree/SGB_Tree.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/OneShotAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    namespace
    {
        // The numbers every layout function is made of.
        struct Layout
        {
            std::uint64_t m_first;
            std::uint64_t m_page_size;
            std::uint64_t m_slab_size;
            std::uint64_t m_slab_count;
            std::uint64_t m_stride;

            Layout(std::uint64_t offset, std::uint64_t page_size, std::uint64_t slab_size)
                : m_first(align(offset, page_size))
                , m_page_size(page_size)
                , m_slab_size(slab_size)
                , m_slab_count(MetaAllocator::getSlabCount(page_size, slab_size))
                , m_stride(m_slab_count * slab_size + 4 * page_size)
            {
            }
        };

        [[noreturn]] void invalidPageSize(std::uint64_t page_size)
        {
            throwNow(THROWF(InputException) << "Invalid page size: " << page_size);
        }

        [[noreturn]] void invalidSlabSize(std::uint64_t slab_size)
        {
            throwNow(THROWF(InputException) << "Invalid slab size: " << slab_size);
        }

        // The pages a slab spends on its own records, as the slab allocator counts them.
        std::uint64_t adminSpaceSize(std::uint64_t page_size)
        {
            return page_size * ((page_size + 2083) / page_size + 32767 / page_size + 7);
        }

        bool isMetaPage(const Layout &layout, std::uint64_t address)
        {
            if (address < layout.m_first) {
                return false;
            }
            const std::uint64_t r = (address - layout.m_first) % layout.m_stride;
            return r % layout.m_page_size == 0 && r < 4 * layout.m_page_size;
        }

        // An empty tree head in the metaspace; the head does not depend on the item type.
        std::uint64_t newCatalogueTree(Memspace &metaspace, std::uint64_t page_size)
        {
            struct [[gnu::packed]] Item
            {
                std::uint32_t m_values[3];
            };
            struct Comp
            {
                bool operator()(const Item &a, const Item &b) const { return a.m_values[0] < b.m_values[0]; }
            };
            struct Equal
            {
                bool operator()(const Item &a, const Item &b) const { return a.m_values[0] == b.m_values[0]; }
            };
            return SGB_Tree<Item, Comp, Equal>(metaspace, page_size).getAddress();
        }
    }

    std::uint64_t align(std::uint64_t value, std::uint64_t alignment)
    {
        return value + alignment - 1 - ((value + alignment - 1) % alignment);
    }

    std::uint64_t MetaAllocator::getSlabCount(std::uint64_t page_size, std::uint64_t slab_size)
    {
        const auto q = static_cast<std::uint64_t>(static_cast<double>(page_size) * 0.25 / 12.0);
        const std::uint64_t b = (0xFFFFFFFFull - 4 * page_size) / slab_size - 1;
        return q >= 8 ? std::min(b, q - 8) : std::min(b, q);
    }

    MetaAllocator::AddressPool MetaAllocator::getAddressPool(std::uint64_t offset, std::uint64_t page_size,
                                                             std::uint64_t slab_size)
    {
        const Layout layout(offset, page_size, slab_size);
        return [layout](unsigned int index) -> Address {
            return layout.m_first + (index / 4) * layout.m_stride + (index % 4) * layout.m_page_size;
        };
    }

    MetaAllocator::ReversePool MetaAllocator::getReverseAddressPool(std::uint64_t offset, std::uint64_t page_size,
                                                                    std::uint64_t slab_size)
    {
        const Layout layout(offset, page_size, slab_size);
        return [layout](Address address) -> unsigned int {
            const std::uint64_t d = address - layout.m_first;
            const std::uint64_t r = d % layout.m_stride;
            if (r % layout.m_page_size != 0) {
                throwNow(THROWF(InternalException) << "Invalid meta-address pool address: " << address);
            }
            return static_cast<unsigned int>(4 * (d / layout.m_stride) + r / layout.m_page_size);
        };
    }

    MetaAllocator::SlabIdFunction MetaAllocator::getSlabIdFunction(std::uint64_t offset, std::uint64_t page_size,
                                                                   std::uint64_t slab_size)
    {
        const Layout layout(offset, page_size, slab_size);
        return [layout](Address address) -> unsigned int {
            const std::uint64_t d = address - layout.m_first;
            return static_cast<unsigned int>((d / layout.m_stride) * layout.m_slab_count +
                                             ((d % layout.m_stride) - 4 * layout.m_page_size) / layout.m_slab_size);
        };
    }

    std::function<Allocator::Address(unsigned int)> getSlabAddressFunction(std::uint64_t offset,
                                                                           std::uint64_t page_size,
                                                                           std::uint64_t slab_size)
    {
        const Layout layout(offset, page_size, slab_size);
        return [layout](unsigned int id) -> Allocator::Address {
            return layout.m_first + (id / layout.m_slab_count) * layout.m_stride + 4 * layout.m_page_size +
                   (id % layout.m_slab_count) * layout.m_slab_size;
        };
    }

    MetaAllocator::LayoutError MetaAllocator::checkLayout(std::uint64_t page_size, std::uint64_t slab_size,
                                                          std::uint64_t storage_page_size)
    {
        if (page_size == 0 || (page_size & (page_size - 1)) != 0 || page_size != storage_page_size) {
            return LayoutError::page_size;
        }
        // Slab-relative addresses are u32, and the first block must end below 4 GiB.
        if (slab_size == 0 || slab_size % page_size != 0 || slab_size >= (std::uint64_t{1} << 32) ||
            adminSpaceSize(page_size) + 20 * page_size >= slab_size) {
            return LayoutError::slab_size;
        }
        // The bound of getSlabCount wraps below 1 per block.
        if ((0xFFFFFFFFull - 4 * page_size) / slab_size < 2 || getSlabCount(page_size, slab_size) == 0) {
            return LayoutError::slab_size;
        }
        // One instance counter per page of the slab.
        if (slab_size / page_size > (page_size / 8 - 1) * (page_size / 2)) {
            return LayoutError::slab_size;
        }
        return LayoutError::none;
    }

    bool MetaAllocator::isHeaderValid(const o_meta_header &header, std::uint64_t storage_page_size)
    {
        if (checkLayout(header.m_page_size, header.m_slab_size, storage_page_size) != LayoutError::none) {
            return false;
        }
        const Layout layout(META_HEADER_SIZE, header.m_page_size, header.m_slab_size);
        for (const o_realm &realm : header.m_realms) {
            if (!isMetaPage(layout, realm.m_slab_defs) || !isMetaPage(layout, realm.m_capacity_items)) {
                return false;
            }
        }
        return true;
    }

    void MetaAllocator::formatPrefix(std::shared_ptr<Prefix> prefix, std::uint64_t page_size, std::uint64_t slab_size)
    {
        switch (checkLayout(page_size, slab_size, prefix->getStorage().getPageSize())) {
        case LayoutError::page_size:
            invalidPageSize(page_size);
        case LayoutError::slab_size:
            invalidSlabSize(slab_size);
        case LayoutError::none:
            break;
        }
        Memspace header_space(prefix, std::make_shared<OneShotAllocator>(0, META_HEADER_SIZE));
        v_object<o_meta_header> header(header_space, static_cast<std::uint32_t>(page_size),
                                       static_cast<std::uint32_t>(slab_size));
        AlgoAllocator pages(getAddressPool(META_HEADER_SIZE, page_size, slab_size),
                            getReverseAddressPool(META_HEADER_SIZE, page_size, slab_size), page_size);
        Memspace metaspace(tag_from_reference{}, prefix, pages);
        for (o_realm &realm : header.modify().m_realms) {
            realm.m_slab_defs = newCatalogueTree(metaspace, page_size);
            realm.m_capacity_items = newCatalogueTree(metaspace, page_size);
        }
    }

    o_meta_header MetaAllocator::getMetaHeader(std::shared_ptr<Prefix> prefix)
    {
        Memspace header_space(prefix, std::make_shared<OneShotAllocator>(0, META_HEADER_SIZE));
        const v_ptr<o_meta_header> header(header_space, 0);
        return *header;
    }

}
