// The floor of a program's start: links only the C++ runtime and reads its
// standard input to the end. McpStartBench starts it the way it starts MCP
// mode, so the ratio of the two is what MCP mode adds to starting at all.
#include <iostream>

int main() {
    std::ios::sync_with_stdio(false);
    char buffer[65536];
    while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
    }
    return 0;
}
