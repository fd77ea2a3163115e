#pragma once

// The entry of each fuzz target: one input, any bytes. Built into the libFuzzer
// programs (clang) and into the test that replays every stored finding and
// corpus input (the ordinary Debug build), so both run the same code. An entry
// returns normally for every input the code under test handles as it should
// and aborts (or trips a sanitizer) for anything else.

#include <cstddef>
#include <cstdint>

namespace tessaline::fuzz {

// Item-file text through the front-matter reader, from memory and from a file.
int frontMatterEntry(const std::uint8_t* data, std::size_t size);
// A cloud reply body decoded as the client decodes it; the first byte picks
// the type (sync state, content item, error body) or the date reader.
int jsonRepliesEntry(const std::uint8_t* data, std::size_t size);
// Lines of JSON-RPC sent to the MCP server, tool calls included, on a fresh
// small workspace; nothing may change outside it.
int mcpLinesEntry(const std::uint8_t* data, std::size_t size);
// Raw bytes sent to the sign-in listener over a loopback socket.
int signInListenerEntry(const std::uint8_t* data, std::size_t size);
// Lines sent to the tray's instance channel over its Unix socket, read as the
// tray reads them; a second client must be answered meanwhile.
int instanceChannelEntry(const std::uint8_t* data, std::size_t size);

// Ends the process with a message when an expectation of an entry fails.
[[noreturn]] void fail(const char* what);
inline void expect(bool condition, const char* what) {
    if (!condition)
        fail(what);
}

}  // namespace tessaline::fuzz
