// The INF file model: pool, sections, lines and the [Strings] substitution.
#include "qv/pal/inf/devInfFile.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devInfFold.h"

using devinf::folded;

// Sections by folded name, and for the substitution the strings lines'
// folded keys in sorted order with a minimum tree over their line numbers:
// the lines whose key begins with a name are one run of the sorted keys, and
// the first of them in file order is the run's smallest line number. Both
// keep hostile files from costing time quadratic in their size.
struct tDevInfFile::tIndex {
  // Sections by folded name, so openSection and findSection find a name without scanning and every
  // spelling of one name meets one section; the sections themselves live in the pool and are not
  // owned here.
  std::unordered_map<std::string, tDevInfSection *> sections;
  // Pairs of a strings line's folded first key and its line number; after sorting, equal keys are
  // ordered by line number.
  std::vector<std::pair<std::string, uint32_t>> keys;
  // A bottom-up minimum tree of 2n entries: leaves n to 2n-1 hold the line numbers of the sorted
  // keys, entry i is the smaller of entries 2i and 2i+1, and entry 0 is unused.
  std::vector<uint32_t> tree;
  // True only from build until the end of tDevInfFile::translateStrings; otherwise
  // _findStringsLine scans the lines.
  bool built = false;

  void build(const tDevInfSection *strings) {
    keys.clear();
    for (uint32_t i = 0; i < strings->lineCount(); ++i) {
      const char *key = strings->line(i)->item(kDevInfKeys, 0);
      keys.emplace_back(folded(key, palStrLen(key)), i);
    }
    std::sort(keys.begin(), keys.end());
    size_t n = keys.size();
    // For n = 3 the leaves are tree[3..5], tree[2] = min(tree[4], tree[5]) and tree[1] =
    // min(tree[2], tree[3]).
    tree.assign(2 * n, 0);
    for (size_t i = 0; i < n; ++i) tree[n + i] = keys[i].second;
    // Walking downward computes both children of a node before the node itself.
    for (size_t i = n; i-- > 1;) tree[i] = std::min(tree[2 * i], tree[2 * i + 1]);
    built = true;
  }
  // The smallest line number in [lo, hi) of the sorted keys.
  uint32_t minimum(size_t lo, size_t hi) const {
    size_t n = keys.size();
    uint32_t best = UINT32_MAX;
    // Half-open range over the leaves: an odd lo is a right child whose parent reaches left of the
    // range, so it is taken alone; an odd hi means leaf hi-1 is taken alone. With n = 4 and [1,
    // 3): lo = 5 and hi = 7 take tree[5] and tree[6], then lo = hi = 3 ends.
    for (lo += n, hi += n; lo < hi; lo /= 2, hi /= 2) {
      if (lo & 1) best = std::min(best, tree[lo++]);
      if (hi & 1) best = std::min(best, tree[--hi]);
    }
    // UINT32_MAX for an empty range, which find never asks for.
    return best;
  }
  // The first line (in file order) whose key begins with the name; UINT32_MAX
  // for none.
  uint32_t find(const char *name, uint32_t length) const {
    std::string f = folded(name, length);
    // Only the first v.size() characters of a key are compared, so every key that begins with f
    // compares equal, and sorting puts them in one contiguous run; a key shorter than f compares
    // as a whole and keeps the order.
    auto prefixLess = [&](const std::pair<std::string, uint32_t> &e, const std::string &v) {
      return e.first.compare(0, v.size(), v) < 0;
    };
    auto prefixGreater = [&](const std::string &v, const std::pair<std::string, uint32_t> &e) {
      return e.first.compare(0, v.size(), v) > 0;
    };
    auto lo = std::lower_bound(keys.begin(), keys.end(), f, prefixLess);
    // The run's end is searched only from its start.
    auto hi = std::upper_bound(lo, keys.end(), f, prefixGreater);
    // No key begins with the name.
    if (lo == hi) return UINT32_MAX;
    return minimum(size_t(lo - keys.begin()), size_t(hi - keys.begin()));
  }
};

// ---------------------------------------------------------------------- pool

tDevInfPool::tDevInfPool(int32_t *status) { addBlock(status); }

// Only the blocks are freed; the file runs the destructors of the sections placed in them first,
// since pool_ is its first member and is destroyed after its destructor body.
tDevInfPool::~tDevInfPool() {
  for (tBlock *b = head_; b;) {
    tBlock *next = b->next;
    free(b);
    b = next;
  }
}

bool tDevInfPool::addBlock(int32_t *status) {
  // An earlier error is kept and no block is added.
  if (palIsError(*status)) return false;
  // With 8-byte pointers a block takes 8216 bytes, so at most 32672 blocks fit the bound.
  if (uint64_t(count_ + 1) * sizeof(tBlock) > kMaxBytes) {
    palSetError(status, kPalErrMemoryFull);
    return false;
  }
  auto *b = static_cast<tBlock *>(malloc(sizeof(tBlock)));
  if (!b) {
    palSetError(status, kPalErrMemoryFull);
    return false;
  }
  b->next = nullptr;
  // The new block goes to the tail and becomes current; space left in earlier blocks is never used
  // again.
  b->previous = current_;
  b->position = 0;
  b->remaining = int32_t(kBlockSize);
  if (current_) current_->next = b;
  if (!head_) head_ = b;
  current_ = b;
  ++count_;
  return true;
}

void *tDevInfPool::allocate(uint32_t size, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  // 13 bytes take 16; a size near 2^32 wraps rounded to a smaller number, which the second test
  // catches.
  uint32_t rounded = (size + 7u) & ~7u;
  if (size > kBlockSize || rounded < size) {  // would not fit any block
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  // Positions advance in multiples of 8, so remaining stays a multiple of 8 and room for size is
  // also room for rounded: remaining 16 and size 13 gives 16.
  if (!current_ || current_->remaining < int32_t(size)) {
    if (!addBlock(status)) return nullptr;
  }
  void *p = current_->storage + current_->position;
  current_->position += rounded;
  current_->remaining -= int32_t(rounded);
  return p;
}

char *tDevInfPool::copy(const char *text, uint32_t length, int32_t *status) {
  // The copy and its NUL must fit one block; this also keeps length + 1 from wrapping.
  if (length >= kBlockSize) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  auto *p = static_cast<char *>(allocate(length + 1, status));
  if (!p) return nullptr;
  if (length) memcpy(p, text, length);
  p[length] = 0;
  return p;
}

// ---------------------------------------------------------------------- line

char **tDevInfLine::createNewString(tDevInfLineList list, const char *text, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  // A null text is stored as the empty text.
  char *copy = pool_->copy(text ? text : "", text ? palStrLen(text) : 0, status);
  if (!copy) return nullptr;
  if (!lists_[list].append(copy)) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  return &lists_[list][lists_[list].size() - 1];
}

void tDevInfLine::setString(tDevInfLineList list, uint32_t i, const char *text, uint32_t length, int32_t *status) {
  // An index beyond the list is ignored without a status.
  if (palIsError(*status) || i >= lists_[list].size()) return;
  char *copy = pool_->copy(text, length, status);
  // The replaced copy stays in the pool until the file is released.
  if (copy) lists_[list][i] = copy;
}

bool tDevInfLine::_searchForStringSubstitution(const char *text, uint32_t start, uint32_t *first, uint32_t *second) {
  *first = *second = 0xFFFFFFFF;
  uint32_t length = palStrLen(text);
  for (uint32_t i = start; i < length; ++i) {
    if (text[i] != '%') continue;
    // For "a%b%c" from 0, first is 1 and second 3.
    if (*first == 0xFFFFFFFF) {
      *first = i;
    } else {
      *second = i;
      return true;
    }
  }
  return false;
}

void tDevInfLine::translateStrings(tDevInfFile *file, int32_t *status) {
  char *work = nullptr, *next = nullptr;
  for (tDevInfLineList list : {kDevInfKeys, kDevInfValues}) {
    for (uint32_t i = 0; i < lists_[list].size(); ++i) {
      if (palIsError(*status)) break;
      const char *text = lists_[list][i];
      // length tracks the current text of the item, which after a substitution lies in a work
      // buffer.
      uint32_t length = palStrLen(text), position = 0, p, q;
      bool changed = false;
      while (_searchForStringSubstitution(text, position, &p, &q)) {
        tDevInfLine *hit = file->_findStringsLine(text + p + 1, q - p - 1);
        const char *value = hit ? hit->item(kDevInfValues, 0) : nullptr;
        if (!value) {
          // An unknown name leaves the text as it is and resumes just after the first percent
          // sign, so its closing sign can open the next pair.
          position = p + 1;
          continue;
        }
        uint32_t valueLength = palStrLen(value);
        // For "a%n%b" with n giving "XYZ": p = 1, q = 3, newLength = 1 + 3 + 1 = 5, giving
        // "aXYZb".
        uint64_t newLength = uint64_t(p) + valueLength + (length - q - 1);
        // A text longer than a pool block cannot be stored: the file is refused.
        if (newLength > tDevInfFile::kMaxStringLength) {
          palSetError(status, kPalErrMemoryFull);
          break;
        }
        if (!work) {
          // One buffer of two block-sized halves, made on the first substitution and reused for
          // every item of the line.
          work = static_cast<char *>(malloc(2 * tDevInfPool::kBlockSize));
          if (!work) {
            palSetError(status, kPalErrMemoryFull);
            break;
          }
          next = work + tDevInfPool::kBlockSize;
        }
        // The result goes into the half that text does not occupy, so source and destination are
        // never the same.
        char *out = text == work ? next : work;
        memmove(out, text, p);
        memcpy(out + p, value, valueLength);
        memmove(out + p + valueLength, text + q + 1, length - q - 1);
        out[newLength] = 0;
        text = out;
        length = uint32_t(newLength);
        // Scanning resumes after the inserted value, so percent signs inside a substituted text
        // are not expanded again.
        position = p + valueLength;
        changed = true;
      }
      // The work buffer is reused, so the final text is stored as a pool copy.
      if (changed && !palIsError(*status)) setString(list, i, text, length, status);
    }
  }
  free(work);
}

// ------------------------------------------------------------------- section

tDevInfSection::~tDevInfSection() {
  // Lines live in pool memory: only their destructors run here, and the bytes go with the pool.
  for (uint32_t i = 0; i < lines_.size(); ++i) lines_[i]->~tDevInfLine();
}

tDevInfLine *tDevInfSection::createNewLine(int32_t *status) {
  void *p = pool_->allocate(sizeof(tDevInfLine), status);
  if (!p) return nullptr;
  auto *line = new (p) tDevInfLine(pool_);
  if (!lines_.append(line)) {
    line->~tDevInfLine();
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  return line;
}

void tDevInfSection::translateStrings(tDevInfFile *file, int32_t *status) {
  for (uint32_t i = 0; i < lines_.size() && !palIsError(*status); ++i) lines_[i]->translateStrings(file, status);
}

// ---------------------------------------------------------------------- file

tDevInfFile::tDevInfFile(int32_t *status) : pool_(status) {
  // Without an index, openSection fails with -50352 and findSection returns null.
  index_ = new (std::nothrow) tIndex;
  if (!index_) palSetError(status, kPalErrMemoryFull);
}

tDevInfFile::~tDevInfFile() {
  for (uint32_t i = 0; i < sections_.size(); ++i) sections_[i]->~tDevInfSection();
  delete index_;
}

tDevInfSection *tDevInfFile::findSection(const char *name) const {
  if (!index_) return nullptr;
  auto it = index_->sections.find(folded(name, palStrLen(name)));
  return it == index_->sections.end() ? nullptr : it->second;
}

tDevInfSection *tDevInfFile::openSection(const char *name, uint32_t length, int32_t *status) {
  if (palIsError(*status)) return nullptr;
  if (!index_) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
  // The std::string and the map can throw std::bad_alloc, which becomes -50352.
  try {
    std::string key = folded(name, length);
    auto it = index_->sections.find(key);
    // A name opened again returns the existing section, which keeps the first spelling.
    if (it != index_->sections.end()) return it->second;
    void *p = pool_.allocate(sizeof(tDevInfSection), status);
    if (!p) return nullptr;
    auto *section = new (p) tDevInfSection(&pool_);
    if (!section->setName(name, length) || !sections_.append(section)) {
      section->~tDevInfSection();
      palSetError(status, kPalErrMemoryFull);
      return nullptr;
    }
    // The map gets the section only once the vector holds it, so the two stay in step.
    index_->sections.emplace(std::move(key), section);
    return section;
  } catch (const std::bad_alloc &) {
    palSetError(status, kPalErrMemoryFull);
    return nullptr;
  }
}

tDevInfLine *tDevInfFile::_findStringsLine(const char *name, uint32_t length) const {
  if (!strings_) return nullptr;
  if (index_ && index_->built) {
    uint32_t i = index_->find(name, length);
    return i == UINT32_MAX ? nullptr : strings_->line(i);
  }
  for (uint32_t i = 0; i < strings_->lineCount(); ++i) {
    tDevInfLine *line = strings_->line(i);
    // A key that begins with the name matches, as in the index; the first such line in file order
    // wins.
    if (palStrniCmp(line->item(kDevInfKeys, 0), name, length) == 0) return line;
  }
  return nullptr;
}

const char *tDevInfFile::getString(const char *text, uint32_t first, uint32_t second) const {
  // second must lie after first and within the text.
  if (!text || second <= first || second > palStrLen(text)) return nullptr;
  tDevInfLine *line = _findStringsLine(text + first + 1, second - first - 1);
  return line ? line->item(kDevInfValues, 0) : nullptr;
}

void tDevInfFile::translateStrings(int32_t *status) {
  if (palIsError(*status) || !sections_.size()) return;
  // strings_ stays set afterwards for stringsSection and getString.
  strings_ = findSection("Strings");
  if (!strings_) return;
  try {
    if (index_) index_->build(strings_);
  } catch (const std::bad_alloc &) {
    palSetError(status, kPalErrMemoryFull);
    return;
  }
  for (uint32_t i = 0; i < sections_.size() && !palIsError(*status); ++i)
    if (sections_[i] != strings_) sections_[i]->translateStrings(this, status);
  // Later lookups, such as getString, scan the strings lines again.
  index_->built = false;
  index_->keys.clear();
  index_->keys.shrink_to_fit();
  index_->tree.clear();
  index_->tree.shrink_to_fit();
}
