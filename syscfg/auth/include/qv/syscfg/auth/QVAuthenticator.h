// Login client of a remote target's web server: an SRP-6a password login
// over two HTTP requests (GET, then POST of A and the client proof), the
// session cookie the server sets, the user's permission names, a payload key
// opened by a second SRP-6a exchange without password, and AES-256-CBC
// encryption of request bodies under that key.
//
// Results are the HTTP client's (curl) codes, 0 for success, plus the codes
// below. Nothing throws. One object must not be used from two threads at
// once; the owner serialises its use.
//
// Limits of the protocol (kept because the servers speak it): the server
// never proves that it knows the verifier, and the payload-key exchange runs
// with an empty identity and password, so it authenticates nobody. Both rely
// on TLS for the peer's identity: https targets are always verified against
// the system trust store (peer and host name), and a failed check fails the
// request.
#pragma once

#include <cstddef>
#include <string>

namespace qv::auth {

// Results besides 0 and the HTTP client's codes of a failed transfer (which
// pass through unchanged). The first five reuse HTTP-client numbers for the
// same kind of fault; the last three lie above the HTTP client's range.
enum : int {
    kAuthNoHandle = 2,
    kAuthHttpStatus = 22,
    kAuthNoMemory = 27,
    kAuthNoUser = 43,
    kAuthNoCookie = 67,
    kAuthSrpFailed = 94,
    kAuthBadHeader = 95,
    kAuthBadPermissions = 96,
};

// One SRP group the server may name by index (0 to 4): modulus and
// generator as base64 text and as big-endian bytes. A text that fails to
// decode leaves its length at all ones.
struct PrimeEntry {
    const char* modulusB64;
    const char* generatorB64;
    const unsigned char* modulus;
    std::size_t modulusLen;
    const unsigned char* generator;
    std::size_t generatorLen;
};
constexpr int kPrimeCount = 5;
extern const PrimeEntry kPrimes[kPrimeCount];

class QVAuthenticator {
public:
    // url: the target's base URL (scheme, host, port); paths are appended.
    explicit QVAuthenticator(const char* url);
    // Sends nothing: call logout and closeEncryptKey first to tell the server.
    ~QVAuthenticator();
    QVAuthenticator(const QVAuthenticator&) = delete;
    QVAuthenticator& operator=(const QVAuthenticator&) = delete;

    // Time-outs are whole-transfer limits in milliseconds; negative: none.
    int login(const char* user, const char* password, long timeoutMs);
    int login(const char* user, const char* password) { return login(user, password, -1); }
    int logout(long timeoutMs);
    int logout() { return logout(-1); }

    // Loads the session cookie into a curl handle (CURL*); 0 without one.
    int attachAuthCookie(void* curlHandle) const;

    // Permission names of the logged-in user, null-terminated; null on any
    // failure or when there are none. Owned here until the next call.
    char** permissions(long timeoutMs);
    char** permissions() { return permissions(-1); }
    // The query itself: on success out is a new null-terminated array of new
    // texts (null when empty) that the caller frees with freePerms.
    int fetchPerms(long timeoutMs, char**& out) const;
    static void freePerms(char** perms);

    int openEncryptKey(long timeoutMs);
    int openEncryptKey() { return openEncryptKey(-1); }
    int closeEncryptKey(long timeoutMs);
    int closeEncryptKey() { return closeEncryptKey(-1); }

    // AES-256-CBC under SHA-256 of the base64-decoded key text; output is
    // IV | ciphertext (encrypt) or the plain bytes (decrypt), allocated with
    // the allocator set by setEncryptMemFunctions. out must be null on entry.
    // 0 on success, -1 on failure (out stays null).
    static int encrypt(const char* key, const unsigned char* in, unsigned long len, unsigned char*& out,
                       unsigned long& outLen);
    static int decrypt(const char* key, const unsigned char* in, unsigned long len, unsigned char*& out,
                       unsigned long& outLen);
    // Null leaves that function unchanged. Not synchronised: set before use.
    static void setEncryptMemFunctions(void* (*allocFunc)(std::size_t), void (*freeFunc)(void*));
    static void freeEncrypted(void* p);

    // The request body that carries text encrypted under key:
    // "encrypted_data=" + base64 of IV | ciphertext with "+" as "-", "/" as
    // "_" and "=" as "%3D", then "&". 0 on success, -1 on failure.
    static int encryptedBody(const char* key, const std::string& text, std::string& body);

    // State for the owner.
    bool isLoggedIn() const { return loggedIn_; }
    const char* userName() const { return user_; }          // null before a login
    const char* encryptKey() const { return encryptKey_; }  // null while no key is open
    const char* authCookie() const { return authCookie_; }  // null without a cookie
    bool isSecure() const { return secure_; }

private:
    int srpExchange(const char* path, const char* query, const char* identity, const char* password,
                    long timeoutMs, std::string& key, std::string& salt, std::string& cookie);
    int endOnServer(const char* path, long timeoutMs) const;
    void* createCurlHandle() const;
    void cleanup();
    void cleanupPerms();
    void cleanupEncryptKey();

    char* url_ = nullptr;
    char* user_ = nullptr;
    char* lowerUser_ = nullptr;
    char* password_ = nullptr;
    char* authCookie_ = nullptr;
    char* salt_ = nullptr;
    char* sessionKey_ = nullptr;
    char** perms_ = nullptr;
    char* encryptKey_ = nullptr;
    bool loggedIn_ = false;
    bool secure_ = false;

    static const char kSRPHeader_[];
    static void* (*allocFunc_)(std::size_t);
    static void (*freeFunc_)(void*);
};

}  // namespace qv::auth
