/*
 * Plays seeded random tag changes on the real index and on a small Python model side by side, then
 * compares lists, tag-reference counts and pool counts. A step runs the C++ operation and sends
 * the matching call to the Python global "model", so both must be kept in step when an operation
 * is added. Comparisons happen after explicit flushes, commits and cancelled sections, and at the
 * end after the objects are released and the workspace is reopened. Tag names and object numbers
 * are the shared vocabulary: the rules map names to index keys and the uniques map numbers to
 * stored addresses.
 */
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWorkspace.hpp"
#include "bindings/python/types/PyClassFieldDef.hpp"
#include "bindings/python/types/PyEnumType.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumDef.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/ObjectTagManager.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/MemoBench.hpp"
#include "support/PyEval.hpp"
#include "support/TagBench.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"

namespace tvx::object_model
{
    namespace
    {

        using python::PyToolkit;
        using test::PyRef;

        // The model, in Python: batch semantics (of opposite buffered changes of
        // a pair the later wins), user pairs (object, tag), type-tagged objects, and the
        // pool: one reference per list naming a string, plus one for a string
        // put into the pool in a flush window that made no list for it.
        const char *const MODEL = R"(
class TagModel:
    def __init__(self, strings_of):
        self.strings_of = strings_of
        self.applied = set()
        self.adds = set()
        self.removes = set()
        self.typed = set()
        self.pending_typed = set()
        self.leaked = set()
        self.window = set()
        self.gone = set()

    def release(self):
        for obj in range(8):
            if not any(o == obj for (o, t) in self.applied):
                self.gone.add(obj)
                self.typed.discard(obj)

    def lists(self, applied=None):
        out = {}
        for (obj, tag) in (self.applied if applied is None else applied):
            out.setdefault(tag, set()).add(obj)
        return out

    def list_refs(self, s):
        return sum(1 for tag in self.lists() if s in self.strings_of[tag])

    def touch(self, tag):
        for s in self.strings_of[tag]:
            if self.list_refs(s) == 0 and s not in self.leaked:
                self.window.add(s)

    def add(self, objs, tags):
        for obj in objs:
            for tag in tags:
                self.touch(tag)
                pair = (obj, tag)
                self.removes.discard(pair)
                self.adds.add(pair)
            if obj not in self.typed and not any(o == obj for (o, t) in self.applied):
                self.pending_typed.add(obj)

    def remove(self, objs, tags):
        for obj in objs:
            for tag in tags:
                self.touch(tag)
                pair = (obj, tag)
                self.adds.discard(pair)
                self.removes.add(pair)

    def flush(self):
        self.applied |= self.adds
        self.applied -= self.removes
        self.adds.clear()
        self.removes.clear()
        self.typed |= self.pending_typed
        self.pending_typed.clear()
        for s in self.window:
            if self.list_refs(s) == 0:
                self.leaked.add(s)
        self.window.clear()

    def expected_lists(self):
        return {tag: sorted(objs) for tag, objs in self.lists().items()}

    def tag_refs(self, obj):
        return sum(1 for (o, t) in self.applied if o == obj) + (1 if obj in self.typed else 0)

    def pool_refs(self, s):
        return self.list_refs(s) + (1 if s in self.leaked else 0) + (1 if s in self.window else 0)

    def snapshot(self):
        import copy
        return copy.deepcopy(self.__dict__)

    def restore(self, state):
        self.__dict__.update(state)
)";

        // The last string is not used as a tag by itself; it appears only inside a scoped tag, so
        // its count comes from long keys alone.
        const char *const STRINGS[] = {"mt-s0", "mt-s1", "mt-s2", "mt-s3", "mt-s9"};

        // The parameter is the seed of the random sequence.
        class TagModelTest : public test::TagBench, public ::testing::WithParamInterface<unsigned>
        {
        };

        // Seeded random tag changes through tag managers over objects of one
        // prefix: strings, enum values (also another prefix's member), objects of
        // the prefix, objects of another prefix (long tags), scoped tags; flushes,
        // commits, sections cancelled after changes (and flushes) inside them.
        // After every flush each list, each object's tag-reference count and each
        // string's pool count equal the model's; again after the prefix is
        // opened afresh.
        TEST_P(TagModelTest, ListsTagReferencesAndPoolCountsFollowTheModel)
        {
            // The step sequence depends on the seed alone, so a failing seed can be run again with
            // the same standard library.
            std::mt19937 random(GetParam());
            // Taken now because the workspace is closed before it is opened again from this path.
            const std::string root = m_ws->root();
            auto color = std::make_shared<EnumTypeDef>(EnumFullDef("Color", "", {"RED", "GREEN"}, nullptr), nullptr);
            auto &enums_a = m_a->m_resource_manager.select<EnumFactory>();
            auto &enums_b = m_b->m_resource_manager.select<EnumFactory>();
            PyRef red(enums_a.getOrCreateEnum(*color)->getLangValue("RED").steal());
            PyRef green(enums_a.getOrCreateEnum(*color)->getLangValue("GREEN").steal());
            // The other prefix has its own member RED. It goes into the universe under the same
            // name as the local one, so the index has to file both under a single key.
            PyRef red_b(enums_b.getOrCreateEnum(*color)->getLangValue("RED").steal());
            PyRef field(python::makeFieldDef(python::FieldDef {5, 1, 0, "colour"}));
            // Must agree with the 5 and 1 given to the field definition above: 5 in the upper 32
            // bits and 1 in the lower give 0x500000001, the first half of the scoped tags' long
            // keys.
            const std::uint64_t field_key = (std::uint64_t(5) << 32) | 1;

            std::vector<PyObject *> objects;
            // The model's release() walks range(8), so this number and that one have to change
            // together.
            for (int i = 0; i < 8; ++i) {
                objects.push_back(make(m_a));
            }
            std::vector<PyObject *> foreign;
            for (int i = 0; i < 2; ++i) {
                foreign.push_back(make(m_b));
            }
            // Tag descriptors: the model's name and the argument.
            struct Tag
            {
                std::string name;
                // A borrowed pointer: the references and objects created above must outlive the
                // universe.
                PyObject *arg;
            };
            // The extra indirection keeps the PyRef objects in place when the vector grows, since
            // texts stores their addresses.
            std::vector<std::unique_ptr<PyRef>> text_refs;
            std::vector<PyRef *> texts;
            for (const char *s : STRINGS) {
                text_refs.push_back(std::make_unique<PyRef>(PyUnicode_FromString(s)));
                texts.push_back(text_refs.back().get());
            }
            // A scoped tag is a tuple of field definition and string. The tuple takes its own
            // references to both.
            PyRef scoped1(PyTuple_Pack(2, field.get(), texts[1]->get()));
            PyRef scoped9(PyTuple_Pack(2, field.get(), texts[4]->get()));
            // Thirteen arguments for twelve names, as RED stands for two objects. objects[0] and
            // objects[1] also serve as tags, so an object may be tagged with itself.
            const std::vector<Tag> universe = {
                {"mt-s0", texts[0]->get()}, {"mt-s1", texts[1]->get()}, {"mt-s2", texts[2]->get()},
                {"mt-s3", texts[3]->get()}, {"RED", red.get()},        {"GREEN", green.get()},
                {"RED", red_b.get()},      {"o0", objects[0]},        {"o1", objects[1]},
                {"f0", foreign[0]},        {"f1", foreign[1]},        {"sc1", scoped1.get()},
                {"sc9", scoped9.get()},
            };
            test::pyExec(MODEL);
            // Maps a tag name to the pool strings its key names. mt-s1 and sc1 share a string, so
            // with both lists present the model expects two references to it; enum values and
            // objects name none.
            test::pyExec("model = TagModel({'mt-s0': {'mt-s0'}, 'mt-s1': {'mt-s1'}, 'mt-s2': {'mt-s2'}, "
                         "'mt-s3': {'mt-s3'}, 'RED': set(), 'GREEN': set(), 'o0': set(), 'o1': set(), "
                         "'f0': set(), 'f1': set(), 'sc1': {'mt-s1'}, 'sc9': {'mt-s9'}})");

            // The distribution includes both ends, hence n - 1. n must be at least 1, because 0 -
            // 1 would wrap around.
            const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
            // Produces Python source, so text items must arrive already quoted. The trailing comma
            // is valid there: {"0", "3"} becomes [0,3,].
            const auto pyList = [](const std::vector<std::string> &items) {
                std::string out = "[";
                for (const auto &item : items) {
                    out += item + ",";
                }
                return out + "]";
            };
            const auto intOf = [](const std::string &expression) {
                PyRef value(test::pyEval(expression));
                return PyLong_AsLongLong(value.get());
            };
            const std::uint64_t uuid_b = m_b->getUUID();
            // How each tag's key is found in a fixture: fixed words, or a string
            // looked up in that fixture's pool (0 when absent: no list).
            struct KeyRule
            {
                bool is_long = false;
                // The first half of a long key: the other prefix's UUID for a foreign object, the
                // field key for a scoped tag. Short keys leave it at 0.
                std::uint64_t first = 0;
                std::uint64_t word = 0;
                // When set, word is ignored and the key is looked up through this string at the
                // time of the check.
                PyObject *text = nullptr;
            };
            std::map<std::string, KeyRule> rules;
            rules["mt-s0"] = {false, 0, 0, texts[0]->get()};
            rules["mt-s1"] = {false, 0, 0, texts[1]->get()};
            rules["mt-s2"] = {false, 0, 0, texts[2]->get()};
            rules["mt-s3"] = {false, 0, 0, texts[3]->get()};
            // Worked out once and used again after reopening, so the check also relies on these
            // stored addresses staying the same.
            rules["RED"] = {false, 0, std::uint64_t(tags().getShortTag(red.get())), nullptr};
            rules["GREEN"] = {false, 0, std::uint64_t(tags().getShortTag(green.get())), nullptr};
            rules["o0"] = {false, 0, addressOf(objects[0]), nullptr};
            rules["o1"] = {false, 0, addressOf(objects[1]), nullptr};
            rules["f0"] = {true, uuid_b, addressOf(foreign[0]), nullptr};
            rules["f1"] = {true, uuid_b, addressOf(foreign[1]), nullptr};
            rules["sc1"] = {true, field_key, 0, texts[1]->get()};
            rules["sc9"] = {true, field_key, 0, texts[4]->get()};
            const std::vector<std::string> names = {"mt-s0", "mt-s1", "mt-s2", "mt-s3", "RED", "GREEN",
                                                    "o0",    "o1",    "f0",    "f1",    "sc1", "sc9"};
            // Type tags live in the short index too, under the address of the class.
            const std::uint64_t class_key = classAddressOf(m_a, type());

            // Everything the model says against the index of the fixture; the
            // objects' counts through their records.
            const auto check = [&](swine_ptr<Fixture> &fixture, const std::vector<std::uint64_t> &uniques,
                                   const std::string &where) {
                SCOPED_TRACE(where);
                TagIndex &index = tagsOf(fixture);
                for (const std::string &name : names) {
                    std::vector<std::uint64_t> expected;
                    // A name without a list in the model yields [], so the expected vector is
                    // empty.
                    PyRef objs(test::pyEval("model.expected_lists().get('" + name + "', [])"));
                    for (Py_ssize_t i = 0; i < PyList_Size(objs.get()); ++i) {
                        // The model knows objects by number, and the number is the position in
                        // uniques. PyList_GetItem returns a borrowed reference, so nothing is
                        // released here.
                        expected.push_back(uniques[PyLong_AsLong(PyList_GetItem(objs.get(), i))]);
                    }
                    // The model sorts by object number while the index is compared in order of
                    // value, so the translated addresses are sorted again.
                    std::sort(expected.begin(), expected.end());
                    const KeyRule &rule = rules.at(name);
                    // Looked up anew at each check, because a string that left the pool may come
                    // back at another address, and the reopened fixture has its own pool object.
                    const std::uint64_t word = rule.text ? std::uint64_t(index.getShortTag(rule.text)) : rule.word;
                    std::vector<std::uint64_t> actual;
                    if (word == 0) {
                        // no key: no list
                    } else if (rule.is_long) {
                        auto list = index.getBaseIndexLong().tryGetExistingInvertedList(TagIndex::LongTagT(rule.first, word));
                        if (list) {
                            std::vector<UniqueAddress> items(list->size());
                            items.resize(list->copyAll(items.data()));
                            for (auto item : items) {
                                actual.push_back(item.getValue());
                            }
                        }
                    } else {
                        actual = valuesOrEmpty(fixture, TagAddress(word));
                    }
                    // A missing list and an empty one both arrive here as an empty vector.
                    EXPECT_EQ(actual, expected) << name;
                }
                for (std::size_t i = 0; i < uniques.size(); ++i) {
                    const UniqueAddress unique(uniques[i]);
                    auto stem = Object::tryUnloadStem(fixture, unique.getAddress(), unique.getInstanceId());
                    // Objects the model has released must no longer load; they have no count to
                    // compare.
                    if (intOf("1 if " + std::to_string(i) + " in model.gone else 0") == 1) {
                        EXPECT_TRUE(stem.isNull()) << "gone " << i;
                        continue;
                    }
                    // A failed assertion leaves only this lambda, so the remaining steps still
                    // run.
                    ASSERT_FALSE(stem.isNull()) << i;
                    // One reference for an applied user tag and one for the type tag: an object
                    // with two user tags and a type tag is expected to have 3.
                    EXPECT_EQ(stem.getData()->base().getRefs().first,
                              std::uint32_t(intOf("model.tag_refs(" + std::to_string(i) + ")")))
                        << "object " << i;
                }
                std::vector<std::uint64_t> typed;
                PyRef typed_objs(test::pyEval("sorted(model.typed)"));
                for (Py_ssize_t i = 0; i < PyList_Size(typed_objs.get()); ++i) {
                    typed.push_back(uniques[PyLong_AsLong(PyList_GetItem(typed_objs.get(), i))]);
                }
                std::sort(typed.begin(), typed.end());
                EXPECT_EQ(valuesOrEmpty(fixture, TagAddress(class_key)), typed) << "type tags";
                for (const char *s : STRINGS) {
                    // The model adds one reference to the number of lists for a string that
                    // entered the pool without getting a list, which is why this can be 1 with no
                    // list present.
                    EXPECT_EQ(poolRefs(fixture, s), std::uint32_t(intOf(std::string("model.pool_refs('") + s + "')")))
                        << s;
                }
            };

            std::vector<std::uint64_t> uniques;
            for (PyObject *obj : objects) {
                // Collected while the objects are alive. They are plain numbers, so the checks
                // after the release and after the reopening can still use them.
                uniques.push_back(uniqueOf(obj));
            }
            auto workspace = PyToolkit::m_py_workspace.getWorkspaceSharedPtr();
            std::unique_ptr<AtomicContext> section;
            for (int step = 0; step < 200; ++step) {
                // 0 to 3 add, 4 and 5 remove, 6 flushes, 7 commits, 8 opens a section and 9
                // cancels it. Commit and open do nothing while a section is open, and cancel does
                // nothing without one.
                const int kind = static_cast<int>(pick(10));
                if (kind <= 5) {
                    // add or remove some tags on some objects, through one manager
                    std::vector<PyObject *> chosen;
                    std::vector<std::string> chosen_ids;
                    for (std::size_t i = 0; i < objects.size(); ++i) {
                        if (pick(3) == 0) {
                            chosen.push_back(objects[i]);
                            chosen_ids.push_back(std::to_string(i));
                        }
                    }
                    // An object is chosen with a chance of one in three, so none may be left;
                    // object 0 then stands in on both sides.
                    if (chosen.empty()) {
                        chosen.push_back(objects[0]);
                        chosen_ids.push_back("0");
                    }
                    std::vector<PyObject *> args;
                    std::vector<std::string> arg_names;
                    const std::size_t n = 1 + pick(4);
                    const bool add = kind <= 3;
                    for (std::size_t i = 0; i < n; ++i) {
                        // The same tag may be drawn twice for one call, which the model's sets
                        // absorb and the index has to treat as one.
                        const Tag &tag = universe[pick(universe.size())];
                        // Another prefix's object cannot be resolved for removal.
                        if (!add && tag.name[0] == 'f') {
                            continue;
                        }
                        args.push_back(tag.arg);
                        arg_names.push_back("'" + tag.name + "'");
                    }
                    // Reached when a removal drew foreign objects alone. Skipping the step changes
                    // neither side.
                    if (args.empty()) {
                        continue;
                    }
                    // As a module call: objects changed inside a section are its.
                    python::AtomicMutationApiScope scope(true);
                    ObjectTagManager manager(chosen.data(), chosen.size());
                    if (add) {
                        manager.add(args.data(), args.size());
                    } else {
                        manager.remove(args.data(), args.size());
                    }
                    // Sends the same call to the model, for example model.add([0,3,], ['RED',]).
                    test::pyExec(std::string("model.") + (add ? "add(" : "remove(") + pyList(chosen_ids) + ", " +
                                 pyList(arg_names) + ")");
                } else if (kind == 6) {
                    {
                        // The scope closes before the model is flushed and compared, so the check
                        // runs outside the module call.
                        python::AtomicMutationApiScope scope(true);
                        tags().flush();
                    }
                    test::pyExec("model.flush()");
                    check(m_a, uniques, "flush at step " + std::to_string(step));
                } else if (kind == 7 && !section) {
                    m_ws->commit();
                    // The commit applies what is buffered without a separate flush of the index,
                    // so the model has to flush here as well.
                    test::pyExec("model.flush()");
                    check(m_a, uniques, "commit at step " + std::to_string(step));
                } else if (kind == 8 && !section) {
                    section = std::make_unique<AtomicContext>(workspace, test::waitForSection());
                    // The model flushes before the snapshot: changes buffered before the section
                    // count as applied and must survive its cancel.
                    test::pyExec("model.flush(); saved = model.snapshot()");
                } else if (kind == 9 && section) {
                    section->cancel();
                    section.reset();
                    // restore() puts the saved sets themselves into the model, so later steps
                    // alter them. One snapshot serves one restore, and opening a section takes a
                    // new one.
                    test::pyExec("model.restore(saved)");
                    check(m_a, uniques, "cancel at step " + std::to_string(step));
                }
            }
            // The loop may end with a section still open. It is cancelled first so that the last
            // commit runs outside it, as the commits in the loop do.
            if (section) {
                section->cancel();
                section.reset();
                test::pyExec("model.restore(saved)");
            }
            m_ws->commit();
            test::pyExec("model.flush()");
            check(m_a, uniques, "last commit");

            // Python lets go (the cache too): objects without a user tag are
            // dropped, their type tags taken off by the next flush.
            for (PyObject *obj : m_held) {
                // A separate pass before the references are dropped, because the address is read
                // from the object and needs it alive.
                m_a->getLangCache().erase(addressOf(obj));
            }
            for (PyObject *obj : m_held) {
                Py_DECREF(obj);
            }
            m_held.clear();
            // release() edits the applied state directly, marking untagged objects as gone and
            // taking off their type tags, so no model.flush() is needed after the commit.
            test::pyExec("model.release()");
            m_ws->commit();
            check(m_a, uniques, "released");

            // Opened afresh from the files.
            section.reset();
            // The shared pointer and both fixtures are let go before the workspace is closed, so
            // that nothing of the old one is in use when the files are opened again.
            workspace.reset();
            m_a.reset();
            m_b.reset();
            m_ws->close();
            test::MemoWorkspace reopened(root);
            m_b = reopened.open("b");
            m_a = reopened.open("a");
            check(m_a, uniques, "reopened");
            // The fixtures are members and would outlive the local workspace, so they are released
            // before it goes out of scope.
            m_a.reset();
            m_b.reset();
        }

        // Four seeds give four separate tests of 200 steps.
        INSTANTIATE_TEST_SUITE_P(Seeds, TagModelTest, ::testing::Values(1u, 2u, 3u, 4u));

    }
}
