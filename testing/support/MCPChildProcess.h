#pragma once

// Test support: the built program started in MCP mode as a child process and
// driven over real pipes, the way an agent drives it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json/Json.h"

extern char** environ;

namespace tessaline::testsupport {

class MCPChildProcess {
  public:
    // Starts the program with the arguments, HOME set to home and every
    // other variable of this process kept.
    MCPChildProcess(const std::filesystem::path& home,
                    std::vector<std::string> arguments = {"--mcp"}) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
            throw std::runtime_error("pipe2 failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);

        std::vector<std::string> environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (std::string_view(*variable).starts_with("HOME="))
                continue;
            environment.emplace_back(*variable);
        }
        environment.push_back("HOME=" + home.string());
        std::vector<char*> envp;
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        std::string program = TESSALINE_BINARY;
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        int failed =
            ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        if (failed != 0)
            throw std::runtime_error("cannot start " + program);
        input_ = in[1];
        output_ = out[0];
        error_ = err[0];
        ::signal(SIGPIPE, SIG_IGN);
    }

    ~MCPChildProcess() {
        closeInput();
        if (pid_ > 0 && !exitStatus_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0)
            ::close(output_);
        if (error_ >= 0)
            ::close(error_);
    }

    MCPChildProcess(const MCPChildProcess&) = delete;
    MCPChildProcess& operator=(const MCPChildProcess&) = delete;

    void writeRaw(const std::string& bytes) {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            ssize_t written = ::write(input_, rest.data(), rest.size());
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                throw std::runtime_error("the program stopped reading");
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    void writeLine(const std::string& line) { writeRaw(line + "\n"); }

    // The next line of standard output, or nothing when none comes in time
    // or the output has ended.
    std::optional<std::string> readLine(
        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (std::size_t end = stdout_.find('\n'); end != std::string::npos) {
                std::string line = stdout_.substr(0, end);
                stdout_.erase(0, end + 1);
                allLines_.push_back(line);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fill(output_, stdout_, left))
                return std::nullopt;
        }
    }

    // Sends a request and returns the parsed response; fails the test's
    // expectation with a null value when no line comes.
    platform::Json call(const std::string& method, const platform::Json& params = nullptr) {
        platform::Json request{{"jsonrpc", "2.0"}, {"id", ++nextId_}, {"method", method}};
        if (!params.is_null())
            request["params"] = params;
        writeLine(request.dump());
        return readJson();
    }

    platform::Json readJson() {
        std::optional<std::string> line = readLine();
        if (!line)
            return nullptr;
        return platform::Json::parse(*line, nullptr, false);
    }

    // tools/call and the text and error flag of its one text block.
    struct ToolAnswer {
        std::string text;
        bool isError = false;
        platform::Json raw;
    };
    ToolAnswer callTool(const std::string& name, const platform::Json& arguments = nullptr) {
        platform::Json params{{"name", name}};
        if (!arguments.is_null())
            params["arguments"] = arguments;
        platform::Json reply = call("tools/call", params);
        ToolAnswer answer;
        answer.raw = reply;
        const platform::Json& result = reply["result"];
        if (result.contains("content") && result["content"].size() == 1) {
            answer.text = result["content"][0].value("text", "");
        }
        if (result.contains("isError"))
            answer.isError = result["isError"] == true;
        return answer;
    }

    platform::Json initialize(const std::string& version = "2025-06-18") {
        platform::Json reply =
            call("initialize", {{"protocolVersion", version},
                                {"capabilities", platform::Json::object()},
                                {"clientInfo", {{"name", "test"}, {"version", "1"}}}});
        writeLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        return reply;
    }

    // Sends the program a signal, as a terminal or session manager would.
    void signal(int number) {
        if (pid_ > 0 && !exitStatus_)
            ::kill(pid_, number);
    }

    void closeInput() {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }

    // Closes the input, reads the rest of both outputs and waits for the exit
    // status; nothing when the program does not end in time.
    std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        closeInput();
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            fill(output_, stdout_, std::chrono::milliseconds(20));
            fill(error_, stderr_, std::chrono::milliseconds(1));
        }
        while (fill(output_, stdout_, std::chrono::milliseconds(200))) {
        }
        while (fill(error_, stderr_, std::chrono::milliseconds(200))) {
        }
        while (readLine(std::chrono::milliseconds(0))) {
        }
        return exitStatus_;
    }

    // Every line read from standard output so far, and what is left after
    // the last line feed.
    const std::vector<std::string>& linesRead() const { return allLines_; }
    const std::string& unterminatedOutput() const { return stdout_; }
    const std::string& standardError() const { return stderr_; }
    pid_t pid() const { return pid_; }

  private:
    // Reads what is available within the time; false at end of output or time-out.
    static bool fill(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
        pollfd descriptor{fd, POLLIN, 0};
        int ready = ::poll(&descriptor, 1, static_cast<int>(timeout.count()));
        if (ready <= 0)
            return false;
        char chunk[65536];
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    int nextId_ = 0;
    std::string stdout_;
    std::string stderr_;
    std::vector<std::string> allLines_;
    std::optional<int> exitStatus_;
};

}  // namespace tessaline::testsupport
