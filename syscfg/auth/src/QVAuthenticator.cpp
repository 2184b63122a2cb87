// Login client: SRP-6a login and payload-key exchanges over the HTTP client
// shim, the session cookie, the permission query and payload encryption.
#include "qv/syscfg/auth/QVAuthenticator.h"

#include "AuthText.h"
#include "Permissions.h"

#include "qv/syscfg/srp/srp.h"

#include <curl/curl.h>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace qv::auth {

namespace {

// The five groups the servers name by index. Each modulus is a 1024-bit safe
// prime (N = 2q + 1, q prime); the fake remote system holds the same table.
struct DecodedGroup {
    std::vector<unsigned char> modulus, generator;
    // Byte counts of the decoded vectors, or size_t(-1) when the base64 text does not decode.
    std::size_t modulusLen, generatorLen;
    DecodedGroup(const char* mod, const char* gen)
    {
        modulusLen = text::base64Decode(mod, modulus) ? modulus.size() : static_cast<std::size_t>(-1);
        generatorLen = text::base64Decode(gen, generator) ? generator.size() : static_cast<std::size_t>(-1);
    }
};

const char* const kModuli[kPrimeCount] = {
    "x9dZ04KQg/JapwnnCFW/CYpvGOI1pJmhE67LpTAC9210OPwSr3B3IcKmsVSN3/6mtopoI6R/mQFEbDp0mVDiN3VMFbxoVPO0+zZbtIsa"
    "mcRFwI6qNnn0n8VwA4StJLBL3wPc2n2EApXX1DWCuZxC/GjzkMNvazL+DuAlLpTYh08=",
    "/KMIxcGejoinL8vijPZmFX+FvVE1YhmXnIMwNnmvYGNBhUdgL1opiKBxhp1WQhd/wBmWQ3kRdr1i654SuYUvUGr3P0hezvKhBudx/4aQ"
    "d90EI2iKYz5Ztge8cIzFJPeUfEpynikK3w3nyrtGYAJ0xK0dzSBzwTfcJ4FSrnlUJHM=",
    "0IhCidamLaqJzQOVHVhXSNZjYx7sHMCZ5Rfy7RCMawTiblvDXGKqWzRoTGOcNe9aT3d+4dIj1Zb3+UMnDEAZVr4/2EdvMYbLyp59kKD0"
    "e6LJLunhy6FN3QKUEIFC7zs1J3pa7bWeCu20j1+UHO2BjC2Yre3Lq5W81/9mgOJ4Ef8=",
    "00z4M4pPinUVpU/wuA3/CUN+XcSMKjVaJ0UjBCj+emcvGou7kl/XufvIS9oRgNWm9bnL90TAy8A5OrtYJVKifKoDxdBK+JBVIky2cpUz"
    "Oag7yS0i4PdzrXujXZ8h5yyVxcN6jrXygpo4aAGCHIbL9lwuhkje64cLmXmv4LQjhH8=",
    "/ae9mGjCEQm2Z9u3OQjg15i1d1jEFoXz8gR/8dyiTNsAdr+aUDKzxHdRn7E+b9do2dkOqi2xyT31npDAf9DW2O4JTi3XbKdsOtgH1m43"
    "2+7xMEEHhopPY4kOZ88+5drsDXXXqgo+oc177HsTYLmujTwtwWFsvBoBQOU5J/yqENs=",
};
// 11, 17, 5, 5, 5.
const char* const kGenerators[kPrimeCount] = {"Cw==", "EQ==", "BQ==", "BQ==", "BQ=="};

// Decoded once during static initialization. It is defined before kPrimes, so entry() reads filled
// vectors. The vectors never change afterward, so the data() pointers it hands out stay valid.
const DecodedGroup kDecoded[kPrimeCount] = {
    {kModuli[0], kGenerators[0]}, {kModuli[1], kGenerators[1]}, {kModuli[2], kGenerators[2]},
    {kModuli[3], kGenerators[3]}, {kModuli[4], kGenerators[4]},
};

// Pairs the base64 text of group i with its decoded bytes. i must be below kPrimeCount.
PrimeEntry entry(int i)
{
    return {kModuli[i],           kGenerators[i],         kDecoded[i].modulus.data(),
            kDecoded[i].modulusLen, kDecoded[i].generator.data(), kDecoded[i].generatorLen};
}

// A heap copy the object owns; null for null.
char* dup(const char* s)
{
    if (!s) return nullptr;
    const std::size_t n = std::strlen(s) + 1;
    // Uses malloc, so every copy is released with free through freeText, wipeFree or freePerms. A
    // failed allocation yields null, which each caller checks.
    char* p = static_cast<char*>(std::malloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}

// Frees a text that may hold a secret, wiping it first.
void wipeFree(char*& s)
{
    if (!s) return;
    // Writes through a volatile pointer so the zeroing is not dropped as a dead store before free.
    // Only the bytes up to the first NUL are cleared.
    volatile char* v = s;
    while (*v) *v++ = 0;
    std::free(s);
    s = nullptr;
}

void freeText(char*& s)
{
    // free(nullptr) does nothing and the owner's pointer is nulled, so a repeated cleanup finds
    // nothing to release.
    std::free(s);
    s = nullptr;
}

// The default write callback. It reports every byte as taken, so libcurl completes the transfer
// while the body is ignored.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// The permission reply is read whole; a server that sends more than any
// permission list needs is cut off (the transfer then fails as a write error).
constexpr std::size_t kMaxReply = 4u << 20;

size_t collectBody(char* data, size_t size, size_t n, void* out)
{
    auto* body = static_cast<std::string*>(out);
    const std::size_t len = size * n;
    // Returning fewer bytes than offered makes libcurl abort with a write error. For example, a 5
    // MiB reply stops once the total would pass 4 MiB.
    if (body->size() + len > kMaxReply) return 0;
    try {
        body->append(data, len);
    } catch (...) {
        return 0;
    }
    return len;
}

size_t headerCallback(char* line, size_t size, size_t n, void* out)
{
    const std::size_t len = size * n;
    // When captureHeaderLine reports false, the callback returns 0 and libcurl aborts the GET with
    // a write error.
    return text::captureHeaderLine(line, len, "X-QV-AUTH-PARAMS", *static_cast<std::string*>(out)) ? len : 0;
}

// Every group a server names is taken as it stands: the table above is ours.
int acceptAnyGroup(SRP*, const unsigned char*, int, const unsigned char*, int) { return 0; }

// Owns one easy handle for the length of a call and cleans it up on every return path. Copying is
// deleted so that only one owner frees it.
struct CurlHandle {
    CURL* h;
    explicit CurlHandle(CURL* handle) : h(handle) {}
    ~CurlHandle()
    {
        if (h) curl_easy_cleanup(h);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
};

struct SrpSession {
    // s is null when SRP_new fails, and srpExchange checks this before any use. The session key is
    // released with cstr_clear_free, while A and the proof are released with cstr_free.
    SRP* s = SRP_new(SRP6a_client_method());
    cstr* a = nullptr;
    cstr* key = nullptr;
    cstr* proof = nullptr;
    ~SrpSession()
    {
        if (a) cstr_free(a);
        if (key) cstr_clear_free(key);
        if (proof) cstr_free(proof);
        if (s) SRP_free(s);
    }
    SrpSession() = default;
    SrpSession(const SrpSession&) = delete;
    SrpSession& operator=(const SrpSession&) = delete;
};

void setTimeout(CURL* h, long timeoutMs)
{
    // A negative time-out leaves the handle's default. Values of 0 and above are passed as
    // milliseconds.
    if (timeoutMs >= 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
}

}  // namespace

const PrimeEntry kPrimes[kPrimeCount] = {entry(0), entry(1), entry(2), entry(3), entry(4)};

const char QVAuthenticator::kSRPHeader_[] = "X-QV-AUTH-PARAMS";
// The allocator pair for encrypt and decrypt output, replaceable through setEncryptMemFunctions.
// Buffers are always released through freeFunc_.
void* (*QVAuthenticator::allocFunc_)(std::size_t) = std::malloc;
void (*QVAuthenticator::freeFunc_)(void*) = std::free;

QVAuthenticator::QVAuthenticator(const char* url)
{
    // A null URL becomes an empty one. url_ is null only if the copy fails, and then secure_ is
    // false.
    url_ = dup(url ? url : "");
    SRP_initialize_library_sync();
    // Only a URL that starts with "https", in any letter case, turns on peer and host verification
    // in createCurlHandle.
    secure_ = url_ && strncasecmp(url_, "https", 5) == 0;
}

QVAuthenticator::~QVAuthenticator()
{
    // cleanup and cleanupEncryptKey each free the shared cookie only once neither side needs it.
    // The final freeText releases whatever is left.
    freeText(url_);
    cleanup();
    cleanupPerms();
    cleanupEncryptKey();
    freeText(authCookie_);
}

void* QVAuthenticator::createCurlHandle() const
{
    CURL* h = curl_easy_init();
    if (!h) return nullptr;
    // NOSIGNAL keeps libcurl from using signals for its time-outs, which matters when requests run
    // on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Responses are thrown away unless a caller installs its own write callback, as fetchPerms
    // does.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
    if (secure_) {
        // The server's identity rests on TLS alone (the exchange has no server
        // proof): the peer and its name are checked against the system store.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    // The held session cookie is loaded into the handle's cookie engine, so every request on this
    // handle carries it.
    if (authCookie_) curl_easy_setopt(h, CURLOPT_COOKIELIST, authCookie_);
    return h;
}

int QVAuthenticator::attachAuthCookie(void* curlHandle) const
{
    // Returns 0 when no cookie is held, otherwise the libcurl setopt result. This lets handles
    // made elsewhere carry this session.
    if (!authCookie_) return 0;
    return curl_easy_setopt(static_cast<CURL*>(curlHandle), CURLOPT_COOKIELIST, authCookie_);
}

// The two requests of one SRP-6a exchange against path ("/login" or
// "/openkey"): GET path + query for the auth parameters, then POST of
// ss, A and M. On success key is the base64 of K, salt the base64 of s and
// cookie the first cookie line the handle holds.
int QVAuthenticator::srpExchange(const char* path, const char* query, const char* identity,
                                 const char* password, long timeoutMs, std::string& key, std::string& salt,
                                 std::string& cookie)
{
    CurlHandle handle(static_cast<CURL*>(createCurlHandle()));
    CURL* h = handle.h;
    if (!h) return kAuthNoHandle;
    std::string url, header;
    try {
        url = std::string(url_) + path;
        header.reserve(256);
    } catch (const std::bad_alloc&) {
        return kAuthNoMemory;
    }
    setTimeout(h, timeoutMs);

    try {
        const std::string getUrl = url + query;
        // libcurl copies the URL string, so getUrl may go out of scope after this call.
        curl_easy_setopt(h, CURLOPT_URL, getUrl.c_str());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &header);
        const int rc = curl_easy_perform(h);
        // A transport failure here comes back as a positive libcurl code before any SRP state
        // exists, so callers keep their current state.
        if (rc != 0) return rc;
    } catch (const std::bad_alloc&) {
        return kAuthNoMemory;
    }
    // No captured auth-parameter header means the server offered no exchange.
    if (header.empty()) return kAuthBadHeader;
    // From here on a failure drops whatever the exchange was to set up.
    text::SrpParams params;
    // The group index must name one of the built-in groups. For example, N=5 is rejected when
    // there are five groups, numbered 0 to 4.
    if (!text::parseSRPHeader(header, params) || params.index >= static_cast<unsigned long>(kPrimeCount))
        return -kAuthBadHeader;

    SrpSession srp;
    const PrimeEntry& group = kPrimes[params.index];
    // The steps run in SRP order: the verify callback, the identity, group and salt, the password,
    // our public value A, the session key from B, then the proof M. The first non-zero result ends
    // the chain as an SRP failure.
    if (!srp.s || SRP_set_client_param_verify_cb(srp.s, acceptAnyGroup) != 0 ||
        SRP_set_username(srp.s, identity) != 0 ||
        SRP_set_params(srp.s, group.modulus, static_cast<int>(group.modulusLen), group.generator,
                       static_cast<int>(group.generatorLen), params.salt.data(),
                       static_cast<int>(params.salt.size())) != 0 ||
        SRP_set_auth_password(srp.s, password) != 0 || SRP_gen_pub(srp.s, &srp.a) != 0 ||
        SRP_compute_key(srp.s, &srp.key, params.b.data(), static_cast<int>(params.b.size())) != 0 ||
        SRP_respond(srp.s, &srp.proof) != 0)
        return -kAuthSrpFailed;

    std::string body;
    try {
        auto bytes = [](const cstr* s) { return reinterpret_cast<const unsigned char*>(s->data); };
        // key and salt go only to the caller. The server receives just ss, A and M.
        key = text::base64Encode(bytes(srp.key), static_cast<std::size_t>(srp.key->length), false);
        salt = text::base64Encode(params.salt.data(), params.salt.size(), false);
        body = "ss=" + params.ss + "&A=" +
               text::base64Encode(bytes(srp.a), static_cast<std::size_t>(srp.a->length), true) + "&M=" +
               text::base64Encode(bytes(srp.proof), static_cast<std::size_t>(srp.proof->length), true);
    } catch (const std::bad_alloc&) {
        return -kAuthNoMemory;
    }

    // The POST reuses the same handle, so the connection and the GET's cookie engine carry over.
    // Header capture is switched off because the parameters are already read.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps its own copy of the body and takes its size from strlen.
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    // The empty file name switches the cookie engine on without reading a file.
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    const int rc = curl_easy_perform(h);
    if (rc != 0) return -rc;

    curl_slist* cookies = nullptr;
    curl_easy_getinfo(h, CURLINFO_COOKIELIST, &cookies);
    // The server accepts the proof only by setting a cookie. A reply without one, as after a wrong
    // password, becomes kAuthNoCookie.
    if (!cookies || !cookies->data) {
        curl_slist_free_all(cookies);
        return -kAuthNoCookie;
    }
    try {
        // Only the first cookie line is kept. CURLINFO_COOKIELIST returns Netscape-format lines,
        // which CURLOPT_COOKIELIST accepts back unchanged.
        cookie = cookies->data;
    } catch (const std::bad_alloc&) {
        curl_slist_free_all(cookies);
        return -kAuthNoMemory;
    }
    curl_slist_free_all(cookies);
    return 0;
}

int QVAuthenticator::login(const char* user, const char* password, long timeoutMs)
{
    // An empty or null user is refused before anything is sent. A null password is reported as an
    // SRP failure.
    if (!user || !*user) return kAuthNoUser;
    if (!password) return kAuthSrpFailed;
    std::string lower, query, key, salt, cookie;
    try {
        // The lower-cased name serves as both the SRP identity and the query value. The original
        // spelling is kept only in user_.
        lower = text::lowerPosix(user);
        // When already logged in, returns 0 without sending anything, whatever user is given.
        if (loggedIn_) return 0;
        // Encoded, so a name holding '&' or '=' cannot add fields to the query.
        query = "?username=" + text::percentEncode(lower.c_str());
    } catch (const std::bad_alloc&) {
        return kAuthNoMemory;
    }
    // A negative result failed after the auth parameters arrived.
    int rc = srpExchange("/login", query.c_str(), lower.c_str(), password, timeoutMs, key, salt, cookie);
    // A negative result means the exchange failed after the server's parameters arrived. Held
    // login data is dropped and the positive code is returned. Positive codes leave the state as
    // it was.
    if (rc < 0) {
        cleanup();
        return -rc;
    }
    if (rc != 0) return rc;

    // All six copies are made before the held state is touched, so the members are either all
    // replaced or left logged out.
    char* newUser = dup(user);
    char* newLower = dup(lower.c_str());
    char* newPassword = dup(password);
    char* newSalt = dup(salt.c_str());
    char* newKey = dup(key.c_str());
    char* newCookie = dup(cookie.c_str());
    // The base64 session key in the local string is zeroed once it is copied.
    std::fill(key.begin(), key.end(), '\0');
    if (!newUser || !newLower || !newPassword || !newSalt || !newKey || !newCookie) {
        freeText(newUser), freeText(newLower), wipeFree(newPassword), freeText(newSalt), wipeFree(newKey),
            freeText(newCookie);
        cleanup();
        return kAuthNoMemory;
    }
    // cleanup frees the cookie when no payload key is open. freeText then drops any cookie still
    // held, so the login's cookie replaces one set by openEncryptKey.
    cleanup();
    user_ = newUser, lowerUser_ = newLower, password_ = newPassword, salt_ = newSalt, sessionKey_ = newKey;
    freeText(authCookie_);
    authCookie_ = newCookie;
    loggedIn_ = true;
    return 0;
}

int QVAuthenticator::openEncryptKey(long timeoutMs)
{
    // An open key is kept, and the call returns 0 without a new exchange.
    if (encryptKey_) return 0;
    std::string key, salt, cookie;
    // The same SRP exchange against /openkey, with an empty identity, password and query.
    const int rc = srpExchange("/openkey", "", "", "", timeoutMs, key, salt, cookie);
    if (rc < 0) {
        cleanupEncryptKey();
        return -rc;
    }
    if (rc != 0) return rc;
    char* newKey = dup(key.c_str());
    std::fill(key.begin(), key.end(), '\0');
    // A cookie copy is made only when none is held. With a login active, the key shares the
    // login's session.
    char* newCookie = authCookie_ ? nullptr : dup(cookie.c_str());
    if (!newKey || (!authCookie_ && !newCookie)) {
        wipeFree(newKey);
        freeText(newCookie);
        cleanupEncryptKey();
        return kAuthNoMemory;
    }
    encryptKey_ = newKey;
    // A held session cookie stays: the key belongs to that session.
    if (!authCookie_) authCookie_ = newCookie;
    return 0;
}

// GET url_ + path with the session cookie: 0 when answered with 200.
int QVAuthenticator::endOnServer(const char* path, long timeoutMs) const
{
    CurlHandle handle(static_cast<CURL*>(createCurlHandle()));
    CURL* h = handle.h;
    if (!h) return kAuthNoHandle;
    int rc;
    try {
        const std::string url = std::string(url_) + path;
        setTimeout(h, timeoutMs);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        rc = curl_easy_perform(h);
    } catch (const std::bad_alloc&) {
        return kAuthNoMemory;
    }
    if (rc != 0) return rc;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Any status other than 200 gives kAuthHttpStatus. Callers then keep their state, so the call
    // can be repeated.
    return status == 200 ? 0 : kAuthHttpStatus;
}

int QVAuthenticator::logout(long timeoutMs)
{
    if (!loggedIn_) return 0;
    const int rc = endOnServer("/logout", timeoutMs);
    // Local state is dropped only after the server confirms. On failure the user stays logged in
    // with the cookie.
    if (rc == 0) cleanup();
    return rc;
}

int QVAuthenticator::closeEncryptKey(long timeoutMs)
{
    if (!encryptKey_) return 0;
    const int rc = endOnServer("/closekey", timeoutMs);
    if (rc == 0) cleanupEncryptKey();
    return rc;
}

// Login data goes; the cookie stays while the payload key still uses it.
void QVAuthenticator::cleanup()
{
    freeText(user_);
    freeText(lowerUser_);
    wipeFree(password_);
    freeText(salt_);
    wipeFree(sessionKey_);
    loggedIn_ = false;
    // The cookie is shared: it is freed here only when no payload key still needs it, and
    // cleanupEncryptKey mirrors this.
    if (!encryptKey_) freeText(authCookie_);
}

void QVAuthenticator::cleanupEncryptKey()
{
    wipeFree(encryptKey_);
    if (!loggedIn_) freeText(authCookie_);
}

void QVAuthenticator::cleanupPerms()
{
    freePerms(perms_);
    perms_ = nullptr;
}

void QVAuthenticator::freePerms(char** perms)
{
    if (!perms) return;
    // The list is null-terminated. Each name came from malloc and the array from calloc.
    for (char** p = perms; *p; ++p) std::free(*p);
    std::free(perms);
}

char** QVAuthenticator::permissions(long timeoutMs)
{
    // The previous list is freed first, so a pointer from an earlier call is invalid afterward.
    // Null comes back on failure and also when the server lists no names.
    cleanupPerms();
    char** perms = nullptr;
    if (fetchPerms(timeoutMs, perms) != 0) return nullptr;
    perms_ = perms;
    return perms_;
}

int QVAuthenticator::fetchPerms(long timeoutMs, char**& out) const
{
    CurlHandle handle(static_cast<CURL*>(createCurlHandle()));
    CURL* h = handle.h;
    if (!h) return kAuthNoHandle;
    std::string body;
    std::vector<std::string> names;
    try {
        // Encoded, so a name holding '&' or '=' cannot add fields to the query.
        const std::string url = std::string(url_) + "/KWWSAuthSvc/GetAggregateUserPermissions?username=" +
                                text::percentEncode(lowerUser_ ? lowerUser_ : "");
        setTimeout(h, timeoutMs);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        const int rc = curl_easy_perform(h);
        if (rc != 0) return rc;
        // out is reset only after the transfer succeeds. On a transport error it keeps whatever
        // the caller passed in.
        out = nullptr;
        if (!perms::parsePermissions(body, names)) return kAuthBadPermissions;
    } catch (const std::bad_alloc&) {
        return kAuthNoMemory;
    }
    // An empty list is success, with out left null.
    if (names.empty()) return 0;

    // calloc zeroes every slot. This supplies the null terminator and makes freePerms stop at the
    // first unfilled slot after a partial failure.
    char** list = static_cast<char**>(std::calloc(names.size() + 1, sizeof(char*)));
    if (!list) return kAuthNoMemory;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list[i] = dup(names[i].c_str());
        if (!list[i]) {
            freePerms(list);
            return kAuthNoMemory;
        }
    }
    out = list;
    return 0;
}

namespace {

// The AES-256 key: SHA-256 of the decoded key text.
bool deriveKey(const char* keyText, unsigned char (&aesKey)[CryptoPP::SHA256::DIGESTSIZE])
{
    std::vector<unsigned char> raw;
    // The key text is base64, and undecodable or empty text fails. The decoded bytes are hashed to
    // 32 bytes, the AES-256 key size, then wiped.
    if (!keyText || !text::base64Decode(keyText, raw) || raw.empty()) return false;
    CryptoPP::SHA256().CalculateDigest(aesKey, raw.data(), raw.size());
    std::fill(raw.begin(), raw.end(), 0);
    return true;
}

}  // namespace

int QVAuthenticator::encrypt(const char* key, const unsigned char* in, unsigned long len, unsigned char*& out,
                             unsigned long& outLen)
{
    // out must be null on entry and receives a new buffer. Empty input returns 0 with out and
    // outLen unchanged.
    if (!key || out) return -1;
    if (!in || len == 0) return 0;
    constexpr unsigned long kBlock = CryptoPP::AES::BLOCKSIZE;
    // Leaves room for up to one pad block plus the IV, so padded + kBlock cannot wrap.
    if (len > (~0ul - 2 * kBlock)) return -1;
    outLen = 0;
    unsigned char aesKey[CryptoPP::SHA256::DIGESTSIZE];
    if (!deriveKey(key, aesKey)) return -1;
    // PKCS#7: always 1 to 16 bytes, each holding their count.
    const unsigned long pad = kBlock - len % kBlock;
    // Examples: len 47 gives pad 1 and padded 48; len 16 gives a whole pad block and padded 32.
    const unsigned long padded = len + pad;
    // The layout is a random 16-byte IV followed by the CBC ciphertext of the data and padding.
    // For len 47, outLen is 64.
    unsigned char* buf = static_cast<unsigned char*>(allocFunc_(padded + kBlock));
    if (!buf) {
        std::memset(aesKey, 0, sizeof aesKey);
        return -1;
    }
    try {
        CryptoPP::AutoSeededX917RNG<CryptoPP::AES> rng;
        rng.GenerateBlock(buf, kBlock);
        std::memcpy(buf + kBlock, in, len);
        std::memset(buf + kBlock + len, static_cast<int>(pad), pad);
        // The IV block at the start of buf seeds CBC, and the payload after it is encrypted in
        // place.
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(aesKey, sizeof aesKey, buf);
        enc.ProcessData(buf + kBlock, buf + kBlock, padded);
    } catch (...) {
        std::memset(aesKey, 0, sizeof aesKey);
        freeFunc_(buf);
        return -1;
    }
    std::memset(aesKey, 0, sizeof aesKey);
    out = buf;
    outLen = padded + kBlock;
    return 0;
}

int QVAuthenticator::decrypt(const char* key, const unsigned char* in, unsigned long len, unsigned char*& out,
                             unsigned long& outLen)
{
    constexpr unsigned long kBlock = CryptoPP::AES::BLOCKSIZE;
    // The input must be an IV plus at least one whole block. For len 64, n is 48 ciphertext bytes.
    if (!key || !in || out || len % kBlock != 0 || len < 2 * kBlock) return -1;
    unsigned char aesKey[CryptoPP::SHA256::DIGESTSIZE];
    if (!deriveKey(key, aesKey)) return -1;
    const unsigned long n = len - kBlock;
    unsigned char* buf = static_cast<unsigned char*>(allocFunc_(n));
    if (!buf) {
        std::memset(aesKey, 0, sizeof aesKey);
        return -1;
    }
    try {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec(aesKey, sizeof aesKey, in);
        dec.ProcessData(buf, in + kBlock, n);
    } catch (...) {
        std::memset(aesKey, 0, sizeof aesKey);
        freeFunc_(buf);
        return -1;
    }
    std::memset(aesKey, 0, sizeof aesKey);
    // The padding must be 1 to 16 bytes, each holding that count; anything
    // else is a wrong key or damaged data, never a length to trust.
    const unsigned pad = buf[n - 1];
    // Example: for n 48 with a last byte of 1, outLen is 47. A last byte of 0 or above 16 fails.
    bool ok = pad >= 1 && pad <= kBlock;
    for (unsigned i = 1; ok && i <= pad; ++i) ok = buf[n - i] == pad;
    if (!ok) {
        // Wiped before release because it holds decrypted bytes.
        std::memset(buf, 0, n);
        freeFunc_(buf);
        return -1;
    }
    out = buf;
    outLen = n - pad;
    return 0;
}

void QVAuthenticator::setEncryptMemFunctions(void* (*allocFunc)(std::size_t), void (*freeFunc)(void*))
{
    // A null argument keeps the current function, so each can be set alone. Buffers are released
    // with freeFunc_, so a replaced allocator needs a matching free.
    if (allocFunc) allocFunc_ = allocFunc;
    if (freeFunc) freeFunc_ = freeFunc;
}

void QVAuthenticator::freeEncrypted(void* p)
{
    if (p) freeFunc_(p);
}

int QVAuthenticator::encryptedBody(const char* key, const std::string& plain, std::string& body)
{
    unsigned char* enc = nullptr;
    unsigned long encLen = 0;
    if (encrypt(key, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), enc, encLen) != 0)
        return -1;
    try {
        // Form-safe base64: "+" and "/" would be read as a space and a path
        // character by the server's form decoder, "=" as a separator.
        const std::string b64 = text::base64Encode(enc, encLen, false);
        std::string out = "encrypted_data=";
        out.reserve(out.size() + b64.size() + b64.size() / 16 + 1);
        // Example: the base64 text "Ab+/c==" becomes "Ab-_c%3D%3D".
        for (char c : b64) {
            if (c == '+') out += '-';
            else if (c == '/') out += '_';
            else if (c == '=') out += "%3D";
            else out += c;
        }
        // The body always ends with '&' after the encoded data.
        out += '&';
        body.swap(out);
    } catch (const std::bad_alloc&) {
        // The encrypted buffer is released through freeFunc_ on both the failure and success
        // paths.
        freeEncrypted(enc);
        return -1;
    }
    freeEncrypted(enc);
    return 0;
}

}  // namespace qv::auth
