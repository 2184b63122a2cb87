#include "qv/shared/http/qvcurl.h"

#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qv/shared/net/socket.h"

namespace {

namespace fs = std::filesystem;

// A file that was never created reads as an empty string, so a double that was never loaded yields
// an empty log.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// mkdtemp replaces the six X's with a unique suffix and creates the directory.
fs::path scratchDir() {
  char tmpl[] = "/tmp/curlshimXXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

// ------------------------------------------------ loading, one process each

enum class Curl { Missing, Complete, LacksShareSetopt };

// Probe output keyed by the text before the first '=', plus the lines of each double's log.
struct ProbeRun {
  std::map<std::string, std::string> out;
  std::vector<std::string> tlsLog;   // the TLS bootstrap double's calls
  std::vector<std::string> curlLog;  // the stand-in curl library's calls
};

// The symlinks use the file names the probe looks for in its memory map, and leaving one out makes
// that library unfindable. extraEnv passes switches to the doubles, such as making Init fail or
// wait.
ProbeRun runProbe(bool withTls, Curl curl, const std::string& extraEnv,
                  const std::string& scenario = "sequence") {
  const fs::path dir = scratchDir();
  if (withTls) fs::create_symlink(QV_SSLBOOTSTRAP_DOUBLE, dir / "libsslbootstrap.so");
  if (curl == Curl::Complete) fs::create_symlink(QV_FAKECURL, dir / "libqvcurl.so");
  if (curl == Curl::LacksShareSetopt) fs::create_symlink(QV_FAKECURL_PARTIAL, dir / "libqvcurl.so");
  const std::string cmd = "env LD_LIBRARY_PATH=" + dir.string() +
                          " QV_SSLBOOTSTRAP_DOUBLE_LOG=" + (dir / "tls.log").string() +
                          " QV_FAKECURL_LOG=" + (dir / "curl.log").string() + " " + extraEnv +
                          " " + QV_SHIM_PROBE + " " + scenario;
  ProbeRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_TRUE(p);
  char buf[256];
  // Lines without '=' are ignored, and a repeated key keeps its last value.
  while (p && std::fgets(buf, sizeof buf, p)) {
    std::string l(buf);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    auto eq = l.find('=');
    if (eq != std::string::npos) run.out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  // pclose must report a zero exit status, so a probe that crashes fails the test.
  EXPECT_EQ(0, p ? ::pclose(p) : -1);
  run.tlsLog = lines(readFile(dir / "tls.log"));
  run.curlLog = lines(readFile(dir / "curl.log"));
  fs::remove_all(dir);
  return run;
}

// Each failed attempt that got a TLS handle must give it back exactly once.
void expectEveryHandleReturnedOnce(const std::vector<std::string>& log, int attempts) {
  // The log must alternate Init and Uninit entries for the same handle; substr(5) drops "init ",
  // so "init 0x1f00" must be followed by "uninit 0x1f00".
  ASSERT_EQ(static_cast<size_t>(2 * attempts), log.size());
  for (size_t i = 0; i + 1 < log.size(); i += 2) {
    ASSERT_EQ(0u, log[i].rfind("init 0x", 0)) << log[i];
    EXPECT_EQ("uninit " + log[i].substr(5), log[i + 1]);
  }
}

TEST(CurlShimLoading, FailuresReturnTheDocumentedValuesAndLeaveNothingLoaded) {
  struct Case {
    const char* what;
    bool tls;
    Curl curl;
    const char* env;
  };
  // Four load attempts per run: two easy_init, two global_init.
  const Case cases[] = {
      {"no TLS bootstrap", false, Curl::Complete, ""},
      {"TLS init fails", true, Curl::Complete, "QV_SSLBOOTSTRAP_DOUBLE_INIT_FAILS=1"},
      {"no curl library", true, Curl::Missing, ""},
      {"curl library lacks a symbol", true, Curl::LacksShareSetopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeRun r = runProbe(c.tls, c.curl, c.env);
    // These are the fallback codes the probe prints: 2 for setopt and global_init, 3 for formadd.
    EXPECT_EQ("2", r.out["setopt_before"]);
    EXPECT_EQ("null", r.out["easy_init"]);
    EXPECT_EQ("2", r.out["global_init"]);
    EXPECT_EQ("null", r.out["easy_init_again"]);
    EXPECT_EQ("2", r.out["global_init_again"]);
    EXPECT_EQ("3", r.out["formadd"]);
    EXPECT_EQ("null", r.out["multi_init"]);
    EXPECT_EQ("0,0", r.out["mapped"]);
    EXPECT_TRUE(r.curlLog.empty());
    if (!c.tls) {
      EXPECT_TRUE(r.tlsLog.empty());
    } else if (std::string(c.env).empty()) {
      // easy_init and global_init twice each, plus multi_init, make five load attempts, and each
      // one takes and returns one handle.
      expectEveryHandleReturnedOnce(r.tlsLog, 5);
    } else {
      // A failed Init gives no handle, so Uninit is never called.
      EXPECT_EQ(std::vector<std::string>(5, "init null"), r.tlsLog);
    }
  }
}

TEST(CurlShimLoading, LoadsOnceAndClearsTheSslFlag) {
  ProbeRun r = runProbe(true, Curl::Complete, "");
  EXPECT_EQ("2", r.out["setopt_before"]);  // before any load: not loaded by it
  EXPECT_EQ("null", r.out["table_before"]);
  EXPECT_EQ("0,0", r.out["mapped_before"]);
  EXPECT_EQ("handle", r.out["easy_init"]);
  EXPECT_EQ("0", r.out["global_init"]);
  EXPECT_EQ("handle", r.out["easy_init_again"]);
  EXPECT_EQ("0", r.out["formadd"]);
  EXPECT_EQ("1,1", r.out["mapped"]);
  // A successful load is kept, so the double sees one Init and no Uninit.
  ASSERT_EQ(1u, r.tlsLog.size());
  EXPECT_EQ(0u, r.tlsLog[0].rfind("init 0x", 0));
  // CURL_GLOBAL_ALL (3) reaches the library without CURL_GLOBAL_SSL.
  EXPECT_EQ((std::vector<std::string>{"global_init 2", "global_init 2"}), r.curlLog);
}

TEST(CurlShimLoading, RacingFirstCallersLoadOnce) {
  // The 200 ms delay in Init keeps the first loader inside the lock until the second thread is
  // waiting on it.
  ProbeRun r = runProbe(true, Curl::Complete, "QV_SSLBOOTSTRAP_DOUBLE_DELAY_MS=200", "race");
  EXPECT_EQ("handle,handle", r.out["race"]);
  ASSERT_EQ(1u, r.tlsLog.size());
  EXPECT_EQ(0u, r.tlsLog[0].rfind("init 0x", 0));
}

// ------------------------------------- real transfers through this process
//
// This program exports the shim's curl_* functions (it is linked with
// --export-dynamic, like a deliverable that carries the shim), and the real
// libqvcurl.so and the TLS double are found through LD_LIBRARY_PATH.

size_t collect(char* data, size_t size, size_t n, void* out) {
  // Write callback: it appends size × n bytes and returns that count, since any other value makes
  // libcurl abort the transfer.
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class HttpServer {
 public:
  explicit HttpServer(const fs::path& root) {
    // Take a free port from the system, then hand it to the server.
    qv::net::ServerSocket probe;
    probe.bindAny();
    port_ = probe.boundPort();
    probe.close();
    // The child replaces itself with the server; if exec fails, _exit(127) ends the child without
    // running this process's destructors.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
               root.c_str(), std::to_string(port_).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {  // wait until it accepts, up to 10 s
      qv::net::ClientSocket c;
      if (c.connect("127.0.0.1", static_cast<unsigned short>(port_), 1000) == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Stops and reaps the server even if it never became ready.
  ~HttpServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

// Each test loads directly and then initialises libcurl; after the first test, both calls find the
// library already loaded and must still succeed.
class CurlShimTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, qvcurl::initQVCURL())
        << "libsslbootstrap.so and libqvcurl.so must be on LD_LIBRARY_PATH";
    ASSERT_EQ(CURLE_OK, curl_global_init(CURL_GLOBAL_ALL));
  }
};

TEST_F(CurlShimTransfer, FetchesAPageFromALoopbackServer) {
  const fs::path root = scratchDir();
  const std::string page = "<html>instrument list</html>\n";
  std::ofstream(root / "index.html") << page;
  HttpServer server(root);
  ASSERT_TRUE(server.ready());

  CURL* h = curl_easy_init();
  ASSERT_TRUE(h);
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: text/html");
  ASSERT_EQ(CURLE_OK, curl_easy_setopt(h, CURLOPT_URL, server.url("/index.html").c_str()));
  ASSERT_EQ(CURLE_OK, curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect));
  ASSERT_EQ(CURLE_OK, curl_easy_setopt(h, CURLOPT_WRITEDATA, &body));
  ASSERT_EQ(CURLE_OK, curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers));
  ASSERT_EQ(CURLE_OK, curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L));
  // Caps the download at 1 << 20 = 1048576 bytes.
  ASSERT_EQ(CURLE_OK, curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1 << 20)));
  EXPECT_EQ(CURLE_OK, curl_easy_perform(h));
  long code = 0;
  EXPECT_EQ(CURLE_OK, curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code));
  EXPECT_EQ(200, code);
  EXPECT_EQ(page, body);

  body.clear();
  curl_easy_setopt(h, CURLOPT_URL, server.url("/missing").c_str());
  // A 404 still completes the transfer, so perform returns CURLE_OK and only the response code
  // shows the miss.
  EXPECT_EQ(CURLE_OK, curl_easy_perform(h));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  EXPECT_EQ(404, code);
  // The text comes from the loaded library through the forwarder.
  EXPECT_STREQ("Timeout was reached", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));

  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  fs::remove_all(root);
}

TEST_F(CurlShimTransfer, FormPostCarriesItsFields) {
  qv::net::ServerSocket server;
  ASSERT_EQ(0, server.bindAny());
  ASSERT_EQ(0, server.listen(1));
  const int port = server.boundPort();
  std::string request;
  // Reads until the closing boundary's "--\r\n" appears after the end of the headers. While the
  // headers are incomplete the inner find returns npos, so the outer search also fails and reading
  // goes on.
  std::thread peer([&] {
    auto c = server.accept(10000);
    if (!c) return;
    c->receiveTimeout(5000);
    char buf[4096];
    long n;
    while (request.find("--\r\n", request.find("\r\n\r\n")) == std::string::npos &&
           (n = c->receive(buf, sizeof buf, 0)) > 0)
      request.append(buf, static_cast<size_t>(n));
    // A zero-length HTTP/1.0 reply lets the transfer finish as soon as it is sent.
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    qv::net::tGatheredSendData d{sizeof reply - 1, reply};
    c->send(&d, 1, 0);
  });

  curl_httppost* first = nullptr;
  curl_httppost* last = nullptr;
  const char buffer[] = "raw-bytes";
  curl_forms arrayPart[] = {{CURLFORM_COPYCONTENTS, "from-array"}, {CURLFORM_END, nullptr}};
  EXPECT_EQ(CURL_FORMADD_OK, curl_formadd(&first, &last, CURLFORM_COPYNAME, "resource",
                                          CURLFORM_COPYCONTENTS, "TCPIP0::10.1.2.3::INSTR",
                                          CURLFORM_END));
  // CONTENTSLENGTH 3 sends only the first three bytes, "raw", which the request check below
  // expects.
  EXPECT_EQ(CURL_FORMADD_OK, curl_formadd(&first, &last, CURLFORM_PTRNAME, "blob",
                                          CURLFORM_PTRCONTENTS, buffer, CURLFORM_CONTENTSLENGTH,
                                          3L, CURLFORM_END));
  EXPECT_EQ(CURL_FORMADD_OK, curl_formadd(&first, &last, CURLFORM_COPYNAME, "nested",
                                          CURLFORM_ARRAY, arrayPart, CURLFORM_END));
  // A part with a name but no contents is refused as incomplete.
  EXPECT_EQ(CURL_FORMADD_INCOMPLETE, curl_formadd(&first, &last, CURLFORM_COPYNAME, "empty",
                                                  CURLFORM_END));

  CURL* h = curl_easy_init();
  ASSERT_TRUE(h);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/post";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPPOST, first);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  EXPECT_EQ(CURLE_OK, curl_easy_perform(h));
  // Joined before request is read, because the peer thread writes it.
  peer.join();
  EXPECT_NE(std::string::npos, request.find("name=\"resource\"\r\n\r\nTCPIP0::10.1.2.3::INSTR"));
  EXPECT_NE(std::string::npos, request.find("name=\"blob\"\r\n\r\nraw\r\n"));
  EXPECT_NE(std::string::npos, request.find("name=\"nested\"\r\n\r\nfrom-array"));
  curl_easy_cleanup(h);
  curl_formfree(first);
}

// Unknown option codes come back with libcurl's own errors, which shows that the option and value
// reach the library through the va_list forwarders.
TEST_F(CurlShimTransfer, MultiAndShareOptionsReachLibcurl) {
  CURLM* m = curl_multi_init();
  ASSERT_TRUE(m);
  EXPECT_EQ(CURLM_OK, curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 4L));
  EXPECT_EQ(CURLM_UNKNOWN_OPTION, curl_multi_setopt(m, static_cast<CURLMoption>(9999), 0L));
  long timeout = 0;
  EXPECT_EQ(CURLM_OK, curl_multi_timeout(m, &timeout));
  EXPECT_EQ(CURLM_OK, curl_multi_cleanup(m));

  CURLSH* s = curl_share_init();
  ASSERT_TRUE(s);
  EXPECT_EQ(CURLSHE_OK, curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
  EXPECT_EQ(CURLSHE_BAD_OPTION, curl_share_setopt(s, CURLSHOPT_SHARE, 999));
  EXPECT_EQ(CURLSHE_OK, curl_share_cleanup(s));
  EXPECT_STREQ("No error", curl_share_strerror(CURLSHE_OK));
}

}  // namespace
