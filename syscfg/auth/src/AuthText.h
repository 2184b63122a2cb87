// Text helpers of the login client: base64 in the two alphabets it writes,
// the strict reader of the auth-parameters header, URL escaping and the
// header-line capture.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::auth::text {

// Standard alphabet, "=" padding; urlSafe writes "-" and "_" for 62 and 63.
std::string base64Encode(const unsigned char* bytes, std::size_t n, bool urlSafe);
// Standard alphabet only, in groups of four: the length must be a multiple
// of four, "=" may only pad the last group (third place needs the fourth).
// False on any fault; out then holds nothing of use.
bool base64Decode(const char* textIn, std::vector<unsigned char>& out);
bool base64Decode(const std::string& textIn, std::vector<unsigned char>& out);

// A-Z to a-z, nothing else (the POSIX locale).
std::string lowerPosix(const char* s);
// Every byte outside A-Z a-z 0-9 "-._~" as %XX.
std::string percentEncode(const char* s);

// One received header line (with its line end): true to go on, false to
// make the transfer fail. A value of the header named `name` (exact case)
// replaces captured; the value must end in CR LF.
bool captureHeaderLine(const char* line, std::size_t len, const char* name, std::string& captured);

struct SrpParams {
    unsigned long index = static_cast<unsigned long>(-1);  // N
    std::vector<unsigned char> salt;                      // s
    std::vector<unsigned char> b;                         // B
    std::string ss;
};
// "N=..,s=..,B=..,ss=.." in any order, unknown items ignored. False when N,
// s, B or ss is missing, or N is not a decimal number, or s or B is not
// base64.
bool parseSRPHeader(const std::string& value, SrpParams& out);

}  // namespace qv::auth::text
