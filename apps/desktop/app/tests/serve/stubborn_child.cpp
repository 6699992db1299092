// A stand-in daemon that ignores SIGTERM: writes its pid to the file named by argv[1] (or
// $TB_STUBBORN_PID_FILE), then waits until it is killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  signal(SIGTERM, SIG_IGN);
  const char* file = argc > 1 ? argv[1] : std::getenv("TB_STUBBORN_PID_FILE");
  if (file) {
    std::FILE* f = std::fopen(file, "w");
    if (f) {
      std::fprintf(f, "%d\n", int(getpid()));
      std::fclose(f);
    }
  }
  for (;;) pause();
}
