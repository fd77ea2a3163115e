// One libFuzzer program per entry: TESSALINE_FUZZ_ENTRY names the entry.
#include "fuzz/FuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tessaline::fuzz::TESSALINE_FUZZ_ENTRY(data, size);
}
