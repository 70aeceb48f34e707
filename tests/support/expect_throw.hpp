#pragma once

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <utility>

#include "core/exception/Exceptions.hpp"

namespace tvx::test
{

    // Runs f and returns the description of the E it throws; records a failure when it
    // throws nothing or something else.
    template <typename E, typename F> std::string descOf(F &&f)
    {
        try {
            f();
        } catch (const E &e) {
            return e.getDesc();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "expected " << typeid(E).name() << ", got " << typeid(e).name() << ": " << e.what();
            return {};
        }
        ADD_FAILURE() << "expected " << typeid(E).name() << ", nothing thrown";
        return {};
    }

    // descOf without the line end that the description carries.
    template <typename E, typename F> std::string messageOf(F &&f)
    {
        std::string desc = descOf<E>(std::forward<F>(f));
        if (!desc.empty() && desc.back() == '\n') {
            desc.pop_back();
        }
        return desc;
    }

}
