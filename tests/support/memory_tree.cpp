/*
 * Stores tree records in a deque, builds linked trees from shape text or label lists, writes trees
 * back as text and checks their links with a separate walk. A record's address is its position
 * plus one, times 32, which leaves 0 free for null. The builders make the header first, then the
 * nodes, and hangUnderHeader finally joins the two. They set links straight in the records, so the
 * access log keeps just what was passed to log(). The log readers turn logged addresses into
 * labels when they are called.
 */
#include "support/memory_tree.hpp"

#include <cctype>
#include <functional>
#include <set>

namespace tvx::testing
{

    // Returns a reference, so the node traits can use it to read a link as well as to overwrite
    // it. The right link leaves the switch by break, which gives the function a return on every
    // path.
    std::uint64_t &TreeRecord::link(Link which)
    {
        switch (which) {
        case Link::parent:
            return parent;
        case Link::left:
            return left;
        case Link::right:
            break;
        }
        return right;
    }

    TreeRecord &MemNodePtr::record() const
    {
        // A handle with no space fails here even when its address is not 0, since there is nothing
        // to look the address up in. An address that is set but has no record passes this check
        // and fails in at().
        if (m_address == 0 || m_memspace == nullptr) {
            throw std::logic_error("access through a null node handle");
        }
        return m_memspace->at(m_address);
    }

    MemNodePtr MemTreeSpace::makeHeader(const std::string &label)
    {
        m_records.emplace_back();
        // The size already counts the new record, so the first one gets 1 * 32 = 32 and the second
        // 64. The root link stays 0 while left and right name the header itself, which is the form
        // checkTree accepts as an empty tree.
        const std::uint64_t address = m_records.size() * stride;
        TreeRecord &head = m_records.back();
        head.label = label;
        head.left = address;
        head.right = address;
        return MemNodePtr(this, address);
    }

    MemNodePtr MemTreeSpace::makeNode(long key, const std::string &label, std::uint64_t tag)
    {
        m_records.emplace_back();
        TreeRecord &node = m_records.back();
        node.key = key;
        node.tag = tag;
        // An empty label falls back to the key in decimal, so makeNode(7) gives a node that
        // find("7") can locate.
        node.label = label.empty() ? std::to_string(key) : label;
        return MemNodePtr(this, m_records.size() * stride);
    }

    TreeRecord &MemTreeSpace::at(std::uint64_t address)
    {
        // With two records, 32 and 64 are accepted. 40 fails because it is not a multiple of 32,
        // and 96 because 96 / 32 = 3 exceeds the count. Address 64 then maps to position 64 / 32 -
        // 1 = 1.
        if (address == 0 || address % stride != 0 || address / stride > m_records.size()) {
            throw std::out_of_range("no record at address " + std::to_string(address));
        }
        return m_records[address / stride - 1];
    }

    MemNodePtr MemTreeSpace::find(const std::string &label)
    {
        // Searches in creation order, so the oldest of several records with the same label wins.
        // Headers are records too and can be found by their label.
        for (std::size_t i = 0; i < m_records.size(); ++i) {
            if (m_records[i].label == label) {
                return MemNodePtr(this, (i + 1) * stride);
            }
        }
        throw std::out_of_range("no node labelled " + label);
    }

    std::string MemTreeSpace::nameOf(std::uint64_t address)
    {
        // Null is handled before the lookup because at() throws for address 0. Any other address
        // without a record still throws.
        return address == 0 ? std::string("0") : at(address).label;
    }

    std::string linkName(Link which)
    {
        switch (which) {
        case Link::parent:
            return "parent";
        case Link::left:
            return "left";
        case Link::right:
            break;
        }
        return "right";
    }

    std::vector<std::string> MemTreeSpace::writes()
    {
        std::vector<std::string> result;
        for (const auto &access : m_log) {
            if (access.write) {
                // Gives texts such as "5.left=3", or "5.left=0" when the link was cleared. The
                // labels are those the records have now, not those at the time of the access.
                result.push_back(nameOf(access.node) + "." + linkName(access.link) + "=" + nameOf(access.value));
            }
        }
        return result;
    }

    std::vector<std::string> MemTreeSpace::trace()
    {
        std::vector<std::string> result;
        for (const auto &access : m_log) {
            // A read stays without its value, so a line with "=" is a write, provided that the
            // labels hold no "=" themselves.
            std::string line = nameOf(access.node) + "." + linkName(access.link);
            if (access.write) {
                line += "=" + nameOf(access.value);
            }
            result.push_back(line);
        }
        return result;
    }

    std::size_t MemTreeSpace::readCount() const
    {
        std::size_t n = 0;
        for (const auto &access : m_log) {
            n += access.write ? 0 : 1;
        }
        return n;
    }

    namespace
    {

        // Recursive descent over the shape text. The calls of subtree share one cursor, m_pos,
        // which moves forward only. The text is held by reference and must outlive the parser.
        class ShapeParser
        {
        public:
            ShapeParser(MemTreeSpace &space, const std::string &text) : m_space(space), m_text(text) {}

            // Returns the subtree's root address (0 for an empty slot).
            std::uint64_t subtree(std::uint64_t parent)
            {
                const std::size_t start = m_pos;
                // A label runs up to the next bracket, comma or end of text, so blanks become part
                // of it.
                while (m_pos < m_text.size() && m_text[m_pos] != '(' && m_text[m_pos] != ',' && m_text[m_pos] != ')') {
                    ++m_pos;
                }
                const std::string label = m_text.substr(start, m_pos - start);
                // The cursor stays on the delimiter for the caller to check. In "5(,7)" the left
                // slot ends at once at the comma and yields 0.
                if (label.empty()) {
                    return 0;
                }
                MemNodePtr node = m_space.makeNode(keyOf(label), label);
                TreeRecord &rec = node.record();
                rec.parent = parent;
                if (m_pos < m_text.size() && m_text[m_pos] == '(') {
                    ++m_pos;
                    // The node exists before its children, so that they can name it as parent.
                    // After a header at 32, "5(3,7)" puts 5 at 64, 3 at 96 and 7 at 128.
                    const std::uint64_t left = subtree(node.getAddress());
                    expect(',');
                    const std::uint64_t right = subtree(node.getAddress());
                    expect(')');
                    // The deque may have grown: look the record up again.
                    TreeRecord &again = node.record();
                    again.left = left;
                    again.right = right;
                }
                return node.getAddress();
            }

            bool done() const { return m_pos == m_text.size(); }

        private:
            MemTreeSpace &m_space;
            const std::string &m_text;
            std::size_t m_pos = 0;

            void expect(char c)
            {
                // For "5(3)" the cursor stands on ')' at position 3 where a comma is due, so the
                // message ends in "at 3". A lone child still needs its comma, as in "5(3,)".
                if (m_pos >= m_text.size() || m_text[m_pos] != c) {
                    throw std::invalid_argument("bad shape '" + m_text + "' at " + std::to_string(m_pos));
                }
                ++m_pos;
            }

            static long keyOf(const std::string &label)
            {
                // "5b" gives 5 and "-12a" gives -12. A label without leading digits passes an
                // empty text or a bare '-' to std::stol, which throws std::invalid_argument. The
                // cast is needed because std::isdigit is undefined for negative char values.
                std::size_t end = label[0] == '-' ? 1 : 0;
                while (end < label.size() && std::isdigit(static_cast<unsigned char>(label[end]))) {
                    ++end;
                }
                return std::stol(label.substr(0, end));
            }
        };

        std::uint64_t extreme(MemTreeSpace &space, std::uint64_t address, Link side)
        {
            // Follows one side until its link is 0; a node without a child on that side is its own
            // extreme.
            while (space.at(address).link(side) != 0) {
                address = space.at(address).link(side);
            }
            return address;
        }

        void hangUnderHeader(MemTreeSpace &space, MemNodePtr header, std::uint64_t root)
        {
            // Without a root the header keeps the links to itself that makeHeader set.
            if (root == 0) {
                return;
            }
            space.at(root).parent = header.getAddress();
            TreeRecord &head = header.record();
            head.parent = root;
            head.left = extreme(space, root, Link::left);
            space.at(header.getAddress()).right = extreme(space, root, Link::right);
        }

    }

    MemNodePtr buildTree(MemTreeSpace &space, const std::string &shape)
    {
        MemNodePtr header = space.makeHeader();
        ShapeParser parser(space, shape);
        const std::uint64_t root = parser.subtree(header.getAddress());
        // The parser stops after one complete subtree, so "5,7" ends at the comma and is refused
        // here. Records made before a failure remain in the space.
        if (!parser.done()) {
            throw std::invalid_argument("trailing text in shape '" + shape + "'");
        }
        hangUnderHeader(space, header, root);
        return header;
    }

    MemNodePtr buildVine(MemTreeSpace &space, const std::vector<std::string> &labels)
    {
        MemNodePtr header = space.makeHeader();
        std::uint64_t previous = header.getAddress();
        std::uint64_t first = 0;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // Keys count up from 1 whatever the labels say, so labels {"a", "b", "c"} get keys 1,
            // 2, 3 and the right-hand chain is in key order.
            MemNodePtr node = space.makeNode(static_cast<long>(i + 1), labels[i]);
            node.record().parent = previous;
            // The first node's predecessor is the header, whose right link means rightmost and not
            // child, so that link is left to hangUnderHeader.
            if (first == 0) {
                first = node.getAddress();
            } else {
                space.at(previous).right = node.getAddress();
            }
            previous = node.getAddress();
        }
        hangUnderHeader(space, header, first);
        return header;
    }

    std::string shapeOf(const MemNodePtr &n)
    {
        if (n.getAddress() == 0) {
            return "";
        }
        const TreeRecord &rec = n.record();
        // A node with one child keeps both slots, as in "5(3,)", so that buildTree can tell which
        // side it is on. The recursion needs links without cycles.
        if (rec.left == 0 && rec.right == 0) {
            return rec.label;
        }
        MemTreeSpace *space = n.getMemspacePtr();
        return rec.label + "(" + shapeOf(space->ptr(rec.left)) + "," + shapeOf(space->ptr(rec.right)) + ")";
    }

    std::string treeShape(const MemNodePtr &header)
    {
        // A header's parent link holds the root, and 0 there gives the empty text.
        return shapeOf(header.getMemspacePtr()->ptr(header.record().parent));
    }

    TreeCheck checkTree(const MemNodePtr &header)
    {
        TreeCheck check;
        MemTreeSpace &space = *header.getMemspacePtr();
        const TreeRecord &head = header.record();
        const std::uint64_t self = header.getAddress();
        if (head.parent == 0) {
            if (head.left != self || head.right != self) {
                check.error = "empty tree whose header does not link to itself";
            }
            return check;
        }
        std::set<std::uint64_t> seen;
        // In-order visit of (address, depth, expected parent).
        std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)> visit =
            [&](std::uint64_t address, std::uint64_t depth, std::uint64_t parent) {
                // The first error is the one reported; later visits return at once. The callers up
                // the recursion still append their own nodes, so in_order is incomplete after a
                // link error and nodes stays 0.
                if (!check.error.empty()) {
                    return;
                }
                // Catches a node shared by two parents and also ends the walk on a cycle.
                if (!seen.insert(address).second) {
                    check.error = "node " + space.nameOf(address) + " reached twice";
                    return;
                }
                const TreeRecord &rec = space.at(address);
                if (rec.parent != parent) {
                    check.error = "node " + rec.label + " names parent " + space.nameOf(rec.parent) +
                                  " instead of " + space.nameOf(parent);
                    return;
                }
                if (depth > check.height) {
                    check.height = depth;
                }
                if (rec.left != 0) {
                    visit(rec.left, depth + 1, address);
                }
                check.in_order.push_back(space.ptr(address));
                if (rec.right != 0) {
                    visit(rec.right, depth + 1, address);
                }
            };
        // The root is at depth 0 and must name the header as its parent.
        visit(head.parent, 0, self);
        if (!check.error.empty()) {
            return check;
        }
        // The root was visited, so in_order has at least one entry and front() and back() are
        // valid.
        check.nodes = check.in_order.size();
        if (head.left != check.in_order.front().getAddress()) {
            check.error = "leftmost link names " + space.nameOf(head.left);
        } else if (head.right != check.in_order.back().getAddress()) {
            check.error = "rightmost link names " + space.nameOf(head.right);
        }
        // Comparing neighbours is enough, as the order is transitive. Equal keys with equal tags
        // pass, which buildTree relies on since it leaves the tags at 0.
        for (std::size_t i = 1; i < check.in_order.size() && check.error.empty(); ++i) {
            const TreeRecord &a = check.in_order[i - 1].record();
            const TreeRecord &b = check.in_order[i].record();
            if (b.key < a.key || (b.key == a.key && b.tag < a.tag)) {
                check.error = "nodes " + a.label + " and " + b.label + " out of order";
            }
        }
        return check;
    }

    std::vector<std::string> labels(const std::vector<MemNodePtr> &nodes)
    {
        std::vector<std::string> result;
        for (const auto &n : nodes) {
            result.push_back(n.label());
        }
        return result;
    }

}
