// Parsing helpers of the INF model tests: a text in, the model and the
// status out, and the model written back as one line per section and line.
#pragma once

#include <qv/pal/inf/devInfFile.h>

#include <memory>
#include <string>

struct Parsed {
  std::unique_ptr<tDevInfFile> file;
  int32_t status = 0;
};

// Feeds text in pieces of at most chunk bytes (0: at once), flushes and,
// with translate, substitutes.
inline Parsed parseInf(const std::string &text, bool translate = true, size_t chunk = 0) {
  Parsed p;
  p.file = std::make_unique<tDevInfFile>(&p.status);
  tDevInfParser parser(p.file.get());
  size_t step = chunk ? chunk : text.size();
  for (size_t at = 0; at < text.size(); at += step)
    parser.tokenizer.parse(text.data() + at, uint32_t(std::min(step, text.size() - at)), &p.status);
  parser.tokenizer.flush(&p.status);
  if (translate) p.file->translateStrings(&p.status);
  return p;
}

// "[name] keys=values; ..." with items joined by "|".
inline std::string dumpInf(const tDevInfFile &f) {
  std::string out;
  for (uint32_t s = 0; s < f.sectionCount(); ++s) {
    tDevInfSection *section = f.section(s);
    out += std::string(out.empty() ? "" : " ") + "[" + section->name() + "]";
    for (uint32_t l = 0; l < section->lineCount(); ++l) {
      tDevInfLine *line = section->line(l);
      out += " ";
      for (uint32_t i = 0; i < line->count(kDevInfKeys); ++i)
        out += std::string(i ? "|" : "") + line->item(kDevInfKeys, i);
      if (line->count(kDevInfValues)) out += "=";
      for (uint32_t i = 0; i < line->count(kDevInfValues); ++i)
        out += std::string(i ? "|" : "") + line->item(kDevInfValues, i);
      out += ";";
    }
  }
  return out;
}
