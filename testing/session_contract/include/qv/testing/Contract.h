// Rows of the session contract suite (testing/session_contract): one per resource
// kind. A carriol adds its row with a file rows/<kind>.cpp that calls
// QV_CONTRACT_ROW, and rows/<kind>.cmake that links what the row needs into
// the target testing_contract.
//
// Every row runs every case: open, query, attributes, a blocked read ended by
// viTerminate, a timeout, a dropped peer, a second process, a 1 MB write
// echoed back, 16 threads of 500 queries on separate sessions, and exclusive
// and shared locks refusing a second session and a second process until
// kill -9 of the holder. A row skips a case only where it says it cannot
// take part (dropCommand, sharedLockFollowsHolder) or says how it takes part
// (oneProcess, sharedLine, readsToLineFeed).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qv::testing {

struct tContractRow {
    std::string name;      // the row's name in test names (letters, digits)
    std::string resource;  // the resource string every case opens
    // Lays out what the installed system lacks for this row (a test
    // carriol's descriptor); runs once, before the first resource manager.
    std::function<bool()> announce;
    // Starts what is behind the resource (the simulated instrument); what it
    // returns keeps it running until the suite ends. Runs once, in the test
    // process only (second processes use what it started).
    std::function<std::shared_ptr<void>()> serve;
    // What to write so that the reply is `payload` followed by "\n".
    std::function<std::string(const std::string& payload)> echo;
    // A message after which the peer drops the connection; empty: the
    // resource has no peer to lose.
    std::string dropCommand;
    // Shared locks are released when their holder dies (the instrument keeps
    // them and sees the connection end). The VISA library's own shared locks
    // cannot be, as its lock record names no shared holders.
    bool sharedLockFollowsHolder = false;
    // The resource belongs to one process at a time (a serial port): a second
    // process's open is refused with VI_ERROR_RSRC_BUSY, which the cases with
    // a second process then check; the lock cases keep to one process.
    bool oneProcess = false;
    // The sessions share one line to one instrument (a serial port): a reply
    // belongs to no session, so concurrent sessions lock around each query.
    bool sharedLine = false;
    // The resource's reads end with no message end (USB RAW: a short packet
    // or a full count ends a transfer): a reply is read on to its line feed.
    bool readsToLineFeed = false;
};

// Adds a row (from a static initialiser).
bool RegisterContractRow(tContractRow row);

}  // namespace qv::testing

#define QV_CONTRACT_ROW_CAT2(a, b) a##b
#define QV_CONTRACT_ROW_CAT(a, b) QV_CONTRACT_ROW_CAT2(a, b)
// QV_CONTRACT_ROW(makeRow()) at namespace scope of a row file.
#define QV_CONTRACT_ROW(row) \
    static const bool QV_CONTRACT_ROW_CAT(qvContractRow_, __LINE__) = ::qv::testing::RegisterContractRow(row)
