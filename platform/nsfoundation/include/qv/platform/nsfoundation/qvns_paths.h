// Stand-in for Foundation's NSSearchPathForDirectoriesInDomains, the subset
// the platform layer asks: the application-support folder of the user's and
// of the local machine's domain. Like the original it answers paths whether
// or not they exist. Linux has no such domains: the user's is $HOME/Library
// (the password database's home when HOME is unset), the local one /Library.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { qvnsApplicationSupportDirectory = 14 };
enum { qvnsUserDomainMask = 1, qvnsLocalDomainMask = 2 };

// 1 when a path is found, copied into first (which must hold it and its
// terminator); 0 when none or the buffer is too small. Only the first path of
// the original's answer is given: with both domains asked, the user's.
size_t qvnsSearchPathForDirectoriesInDomains(unsigned directory, unsigned domainMask, int expandTilde,
                                              char *first, size_t size);

#ifdef __cplusplus
}
#endif
