// The sorted index: 100,000 Index::add of (int key, memo object) pairs and the
// flush that applies them (into a new index each round: keys converted, unique
// addresses taken, each insertion counting one reference on its member) beside
// the range tree's builder flush of the same 100,000 (key, unique address) items
// into a new tree of the same prefix.

#include <Python.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "bench_pair.hpp"
#include "bench_scratch.hpp"
#include "bindings/python/MemoTypeCheck.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyMemoObject.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "object_model/LangCache.hpp"
#include "object_model/ObjectModel.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/index/Index.hpp"
#include "object_model/object/Object.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureLock.hpp"
#include "workspace/Workspace.hpp"

namespace tvx::bench
{

    namespace
    {

        constexpr long PAIRS = 100'000;
        // Objects, each entered under PAIRS / OBJECTS keys.
        constexpr long OBJECTS = 1'000;

        using object_model::Index;
        using python::MemoObject;
        using python::PyToolkit;
        using TreeT = RangeTree<long, UniqueAddress>;

        void memoDealloc(PyObject *self)
        {
            if (PyToolkit::isValid()) {
                auto lock = PyToolkit::lockPyApi();
                MemoObject::of(self)->destroyExt();
            }
            PyTypeObject *type = Py_TYPE(self);
            type->tp_free(self);
            Py_DECREF(type);
        }

        // A heap type whose instances are memo objects; the process's memo handlers
        // are set here unless something set them before (then its dealloc serves).
        PyTypeObject *memoType()
        {
            if (!python::getMemoHandlers().m_memo_dealloc) {
                python::setMemoHandlers({memoDealloc, nullptr, nullptr, nullptr});
            }
            PyType_Slot slots[] = {
                {Py_tp_dealloc, reinterpret_cast<void *>(python::getMemoHandlers().m_memo_dealloc)},
                {0, nullptr},
            };
            PyType_Spec type_spec = {"bench.IndexMember", static_cast<int>(sizeof(MemoObject)), 0, Py_TPFLAGS_DEFAULT,
                                slots};
            auto *type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&type_spec));
            if (!type) {
                std::abort();
            }
            PyToolkit::getTypeManager().addMemoType(
                type, nullptr, python::MemoTypeDecoration(nullptr, nullptr, nullptr, nullptr, {}, {}, nullptr, {}));
            return type;
        }

        struct IndexPrefix
        {
            ScratchDir m_dir;
            std::optional<Workspace> m_workspace;
            swine_ptr<Fixture> m_fixture;
            std::vector<PyObject *> m_objects;
            std::vector<PyObject *> m_keys;
            std::vector<TreeT::ItemT> m_items;

            IndexPrefix()
            {
                startPython();
                PyToolkit::getTypeManager();
                PyTypeObject *type = memoType();
                m_workspace.emplace(m_dir.path(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    object_model::initializer());
                m_fixture = m_workspace->getFixtureEx(PrefixName("bench"), AccessType::READ_WRITE);
                FixtureLock lock(m_fixture);
                auto type_class = object_model::getClassFactory(*m_fixture).getOrCreateType(type);
                for (long i = 0; i < OBJECTS; ++i) {
                    PyObject *obj = type->tp_alloc(type, 0);
                    object_model::Object &object = MemoObject::of(obj)->makeNew(type_class);
                    object.postInit(lock);
                    // A root: the object stays whatever the rounds do.
                    object.incRef(false);
                    m_fixture->getLangCache().add(object.getAddress(), obj);
                    m_objects.push_back(obj);
                }
                for (long i = 0; i < PAIRS; ++i) {
                    // Keys scattered over the range, as an attribute's values are.
                    const long key = (i * 7919) % PAIRS - PAIRS / 2;
                    m_keys.push_back(PyLong_FromLong(key));
                    const UniqueAddress address(PyToolkit::getMemoUniqueAddress(m_objects[i % OBJECTS]));
                    m_items.emplace_back(key, address);
                }
            }
        };

        IndexPrefix &prefix()
        {
            static auto *made = new IndexPrefix();
            return *made;
        }

        void indexAddAndFlush(benchmark::State &state)
        {
            IndexPrefix &p = prefix();
            for (auto _ : state) {
                Index index(p.m_fixture);
                for (long i = 0; i < PAIRS; ++i) {
                    index.add(p.m_keys[i], p.m_objects[i % OBJECTS]);
                }
                FixtureLock lock(p.m_fixture);
                index.flush(lock);
                state.PauseTiming();
                // Dropped with its entries, each member's reference given back.
                index.clear(lock);
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * PAIRS);
        }

        void builderFlush(benchmark::State &state)
        {
            IndexPrefix &p = prefix();
            for (auto _ : state) {
                FixtureLock lock(p.m_fixture);
                TreeT tree(*p.m_fixture);
                TreeT::Builder builder;
                for (const auto &item : p.m_items) {
                    builder.m_added.insert(item);
                }
                builder.flush(tree);
                state.PauseTiming();
                tree.destroy();
                state.ResumeTiming();
            }
            countOps(state, state.iterations() * PAIRS);
        }

        const bool registered = addPair("index.add_flush", "Index::add+flush", indexAddAndFlush,
                                        "RangeTree::Builder::flush", builderFlush);

    }

}
