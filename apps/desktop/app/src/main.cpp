/*
 * Tunes the allocator for scans, then hands the arguments to the application.
 */
#include "tb/app/run.hpp"
#include "tb/core/scan/scanner.hpp"

int main(int argc, char** argv) {
  tb::scan::tune_allocator_for_scans();
  tb::app::run(argc, argv);
}
