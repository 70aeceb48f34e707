/*
 * Supplies the shared error paths, the type id lookup and the content hashes behind the
 * serialisation templates. Errors are raised under the name of the calling template. Hashes are
 * taken over the bytes that serialize() appends, so objects with equal bytes get equal ids and
 * signatures.
 */
#include "core/serialization/Serializable.hpp"

#include "core/memory/Address.hpp"
#include "core/utils/base32.hpp"
#include "core/utils/sha256.hpp"

namespace tvx::serial
{

    namespace
    {
        struct BufferUnderflow
        {
            void operator()() const { THROWF(InputException) << "Buffer underflow"; }
        };
    }

    void throwNotEnoughBytes()
    {
        // The name is fixed to "read", so a failed peek reports it as well.
        throwNow(ThrowIt<InternalException>().fillBasicData(__FILE__, "read", __LINE__) << "Not enough bytes to read");
    }

    void throwBadEnumValue(long long value)
    {
        throwNow(ThrowIt<InputException>().fillBasicData(__FILE__, "read", __LINE__)
                 << "Invalid enum value: " << value);
    }

    const std::function<void()> &bufferUnderflowCallback()
    {
        // Built once on the first call and kept until the program ends, so callers may hold the
        // reference.
        static const std::function<void()> callback = BufferUnderflow();
        return callback;
    }

    namespace detail
    {
        namespace
        {
            void addBuiltins(std::unordered_map<std::string, std::size_t> &ids)
            {
                using object_model::get_type_name;
                // These numbers are part of the serialised formats, so an existing one must keep
                // its type.
                ids[get_type_name<signed char>()] = 1;
                ids[get_type_name<short>()] = 2;
                ids[get_type_name<int>()] = 3;
                ids[get_type_name<long>()] = 4;
                ids[get_type_name<unsigned char>()] = 5;
                ids[get_type_name<unsigned short>()] = 6;
                ids[get_type_name<unsigned int>()] = 7;
                ids[get_type_name<unsigned long>()] = 8;
                ids[get_type_name<AddressType<unsigned long>>()] = 9;
                ids[get_type_name<UniqueAddress>()] = 10;
                ids[get_type_name<float>()] = 11;
                ids[get_type_name<double>()] = 12;
                ids[get_type_name<std::string>()] = 13;
                ids[get_type_name<TagAddress>()] = 14;
            }
        }

        std::size_t typeId(std::unordered_map<std::string, std::size_t> &ids, const std::string &name, std::size_t id)
        {
            // Registering 7 twice is harmless. Registering 8 afterwards raises before the
            // assignment, so 7 stays in place.
            if (id) {
                if (auto it = ids.find(name); it != ids.end() && it->second != id) {
                    ThrowIt<InternalException>().fillBasicData(__FILE__, "typeId", __LINE__)
                        << "Different type ID already set for " << name;
                }
                ids[name] = id;
                return id;
            }
            // Built-in ids are loaded only into a map that is still empty; a type registered
            // earlier is found without them.
            if (ids.empty()) {
                addBuiltins(ids);
            }
            auto it = ids.find(name);
            if (it == ids.end()) {
                ThrowIt<InternalException>().fillBasicData(__FILE__, "typeId", __LINE__)
                    << "Type ID not found for " << name;
            }
            return it->second;
        }
    }

    void Serializable::getUUID(char *out) const
    {
        // Both buffers start empty because serialize and sha256 append. The 32-byte digest is 256
        // bits, which at 5 bits a character gives 52 characters.
        Buffer bytes;
        serialize(bytes);
        Buffer digest;
        sha256(bytes, digest);
        base32_encode(reinterpret_cast<const unsigned char *>(digest.data()), digest.size(), out);
    }

    void getSignature(const Serializable &object, Buffer &signature)
    {
        Buffer bytes;
        object.serialize(bytes);
        // Earlier content of the signature stays in front of the new 32 bytes.
        sha256(bytes, signature);
    }

}
