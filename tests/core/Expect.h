#pragma once
// Asserts that a call throws E with exactly the given text.

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace TovTest {

template <class E>
void expectThrowText(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "nothing thrown, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(e.what(), text);
    }
}

}  // namespace TovTest
