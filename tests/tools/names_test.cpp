// Names as views show them: modified UTF-8 made standard, generated class
// names made to compare between runs, frame texts.
#include <gtest/gtest.h>

#include <string>

#include "names.h"
#include "utf8.h"

namespace {

using sptrace::standard_utf8;

// Each row feeds one byte sequence to standard_utf8 and compares the result byte for byte. In the
// surrogate pair row, ED A0 BD and ED B8 80 stand for D83D and DE00, and 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600, which is F0 9F 98 80 in standard form.
TEST(StandardUtf8, ConvertsTheVmsFormAndReplacesWhatIsNoCharacter) {
  struct row {
    const char *what;
    // Inputs that hold a raw 0 byte are built with an explicit length, because the constructor
    // from a plain literal stops at the first 0.
    std::string in, out;
  };
  // U+FFFD in UTF-8. How many copies come out is part of the check: a sequence that merely ends
  // too early (E6 BC) gives one, whereas E0 80 80 gives three, since 80 cannot follow E0 and each
  // byte is then bad by itself.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<row> rows = {
      {"ascii unchanged", "worker-1 java/lang/Thread", "worker-1 java/lang/Thread"},
      {"two and three bytes kept", "\xC3\xA9\xE6\xBC\xA2", "\xC3\xA9\xE6\xBC\xA2"},
      {"surrogate pair to one 4-byte sequence", "a\xED\xA0\xBD\xED\xB8\x80z", "a\xF0\x9F\x98\x80z"},
      {"unpaired high surrogate at the end", "lone\xED\xA0\xBD", "lone" + fffd},
      {"high surrogate before a plain character", "\xED\xA0\xBDx", fffd + "x"},
      {"two high surrogates", "\xED\xA0\xBD\xED\xA0\xBD", fffd + fffd},
      {"low surrogate alone", "\xED\xB8\x80!", fffd + "!"},
      {"C0 80 is U+0000, kept as byte 0",
       std::string("a\xC0\x80"
                   "b"),
       std::string("a\0b", 3)},
      {"raw 0 byte", std::string("a\0b", 3), "a" + fffd + "b"},
      {"stray continuation byte", "a\x80z", "a" + fffd + "z"},
      {"byte that starts nothing", "\xFF\xFE", fffd + fffd},
      {"overlong two bytes", "\xC1\xBF", fffd + fffd},
      {"cut two-byte sequence", "\xC3", fffd},
      {"cut three-byte sequence: one replacement", "\xE6\xBC", fffd},
      {"three-byte start before ascii", "\xE6z", fffd + "z"},
      {"overlong three bytes", "\xE0\x80\x80", fffd + fffd + fffd},
      {"standard 4-byte sequence kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"cut 4-byte sequence", "\xF0\x9F\x98", fffd},
      {"4-byte sequence beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(standard_utf8(r.in), r.out);
  }
}

TEST(StandardUtf8, TextFormShowsUPlus0000AsTheReplacementCharacter) {
  std::string out;
  // The length 4 keeps both 0 bytes in the input, the last one included. standard_utf8 leaves
  // U+0000 as a byte 0; this form replaces it.
  sptrace::append_text_form(out, std::string("a\0b\0", 4));
  EXPECT_EQ(out,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(GeneratedNames, AddressesAndCountersOfGeneratedClassesAreCut) {
  struct row {
    std::string in, out;
  };
  const std::vector<row> rows = {
      // JDK 17, as JVMTI gives a hidden class's signature
      {"zor/demo/DemoApp$$Lambda$4.0x00007f0714008420", "zor/demo/DemoApp$$Lambda"},
      // JDK 25
      {"zor/demo/DemoApp$$Lambda.0x000000009e043000", "zor/demo/DemoApp$$Lambda"},
      {"java/lang/invoke/LambdaForm$MH.0x000000009e044000", "java/lang/invoke/LambdaForm$MH"},
      {"java/lang/invoke/LambdaForm$DMH.0x000000009e045000", "java/lang/invoke/LambdaForm$DMH"},
      // as Class.getName gives them
      {"zor/demo/DemoApp$$Lambda/0x000000009e043000", "zor/demo/DemoApp$$Lambda"},
      {"java/lang/invoke/LambdaForm$MH/0x0000000800c0c400", "java/lang/invoke/LambdaForm$MH"},
      {"Foo$$Lambda$14/1534030866", "Foo$$Lambda"},
      {"jdk/proxy1/$Proxy12", "jdk/proxy/$Proxy"},
      {"com/sun/proxy/$Proxy3", "com/sun/proxy/$Proxy"},
      {"jdk/internal/reflect/GeneratedMethodAccessor12", "jdk/internal/reflect/GeneratedMethodAccessor"},
      {"jdk/internal/reflect/GeneratedSerializationConstructorAccessor7",
       "jdk/internal/reflect/GeneratedSerializationConstructorAccessor"},
      // ordinary names stay
      {"com/example/Service$1", "com/example/Service$1"},
      {"com/example/Proxy12", "com/example/Proxy12"},
      {"com/example/Accessor2", "com/example/Accessor2"},
      {"a/b/Codec0x10", "a/b/Codec0x10"},
      {"jdk/proxyless/X", "jdk/proxyless/X"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.in);
    std::string s = r.in;
    // The function edits its argument in place and reports whether it changed anything, so an
    // ordinary name must give false as well as come back the same. Working on a copy keeps r.in
    // for the comparison.
    EXPECT_EQ(sptrace::normalise_generated_class(s), r.in != r.out);
    EXPECT_EQ(s, r.out);
  }
}

TEST(GeneratedNames, FrameTextIsConvertedNormalisedAndSafeForFoldedStacks) {
  using sptrace::frame_display_text;
  EXPECT_EQ(frame_display_text("run\tLzor/demo/DemoApp$$Lambda$4.0x00007f0714008420;", false),
            "zor/demo/DemoApp$$Lambda.run");
  EXPECT_EQ(frame_display_text("run\tLzor/demo/DemoApp$$Lambda$4.0x00007f0714008420;", true),
            "zor/demo/DemoApp$$Lambda$4.0x00007f0714008420.run");
  // The semicolon in the method becomes an underscore because folded stacks separate frames with
  // semicolons. The C0 80 of the class stays a 0 byte, hence the explicit length: 6 bytes up to m,
  // 4 for the character, 2 for _x, 12 in all.
  EXPECT_EQ(frame_display_text("m\xED\xA0\xBD\xED\xB8\x80;x\tLa/B\xC0\x80;", false),
            std::string("a/B\0.m\xF0\x9F\x98\x80_x", 12));
  std::string t = frame_display_text("put\tLjava/util/HashMap;", false);
  sptrace::dot_class_names(t);
  EXPECT_EQ(t, "java.util.HashMap.put");
}

}  // namespace
