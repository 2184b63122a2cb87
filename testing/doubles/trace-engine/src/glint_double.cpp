// A double of the call-trace logger that records what libVISA reports: one
// line a record ("call <id> <name>", "param <index> <name> <code>", "bytes
// <text>" for a byte buffer, "endparams", "return", "status", "end <id>
// <name> <count>", "success", "message", "enable").
#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qv/testing/doubles/trace-engine/GlintDouble.h"

#define QV_GLINT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// libVISA reads this through QvGlintModeLocation; glintDoubleSetMode and QvGlintProcessLogEnable
// both write it.
int gMode = 1;
// Cookies are this counter cast to a pointer, so the first is 1.
int gCookies = 0;
std::mutex gMutex;
std::vector<std::string> gRecords;
std::map<void*, std::string> gOpen; // cookie -> "<id> <name>" of records not ended yet

// Appends under the lock; callers pass a fully built line.
void record(std::string s)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gRecords.push_back(std::move(s));
}
} // namespace

std::vector<std::string> glintDoubleRecords()
{
    std::lock_guard<std::mutex> lock(gMutex);
    return gRecords;
}

void glintDoubleClear()
{
    std::lock_guard<std::mutex> lock(gMutex);
    gRecords.clear();
}

void glintDoubleSetMode(int mode)
{
    gMode = mode;
}

// The search needs an exact "call <label>" line; every line after it is copied, other records'
// lines included, until one starting "end <label> ". The trailing space keeps "end 0001 viOpen"
// from matching "end 0001 viOpenDefaultRM 1".
std::vector<std::string> glintDoubleRecord(const std::vector<std::string>& records, const std::string& label)
{
    std::vector<std::string> lines;
    for (auto it = std::find(records.begin(), records.end(), "call " + label); it != records.end(); ++it) {
        lines.push_back(*it);
        if (it->rfind("end " + label + " ", 0) == 0) {
            break;
        }
    }
    return lines;
}

QV_GLINT_EXPORT int* QvGlintModeLocation(void)
{
    return &gMode;
}

// traceId 1 with name "viOpen" gives "call 0001 viOpen", with the id in four hex digits; longer
// labels are cut at 159 characters. The line is recorded before the cookie is taken under a second
// locking.
QV_GLINT_EXPORT void* QvGlintGetCookie(int, int traceId, int, const char* name)
{
    char buf[160];
    snprintf(buf, sizeof buf, "%04x %s", traceId, name);
    record(std::string("call ") + buf);
    std::lock_guard<std::mutex> lock(gMutex);
    void* cookie = reinterpret_cast<void*>(static_cast<intptr_t>(++gCookies));
    gOpen[cookie] = buf;
    return cookie;
}

// A byte buffer (type code 41, one-byte elements) is also recorded as "bytes <its text>".
QV_GLINT_EXPORT void QvGlintSetParamElementSize_generic(void*, int index, const void* value, unsigned elemSize,
                                                        unsigned byteLen, const char* name, int typeCode)
{
    record("param " + std::to_string(index) + " " + (name ? name : "") + " " + std::to_string(typeCode));
    // The byteLen bytes are copied as they are, NULs included, with no terminator needed.
    if (typeCode == 41 && elemSize == 1 && value) {
        record("bytes " + std::string(static_cast<const char*>(value), byteLen));
    }
}

QV_GLINT_EXPORT void QvGlintEndParams(void*, int count)
{
    record("endparams " + std::to_string(count));
}

QV_GLINT_EXPORT void QvGlintSetReturnElementSize_generic(void*, int, const void*, unsigned, unsigned, const char* name,
                                                         int)
{
    record(std::string("return ") + (name ? name : ""));
}

QV_GLINT_EXPORT void QvGlintSetFuncReturnElementSize_generic(void*, int, const void* value, unsigned, unsigned,
                                                             const char*, int, int success)
{
    char buf[64];
    // value must point to at least 4 bytes, printed as 8 hex digits: 0 with success 1 gives
    // "status 00000000 1".
    snprintf(buf, sizeof buf, "status %08x %d", *static_cast<const unsigned*>(value), success);
    record(buf);
}

// "end <id> <name> <count>": which record ended, with how many results.
QV_GLINT_EXPORT void QvGlintEndReturns(void** cookie, int count)
{
    // A null or unknown cookie ends as "?"; erasing the entry makes a second end on the same
    // cookie "?" too, and the caller's cookie is set to null.
    std::string label = "?";
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto it = cookie ? gOpen.find(*cookie) : gOpen.end();
        if (it != gOpen.end()) {
            label = it->second;
            gOpen.erase(it);
        }
    }
    record("end " + label + " " + std::to_string(count));
    if (cookie) {
        *cookie = nullptr;
    }
}

QV_GLINT_EXPORT void QvGlintSetFuncSuccess(void*, int done)
{
    record("success " + std::to_string(done));
}

QV_GLINT_EXPORT void QvGlintGetVersion(int* major, int* minor)
{
    *major = 2;
    *minor = 5;
}

// The formatted text is cut at 511 characters.
QV_GLINT_EXPORT void QvGlintDebugMessage(int, int, const char* format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    record(std::string("message ") + buf);
}

// Records the call and then sets the mode, so enable 0 turns tracing off for libVISA.
QV_GLINT_EXPORT void QvGlintProcessLogEnable(int enable)
{
    record("enable " + std::to_string(enable));
    gMode = enable;
}
