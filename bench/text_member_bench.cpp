// The str member's two roads, 10,000 short ASCII texts at a time: storing each
// as a string record, and reading each back as a new str, beside the same texts
// copied out of and decoded from plain std::strings.

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/value/Member.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::bench
{

    namespace
    {

        // Texts handled per iteration and the factor in all four counts. The case names spell the
        // number out as well.
        constexpr int TEXTS = 10000;

        using Obj = python::PyToolkit::ObjectSharedPtr;
        using python::PyToolkit;

        // A workspace with one prefix the object model prepared, and the strs
        // "item 0" to "item 9999", as the making road stores them.
        struct TextBench
        {
            // Declared first and so destroyed last, after the workspace whose files lie under it.
            ScratchDir m_dir;
            // Optional because the constructor body has to start Python before the workspace is
            // made, and a plain member would be built ahead of that body.
            std::optional<Workspace> m_ws;
            swine_ptr<Fixture> m_fixture;
            std::vector<Obj> m_strs;
            // Entry i is the same text as entry i of m_strs, so the cases that use one list or the
            // other handle equal data.
            std::vector<std::string> m_texts;

            TextBench()
            {
                startPython();
                PyToolkit::getTypeManager();
                m_ws.emplace(m_dir.path(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             object_model::initializer());
                m_fixture = m_ws->getFixtureEx("p", AccessType::READ_WRITE);
                for (int i = 0; i < TEXTS; ++i) {
                    m_texts.push_back("item " + std::to_string(i));
                    // PyUnicode_FromString copies the characters at once, so it does not matter
                    // that a later push_back may move the std::string.
                    m_strs.emplace_back(PyUnicode_FromString(m_texts.back().c_str()));
                }
            }

            // The fixture reference is dropped before the workspace closes. Left to the members'
            // own destruction, it would still be held during the close.
            ~TextBench()
            {
                m_fixture.reset();
                m_ws->close(false, nullptr);
            }

            // Makes one string record per text under a single lock and returns their words in the
            // order of m_strs. Each word carries a reference that release has to give back. The
            // vector is not reserved, and neither is the one in plainCopy, so both sides pay for
            // growth.
            std::vector<object_model::Value> stored()
            {
                FixtureLock lock(m_fixture);
                std::vector<object_model::Value> words;
                for (const Obj &value : m_strs) {
                    words.push_back(object_model::createMember<PyToolkit>(
                        m_fixture, bindings::TypeId::STRING, object_model::StorageClass::STRING_REF, value.get(), {}));
                }
                return words;
            }

            // Pass each list from stored here once at most: it drops the reference every word
            // carries, and the words must not be read afterwards.
            void release(const std::vector<object_model::Value> &words)
            {
                FixtureLock lock(m_fixture);
                for (const auto word : words) {
                    object_model::unrefMember<PyToolkit>(m_fixture, object_model::StorageClass::STRING_REF, word);
                }
            }
        };

        // The lock and the creation are timed. The release is not, and it runs in each round so
        // that records do not pile up in the prefix as the iterations go on.
        void storedCreate(benchmark::State &state)
        {
            TextBench bench;
            for (auto _ : state) {
                const auto words = bench.stored();
                benchmark::DoNotOptimize(words.data());
                state.PauseTiming();
                bench.release(words);
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * TEXTS);
        }

        // Builds the whole TextBench, although no record is touched, so as to start from the same
        // str objects as storedCreate.
        void plainCopy(benchmark::State &state)
        {
            TextBench bench;
            for (auto _ : state) {
                std::vector<std::string> copies;
                for (const Obj &value : bench.m_strs) {
                    Py_ssize_t size = 0;
                    // For an ASCII str this points at the characters inside the object, so the
                    // only copy is the one made below. The size comes with it: "item 42" gives 7,
                    // and no search for the end is needed.
                    const char *text = PyUnicode_AsUTF8AndSize(value.get(), &size);
                    copies.emplace_back(text, static_cast<std::size_t>(size));
                }
                benchmark::DoNotOptimize(copies.data());
            }
            countOps(state, state.iterations() * TEXTS);
        }

        // The records are stored once ahead of the loop, so only the reading is timed. Each new
        // str is dropped at the end of the inner body, which puts its release on the clock, just
        // as in plainDecode.
        void storedRead(benchmark::State &state)
        {
            TextBench bench;
            const auto words = bench.stored();
            for (auto _ : state) {
                for (const auto word : words) {
                    Obj text = object_model::unloadTextMember<PyToolkit>(*bench.m_fixture, word, {});
                    benchmark::DoNotOptimize(text.get());
                }
            }
            countOps(state, state.iterations() * TEXTS);
        }

        void plainDecode(benchmark::State &state)
        {
            TextBench bench;
            for (auto _ : state) {
                for (const std::string &text : bench.m_texts) {
                    // The null error handler means strict decoding. The texts are plain ASCII, so
                    // no decoding error can arise.
                    Obj str(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
                    benchmark::DoNotOptimize(str.get());
                }
            }
            countOps(state, state.iterations() * TEXTS);
        }

        // The results of addPair are ignored, so the second pair is registered even if the first
        // reports false, unlike a chain joined with &&.
        const bool registered = [] {
            addPair("members.text_create_10000", "createMember(str)", storedCreate, "std::string copy", plainCopy);
            addPair("members.text_read_10000", "unloadTextMember", storedRead, "PyUnicode_DecodeUTF8",
                    plainDecode);
            return true;
        }();

    }

}
