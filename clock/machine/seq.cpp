// Stored sequences: readable form, compiler, decompiler and table `seq`.
#include "seq.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "decode.h"
#include "opcodes.h"
#include "platform/log.h"
#include "platform/timebase.h"
#include "vindle_cpp.h"

namespace {

// ---- compiler ----------------------------------------------------------

struct fail {
  // One of the SEQ_ERROR_ codes. The line number is not kept here: seq_compile_detail adds it,
  // from its own count while parsing and from encode's *p_line afterwards.
  int32_t error;
  std::string message;
};

// The cast to unsigned char matters because isalpha and isalnum are undefined for negative values,
// which bytes above 127 in a source text can give where char is signed.
bool is_ident_start(char c) { return isalpha((unsigned char)c) || c == '_'; }
bool is_ident_char(char c) { return isalnum((unsigned char)c) || c == '_'; }
// Carriage return counts as a blank so that lines ending in CR LF parse like plain ones. Line feed
// is absent because seq_compile_detail has already split the source on it.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct token {
  // NAME is the default, and the name branch of tokenize relies on it: only the text and number
  // branches set the kind.
  enum kind_t { NUMBER, NAME, TEXT } kind = NAME;
  // Wide enough for both signs of the largest literal, so -4294967295 to 4294967295 fit before
  // check_operand narrows them to the operand kind.
  int64_t number = 0;
  std::string text;  // name, or the text bytes
};


// One parsed line, held until every label is known. pos and length are fixed while parsing, so
// encode can work out skips to labels that are defined further down.
struct instruction {
  int line;
  // Points into the opcode table, not owned.
  const opcode_info* info;
  std::vector<token> operands;
  int32_t pos;
  // Whole encoded size, text bytes included; the end of the instruction, pos + length, is the base
  // of relative skips.
  int32_t length;
};

// Reads the operands of one line, from p_at to the end or a comment.
bool tokenize(std::string_view p_s, size_t p_at, std::vector<token>* p_out, fail* p_fail) {
  size_t i = p_at;
  // Blanks and commas separate operands alike and runs of them collapse, so "1,,2" and "1 2" both
  // give two operands. A comma never stands for a missing operand; the count check in
  // compiler::line finds those.
  while (true) {
    while (i < p_s.size() && (is_space(p_s[i]) || p_s[i] == ',')) i++;
    // A # starts a comment only here, between operands; inside quotes the text branch takes it as
    // an ordinary byte.
    if (i >= p_s.size() || p_s[i] == '#') return true;
    char c = p_s[i];
    token t;
    if (c == '"') {
      t.kind = token::TEXT;
      i++;
      while (true) {
        if (i >= p_s.size()) {
          *p_fail = {SEQ_ERROR_SYNTAX, "text without its closing quote"};
          return false;
        }
        char d = p_s[i++];
        if (d == '"') break;
        if (d != '\\') {
          t.text += d;
          continue;
        }
        if (i >= p_s.size()) {
          *p_fail = {SEQ_ERROR_SYNTAX, "escape at the end of the line"};
          return false;
        }
        char e = p_s[i++];
        switch (e) {
          case '"': t.text += '"'; break;
          case '\\': t.text += '\\'; break;
          case 'n': t.text += '\n'; break;
          case 't': t.text += '\t'; break;
          case 'r': t.text += '\r'; break;
          case 'x': {
            // The length test comes first, so neither digit is read past the end of the line.
            if (i + 2 > p_s.size() || !isxdigit((unsigned char)p_s[i]) ||
                !isxdigit((unsigned char)p_s[i + 1])) {
              *p_fail = {SEQ_ERROR_SYNTAX, "\\x needs two hexadecimal digits"};
              return false;
            }
            // Only two digits are handed to strtol, which would otherwise go on reading: \x41B has
            // to give the byte 0x41 followed by the letter B.
            t.text += (char)strtol(std::string(p_s.substr(i, 2)).c_str(), nullptr, 16);
            i += 2;
            break;
          }
          default:
            *p_fail = {SEQ_ERROR_SYNTAX, std::string("unknown escape \\") + e};
            return false;
        }
      }
    } else if (is_ident_start(c)) {
      size_t b = i;
      while (i < p_s.size() && is_ident_char(p_s[i])) i++;
      t.text = std::string(p_s.substr(b, i - b));
    } else if (isdigit((unsigned char)c) || c == '-' || c == '+') {
      t.kind = token::NUMBER;
      bool neg = c == '-';
      if (c == '-' || c == '+') i++;
      int base = 10;
      // Only 0x selects another base. A leading zero does not mean octal, so 010 is ten.
      if (i + 1 < p_s.size() && p_s[i] == '0' && (p_s[i + 1] == 'x' || p_s[i + 1] == 'X')) {
        base = 16;
        i += 2;
      }
      size_t b = i;
      int64_t v = 0;
      while (i < p_s.size() && (base == 16 ? isxdigit((unsigned char)p_s[i])
                                           : isdigit((unsigned char)p_s[i]))) {
        int d = isdigit((unsigned char)p_s[i]) ? p_s[i] - '0'
                                               : tolower((unsigned char)p_s[i]) - 'a' + 10;
        v = v * base + d;
        // Tested after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // the 64-bit product cannot overflow however many digits follow. The limit applies to the
        // magnitude, before the sign.
        if (v > 0xFFFFFFFFLL) {
          *p_fail = {SEQ_ERROR_RANGE, "number too large"};
          return false;
        }
        i++;
      }
      // No digit was consumed, as in "-" or "0x" alone. Without this test they would pass as zero.
      if (i == b) {
        *p_fail = {SEQ_ERROR_SYNTAX, "sign or 0x without digits"};
        return false;
      }
      t.number = neg ? -v : v;
    } else {
      *p_fail = {SEQ_ERROR_SYNTAX, std::string("unexpected character '") + c + "'"};
      return false;
    }
    // An operand must end at a separator, a comment or the line end. This refuses "12abc", which
    // would otherwise split quietly into the number 12 and the name abc.
    if (i < p_s.size() && !is_space(p_s[i]) && p_s[i] != ',' && p_s[i] != '#') {
      *p_fail = {SEQ_ERROR_SYNTAX, "operand followed by '" + std::string(1, p_s[i]) + "'"};
      return false;
    }
    p_out->push_back(std::move(t));
  }
}

// Length of the table mnemonic at p_at, matched without regard to case and
// with each blank of the mnemonic standing for one or more blanks; 0 when
// it does not match up to a word end.
size_t match_mnemonic(std::string_view p_s, size_t p_at, const char* p_mnemonic) {
  size_t i = p_at;
  for (const char* m = p_mnemonic; *m != '\0'; m++) {
    if (*m == ' ') {
      // At least one blank is required here, then the loop below takes the rest. The table name "A
      // B" thus matches "a   b" and the result is 5, the length in the source, not the 3 of the
      // name.
      if (i >= p_s.size() || !is_space(p_s[i])) return 0;
      while (i < p_s.size() && is_space(p_s[i])) i++;
      continue;
    }
    if (i >= p_s.size() || toupper((unsigned char)p_s[i]) != toupper((unsigned char)*m)) return 0;
    i++;
  }
  // Stops a name from matching the front of a longer word. A comma is no word end here, so the
  // mnemonic must be followed by a blank, a # or the line end.
  if (i < p_s.size() && !is_space(p_s[i]) && p_s[i] != '#') return 0;
  return i - p_at;
}

// Finds the longest table name that matches, since one name can be the first words of another and
// the shorter would leave the rest to be read as operands. Returns null with *p_len 0 when none
// matches.
const opcode_info* find_mnemonic(std::string_view p_s, size_t p_at, size_t* p_len) {
  size_t count = 0;
  const opcode_info* table = opcode_table(&count);
  const opcode_info* best = nullptr;
  size_t best_len = 0, best_name = 0;
  for (size_t k = 0; k < count; k++) {
    size_t n = match_mnemonic(p_s, p_at, table[k].mnemonic);
    size_t name = strlen(table[k].mnemonic);
    // Compares lengths of the table names, not of the matched source, so extra blanks in the
    // source do not influence the choice. best_len still keeps the source length, which is where
    // the operands begin.
    if (n > 0 && name > best_name) {
      best = &table[k];
      best_len = n;
      best_name = name;
    }
  }
  *p_len = best_len;
  return best;
}

const char* kind_name(int p_kind) {
  switch (p_kind) {
    case OPK_REGISTER: return "register";
    case OPK_BYTE: return "byte";
    case OPK_TIME16: return "time16";
    case OPK_NUMBER16: return "number16";
    case OPK_TARGET: return "target";
    case OPK_SKIP: return "skip";
    case OPK_INT32: return "int32";
    case OPK_TEXT: return "text";
    case OPK_SHORT_TEXT: return "short text";
    default: return "operand";
  }
}

// Checks one operand against its kind; texts and labels are checked for
// form here, labels resolved later.
bool check_operand(int p_kind, const token& p_t, int p_index, fail* p_fail) {
  std::string which = std::string(kind_name(p_kind)) + " operand " + std::to_string(p_index + 1);
  bool text_kind = p_kind == OPK_TEXT || p_kind == OPK_SHORT_TEXT;
  bool label_kind = p_kind == OPK_TARGET || p_kind == OPK_SKIP;
  // Catches both directions: a text kind given without quotes, and a quoted text where a number or
  // label belongs.
  if (text_kind != (p_t.kind == token::TEXT)) {
    *p_fail = {SEQ_ERROR_SYNTAX, which + (text_kind ? " must be a quoted text" : " is a quoted text")};
    return false;
  }
  if (p_t.kind == token::NAME && !label_kind) {
    *p_fail = {SEQ_ERROR_SYNTAX, which + " must be a number, not '" + p_t.text + "'"};
    return false;
  }
  // The length prefix of a short text is one signed byte, so 128 would read back as negative. An
  // ordinary text has a 4-byte prefix and is limited only by the total code size.
  if (p_kind == OPK_SHORT_TEXT && p_t.text.size() > 127) {
    *p_fail = {SEQ_ERROR_TEXT_TOO_LONG,
               which + " has " + std::to_string(p_t.text.size()) + " bytes, at most 127"};
    return false;
  }
  // Texts and label names are finished here. A label may be defined on a later line, so encode
  // looks it up once all lines are parsed.
  if (p_t.kind != token::NUMBER) return true;
  int64_t lo = 0, hi = 0;
  switch (p_kind) {
    case OPK_REGISTER: lo = DECODE_REGISTER_MIN, hi = DECODE_REGISTER_MAX; break;
    case OPK_BYTE: lo = 0, hi = 255; break;
    case OPK_TIME16: lo = 0, hi = 65535; break;
    case OPK_NUMBER16:
    // A skip written as a number is the raw distance from the end of the instruction, hence the
    // negative half of the range; a numeric target is an absolute position and starts at 0.
    case OPK_SKIP: lo = INT16_MIN, hi = INT16_MAX; break;
    case OPK_TARGET: lo = 0, hi = INT16_MAX; break;
    // The upper bound is that of an unsigned 32-bit value so that bit patterns can be written in
    // hexadecimal: 0xFFFFFFFF is accepted and encodes to the same four bytes as -1.
    case OPK_INT32: lo = INT32_MIN, hi = 0xFFFFFFFFLL; break;
    default: break;
  }
  if (p_t.number < lo || p_t.number > hi) {
    *p_fail = {p_kind == OPK_REGISTER ? SEQ_ERROR_REGISTER : SEQ_ERROR_RANGE,
               which + " " + std::to_string(p_t.number) + " outside " + std::to_string(lo) +
                   ".." + std::to_string(hi)};
    return false;
  }
  return true;
}

// Appends the low p_width bytes, lowest first: 300 in two bytes becomes 2C 01. Negative values
// arrive converted to unsigned, so -2 in two bytes becomes FE FF.
void put_le(std::vector<uint8_t>* p_out, uint32_t p_value, int p_width) {
  for (int i = 0; i < p_width; i++) p_out->push_back((uint8_t)(p_value >> (8 * i)));
}

// Translates a fault of decode_check into the code reported to callers. Faults without a case of
// their own come out as SEQ_ERROR_TRUNCATED, so a new decode fault needs a case here if it means
// something else.
int32_t error_of_fault(int p_fault) {
  switch (p_fault) {
    case DECODE_FAULT_EMPTY: return SEQ_ERROR_EMPTY;
    case DECODE_FAULT_TOO_LONG: return SEQ_ERROR_TOO_LONG;
    case DECODE_FAULT_UNKNOWN_OPCODE: return SEQ_ERROR_BAD_CODE;
    case DECODE_FAULT_REGISTER: return SEQ_ERROR_REGISTER;
    case DECODE_FAULT_TARGET:
    case DECODE_FAULT_SKIP: return SEQ_ERROR_TARGET;
    default: return SEQ_ERROR_TRUNCATED;
  }
}

// Two-pass assembler. line() is called for the source lines in order and gathers instructions,
// positions and labels; encode() then writes the bytes. Positions are final after the first pass
// because operand widths do not depend on label values.
struct compiler {
  std::vector<instruction> list;
  std::map<std::string, int32_t> labels;
  std::map<std::string, int> label_line;
  // Position of the next instruction, equal to the summed lengths of those in list. It becomes the
  // value of a label met now.
  int64_t pos = 0;

  // Parses one line; false with *p_fail on a fault.
  bool line(std::string_view p_s, int p_line, fail* p_fail) {
    size_t i = 0;
    while (i < p_s.size() && is_space(p_s[i])) i++;
    if (i >= p_s.size() || p_s[i] == '#') return true;
    // Labels are tried before mnemonics, so a word followed by a colon is a label even if an
    // instruction has that name. Blanks may stand between the word and the colon.
    if (is_ident_start(p_s[i])) {
      size_t e = i;
      while (e < p_s.size() && is_ident_char(p_s[e])) e++;
      size_t c = e;
      while (c < p_s.size() && is_space(p_s[c])) c++;
      if (c < p_s.size() && p_s[c] == ':') return label(p_s, std::string(p_s.substr(i, e - i)),
                                                        c + 1, p_line, p_fail);
    }
    size_t len = 0;
    const opcode_info* info = find_mnemonic(p_s, i, &len);
    if (info == nullptr) {
      size_t e = i;
      while (e < p_s.size() && !is_space(p_s[e]) && p_s[e] != '#') e++;
      std::string word(p_s.substr(i, e - i));
      if (word == "DATA" || word == "data")
        *p_fail = {SEQ_ERROR_BAD_CODE, "DATA bytes are not instructions"};
      else
        *p_fail = {SEQ_ERROR_UNKNOWN_MNEMONIC, "unknown mnemonic '" + word + "'"};
      return false;
    }
    instruction ins{p_line, info, {}, (int32_t)pos, info->fixed_length};
    if (!tokenize(p_s, i + len, &ins.operands, p_fail)) return false;
    if (ins.operands.size() != info->operand_count) {
      *p_fail = {SEQ_ERROR_SYNTAX, std::string(info->mnemonic) + " takes " +
                                       std::to_string(info->operand_count) + " operands, not " +
                                       std::to_string(ins.operands.size())};
      return false;
    }
    // Starts from the table length, which has to cover the opcode and any text length prefix,
    // because the loop adds only the text bytes themselves. A mismatch with what encode writes
    // would shift all later labels.
    int64_t length = info->fixed_length;
    for (int k = 0; k < info->operand_count; k++) {
      if (!check_operand(info->operands[k], ins.operands[k], k, p_fail)) return false;
      if (ins.operands[k].kind == token::TEXT) length += (int64_t)ins.operands[k].text.size();
    }
    // Tested before the instruction is added, so positions stay within the signed 16-bit range of
    // targets and the casts to int32_t lose nothing.
    if (pos + length > DECODE_MAX_CODE_SIZE) {
      *p_fail = {SEQ_ERROR_TOO_LONG, "code would pass " + std::to_string(DECODE_MAX_CODE_SIZE) +
                                         " bytes, the 16-bit target range"};
      return false;
    }
    ins.length = (int32_t)length;
    pos += length;
    list.push_back(std::move(ins));
    return true;
  }

  bool label(std::string_view p_s, const std::string& p_name, size_t p_after, int p_line,
             fail* p_fail) {
    size_t i = p_after;
    while (i < p_s.size() && is_space(p_s[i])) i++;
    if (i < p_s.size() && p_s[i] != '#') {
      *p_fail = {SEQ_ERROR_SYNTAX, "text after the label " + p_name + ":"};
      return false;
    }
    // Names are compared with their case, unlike mnemonics: Loop and loop are two labels.
    if (labels.count(p_name) != 0) {
      *p_fail = {SEQ_ERROR_SYNTAX, "label " + p_name + " already defined on line " +
                                       std::to_string(label_line[p_name])};
      return false;
    }
    labels[p_name] = (int32_t)pos;
    label_line[p_name] = p_line;
    return true;
  }

  // Encodes the parsed instructions; false with *p_fail and *p_line.
  bool encode(std::vector<uint8_t>* p_out, fail* p_fail, int* p_line) {
    for (const instruction& ins : list) {
      *p_line = ins.line;
      p_out->push_back(ins.info->op);
      for (int k = 0; k < ins.info->operand_count; k++) {
        int kind = ins.info->operands[k];
        const token& t = ins.operands[k];
        int64_t v = t.number;
        if (t.kind == token::NAME) {
          auto it = labels.find(t.text);
          if (it == labels.end()) {
            *p_fail = {SEQ_ERROR_TARGET, "label " + t.text + " is not defined"};
            return false;
          }
          v = it->second;
          if (kind == OPK_SKIP) {
            // Skips count from the end of their own instruction. For one at 10 that is 5 bytes
            // long, a label at 40 gives 40 - 15 = 25 and a label at 4 gives -11.
            v -= (int64_t)ins.pos + ins.length;
            if (v < INT16_MIN || v > INT16_MAX) {
              *p_fail = {SEQ_ERROR_TARGET, "skip to " + t.text + " past the 16-bit range"};
              return false;
            }
          }
        }
        if (t.kind == token::TEXT) {
          // The text "OK" becomes 02 4F 4B as a short text and 02 00 00 00 4F 4B as an ordinary
          // one.
          put_le(p_out, (uint32_t)t.text.size(), kind == OPK_TEXT ? 4 : 1);
          p_out->insert(p_out->end(), t.text.begin(), t.text.end());
        } else {
          put_le(p_out, (uint32_t)v, opcode_operand_width(kind));
        }
      }
    }
    return true;
  }

  // Finds the source line of an instruction from its byte position, to report a decode_check
  // fault. Returns 0, meaning no line to blame, when no instruction starts there.
  int line_at(int32_t p_pos) const {
    for (const instruction& ins : list)
      if (ins.pos == p_pos) return ins.line;
    return 0;
  }
};

// ---- decompiler --------------------------------------------------------

std::string label_name(int32_t p_pos) { return "L" + std::to_string(p_pos); }

}  // namespace

seq_compile_result seq_compile_detail(const char* p_source) {
  seq_compile_result r;
  std::string_view src = p_source != nullptr ? p_source : "";
  compiler c;
  fail f{0, ""};
  int line_no = 0;
  size_t at = 0;
  // With <= an empty source or a final newline still yields one empty line, which line() accepts.
  // After the last line, at becomes size + 1 and the loop ends.
  while (at <= src.size()) {
    size_t nl = src.find('\n', at);
    if (nl == std::string_view::npos) nl = src.size();
    line_no++;
    if (!c.line(src.substr(at, nl - at), line_no, &f)) {
      r.error = f.error;
      r.line = line_no;
      r.message = f.message;
      return r;
    }
    at = nl + 1;
  }
  // Comments and labels alone do not make a sequence. Leaving here also keeps the later malloc
  // from being asked for zero bytes.
  if (c.list.empty()) {
    r.error = SEQ_ERROR_EMPTY;
    r.message = "no instructions";
    return r;
  }
  std::vector<uint8_t> bytes;
  int bad_line = 0;
  if (!c.encode(&bytes, &f, &bad_line)) {
    r.error = f.error;
    r.line = bad_line;
    r.message = f.message;
    return r;
  }
  decode_problem problem;
  // The parser checks numeric targets and skips only for range; whether they land on an
  // instruction can be told only from the complete code.
  int fault = decode_check(bytes.data(), (int32_t)bytes.size(), &problem);
  if (fault != DECODE_FAULT_NONE) {
    r.error = error_of_fault(fault);
    r.line = c.line_at(problem.pos);
    r.message = std::string(decode_fault_text(fault)) + " (value " +
                std::to_string(problem.value) + ")";
    return r;
  }
  // Allocated with malloc rather than new because the buffer passes through the C interface and is
  // released with free().
  r.code = (uint8_t*)malloc(bytes.size());
  if (r.code == nullptr) {
    r.error = 1;  // STATE_ERROR_MEMORY
    r.message = "out of memory";
    return r;
  }
  memcpy(r.code, bytes.data(), bytes.size());
  r.size = (int32_t)bytes.size();
  return r;
}

extern "C" uint8_t* seq_compile(const char* p_source, int32_t* p_size, int32_t* p_error,
                                int32_t* p_line) {
  seq_compile_result r = seq_compile_detail(p_source);
  if (p_size != nullptr) *p_size = r.size;
  if (p_error != nullptr) *p_error = r.error;
  if (p_line != nullptr) *p_line = r.line;
  return r.code;
}

// Works in two passes, since a label line must be written before its instruction while the jump to
// it may come later. Returns null only when the memory for the text runs out.
extern "C" char* seq_decompile(const uint8_t* p_code, int32_t p_size) {
  if (p_code == nullptr || p_size < 0) p_size = 0;
  // First pass: where the instructions are and which of them are named.
  std::vector<decode_instruction> list;
  // One entry more than there are bytes, so that the position just past the code can be indexed as
  // a destination too.
  std::vector<bool> start((size_t)p_size + 1, false), named((size_t)p_size + 1, false);
  int32_t pos = 0;
  while (pos < p_size) {
    decode_instruction ins;
    // The first undecodable instruction ends the decoding, as nothing tells where the next one
    // would begin. The bytes from here on are written as DATA lines.
    if (decode_instruction_at(p_code, p_size, pos, &ins) != OPCODE_LEN_OK) break;
    start[(size_t)pos] = true;
    list.push_back(ins);
    pos += ins.length;
  }
  int32_t decoded_end = pos;
  start[(size_t)decoded_end] = decoded_end == p_size;  // the end takes skip labels
  // Tells whether an operand can be shown as a label: its destination must be a decoded
  // instruction start, or the code end for a skip. The others are printed as numbers, so no label
  // is used without being defined.
  auto labelled = [&](const decode_instruction& p_ins, int p_k) {
    int32_t dest = decode_destination(&p_ins, p_k);
    if (dest < 0 || dest > p_size || !start[(size_t)dest]) return false;
    return p_ins.operands[p_k].kind == OPK_SKIP || dest < p_size;
  };
  for (const decode_instruction& ins : list)
    for (int k = 0; k < ins.info->operand_count; k++)
      if (labelled(ins, k)) named[(size_t)decode_destination(&ins, k)] = true;

  std::string out = "# " + std::to_string(p_size) + " bytes\n";
  for (const decode_instruction& ins : list) {
    // Labels are named after their position, so an instruction at 12 gets L12 and names cannot
    // collide.
    if (named[(size_t)ins.pos]) out += label_name(ins.pos) + ":\n";
    out += "  ";
    out += ins.info->mnemonic;
    for (int k = 0; k < ins.info->operand_count; k++) {
      const decode_operand& o = ins.operands[k];
      out += ' ';
      if (o.kind == OPK_TEXT || o.kind == OPK_SHORT_TEXT)
        out += decode_quote(o.text, o.value);
      else if ((o.kind == OPK_TARGET || o.kind == OPK_SKIP) && labelled(ins, k))
        out += label_name(decode_destination(&ins, k));
      else
        out += std::to_string(o.value);
    }
    out += '\n';
  }
  if (decoded_end < p_size) {
    out += "# not decodable from position " + std::to_string(decoded_end) + "\n";
    // Sixteen bytes to a line: 40 remaining bytes give lines of 16, 16 and 8.
    for (int32_t i = decoded_end; i < p_size; i += 16) {
      out += "  DATA";
      for (int32_t j = i; j < p_size && j < i + 16; j++) {
        char hex[8];
        snprintf(hex, sizeof hex, " %02X", p_code[j]);
        out += hex;
      }
      out += '\n';
    }
  } else if (named[(size_t)p_size]) {
    out += label_name(p_size) + ":\n";
  }
  char* text = (char*)malloc(out.size() + 1);
  if (text != nullptr) memcpy(text, out.c_str(), out.size() + 1);
  return text;
}

extern "C" const char* seq_error_text(int32_t p_error) {
  switch (p_error) {
    case 0: return "no error";
    case 1: return "out of memory";
    case 18: return "no database";
    case 49: return "reading the sequence failed";
    case SEQ_ERROR_NOT_FOUND: return "no such sequence";
    case SEQ_ERROR_SYNTAX: return "syntax error";
    case SEQ_ERROR_UNKNOWN_MNEMONIC: return "unknown mnemonic";
    case SEQ_ERROR_RANGE: return "operand out of range";
    case SEQ_ERROR_REGISTER: return "register number out of range";
    case SEQ_ERROR_TEXT_TOO_LONG: return "display text longer than 127 bytes";
    case SEQ_ERROR_TARGET: return "target is not an instruction";
    case SEQ_ERROR_TOO_LONG: return "sequence longer than 32767 bytes";
    case SEQ_ERROR_TRUNCATED: return "operands or text past the end";
    case SEQ_ERROR_BAD_CODE: return "bytes that are no instruction";
    case SEQ_ERROR_EMPTY: return "no instructions";
    default: return "unknown error";
  }
}

// ---- table seq ---------------------------------------------------------

namespace {

void set_out(int32_t* p_out, int32_t p_value) {
  if (p_out != nullptr) *p_out = p_value;
}

}  // namespace

extern "C" uint8_t* seq_get(sqlite3* p_db, int32_t p_id, int32_t* p_size, int32_t* p_error,
                            int32_t* p_line) {
  set_out(p_size, 0);
  set_out(p_error, 0);
  set_out(p_line, 0);
  if (p_db == nullptr) {
    log_errorfx(__func__, "Error: no database for sequence %d\n", p_id);
    set_out(p_error, 18);  // STATE_ERROR_NO_DATABASE
    return nullptr;
  }
  std::string source;
  bool found = false;
  {
    vindle::Stmt s(p_db, __func__, "select source from seq where id = ? and deleted = 0;", p_id);
    if (s.step()) {
      found = true;
      // Kept in a string declared outside the block, because the source is still needed after the
      // statement has gone out of scope.
      source = s.text(0);
    }
    // Checked before found, so that a failed read is reported as such and not as a missing
    // sequence.
    if (!s.ok()) {
      log_errorfx(__func__, "Error: reading sequence %d failed (%d) %s\n", p_id, s.rc(),
                  s.error());
      set_out(p_error, 49);  // STATE_ERROR_QUERY_FAILED
      return nullptr;
    }
  }
  if (!found) {
    log_errorfx(__func__, "Error: no live sequence %d\n", p_id);
    set_out(p_error, SEQ_ERROR_NOT_FOUND);
    return nullptr;
  }
  seq_compile_result r = seq_compile_detail(source.c_str());
  if (r.code == nullptr) {
    log_errorfx(__func__, "Error: sequence %d line %d: %s (error %d)\n", p_id, r.line,
                r.message.c_str(), r.error);
    set_out(p_error, r.error);
    set_out(p_line, r.line);
    return nullptr;
  }
  log_verbosefx(__func__, "sequence %d compiled to %d bytes\n", p_id, r.size);
  set_out(p_size, r.size);
  return r.code;
}

extern "C" int32_t seq_write_decompile(sqlite3* p_db, int32_t p_id, const uint8_t* p_code,
                                       int32_t p_size) {
  // Tested before anything is written, so a failed generation cannot replace a good source with an
  // empty one.
  if (p_db == nullptr || p_code == nullptr || p_size <= 0) {
    // A failed generation leaves no code; the row keeps what it had.
    log_errorfx(__func__, "Error: nothing to store for sequence %d\n", p_id);
    return -1;
  }
  char* text = seq_decompile(p_code, p_size);
  if (text == nullptr) {
    log_errorfx(__func__, "Error could not allocate memory in %s()\n", __func__);
    return -1;
  }
  int64_t now = (int64_t)timebase_now();
  // Inserting over an existing number takes the conflict branch, which leaves the name alone and
  // makes a row marked deleted live again. A new row starts with an empty name.
  vindle::Stmt s(p_db, __func__,
                 "insert into seq (id, name, source, deleted, pc, tstamp) values (?, '', ?, 0, 2, ?) "
                 "on conflict(id) do update set source = excluded.source, deleted = 0, pc = 2, "
                 "tstamp = excluded.tstamp;",
                 p_id, (const char*)text, now);
  free(text);
  if (!s.run()) {
    log_errorfx(__func__, "Error: storing sequence %d failed (%d) %s\n", p_id, s.rc(), s.error());
    // A failure must not look like success, so -1 is returned when the statement failed without an
    // SQLite code.
    return s.rc() != 0 ? s.rc() : -1;
  }
  return 0;
}
