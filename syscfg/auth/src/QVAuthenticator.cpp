// Placeholder: every operation fails until the login client is built.
#include "qv/auth/QVAuthenticator.h"

#include <cstdlib>

namespace qv::auth {

const PrimeEntry kPrimes[kPrimeCount] = {};
const char QVAuthenticator::kSRPHeader_[] = "X-QV-AUTH-PARAMS";
void* (*QVAuthenticator::allocFunc_)(std::size_t) = std::malloc;
void (*QVAuthenticator::freeFunc_)(void*) = std::free;

QVAuthenticator::QVAuthenticator(const char*) {}
QVAuthenticator::~QVAuthenticator() = default;
int QVAuthenticator::login(const char*, const char*, long) { return kAuthSrpFailed; }
int QVAuthenticator::logout(long) { return 0; }
int QVAuthenticator::attachAuthCookie(void*) const { return 0; }
char** QVAuthenticator::permissions(long) { return nullptr; }
int QVAuthenticator::fetchPerms(long, char**&) const { return kAuthBadPermissions; }
void QVAuthenticator::freePerms(char**) {}
int QVAuthenticator::openEncryptKey(long) { return kAuthSrpFailed; }
int QVAuthenticator::closeEncryptKey(long) { return 0; }
int QVAuthenticator::encrypt(const char*, const unsigned char*, unsigned long, unsigned char*&, unsigned long&) { return -1; }
int QVAuthenticator::decrypt(const char*, const unsigned char*, unsigned long, unsigned char*&, unsigned long&) { return -1; }
void QVAuthenticator::setEncryptMemFunctions(void* (*a)(std::size_t), void (*f)(void*))
{
    if (a) allocFunc_ = a;
    if (f) freeFunc_ = f;
}
void QVAuthenticator::freeEncrypted(void* p) { freeFunc_(p); }
int QVAuthenticator::encryptedBody(const char*, const std::string&, std::string&) { return -1; }

}  // namespace qv::auth
