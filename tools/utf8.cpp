// utf8.cpp - modified UTF-8 to standard UTF-8.
#include "utf8.h"

#include <cstdint>

namespace sptrace {

namespace {
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

void append_code_point(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | cp >> 6));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | cp >> 12));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | cp >> 18));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

// The UTF-16 unit of a 3-byte sequence at p (n bytes left), or -1 when the
// bytes are no such sequence; bad tells how many bytes make its maximal
// invalid start (1 or 2).
int32_t three_byte_unit(const unsigned char *p, size_t n, size_t &bad) {
  bad = 1;
  if (n < 2) return -1;
  const unsigned char c = p[0], d = p[1];
  const bool second_ok = c == 0xE0 ? (d >= 0xA0 && d <= 0xBF) : cont(d);
  if (!second_ok) return -1;
  bad = 2;
  if (n < 3 || !cont(p[2])) return -1;
  return int32_t((c & 0x0F) << 12 | (d & 0x3F) << 6 | (p[2] & 0x3F));
}
}  // namespace

void append_standard_utf8(std::string &out, std::string_view in) {
  const auto *p = reinterpret_cast<const unsigned char *>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  // Most names are plain ASCII: copy the run at once.
  while (i < n && p[i] < 0x80 && p[i] != 0) i++;
  out.append(in.data(), i);
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == 0)
        out.append(kReplacement, 3);
      else
        out.push_back(char(c));
      i++;
    } else if (c == 0xC0 && i + 1 < n && p[i + 1] == 0x80) {
      out.push_back('\0');  // the VM's U+0000
      i += 2;
    } else if (c >= 0xC2 && c <= 0xDF && i + 1 < n && cont(p[i + 1])) {
      out.append(in.data() + i, 2);
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      size_t bad;
      const int32_t u = three_byte_unit(p + i, n - i, bad);
      if (u < 0) {
        out.append(kReplacement, 3);
        i += bad;
      } else if (u >= 0xD800 && u <= 0xDBFF) {
        // A high surrogate: one code point with the low one after it.
        size_t bad2;
        const int32_t low = i + 3 < n && p[i + 3] == 0xED ? three_byte_unit(p + i + 3, n - i - 3, bad2) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          append_code_point(out, 0x10000 + (uint32_t(u - 0xD800) << 10) + uint32_t(low - 0xDC00));
          i += 6;
        } else {
          out.append(kReplacement, 3);
          i += 3;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        out.append(kReplacement, 3);  // a low surrogate without its high one
        i += 3;
      } else {
        out.append(in.data() + i, 3);
        i += 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      // Standard 4-byte sequences are not the VM's, but their meaning is plain.
      size_t k = 1;
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      if (i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi) {
        k = 2;
        while (k < 4 && i + k < n && cont(p[i + k])) k++;
      }
      if (k == 4)
        out.append(in.data() + i, 4);
      else
        out.append(kReplacement, 3);
      i += k;
    } else {
      out.append(kReplacement, 3);
      i++;
    }
  }
}

std::string standard_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  append_standard_utf8(out, in);
  return out;
}

void append_text_form(std::string &out, std::string_view s) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\0') continue;
    out.append(s.data() + from, i - from);
    out.append(kReplacement, 3);
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

}  // namespace sptrace
