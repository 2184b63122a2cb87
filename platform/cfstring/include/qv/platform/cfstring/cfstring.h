/*
 * Stand-in for the CoreFoundation string and URL subset (CFStringCreateWithBytes,
 * CFStringGetLength, CFStringGetBytes, CFStringGetMaximumSizeForEncoding,
 * CFStringGetSystemEncoding, CFURLCreateWithFileSystemPath, CFURLCopyAbsoluteURL,
 * CFURLCopyFileSystemPath, CFRelease) that the foundation library's text bridges
 * and its "carbon" code set use.
 *
 * On Linux a string holds Unicode scalar values (one per character, so lengths
 * count code points where CoreFoundation counts UTF-16 units). The system
 * encoding is Mac OS Roman, converted through iconv ("MACINTOSH"): every byte
 * decodes, and characters outside it are written as the caller's loss byte.
 * UTF-8 and UTF-32LE are the other encodings; invalid input (a bad UTF-8
 * sequence, a surrogate or a value above U+10FFFF) makes creation fail.
 * A URL is a POSIX path with an optional base: a relative path is taken
 * relative to the working directory at creation, as CoreFoundation does.
 *
 * What it cannot do: other encodings, external representations (BOMs),
 * URL schemes other than file paths, percent escapes, HFS path style, and
 * the string and URL APIs beyond this list.
 */
#ifndef QV_CF_CFSTRING_H
#define QV_CF_CFSTRING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qvcfString* qvcfStringRef;
typedef struct qvcfURL* qvcfURLRef;
typedef long qvcfIndex;
typedef uint32_t qvcfStringEncoding;

enum {
  qvcfStringEncodingMacRoman = 0,
  qvcfStringEncodingUTF8 = 0x08000100,
  qvcfStringEncodingUTF32LE = 0x1c000100
};

enum { qvcfURLPOSIXPathStyle = 0, qvcfURLHFSPathStyle = 1, qvcfURLWindowsPathStyle = 2 };

typedef struct {
  qvcfIndex location;
  qvcfIndex length;
} qvcfRange;

/* Null when the bytes are not valid in the encoding or the encoding is unknown. */
qvcfStringRef qvcfStringCreateWithBytes(const uint8_t* bytes, qvcfIndex numBytes,
                                        qvcfStringEncoding encoding);
qvcfIndex qvcfStringGetLength(qvcfStringRef s);
/* Writes the characters of range in encoding into buffer (null: only
 * measure), at most maxBufLen bytes, whole characters only. A character the
 * encoding lacks becomes lossByte, or ends the conversion when lossByte is 0.
 * Returns the characters converted; usedBufLen (may be null) gets the bytes. */
qvcfIndex qvcfStringGetBytes(qvcfStringRef s, qvcfRange range, qvcfStringEncoding encoding,
                             uint8_t lossByte, uint8_t* buffer, qvcfIndex maxBufLen,
                             qvcfIndex* usedBufLen);
qvcfIndex qvcfStringGetMaximumSizeForEncoding(qvcfIndex length, qvcfStringEncoding encoding);
qvcfStringEncoding qvcfStringGetSystemEncoding(void);

qvcfURLRef qvcfURLCreateWithFileSystemPath(qvcfStringRef path, int pathStyle, int isDirectory);
/* Null when the URL cannot be made absolute. */
qvcfURLRef qvcfURLCopyAbsoluteURL(qvcfURLRef url);
/* The path in that style (POSIX or Windows), as the URL holds it: relative
 * URLs give their relative path. Null for other styles. */
qvcfStringRef qvcfURLCopyFileSystemPath(qvcfURLRef url, int pathStyle);

/* Frees a string or URL (they are not reference-counted: one owner each);
 * null is ignored. */
void qvcfStringRelease(qvcfStringRef s);
void qvcfURLRelease(qvcfURLRef url);

#ifdef __cplusplus
}
#endif

#endif
