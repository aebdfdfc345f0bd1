// names.h - frame names as views show them, and generated names made to
// compare between runs.
#ifndef SPTRACE_NAMES_H
#define SPTRACE_NAMES_H

#include <string>
#include <string_view>

namespace sptrace {

// Cuts the parts of a generated class name that change from run to run, in
// the VM's internal form ("pkg/Name", no L and ;), in place; true when it
// changed anything:
//   hidden classes' address        Foo$$Lambda.0x00007f0714008420   -> Foo$$Lambda
//   (also with "/0x...")           LambdaForm$MH/0x0000000800c0c400 -> LambdaForm$MH
//   lambda classes' counter        Foo$$Lambda$4.0x00007f0714008420 -> Foo$$Lambda
//   (and its older "/1234" form)   Foo$$Lambda$14/1534030866        -> Foo$$Lambda
//   proxy classes' counter         jdk/proxy1/$Proxy12              -> jdk/proxy/$Proxy
//   reflection accessors' counter  GeneratedMethodAccessor12        -> GeneratedMethodAccessor
bool normalise_generated_class(std::string &name);

// The text of a frame as every view and filter sees it, from the key of its
// frame record ("method\tLpkg/Class;"): "pkg/Class.method" in standard UTF-8
// (modified UTF-8 converted), the class name normalised unless raw_names, and
// ';' shown as '_' since ';' joins frames in folded stacks.
std::string frame_display_text(std::string_view frame_key, bool raw_names);

// A thread or episode name as views and filters see it: standard UTF-8.
std::string name_display_text(std::string_view name);

// java/lang/String.length -> java.lang.String.length (for --dotted).
void dot_class_names(std::string &frame_text);

}  // namespace sptrace

#endif
