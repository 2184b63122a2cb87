// SRP groups and password files: the built-in groups, the group
// configuration file (/etc/tpasswd.conf), the password file (/etc/tpasswd),
// the combined system lookup and the safe-prime group generators.
// Nothing here is thread-safe: the system handles and records are
// process-wide.
#pragma once

#include <cstdio>

#include "qv/syscfg/srp/cstr.h"

enum {
    MAXUSERLEN = 32,      // name bytes of an entry, NUL included
    MAXB64SALTLEN = 44,   // salt field characters read, NUL included
    MAXSALTLEN = 33,      // bytes 43 radix-64 digits can hold
};

struct t_num {
    int len;
    unsigned char* data;
};

struct t_preconf {
    const char* mod_b64;
    const char* gen_b64;
    const char* comment;
    t_num modulus; // decoded on first use
    t_num generator;
};

struct t_confent {
    int index;
    t_num modulus;
    t_num generator;
};

struct t_conf {
    std::FILE* instream;
    bool close_on_exit;
    cstr* modbuf;
    cstr* genbuf;
    t_confent tcbuf;
};

struct t_pwent {
    char* name;
    t_num password; // the verifier v = g^x mod N
    t_num salt;
    int index;      // group index in the configuration file
};

struct t_pw {
    std::FILE* instream;
    bool close_on_exit;
    cstr* pwbuf;
    char userbuf[MAXUSERLEN];
    unsigned char saltbuf[MAXSALTLEN];
    t_pwent pebuf;
};

// A user's password entry with the modulus and generator of its group.
struct t_passwd {
    t_pwent tp;
    t_confent tc;
};

// Built-in groups.
int t_getprecount();
// Null for an index outside 0..12.
t_preconf* t_getpreparam(int index);

// Group configuration files.
t_conf* t_openconf(std::FILE* f);
t_conf* t_openconfbyname(const char* path);
void t_closeconf(t_conf* conf);
void t_rewindconf(t_conf* conf);
t_confent* t_getconfent(t_conf* conf);
t_confent* t_getconflast(t_conf* conf);
t_confent* t_getconfbyindex(t_conf* conf, int index);
int t_putconfent(const t_confent* ent, std::FILE* f);
t_confent* t_newconfent(t_conf* conf);
int t_cmpconfent(const t_confent* a, const t_confent* b);
// A new safe-prime group of the given size as entry 1 of the handle; null
// when the search finds none.
t_confent* t_makeconfent(t_conf* conf, int bits);
t_confent* t_makeconfent_c(t_conf* conf, int bits);
// 1 when prime, 0 otherwise.
int t_isprime(const t_num* n);

t_confent* gettcent();
t_confent* gettcid(int index);
void settcent();
void endtcent();

// Password files.
t_pw* t_openpw(std::FILE* f);
t_pw* t_openpwbyname(const char* path);
t_pw* t_newpw();
void t_closepw(t_pw* pw);
void t_rewindpw(t_pw* pw);
t_pwent* t_getpwent(t_pw* pw);
t_pwent* t_getpwbyname(t_pw* pw, const char* name);
// Null when a salt cannot be drawn or memory runs out.
t_pwent* t_makepwent(t_pw* pw, const char* user, const char* password, const t_num* salt,
                     const t_confent* group);
int t_putpwent(const t_pwent* ent, std::FILE* f);
int t_changepw(const char* path, const t_pwent* ent);
int t_deletepw(const char* path, const char* name);
// 1 match, 0 mismatch, -1 unknown user or group.
int t_verifypw(const char* user, const char* password);

t_passwd* gettpnam(const char* name);
t_passwd* gettpent();
void settpent();
void endtpent();
