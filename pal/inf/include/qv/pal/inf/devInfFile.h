// The INF file model: a file of named sections, each a list of lines, each
// line a list of keys (before "=") and a list of values (after it), and the
// parser that builds it from text: a character-driven tokenizer feeding a
// token-driven builder. Both the kernel module's INF database and the INF
// tools use it.
//
// Every operation follows the layer's status rule (palBase.h). Codes: -50020
// the text is not a valid INF file, -50352 memory full.
#pragma once

#include <stdint.h>

#include "qv/pal/palBase.h"
#include "qv/pal/palContainers.h"

enum tDevInfLineList : uint32_t { kDevInfKeys = 0, kDevInfValues = 1 };

// Storage of the model's records and texts: 8192-byte blocks handed out in
// runs of 8 bytes, released only with the whole file.
class tDevInfPool {
 public:
  static constexpr uint32_t kBlockSize = 8192;
  // Upper bound of all blocks of one file (-50352 beyond it), so that a
  // hostile text cannot exhaust the memory of the process parsing it.
  static constexpr uint64_t kMaxBytes = 256ull << 20;

  explicit tDevInfPool(int32_t *status);
  ~tDevInfPool();
  tDevInfPool(const tDevInfPool &) = delete;
  tDevInfPool &operator=(const tDevInfPool &) = delete;

  // size bytes rounded up to 8; -50352 and null when they do not fit a block
  // or no block can be had.
  void *allocate(uint32_t size, int32_t *status);
  // A NUL-terminated copy of length bytes of text.
  char *copy(const char *text, uint32_t length, int32_t *status);
  uint32_t blockCount() const { return count_; }

 private:
  struct tBlock {
    tBlock *next;
    tBlock *previous;
    uint32_t position;
    int32_t remaining;
    alignas(8) uint8_t storage[kBlockSize];
  };
  bool addBlock(int32_t *status);
  tBlock *head_ = nullptr;
  tBlock *current_ = nullptr;
  uint32_t count_ = 0;
  uint32_t flags_ = 0;
};

class tDevInfFile;

class tDevInfLine {
 public:
  explicit tDevInfLine(tDevInfPool *pool) : pool_(pool) {}
  // Appends a pool copy of text (the empty text for null) to the list; the
  // address of its slot, or null on error.
  char **createNewString(tDevInfLineList list, const char *text, int32_t *status);
  // Replaces item i of the list by a pool copy of length bytes of text.
  void setString(tDevInfLineList list, uint32_t i, const char *text, uint32_t length, int32_t *status);
  uint32_t count(tDevInfLineList list) const { return lists_[list].size(); }
  // Item i, null beyond the count.
  const char *item(tDevInfLineList list, uint32_t i) const {
    return i < lists_[list].size() ? lists_[list][i] : nullptr;
  }
  void translateStrings(tDevInfFile *file, int32_t *status);
  // The first two percent signs at or after start; both outputs 0xFFFFFFFF
  // when not found; true when there are two.
  static bool _searchForStringSubstitution(const char *text, uint32_t start, uint32_t *first, uint32_t *second);
  void debugDump(int32_t) const {}

 private:
  tDevInfPool *pool_;
  tSSVector<char *> lists_[2];
};

class tDevInfSection {
 public:
  explicit tDevInfSection(tDevInfPool *pool) : pool_(pool) {}
  ~tDevInfSection();
  bool setName(const char *name, uint32_t length) { return name_.assign(name, length); }
  const char *name() const { return name_.c_str(); }
  tDevInfLine *createNewLine(int32_t *status);
  uint32_t lineCount() const { return lines_.size(); }
  tDevInfLine *line(uint32_t i) const { return i < lines_.size() ? lines_[i] : nullptr; }
  void translateStrings(tDevInfFile *file, int32_t *status);
  void debugDump(int32_t) const {}

 private:
  tDevInfPool *pool_;
  tSSBasicString<char> name_;
  tSSVector<tDevInfLine *> lines_;
};

class tDevInfFile {
 public:
  // Longest text a substitution may make (one pool block with its NUL).
  static constexpr uint32_t kMaxStringLength = tDevInfPool::kBlockSize - 1;

  explicit tDevInfFile(int32_t *status);
  ~tDevInfFile();
  tDevInfFile(const tDevInfFile &) = delete;
  tDevInfFile &operator=(const tDevInfFile &) = delete;

  // The section of that name (case-insensitive), made and appended when new.
  tDevInfSection *openSection(const char *name, uint32_t length, int32_t *status);
  tDevInfSection *openSection(const char *name, int32_t *status) { return openSection(name, palStrLen(name), status); }
  // The section of that name, or null.
  tDevInfSection *findSection(const char *name) const;
  uint32_t sectionCount() const { return sections_.size(); }
  tDevInfSection *section(uint32_t i) const { return i < sections_.size() ? sections_[i] : nullptr; }

  // Replaces names between percent signs by the texts of the "Strings"
  // section (every section but that one).
  void translateStrings(int32_t *status);
  // The first value of the first strings line whose key begins with the
  // text between positions first and second (case-insensitive), or null.
  const char *getString(const char *text, uint32_t first, uint32_t second) const;
  tDevInfSection *stringsSection() const { return strings_; }
  tDevInfPool &pool() { return pool_; }
  void debugDump(int32_t) const {}

 private:
  friend class tDevInfLine;
  struct tIndex;
  // The strings line for a name; with the index built by translateStrings
  // when there is one.
  tDevInfLine *_findStringsLine(const char *name, uint32_t length) const;
  tDevInfPool pool_;
  tDevInfSection *strings_ = nullptr;
  tSSVector<tDevInfSection *> sections_;
  tIndex *index_ = nullptr;
};

class tDevInfParser {
 public:
  enum tToken : int32_t { kTokenString = 0, kTokenNewLine = 10, kTokenComma = 44, kTokenEquals = 61 };

  class tBuilder {
   public:
    explicit tBuilder(tDevInfFile *file) : file_(file) {}
    void parse(tToken token, const char *text, int32_t *status);
    tDevInfFile *flush(int32_t *status);
    bool initial() const { return state_ == &tBuilder::_stateInitial; }

   private:
    using tState = void (tBuilder::*)(tToken, const char *, int32_t *);
    void _stateInitial(tToken token, const char *text, int32_t *status);
    void _stateNewEntry(tToken token, const char *text, int32_t *status);
    void _stateAddEntry(tToken token, const char *text, int32_t *status);
    void _newSlot(int32_t *status);
    tState state_ = &tBuilder::_stateInitial;
    tDevInfFile *file_;
    tDevInfSection *section_ = nullptr;
    tDevInfLine *line_ = nullptr;
    tDevInfLineList list_ = kDevInfKeys;
    // The last item made in the current list, filled by the next string.
    bool slot_ = false;
    uint32_t slotIndex_ = 0;
  };

  class tTokenizer {
   public:
    static constexpr uint32_t kBufferSize = 1024;
    explicit tTokenizer(tBuilder *builder) : builder_(builder) {}
    void parse(const char *text, uint32_t length, int32_t *status);
    tDevInfFile *flush(int32_t *status);

   private:
    using tState = void (tTokenizer::*)(char, int32_t *);
    void _stateInitial(char c, int32_t *status);
    void _stateComment(char c, int32_t *status);
    void _stateBackSlash(char c, int32_t *status);
    void _stateString(char c, int32_t *status);
    void _stateLookForMatching(char c, int32_t *status);
    void _switchTo(tState s) {
      previous_ = state_;
      state_ = s;
    }
    void _return() { state_ = previous_; }
    void _append(char c, int32_t *status);
    void _endString(int32_t *status);
    tState state_ = &tTokenizer::_stateInitial;
    tState previous_ = &tTokenizer::_stateInitial;
    tBuilder *builder_;
    char closing_ = 0;
    char buffer_[kBufferSize] = {};
    uint32_t position_ = 0;
  };

  explicit tDevInfParser(tDevInfFile *file) : builder(file), tokenizer(&builder) {}
  tBuilder builder;
  tTokenizer tokenizer;
};
