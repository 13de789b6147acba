/*
 * Gives start the arguments after the program name, none when argc is 0.
 */
#include <string>
#include <vector>

#include "app/start.h"

int main(int argc, char** argv) {
  return dorvan::start(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
