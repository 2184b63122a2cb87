// The INF parser: a tokenizer driven by characters hands strings, line ends,
// commas and equals signs to a builder driven by tokens.
#include "qv/pal/inf/devInfFile.h"

// ------------------------------------------------------------------- builder

void tDevInfParser::tBuilder::parse(tToken token, const char *text, int32_t *status) {
  // Once the status holds an error every token is ignored, so only the first error is reported.
  if (palIsError(*status)) return;
  (this->*state_)(token, text, status);
}

tDevInfFile *tDevInfParser::tBuilder::flush(int32_t *status) {
  // Input must end with the builder back at a line start, or the last line was cut short. The file
  // is returned either way.
  if (!initial()) palSetError(status, kPalErrTokenUnknown);
  return file_;
}

// A new empty item in the current list becomes the slot the next string fills.
void tDevInfParser::tBuilder::_newSlot(int32_t *status) {
  // An empty item is added at once, so separators with no string between them, as in "a,,b", still
  // leave an empty item in place.
  if (!line_->createNewString(list_, nullptr, status)) return;
  slot_ = true;
  slotIndex_ = line_->count(list_) - 1;
}

void tDevInfParser::tBuilder::_stateInitial(tToken token, const char *text, int32_t *status) {
  switch (token) {
    case kTokenNewLine:
      return;
    case kTokenComma:
    case kTokenEquals:
      palSetError(status, kPalErrTokenUnknown);  // a line cannot begin with a separator
      return;
    case kTokenString:
      break;
  }
  if (text[0] == '[') {
    uint32_t length = palStrLen(text);
    // Strips the brackets: "[Strings]" has length 9, so the name is the 7 characters from offset
    // 1, and a text shorter than two characters gives an empty name. The state stays initial, so a
    // string after the header starts a new line in that section, while a separator there is an
    // error.
    section_ = file_->openSection(text + 1, length >= 2 ? length - 2 : 0, status);
    line_ = nullptr;
    list_ = kDevInfKeys;
    slot_ = false;
    return;
  }
  if (!section_) {
    palSetError(status, kPalErrTokenUnknown);  // text before the first section header
    return;
  }
  // A string at a line start becomes the first key of a new line.
  line_ = section_->createNewLine(status);
  if (!line_ || !line_->createNewString(kDevInfKeys, text, status)) return;
  list_ = kDevInfKeys;
  slot_ = false;
  state_ = &tBuilder::_stateNewEntry;
}

// Reached after a string. A comma or the first equals sign opens a new slot, and an equals sign
// also switches to the value list: "k = , x" gives the values "" and "x".
void tDevInfParser::tBuilder::_stateNewEntry(tToken token, const char *, int32_t *status) {
  switch (token) {
    case kTokenNewLine:
      list_ = kDevInfKeys;
      slot_ = false;
      state_ = &tBuilder::_stateInitial;
      return;
    case kTokenEquals:
      if (list_ == kDevInfValues) {
        palSetError(status, kPalErrTokenUnknown);  // a second equals sign
        return;
      }
      list_ = kDevInfValues;
      break;
    case kTokenComma:
      break;
    case kTokenString:
      palSetError(status, kPalErrTokenUnknown);  // two strings without a separator
      return;
  }
  _newSlot(status);
  state_ = &tBuilder::_stateAddEntry;
}

// Reached after a separator. A string fills the open slot, while another comma leaves it empty and
// opens the next. An equals sign in the key list does the same, so "a, = b" gives the keys "a" and
// "" and the value "b".
void tDevInfParser::tBuilder::_stateAddEntry(tToken token, const char *text, int32_t *status) {
  switch (token) {
    case kTokenString:
      if (slot_) line_->setString(list_, slotIndex_, text, palStrLen(text), status);
      slot_ = false;
      state_ = &tBuilder::_stateNewEntry;
      return;
    case kTokenNewLine:
      list_ = kDevInfKeys;
      slot_ = false;
      state_ = &tBuilder::_stateInitial;
      return;
    case kTokenComma:
      _newSlot(status);
      return;
    case kTokenEquals:
      if (list_ == kDevInfValues) {
        palSetError(status, kPalErrTokenUnknown);
        return;
      }
      list_ = kDevInfValues;
      _newSlot(status);
      return;
  }
}

// ----------------------------------------------------------------- tokenizer

void tDevInfParser::tTokenizer::parse(const char *text, uint32_t length, int32_t *status) {
  if (palIsError(*status)) return;
  for (uint32_t i = 0; i < length; ++i) (this->*state_)(text[i], status);
}

tDevInfFile *tDevInfParser::tTokenizer::flush(int32_t *status) {
  (this->*state_)('\n', status);
  if (state_ != &tTokenizer::_stateInitial) palSetError(status, kPalErrTokenUnknown);
  return builder_->flush(status);
}

// A character that does not fit the buffer is dropped and fails the text.
void tDevInfParser::tTokenizer::_append(char c, int32_t *status) {
  buffer_[position_++] = c;
  if (position_ >= kBufferSize) {
    --position_;
    palSetError(status, kPalErrTokenUnknown);
  }
}

void tDevInfParser::tTokenizer::_endString(int32_t *status) {
  while (position_ > 0 && (buffer_[position_ - 1] == ' ' || buffer_[position_ - 1] == '\t')) --position_;
  _append(0, status);
  if (!palIsError(*status)) builder_->parse(tDevInfParser::kTokenString, buffer_, status);
  position_ = 0;
}

void tDevInfParser::tTokenizer::_stateInitial(char c, int32_t *status) {
  switch (c) {
    case '\t':
    case '\r':
    case ' ':
      return;
    case '\n':
      if (!palIsError(*status)) builder_->parse(kTokenNewLine, "\n", status);
      return;
    case ',':
      if (!palIsError(*status)) builder_->parse(kTokenComma, ",", status);
      return;
    case '=':
      if (!palIsError(*status)) builder_->parse(kTokenEquals, "=", status);
      return;
    case ';':
      _switchTo(&tTokenizer::_stateComment);
      return;
    case '\\':
      _switchTo(&tTokenizer::_stateBackSlash);
      return;
    default:
      // The first string character is handled again by the string state, so its quoting or
      // escaping still applies.
      _switchTo(&tTokenizer::_stateString);
      (this->*state_)(c, status);
  }
}

void tDevInfParser::tTokenizer::_stateComment(char c, int32_t *status) {
  if (c != '\n') return;
  _return();
  (this->*state_)(c, status);
}

// A backslash followed only by blanks and a line end joins the next line, which the resumed state
// sees as one space. Any other character keeps the backslash as text.
void tDevInfParser::tTokenizer::_stateBackSlash(char c, int32_t *status) {
  switch (c) {
    case '\t':
    case '\r':
    case ' ':
      return;
    case '\n':
      // The next physical line continues this one.
      _return();
      (this->*state_)(' ', status);
      return;
    default:
      _append('\\', status);
      _switchTo(&tTokenizer::_stateString);
      (this->*state_)(c, status);
  }
}

// A separator, line end or comment sign ends the string and is handled again by the initial state,
// so its own token still goes out.
void tDevInfParser::tTokenizer::_stateString(char c, int32_t *status) {
  switch (c) {
    case '\n':
    case '\r':
    case ',':
    case ';':
    case '=':
      _endString(status);
      _switchTo(&tTokenizer::_stateInitial);
      (this->*state_)(c, status);
      return;
    case '"':
    case '$':
    case '%':
    case '[':
      // Inside a group, separators are plain text. Quote marks are dropped while $, % and brackets
      // are kept, so %Name% stays as written and "a,b" in quotes becomes one string a,b.
      closing_ = c == '[' ? ']' : c;
      if (c != '"') _append(c, status);
      _switchTo(&tTokenizer::_stateLookForMatching);
      return;
    case '\\':
      _switchTo(&tTokenizer::_stateBackSlash);
      return;
    default:
      _append(c, status);
  }
}

void tDevInfParser::tTokenizer::_stateLookForMatching(char c, int32_t *status) {
  // Carriage returns are dropped even inside a group.
  if (c == '\r') return;
  if (c != '\n' && c != closing_) {
    _append(c, status);
    return;
  }
  if (!(c == '"' && closing_ == '"')) _append(c, status);
  _return();
  // An open group ends at the line end, which also ends the string.
  if (c == '\n') (this->*state_)(c, status);
}
