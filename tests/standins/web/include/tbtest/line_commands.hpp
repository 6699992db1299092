// The standard-input loop of a stand-in run as a process of its own, for tests that are not C++: one JSON
// line with what to set, then one JSON command per line, each answered with one line. Header-only.
#pragma once

#include <exception>
#include <iostream>
#include <string>

namespace tbtest {

// Prints `env`, then answers each non-empty line with `run(command)`, or {"ok":false,"error":...} for a
// line that is not JSON or a command that throws. Answers 0 once the input closes.
template <typename Json, typename Run>
int answer_line_commands(const Json& env, Run run) {
  std::cout << env.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json answer;
    try {
      answer = run(Json::parse(line));
    } catch (const std::exception& e) {
      answer = {{"ok", false}, {"error", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}

}  // namespace tbtest
