// escape.h - names made safe for the places views put them.
#ifndef SPTRACE_ESCAPE_H
#define SPTRACE_ESCAPE_H

#include <string>
#include <string_view>

namespace sptrace {

// Appends s as the body of a JSON string (no quotes): pure ASCII, with every
// character outside printable ASCII and each of < > & ' " \ as a \u escape, so
// that the text is safe inside an HTML <script> element as well. Names are the
// VM's modified UTF-8; bytes that are not are shown as U+FFFD.
void append_json_string(std::string &out, std::string_view s);
// Shows control bytes of s as \t, \n, \xNN for a terminal.
std::string printable(std::string_view s);

}  // namespace sptrace

#endif
