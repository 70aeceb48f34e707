#include "workspace/SectionRevive.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "workspace/AtomicContext.hpp"

namespace tvx
{

    namespace
    {
        std::vector<std::pair<bindings::TypeId, ReviveFunction>> &reviveFunctions()
        {
            static std::vector<std::pair<bindings::TypeId, ReviveFunction>> functions;
            return functions;
        }

        // A section may be destroyed on another thread than its owner's.
        std::mutex g_sections_mutex;
        std::vector<const AtomicContext *> g_sections;

        bool isEnrolled(const AtomicContext *ctx)
        {
            std::lock_guard<std::mutex> guard(g_sections_mutex);
            return std::find(g_sections.begin(), g_sections.end(), ctx) != g_sections.end();
        }

        ReviveFunction findReviveFunction(bindings::TypeId type_id)
        {
            for (const auto &[id, function] : reviveFunctions()) {
                if (id == type_id) {
                    return function;
                }
            }
            return nullptr;
        }
    }

    ReviveFunctionRegistrar::ReviveFunctionRegistrar(bindings::TypeId type_id, ReviveFunction function)
    {
        reviveFunctions().emplace_back(type_id, function);
    }

    void enrolSection(const AtomicContext &ctx)
    {
        std::lock_guard<std::mutex> guard(g_sections_mutex);
        g_sections.push_back(&ctx);
    }

    void forgetSection(const AtomicContext &ctx) noexcept
    {
        std::lock_guard<std::mutex> guard(g_sections_mutex);
        std::erase(g_sections, &ctx);
    }

    void reviveDropped(const AtomicContext *ctx, Fixture &fixture)
    {
        if (!isEnrolled(ctx)) {
            return;
        }
        // Taken out first: a revive that registers anything with a section must
        // not rehash the map under this walk.
        std::vector<std::pair<PyObject *, ReviveFunction>> reviving;
        for (const auto &[key, wrapper] : ctx->getTouched()) {
            if (!wrapper || key.m_prefix != &fixture) {
                continue;
            }
            PyObject *obj = wrapper.get();
            if (const ReviveFunction revive =
                    findReviveFunction(python::PyToolkit::getTypeManager().getTypeId(obj))) {
                reviving.emplace_back(obj, revive);
            }
        }
        // Each wrapper on its own: one that fails keeps no other from coming back.
        // The section holds each of them until the fixtures' cancel is over.
        std::exception_ptr failure;
        for (const auto &[obj, revive] : reviving) {
            try {
                revive(obj, fixture);
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

}
