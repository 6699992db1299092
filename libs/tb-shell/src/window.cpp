/*
 * Defines a factory for the window front end that returns an error.
 */
#include "app_impl.hpp"
namespace tb::shell {
Result<std::unique_ptr<FrontEndOps>> make_window_front(App::Impl&) {
  return Error("the window front end is not available in this build yet; use serve mode");
}
}  // namespace tb::shell
