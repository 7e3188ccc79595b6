#pragma once

#include <string>

namespace plovrek::testing {

// How a run of the executable ended: its exit status and what it printed on the captured
// stream (standard output, with standard error where the command line joined it).
struct RunResult {
  int status;
  std::string output;
};

}  // namespace plovrek::testing
