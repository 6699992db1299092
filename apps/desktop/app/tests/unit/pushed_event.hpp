#pragma once
// An event the code under test pushed to the page, as the fixtures record it.
#include <string>

#include "tb/base/json.hpp"

namespace tbtest {

struct Pushed {
  std::string name;
  tb::Json payload;
};

}  // namespace tbtest
