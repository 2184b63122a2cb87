// The HTTP client shim with the real TLS bootstrap: the first use makes the
// default certificate, and an HTTPS request to openssl s_server serving that
// certificate succeeds with it as the only trusted certificate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The machine's hostname is set to this name before the bootstrap runs, and the URL uses it too,
// so libcurl checks the served certificate against the same name by its default host verification.
const char kHost[] = "qv-https-host";
const std::string kCerts = "/Library/Preferences/Corvane/certstore/server_certs";
constexpr int kPort = 4433; // the sandbox's own network namespace

// Opens a fresh TCP socket to loopback on kPort on each call and gives true once a connection is
// accepted, which means s_server has started listening.
bool portAnswers()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// libcurl write callback: it appends each chunk to the std::string passed as CURLOPT_WRITEDATA,
// and returns size * n so that libcurl treats every byte as taken and does not abort the transfer
// with a write error.
size_t collect(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

TEST(Https, ShimFetchesFromServerWithDefaultCertificate)
{
    // The length leaves out the terminator: sizeof kHost is 14, so the 13 characters of the name
    // are set.
    ASSERT_EQ(sethostname(kHost, sizeof kHost - 1), 0);
    // The certificate store is cleared so that the file checked below can only come from this
    // run's global init.
    fs::remove_all("/Library/Preferences/Corvane");
    // Loads libsslbootstrap.so, which makes the certificate, then libqvcurl.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
    ASSERT_TRUE(fs::exists(kCerts + "/server_0.cer"));

    const std::string cert = kCerts + "/server_0.cer", key = kCerts + "/server_0.key";
    const pid_t server = fork();
    if (server == 0) {
        execlp("openssl", "openssl", "s_server", "-www", "-quiet", "-accept", ("127.0.0.1:" + std::to_string(kPort)).c_str(),
               "-cert", cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(server, 0);
    // Polls every 5 ms for up to 30 s. If the server never answers, the loop just ends and the
    // request below fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!portAnswers() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    std::string body;
    const std::string url = std::string("https://") + kHost + ":" + std::to_string(kPort) + "/";
    curl_slist* resolve =
        curl_slist_append(nullptr, (std::string(kHost) + ":" + std::to_string(kPort) + ":127.0.0.1").c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(h, CURLOPT_CAINFO, cert.c_str());
    // CAINFO makes the generated certificate a trusted root, and CAPATH points at a directory that
    // does not exist, so no system directory adds more trust.
    curl_easy_setopt(h, CURLOPT_CAPATH, "/nonexistent");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    const CURLcode rc = curl_easy_perform(h);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(h);
    curl_slist_free_all(resolve);

    // The server is stopped and reaped before the checks, so the child does not outlive the test
    // when an expectation fails.
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);

    EXPECT_EQ(rc, CURLE_OK);
    EXPECT_EQ(code, 200);
    // s_server -www answers with a page about the session it served.
    EXPECT_NE(body.find("Ciphers supported in s_server binary"), std::string::npos) << body.substr(0, 300);
    curl_global_cleanup();
}

} // namespace
