/*
 * Keeps secrets in SQL statements out of logs by replacing literals with a question mark.
 * redact_needed decides by a word search whether anything is hidden. scan then splits the
 * statement into literals and other text, from which redact_statement rebuilds the statement and
 * redact_message learns what to remove from SQLite's message.
 */
#include "redact.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

std::string lower(std::string_view p_text) {
  std::string out(p_text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits the statement into text and literals; calls p_emit(text, is_literal).
template <typename F>
void scan(std::string_view s, F p_emit) {
  // plain marks the first byte not yet emitted. Words, quoted identifiers and punctuation only
  // advance i, so they go out as one piece when the next literal or the end is reached.
  size_t i = 0, plain = 0;
  while (i < s.size()) {
    char c = s[i];
    size_t start = i;
    bool literal = false;
    if (c == '\'') {  // string literal, '' stays inside
      ++i;
      while (i < s.size()) {
        if (s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') i += 2;
        else if (s[i++] == '\'') break;
      }
      literal = true;
      // X'..' blob: the X belongs to the literal
      if (start > plain && (s[start - 1] == 'x' || s[start - 1] == 'X') &&
          (start < 2 || !ident_char(s[start - 2])))
        --start;
    } else if (c == '"' || c == '`' || c == '[') {  // identifiers stay
      char close = c == '[' ? ']' : c;
      ++i;
      while (i < s.size() && s[i] != close) ++i;
      if (i < s.size()) ++i;
      continue;
    } else if (std::isdigit(static_cast<unsigned char>(c)) && (i == 0 || !ident_char(s[i - 1]))) {
      while (i < s.size() && (ident_char(s[i]) || s[i] == '.')) ++i;
      // Letters and dots belong to the number, so 0x1F and 1.5e3 are one literal each. A sign does
      // not: -5 comes out as -?.
      literal = true;
    } else if (ident_char(c)) {
      while (i < s.size() && ident_char(s[i])) ++i;
      continue;
    } else {
      ++i;
      continue;
    }
    if (literal) {
      if (start > plain) p_emit(s.substr(plain, start - plain), false);
      p_emit(s.substr(start, i - start), true);
      plain = i;
    }
  }
  if (plain < s.size()) p_emit(s.substr(plain), false);
}

}  // namespace

bool redact_needed(std::string_view p_sql) {
  std::string l = lower(p_sql);
  // A plain substring search, so a harmless word such as passage also triggers redaction.
  return l.find("wlanpsk") != std::string::npos || l.find("pass") != std::string::npos;
}

std::string redact_statement(std::string_view p_sql) {
  if (!redact_needed(p_sql)) return std::string(p_sql);
  std::string out;
  scan(p_sql, [&](std::string_view part, bool literal) {
    if (literal) out += '?';
    else out.append(part);
  });
  return out;
}

std::string redact_message(std::string_view p_sql, std::string_view p_message) {
  std::string out(p_message);
  if (!redact_needed(p_sql)) return out;
  std::vector<std::string> pieces;
  scan(p_sql, [&](std::string_view part, bool literal) {
    if (!literal) return;
    pieces.emplace_back(part);
    // The literal's inner text too: messages quote tokens their own way.
    if (part.size() > 2 && part.back() == '\'') {
      // Searching for the quote, not assuming index 0, skips the X of a blob literal.
      size_t open = part.find('\'');
      pieces.emplace_back(part.substr(open + 1, part.size() - open - 2));
    }
  });
  // Longest first, and only as whole words, so that short literals do not
  // eat into the message's own words.
  std::sort(pieces.begin(), pieces.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& p : pieces) {
    if (p.empty()) continue;
    std::string next;
    size_t from = 0;
    for (size_t at = out.find(p); at != std::string::npos; at = out.find(p, at + 1)) {
      // A neighbour matters only when it and the literal's edge are both word characters. The
      // literal 1 is thus left alone inside 11 but replaced in (1).
      bool before = at > 0 && ident_char(out[at - 1]) && ident_char(p.front());
      bool after = at + p.size() < out.size() && ident_char(out[at + p.size()]) && ident_char(p.back());
      if (before || after || at < from) continue;
      next.append(out, from, at - from);
      next += '?';
      from = at + p.size();
    }
    // Copies the rest after the last match, or the whole text when nothing matched.
    next.append(out, from, std::string::npos);
    out = next;
  }
  // A message cut inside a literal: anything after an opening quote goes.
  size_t q = out.find('\'');
  if (q != std::string::npos) out = out.substr(0, q) + "?";
  return out;
}
