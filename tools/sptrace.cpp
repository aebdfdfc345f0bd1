// sptrace.cpp - the trace reader's command line: parse, then run the command.
#include "command_line.h"

int main(int argc, char **argv) {
  sptrace::options o;
  const sptrace::command_spec *command = nullptr;
  const int status = sptrace::parse_command_line(argc, argv, o, command);
  if (status >= 0) return status;
  return command->run(o);
}
