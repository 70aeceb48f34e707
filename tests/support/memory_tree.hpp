#pragma once

// Tree node records kept in memory, for testing the tree algorithms without a
// memory space: handles with an address and a space pointer, plain and recording
// node traits, a shape notation to build and read trees, and an independent
// checker of a tree's links.

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace tvx::testing
{

    enum class Link : std::uint8_t
    {
        parent,
        left,
        right
    };

    struct TreeRecord
    {
        std::uint64_t parent = 0;
        std::uint64_t left = 0;
        std::uint64_t right = 0;
        long key = 0;
        // Insertion order, to see that equal keys keep it.
        std::uint64_t tag = 0;
        std::string label;

        std::uint64_t &link(Link which);
    };

    // One link read or write, in the order the traits saw it.
    struct LinkAccess
    {
        bool write = false;
        std::uint64_t node = 0;
        Link link = Link::parent;
        std::uint64_t value = 0;
        // The link's value before a write (equal to value for a read).
        std::uint64_t old_value = 0;
    };

    class MemTreeSpace;

    // A node handle: an address (0 is null) in one MemTreeSpace.
    class MemNodePtr
    {
    public:
        MemNodePtr() = default;
        MemNodePtr(MemTreeSpace *memspace, std::uint64_t address) : m_memspace(memspace), m_address(address) {}

        std::uint64_t getAddress() const { return m_address; }
        MemTreeSpace *getMemspacePtr() const { return m_memspace; }

        // REQUIRES: not null. Throws std::logic_error otherwise.
        TreeRecord &record() const;
        long key() const { return record().key; }
        const std::string &label() const { return record().label; }

    private:
        MemTreeSpace *m_memspace = nullptr;
        std::uint64_t m_address = 0;
    };

    // Records at addresses 32, 64, 96, ...; an address elsewhere throws std::out_of_range.
    class MemTreeSpace
    {
    public:
        static constexpr std::uint64_t stride = 32;

        MemTreeSpace() = default;
        MemTreeSpace(const MemTreeSpace &) = delete;
        MemTreeSpace &operator=(const MemTreeSpace &) = delete;

        // An empty tree's head record: root 0, leftmost and rightmost its own address.
        MemNodePtr makeHeader(const std::string &label = "H");
        // A node with all three links 0.
        MemNodePtr makeNode(long key, const std::string &label = "", std::uint64_t tag = 0);

        TreeRecord &at(std::uint64_t address);
        MemNodePtr ptr(std::uint64_t address) { return MemNodePtr(this, address); }
        // The node with that label; throws std::out_of_range when there is none.
        MemNodePtr find(const std::string &label);
        // A label for an address: the record's label, or "0" for null.
        std::string nameOf(std::uint64_t address);

        void log(const LinkAccess &access) { m_log.push_back(access); }
        const std::vector<LinkAccess> &accesses() const { return m_log; }
        void clearLog() { m_log.clear(); }
        // Writes as "node.link=value" with labels, in order.
        std::vector<std::string> writes();
        // Every access as "node.link" (read) or "node.link=value" (write), in order.
        std::vector<std::string> trace();
        std::size_t readCount() const;

    private:
        std::deque<TreeRecord> m_records;
        std::vector<LinkAccess> m_log;
    };

    std::string linkName(Link which);

    // Node traits over MemNodePtr. Recording ones log every link read and write.
    template <bool Recording> struct BasicMemTreeTraits
    {
        using node_ptr = MemNodePtr;

        static node_ptr get_parent(const node_ptr &n) { return get(n, Link::parent); }
        static node_ptr get_left(const node_ptr &n) { return get(n, Link::left); }
        static node_ptr get_right(const node_ptr &n) { return get(n, Link::right); }
        static void set_parent(const node_ptr &n, const node_ptr &v) { set(n, Link::parent, v); }
        static void set_left(const node_ptr &n, const node_ptr &v) { set(n, Link::left, v); }
        static void set_right(const node_ptr &n, const node_ptr &v) { set(n, Link::right, v); }

    private:
        static node_ptr get(const node_ptr &n, Link which)
        {
            if (n.getAddress() == 0) {
                return node_ptr();
            }
            const std::uint64_t value = n.record().link(which);
            if (Recording) {
                n.getMemspacePtr()->log({false, n.getAddress(), which, value, value});
            }
            return node_ptr(n.getMemspacePtr(), value);
        }

        static void set(const node_ptr &n, Link which, const node_ptr &v)
        {
            std::uint64_t &slot = n.record().link(which);
            if (Recording) {
                n.getMemspacePtr()->log({true, n.getAddress(), which, v.getAddress(), slot});
            }
            slot = v.getAddress();
        }
    };

    using MemTreeTraits = BasicMemTreeTraits<false>;
    using RecordingTreeTraits = BasicMemTreeTraits<true>;

    // Orders keys against nodes (and nodes against nodes) by the stored key.
    struct KeyLess
    {
        bool operator()(const MemNodePtr &a, long b) const { return a.key() < b; }
        bool operator()(long a, const MemNodePtr &b) const { return a < b.key(); }
        bool operator()(const MemNodePtr &a, const MemNodePtr &b) const { return a.key() < b.key(); }
    };

    // Shape notation: "label(left,right)", an empty slot for a missing child, a bare
    // label for a leaf; e.g. "5b(3(,5a),7)". A label's leading digits (with an
    // optional '-') are its key. "" is the empty tree.
    // Builds the tree into a new header (links set directly, nothing logged).
    MemNodePtr buildTree(MemTreeSpace &space, const std::string &shape);
    // Links a vine of nodes with the given labels, in order, under a new header.
    MemNodePtr buildVine(MemTreeSpace &space, const std::vector<std::string> &labels);
    // The shape of the subtree rooted at n ("" for null), in the notation above.
    std::string shapeOf(const MemNodePtr &n);
    // The shape of the tree under a header.
    std::string treeShape(const MemNodePtr &header);

    struct TreeCheck
    {
        // Empty when the tree is sound.
        std::string error;
        std::uint64_t nodes = 0;
        // Links from the root to the deepest node; 0 for one node or none.
        std::uint64_t height = 0;
        // The nodes in order.
        std::vector<MemNodePtr> in_order;
    };

    // Checks, without the algorithms: parent links, the header's root, leftmost
    // and rightmost links (own address when empty), keys non-decreasing in order
    // and, among equal keys, tags increasing.
    TreeCheck checkTree(const MemNodePtr &header);

    // Labels of the nodes in order.
    std::vector<std::string> labels(const std::vector<MemNodePtr> &nodes);

}
