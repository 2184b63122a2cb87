// The kernel driver connection where no kernel host runs and the loader
// cannot start one: the lookup fails with -50258 and its log line ends at
// the message's own line feed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "qv/pal/palStatus.h"
#include "qv/pal/user/palGate.h"

namespace {

TEST(NoHost, DriverLookupFailsWithItsLogLine) {
  char path[] = "/tmp/nohost_logXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  openlog("nohost_test", LOG_PERROR, LOG_USER);  // log lines also to standard error
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  int32_t st = 0;
  palGateConnection(&st);
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  closelog();
  EXPECT_EQ(st, kPalErrDriverMissing);
  EXPECT_FALSE(palGateIsOpen());
  std::string log;
  char buffer[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buffer, sizeof buffer)) > 0) log.append(buffer, size_t(n));
  close(fd);
  unlink(path);
  const std::string line = "libKernelDriverInit: Couldn't find any service objects that match.\n";
  auto at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("match.\n0"), std::string::npos) << log;
}

}  // namespace
