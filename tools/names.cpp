// names.cpp - display text of frames and the normalisation of generated names.
#include "names.h"

#include <cstring>

#include "utf8.h"

namespace sptrace {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the run of characters at the end of s that pass ok.
template <class Pred>
size_t tail_run(std::string_view s, Pred ok) {
  size_t n = 0;
  while (n < s.size() && ok(s[s.size() - 1 - n])) n++;
  return n;
}

bool ends_with(std::string_view s, std::string_view t) {
  return s.size() >= t.size() && s.substr(s.size() - t.size()) == t;
}

// Cuts a trailing counter (one or more digits) after prefix, the end of name.
bool cut_counter_after(std::string &name, std::string_view prefix) {
  const size_t digits = tail_run(name, is_digit);
  if (digits == 0 || !ends_with(std::string_view(name).substr(0, name.size() - digits), prefix)) return false;
  name.resize(name.size() - digits);
  return true;
}
}  // namespace

bool normalise_generated_class(std::string &name) {
  bool changed = false;
  // A hidden class's name ends in its address: ".0x..." as JVMTI gives its
  // signature, "/0x..." as Class.getName does.
  if (size_t hex = tail_run(name, is_hex); hex > 0 && name.size() >= hex + 3) {
    const size_t at = name.size() - hex - 3;
    if ((name[at] == '.' || name[at] == '/') && name[at + 1] == '0' && name[at + 2] == 'x') {
      name.resize(at);
      changed = true;
    }
  }
  // Older VMs named lambda classes Foo$$Lambda$14/1534030866.
  if (size_t digits = tail_run(name, is_digit);
      digits > 0 && digits < name.size() && name[name.size() - digits - 1] == '/') {
    std::string_view head = std::string_view(name).substr(0, name.size() - digits - 1);
    const size_t counter = tail_run(head, is_digit);
    if (counter > 0 && ends_with(head.substr(0, head.size() - counter), "$$Lambda$")) {
      name.resize(head.size());
      changed = true;
    }
  }
  // Lambda classes are numbered in the order they are spun.
  if (cut_counter_after(name, "$$Lambda$")) {
    name.pop_back();  // the '$' before the counter
    changed = true;
  }
  // Proxy classes and their dynamic modules are numbered too.
  if (cut_counter_after(name, "$Proxy")) changed = true;
  if (name.compare(0, 9, "jdk/proxy") == 0) {
    size_t d = 9;
    while (d < name.size() && is_digit(name[d])) d++;
    if (d > 9 && d < name.size() && name[d] == '/') {
      name.erase(9, d - 9);
      changed = true;
    }
  }
  // Reflection's generated accessors (GeneratedMethodAccessor12,
  // GeneratedConstructorAccessor3, GeneratedSerializationConstructorAccessor7).
  {
    const size_t slash = name.rfind('/');
    std::string_view simple = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
    if (simple.compare(0, 9, "Generated") == 0 && cut_counter_after(name, "Accessor")) changed = true;
  }
  return changed;
}

std::string frame_display_text(std::string_view key, bool raw_names) {
  const size_t tab = key.find('\t');
  const std::string_view method = key.substr(0, tab);
  std::string_view cls = tab == std::string_view::npos ? std::string_view() : key.substr(tab + 1);
  if (cls.size() >= 2 && cls.front() == 'L' && cls.back() == ';') cls = cls.substr(1, cls.size() - 2);
  std::string out;
  out.reserve(cls.size() + 1 + method.size());
  append_standard_utf8(out, cls);
  if (!raw_names) normalise_generated_class(out);
  out.push_back('.');
  append_standard_utf8(out, method);
  // ';' joins frames in folded stacks, so no frame may hold one.
  for (char &c : out)
    if (c == ';') c = '_';
  return out;
}

std::string name_display_text(std::string_view name) { return standard_utf8(name); }

void dot_class_names(std::string &text) {
  // Method names cannot hold '/', so every '/' is in the class name.
  for (char &c : text)
    if (c == '/') c = '.';
}

}  // namespace sptrace
