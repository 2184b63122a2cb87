/*
 * qvini: INI documents behind handles.
 *
 * One handle holds one document in memory: an ordered list of sections, each
 * an ordered list of name/value items. Results follow one rule throughout:
 * negative is an error code (INI_ERR_*), 1 is done or found, 0 is not found
 * or nothing done. Strings handed out are borrowed from the document unless
 * the function's name says "Copy"; those are freed by the caller with free().
 *
 * Names compare case-insensitively and ignore surrounding white space by
 * default. A handle belongs to one thread at a time.
 *
 * Two builds share these sources: the default one drops comment, blank and
 * unrecognised lines; the comment-keeping one (INI_KEEP_COMMENTS) keeps them
 * with read flag INI_READ_KEEP_COMMENTS and writes them back with write flag
 * INI_WRITE_BLANK_LINES.
 */
#ifndef QVINI_H
#define QVINI_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IniDocument* IniHandle;

/* Error codes. */
enum {
    INI_ERR_NO_ROOM_TO_SPLIT = -2,   /* maximum line length leaves no room for a split value */
    INI_ERR_UNICODE_FILE = -3,       /* UTF-16 or UTF-32 byte-order mark */
    INI_ERR_NO_FILE_RECORDED = -4,   /* IniIsFileNewer without a file read or written */
    INI_ERR_STREAM = -5,             /* stream cannot be truncated or rewound; flag 2 on a stream */
    INI_ERR_EMPTY_NAME = -6,         /* empty section or item name */
    INI_ERR_NO_MEMORY = -12,
    INI_ERR_ACCESS = -13,            /* target not writable, truncation refused, rename failed */
    INI_ERR_INVALID = -22,           /* null/empty/too long path, null argument, missing file,
                                        file cannot be examined, cut-off escape */
    INI_ERR_WRITE = -28,             /* write, flush or sync of the output failed */
    INI_ERR_OPEN_FOR_READ = -5001,
    INI_ERR_READ = -5002,
    INI_ERR_CREATE_TEMP = -5003,
    INI_ERR_CREATE_OUTPUT = -5004,
    INI_ERR_BAD_INT = -5021,         /* also: split character of 128 or more */
    INI_ERR_BAD_UINT = -5022,
    INI_ERR_BAD_DOUBLE = -5023,
    INI_ERR_BAD_BOOLEAN = -5024
};

/* Read flags (default INI_READ_STRIP_DQUOTES). */
enum {
    INI_READ_EMPTY_VALUES = 1,       /* "a=" is an item with an empty value */
    INI_READ_STRIP_DQUOTES = 2,      /* "..." loses its quotes, quote character 34 */
    INI_READ_STRIP_SQUOTES = 4,      /* '...' loses its quotes, quote character 39 */
    INI_READ_COLON_AND_NULL = 8,     /* ':' also separates; items before any section go to "(null)" */
    INI_READ_KEEP_COMMENTS = 16      /* comment-keeping build: keep comment and unrecognised lines */
};

/* Write flags (default 0x2E). */
enum {
    INI_WRITE_UTF8_BOM = 1,
    INI_WRITE_VIA_TEMP = 2,          /* write a temporary file, then rename it over the target */
    INI_WRITE_UNIQUE_TEMP = 4,       /* with 2: the temporary file gets a unique name */
    INI_WRITE_SPACED_EQUALS = 8,     /* " = " instead of "=" */
    INI_WRITE_BLANK_LINES = 16,      /* blank lines only where the document has none; kept lines */
    INI_WRITE_SYNC = 32              /* fsync before close */
};

/* Handle and options. */
IniHandle IniNew(int mustBeZero);
void IniDispose(IniHandle h);
int IniSetDuplicateChecking(IniHandle h, int on);
int IniSetCaseAndWhitespaceSensitiveChecking(IniHandle h, int exact);
int IniSetWriteOptions(IniHandle h, int maxLineLength, int splitChar, int writeFlags);
int IniSetReadOptions(IniHandle h, int readFlags);

/* Sections and items. Positions are 1-based; 0 names the last, -1 the first. */
int IniSectionExists(IniHandle h, const char* section);
int IniItemExists(IniHandle h, const char* section, const char* item);
int IniNumberOfSections(IniHandle h);
int IniNthSectionName(IniHandle h, int n, const char** name);
int IniNumberOfItems(IniHandle h, const char* section);
int IniNthItemName(IniHandle h, const char* section, int n, const char** name);
int IniNthItemPointerToString(IniHandle h, const char* section, int n, const char** value);
int IniLineOfLastAccess(IniHandle h);
int IniLineOfFirstUnrecognizedLine(IniHandle h);
int IniLineOfSection(IniHandle h, const char* section);
int IniLineOfItem(IniHandle h, const char* section, const char* item);
int IniRenameSection(IniHandle h, const char* oldName, const char* newName);
int IniRemoveSection(IniHandle h, const char* section);
int IniRemoveItem(IniHandle h, const char* section, const char* item);

/* Storing values; each creates the section and item when missing. */
int IniPut(IniHandle h, const char* section, const char* item, const char* value, int quoteChar);
int IniPutInt(IniHandle h, const char* section, const char* item, int value);
int IniPutUInt(IniHandle h, const char* section, const char* item, unsigned int value);
int IniPutDouble(IniHandle h, const char* section, const char* item, double value);
int IniPutBoolean(IniHandle h, const char* section, const char* item, int value);
int IniPutStringWithOptions(IniHandle h, const char* section, const char* item,
                            const char* value, int quote, int escape);
int IniPutString(IniHandle h, const char* section, const char* item, const char* value);
int IniPutRawString(IniHandle h, const char* section, const char* item, const char* value);

/* Reading values. "Raw" means the stored text, escapes not interpreted. */
int IniGetPointerToString(IniHandle h, const char* section, const char* item, const char** value);
int IniGetPointerToRawString(IniHandle h, const char* section, const char* item, const char** value);
int IniGetStringCopy(IniHandle h, const char* section, const char* item, char** value);
int IniGetRawStringCopy(IniHandle h, const char* section, const char* item, char** value);
int IniGetStringIntoBuffer(IniHandle h, const char* section, const char* item, char* buffer, size_t size);
int IniGetRawStringIntoBuffer(IniHandle h, const char* section, const char* item, char* buffer, size_t size);
int IniGetInt(IniHandle h, const char* section, const char* item, int* value);
int IniGetUInt(IniHandle h, const char* section, const char* item, unsigned int* value);
int IniGetDouble(IniHandle h, const char* section, const char* item, double* value);
int IniGetBoolean(IniHandle h, const char* section, const char* item, int* value);

/*
 * Line reader: stores at most maxChars characters of the current line in
 * buffer and a NUL after them. Sets *endOfInput when no character at all could
 * be read, *lineComplete when a line end (or the end of input after at least
 * one character) was met, and *lineNumber to the count of lines so far, the
 * current one included. A negative result ends reading with that code.
 */
typedef int (*IniLineInputFunc)(void* context, char* buffer, int maxChars,
                                int* endOfInput, int* lineComplete, int* lineNumber);
/* Line writer: one line of text without its line end; negative is an error. */
typedef int (*IniLineOutputFunc)(void* context, const char* line);

int IniRead(IniHandle h, IniLineInputFunc reader, void* readerContext);
int IniWrite(IniHandle h, IniLineOutputFunc writer, void* writerContext);

/* Context of IniLineFileInputFunction: set up with IniLineFileInputInit. */
typedef struct IniLineFileInput {
    FILE* stream;
    size_t pos;
    size_t len;
    int lastLineEnd;    /* 1 + the character that ended the previous line, 0 if none */
    int lines;          /* complete lines so far */
    int inLine;         /* part of the current line was handed out already */
    int atEnd;
    unsigned char block[2084];
} IniLineFileInput;

void IniLineFileInputInit(IniLineFileInput* input, FILE* stream);
/* Reader over a stream; CR, LF and NUL end lines, CR LF and LF CR count as one. */
int IniLineFileInputFunction(void* context, char* buffer, int maxChars,
                             int* endOfInput, int* lineComplete, int* lineNumber);
/* Writer to a FILE*: the line and one LF. */
int IniFileOutputFunc(void* context, const char* line);

int IniReadFromFile(IniHandle h, const char* path);
int IniReadFromFilePtr(IniHandle h, FILE* stream);
int IniWriteToFile(IniHandle h, const char* path);
int IniWriteToFilePtr(IniHandle h, FILE* stream, int keep);
int IniIsFileNewer(IniHandle h);

#ifdef __cplusplus
}
#endif

#endif
