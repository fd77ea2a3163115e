#pragma once

// A client wired to a fresh FakeCloud, with its log lines captured.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/APIClient.h"
#include "testing/FakeCloud.h"

namespace tessaline::api {

class APITest : public ::testing::Test {
  protected:
    APITest() : client(makeClient()) {}

    std::shared_ptr<APIClient> makeClient(platform::HttpTimeouts timeouts = {
                                              std::chrono::seconds(10), std::chrono::seconds(10),
                                              std::chrono::seconds(10)}) {
        APIClient::Options options;
        options.timeouts = timeouts;
        options.log = platform::Logger().to(logCapture);
        return std::make_shared<APIClient>(cloud.functionsURL(), options);
    }

    std::vector<std::string> log() { return logCapture->lines(); }

    // The one request the cloud received for the endpoint.
    testsupport::RecordedRequest only(const std::string& endpoint) {
        auto received = cloud.requests(endpoint);
        EXPECT_EQ(received.size(), 1u) << endpoint;
        return received.empty() ? testsupport::RecordedRequest{} : received.front();
    }

    testsupport::FakeCloud cloud;
    std::shared_ptr<platform::CaptureLogSink> logCapture =
        std::make_shared<platform::CaptureLogSink>();
    std::shared_ptr<APIClient> client;
};

// Runs the call and returns the APIError it throws; fails the test otherwise.
template <typename Call>
APIError expectAPIError(Call&& call) {
    try {
        call();
    } catch (const APIError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "expected APIError, got " << other.what();
        return APIError::invalidResponse();
    }
    ADD_FAILURE() << "expected APIError, nothing thrown";
    return APIError::invalidResponse();
}

}  // namespace tessaline::api
