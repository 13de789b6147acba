/*
 * Hands control to dorvan::run and returns its result as exit status.
 */
#include "lib/run.h"

int main() {
  return dorvan::run();
}
