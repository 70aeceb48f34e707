/*
 * Tests tryCopyPrefixImpl against real files in a temporary directory, with an embedded
 * interpreter supplying None and the pending errors. The fixture writes a source holding one
 * stamped page, opens it read-only without loading, and hands it to the copy. The tests then
 * reopen the copy or inspect the directory. They cover the choice of page I/O step, the refusal of
 * an output path that is a link, and the cleanup after an injected file fault. Each test takes the
 * interpreter lock first, since the copy and the error helpers call the Python API.
 */
#include "bindings/python/module/PyCopy.hpp"

#include <gtest/gtest.h>

#include <Python.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/exception/Exceptions.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/BDevFixture.hpp"
#include "support/EmbeddedPython.hpp"
#include "support/FaultFileLayer.hpp"
#include "support/TempDir.hpp"

namespace tvx::python
{
    namespace
    {

        constexpr std::uint64_t P = 4096;

        // The interpreter lock for the test's thread.
        class Gil
        {
        public:
            // The state from Ensure has to go back to the matching Release, so it is kept for the
            // object's lifetime.
            Gil() : m_state(PyGILState_Ensure()) {}
            ~Gil() { PyGILState_Release(m_state); }

        private:
            PyGILState_STATE m_state;
        };

        // The pending error's text, cleared; empty when none or not an OSError.
        std::string takeOSError()
        {
            // An error of another type stays pending, because only the fetch below clears it.
            if (!PyErr_ExceptionMatches(PyExc_OSError)) {
                return {};
            }
            PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
            // Fetch clears the indicator and hands over three references, some of which may be
            // null; hence the XDECREFs.
            PyErr_Fetch(&type, &value, &traceback);
            PyObject *text = PyObject_Str(value);
            // The UTF-8 buffer belongs to the str object, so it is copied before text is released.
            std::string result = text ? PyUnicode_AsUTF8(text) : "";
            Py_XDECREF(text);
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            return result;
        }

        class PyCopyTest : public test::EmbeddedPythonTest
        {
        protected:
            // Declared before the two paths, whose initialisers call it; members are initialised
            // in declaration order.
            test::TempDir m_dir{"tvx-pycopy"};
            std::string m_src = m_dir.file("src.tvx");
            std::string m_dst = m_dir.file("copy.tvx");

            // Returns void because ASSERT_TRUE needs it. A failed assertion leaves this helper but
            // not the calling test.
            void makeSource(std::optional<std::uint64_t> step)
            {
                BDevStorage::create(m_src, P, 0, step);
                auto writer = test::openStorage(m_src, AccessType::READ_WRITE);
                test::writePage(*writer, 3, 1, test::stampedPage(P, 3, 1));
                ASSERT_TRUE(writer->flush(nullptr));
                writer->close();
            }

            // None, or null with the error pending; the source opened as copy_prefix opens it.
            PyObject *copy(std::optional<std::uint64_t> step)
            {
                auto source = test::openStorage(m_src, AccessType::READ_ONLY, std::nullopt, StorageOptions::NO_LOAD);
                return tryCopyPrefixImpl(*source, m_dst.c_str(), step, std::nullopt);
            }

            // The copy's page I/O step in bytes and its block size; the copy holds the page.
            std::pair<std::uint64_t, std::uint64_t> copiedStep()
            {
                // Reopening the file checks what was stored, not the state of the object that
                // wrote it.
                auto copied = test::openStorage(m_dst, AccessType::READ_ONLY);
                EXPECT_EQ(test::readPage(*copied, 3, 1), test::stampedPage(P, 3, 1));
                // The step is counted in blocks, so it is widened to 64 bits and multiplied by the
                // block size to give bytes.
                return {std::uint64_t(copied->getPageIOStepSize()) * copied->getBlockSize(), copied->getBlockSize()};
            }
        };

        TEST_F(PyCopyTest, TheNewFileTakesTheSourcesStepOrFourMiB)
        {
            Gil gil;
            struct Case
            {
                const char *m_name;
                std::optional<std::uint64_t> m_source_step;
                std::optional<std::uint64_t> m_given;
            };
            const Case cases[] = {
                {"one-block source", std::nullopt, std::nullopt},
                {"source of several blocks", 1u << 20, std::nullopt},
                {"a step given", std::nullopt, 1u << 20},
            };
            for (const Case &c : cases) {
                SCOPED_TRACE(c.m_name);
                // The previous case's files would make this copy fail as already existing. In the
                // first round there is nothing to remove, which is no error.
                std::filesystem::remove(m_src);
                std::filesystem::remove(m_dst);
                makeSource(c.m_source_step);
                // Read back from the source, not taken from the case, so the comparison uses the
                // step the file really has. The inner scope ends this reader before the copy opens
                // the source.
                std::uint64_t source_step = 0;
                {
                    auto source = test::openStorage(m_src, AccessType::READ_ONLY);
                    source_step = std::uint64_t(source->getPageIOStepSize()) * source->getBlockSize();
                }
                PyObject *result = copy(c.m_given);
                ASSERT_EQ(result, Py_None);
                Py_DECREF(result);
                const auto [step, block] = copiedStep();
                // Rounds bytes up to whole blocks. With a block of 4080, 1048576 becomes (1048576
                // + 4079) / 4080 = 258 blocks, or 1052640 bytes; a multiple of the block stays as
                // it is.
                const auto blocksOf = [&](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };
                if (c.m_given) {
                    EXPECT_EQ(step, blocksOf(*c.m_given));
                } else if (c.m_source_step) {
                    EXPECT_EQ(step, source_step);
                } else {
                    EXPECT_EQ(step, blocksOf(4u << 20));
                }
            }
        }

        TEST_F(PyCopyTest, ALinkMadeAfterTheCheckIsReportedAsExisting)
        {
            Gil gil;
            makeSource(std::nullopt);
            // Dangling: the existence check passes it, the exclusive create refuses it.
            std::filesystem::create_symlink(m_dir.file("target"), m_dst);
            // This refusal is a null result with a Python error set, not a C++ exception.
            EXPECT_EQ(copy(std::nullopt), nullptr);
            EXPECT_EQ(takeOSError(), "Output file already exists:  '" + m_dst + "'");
            // The link must survive and its target stay absent: the copy neither wrote through the
            // link nor deleted a path it had not created.
            EXPECT_TRUE(std::filesystem::is_symlink(m_dst));
            EXPECT_FALSE(std::filesystem::exists(m_dir.file("target")));
        }

        TEST_F(PyCopyTest, AFailedFsyncOrCreateWriteLeavesNoFile)
        {
            Gil gil;
            makeSource(std::nullopt);
            for (const bool fsync : {true, false}) {
                SCOPED_TRACE(fsync ? "the last fsync of the copy" : "the first write of create");
                std::size_t fsyncs = 0;
                {
                    // A run without faults counts the fsyncs. If it records 3, failFsync(3) below
                    // hits the last one.
                    test::FaultFileLayer layer;
                    test::ScopedFileLayer scope(layer);
                    PyObject *result = copy(std::nullopt);
                    ASSERT_EQ(result, Py_None);
                    Py_DECREF(result);
                    for (const auto &event : layer.events()) {
                        fsyncs += event.m_kind == test::FaultFileLayer::EventKind::fsync;
                    }
                }
                // The counting run left a finished copy, which would get the next one refused and
                // spoil the checks for absent files.
                std::filesystem::remove(m_dst);
                std::filesystem::remove(m_dst + ".lock");
                test::FaultFileLayer layer;
                if (fsync) {
                    layer.failFsync(fsyncs);
                } else {
                    layer.failWrite(1);
                }
                {
                    test::ScopedFileLayer scope(layer);
                    // Injected faults surface as C++ exceptions, so the next check expects no
                    // Python error beside them.
                    EXPECT_THROW(copy(std::nullopt), AbstractException);
                }
                EXPECT_FALSE(PyErr_Occurred());
                EXPECT_FALSE(std::filesystem::exists(m_dst));
                EXPECT_FALSE(std::filesystem::exists(m_dst + ".lock"));
            }
        }

    }
}
