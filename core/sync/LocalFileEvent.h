#pragma once

#include <string>

namespace tessaline::core {

// One change of one workspace file as the watcher reported it, in the words
// the dirty entries keep.
struct LocalFileEvent {
    enum class Kind { created, modified, deleted, renamed };

    std::string path;
    Kind kind = Kind::modified;

    friend bool operator==(const LocalFileEvent&, const LocalFileEvent&) = default;
};

}  // namespace tessaline::core
