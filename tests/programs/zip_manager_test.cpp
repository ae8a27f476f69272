/*
 * Deploys zip bundles from local HTTP servers into a temporary programs root and checks the
 * resulting files, modes, log lines and refusal texts. The fixture serves `bundle_` at one path;
 * `deploy` sets it, then downloads and unpacks it, and installs the result if that succeeded.
 * Tests of limits and redirects call the download step directly, because they need its refusal
 * text or limits of their own. Failure cases mostly check two things together: the program's
 * earlier files are unchanged and no staging folder is left in the root. The last tests need no
 * server and call the path, rename, extraction and URL helpers themselves.
 */
#include "programs/zip_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "core/file_util.h"
#include "core/logging.h"
#include "programs/zip_fixture.h"
#include "support/agent_process.h"
#include "support/runtime.h"
#include "support/small_file_system.h"
#include "support/test_server.h"

namespace zorvane::programs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::make_zip;
using test::ZipEntry;
using test::ZipMethod;

using test::Runtime;

// Every file and folder below `dir`, relative, folders with a trailing "/", mapped to the
// file's content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // A sorted map makes the comparison independent of the order in which the file system lists its
  // entries.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = fs::relative(e.path(), dir).string();
    // Folders get a key of their own, so an empty folder, or one made just to hold a file, has to
    // be listed in the expected map too.
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      // An unreadable file yields a marker instead of being left out, so it shows up as a
      // difference in content.
      out[rel] = read_file(e.path()).value_or("<unreadable>");
    }
  }
  return out;
}

// Reads the mode of the path itself, without following a symbolic link, and keeps the setuid,
// setgid and sticky bits along with the permissions. A missing path gives 0, which fails any
// comparison with a real mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ZipManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root());
    // The umask belongs to the whole process, so it is fixed here and put back in `TearDown`. With
    // 022 a folder requested as 0777 ends up 0755 and a file requested as 0666 ends up 0644, the
    // values the mode checks expect.
    old_umask_ = ::umask(022);
    server_.on_http([this](const test::TestRequest& r) {
      // Any path but the bundle's gets a 404, which is how tests provoke a failed download without
      // changing the handler.
      if (r.path() != "/bundle.zip") return test::TestReply::status_only(404);
      test::TestReply reply;
      reply.body = bundle_;
      return reply;
    });
  }
  void TearDown() override { ::umask(old_umask_); }

  fs::path root() const { return tmp_.path() / "programs"; }
  fs::path program_dir(const std::string& id = "abc") const { return root() / id; }
  std::string url(const std::string& path = "/bundle.zip") const {
    return server_.base_url() + path;
  }

  // `bundle_` must be set before the request goes out, since the handler copies it into the reply
  // while the download runs.
  bool deploy(std::string bundle, const std::string& id = "abc") {
    bundle_ = std::move(bundle);
    return deploy_from(url(), id);
  }
  bool deploy_from(const std::string& bundle_url, const std::string& id = "abc") {
    // A new manager is made for each deployment, so nothing it holds carries over to the next. The
    // `&&` keeps the install from running after a failed download, and `false` therefore means
    // that either step failed.
    ZipManager zip(root().string());
    return rt_.run(zip.download_and_extract_zip(bundle_url, id)) &&
           rt_.run(zip.install_staged_bundle(id));
  }
  // The messages of this test's records, in order.
  std::vector<std::string> messages() const { return capture_.messages(); }

  test::TempDir tmp_;
  test::TestServer server_;
  std::string bundle_;  // read on the server's thread only while a request is served
  Runtime rt_;
  log::Capture capture_;
  mode_t old_umask_ = 0;
};

TEST_F(ZipManagerTest, ExtractsEveryMethodWithTheLinesInOrder) {
  std::string big(300'000, '\0');
  // The pattern repeats after 251 bytes, not after a power of two, so blocks that are swapped,
  // lost or written twice change the content. For example, index 0 gives 0, index 1 gives 138 and
  // index 2 gives 25.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  auto archive = make_zip({
      {.name = "init.py", .data = "print('hi')\n", .method = ZipMethod::Stored},
      {.name = "lib/", .data = "", .method = ZipMethod::Stored},
      {.name = "lib/util.py", .data = "x = 1\n", .method = ZipMethod::Deflate},
      {.name = "data/b.bin", .data = big, .method = ZipMethod::Bzip2},
      {.name = "data/deep/z.bin", .data = big.substr(1000), .method = ZipMethod::Zstd},
      // A multiple of 128 KiB: libarchive 3.6's own zstd path fails these.
      {.name = "data/z256k.bin", .data = big.substr(0, 256 * 1024), .method = ZipMethod::Zstd},
      {.name = "empty.txt", .data = "", .method = ZipMethod::Deflate},
  });
  // Leaves a file from an earlier deployment in place. The expected tree below has no `old/`, so
  // the install has to replace the folder and not merge into it.
  fs::create_directories(program_dir() / "old");
  { std::ofstream(program_dir() / "old" / "stale.txt") << "earlier version"; }

  ASSERT_TRUE(deploy(archive));

  const std::string dir = program_dir().string();
  // `data/` and `data/deep/` have no entry of their own in the archive; they exist because files
  // below them need them.
  EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{
                                     {"init.py", "print('hi')\n"},
                                     {"lib/", ""},
                                     {"lib/util.py", "x = 1\n"},
                                     {"data/", ""},
                                     {"data/b.bin", big},
                                     {"data/deep/", ""},
                                     {"data/deep/z.bin", big.substr(1000)},
                                     {"data/z256k.bin", big.substr(0, 256 * 1024)},
                                     {"empty.txt", ""},
                                 }));
  // The lines follow the archive's order and name the program's own folder. `lib/` gets a
  // "Creating directory" line because it is an entry; the implied `data/` folders get none.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "About to process bundle file for program abc",
                            "Bundle downloaded successfully for program abc",
                            "Preparing bundle directory at '" + dir + "'",
                            "Starting file extraction to '" + dir + "' for program abc",
                            "Extracting file: '" + dir + "/init.py' for program abc",
                            "Creating directory: '" + dir + "/lib/' for program abc",
                            "Extracting file: '" + dir + "/lib/util.py' for program abc",
                            "Extracting file: '" + dir + "/data/b.bin' for program abc",
                            "Extracting file: '" + dir + "/data/deep/z.bin' for program abc",
                            "Extracting file: '" + dir + "/data/z256k.bin' for program abc",
                            "Extracting file: '" + dir + "/empty.txt' for program abc",
                            "File extraction complete for program abc",
                        }));
  for (const auto& r : capture_.records()) {
    EXPECT_EQ(r.level, log::Level::Info) << r.message;
    EXPECT_EQ(r.target, "quodrin::parts::deploy");
  }
  // Default modes (reduced by the umask), whatever the archive says.
  EXPECT_EQ(mode_of(program_dir()), 0755u);
  EXPECT_EQ(mode_of(program_dir() / "lib"), 0755u);
  EXPECT_EQ(mode_of(program_dir() / "data" / "deep"), 0755u);
  EXPECT_EQ(mode_of(program_dir() / "init.py"), 0644u);

  // The request was a plain GET with nothing of the agent's own.
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
}

TEST_F(ZipManagerTest, CrcMismatchFailsTheCopyAndStopsTheExtraction) {
  // Each method is tried, because a check made for one way of decompressing says nothing about the
  // others.
  const ZipMethod methods[] = {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2,
                               ZipMethod::Zstd};
  for (ZipMethod method : methods) {
    SCOPED_TRACE(static_cast<int>(method));
    // A capture for each round keeps a record from one method from satisfying the checks of the
    // next.
    log::Capture capture;
    auto archive = make_zip({
        {.name = "good.txt", .data = "fine", .method = method},
        {.name = "bad.txt", .data = std::string(5000, 'q'), .method = method, .corrupt_crc = true},
        {.name = "after.txt", .data = "never", .method = method},
    });
    EXPECT_FALSE(deploy(archive));
    const std::string prefix =
        "Failed to copy content to file '" + program_dir().string() + "/bad.txt': ";
    auto records = capture.records();
    auto failure = std::find_if(records.begin(), records.end(),
                                [&](const auto& r) { return r.message.rfind(prefix, 0) == 0; });
    // This must end the test, since the next lines dereference `failure`, which is the end
    // iterator when no record has the prefix.
    ASSERT_NE(failure, records.end());
    EXPECT_EQ(failure->level, log::Level::Error);
    EXPECT_NE(failure->message.find("CRC"), std::string::npos) << failure->message;
    // The failure being the last record also shows that `after.txt` was never begun.
    EXPECT_EQ(failure + 1, records.end()) << "nothing is logged after the failure";
    // What was unpacked before the failure never reaches the program's folder.
    EXPECT_FALSE(fs::exists(program_dir() / "after.txt"));
    EXPECT_FALSE(fs::exists(program_dir() / "good.txt"));
    EXPECT_FALSE(fs::exists(root() / ZipManager::kStagingName));
  }
}

TEST_F(ZipManagerTest, UnsafeNamesAreSkippedAndClimbingBackIntoTheDirectoryIsAllowed) {
  test::TempDir outside;
  // Names are judged by where they lead, not by whether they contain `..`: `a/../x` resolves to
  // `x` inside the folder and is kept, `a/../../x` climbs out and is skipped, and `a/..` is
  // skipped because it resolves to the folder itself.
  auto archive = make_zip({
      {.name = "/etc/passwd", .data = "root"},
      {.name = "../x", .data = "up"},
      {.name = "a/../../x", .data = "up again"},
      {.name = (outside.path() / "abs.txt").string(), .data = "absolute"},
      {.name = "a/../x", .data = "inside"},
      {.name = "./b/./c", .data = "dots"},
      {.name = "a/..", .data = "names the directory itself"},
      {.name = "../", .data = ""},
  });
  // A skipped name does not fail the bundle; the remaining entries are still installed.
  ASSERT_TRUE(deploy(archive));

  // There is no `a/` here: the name is resolved before folders are made, so the `a` in `a/../x`
  // leaves no trace.
  EXPECT_EQ(tree(program_dir()),
            (std::map<std::string, std::string>{{"x", "inside"}, {"b/", ""}, {"b/c", "dots"}}));
  EXPECT_FALSE(fs::exists(root() / "x"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  for (std::string name : {"/etc/passwd", "../x", "a/../../x", "a/..", "../"}) {
    EXPECT_EQ(capture_.count("Skipping potentially unsafe or invalid path in zip: '" + name +
                             "' for program abc"),
              1u)
        << name;
  }
  // The log keeps the name as the archive spells it, although the file lands at `x`.
  EXPECT_TRUE(capture_.contains("Extracting file: '" + program_dir().string() +
                                "/a/../x' for program abc"));
}

TEST_F(ZipManagerTest, EmptyArchiveLeavesAnEmptyDirectory) {
  std::string with_comment = make_zip({});
  // An archive without entries is just the 22-byte end record, whose last two bytes, at offsets 20
  // and 21, hold the comment length. Setting the low byte to 3 and adding three characters keeps
  // the record consistent, and a reader then has to look for it 25 bytes before the end instead of
  // 22.
  with_comment[20] = 3;  // comment length
  with_comment += "hey";
  for (const auto& archive : {make_zip({}), with_comment}) {
    log::Capture capture;
    fs::create_directories(program_dir() / "old");
    ASSERT_TRUE(deploy(archive));
    EXPECT_TRUE(fs::is_directory(program_dir()));
    // The earlier `old` folder is gone, so a bundle with nothing in it still counts as a
    // deployment and replaces what was there.
    EXPECT_TRUE(fs::is_empty(program_dir()));
    EXPECT_EQ(capture.messages().back(), "File extraction complete for program abc");
  }
}

TEST_F(ZipManagerTest, BodyThatIsNotAZipLeavesTheDirectoryAsItWas) {
  // The empty body is a case of its own: the download succeeds with status 200 and zero bytes, and
  // the failure has to come from opening the archive.
  for (std::string body : {std::string("this is not a zip archive"), std::string()}) {
    SCOPED_TRACE(body);
    log::Capture capture;
    fs::create_directories(program_dir() / "old");
    EXPECT_FALSE(deploy(body));
    EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"old/", ""}}));
    auto msgs = capture.messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().rfind("Failed to open ZIP archive for program abc: ", 0), 0u)
        << msgs.back();
    // The archive is opened before extraction is announced, so a body that cannot be opened never
    // gets as far as that line.
    EXPECT_FALSE(capture.contains("Starting file extraction to '" + program_dir().string() +
                                  "' for program abc"));
  }
}

TEST_F(ZipManagerTest, DownloadFailuresLeaveTheDirectoryAsItWas) {
  fs::create_directories(program_dir());
  { std::ofstream(program_dir() / "keep.txt") << "earlier"; }

  EXPECT_FALSE(deploy_from(url("/missing.zip")));
  EXPECT_EQ(messages(),
            (std::vector<std::string>{
                "About to process bundle file for program abc",
                "Failed to download ZIP: " + url("/missing.zip") + " returned status 404 Not Found",
            }));
  EXPECT_EQ(capture_.records().back().level, log::Level::Error);

  // Replaces the fixture's handler. 599 has no registered reason phrase, so the message must fall
  // back to its placeholder text.
  server_.on_http([](const test::TestRequest&) { return test::TestReply::status_only(599); });
  EXPECT_FALSE(deploy_from(url()));
  EXPECT_TRUE(capture_.contains("Failed to download ZIP: " + url() +
                                " returned status 599 <unknown status code>"));

  // Nothing listens on a port once its server is gone.
  std::string dead_url;
  {
    test::TestServer gone;
    dead_url = gone.base_url() + "/bundle.zip";
  }
  log::Capture capture;
  EXPECT_FALSE(deploy_from(dead_url));
  auto msgs = capture.messages();
  // One line announces the bundle and one reports the failure. Indexing `msgs[1]` below relies on
  // this count.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].rfind("Failed to download ZIP from " + dead_url + ": ", 0), 0u) << msgs[1];
  // The message has to go on after the prefix, so the cause of the failed connection is not lost.
  EXPECT_GT(msgs[1].size(), ("Failed to download ZIP from " + dead_url + ": ").size());

  EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"keep.txt", "earlier"}}));
}

// Answers one connection with `response` as raw bytes, then closes it.
class RawHttpServer {
 public:
  // Port 0 lets the system choose a free port. The acceptor is bound and listening before the
  // thread starts, so a client that connects early waits in the queue instead of being refused.
  explicit RawHttpServer(std::string response)
      : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, response = std::move(response)] {
      asio::ip::tcp::socket socket(ioc_);
      error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the request's headers before answering. Closing a
      // socket with unread input can reset the connection, and the client might then lose the
      // response it was meant to see.
      while (request.find("\r\n\r\n") == std::string::npos) {
        std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec) return;
        request.append(buf, n);
      }
      asio::write(socket, asio::buffer(response), ec);
      // Ends the stream right after the raw bytes, whatever length the response announced; this is
      // what cuts a body short.
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  ~RawHttpServer() {
    error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  // Asks the acceptor for the port the system chose, so it is valid as long as the acceptor is
  // open.
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/b.zip";
  }

 private:
  // Declared before the acceptor, which is constructed from it.
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST_F(ZipManagerTest, BodyCutShortIsAReadFailure) {
  fs::create_directories(program_dir());
  { std::ofstream(program_dir() / "keep.txt") << "earlier"; }
  {
    // Announces 1000 bytes but sends 12, then closes. The status is fine, so the failure has to
    // come from reading the body.
    RawHttpServer raw("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nPK only part");
    EXPECT_FALSE(deploy_from(raw.url()));
  }
  auto msgs = messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].rfind("Failed to read bytes from HTTP response: ", 0), 0u) << msgs[1];
  {
    log::Capture capture;
    // This body is cut short as well, yet the status is what gets reported: it is judged before
    // the body is read, and an error reply's missing bytes do not hide the reason.
    RawHttpServer raw("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1000\r\n\r\nx");
    EXPECT_FALSE(deploy_from(raw.url()));
    EXPECT_EQ(capture.messages().back(),
              "Failed to download ZIP: " + raw.url() + " returned status 503 Service Unavailable");
  }
  EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"keep.txt", "earlier"}}));
}

// A first deployment makes the programs root, readable by root alone: bundles may ship
// secrets.
TEST_F(ZipManagerTest, AMissingProgramsRootIsCreatedForItsOwnerOnly) {
  // `SetUp` has already made the root, so it is removed to bring about a first deployment.
  fs::remove_all(root());
  ASSERT_TRUE(deploy(make_zip({{.name = "a.txt", .data = "a"}})));
  // Under the fixture's umask of 022 a folder made with default permissions would be 0755, so 0700
  // shows that the mode was chosen on purpose.
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(read_file(program_dir() / "a.txt"), "a");
  EXPECT_FALSE(capture_.contains("Failed to recreate directory"));
}

// Pre-signed bundle URLs carry their credential in the query: no line shows it.
TEST_F(ZipManagerTest, BundleUrlsAreLoggedWithoutTheirQuery) {
  std::string dead_url;
  {
    test::TestServer gone;
    dead_url = gone.base_url() + "/bundle.zip";
  }
  const std::string query = "?X-Signature=secret-sig&token=secret-token#frag";
  // The two URLs fail in different ways, one with a 404 and one without a connection, and each way
  // writes its own message with the URL in it.
  for (const std::string& url : {this->url("/missing.zip"), dead_url}) {
    SCOPED_TRACE(url);
    log::Capture capture;
    EXPECT_FALSE(deploy_from(url + query));
    auto msgs = capture.messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_NE(msgs.back().find(url), std::string::npos) << msgs.back();
    // Both query values contain the word `secret`, so one search covers them, and it runs over all
    // the lines, not just the last.
    for (const auto& m : msgs) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
  }
}

// Plain http only from a loopback address unless the configuration allows it; refused
// before any connection is made.
TEST_F(ZipManagerTest, PlainHttpBeyondLoopbackIsRefusedBeforeAnyRequest) {
  fs::create_directories(program_dir());
  { std::ofstream(program_dir() / "keep.txt") << "earlier"; }
  // 0.0.0.0 is not loopback, yet a connection to it would stay on this host.
  EXPECT_FALSE(deploy_from("http://0.0.0.0:1/b.zip?sig=secret"));
  // The refusal comes right after the line that announces the bundle, and its URL has lost the
  // `?sig=secret` part.
  auto msgs = messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1],
            "Bundle refused: a plain http bundle URL is accepted only from a loopback address "
            "unless allow_http_bundles is set in the configuration: http://0.0.0.0:1/b.zip");
  EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"keep.txt", "earlier"}}));
  EXPECT_FALSE(fs::exists(root() / ZipManager::kStagingName));
}

TEST_F(ZipManagerTest, ProgramIdsThatAreNotOneComponentTouchNothing) {
  // Puts a real file at `a/b`, so that the id `a/b` has something to damage.
  fs::create_directories(root() / "a");
  { std::ofstream(root() / "a" / "b") << "keep"; }
  { std::ofstream(root() / "keep.txt") << "keep"; }
  auto before = tree(root());
  // Joined to the root, `..` leads to its parent, while `.`, the empty id and `../programs` all
  // lead to the root itself. Replacing any of those folders would delete every program.
  for (std::string id : {"..", "a/b", "", ".", "../programs"}) {
    SCOPED_TRACE(id);
    log::Capture capture;
    EXPECT_FALSE(deploy(make_zip({{.name = "a.txt", .data = "a"}}), id));
    // Compares against the snapshot taken before the loop, so damage from any earlier id would
    // show as well.
    EXPECT_EQ(tree(root()), before);
    EXPECT_TRUE(fs::exists(tmp_.path() / "programs"));
    auto msgs = capture.messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(capture.records().back().level, log::Level::Error);
    for (const auto& m : msgs) EXPECT_EQ(m.find("Preparing bundle directory"), std::string::npos);
  }
}

TEST_F(ZipManagerTest, NamesAndContentOfOddEntries) {
  // The second `dup.txt` is shorter than the first, so a file overwritten without being truncated
  // would keep the tail of the longer text. The last two entries carry the modes of a symbolic
  // link and of a setuid executable.
  auto archive = make_zip({
      {.name = "caf\xC3\xA9/\xC3\xBC.txt", .data = "utf-8 names survive"},
      {.name = "dup.txt", .data = "first version, longer"},
      {.name = "dup.txt", .data = "second"},
      {.name = "link", .data = "init.py", .method = ZipMethod::Stored, .unix_mode = 0120777},
      {.name = "exec.sh", .data = "#!/bin/sh\n", .unix_mode = 0104755},
  });
  ASSERT_TRUE(deploy(archive));
  // The names are given as UTF-8 bytes, so the check fails if they are converted to another
  // encoding on the way.
  EXPECT_EQ(read_file(program_dir() / "caf\xC3\xA9" / "\xC3\xBC.txt"), "utf-8 names survive");
  EXPECT_EQ(read_file(program_dir() / "dup.txt"), "second");
  // No links, no modes from the archive: plain files with default permissions.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(program_dir() / "link")));
  EXPECT_EQ(read_file(program_dir() / "link"), "init.py");
  // The setuid and execute bits recorded in the archive are both dropped.
  EXPECT_EQ(mode_of(program_dir() / "exec.sh"), 0644u);
}

TEST_F(ZipManagerTest, EncryptedEntryFailsWhenOpened) {
  // The fixture sets the flag alone and leaves the content as it is, so the refusal has to come
  // from the flag.
  auto archive = make_zip({
      {.name = "plain.txt", .data = "ok"},
      {.name = "secret.txt",
       .data = "xxxxxxxxxxxxxxxx",
       .method = ZipMethod::Stored,
       .encrypted = true},
  });
  EXPECT_FALSE(deploy(archive));
  auto msgs = messages();
  ASSERT_FALSE(msgs.empty());
  // Indexes count from 0, so the second entry is index 1. The first entry unpacked without
  // trouble.
  EXPECT_EQ(msgs.back().rfind("Failed to get file at index 1 from zip for program abc: ", 0), 0u)
      << msgs.back();
  EXPECT_FALSE(fs::exists(program_dir() / "secret.txt"));
}

// A bomb that lies about its size in the directory is stopped at the size it declared,
// whatever its method.
TEST_F(ZipManagerTest, AnEntryIsStoppedOnceItPassesTheSizeItsDirectoryDeclares) {
  fs::create_directories(program_dir());
  { std::ofstream(program_dir() / "keep.txt") << "earlier"; }
  for (ZipMethod method :
       {ZipMethod::Stored, ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Zstd}) {
    SCOPED_TRACE(static_cast<int>(method));
    log::Capture capture;
    // Both headers declare 1000 bytes while the data unpacks to 300,000. The declared size passes
    // the checks made in advance, which leaves the count kept while unpacking to stop it.
    auto archive = make_zip({
        {.name = "bomb.bin",
         .data = std::string(300'000, 'z'),
         .method = method,
         .declared_size = 1000},
        {.name = "after.txt", .data = "never"},
    });
    EXPECT_FALSE(deploy(archive));
    auto records = capture.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message,
              "Bundle refused: entry 'bomb.bin' unpacks to more than the 1000 bytes its "
              "directory declares for program abc");
    EXPECT_EQ(records.back().level, log::Level::Error);
    EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"keep.txt", "earlier"}}));
    EXPECT_FALSE(fs::exists(root() / ZipManager::kStagingName));
  }
}

// Each limit refuses the bundle with a text that names it, for the build log; what its
// directory declares is refused before any file is written.
TEST_F(ZipManagerTest, BundleLimitsRefuseByName) {
  fs::create_directories(program_dir());
  { std::ofstream(program_dir() / "keep.txt") << "earlier"; }
  BundleLimits few;
  few.max_entries = 2;
  BundleLimits small;
  small.max_unpacked_bytes = 1000;
  BundleLimits no_room;  // a reserve of the whole file system: nothing may be written
  // Both values are needed: the percentage claims the whole file system, and the raised maximum
  // keeps the cap from lowering that claim.
  no_room.free_space_reserve_percent = 100;
  no_room.free_space_reserve_max = std::numeric_limits<std::uint64_t>::max();
  const std::string filler(600, 'f');
  BundleLimits few_made;  // one file three folders down makes four
  few_made.max_entries = 3;
  BundleLimits shallow;
  shallow.max_path_depth = 3;
  struct Case {
    const char* name;
    BundleLimits limits;
    std::vector<ZipEntry> entries;
    std::string names;
  };
  // Each case crosses one limit. Two files of 600 bytes make 1200 against 1000, though either
  // alone would fit. The entries `a/` and `a/b/c/d/` are two, but stand for four folders against a
  // limit of three. `a/b/c/d/e.txt` has five parts against three. Two MiB of zeros shrink far
  // below a hundredth of their size, which passes the default ratio.
  const Case cases[] = {
      {"entries", few, {{"a", "a"}, {"b", "b"}, {"c", "c"}}, "(bundle entry count)"},
      {"ceiling", small, {{"a", filler}, {"b", filler}}, "(bundle_max_unpacked_bytes)"},
      {"free space", no_room, {{"a", "a"}}, "bytes free and keeps"},
      {"implied folders",
       few_made,
       {{"a/b/c/d.txt", "d"}},
       "files and folders allowed (bundle entry count)"},
      {"explicit folders",
       few_made,
       {{"a/", ""}, {"a/b/c/d/", ""}},
       "files and folders allowed (bundle entry count)"},
      {"depth", shallow, {{"a/b/c/d/e.txt", "e"}}, "more than 3 levels deep (bundle path depth)"},
      {"ratio",
       {},
       {{"zeros", std::string(2 << 20, '\0')}},
       "(bundle compression ratio: 100 times the archive's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    bundle_ = make_zip(c.entries);
    // Calls the download step itself, because `deploy` uses default limits and reduces the result
    // to a bool, losing the refusal text.
    ZipManager zip(root().string(), c.limits);
    auto result = rt_.run(zip.download_and_extract_zip(url(), "abc"));
    EXPECT_FALSE(result);
    EXPECT_EQ(result.refusal.rfind("Bundle refused: ", 0), 0u) << result.refusal;
    EXPECT_NE(result.refusal.find(c.names), std::string::npos) << result.refusal;
    // The log line may or may not name the program after the refusal, so either form is accepted.
    EXPECT_TRUE(capture.contains(result.refusal + " for program abc") ||
                capture.contains(result.refusal))
        << result.refusal;
    for (const auto& m : capture.messages()) {
      EXPECT_EQ(m.find("Extracting file"), std::string::npos) << m;
    }
    EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"keep.txt", "earlier"}}));
    EXPECT_FALSE(fs::exists(root() / ZipManager::kStagingName));
  }
  // Limits that fit let the same bundle through.
  bundle_ = make_zip({{"a", filler}});
  // One file of 600 bytes stays under the limit of 1000 that refused two of them. It is downloaded
  // and unpacked here but not installed.
  ZipManager roomy(root().string(), small);
  EXPECT_TRUE(rt_.run(roomy.download_and_extract_zip(url(), "abc")));
}

// A symbolic link's target is written as the file's content: it is metered like any other
// bytes and stopped at the size its directory declares.
TEST_F(ZipManagerTest, LinkTargetsAreMeteredAndStoppedAtTheirDeclaredSize) {
  fs::create_directories(program_dir());
  { std::ofstream(program_dir() / "keep.txt") << "earlier"; }
  // With a declared size of 0 the very first byte is already too many, so a target written without
  // being counted would go unnoticed by nothing but this check.
  auto archive = make_zip({
      {.name = "link",
       .data = std::string(60'000, 'l'),
       .method = ZipMethod::Stored,
       .unix_mode = 0120777,
       .declared_size = 0},
  });
  EXPECT_FALSE(deploy(archive));
  auto msgs = messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(),
            "Bundle refused: entry 'link' unpacks to more than the 0 bytes its directory "
            "declares for program abc");
  EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"keep.txt", "earlier"}}));
  EXPECT_FALSE(fs::exists(root() / ZipManager::kStagingName));
}

// A plain http bundle URL is not followed through a redirect, loopback to loopback
// included: the hop could lead anywhere in plain text.
TEST_F(ZipManagerTest, PlainHttpBundlesFollowNoRedirect) {
  bundle_ = make_zip({{"a.txt", "a"}});
  // `/bundle.zip` serves the archive and every other path redirects to it, so following the hop
  // would succeed; a failure therefore means that it was not followed.
  server_.on_http([this](const test::TestRequest& r) {
    if (r.path() == "/bundle.zip") {
      test::TestReply reply;
      reply.body = bundle_;
      return reply;
    }
    test::TestReply hop = test::TestReply::status_only(302);
    hop.headers.emplace_back("Location", url("/bundle.zip"));
    return hop;
  });
  ZipManager zip(root().string());
  auto result = rt_.run(zip.download_and_extract_zip(url("/hop?sig=secret"), "abc"));
  EXPECT_FALSE(result);
  EXPECT_EQ(result.refusal,
            "Bundle refused: a redirect from a plain http bundle URL is not followed unless "
            "allow_http_bundles is set in the configuration");
  // The hop's address is logged without its query.
  EXPECT_TRUE(capture_.contains(result.refusal + ": " + url("/hop")));
  EXPECT_FALSE(fs::exists(program_dir()));
  // Allowed plain http follows it.
  BundleLimits allowed;
  // The same redirect is followed once plain http is allowed, which shows that the refusal above
  // depends on this setting and not on the redirect itself.
  allowed.allow_http = true;
  ZipManager open_zip(root().string(), allowed);
  EXPECT_TRUE(rt_.run(open_zip.download_and_extract_zip(url("/hop"), "abc")));
}

TEST(ZipManagerPathsTest, FreeSpaceReserveScalesWithTheFileSystem) {
  const BundleLimits limits;
  // By default the reserve is a twentieth of the file system, capped at 256 MiB, so the cap takes
  // over at 5 GiB. 128 MiB keeps 6,710,886 bytes, while 64 GiB would keep 3.2 GiB and is cut to
  // the cap.
  EXPECT_EQ(free_space_reserve(128u << 20, limits), (128u << 20) / 20);
  EXPECT_EQ(free_space_reserve(100, limits), 5u);
  EXPECT_EQ(free_space_reserve(std::uint64_t{64} << 30, limits), 256u << 20);
  // The largest possible size must give the cap as well; multiplying it by the percentage before
  // dividing would overflow 64 bits.
  EXPECT_EQ(free_space_reserve(std::numeric_limits<std::uint64_t>::max(), limits), 256u << 20);
}

// A programs root on a 128 MiB file system takes a small bundle (a fixed 256 MiB reserve
// refused every one); a bundle that does not fit is refused with its size, the free space
// and the reserve.
TEST_F(ZipManagerTest, ASmallProgramsFileSystemTakesWhatFits) {
  if (::getuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Mounted over the root that `SetUp` made, so the deployments below see the small file system at
  // the usual path.
  test::SmallFileSystem small(root(), "128m");
  ASSERT_TRUE(small.mounted()) << std::strerror(errno);
  ASSERT_TRUE(deploy(make_zip({{"run.txt", std::string(1024, 'r')}})));
  EXPECT_EQ(read_file(program_dir() / "run.txt"), std::string(1024, 'r'));

  // Declared larger than the room, refused before a byte is written.
  BundleLimits limits;
  // One byte that claims 125 MiB would also break the ratio limit, so that limit is lifted to
  // leave free space as the reason for the refusal.
  limits.max_compression_ratio = std::numeric_limits<std::uint64_t>::max();
  // 125 MiB is 131,072,000 bytes. Even an empty file system of 128 MiB leaves just 127,506,842
  // after its reserve, so the bundle cannot fit, although its size is smaller than the file
  // system's.
  bundle_ = make_zip({{.name = "big.bin", .data = "b", .declared_size = 125u << 20}});
  ZipManager zip(root().string(), limits);
  auto result = rt_.run(zip.download_and_extract_zip(url(), "abc"));
  EXPECT_FALSE(result);
  const auto reserve = (128u << 20) / 20;
  std::smatch m;
  const std::regex shape(
      "Bundle refused: it unpacks to (\\d+) bytes, more than the (\\d+) bytes allowed \\(the "
      "programs root has (\\d+) bytes free and keeps (\\d+) bytes in reserve\\)");
  // `m` points into `result.refusal` and does not copy it, so the string must stay unchanged until
  // the last group is read. `result` is assigned again only after that.
  ASSERT_TRUE(std::regex_match(result.refusal, m, shape)) << result.refusal;
  EXPECT_EQ(m[1], std::to_string(125u << 20));
  EXPECT_EQ(m[4], std::to_string(reserve));
  // The three numbers in the message have to agree: what is allowed plus the reserve is what is
  // free.
  EXPECT_EQ(std::stoull(m[2]) + reserve, std::stoull(m[3]));
  EXPECT_GT(std::stoull(m[3]), 120u << 20);

  // A download larger than the room is refused by its announced size, before it is read.
  BundleLimits whole;
  // The reserve now equals the whole file system, so the allowance is 0 and even this tiny archive
  // is too large to download.
  whole.free_space_reserve_percent = 100;
  whole.free_space_reserve_max = std::numeric_limits<std::uint64_t>::max();
  bundle_ = make_zip({{"a.txt", "a"}});
  ZipManager no_room(root().string(), whole);
  result = rt_.run(no_room.download_and_extract_zip(url(), "abc"));
  EXPECT_FALSE(result);
  const std::regex download(
      "Bundle refused: the download is (\\d+) bytes, larger than the 0 bytes allowed \\(the "
      "programs root has (\\d+) bytes free and keeps (\\d+) bytes in reserve\\)");
  ASSERT_TRUE(std::regex_match(result.refusal, m, download)) << result.refusal;
  EXPECT_EQ(m[1], std::to_string(bundle_.size()));
  EXPECT_EQ(m[3], std::to_string(128u << 20));
  // The file from the first deployment has survived both refusals.
  EXPECT_EQ(read_file(program_dir() / "run.txt"), std::string(1024, 'r'));
}

// These are globals because the lambda that uses them captures nothing. `g_renames` counts the
// calls and `g_fail_at` is the number of the call that fails, with 0 for none.
int g_renames = 0;
int g_fail_at = 0;

// Where the file system has no atomic exchange, the earlier folder is moved aside first;
// a failed second move brings it back, or the next deployment would delete it.
TEST(ZipManagerInstallTest, AFailedSecondMovePutsTheEarlierFilesBack) {
  ZipManager::RenameCalls calls;
  // EINVAL is what Linux reports when a file system does not support an atomic exchange, so this
  // sends the swap down its path of separate moves.
  calls.exchange = [](const char*, const char*) {
    errno = EINVAL;
    return -1;
  };
  calls.rename = [](const char* from, const char* to) {
    // The count is raised before it is compared, so the first call is number 1 and a `g_fail_at`
    // of 0 matches no call.
    if (++g_renames == g_fail_at) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  };
  // With 0 both moves succeed. With 2 the earlier folder is moved aside by call 1 and moving the
  // new one in fails at call 2; since the test is for equality, the later call that brings the
  // earlier folder back goes through.
  for (int fail_at : {0, 2}) {
    SCOPED_TRACE(fail_at);
    test::TempDir tmp;
    const auto files = tmp.path() / "staged";
    const auto program = tmp.path() / "program";
    const auto aside = tmp.path() / "aside";
    fs::create_directories(files);
    fs::create_directories(program);
    { std::ofstream(files / "new.txt") << "new"; }
    { std::ofstream(program / "old.txt") << "old"; }
    // Reset for each round, or the calls of the first would shift which call fails in the second.
    g_renames = 0;
    g_fail_at = fail_at;
    auto swapped =
        ZipManager::swap_into_place(files.string(), program.string(), aside.string(), calls);
    if (fail_at == 0) {
      EXPECT_TRUE(swapped) << swapped.error();
      EXPECT_EQ(tree(program), (std::map<std::string, std::string>{{"new.txt", "new"}}));
      // After a successful swap the earlier files are still there under `aside`; deleting them is
      // not part of this step.
      EXPECT_EQ(tree(aside), (std::map<std::string, std::string>{{"old.txt", "old"}}));
    } else {
      ASSERT_FALSE(swapped);
      // The error is the one from the move that failed, unaffected by the successful move that
      // came after it.
      EXPECT_EQ(swapped.error(), std::error_code(EXDEV, std::generic_category()).message());
      EXPECT_EQ(tree(program), (std::map<std::string, std::string>{{"old.txt", "old"}}));
      EXPECT_EQ(tree(files), (std::map<std::string, std::string>{{"new.txt", "new"}}));
      EXPECT_FALSE(fs::exists(aside));
    }
  }
}

// Writes `bytes` at `offset` of the file, whatever its size so far (the gap stays a hole).
void write_at(int fd, std::uint64_t offset, const std::string& bytes) {
  // An `ASSERT` returns from the function it stands in, so a failed write marks the test as failed
  // but does not stop the caller. A partial write counts as a failure too.
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()))
      << std::strerror(errno);
}

// An archive file past 4 GiB (zip64 offsets), sparse: a stored entry at the start and a zstd
// entry beyond 4 GiB, whose 128 KiB size only the agent's own zstd path takes (from the
// directory). A 64-bit device unpacks both; a 32-bit one cannot map the file and must refuse
// it, not read its first bytes as the whole archive (its size cut to 32 bits).
TEST(ZipManagerFileTest, AnArchiveFilePastFourGiBIsUnpackedWholeOrRefused) {
  using test::detail::put16;
  using test::detail::put32;
  // Writes the low half first, as zip's little-endian fields require: 0x100001000 becomes the
  // bytes 00 10 00 00 01 00 00 00.
  auto put64 = [](std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
  };
  struct Entry {
    std::string name;
    std::string data;
    ZipMethod method;
    std::uint64_t offset;
    std::string body;
  };
  std::string far(128 * 1024, '\0');
  for (std::size_t i = 0; i < far.size(); ++i) far[i] = static_cast<char>((i * 31) % 253);
  // `offset` is chosen here and `body` is filled in by the loop. The entries must be in order of
  // offset, because the directory is placed after whichever one is written last.
  Entry entries[] = {{"near.txt", "at the start", ZipMethod::Stored, 0, {}},
                     {"far.bin", far, ZipMethod::Zstd, (std::uint64_t{1} << 32) + 4096, {}}};
  test::TempDir tmp;
  const auto path = tmp.path() / "bundle.zip";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string central;
  std::uint64_t end = 0;
  for (auto& e : entries) {
    e.body = test::compress_stream(e.data, e.method);
    const auto method = static_cast<std::uint16_t>(e.method);
    std::string local;
    put32(local, 0x04034b50);
    put16(local, 63);
    put16(local, 0x0800);
    put16(local, method);
    put16(local, 0);
    put16(local, 0x21);
    put32(local, test::crc32_of(e.data));
    put32(local, static_cast<std::uint32_t>(e.body.size()));
    put32(local, static_cast<std::uint32_t>(e.data.size()));
    put16(local, static_cast<std::uint16_t>(e.name.size()));
    put16(local, 0);
    local += e.name + e.body;
    // Writes the header, name and data in one piece at the entry's own offset. The space between
    // the two entries is never written, so the file takes up little room on disk.
    write_at(fd, e.offset, local);
    end = e.offset + local.size();

    // The far entry starts at 4,294,971,392, which is 4097 more than 32 bits can hold, so it needs
    // the wide form; the near one at 0 does not.
    const bool wide = e.offset > 0xFFFFFFFFu;
    put32(central, 0x02014b50);
    put16(central, 63);
    put16(central, 63);
    put16(central, 0x0800);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, test::crc32_of(e.data));
    put32(central, static_cast<std::uint32_t>(e.body.size()));
    put32(central, static_cast<std::uint32_t>(e.data.size()));
    put16(central, static_cast<std::uint16_t>(e.name.size()));
    // The 12 bytes are a 2-byte tag, a 2-byte length and the 8-byte offset.
    put16(central, wide ? 12 : 0);  // the zip64 extra with the offset alone
    put32(central, 0);              // comment, disk
    put16(central, 0);
    put32(central, 0);
    // All bits set tells a reader to take the offset from the zip64 extra field, which has to come
    // right after the name.
    put32(central, wide ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.offset));
    central += e.name;
    if (wide) {
      put16(central, 0x0001);
      put16(central, 8);
      put64(central, e.offset);
    }
  }
  const std::uint64_t central_at = end;
  // The zip64 record follows the directory directly, and the locator below needs its position, so
  // this must equal the offset at which `tail` reaches that record.
  const std::uint64_t record_at = central_at + central.size();
  std::string tail = central;
  put32(tail, 0x06064b50);  // zip64 end of central directory record
  // Counts what is left of the record after this field: two 2-byte versions, two 4-byte disk
  // numbers and four 8-byte values make 44.
  put64(tail, 44);
  put16(tail, 45);
  put16(tail, 45);
  put32(tail, 0);
  put32(tail, 0);
  put64(tail, 2);
  put64(tail, 2);
  put64(tail, central.size());
  put64(tail, central_at);
  put32(tail, 0x07064b50);  // its locator
  put32(tail, 0);
  put64(tail, record_at);
  put32(tail, 1);
  put32(tail, 0x06054b50);  // end of central directory, offsets saturated
  put32(tail, 0);
  put16(tail, 2);
  put16(tail, 2);
  put32(tail, static_cast<std::uint32_t>(central.size()));
  put32(tail, 0xFFFFFFFFu);
  put16(tail, 0);
  write_at(fd, central_at, tail);
  ASSERT_EQ(::close(fd), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Makes sure that the file really is past 4 GiB, since the test would prove nothing about wide
  // offsets otherwise.
  ASSERT_GT(static_cast<std::uint64_t>(st.st_size), std::uint64_t{1} << 32);

  const auto dir = tmp.path() / "files";
  fs::create_directories(dir);
  log::Capture capture;
  auto result = ZipManager::extract_zip_file(path.string(), "abc", "/opt/p/abc", dir.string());
  // The expected outcome depends on the width of `size_t`, which limits how much of a file can be
  // mapped at once.
  if (sizeof(std::size_t) >= 8) {
    EXPECT_TRUE(result) << ::testing::PrintToString(capture.messages());
    EXPECT_EQ(tree(dir),
              (std::map<std::string, std::string>{{"near.txt", "at the start"}, {"far.bin", far}}));
  } else {
    EXPECT_FALSE(result);
    // The refusal comes before any entry is written, the near one included, although that one
    // could be read.
    EXPECT_TRUE(fs::is_empty(dir));
    auto messages = capture.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Failed to open ZIP archive for program abc: " +
                                   std::error_code(EFBIG, std::generic_category()).message());
  }
}

TEST(ZipManagerPathsTest, PlainHttpRefusal) {
  struct Case {
    std::string url;
    bool allow;
    bool refused;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/b.zip", false, false},
      {"http://127.9.9.9/b.zip", false, false},
      {"http://[::1]:80/b.zip", false, false},
      {"http://localhost/b.zip", false, false},
      {"HTTP://LocalHost/b.zip", false, false},
      {"https://bundles.example/b.zip", false, false},
      {"http://bundles.example/b.zip", false, true},
      {"http://10.0.0.1/b.zip", false, true},
      {"http://0.0.0.0/b.zip", false, true},
      {"http://[::2]/b.zip", false, true},
      {"http://localhost.example/b.zip", false, true},
      {"http://bundles.example/b.zip", true, false},
  };
  for (const auto& c : cases) {
    auto refusal = plain_http_refusal(c.url, c.allow);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.url;
    if (refusal) {
      // The text names the setting, so whoever reads the refusal knows what would permit the URL.
      EXPECT_NE(refusal->find("allow_http_bundles"), std::string::npos);
    }
  }
}

TEST(ZipManagerPathsTest, EnsureTrailingSlash) {
  // A backslash counts as a trailing separator as well. The empty string stays empty, because
  // adding a slash would turn it into the root of the file system.
  const std::pair<std::string, std::string> cases[] = {
      {"a", "a/"}, {"a/", "a/"},          {"a\\", "a\\"},
      {"", ""},    {"/opt/x", "/opt/x/"}, {"127.0.0.1:5055", "127.0.0.1:5055/"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(ZipManager::ensure_trailing_slash(in), out) << in;
}

TEST(ZipManagerPathsTest, RecreateDirectoryReplacesWhateverIsThere) {
  test::TempDir tmp;
  auto tree_path = tmp.path() / "tree";
  fs::create_directories(tree_path / "x" / "y");
  { std::ofstream(tree_path / "x" / "y" / "f") << "f"; }
  auto file_path = tmp.path() / "file";
  { std::ofstream(file_path) << "f"; }
  auto link_path = tmp.path() / "link";
  fs::create_directory_symlink(tree_path, link_path);

  // The paths are a filled folder, a file, a link to a folder and a name not yet in use. The
  // folder comes before the link that points to it, so it is already empty by the time the link is
  // replaced.
  for (const auto& p : {tree_path, file_path, link_path, tmp.path() / "fresh"}) {
    SCOPED_TRACE(p);
    // The function returns an error code, so false means success.
    EXPECT_FALSE(ZipManager::recreate_directory(p.string()));
    // Looks at the path without following links, so a link that still pointed to a folder would
    // not pass as one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(p)));
    EXPECT_TRUE(fs::is_empty(p));
  }
  // Just the last folder is created: with its parent `no` missing the call reports an error and
  // does not build the whole path.
  auto ec = ZipManager::recreate_directory((tmp.path() / "no" / "parent").string());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace zorvane::programs
