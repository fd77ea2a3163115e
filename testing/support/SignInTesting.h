#pragma once

// What the sign-in tests share: a FakeCloud on a manual clock, a manager
// whose lines are captured, a browser played by a thread, and the check
// that no printed line shows more of a secret than its first 10 characters.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/AuthManager.h"
#include "platform/http/HttpSession.h"
#include "platform/log/Log.h"
#include "platform/time/Clock.h"
#include "platform/time/Scheduler.h"
#include "testing/FakeCloud.h"
#include "testing/time/ManualClock.h"
#include "testing/time/ManualScheduler.h"

namespace tessaline::desktop {

inline constexpr const char* kService = "com.example.tessaline-test";

class SignInTest : public ::testing::Test {
  public:
    SignInTest() { cloud.setClock(clock); }

    ~SignInTest() override {
        for (auto& browser : browsers)
            browser.join();
        expectNoSecretPrinted();
    }

    AuthManager::Options options() {
        return {
            .openURL = [this](const std::string& url) { openURL(url); },
            .callbackDeadline = std::chrono::minutes(5),
            .clock = clock,
            .scheduler = scheduler,
            .log = platform::Logger().to(lines, {.prefix = "[TVX-Auth] "}),
            .keychainLog = platform::Logger().to(lines, {.prefix = "[KeychainManager] "}),
        };
    }

    AuthManager& manager() {
        if (!manager_)
            manager_ = std::make_unique<AuthManager>(cloud.baseURL(), cloud.anonKey(), kService,
                                                     options());
        return *manager_;
    }

    // The browser: what the hook does with the authorize URL.
    enum class Browser { follow, ignore, broken };
    Browser browser = Browser::follow;
    std::vector<std::string> openedURLs;
    // The last page of each redirect chain the browser followed to its end.
    std::vector<platform::HttpResponse> shownPages;

    void openURL(const std::string& url) {
        {
            std::lock_guard lock(mutex);
            openedURLs.push_back(url);
        }
        if (browser == Browser::broken)
            throw std::runtime_error("xdg-open: no method available for opening the URL");
        if (browser == Browser::follow) {
            std::lock_guard lock(mutex);
            browsers.emplace_back([this, url] {
                try {
                    platform::HttpResponse page = followRedirects(url);
                    std::lock_guard lock(mutex);
                    shownPages.push_back(std::move(page));
                } catch (const std::exception&) {
                    // A listener already gone: the page simply fails to load.
                }
            });
        }
    }

    // Fetches the page and every page it redirects to, as a browser would.
    static platform::HttpResponse followRedirects(const std::string& url) {
        platform::HttpSession session({.timeouts = {}, .followRedirects = true});
        return session.send({.method = "GET", .url = url});
    }

    // The Location the authorize page answers with, without following it.
    static std::string authorizeRedirect(const std::string& url) {
        platform::HttpSession session;
        platform::HttpResponse reply = session.send({.method = "GET", .url = url});
        EXPECT_EQ(reply.statusCode, 302);
        return reply.header("Location").value_or("");
    }

    // Blocks until a login waits for its callback (its deadline is scheduled).
    void awaitCallbackWait(std::size_t waits = 1) {
        while (scheduler->pendingCount() < waits)
            std::this_thread::yield();
    }

    std::vector<std::string> linesContaining(const std::string& part) const {
        std::vector<std::string> found;
        for (const auto& line : lines->lines()) {
            if (line.find(part) != std::string::npos)
                found.push_back(line);
        }
        return found;
    }

    // FakeCloud's secrets all begin "fake-": a printed access token or code
    // shows at most "fake-acces" / "fake-code-" and "..."; refresh tokens and
    // the anonymous key never show at all, nor do verifiers.
    void expectNoSecretPrinted() const {
        const std::string allowed =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (const auto& line : lines->lines()) {
            for (std::size_t at = line.find("fake-"); at != std::string::npos;
                 at = line.find("fake-", at + 1)) {
                std::size_t end = line.find_first_not_of(allowed, at);
                std::size_t length = (end == std::string::npos ? line.size() : end) - at;
                EXPECT_LE(length, 10u) << line;
                EXPECT_NE(line.substr(at, 10), "fake-refre") << line;
                EXPECT_NE(line.substr(at, 10), "fake-anon-") << line;
            }
        }
        for (const auto& request : cloud.requests("token")) {
            std::string verifier = request.json().value("code_verifier", "");
            for (const auto& line : lines->lines()) {
                if (!verifier.empty()) {
                    EXPECT_EQ(line.find(verifier), std::string::npos) << line;
                }
            }
        }
    }

    std::mutex mutex;
    testsupport::FakeCloud cloud;
    std::shared_ptr<platform::CaptureLogSink> lines = std::make_shared<platform::CaptureLogSink>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(
        platform::Instant{} + std::chrono::hours(24 * 365 * 56));
    std::shared_ptr<platform::ManualScheduler> scheduler =
        std::make_shared<platform::ManualScheduler>(clock);
    std::vector<std::thread> browsers;
    std::unique_ptr<AuthManager> manager_;
};

}  // namespace tessaline::desktop
