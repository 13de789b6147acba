#include "app/run.h"

int main() {
  return dorvan::run();
}
