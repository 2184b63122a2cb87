// Logins against the fake remote system's login side (srp_login.py, an
// independent SRP-6a server) through the HTTP client shim: the SRP values
// must agree for every group, the cookie must carry the session, and a
// hostile server gets the login client's codes, never a crash or a hang.
#include <qv/testing/fakes/remote-system/FakeRemote.h>
#include "qv/syscfg/auth/QVAuthenticator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::auth::QVAuthenticator;

constexpr int kPort = 8081;  // the sandbox's own network namespace
constexpr int kHttpsPort = 8443;
const std::string kUrl = "http://127.0.0.1:" + std::to_string(kPort);

// The fake's login side, started for a test and stopped by its pid.
class Fake : public qv::remotesys::ScriptServer {
public:
    explicit Fake(int port, std::vector<std::string> extra = {})
        : ScriptServer("srp_login.py", arguments(port, std::move(extra)), static_cast<std::uint16_t>(port))
    {
    }

private:
    static std::vector<std::string> arguments(int port, std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"--port", std::to_string(port), "--user", "Bob Smith&Co",
                                         "--password", "s3cret", "--permission", "Read",
                                         "--permission", "Write & <Change>"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

size_t collect(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A request to the fake's control side; the body answered. A post body
// makes it a POST; the login client's cookie goes along when given.
std::string control(const std::string& what, const char* post = nullptr, const QVAuthenticator* with = nullptr,
                    long* status = nullptr)
{
    CURL* h = curl_easy_init();
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, (kUrl + "/_auth/" + what).c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    if (post) curl_easy_setopt(h, CURLOPT_POSTFIELDS, post);
    if (with) with->attachAuthCookie(h);
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK) << what;
    if (status) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(h);
    return body;
}

std::string escape(const std::string& s)
{
    char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
    std::string r(e);
    curl_free(e);
    return r;
}

void set(const std::string& name, const std::string& value) { control("set?" + name + "=" + escape(value)); }

// One fake for the whole program; each test starts from its defaults.
struct FakeEnvironment : ::testing::Environment {
    Fake* fake = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
        fake = new Fake(kPort);
    }
    void TearDown() override
    {
        delete fake;
        curl_global_cleanup();
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new FakeEnvironment);

class Login : public ::testing::Test {
protected:
    void SetUp() override { control("reset"); }
};

TEST_F(Login, MixedCaseUserInEveryGroupThenPermissionsAndLogout)
{
    for (int group = 0; group < qv::auth::kPrimeCount; ++group) {
        control("reset");
        set("group", std::to_string(group));
        QVAuthenticator auth(kUrl.c_str());
        // The name is lower-cased as the SRP identity and escaped in the URL:
        // the server finds "bob smith&co" and the proof agrees.
        ASSERT_EQ(auth.login("Bob Smith&Co", "s3cret", 10000), 0) << "group " << group;
        EXPECT_TRUE(auth.isLoggedIn());
        EXPECT_STREQ(auth.userName(), "Bob Smith&Co");
        EXPECT_NE(control("state").find("\"login_username\": \"bob smith&co\""), std::string::npos);
        ASSERT_NE(auth.authCookie(), nullptr);
    }

    QVAuthenticator auth(kUrl.c_str());
    ASSERT_EQ(auth.login("BOB SMITH&CO", "s3cret"), 0);
    // Logged in: a second login sends nothing.
    const std::string before = control("state");
    EXPECT_EQ(auth.login("BOB SMITH&CO", "s3cret"), 0);
    EXPECT_EQ(control("state"), before);

    char** perms = auth.permissions(10000);
    ASSERT_NE(perms, nullptr);
    ASSERT_STREQ(perms[0], "Read");
    ASSERT_STREQ(perms[1], "Write & <Change>");
    EXPECT_EQ(perms[2], nullptr);
    EXPECT_NE(control("state").find("\"permissions_username\": \"bob smith&co\""), std::string::npos);

    EXPECT_EQ(auth.logout(10000), 0);
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_EQ(auth.authCookie(), nullptr);
    EXPECT_NE(control("state").find("\"logout_cookie\": true"), std::string::npos);
    // Logged out, the server no longer answers the permission query.
    EXPECT_EQ(auth.permissions(10000), nullptr);
}

TEST_F(Login, RefusedOrCookielessLoginsAndRefusedLogout)
{
    QVAuthenticator auth(kUrl.c_str());
    EXPECT_EQ(auth.login("", "s3cret"), qv::auth::kAuthNoUser);
    EXPECT_EQ(auth.login(nullptr, "s3cret"), qv::auth::kAuthNoUser);
    // The server refuses the proof of a wrong password by setting no cookie.
    EXPECT_EQ(auth.login("bob smith&co", "wrong", 10000), qv::auth::kAuthNoCookie);
    // An unknown user gets no auth parameters.
    EXPECT_EQ(auth.login("nobody", "s3cret", 10000), qv::auth::kAuthBadHeader);
    EXPECT_FALSE(auth.isLoggedIn());

    set("no_cookie", "1");
    EXPECT_EQ(auth.login("bob smith&co", "s3cret", 10000), qv::auth::kAuthNoCookie);
    EXPECT_FALSE(auth.isLoggedIn());
    EXPECT_EQ(auth.userName(), nullptr);

    control("reset");
    ASSERT_EQ(auth.login("bob smith&co", "s3cret", 10000), 0);
    set("logout_status", "404");
    EXPECT_EQ(auth.logout(10000), qv::auth::kAuthHttpStatus);
    EXPECT_TRUE(auth.isLoggedIn());
    EXPECT_NE(auth.authCookie(), nullptr);
    set("logout_status", "200");
    EXPECT_EQ(auth.logout(10000), 0);
    EXPECT_EQ(auth.logout(10000), 0);  // nothing to do
}

TEST_F(Login, HostileAuthParameters)
{
    struct Row {
        const char* setting;
        std::string value;
        int code;  // -1: any non-zero code
    } rows[] = {
        {"header_name", "x-qv-auth-params", qv::auth::kAuthBadHeader},
        {"header", "N=5,s=AAEC,B=AQID,ss=x", qv::auth::kAuthBadHeader},
        {"header", "N=4294967296,s=AAEC,B=AQID,ss=x", qv::auth::kAuthBadHeader},
        {"header", "N=1,s=AAEC,B=AQID", qv::auth::kAuthBadHeader},
        {"header", "N=1,s=AA*C,B=AQID,ss=x", qv::auth::kAuthBadHeader},
        {"header", "N=1,s=AAEC,B=AQI,ss=x", qv::auth::kAuthBadHeader},
        {"header", "s=AAEC,B=AQID,ss=x", qv::auth::kAuthBadHeader},
        {"header", "garbage", qv::auth::kAuthBadHeader},
        {"header", "N=1,s=AAEC,B=AA==,ss=x", qv::auth::kAuthSrpFailed},  // B = 0
        {"header", "N=1,s=AAEC,B=" + std::string(172, 'A') + "AAAA,ss=x", qv::auth::kAuthSrpFailed},  // longer than N
        {"header_eol", "lf", CURLE_WRITE_ERROR},
        {"huge_header", "300000", -1},
        {"truncate", "1", -1},
        {"header_extra", ",junk=1,more=x=y", 0},  // unknown items are ignored
    };
    for (const Row& r : rows) {
        control("reset");
        set(r.setting, r.value);
        QVAuthenticator auth(kUrl.c_str());
        const int rc = auth.login("bob smith&co", "s3cret", 10000);
        if (r.code < 0)
            EXPECT_NE(rc, 0) << r.setting << " " << r.value.substr(0, 40);
        else
            EXPECT_EQ(rc, r.code) << r.setting << " " << r.value.substr(0, 40);
        EXPECT_EQ(auth.isLoggedIn(), rc == 0);
    }
}

TEST_F(Login, PayloadKeyAndEncryptedBodies)
{
    // Opened without a login, the key's exchange sets the session cookie.
    QVAuthenticator auth(kUrl.c_str());
    ASSERT_EQ(auth.openEncryptKey(10000), 0);
    ASSERT_NE(auth.encryptKey(), nullptr);
    ASSERT_NE(auth.authCookie(), nullptr);

    const std::string plain = "Function=PersistPropertyChanges&ValidateOnly=0&Bag_0=a%20b%2Bc&NbrBags=1";
    for (std::size_t len : {plain.size(), std::size_t{1}, std::size_t{16}, std::size_t{47}}) {
        std::string body;
        ASSERT_EQ(QVAuthenticator::encryptedBody(auth.encryptKey(), plain.substr(0, len), body), 0);
        long status = 0;
        EXPECT_EQ(control("decrypt", body.c_str(), &auth, &status), plain.substr(0, len));
        EXPECT_EQ(status, 200);
    }
    // Another session's cookie does not open this key.
    QVAuthenticator other(kUrl.c_str());
    ASSERT_EQ(other.openEncryptKey(10000), 0);
    std::string body;
    ASSERT_EQ(QVAuthenticator::encryptedBody(auth.encryptKey(), plain, body), 0);
    long status = 0;
    control("decrypt", body.c_str(), &other, &status);
    EXPECT_EQ(status, 400);

    EXPECT_EQ(auth.closeEncryptKey(10000), 0);
    EXPECT_EQ(auth.encryptKey(), nullptr);
    EXPECT_EQ(auth.authCookie(), nullptr);  // nothing else held it

    // After a login the key shares the login's cookie, which outlives the key.
    ASSERT_EQ(auth.login("bob smith&co", "s3cret", 10000), 0);
    const std::string cookie = auth.authCookie();
    ASSERT_EQ(auth.openEncryptKey(10000), 0);
    EXPECT_EQ(cookie, auth.authCookie());
    set("closekey_status", "500");
    EXPECT_EQ(auth.closeEncryptKey(10000), qv::auth::kAuthHttpStatus);
    EXPECT_NE(auth.encryptKey(), nullptr);
    set("closekey_status", "200");
    EXPECT_EQ(auth.closeEncryptKey(10000), 0);
    EXPECT_EQ(cookie, auth.authCookie());
    EXPECT_NE(control("state").find("\"closekey_cookie\": true"), std::string::npos);
    ASSERT_NE(auth.permissions(10000), nullptr);
}

TEST_F(Login, PermissionReplies)
{
    QVAuthenticator auth(kUrl.c_str());
    ASSERT_EQ(auth.login("bob smith&co", "s3cret", 10000), 0);
    struct Row {
        const char* setting;
        std::string value;
        bool ok;
    } rows[] = {
        {"permissions", "<Permissions></Permissions>", true},
        {"permissions", "<Permissions/>", false},
        {"permissions_pad", std::to_string(5u << 20), false},  // beyond the reply limit
    };
    for (const Row& r : rows) {
        control("reset");
        set(r.setting, r.value);
        char** perms = nullptr;
        const int rc = auth.fetchPerms(10000, perms);
        EXPECT_EQ(rc == 0, r.ok) << rc;
        EXPECT_EQ(perms, nullptr);
    }
}

TEST_F(Login, SilentServerEndsWithinTheTimeOut)
{
    // A listener that never answers: the transfer time-out ends each request.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 8), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    QVAuthenticator auth(url.c_str());
    EXPECT_EQ(auth.login("bob", "pw", 200), CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(auth.openEncryptKey(200), CURLE_OPERATION_TIMEDOUT);
    char** perms = nullptr;
    EXPECT_EQ(auth.fetchPerms(200, perms), CURLE_OPERATION_TIMEDOUT);
    close(s);
}

// https: the server's certificate and name are checked against the system
// trust store; an untrusted or misnamed server fails the login.
TEST_F(Login, HttpsVerifiesPeerAndHost)
{
    char dir[] = "/tmp/authcertXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
    qv::remotesys::FakeRemote::MakeCertificate(dir, "IP:127.0.0.1");
    Fake https(kHttpsPort, {"--https", cert, key});
    const std::string url = "https://127.0.0.1:" + std::to_string(kHttpsPort);

    QVAuthenticator untrusted(url.c_str());
    EXPECT_EQ(untrusted.login("bob smith&co", "s3cret", 10000), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(untrusted.openEncryptKey(10000), CURLE_PEER_FAILED_VERIFICATION);

    // Trusted by the system store (the sandbox's own /etc).
    qv::remotesys::FakeRemote::TrustCertificate(cert);
    QVAuthenticator trusted(url.c_str());
    EXPECT_EQ(trusted.login("bob smith&co", "s3cret", 10000), 0);
    EXPECT_EQ(trusted.openEncryptKey(10000), 0);
    EXPECT_EQ(trusted.logout(10000), 0);

    // The same trusted certificate under a name it does not carry.
    const std::string byName = "https://localhost:" + std::to_string(kHttpsPort);
    QVAuthenticator misnamed(byName.c_str());
    EXPECT_EQ(misnamed.login("bob smith&co", "s3cret", 10000), CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
