#pragma once

namespace nimbrel {

// Starts Nimbrel and returns the process exit status.
int run();

}  // namespace nimbrel
