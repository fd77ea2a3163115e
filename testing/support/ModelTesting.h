#pragma once

// Helpers for table tests of the JSON forms.

#include <gtest/gtest.h>

#include <string>

#include "platform/json/Json.h"

namespace tessaline::testsupport {

// Reads the text as T and writes it back: the result must hold exactly the
// keys and values that went in.
template <typename T>
void expectRoundTrip(const std::string& text) {
    platform::Json original = platform::parseJson(text);
    T value = T::fromJson(original);
    EXPECT_EQ(value.toJson(), original) << text;
}

// Reading the text as T fails with the given kind at the given key path.
template <typename T>
void expectDecodingFailure(const std::string& text, platform::DecodingError::Kind kind,
                           const std::string& path) {
    try {
        T::fromJson(platform::parseJson(text));
        ADD_FAILURE() << "decoded although it should fail: " << text;
    } catch (const platform::DecodingError& error) {
        EXPECT_EQ(error.kind(), kind) << text << " -> " << error.what();
        EXPECT_EQ(error.path(), path) << text << " -> " << error.what();
    }
}

}  // namespace tessaline::testsupport
