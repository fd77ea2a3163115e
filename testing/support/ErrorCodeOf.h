#pragma once

#include <functional>

#include "platform/sqlite/DatabaseError.h"

namespace tessaline::testsupport {

// For tests: the extended result code of the DatabaseError the body throws,
// or 0 when it throws none.
inline int errorCodeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const platform::DatabaseError& error) {
        return error.extendedResultCode();
    }
    return 0;
}

}  // namespace tessaline::testsupport
