/*
 * Drives Fetch and FetchLimited against a local raw HTTP server and inspects the destination file,
 * the requests the server saw, and the progress steps. Each test seeds a partial file where
 * needed, lets the server answer with a chosen status, range or body, and then checks whether the
 * bytes were appended, rewritten, kept or removed. The free-space query is swapped for the
 * duration of a call and restored before any assertion.
 */
#include "internal/download/fetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/base/atomic_file.h"
#include "internal/base/sync.h"
#include "internal/download/errors.h"
#include "internal/download/space.h"
#include "internal/testing/raw_http_server.h"
#include "internal/testing/temp_dir.h"

namespace qv::download {
namespace {

using qv::testing::RawHTTPServer;
using qv::testing::RawReply;
using qv::testing::RawRequest;

// Letters a–z whose 26-byte cycle from i*7 is shifted every 251 bytes by i/251 (i=0 'a', i=1 'h',
// i=251 'q'), so a shifted or spliced copy does not compare equal to the expected file.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  ASSERT_FALSE(WriteFileAtomic(path, data));
}

// lstat, so a link at the path counts as present without being followed.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A server holding `file` that answers ranges the way `mode` says.
enum class RangeMode { Honour, Ignore };
// Honour answers "bytes=N-" with 206 and the tail from N, or with 416 when N is at or past the
// end, which is how a stale longer partial file is refused; Ignore always sends the whole file
// with the default status.
RawHTTPServer::Handler fileServer(const std::string& file, RangeMode mode) {
  return [file, mode](const RawRequest& req) {
    RawReply r;
    std::string range = req.Header("Range");
    if (range.empty() || mode == RangeMode::Ignore) {
      r.body = file;
      return r;
    }
    // Skips the six characters of "bytes=" and reads N; the trailing '-' stops stoul.
    size_t from = std::stoul(range.substr(6));  // "bytes=N-"
    if (from >= file.size()) {
      r.status = 416;
      r.headers.push_back({"Content-Range", "bytes */" + std::to_string(file.size())});
      return r;
    }
    r.status = 206;
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(file.size() - 1) + "/" +
                                              std::to_string(file.size())});
    r.body = file.substr(from);
    return r;
  };
}

struct Progress {
  std::vector<std::pair<int64_t, int64_t>> steps;
  ProgressFunc fn() {
    return [this](int64_t done, int64_t total) { steps.emplace_back(done, total); };
  }
};

class FetchTest : public ::testing::Test {
 protected:
  // Every test uses this same path, so a case that does not remove or overwrite the file inherits
  // the previous case's bytes.
  std::string dest() const { return dir.Join("pack.tar.bz2.part"); }
  qv::testing::TempDir dir;
  std::unique_ptr<net::Client> client = net::NewClient();
};

TEST_F(FetchTest, ResumesFromThePartialFile) {
  const std::string file = pattern(3000);
  struct Case {
    const char* name;
    size_t partial;
    RangeMode mode;
    std::string wantRange;
    int64_t firstDone;
  };
  // The first step's done shows where writing began: 1000 when a 206 appends, 0 when a 200
  // rewrites, 0 when there was nothing to resume.
  const Case cases[] = {
      {"206 appends after the partial bytes", 1000, RangeMode::Honour, "bytes=1000-", 1000},
      {"200 rewrites from the start", 1000, RangeMode::Ignore, "bytes=1000-", 0},
      {"no partial file asks for everything", 0, RangeMode::Honour, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHTTPServer srv(fileServer(file, c.mode));
    ::unlink(dest().c_str());
    // A 200 reply must not keep bytes of the old partial file, so seed it with other bytes.
    if (c.partial > 0) {
      // With Ignore the seed is 'X' bytes, so any leftover from the old file would show in the
      // comparison with the full pattern.
      writeFile(dest(), c.mode == RangeMode::Ignore ? std::string(c.partial, 'X')
                                                    : file.substr(0, c.partial));
    }
    Progress p;
    ASSERT_FALSE(Fetch(Background(), *client, srv.URL("/pack.tar.bz2"), dest(), p.fn()));
    EXPECT_EQ(readAll(dest()), file);
    ASSERT_EQ(srv.Requests().size(), 1u);
    EXPECT_EQ(srv.Requests()[0].Header("Range"), c.wantRange);
    ASSERT_GE(p.steps.size(), 2u);
    // Total is 3000 in every case: the 206 carries 2000 after 1000 present, and the 200 carries
    // all 3000.
    EXPECT_EQ(p.steps.front(), std::make_pair(c.firstDone, int64_t{3000}));
    EXPECT_EQ(p.steps.back(), std::make_pair(int64_t{3000}, int64_t{3000}));
  }
}

// A 206 that does not start where the partial file ends would splice two files together.
TEST_F(FetchTest, APartialAnswerFromElsewhereStartsAgain) {
  const std::string file = pattern(3000);
  // Each range fails the continuation check for a resume at 1000: one starts at 0, one at 999, and
  // one uses a unit other than bytes.
  const char* const ranges[] = {"bytes 0-2999/3000", "bytes 999-2999/3000", "items 1000-2999/3000"};
  for (const char* range : ranges) {
    SCOPED_TRACE(range);
    writeFile(dest(), file.substr(0, 1000));
    RawHTTPServer srv([&](const RawRequest& req) {
      RawReply r;
      if (req.Header("Range").empty()) {
        r.body = file;
        return r;
      }
      r.status = 206;
      r.headers.push_back({"Content-Range", range});
      r.body = file;  // whatever it says, not the continuation
      return r;
    });
    ASSERT_FALSE(Fetch(Background(), *client, srv.URL("/a"), dest(), nullptr));
    EXPECT_EQ(readAll(dest()), file);
    std::vector<RawRequest> reqs = srv.Requests();
    // Exactly two requests: the refused resume, then one restart without a Range header; the file
    // then equals the 200 body.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Header("Range"), "bytes=1000-");
    EXPECT_EQ(reqs[1].Header("Range"), "");
  }
}

TEST_F(FetchTest, A416RestartsOnceFromNothing) {
  const std::string file = pattern(2000);
  // The complete old archive is still there: its end is past the (new) file's end.
  writeFile(dest(), pattern(2500));
  RawHTTPServer srv(fileServer(file, RangeMode::Honour));
  ASSERT_FALSE(Fetch(Background(), *client, srv.URL("/a"), dest(), nullptr));
  EXPECT_EQ(readAll(dest()), file);
  std::vector<RawRequest> reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Range"), "bytes=2500-");
  EXPECT_EQ(reqs[1].Header("Range"), "");
}

// The restart runs with restarting disabled, so its 416 is handled like any other error status;
// because 416 is at least 400 the text reads "HTTP 416" rather than "unexpected HTTP".
TEST_F(FetchTest, ASecond416FailsWithTheSourceError) {
  writeFile(dest(), pattern(100));
  RawHTTPServer srv([](const RawRequest&) {
    RawReply r;
    r.status = 416;
    return r;
  });
  Error err = Fetch(Background(), *client, srv.URL("/a"), dest(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrSource));
  EXPECT_EQ(err.Text(), "download source is not available: HTTP 416");
  EXPECT_EQ(srv.Requests().size(), 2u);
}

TEST_F(FetchTest, OtherRepliesFailAndKeepThePartialFile) {
  struct Case {
    int status;
    std::string text;
  };
  // 204 lies below 400 and is neither 200 nor 206, so it gets the "unexpected" wording; 404 and
  // 500 get the plain one.
  const Case cases[] = {
      {204, "download source is not available: unexpected HTTP 204"},
      {404, "download source is not available: HTTP 404"},
      {500, "download source is not available: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    writeFile(dest(), "partial");
    RawHTTPServer srv([&](const RawRequest&) {
      RawReply r;
      r.status = c.status;
      if (c.status != 204) r.body = "nope";
      return r;
    });
    Error err = Fetch(Background(), *client, srv.URL("/a"), dest(), nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrSource));
    EXPECT_EQ(err.Text(), c.text);
    // A refused reply returns before the file is opened, so the seeded bytes remain for the next
    // call.
    EXPECT_EQ(readAll(dest()), "partial");
  }
}

TEST_F(FetchTest, ACutOffBodyKeepsItsBytesForTheNextCall) {
  const std::string file = pattern(40000);
  bool cut = true;
  RawHTTPServer srv([&](const RawRequest& req) {
    RawReply r = fileServer(file, RangeMode::Honour)(req);
    // Only the first reply is cut; the shortened body makes the read fail, and that failure is
    // wrapped as "download: …" and kept apart from ErrSource.
    if (cut) r.cutAfter = 15000;  // Content-Length still announces the whole file
    cut = false;
    return r;
  });
  Error err = Fetch(Background(), *client, srv.URL("/a"), dest(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("download: ", 0), 0u) << err.Text();
  EXPECT_FALSE(Is(err, ErrSource));
  EXPECT_EQ(readAll(dest()), file.substr(0, 15000));

  Progress p;
  ASSERT_FALSE(Fetch(Background(), *client, srv.URL("/a"), dest(), p.fn()));
  EXPECT_EQ(readAll(dest()), file);
  EXPECT_EQ(srv.Requests().back().Header("Range"), "bytes=15000-");
  // The resume reports 15000 done against a total of 40000, which is the 15000 present plus the
  // 25000 the 206 announces.
  EXPECT_EQ(p.steps.front(), std::make_pair(int64_t{15000}, int64_t{40000}));
}

TEST_F(FetchTest, CancellationStopsAtOnceAndKeepsThePartialFile) {
  const std::string file = pattern(4 * 65536);
  RawHTTPServer* server = nullptr;
  // The handler reaches the server through the pointer set after construction, because the server
  // does not exist yet while its handler is being built.
  RawHTTPServer srv([&](const RawRequest&) {
    RawReply r;
    r.body = file;
    r.pieceSize = 65536;
    // After the first piece the server stalls until it is stopped: only cancellation can end
    // the download.
    r.beforePiece = [&](size_t sent) {
      // After the first 65536-byte piece the handler blocks until the server is done, so the body
      // can only end through the context.
      if (sent > 0) server->Done().Wait();
    };
    return r;
  });
  server = &srv;
  auto [ctx, cancel] = WithCancel(Background());
  int64_t lastDone = 0;
  Error err = Fetch(ctx, *client, srv.URL("/a"), dest(), [&](int64_t done, int64_t) {
    lastDone = done;
    // Cancels from the first progress report that shows written bytes; the file must then hold
    // exactly the bytes last reported.
    if (done > 0) cancel();
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  EXPECT_GT(lastDone, 0);
  EXPECT_EQ(readAll(dest()), file.substr(0, static_cast<size_t>(lastDone)));
  // Stopping the server releases the handler that is blocked in the wait.
  srv.Stop();
}

TEST_F(FetchTest, NoLengthReportsMinusOneAndSkipsTheSpaceCheck) {
  const std::string file = pattern(5000);
  RawHTTPServer srv([&](const RawRequest&) {
    RawReply r;
    r.body = file;
    // In this file's cases -1 goes with an announced length and -2 with none.
    r.contentLength = -2;
    return r;
  });
  FreeSpaceFunc old =
      detail::SetFreeSpaceFunc([](const std::string&) -> Result<uint64_t> { return uint64_t{0}; });
  Progress p;
  Error err = Fetch(Background(), *client, srv.URL("/a"), dest(), p.fn());
  detail::SetFreeSpaceFunc(old);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(readAll(dest()), file);
  ASSERT_FALSE(p.steps.empty());
  for (const auto& [done, total] : p.steps) EXPECT_EQ(total, -1);
  EXPECT_EQ(p.steps.back().first, 5000);
}

TEST_F(FetchTest, ShortSpaceFailsBeforeWritingAndKeepsThePartialFile) {
  const std::string file = pattern(5000);
  writeFile(dest(), file.substr(0, 1000));
  RawHTTPServer srv(fileServer(file, RangeMode::Honour));
  std::string asked;
  FreeSpaceFunc old = detail::SetFreeSpaceFunc([&](const std::string& d) -> Result<uint64_t> {
    asked = d;
    // The resume at 1000 gets a 206 of 4000 bytes, so the need is 5000 and the demand is 5000 +
    // 250 = 5250, more than the 5000 offered.
    return uint64_t{5000};  // the whole file fits, its margin does not
  });
  Error err = Fetch(Background(), *client, srv.URL("/a"), dest(), nullptr);
  detail::SetFreeSpaceFunc(old);
  EXPECT_TRUE(Is(err, ErrNoSpace));
  // The query is asked about the folder that holds the destination, not about the file itself.
  EXPECT_EQ(asked, dir.path());
  EXPECT_EQ(readAll(dest()), file.substr(0, 1000));
}

TEST_F(FetchTest, TheSizeCapHolds) {
  struct Case {
    const char* name;
    size_t partial;
    size_t body;
    int64_t contentLength;  // as RawReply takes it
    bool ok;
    bool requested;
  };
  // Announced 12000 fails before reading because 10000 - 0 < 12000; the unannounced body fails
  // when a read brings more than the 10000 remaining; a body of exactly 10000 passes both checks;
  // a partial file of 10001 is removed before any request.
  const Case cases[] = {
      {"announced 12000 over a cap of 10000", 0, 12000, -1, false, true},
      {"unannounced body longer than the cap", 0, 12000, -2, false, true},
      {"exactly the cap", 0, 10000, -1, true, true},
      {"exactly the cap without a length", 0, 10000, -2, true, true},
      {"partial file already over the cap", 10001, 0, -1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dest().c_str());
    if (c.partial > 0) writeFile(dest(), pattern(c.partial));
    const std::string file = pattern(c.body);
    RawHTTPServer srv([&](const RawRequest&) {
      RawReply r;
      r.body = file;
      r.contentLength = c.contentLength;
      return r;
    });
    Progress p;
    Error err = FetchLimited(Background(), *client, srv.URL("/a"), dest(), 10000, p.fn());
    EXPECT_EQ(srv.Requests().size(), c.requested ? 1u : 0u);
    if (c.ok) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(readAll(dest()), file);
      // Under a cap the reported total is the cap itself, whatever the reply announces.
      for (const auto& [done, total] : p.steps) EXPECT_EQ(total, 10000);
    } else {
      EXPECT_TRUE(Is(err, ErrSize)) << err.Text();
      EXPECT_FALSE(exists(dest()));
    }
  }
}

TEST_F(FetchTest, ACapOfZeroFailsAtOnce) {
  RawHTTPServer srv(fileServer("x", RangeMode::Honour));
  // A cap of zero returns ErrSize before any request is sent.
  EXPECT_TRUE(Is(FetchLimited(Background(), *client, srv.URL("/a"), dest(), 0, nullptr), ErrSize));
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(FetchTest, TransportFailureIsWrapped) {
  std::string url;
  {
    RawHTTPServer srv(fileServer("x", RangeMode::Honour));
    url = srv.URL("/a");
  }  // nothing listens there any more
  Error err = Fetch(Background(), *client, url, dest(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("download: ", 0), 0u) << err.Text();
  EXPECT_FALSE(Is(err, ErrSource));
}

}  // namespace
}  // namespace qv::download
