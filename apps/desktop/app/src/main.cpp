#include <malloc.h>

#include "tb/app/run.hpp"

int main(int argc, char** argv) {
  // A bounded number of malloc arenas rather than one per thread (the trim after each scan hands their
  // freed memory back), but as many as the scan has readers: fewer, and the readers queue on the arenas'
  // locks for every tag and picture buffer.
  mallopt(M_ARENA_MAX, 8);
  // Freed memory at the top of a heap is handed back only past 32 MiB (a scan hands it back when it
  // ends): otherwise each scanned file's tag and picture buffers, freed and taken again, cost a release
  // and a fault-in of their pages every time.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  tb::app::run(argc, argv);
}
