#include "virtual_threads.h"

namespace sptrace {

bool is_virtual_thread_entry(std::string_view t) {
  // Both spellings of the class part, as the names show them with --dotted or not.
  for (std::string_view cls : {"jdk/internal/vm/Continuation.", "jdk.internal.vm.Continuation."}) {
    if (t.size() > cls.size() && t.compare(0, cls.size(), cls) == 0) {
      const std::string_view m = t.substr(cls.size());
      return m == "enter" || m == "enterSpecial";
    }
  }
  return t == "java/lang/VirtualThread.run" || t == "java.lang.VirtualThread.run";
}

std::string virtual_thread_name(int64_t id) { return "[virtual #" + std::to_string(id) + "]"; }

}  // namespace sptrace
