// utf8.h - the VM's modified UTF-8 turned into standard UTF-8, once per name.
//
// Names and signatures in a trace are in the VM's modified UTF-8: U+0000 is
// C0 80, and a character above U+FFFF is two 3-byte surrogates (ED A0..AF xx
// then ED B0..BF xx). Views show standard UTF-8, so the reader converts each
// name once, when it is first met, and every view and filter works on the
// converted text.
#ifndef SPTRACE_UTF8_H
#define SPTRACE_UTF8_H

#include <string>
#include <string_view>

namespace sptrace {

// Appends the standard UTF-8 of the modified UTF-8 text in to out:
// - a surrogate pair becomes its one 4-byte sequence;
// - C0 80 becomes U+0000, kept as the byte 0 (text views show it as U+FFFD,
//   JSON as \u0000, see append_text_form and append_json_string);
// - an unpaired surrogate, an overlong or cut sequence, a stray continuation
//   byte, a raw 0 byte and any byte that starts no sequence become U+FFFD,
//   one per maximal invalid run of a sequence, so that nothing is dropped;
// - a well-formed 4-byte sequence (which the VM never writes) is kept.
// Text that is plain ASCII without a 0 byte comes out unchanged.
void append_standard_utf8(std::string &out, std::string_view in);
std::string standard_utf8(std::string_view in);

// Appends converted text for a text output: U+0000 becomes U+FFFD; all else
// is copied.
void append_text_form(std::string &out, std::string_view converted);

}  // namespace sptrace

#endif
