#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "desktop/AppcastReader.h"

namespace tessaline::desktop {
namespace {

// A feed far larger than any real one, served from 127.0.0.1 in pieces, with
// or without announcing its length; the server counts the bytes it handed
// to the connection.
class HugeFeedServer {
  public:
    static constexpr std::size_t kFeedBytes = 32 * 1024 * 1024;

    explicit HugeFeedServer(bool announceLength) {
        server_.Get("/appcast.xml",
                    [this, announceLength](const httplib::Request&, httplib::Response& response) {
                        auto provide = [this](std::size_t offset, httplib::DataSink& sink) {
                            static const std::string piece(64 * 1024, ' ');
                            if (offset >= kFeedBytes) {
                                sink.done();
                                return true;
                            }
                            if (!sink.write(piece.data(), piece.size()))
                                return false;
                            sent_ += piece.size();
                            return true;
                        };
                        if (announceLength) {
                            response.set_content_provider(kFeedBytes, "application/rss+xml",
                                                          [provide](std::size_t offset, std::size_t,
                                                                    httplib::DataSink& sink) {
                                                              return provide(offset, sink);
                                                          });
                        } else {
                            response.set_chunked_content_provider("application/rss+xml", provide);
                        }
                    });
        // Bound and listening from here on: a request waits for the thread.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HugeFeedServer() { stop(); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/appcast.xml"; }
    // Ends the server, so that its count is final.
    std::size_t stopAndCount() {
        stop();
        return sent_.load();
    }

  private:
    void stop() {
        if (thread_.joinable()) {
            server_.stop();
            thread_.join();
        }
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<std::size_t> sent_{0};
};

TEST(AppcastReaderTest, AHugeFeedIsRefusedWithoutBeingReadWhole) {
    for (bool announceLength : {false, true}) {
        SCOPED_TRACE(announceLength ? "length announced" : "chunked");
        HugeFeedServer server(announceLength);
        AppcastReader reader(server.url(), "1.2.0");
        try {
            reader.check();
            ADD_FAILURE() << "a feed over 1 MiB was read";
        } catch (const AppcastError& error) {
            EXPECT_EQ(error.errorDescription(), "update feed is larger than 1 MiB");
        }
        // What the connection still buffered may have left the server too,
        // but far from the whole feed.
        EXPECT_LT(server.stopAndCount(), HugeFeedServer::kFeedBytes / 4);
    }
}

}  // namespace
}  // namespace tessaline::desktop
