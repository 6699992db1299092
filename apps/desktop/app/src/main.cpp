#include "tb/app/run.hpp"

int main(int argc, char** argv) {
  tb::app::run(argc, argv);
}
