// main() of a test program that holds several tests (qv_add_test merges a
// folder's tests that share their flags into one program). Each test's
// program path is a link to the merged program, so the name it is started by
// selects the cases compiled from that test's sources; a user's
// --gtest_filter narrows them further. Started by its own name, the program
// runs all of its cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

// Written by qv_add_test: "=<test>" followed by the sources of that test, for
// every test in the program, then a null pointer.
extern const char* const qv_test_members[];

namespace {

// '*' any run of characters, '?' any one character.
bool globMatch(const char* pattern, const char* name) {
    if (*pattern == '\0') return *name == '\0';
    if (*pattern == '*') return globMatch(pattern + 1, name) || (*name != '\0' && globMatch(pattern, name + 1));
    return *name != '\0' && (*pattern == '?' || *pattern == *name) && globMatch(pattern + 1, name + 1);
}

bool matchesAny(const std::string& patterns, const std::string& name) {
    size_t start = 0;
    while (true) {
        size_t end = patterns.find(':', start);
        std::string one = patterns.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (globMatch(one.c_str(), name.c_str())) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// GoogleTest's filter: positive patterns, then optionally '-' and negative
// ones; no positive pattern means every test.
bool filterMatches(const std::string& filter, const std::string& name) {
    size_t dash = filter.find('-');
    std::string positive = filter.substr(0, dash);
    std::string negative = dash == std::string::npos ? std::string() : filter.substr(dash + 1);
    return (positive.empty() || matchesAny(positive, name)) &&
           !(dash != std::string::npos && matchesAny(negative, name));
}

std::string baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);

    std::map<std::string, std::set<std::string>> members;
    std::map<std::string, std::set<std::string>> ownersOfFile;
    std::string current;
    for (const char* const* p = qv_test_members; *p; ++p) {
        if (**p == '=') {
            current = *p + 1;
            members[current];
        } else {
            members[current].insert(*p);
            ownersOfFile[*p].insert(current);
        }
    }

    // Two cases of one name from sources of different tests would have been
    // harmless in programs of their own; here they would run together.
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    std::map<std::string, std::string> fileOfCase;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const ::testing::TestInfo& info = *suite.GetTestInfo(j);
            std::string name = suite.name();
            name.append(".").append(info.name());
            if (!ownersOfFile.count(info.file())) {
                std::fprintf(stderr, "%s: case %s is defined in %s, which is no test's source\n", argv[0], name.c_str(),
                             info.file());
                return 1;
            }
            auto [it, inserted] = fileOfCase.emplace(name, info.file());
            if (!inserted && ownersOfFile[it->second] != ownersOfFile[info.file()]) {
                std::fprintf(stderr, "%s: case %s is defined in %s and %s, which belong to different tests\n", argv[0],
                             name.c_str(), it->second.c_str(), info.file());
                return 1;
            }
        }
    }

    auto selected = members.find(baseName(argv[0]));
    if (selected != members.end()) {
        const std::string userFilter = GTEST_FLAG_GET(filter);
        std::string filter;
        for (const auto& [name, file] : fileOfCase) {
            if (selected->second.count(file) && filterMatches(userFilter, name)) filter.append(name).append(":");
        }
        // "-*" runs nothing.
        GTEST_FLAG_SET(filter, filter.empty() ? "-*" : filter);
    }
    return RUN_ALL_TESTS();
}
