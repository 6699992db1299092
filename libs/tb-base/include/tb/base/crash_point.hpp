// Named steps at which a test may have the program killed, so a crash lands on the step it means to
// test instead of on a guess of time. Inert unless the environment asks: with TAMBREL_TEST_HOOKS=1 and
// TAMBREL_TEST_CRASH_AT="<name>#<n>", the n-th passage of this process through the step of that name
// (counted from 1) ends the process with SIGKILL, as a power cut would: no clean-up runs.
#pragma once

#include <string_view>

namespace tb {

void crash_point(std::string_view name);

}  // namespace tb
