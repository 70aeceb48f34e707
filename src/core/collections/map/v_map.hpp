#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/collections/map/ansi_char_table.hpp"
#include "core/collections/map/o_base_string.hpp"
#include "core/collections/map/str_ptr.hpp"
#include "core/collections/sgtree/v_sgtree.hpp"
#include "core/memory/config.hpp"
#include "core/serialization/Base.hpp"

namespace tvx
{

    // The key of every string-keyed map: a stored string in plain byte order.
    using map_key_t = o_base_string<str_ptr<ansi_iterator, ansi_char_traits<ansi_char_table>>, false>;

#pragma pack(push, 1)

    // A map node: the links, the key (packed length, bytes), then the value, not
    // aligned. Allocated with exactly its size.
    template <typename KeyT, typename ValueT> class v_map_node : public o_base<v_map_node<KeyT, ValueT>, 0, false>
    {
        static_assert(std::is_trivially_copyable_v<ValueT>, "values are stored as their bytes");

    public:
        using key_t = KeyT;
        using value_t = ValueT;

        tree_ptr_set<AddressType<std::uint64_t>> m_ptrs;

        template <typename K> v_map_node(const K &key, const ValueT &value)
        {
            m_ptrs = {};
            std::byte *at = this->bytes() + sizeof(v_map_node);
            new (at) KeyT(key);
            std::memcpy(at + KeyT::measure(key), &value, sizeof(ValueT));
        }

        template <typename K> static std::size_t measure(const K &key, const ValueT &)
        {
            return sizeof(v_map_node) + KeyT::measure(key) + sizeof(ValueT);
        }

        // Trusted bytes only; handles read the key through v_map_node_traits.
        std::size_t sizeOf() const
        {
            return sizeof(v_map_node) + KeyT::safeSizeOf(this->bytes() + sizeof(v_map_node)) + sizeof(ValueT);
        }
    };

#pragma pack(pop)

    // Reads map nodes through their handles, within the node's mapped size: a key
    // length (or value) that runs past it raises IOException "Data decoding error:
    // corrupt data detected" before any key byte is compared or copied.
    template <typename KeyT, typename ValueT, typename CompT = typename KeyT::comp_t> struct v_map_node_traits
    {
        using node_t = v_map_node<KeyT, ValueT>;
        using str_t = typename KeyT::str_type;
        static constexpr std::size_t KEY_OFFSET = sizeof(node_t);

        static str_t getKey(const v_ptr<node_t> &node) { return KeyT::safeGet(keyAt(node), available(node)); }

        static ValueT getValue(const v_ptr<node_t> &node)
        {
            ValueT value;
            std::memcpy(&value, valueAt(node), sizeof(ValueT));
            return value;
        }

        static void setValue(v_ptr<node_t> &node, const ValueT &value)
        {
            const std::size_t offset = static_cast<std::size_t>(valueAt(node) - recordAt(node));
            auto *at = reinterpret_cast<std::byte *>(&node.modify());
            std::memcpy(at + offset, &value, sizeof(ValueT));
        }

        struct comp_t
        {
            CompT m_comp;

            template <typename K>
                requires(!std::is_base_of_v<vtypeless, K>)
            bool operator()(const K &key, const v_ptr<node_t> &node) const
            {
                return m_comp(key, getKey(node));
            }

            template <typename K>
                requires(!std::is_base_of_v<vtypeless, K>)
            bool operator()(const v_ptr<node_t> &node, const K &key) const
            {
                return m_comp(getKey(node), key);
            }
        };

    private:
        static const std::byte *recordAt(const v_ptr<node_t> &node)
        {
            return reinterpret_cast<const std::byte *>(node.getData());
        }

        static std::size_t available(const v_ptr<node_t> &node)
        {
            const std::size_t size = node.fetchSize();
            if (size < KEY_OFFSET) {
                Settings::decodeError();
            }
            return size - KEY_OFFSET;
        }

        static const std::byte *keyAt(const v_ptr<node_t> &node) { return recordAt(node) + KEY_OFFSET; }

        static const std::byte *valueAt(const v_ptr<node_t> &node)
        {
            const std::size_t room = available(node);
            const std::byte *key = keyAt(node);
            const std::size_t key_size = KeyT::safeSizeOf(const_bounded_buf_t(Settings::m_decode_error, key, key + room));
            if (room - key_size < sizeof(ValueT)) {
                Settings::decodeError();
            }
            return key + key_size;
        }
    };

    template <typename KeyT, typename ValueT, typename CompT = typename KeyT::comp_t>
    using v_map_intrusive_node =
        intrusive_node<v_map_node<KeyT, ValueT>, typename v_map_node_traits<KeyT, ValueT, CompT>::comp_t>;

    // The persistent ordered map from strings to small fixed-size values: the
    // scapegoat tree over map nodes. Keys are std::string (every byte counts) or
    // zero-terminated strings (null is the empty string).
    template <typename KeyT, typename ValueT, typename CompT = typename KeyT::comp_t>
    class v_map : public v_sgtree<v_map_intrusive_node<KeyT, ValueT, CompT>>
    {
        using super_t = v_sgtree<v_map_intrusive_node<KeyT, ValueT, CompT>>;

    public:
        using node_traits = v_map_node_traits<KeyT, ValueT, CompT>;
        using super_t::super_t;

        v_map() = default;
    };

}
