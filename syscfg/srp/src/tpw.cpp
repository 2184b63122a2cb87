// Password files, their rewrite and the combined system lookup.
#include "qv/syscfg/srp/srp_aux.h"
#include "qv/syscfg/srp/t_pwd.h"
#include "srp_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Path used whenever a caller passes a null path: t_openpwbyname and rewritePw fall back to it,
// and t_openpw hands it to t_openhandle along with the given stream.
const char kDefaultPw[] = "/etc/tpasswd";

// Handle behind gettpnam, gettpent and settpent. systemPw opens it on first use, and endtpent
// closes it and resets it to null. rewritePw also calls endtpent, so the next lookup reads the
// rewritten file.
t_pw* syspw = nullptr;
// Single result filled by combine and overwritten by each gettpnam or gettpent call. The copied
// entry's name, verifier and salt still point into syspw's buffers, so a result lasts only until
// the next read or endtpent.
t_passwd tpass;

// If opening fails, syspw stays null, so every later lookup tries to open the file again.
t_pw* systemPw()
{
    if (syspw == nullptr)
        syspw = t_openpw(nullptr);
    return syspw;
}

// x = SHA-1(salt | SHA-1(user | ":" | password)); v = g^x mod N into out.
bool makeVerifier(cstr* out, const char* user, const char* password, const unsigned char* salt, int saltLen,
                  const t_confent* group)
{
    unsigned char inner[SHA_DIGESTSIZE], x[SHA_DIGESTSIZE];
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, reinterpret_cast<const unsigned char*>(user), static_cast<unsigned>(std::strlen(user)));
    SHA1Update(&ctx, reinterpret_cast<const unsigned char*>(":"), 1);
    SHA1Update(&ctx, reinterpret_cast<const unsigned char*>(password),
               static_cast<unsigned>(std::strlen(password)));
    SHA1Final(inner, &ctx);
    SHA1Init(&ctx);
    SHA1Update(&ctx, salt, static_cast<unsigned>(saltLen));
    SHA1Update(&ctx, inner, sizeof inner);
    SHA1Final(x, &ctx);
    // Digest, modulus and generator are read as big-endian unsigned numbers; the tests show bytes
    // 00 01 02 FF becoming 66303.
    BigInteger bx = BigIntegerFromBytes(x, sizeof x);
    BigInteger n = BigIntegerFromBytes(group->modulus.data, group->modulus.len);
    BigInteger g = BigIntegerFromBytes(group->generator.data, group->generator.len);
    BigInteger v = BigIntegerFromInt(0);
    // Short-circuit order: a failed allocation or a modulus that is not positive stops before the
    // exponentiation. out is written only after every earlier step succeeded, and v starts at 0
    // just to give BigIntegerModExp an object to write into.
    const bool ok = bx && n && g && v && BigIntegerCmpInt(n, 0) > 0 && BigIntegerModExp(v, g, bx, n) == 0 &&
                    BigIntegerToCstr(v, out) == 0;
    // All four numbers are released on every path; x and the verifier, both derived from the
    // password, go through the clearing free.
    BigIntegerClearFree(bx);
    BigIntegerFree(n);
    BigIntegerFree(g);
    BigIntegerClearFree(v);
    std::memset(inner, 0, sizeof inner);
    std::memset(x, 0, sizeof x);
    return ok;
}

// Copies the file's entries into a new file beside it and moves it into place;
// keep(entry) says whether an entry is copied, replacement (may be null)
// replaces the first entry of its name or is appended.
template <class Keep>
int rewritePw(const char* path, const t_pwent* replacement, Keep keep)
{
    if (path == nullptr)
        path = kDefaultPw;
    t_pw* old = t_openpwbyname(path);
    if (old == nullptr)
        return -1;
    struct stat st;
    // The old file's mode is read so that the new file gets the same permission, setuid, setgid
    // and sticky bits (the 07777 mask); the tests expect 0640 to survive a rewrite.
    if (::fstat(::fileno(old->instream), &st) != 0) {
        t_closepw(old);
        return -1;
    }
    const std::string bak = std::string(path) + ".bak";
    const std::string sav = std::string(path) + ".sav";
    // Created exclusively and never through a link: a stale or planted entry
    // of that name is removed and the create tried once more.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(sav.c_str(), flags, st.st_mode & 07777);
    if (fd < 0) {
        ::unlink(sav.c_str());
        fd = ::open(sav.c_str(), flags, st.st_mode & 07777);
    }
    // fdopen takes over fd; if it fails, the descriptor is closed here by hand. The old handle is
    // closed on every early return.
    std::FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        if (fd >= 0)
            ::close(fd);
        t_closepw(old);
        return -1;
    }
    // The next system lookup reopens the new file.
    endtpent();
    ::fchmod(fd, st.st_mode & 07777);

    // With no replacement, replaced starts true, so the loop only filters through keep and nothing
    // is appended.
    bool ok = true, replaced = replacement == nullptr;
    // Each entry lives in old's buffer and is written out before the next read overwrites it; the
    // first failed write ends the loop.
    for (t_pwent* e; ok && (e = t_getpwent(old)) != nullptr;) {
        // Only the first entry with the replacement's name is swapped. Later entries of that name
        // go through keep, so with t_changepw a second "alice" line stays as it was.
        if (!replaced && std::strcmp(e->name, replacement->name) == 0) {
            ok = t_putpwent(replacement, out) == 0;
            replaced = true;
        } else if (keep(e)) {
            ok = t_putpwent(e, out) == 0;
        }
    }
    // No entry of that name was found, so the replacement goes at the end of the file, after every
    // kept entry.
    if (ok && !replaced)
        ok = t_putpwent(replacement, out) == 0;
    t_closepw(old);
    // Flush and fsync come first in the expression, so they run even after a failed write, and the
    // data is on disk before the rename can expose it.
    ok = std::fflush(out) == 0 && ::fsync(fd) == 0 && ok;
    // fclose runs unconditionally and also closes fd. On any failure only the ".sav" file is
    // removed, and the original stays untouched.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        ::unlink(sav.c_str());
        return -1;
    }
    // The old file stays as ".bak"; the new one replaces it in one step, so a
    // reader never finds the path missing.
    ::unlink(bak.c_str());
    // The link keeps the old inode reachable as ".bak" before rename swaps the new file in. If
    // either step fails, ".sav" is removed, though a fresh ".bak" link may already exist.
    if (::link(path, bak.c_str()) != 0 || ::rename(sav.c_str(), path) != 0) {
        ::unlink(sav.c_str());
        return -1;
    }
    return 0;
}

} // namespace

t_pw* t_openpw(std::FILE* f) { return t_openhandle<t_pw>(f, kDefaultPw, t_newpw); }

t_pw* t_openpwbyname(const char* path)
{
    return t_openhandle<t_pw>(nullptr, path != nullptr ? path : kDefaultPw, t_newpw);
}

// calloc leaves instream null and close_on_exit false. pebuf's name and salt point at this
// handle's own buffers, so every entry handed out is a view that is valid until the next read,
// make or close on the handle.
t_pw* t_newpw()
{
    auto* pw = static_cast<t_pw*>(std::calloc(1, sizeof(t_pw)));
    if (pw == nullptr)
        return nullptr;
    pw->pwbuf = cstr_new();
    if (pw->pwbuf == nullptr) {
        std::free(pw);
        return nullptr;
    }
    pw->pebuf.name = pw->userbuf;
    pw->pebuf.salt.data = pw->saltbuf;
    return pw;
}

// A null handle is ignored. The stream is closed only when close_on_exit is set, and the buffers
// holding verifiers and salts are cleared before the memory is freed.
void t_closepw(t_pw* pw)
{
    if (pw == nullptr)
        return;
    if (pw->close_on_exit && pw->instream != nullptr)
        std::fclose(pw->instream);
    cstr_clear_free(pw->pwbuf);
    std::memset(pw, 0, sizeof *pw);
    std::free(pw);
}

void t_rewindpw(t_pw* pw)
{
    if (pw != nullptr && pw->instream != nullptr)
        std::rewind(pw->instream);
}

// Reads lines of the form name:verifier:salt:index, with verifier and salt in radix-64, and
// returns the first well-formed line at or after the current position. Lines with an empty or
// undecodable field, or an index not above zero, are skipped; end of file gives null.
t_pwent* t_getpwent(t_pw* pw)
{
    if (pw == nullptr || pw->instream == nullptr)
        return nullptr;
    cstr* text = cstr_new();
    if (text == nullptr)
        return nullptr;
    t_pwent* result = nullptr;
    for (;;) {
        char saltText[MAXB64SALTLEN];
        char indexText[16];
        int n, s;
        // Each field read advances the stream, so when one fails the rest of the line is dropped
        // and the next line is tried. Over-long names and salts are cut to their buffers; the
        // tests show a 40-character name read back as 31.
        if (t_nextfield(pw->instream, pw->userbuf, MAXUSERLEN) > 0 && t_nextcstrfield(pw->instream, text) > 0 &&
            (n = t_cstrfromb64(pw->pwbuf, text->data)) > 0 &&
            t_nextfield(pw->instream, saltText, sizeof saltText) > 0 &&
            (s = t_fromb64(pw->saltbuf, saltText)) > 0 &&
            t_nextfield(pw->instream, indexText, sizeof indexText) > 0 &&
            (pw->pebuf.index = t_parseindex(indexText)) > 0) {
            pw->pebuf.name = pw->userbuf;
            pw->pebuf.password = {n, reinterpret_cast<unsigned char*>(pw->pwbuf->data)};
            pw->pebuf.salt = {s, pw->saltbuf};
            // Fields after the index are discarded, so the next call starts on a fresh line.
            t_nextline(pw->instream);
            result = &pw->pebuf;
            break;
        }
        // A negative result means end of file, which ends the search with null.
        if (t_nextline(pw->instream) < 0)
            break;
    }
    cstr_free(text);
    return result;
}

// Rewinds first, so every search covers the whole file and leaves the stream just past the match.
// Names compare exactly, and the first match wins when a name repeats.
t_pwent* t_getpwbyname(t_pw* pw, const char* name)
{
    t_rewindpw(pw);
    for (t_pwent* e; (e = t_getpwent(pw)) != nullptr;)
        if (std::strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

// The name is cut to MAXUSERLEN - 1 characters, and the verifier is built from the cut name in
// userbuf, so it matches what t_getpwent reads back. The index comes from the group, and a given
// salt must be 1 to MAXSALTLEN bytes.
t_pwent* t_makepwent(t_pw* pw, const char* user, const char* password, const t_num* salt, const t_confent* group)
{
    if (pw == nullptr || user == nullptr || password == nullptr || group == nullptr)
        return nullptr;
    std::strncpy(pw->userbuf, user, MAXUSERLEN - 1);
    pw->userbuf[MAXUSERLEN - 1] = '\0';
    pw->pebuf.name = pw->userbuf;
    pw->pebuf.index = group->index;
    if (salt != nullptr) {
        if (salt->len <= 0 || salt->len > MAXSALTLEN)
            return nullptr;
        std::memcpy(pw->saltbuf, salt->data, static_cast<std::size_t>(salt->len));
        pw->pebuf.salt = {salt->len, pw->saltbuf};
    } else {
        // Ten random bytes, not all zero; a leading 0 would vanish from the
        // radix-64 text, so it becomes 255.
        enum { kSaltLen = 10 };
        // A failed draw from t_random fails the whole call with null.
        bool zero = true;
        while (zero) {
            if (t_random(pw->saltbuf, kSaltLen) != 0)
                return nullptr;
            for (int i = 0; i < kSaltLen; ++i)
                zero = zero && pw->saltbuf[i] == 0;
        }
        if (pw->saltbuf[0] == 0)
            pw->saltbuf[0] = 0xFF;
        pw->pebuf.salt = {kSaltLen, pw->saltbuf};
    }
    if (!makeVerifier(pw->pwbuf, pw->userbuf, password, pw->pebuf.salt.data, pw->pebuf.salt.len, group))
        return nullptr;
    // The verifier bytes stay in pwbuf, so the next make or read on this handle overwrites the
    // entry.
    pw->pebuf.password = {pw->pwbuf->length, reinterpret_cast<unsigned char*>(pw->pwbuf->data)};
    return &pw->pebuf;
}

// Writes one line, name:verifier:salt:index, with both byte fields in radix-64, and returns 0 or
// -1. The name is written as it stands.
int t_putpwent(const t_pwent* ent, std::FILE* f)
{
    cstr* v = cstr_new();
    cstr* s = cstr_new();
    int rc = -1;
    if (v != nullptr && s != nullptr &&
        t_tob64cstr(v, ent->password.data, static_cast<unsigned>(ent->password.len)) &&
        t_tob64cstr(s, ent->salt.data, static_cast<unsigned>(ent->salt.len)) &&
        std::fprintf(f, "%s:%s:%s:%d\n", ent->name, v->data, s->data, ent->index) >= 0)
        rc = 0;
    cstr_free(v);
    cstr_free(s);
    return rc;
}

// keep accepts every entry, so the file changes only where the first line of ent's name is
// replaced, or by ent appended at the end.
int t_changepw(const char* path, const t_pwent* ent)
{
    if (ent == nullptr)
        return -1;
    return rewritePw(path, ent, [](const t_pwent*) { return true; });
}

// Every line of that name is dropped. A name absent from the file still rewrites the file, keeps a
// ".bak" copy and returns 0.
int t_deletepw(const char* path, const char* name)
{
    if (name == nullptr)
        return -1;
    return rewritePw(path, nullptr, [name](const t_pwent* e) { return std::strcmp(e->name, name) != 0; });
}

// Returns 1 when the verifier recomputed from the stored salt and group equals the stored one and
// 0 when it differs. Returns -1 when the user or the user's group is missing or the verifier
// cannot be computed. Lengths are compared before bytes.
int t_verifypw(const char* user, const char* password)
{
    t_passwd* p = gettpnam(user);
    if (p == nullptr)
        return -1;
    cstr* v = cstr_new();
    if (v == nullptr)
        return -1;
    int r = -1;
    if (makeVerifier(v, user, password, p->tp.salt.data, p->tp.salt.len, &p->tc))
        r = v->length == p->tp.password.len &&
                    std::memcmp(v->data, p->tp.password.data, static_cast<std::size_t>(v->length)) == 0
                ? 1
                : 0;
    cstr_clear_free(v);
    return r;
}

namespace {

// Copies the entry and its group, looked up by index through gettcid, into tpass. An index with no
// configured group yields null, as the tests expect for a line naming group 7.
t_passwd* combine(t_pwent* e)
{
    if (e == nullptr)
        return nullptr;
    tpass.tp = *e;
    t_confent* c = gettcid(e->index);
    if (c == nullptr)
        return nullptr;
    tpass.tc = *c;
    return &tpass;
}

} // namespace

// t_getpwbyname rewinds the shared handle, so a following gettpent continues after the match.
t_passwd* gettpnam(const char* name)
{
    t_pw* pw = systemPw();
    return pw != nullptr && name != nullptr ? combine(t_getpwbyname(pw, name)) : nullptr;
}

// Continues from the shared handle's position; an entry without a configured group gives null, the
// same as end of file.
t_passwd* gettpent()
{
    t_pw* pw = systemPw();
    return pw != nullptr ? combine(t_getpwent(pw)) : nullptr;
}

// Opens the system file if needed, then makes gettpent start again from the first line.
void settpent()
{
    if (systemPw() != nullptr)
        t_rewindpw(syspw);
}

// t_closepw ignores null, so this may run when nothing is open; the next lookup reopens the file.
void endtpent()
{
    t_closepw(syspw);
    syspw = nullptr;
}
