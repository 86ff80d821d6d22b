#include "Vantorel/VantorelApp.h"

#include <cstdio>

namespace vantorel {

int runVantorel(int, char**) {
  std::puts("vantorel: not built yet");
  return 0;
}

}  // namespace vantorel
