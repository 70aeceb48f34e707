/*
 * Helpers for tests that write pages to a storage file and compare what reads return. A test opens
 * a storage, writes stamped images at a page and state, and records the same images in a
 * PageModel, whose expected() then says what readPage should give. Page numbers are turned into
 * byte addresses with the storage's own page size. The raw file helpers work on the file as a
 * whole, without the storage.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/memory/AccessOptions.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/EmbeddedPython.hpp"
#include "workspace/LockFlags.hpp"

namespace tvx::test
{

    using PageImage = std::vector<std::uint8_t>;

    // A page image that names its page and state: every 8 bytes hold page, state
    // and the word's index, mixed, so images of different pages or states differ
    // everywhere.
    inline PageImage stampedPage(std::uint64_t page_size, std::uint64_t page, std::uint32_t state,
                                 std::uint32_t salt = 0)
    {
        PageImage image(page_size);
        // Only whole words are stamped; if page_size is not a multiple of 8, the last bytes stay
        // zero.
        for (std::uint64_t i = 0; i < page_size / 8; ++i) {
            // The fields stay apart while the index is below 2^16, the state below 2^24 and the
            // page below 2^16; beyond that they overlap. Page 1, state 2, index 3 with no salt
            // give 0x10000020003.
            std::uint64_t word = (page << 40) ^ (std::uint64_t(state) << 16) ^ i ^ (std::uint64_t(salt) << 56);
            // Multiplying by an odd number modulo 2^64 is one-to-one, so distinct words stay
            // distinct while their bits spread.
            word *= 0x9E3779B97F4A7C15ULL;
            std::memcpy(image.data() + 8 * i, &word, 8);
        }
        return image;
    }

    inline std::vector<std::uint8_t> fileBytes(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    inline void writeFileBytes(const std::string &path, const std::vector<std::uint8_t> &bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    inline std::unique_ptr<BDevStorage> openStorage(const std::string &path, AccessType access,
                                                    std::optional<std::uint64_t> meta_step = std::nullopt,
                                                    FlagSet<StorageOptions> options = {})
    {
        // The inter-process lock of a read/write open is taken through Python.
        startEmbeddedPython();
        return std::make_unique<BDevStorage>(path, access, LockFlags(), meta_step, options);
    }

    inline PageImage readPage(const BDevStorage &storage, std::uint64_t page, std::uint32_t state,
                              FlagSet<AccessOptions> access = {})
    {
        PageImage image(storage.getPageSize());
        storage.read(page * storage.getPageSize(), state, image.size(), image.data(), access);
        return image;
    }

    // write takes a mutable pointer, so the image is passed by value and the caller's copy cannot
    // change.
    inline void writePage(BDevStorage &storage, std::uint64_t page, std::uint32_t state, PageImage image)
    {
        storage.write(page * storage.getPageSize(), state, image.size(), image.data());
    }

    // Every page image at every state a test committed: a page reads at state t as
    // its newest image at or below t, zeros when none.
    class PageModel
    {
    public:
        explicit PageModel(std::uint64_t page_size) : m_page_size(page_size) {}

        // A second image for the same page and state replaces the first. The size is not checked
        // against m_page_size.
        void set(std::uint64_t page, std::uint32_t state, PageImage image) { m_images[page][state] = std::move(image); }
        // The pages set at the state.
        std::vector<std::uint64_t> pagesAt(std::uint32_t state) const
        {
            std::vector<std::uint64_t> result;
            for (const auto &[page, images] : m_images) {
                if (images.count(state)) {
                    result.push_back(page);
                }
            }
            return result;
        }
        // Tells a page with no image yet (nullopt) from one that was written, which expected()
        // turns into zeros.
        std::optional<PageImage> at(std::uint64_t page, std::uint32_t state) const
        {
            const auto it = m_images.find(page);
            if (it == m_images.end()) {
                return std::nullopt;
            }
            // upper_bound finds the first image above the state, so the one before it is the
            // newest at or below. With images at states 2 and 5, state 4 gives that of 2, state 7
            // that of 5, and state 1 none.
            auto found = it->second.upper_bound(state);
            if (found == it->second.begin()) {
                return std::nullopt;
            }
            return std::prev(found)->second;
        }
        PageImage expected(std::uint64_t page, std::uint32_t state) const
        {
            auto image = at(page, state);
            return image ? *image : PageImage(m_page_size, 0);
        }
        const std::map<std::uint64_t, std::map<std::uint32_t, PageImage>> &images() const { return m_images; }
        // Models a return to the given state, whose own images are kept. A page that loses all its
        // images keeps an empty entry, which at() and pagesAt() treat as never set.
        void dropAbove(std::uint32_t state)
        {
            for (auto &[page, images] : m_images) {
                images.erase(images.upper_bound(state), images.end());
            }
        }

    private:
        std::uint64_t m_page_size;
        std::map<std::uint64_t, std::map<std::uint32_t, PageImage>> m_images;
    };

}
