#include "platform/error/ErrorDescription.h"

#include <filesystem>

namespace tessaline::platform {

std::string describeError(const std::exception& error) {
    if (const auto* described = dynamic_cast<const DescribedError*>(&error))
        return described->errorDescription();
    // what() of a file-system error names the library call that failed; the
    // member needs the cause and the files.
    if (const auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        std::string text = "File error: " + file->code().message();
        if (!file->path1().empty()) {
            text += " (" + file->path1().string();
            if (!file->path2().empty())
                text += ", " + file->path2().string();
            text += ")";
        }
        return text;
    }
    return error.what();
}

}  // namespace tessaline::platform
