// The static file layer in the service's chain: files and directories under the root are
// served and end the request; everything else (and every escape from the root) goes on to
// the routes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/engine_harness.hpp"
#include "http/util.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace testhttp;
namespace fs = std::filesystem;

class StaticTest : public ::testing::Test {
  protected:
    StaticTest()
        : root_(base_.File("dist")), server_([this](http::Engine& e) {
              UseServiceLayers(e, root_);
              e.AddRoute(boost::beast::http::verb::get, "/api/system/version",
                         {[](http::Context& ctx) { api::Text(ctx, 200, "route"); }});
              e.NoRoute([](http::Context& ctx) { api::Text(ctx, 404, "noroute " + ctx.Path()); });
          }) {
        fs::create_directories(root_ + "/docs");
        fs::create_directories(root_ + "/assets/sub");
        fs::create_directories(root_ + "/api/system");
        testutil::WriteText(root_ + "/index.html", "<html>home</html>");
        testutil::WriteText(root_ + "/docs/index.html", "<html>docs</html>");
        testutil::WriteText(root_ + "/assets/a.txt", "0123456789abcdefghij");
        testutil::WriteText(root_ + "/assets/<b>&'.txt", "odd name");
        testutil::WriteText(root_ + "/api/system/version", "static version");
        testutil::WriteText(base_.File("secret.txt"), "outside the root");
        fs::create_directories(base_.File("outside"));
        testutil::WriteText(base_.File("outside/inner.txt"), "outside dir");
    }

    std::optional<Response> Get(const std::string& target, std::vector<std::string> headers = {},
                                const std::string& method = "GET") {
        return Exchange(server_.Port(), Req(method, target, headers), method == "HEAD");
    }

    testutil::TempDir base_;
    std::string root_;
    TestServer server_;
};

TEST_F(StaticTest, ServesIndexPagesListingsAndRedirects) {
    struct Case {
        std::string target;
        int status;
        std::string body;  // expected body; for redirects the Location
    };
    const Case cases[] = {
        {"/", 200, "<html>home</html>"},
        {"/docs/", 200, "<html>docs</html>"},
        {"/docs", 301, "/docs/"},
        {"/docs?x=1", 301, "/docs/?x=1"},
        {"/index.html", 301, "/"},
        {"/docs/index.html", 301, "/docs/"},
        {"/assets/a.txt/", 301, "/assets/a.txt"},
        {"/assets/a.txt", 200, "0123456789abcdefghij"},
        {"/assets/./sub/../a.txt", 200, "0123456789abcdefghij"},
        // a file whose path equals a route is served instead of the route
        {"/api/system/version", 200, "static version"},
        {"/api/system/missing", 404, "noroute /api/system/missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = Get(c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), c.status);
        EXPECT_EQ(c.status == 301 ? HeaderOf(*r, "Location") : r->body(), c.body);
    }

    auto listing = Get("/assets/");
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->result_int(), 200);
    EXPECT_EQ(HeaderOf(*listing, "Content-Type"), "text/html; charset=utf-8");
    const std::string& body = listing->body();
    EXPECT_NE(body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos) << body;
    EXPECT_NE(body.find("<a href=\"sub/\">sub/</a>"), std::string::npos) << body;
    // Names are escaped, in the link and in the text.
    EXPECT_EQ(body.find("<b>"), std::string::npos) << body;
    EXPECT_NE(body.find("&lt;b&gt;&amp;&#39;.txt"), std::string::npos) << body;
}

TEST_F(StaticTest, RedirectLocationsStayOnThisSiteAndInsideOneHeader) {
    // The Location of a directory redirect is built from the request's own path.
    const std::string targets[] = {
        "//evil.example/..",
        "/x%0d%0aSet-Cookie:%20mysession=forged/..",
        "//evil.example/../index.html",
        "/x%0d%0aSet-Cookie:%20mysession=forged/../index.html",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        auto r = Get(target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 301);
        EXPECT_EQ(HeaderOf(*r, "Set-Cookie"), "<absent>");
        std::string location = HeaderOf(*r, "Location");
        EXPECT_EQ(location.find_first_of("\r\n"), std::string::npos);
        EXPECT_FALSE(location.starts_with("//")) << location;
        EXPECT_TRUE(location.starts_with("/")) << location;
    }
}

TEST_F(StaticTest, ContentTypesComeFromTheNameOrTheContent) {
    const std::pair<std::string, std::string> files[] = {
        {"page.html", "text/html; charset=utf-8"},
        {"style.CSS", "text/css; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"data.json", "application/json"},
        {"logo.svg", "image/svg+xml"},
        {"font.woff2", "font/woff2"},
        {"logs.zip", "application/zip"},
        {"notes", "text/plain; charset=utf-8"},
        {"blob.bin", "application/octet-stream"},
    };
    for (const auto& [name, type] : files) {
        testutil::WriteText(root_ + "/" + name,
                            name == "blob.bin" ? std::string("\x00\x01\x02zz", 5) : "plain text\n");
        auto r = Get("/" + name);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->result_int(), 200) << name;
        EXPECT_EQ(HeaderOf(*r, "Content-Type"), type) << name;
    }
}

TEST_F(StaticTest, ConditionalRangeAndHeadRequests) {
    const std::string file = root_ + "/assets/a.txt";
    timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
    const std::string modified = http::HttpDate(std::chrono::system_clock::from_time_t(1700000000));
    const std::string earlier = http::HttpDate(std::chrono::system_clock::from_time_t(1600000000));

    auto full = Get("/assets/a.txt");
    ASSERT_TRUE(full);
    EXPECT_EQ(HeaderOf(*full, "Last-Modified"), modified);
    EXPECT_EQ(HeaderOf(*full, "Accept-Ranges"), "bytes");

    auto same = Get("/assets/a.txt", {"If-Modified-Since: " + modified});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->result_int(), 304);
    EXPECT_EQ(same->body(), "");
    auto sameHead = Get("/assets/a.txt", {"If-Modified-Since: " + modified}, "HEAD");
    ASSERT_TRUE(sameHead);
    EXPECT_EQ(sameHead->result_int(), 304);
    EXPECT_EQ(HeaderOf(*sameHead, "Content-Length"), "<absent>");
    auto changed = Get("/assets/a.txt", {"If-Modified-Since: " + earlier});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->result_int(), 200);
    EXPECT_EQ(changed->body(), "0123456789abcdefghij");

    struct Case {
        std::string range;
        int status;
        std::string contentRange, body;
    };
    const Case ranges[] = {
        {"bytes=0-9", 206, "bytes 0-9/20", "0123456789"},
        {"bytes=15-", 206, "bytes 15-19/20", "fghij"},
        {"bytes=-3", 206, "bytes 17-19/20", "hij"},
        {"bytes=18-99", 206, "bytes 18-19/20", "ij"},
        {"bytes=20-30", 416, "bytes */20", ""},
        {"bytes=5-2", 416, "bytes */20", ""},
    };
    for (const auto& c : ranges) {
        SCOPED_TRACE(c.range);
        auto r = Get("/assets/a.txt", {"Range: " + c.range});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), c.status);
        EXPECT_EQ(HeaderOf(*r, "Content-Range"), c.contentRange);
        if (c.status == 206) {
            EXPECT_EQ(r->body(), c.body);
        }
    }
    // An If-Range date older than the file asks for the whole file.
    auto stale = Get("/assets/a.txt", {"Range: bytes=0-9", "If-Range: " + earlier});
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->result_int(), 200);

    auto head = Get("/assets/a.txt", {}, "HEAD");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->result_int(), 200);
    EXPECT_EQ(HeaderOf(*head, "Content-Length"), "20");
    // Nothing follows the header: the next answer on the connection starts at once.
    Client c(server_.Port());
    ASSERT_TRUE(c.Send(Req("HEAD", "/assets/a.txt") + Req("GET", "/assets/a.txt")));
    auto first = c.Read(true);
    auto second = c.Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->result_int(), 200);
    EXPECT_EQ(second->body(), "0123456789abcdefghij");
}

TEST_F(StaticTest, NothingOutsideTheRootIsEverServed) {
    fs::create_symlink(base_.File("secret.txt"), root_ + "/leak.txt");
    fs::create_symlink(base_.File("outside"), root_ + "/leakdir");
    fs::create_symlink("..", root_ + "/up");
    fs::create_symlink(root_ + "/assets/a.txt", root_ + "/alias.txt");
    fs::create_directories(root_ + "/a");

    const std::string escapes[] = {
        "/../secret.txt",
        "/../etc/passwd",
        "/%2e%2e/%2e%2e/etc/passwd",
        "/%2e%2e/secret.txt",
        "/..%2fsecret.txt",
        "/..%2f..%2fetc/passwd",
        "/assets/..%2f..%2fsecret.txt",
        "/a/%00",
        "/assets/a.txt%00.html",
        "/leak.txt",
        "/leakdir/inner.txt",
        "/leakdir/",
        "/up/secret.txt",
    };
    for (const auto& target : escapes) {
        SCOPED_TRACE(target);
        for (const char* method : {"GET", "HEAD"}) {
            auto r = Get(target, {}, method);
            ASSERT_TRUE(r) << method;
            EXPECT_EQ(r->result_int(), 404) << method;  // went on to NoRoute
            if (std::string(method) == "GET") {
                EXPECT_TRUE(r->body().starts_with("noroute ")) << r->body();
            }
        }
    }
    // A link that stays inside the root is served like the file it names.
    auto alias = Get("/alias.txt");
    ASSERT_TRUE(alias);
    EXPECT_EQ(alias->result_int(), 200);
    EXPECT_EQ(alias->body(), "0123456789abcdefghij");
    // A path through a link that leads back into the root names a file inside it.
    auto back = Get("/up/dist/assets/a.txt");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body(), "0123456789abcdefghij");
}

TEST_F(StaticTest, SpecialFilesAnswer403) {
    // Opening a FIFO would block the connection until a writer came along.
    ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0644), 0);
    auto r = Get("/pipe");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 403);
}

TEST_F(StaticTest, UnreadableFilesAnswer403) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file; the permission check needs another user";
    }
    testutil::WriteText(root_ + "/private.txt", "x");
    ::chmod((root_ + "/private.txt").c_str(), 0);
    auto r = Get("/private.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 403);
}

}  // namespace

namespace {

// Small files are answered from memory after the first read; a changed or replaced file is
// never answered from the old copy.
TEST_F(StaticTest, InMemoryCopiesFollowTheFileOnDisk) {
    const std::string file = root_ + "/assets/a.txt";
    EXPECT_EQ(Get("/assets/a.txt")->body(), "0123456789abcdefghij");
    EXPECT_EQ(Get("/assets/a.txt")->body(), "0123456789abcdefghij");

    // Same size, new content: the modification time tells.
    testutil::WriteText(file + ".new", "ABCDEFGHIJ0123456789");
    fs::rename(file + ".new", file);
    EXPECT_EQ(Get("/assets/a.txt")->body(), "ABCDEFGHIJ0123456789");

    // Replaced by a link that leads out of the root: not served at all.
    fs::remove(file);
    fs::create_symlink(base_.File("secret.txt"), file);
    auto leaked = Get("/assets/a.txt");
    ASSERT_TRUE(leaked);
    EXPECT_EQ(leaked->result_int(), 404);

    // Range and conditional requests still take the file itself.
    fs::remove(file);
    testutil::WriteText(file, "0123456789abcdefghij");
    EXPECT_EQ(Get("/assets/a.txt")->body(), "0123456789abcdefghij");
    auto part = Get("/assets/a.txt", {"Range: bytes=0-3"});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->result_int(), 206);
    EXPECT_EQ(part->body(), "0123");
}

// Rewrites a file in place with content of the same size and gives it back its time: the
// name, the size and the time all stay as they were.
void RewriteKeepingSizeAndTime(const std::string& file, const std::string& content) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_EQ(static_cast<size_t>(before.st_size), content.size());
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

// The copy in memory follows changes that leave no trace in the file's name, size or time,
// also when they are made through names outside the watched folders.
TEST_F(StaticTest, InMemoryCopiesFollowChangesThatKeepSizeAndTime) {
    const std::string file = root_ + "/assets/a.txt";
    fs::create_directories(root_ + "/docs/sub");
    testutil::WriteText(root_ + "/docs/sub/t.txt", "target one..........");
    fs::create_hard_link(file, base_.File("outside/hard.txt"));
    fs::create_directories(root_ + "/links");
    fs::create_symlink("../docs/sub/t.txt", root_ + "/links/t.txt");
    struct Case {
        const char* what;
        const char* target;
        std::function<void()> change;
        const char* expected;
    };
    const Case cases[] = {
        {"rewritten in place", "/assets/a.txt",
         [&] { RewriteKeepingSizeAndTime(file, "version one........."); }, "version one........."},
        {"written through a name outside the root", "/assets/a.txt",
         [&] { RewriteKeepingSizeAndTime(base_.File("outside/hard.txt"), "version two........."); },
         "version two........."},
        {"its folder replaced", "/assets/a.txt",
         [&] {
             fs::rename(root_ + "/assets", root_ + "/assets.old");
             fs::create_directories(root_ + "/assets");
             testutil::WriteText(file, "version three.......");
         },
         "version three......."},
        {"rewritten in place in the new folder", "/assets/a.txt",
         [&] { RewriteKeepingSizeAndTime(file, "version four........"); }, "version four........"},
        {"a link whose target's folder is replaced", "/links/t.txt",
         [&] {
             fs::rename(root_ + "/docs/sub", root_ + "/docs/sub.old");
             fs::create_directories(root_ + "/docs/sub");
             testutil::WriteText(root_ + "/docs/sub/t.txt", "target two..........");
         },
         "target two.........."},
    };
    for (const Case& c : cases) {
        const std::string before = Get(c.target)->body();
        EXPECT_EQ(Get(c.target)->body(), before) << c.what;
        c.change();
        EXPECT_EQ(Get(c.target)->body(), c.expected) << c.what;
    }
}

// While one thread replaces a small file again and again, readers on other connections never
// get a version older than the last one finished before they asked.
TEST_F(StaticTest, InMemoryCopiesAreNeverOlderThanTheRequest) {
    const std::string file = root_ + "/assets/v.txt";
    auto write = [&](int version) {
        char text[16];
        std::snprintf(text, sizeof text, "v%08d", version);
        testutil::WriteText(file + ".new", text);
        fs::rename(file + ".new", file);
    };
    write(0);
    std::atomic<int> finished{0};
    std::atomic<int> reads{0};
    std::atomic<bool> done{false};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::thread writer([&] {
        // Each version is read a few times (from memory after the first) before the next.
        for (int v = 1; v <= 200 && std::chrono::steady_clock::now() < until; ++v) {
            const int seen = reads;
            while (reads < seen + 4 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            write(v);
            finished = v;
        }
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> stale{0};
    std::atomic<int> failed{0};
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done && std::chrono::steady_clock::now() < until) {
                const int before = finished;
                auto answer = Get("/assets/v.txt");
                if (!answer || answer->body().size() != 9) {
                    ++failed;
                    continue;
                }
                if (std::stoi(answer->body().substr(1)) < before) {
                    ++stale;
                }
                ++reads;
            }
        });
    }
    for (auto& t : readers) {
        t.join();
    }
    done = true;
    writer.join();
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(failed, 0);
}

// Paths whose first name is not at the top of the root skip the disk; whatever appears there
// later is served from the next request on, however recent or old the folder's time.
TEST_F(StaticTest, NamesAddedAtTheTopAreServedAtOnce) {
    auto answer = [&](const std::string& target) {
        auto r = Get(target);
        return r ? std::to_string(r->result_int()) + " " + r->body() : std::string("none");
    };
    EXPECT_EQ(answer("/later/x.txt"), "404 noroute /later/x.txt");
    fs::create_directories(root_ + "/later");
    testutil::WriteText(root_ + "/later/x.txt", "now here");
    EXPECT_EQ(answer("/later/x.txt"), "200 now here");

    // A folder time well in the past: the listing is trusted, and a change moves the time on.
    const timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root_.c_str(), old, 0), 0);
    EXPECT_EQ(answer("/fresh.txt"), "404 noroute /fresh.txt");
    EXPECT_EQ(answer("/fresh.txt"), "404 noroute /fresh.txt");
    testutil::WriteText(root_ + "/fresh.txt", "fresh");
    EXPECT_EQ(answer("/fresh.txt"), "200 fresh");
    fs::remove(root_ + "/fresh.txt");
    EXPECT_EQ(answer("/fresh.txt"), "404 noroute /fresh.txt");

    // The same with a folder time ahead of the clock (the clock was set back since).
    const timespec ahead[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, root_.c_str(), ahead, 0), 0);
    EXPECT_EQ(answer("/ahead.txt"), "404 noroute /ahead.txt");
    testutil::WriteText(root_ + "/ahead.txt", "ahead");
    EXPECT_EQ(answer("/ahead.txt"), "200 ahead");
}

}  // namespace
