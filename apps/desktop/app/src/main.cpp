#include <malloc.h>

#include "tb/app/run.hpp"

int main(int argc, char** argv) {
  // A few malloc arenas rather than one per thread: the scan's reader threads would each keep an arena
  // of freed memory for the life of the process.
  mallopt(M_ARENA_MAX, 4);
  tb::app::run(argc, argv);
}
