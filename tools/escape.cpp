// escape.cpp - names made safe for JSON inside HTML and for a terminal.
#include "escape.h"

#include <cstdio>

namespace sptrace {

void append_json_string(std::string &out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  auto unit = [&](unsigned u) {
    char b[6] = {'\\', 'u', hex[(u >> 12) & 15], hex[(u >> 8) & 15], hex[(u >> 4) & 15], hex[u & 15]};
    out.append(b, 6);
  };
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 && c < 0x7f && c != '<' && c != '>' && c != '&' && c != '\'' && c != '"' && c != '\\')
        out.push_back(char(c));
      else
        unit(c);
      i++;
      continue;
    }
    auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    if ((c & 0xE0) == 0xC0 && cont(1)) {  // two bytes; C0 80 is the VM's NUL
      unit((c & 0x1F) << 6 | (p[i + 1] & 0x3F));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      // Three bytes: one UTF-16 unit, which the VM also uses for each half
      // of a surrogate pair; JSON carries the halves as they are.
      unit((c & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F));
      i += 3;
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      unsigned cp = (c & 0x07) << 18 | (p[i + 1] & 0x3F) << 12 | (p[i + 2] & 0x3F) << 6 | (p[i + 3] & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        cp -= 0x10000;
        unit(0xD800 | cp >> 10);
        unit(0xDC00 | (cp & 0x3FF));
      } else {
        unit(0xFFFD);
      }
      i += 4;
    } else {
      unit(0xFFFD);
      i++;
    }
  }
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\xEF\xBF\xBD";  // U+0000 of a name (C0 80 in the trace) is shown as U+FFFD
    } else if (c < 0x20 || c == 0x7f) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 && (unsigned char)s[i + 1] <= 0x9F) {
      // C1 control characters, which some terminals obey as escape sequences.
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", (unsigned char)s[i + 1]);
      out += b;
      i++;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace sptrace
