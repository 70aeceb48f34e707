/*
 * Divides a prefix into a header at address 0 followed by equal strides, each made of four meta
 * pages and a run of slabs, and routes allocation calls to the slab manager in charge. Pure
 * functions derived from the page and slab sizes convert between page indexes, slab ids and
 * addresses. Slabs alternate between two realms by the parity of their id, and each realm has its
 * own pair of catalogue trees and its own manager. A prefix must be formatted first; the
 * constructor then checks the header, opens the trees and works out how many meta pages are in
 * use. Atomic sections are passed to both realms together with a commit or detach of held
 * mappings.
 */
#include "core/memory/MetaAllocator.hpp"

#include <algorithm>

#include "core/collections/SGB_Tree/SGB_Tree.hpp"
#include "core/exception/ThrowIt.hpp"
#include "core/memory/OneShotAllocator.hpp"
#include "core/memory/Prefix.hpp"
#include "core/memory/SlabManager.hpp"
#include "core/storage/BaseStorage.hpp"
#include "core/vspace/v_object.hpp"

namespace tvx
{

    namespace
    {
        // The numbers every layout function is made of.
        struct Layout
        {
            // Address of the first meta page: the given offset rounded up to a page boundary.
            // Strides are counted from here.
            std::uint64_t m_first;
            std::uint64_t m_page_size;
            std::uint64_t m_slab_size;
            std::uint64_t m_slab_count;
            // Distance from one group of four meta pages to the next. With 4096-byte pages and 64
            // MiB slabs there are 62 slabs to a stride, so it is 62 * 67108864 + 4 * 4096 =
            // 4160765952 bytes.
            std::uint64_t m_stride;

            // Divides by both sizes, so neither may be zero; isHeaderValid and formatPrefix run
            // checkLayout before they build anything from the sizes.
            Layout(std::uint64_t offset, std::uint64_t page_size, std::uint64_t slab_size)
                : m_first(align(offset, page_size))
                , m_page_size(page_size)
                , m_slab_size(slab_size)
                , m_slab_count(MetaAllocator::getSlabCount(page_size, slab_size))
                , m_stride(m_slab_count * slab_size + 4 * page_size)
            {
            }
        };

        // Quotient and remainder by a divisor fixed at construction, by a multiply:
        // the estimate from floor((2^64 - 1) / d) is the quotient or one less.
        // Every free maps its address to a slab, so this is on the hot path.
        struct Divider
        {
            std::uint64_t m_divisor;
            std::uint64_t m_inverse;

            // A divisor of 0 is accepted here and fails at the first use instead, when quotient
            // falls back to the plain operators.
            explicit Divider(std::uint64_t divisor)
                : m_divisor(divisor)
                , m_inverse(divisor > 1 ? ~std::uint64_t{0} / divisor : 0)
            {
            }

            std::uint64_t quotient(std::uint64_t x, std::uint64_t &remainder) const
            {
                if (m_divisor <= 1) {
                    // 0 divides (and fails) as the plain operators do.
                    remainder = m_divisor == 1 ? 0 : x % m_divisor;
                    return m_divisor == 1 ? x : x / m_divisor;
                }
                __extension__ using u128 = unsigned __int128;
                // The product needs 128 bits, of which the upper 64 are the estimate. For x = 100
                // and a divisor of 10 the inverse is 1844674407370955161 and the estimate comes
                // out as 9, one too low.
                std::uint64_t q = static_cast<std::uint64_t>((u128(x) * m_inverse) >> 64);
                std::uint64_t r = x - q * m_divisor;
                // One correction is enough because the estimate is short by at most one. In the
                // example r is 100 - 90 = 10, which is not below the divisor, so the result
                // becomes quotient 10 and remainder 0.
                if (r >= m_divisor) {
                    ++q;
                    r -= m_divisor;
                }
                remainder = r;
                return q;
            }
        };

        // The smallest page a slab can be formatted at.
        constexpr std::uint64_t MIN_PAGE_SIZE = 2048;

        // Being noreturn, this and invalidSlabSize let the cases in formatPrefix stand without a
        // break.
        [[noreturn]] void invalidPageSize(std::uint64_t page_size)
        {
            throwNow(THROWF(InputException) << "Invalid page size: " << page_size);
        }

        [[noreturn]] void invalidSlabSize(std::uint64_t slab_size)
        {
            throwNow(THROWF(InputException) << "Invalid slab size: " << slab_size);
        }

        // True for the start address of one of the four pages that open a stride. An address
        // inside such a page, or a page boundary further on among the slabs, gives false. The
        // first test keeps the subtraction from wrapping.
        bool isMetaPage(const Layout &layout, std::uint64_t address)
        {
            if (address < layout.m_first) {
                return false;
            }
            const std::uint64_t r = (address - layout.m_first) % layout.m_stride;
            return r % layout.m_page_size == 0 && r < 4 * layout.m_page_size;
        }

        [[noreturn]] void invalidMetaHeader()
        {
            throwNow(THROWF(InputException) << "Invalid meta header");
        }

        // Raised when a caller names a realm that the parity of the address's slab id contradicts.
        [[noreturn]] void otherRealm()
        {
            throwNow(THROWF(BadAddressException) << "Invalid address accessed");
        }

        // A catalogue tree whose head mapping its realm commits and detaches.
        template <typename TreeT> class CatalogueTree : public TreeT
        {
        public:
            using TreeT::TreeT;

            // Reaches the head mapping through this-> because the base class depends on the
            // template parameter, and a bare name would not be looked up there.
            void commitHead() { this->m_head.commit(); }
            void detachHead() { this->m_head.detach(); }

            // The head's address and every node's.
            Allocator::Address maxNodeAddress() const
            {
                std::uint64_t result = this->getAddress();
                auto walk = this->walkBound();
                for (auto node = this->firstNode(); !this->isHeader(node); node = this->nextNodeOfWalk(node, walk)) {
                    result = std::max<std::uint64_t>(result, node.getAddress());
                }
                return result;
            }
        };
    }

    // Rounds up to a multiple: 5000 at 4096 gives 9095 - 903 = 8192, and 4096 stays 4096. The
    // alignment need not be a power of two but must not be zero, and the sum must fit in 64 bits.
    std::uint64_t align(std::uint64_t value, std::uint64_t alignment)
    {
        return value + alignment - 1 - ((value + alignment - 1) % alignment);
    }

    // Slabs per stride, the smaller of two limits: one grows with the page size, the other keeps a
    // whole stride below 4 GiB. For 4096-byte pages and 64 MiB slabs, q is 85 and gives 77, while
    // b is 63 - 1 = 62, so the result is 62.
    std::uint64_t MetaAllocator::getSlabCount(std::uint64_t page_size, std::uint64_t slab_size)
    {
        const auto q = static_cast<std::uint64_t>(static_cast<double>(page_size) * 0.25 / 12.0);
        const std::uint64_t b = (0xFFFFFFFFull - 4 * page_size) / slab_size - 1;
        return q >= 8 ? std::min(b, q - 8) : std::min(b, q);
    }

    // Maps a running index to a meta page, four to a stride. Index 5 is the second page of the
    // second stride: m_first + m_stride + m_page_size. The layout is captured by value, so the
    // function stays usable on its own.
    MetaAllocator::AddressPool MetaAllocator::getAddressPool(std::uint64_t offset, std::uint64_t page_size,
                                                             std::uint64_t slab_size)
    {
        const Layout layout(offset, page_size, slab_size);
        return [layout](unsigned int index) -> Address {
            return layout.m_first + (index / 4) * layout.m_stride + (index % 4) * layout.m_page_size;
        };
    }

    // Inverse of getAddressPool: the address m_first + m_stride + m_page_size gives 4 * 1 + 1 = 5.
    // It expects a meta page address, and the check made here is for page alignment.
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

    // Maps an address anywhere in a slab to the slab's id. With 62 slabs to a stride, an address
    // in the fourth slab of the second stride gives 62 + 3 = 65, an odd id and so realm 1. For an
    // address on a meta page the subtraction of four pages wraps and the id means nothing, which
    // free allows for.
    MetaAllocator::SlabIdFunction MetaAllocator::getSlabIdFunction(std::uint64_t offset, std::uint64_t page_size,
                                                                   std::uint64_t slab_size)
    {
        const Layout layout(offset, page_size, slab_size);
        return [layout, stride = Divider(layout.m_stride), slab = Divider(layout.m_slab_size)](Address address) {
            const std::uint64_t d = address - layout.m_first;
            std::uint64_t in_stride;
            const std::uint64_t strides = stride.quotient(d, in_stride);
            std::uint64_t in_slab;
            return static_cast<unsigned int>(strides * layout.m_slab_count +
                                             slab.quotient(in_stride - 4 * layout.m_page_size, in_slab));
        };
    }

    // Start address of a slab, the inverse of getSlabIdFunction for slab starts: id 65 with 62
    // slabs to a stride is stride 65 / 62 = 1 and slab 65 % 62 = 3, placed after that stride's
    // four meta pages.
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

    // Reports the first rule the sizes break. The order matters: the page size is settled before
    // anything is divided by it, and the slab size is known to be nonzero before getSlabCount
    // divides by it.
    MetaAllocator::LayoutError MetaAllocator::checkLayout(std::uint64_t page_size, std::uint64_t slab_size,
                                                          std::uint64_t storage_page_size)
    {
        // A power of two shares no bit with the number below it: 4096 & 4095 is 0, whereas 6144 &
        // 6143 is 4096 and is refused.
        if (page_size == 0 || (page_size & (page_size - 1)) != 0 || page_size != storage_page_size) {
            return LayoutError::page_size;
        }
        // A slab's admin records are sized for pages of 2048 bytes or more: its
        // 2048-byte page bitset lies unaligned below the header and must span at
        // most two pages, and the 16384 counters it reserves must fit the counter
        // vector's root (63 blocks of 256 at 512-byte pages).
        if (page_size < MIN_PAGE_SIZE) {
            return LayoutError::page_size;
        }
        // Slab-relative addresses are u32, and the first block must end below 4 GiB.
        if (slab_size == 0 || slab_size % page_size != 0 || slab_size >= (std::uint64_t{1} << 32) ||
            SlabAllocator::calculateAdminSpaceSize(page_size) + 20 * page_size >= slab_size) {
            return LayoutError::slab_size;
        }
        // The bound of getSlabCount wraps below 1 per block.
        if ((0xFFFFFFFFull - 4 * page_size) / slab_size < 2 || getSlabCount(page_size, slab_size) == 0) {
            // At 4096-byte pages a 2 GiB slab gives a quotient of 1 and is refused, while 1 GiB
            // gives 3 and leaves two slabs per stride.
            return LayoutError::slab_size;
        }
        // One instance counter per page of the slab.
        if (slab_size / page_size > (page_size / 8 - 1) * (page_size / 2)) {
            // With 2048-byte pages the limit is 255 * 1024 = 261120 pages, so a slab of more than
            // 534773760 bytes ends up here.
            return LayoutError::slab_size;
        }
        return LayoutError::none;
    }

    // Sizes come first because the layout used for the second check divides by them. After that,
    // the four tree addresses in the header must each be the start of a meta page, so that opening
    // the trees begins at a place where one can lie.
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

    // Writes an empty structure: the header, then two trees for each of the two realms. The sizes
    // are checked before anything is allocated, so a refused format leaves the prefix as it was.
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
        // Its single allocation is at address 0, which is where getMetaHeader looks for the header
        // later.
        Memspace header_space(prefix, std::make_shared<OneShotAllocator>(0, META_HEADER_SIZE));
        // The narrowing loses nothing: checkLayout holds the slab size below 2^32, and the page
        // size is smaller still.
        v_object<o_meta_header> header(header_space, static_cast<std::uint32_t>(page_size),
                                       static_cast<std::uint32_t>(slab_size));
        AlgoAllocator pages(getAddressPool(META_HEADER_SIZE, page_size, slab_size),
                            getReverseAddressPool(META_HEADER_SIZE, page_size, slab_size), page_size);
        // Borrows pages by reference, so the allocator has to be declared before the space and
        // outlive it.
        Memspace metaspace(tag_from_reference{}, prefix, pages);
        for (o_realm &realm : header.modify().m_realms) {
            // The tree object is a temporary. It exists to lay out an empty tree in a new meta
            // page, and its address is what the header keeps for opening it again.
            realm.m_slab_defs = SlabDefSetT(metaspace, page_size).getAddress();
            realm.m_capacity_items = CapacitySetT(metaspace, page_size).getAddress();
        }
    }

    // Returns a copy, so the caller holds no mapping of the header afterwards. The contents are
    // not checked here; the constructor goes through checkedHeader for that.
    o_meta_header MetaAllocator::getMetaHeader(std::shared_ptr<Prefix> prefix)
    {
        Memspace header_space(prefix, std::make_shared<OneShotAllocator>(0, META_HEADER_SIZE));
        const v_ptr<o_meta_header> header(header_space, 0);
        return *header;
    }

    // One half of the slabs, with its two catalogue trees and the manager working on them. Both
    // realms draw their meta pages from the same metaspace and use the same address functions; the
    // realm id decides which slab ids are theirs.
    class MetaAllocator::Realm
    {
    public:
        Realm(Memspace &metaspace, std::shared_ptr<Prefix> prefix, Recycler<SlabItem> *slab_cache,
              const o_realm &record, std::uint32_t slab_size, std::uint32_t page_size, std::uint8_t realm_id,
              bool deferred_free)
            : m_slab_defs(metaspace, record.m_slab_defs, page_size)
            , m_capacity_items(metaspace, record.m_capacity_items, page_size)
            , m_manager(std::move(prefix), m_slab_defs, m_capacity_items, slab_cache, slab_size, page_size,
                        getSlabAddressFunction(META_HEADER_SIZE, page_size, slab_size),
                        getSlabIdFunction(META_HEADER_SIZE, page_size, slab_size), realm_id, deferred_free)
        {
        }

        SlabManager &manager() { return m_manager; }

        // The manager holds references to both trees, so it commits first and the tree heads after
        // it; a change the manager makes to a tree on the way is then covered by the head commits.
        void commit()
        {
            m_manager.commit();
            m_slab_defs.commitHead();
            m_capacity_items.commitHead();
        }

        // Runs in the reverse order of commit: the tree heads let go of their mappings first, then
        // the manager.
        void detach()
        {
            m_slab_defs.detachHead();
            m_capacity_items.detachHead();
            m_manager.detach();
        }

        Address getSlabMaxAddress() const
        {
            return std::max<std::uint64_t>(m_slab_defs.maxNodeAddress(), m_capacity_items.maxNodeAddress());
        }

    private:
        // The trees must stay above the manager: it is constructed from references to them, and
        // members are destroyed in reverse order, so it also goes before they do.
        CatalogueTree<SlabDefSetT> m_slab_defs;
        CatalogueTree<CapacitySetT> m_capacity_items;
        SlabManager m_manager;
    };

    // Defined here and not in the class because destroying the owned realms needs the complete
    // Realm type.
    MetaAllocator::RealmsVector::RealmsVector() = default;
    MetaAllocator::RealmsVector::~RealmsVector() = default;

    void MetaAllocator::RealmsVector::add(std::unique_ptr<Realm> realm)
    {
        m_realms.push_back(std::move(realm));
    }

    // An index past the last realm ends in the container's range exception and not in a stray
    // reference.
    MetaAllocator::Realm &MetaAllocator::RealmsVector::at(std::uint8_t realm_id) const
    {
        return *m_realms.at(realm_id);
    }

    void MetaAllocator::RealmsVector::commit()
    {
        for (auto &realm : m_realms) {
            realm->commit();
        }
    }

    void MetaAllocator::RealmsVector::detach()
    {
        for (auto &realm : m_realms) {
            realm->detach();
        }
    }

    void MetaAllocator::RealmsVector::flush()
    {
        for (auto &realm : m_realms) {
            realm->manager().flush();
        }
    }

    void MetaAllocator::RealmsVector::close()
    {
        for (auto &realm : m_realms) {
            realm->manager().close();
        }
    }

    void MetaAllocator::RealmsVector::beginAtomic()
    {
        for (auto &realm : m_realms) {
            realm->manager().beginAtomic();
        }
    }

    void MetaAllocator::RealmsVector::endAtomic()
    {
        for (auto &realm : m_realms) {
            realm->manager().endAtomic();
        }
    }

    void MetaAllocator::RealmsVector::cancelAtomic()
    {
        for (auto &realm : m_realms) {
            realm->manager().cancelAtomic();
        }
    }

    std::size_t MetaAllocator::RealmsVector::getDeferredFreeCount() const
    {
        std::size_t result = 0;
        for (const auto &realm : m_realms) {
            result += realm->manager().getDeferredFreeCount();
        }
        return result;
    }

    // Taken over both realms because their trees share one pool of meta pages, so the highest page
    // in use may belong to either. Without realms the result is 0.
    MetaAllocator::Address MetaAllocator::RealmsVector::getSlabMaxAddress() const
    {
        std::uint64_t result = 0;
        for (const auto &realm : m_realms) {
            result = std::max<std::uint64_t>(result, realm->getSlabMaxAddress());
        }
        return result;
    }

    // Goes through realm 0 completely before realm 1. As ids alternate between the realms, slabs
    // are not visited in address order across the two.
    void MetaAllocator::RealmsVector::forAllSlabs(const SlabFn &fn) const
    {
        for (const auto &realm : m_realms) {
            realm->manager().forAllSlabs(fn);
        }
    }

    namespace
    {
        // Called from the constructor's initialiser list, so a bad header throws before address
        // functions are derived from its sizes.
        o_meta_header checkedHeader(const std::shared_ptr<Prefix> &prefix)
        {
            const o_meta_header header = MetaAllocator::getMetaHeader(prefix);
            if (!MetaAllocator::isHeaderValid(header, prefix->getStorage().getPageSize())) {
                invalidMetaHeader();
            }
            return header;
        }
    }

    // The members build on one another: the header is read through the prefix, the page functions
    // come from the header's sizes, and the metaspace borrows the meta-page allocator. Their
    // declaration order has to keep to that. The realms are added in the body, once all of these
    // exist.
    MetaAllocator::MetaAllocator(std::shared_ptr<Prefix> prefix, Recycler<SlabItem> *slab_cache, bool deferred_free)
        : m_prefix(std::move(prefix))
        , m_header(checkedHeader(m_prefix))
        , m_meta_pages(getAddressPool(META_HEADER_SIZE, m_header.m_page_size, m_header.m_slab_size),
                       getReverseAddressPool(META_HEADER_SIZE, m_header.m_page_size, m_header.m_slab_size),
                       m_header.m_page_size)
        , m_metaspace(createMetaspace())
        , m_slab_cache(slab_cache)
        , m_slab_id(getSlabIdFunction(META_HEADER_SIZE, m_header.m_page_size, m_header.m_slab_size))
        , m_slab_address(getSlabAddressFunction(META_HEADER_SIZE, m_header.m_page_size, m_header.m_slab_size))
    {
        // Copied out of the packed header: make_unique binds references.
        const std::uint32_t page_size = m_header.m_page_size;
        const std::uint32_t slab_size = m_header.m_slab_size;
        for (std::uint8_t i = 0; i < 2; ++i) {
            m_realms.add(std::make_unique<Realm>(m_metaspace, m_prefix, m_slab_cache, m_header.m_realms[i], slab_size,
                                                 page_size, i, deferred_free));
        }
        // Plain pointers to the managers spare the frequent calls a lookup. They remain valid
        // because each realm is held by a unique_ptr and does not move when the vector grows.
        for (std::uint8_t i = 0; i < 2; ++i) {
            m_managers[i] = &m_realms.at(i).manager();
        }
        // The next meta page handed out follows the highest one in use. Finding it
        // walks the catalogues: a prefix only read hands out none, so it waits
        // until something asks for the count.
        if (m_prefix->getAccessType() == AccessType::READ_ONLY) {
            // The callback captures this, so the allocator must stay at its address while the
            // count is still outstanding.
            m_meta_pages.setMaxAddressLater([this] { return m_realms.getSlabMaxAddress(); });
        } else if (const Address max_address = m_realms.getSlabMaxAddress(); max_address != 0) {
            m_meta_pages.setMaxAddress(max_address);
        }
    }

    MetaAllocator::~MetaAllocator() = default;

    // Puts the meta-page mark at a very high index for the time in which the trees are opened,
    // when the real one is not yet known. The constructor then replaces it with the highest page
    // found, or arranges for that to happen on demand.
    Memspace MetaAllocator::createMetaspace() const
    {
        const auto pool = getAddressPool(META_HEADER_SIZE, m_header.m_page_size, m_header.m_slab_size);
        m_meta_pages.setMaxAddress(pool(0xFFFFFFFE));
        return Memspace(tag_from_reference{}, m_prefix, m_meta_pages);
    }

    // Realm ids 0 and 1 use the kept pointers. A higher id goes on to RealmsVector::at, which
    // throws because two realms are all the constructor adds.
    SlabManager &MetaAllocator::managerAt(std::uint8_t realm_id) const
    {
        if (realm_id < 2) {
            return *m_managers[realm_id];
        }
        return m_realms.at(realm_id).manager();
    }

    // Even slab ids belong to realm 0 and odd ones to realm 1, so the index is in range for
    // whatever address comes in. The slab id is handed back so that callers need not compute it
    // again.
    SlabManager &MetaAllocator::managerOf(Address address, std::uint32_t &slab_id) const
    {
        slab_id = m_slab_id(address);
        return *m_managers[slab_id % 2];
    }

    SlabManager &MetaAllocator::managerOf(Address address, std::uint8_t realm_id, std::uint32_t &slab_id) const
    {
        slab_id = m_slab_id(address);
        // Covers a realm id above 1 as well, as a parity can never equal it, so the index below
        // stays within the two managers.
        if (slab_id % 2 != realm_id) {
            otherRealm();
        }
        // The realm is the slab id's parity now: one of the two kept managers.
        return *m_managers[realm_id];
    }

    // The general form: the caller chooses whether the address is unique and receives the instance
    // id. The two functions below fix that choice themselves.
    std::optional<MetaAllocator::Address> MetaAllocator::tryAllocImpl(std::uint64_t size, std::uint32_t slot_num,
                                                                      bool aligned, bool unique,
                                                                      std::uint16_t &instance_id,
                                                                      std::uint8_t realm_id, std::uint8_t locality)
    {
        return managerAt(realm_id).tryAlloc(size, slot_num, aligned, unique, instance_id, locality);
    }

    std::optional<MetaAllocator::Address> MetaAllocator::tryAlloc(std::uint64_t size, std::uint32_t slot_num,
                                                                  bool aligned, std::uint8_t realm_id,
                                                                  std::uint8_t locality)
    {
        // Filled by the manager but not passed on, since an ordinary allocation is known by its
        // address alone.
        std::uint16_t instance_id = 0;
        // The realm's manager without a call: every allocation comes here.
        SlabManager &manager = realm_id < 2 ? *m_managers[realm_id] : managerAt(realm_id);
        return manager.tryAlloc(size, slot_num, aligned, false, instance_id, locality);
    }

    std::optional<std::uint64_t> MetaAllocator::tryAllocUnique(std::uint64_t size, std::uint32_t slot_num,
                                                               bool aligned, std::uint8_t realm_id,
                                                               std::uint8_t locality)
    {
        std::uint16_t instance_id = 0;
        // As tryAlloc: the realm's manager without a call.
        SlabManager &manager = realm_id < 2 ? *m_managers[realm_id] : managerAt(realm_id);
        const auto address = manager.tryAlloc(size, slot_num, aligned, true, instance_id, locality);
        if (!address) {
            return std::nullopt;
        }
        // Address and instance id are packed into one 64-bit value, which is why the return type
        // is a plain integer and not an Address.
        return UniqueAddress(*address, instance_id).getValue();
    }

    // Remembers the range and id of the slab that was last freed from, so a run of frees in one
    // slab skips both address conversions. The range never needs to be dropped, because slab
    // positions depend on the header's sizes alone.
    void MetaAllocator::free(Address address)
    {
        if (address < m_free_slab_begin || address >= m_free_slab_end) {
            const std::uint32_t slab_id = m_slab_id(address);
            const Address begin = m_slab_address(slab_id);
            const std::uint64_t slab_size = m_header.m_slab_size;
            // Only an address that lies in the slab its id names (not one of a
            // meta page) is remembered by its range.
            if (address < begin || address - begin >= slab_size) {
                // The manager still gets the address and decides what to do with it; the
                // remembered range is left as it was. Comparing with begin first keeps the
                // subtraction in the condition from wrapping.
                m_managers[slab_id % 2]->free(address, slab_id);
                return;
            }
            m_free_slab_begin = begin;
            m_free_slab_end = Address(begin + slab_size);
            m_free_slab_id = slab_id;
        }
        m_managers[m_free_slab_id % 2]->free(address, m_free_slab_id);
    }

    std::uint64_t MetaAllocator::getAllocSize(Address address) const
    {
        std::uint32_t slab_id;
        SlabManager &manager = managerOf(address, slab_id);
        return manager.getAllocSize(address, slab_id);
    }

    // Unlike the form without a realm, this one throws if the address lies in a slab of the other
    // realm.
    std::uint64_t MetaAllocator::getAllocSize(Address address, std::uint8_t realm_id) const
    {
        std::uint32_t slab_id;
        SlabManager &manager = managerOf(address, realm_id, slab_id);
        return manager.getAllocSize(address, slab_id);
    }

    bool MetaAllocator::isAllocated(Address address, std::uint64_t *size_of_result) const
    {
        std::uint32_t slab_id;
        SlabManager &manager = managerOf(address, slab_id);
        return manager.isAllocated(address, slab_id, size_of_result);
    }

    // An address of the other realm raises an exception here and is not answered with false.
    bool MetaAllocator::isAllocated(Address address, std::uint8_t realm_id, std::uint64_t *size_of_result) const
    {
        std::uint32_t slab_id;
        SlabManager &manager = managerOf(address, realm_id, slab_id);
        return manager.isAllocated(address, slab_id, size_of_result);
    }

    bool MetaAllocator::isFreedInOpenSection(Address address) const
    {
        std::uint32_t slab_id;
        return managerOf(address, slab_id).isFreedInSection(address);
    }

    Allocator::AllocationInfo MetaAllocator::findAllocation(Address address) const
    {
        std::uint32_t slab_id;
        SlabManager &manager = managerOf(address, slab_id);
        // The given address may point into the middle of an allocation. The size is then asked for
        // the start that was found, under the same slab id, since the manager searched within that
        // slab.
        const Address start = manager.findAllocation(address, slab_id);
        return {start, manager.getAllocSize(start, slab_id)};
    }

    Allocator::AllocationInfo MetaAllocator::findAllocation(Address address, std::uint8_t realm_id) const
    {
        std::uint32_t slab_id;
        SlabManager &manager = managerOf(address, realm_id, slab_id);
        const Address start = manager.findAllocation(address, slab_id);
        return {start, manager.getAllocSize(start, slab_id)};
    }

    // Managers are flushed only while no atomic section is open, and before the commit, so that
    // what the flush changes is part of it. Inside a section the flush is left for a later commit.
    void MetaAllocator::commit()
    {
        if (m_atomic_depth == 0) {
            flush();
        }
        m_realms.commit();
    }

    void MetaAllocator::detach()
    {
        m_realms.detach();
    }

    void MetaAllocator::flush()
    {
        m_realms.flush();
    }

    void MetaAllocator::close()
    {
        if (m_slab_cache != nullptr) {
            // The cache is handed in from outside and may hold slabs of other prefixes, so the
            // filter picks those of this prefix. It runs before the managers close, so the cache
            // no longer holds their slabs by then.
            m_slab_cache->close([this](const SlabItem &item) { return item.m_slab->getPrefix() == m_prefix; });
        }
        m_realms.close();
    }

    // Held mappings must not cross the prefix's section boundaries: one made
    // before the section would take the section's writes in place, out of reach
    // of the rollback, and one made inside it would still show discarded pages.
    void MetaAllocator::beginAtomic()
    {
        // Sections nest, so this is a count and not a flag. The commit below is the one of the
        // realms and not MetaAllocator::commit, so nothing is flushed at this point.
        ++m_atomic_depth;
        m_realms.beginAtomic();
        m_realms.commit();
    }

    void MetaAllocator::endAtomic()
    {
        // Must be paired with a beginAtomic, so the depth is above zero on entry. After the
        // outermost end it is 0 again and the next commit flushes.
        --m_atomic_depth;
        m_realms.detach();
        m_realms.endAtomic();
    }

    // The meta-page count lives in memory only. A node the section unlinked from
    // the last meta page lowered it, and the rollback brings that node back: the
    // count is raised again to cover every page of the rolled-back trees. It is
    // not saved at beginAtomic, since the fixture allocates between that and the
    // prefix's own section. Pages the section took stay counted.
    void MetaAllocator::cancelAtomic()
    {
        --m_atomic_depth;
        m_realms.detach();
        m_realms.cancelAtomic();
        // Walked after the detach and the managers' cancel, so that the trees are read as they
        // stand once the section is undone.
        const Address max_address = m_realms.getSlabMaxAddress();
        // The mark is moved up and never down: if the highest page in use is already covered, it
        // stays as it is.
        if (max_address != 0 && !m_meta_pages.isAllocated(max_address, nullptr)) {
            m_meta_pages.setMaxAddress(max_address);
        }
    }

    std::shared_ptr<SlabAllocator> MetaAllocator::reserveNewSlab(std::uint8_t realm_id)
    {
        return m_realms.at(realm_id).manager().reserveNewSlab();
    }

    // The realm follows from the address, and the second argument, a size, is not used.
    std::shared_ptr<SlabAllocator> MetaAllocator::openReservedSlab(Address address, std::uint64_t)
    {
        std::uint32_t slab_id;
        SlabManager &manager = managerOf(address, slab_id);
        return manager.openReservedSlab(address, slab_id);
    }

    std::uint64_t MetaAllocator::getRemainingCapacity(std::uint32_t slab_id)
    {
        return m_realms.at(static_cast<std::uint8_t>(slab_id % 2)).manager().getRemainingCapacity(slab_id);
    }

    // Slab 0 has an even id, so the first address is a matter for realm 0.
    MetaAllocator::Address MetaAllocator::getFirstAddress() const
    {
        return m_realms.at(0).manager().getFirstAddress();
    }

    // Counts the slabs of the whole prefix, unlike the static function of the same name, which
    // gives slabs per stride. Ids in a realm go up by two from the realm's own number: next ids of
    // 6 and 3 give (6 - 0) / 2 + (3 - 1) / 2 = 4 slabs.
    std::uint64_t MetaAllocator::getSlabCount() const
    {
        std::uint64_t result = 0;
        for (std::uint8_t i = 0; i < m_realms.size(); ++i) {
            result += (m_realms.at(i).manager().nextSlabId() - i) / 2;
        }
        return result;
    }

    std::size_t MetaAllocator::getDeferredFreeCount() const
    {
        return m_realms.getDeferredFreeCount();
    }

    void MetaAllocator::forAllSlabs(const SlabFn &fn) const
    {
        m_realms.forAllSlabs(fn);
    }

}
