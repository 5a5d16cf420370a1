#pragma once
// Assertions shared by the metadata translation tests.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tov_test {

inline nlohmann::json J(const char* text) {
    return nlohmann::json::parse(text);
}

// Runs f and expects the JSON library's exception E with that id.
template <class E, class F>
void expectJsonError(F&& f, int id) {
    try {
        f();
        ADD_FAILURE() << "expected JSON error " << id;
    } catch (const E& e) {
        EXPECT_EQ(e.id, id) << e.what();
    }
}

// Runs f and expects exactly a std::runtime_error with that text.
template <class F>
void expectRuntimeError(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "expected std::runtime_error \"" << text << "\"";
    } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << "JSON error instead: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

}  // namespace tov_test
